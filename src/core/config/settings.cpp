/*
 * Loads the settings and hands out one shared, read-only copy. A load first reads the env files,
 * then builds all groups from environment and defaults, and builds them again with the YAML
 * sections if a configuration file exists. A value that breaks a rule ends the load with an
 * exception, whereas log_warnings only reports. The first stored result is kept behind a mutex;
 * pointers already handed out survive clear_settings_cache but keep showing the old values.
 */
#include "core/config/settings.h"

#include <fmt/format.h>

#include <mutex>

#include "core/config/env_file.h"
#include "core/config/internal/fields.h"
#include "core/config/internal/loading.h"
#include "core/config/internal/url.h"
#include "core/config/internal/yaml_config.h"
#include "utils/env.h"
#include "utils/log.h"
#include "utils/unicode.h"
#include "utils/yaml.h"

namespace brevant::config {

namespace fs = std::filesystem;

namespace {

using internal::build_group;
using internal::GroupInput;
using internal::NormalisedYaml;

// Passing an error code makes a missing or unreadable path count as "no file" instead of throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Asks the file system first, so links to one file compare equal; if that fails, the normalised
// path texts decide.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  bool eq = fs::equivalent(a, b, ec);
  if (!ec) return eq;
  return a.lexically_normal() == b.lexically_normal();
}

// The result points into y, which must outlive the build_group call. A missing section, or one
// that is not a mapping, leaves the pointer null and the group without YAML values.
GroupInput input_for(const NormalisedYaml* y, std::string_view group) {
  GroupInput in;
  if (!y) return in;
  auto it = y->sections.find(group);
  if (it != y->sections.end() && it->second.is_mapping()) in.yaml = &it->second.as_mapping();
  return in;
}

DistributionConfig build_distribution(const NormalisedYaml* y) {
  DistributionConfig d;
  if (!y || !y->distribution.is_mapping()) return d;
  if (const yaml::Value* v = y->distribution.find("release_build")) {
    d.release_build = internal::to_bool(*v, "distribution.release_build");
  }
  return d;
}

// The environment wins over YAML, and YAML over the fallback. A null YAML value counts as absent.
std::string root_field(const char* variable, const char* field, const yaml::Value* from_yaml, std::string fallback) {
  if (auto v = env::get(variable)) return *v;
  if (from_yaml && !from_yaml->is_null()) return internal::to_text(*from_yaml, field);
  return fallback;
}

// Environment and defaults alone when `y` is null; with the YAML sections
// merged below the environment otherwise.
Settings build(const NormalisedYaml* y) {
  Settings s;
  // Built first because the update group below depends on release_build.
  s.distribution = build_distribution(y);
  s.llm = build_group(internal::llm_spec(), input_for(y, "llm"));
  s.macos_notification = build_group(internal::macos_notification_spec(), input_for(y, "macos_notification"));
  // Groups given an empty input take no values from YAML, only from the environment and their
  // defaults.
  s.push = build_group(internal::push_spec(), {});
  s.classification = build_group(internal::classification_spec(), input_for(y, "classification"));
  s.mail_groups = build_group(internal::mail_groups_spec(), {});
  s.account_registry = build_group(internal::account_registry_spec(), {});
  s.signature_registry = build_group(internal::signature_registry_spec(), {});
  s.templates_registry = build_group(internal::templates_registry_spec(), {});
  s.thread = build_group(internal::thread_spec(), {});
  s.mcp = build_group(internal::mcp_spec(), {});
  s.outbound = build_group(internal::outbound_spec(), {});
  GroupInput update = input_for(y, "update");
  // A release build ships its update source: the environment cannot move it.
  if (s.distribution.release_build) update.yaml_locked = {"manifest_url", "public_key_pem"};
  s.update = build_group(internal::update_spec(), update);
  s.analysis = build_group(internal::analysis_spec(), input_for(y, "analysis"));
  s.attachment = build_group(internal::attachment_spec(), input_for(y, "attachment"));
  s.cloud_attachment = build_group(internal::cloud_attachment_spec(), input_for(y, "cloud_attachment"));
  s.fetch = build_group(internal::fetch_spec(), input_for(y, "fetch"));
  s.api = build_group(internal::api_spec(), input_for(y, "api"));
  s.archive = build_group(internal::archive_spec(), input_for(y, "archive"));
  s.log_level = root_field("LOG_LEVEL", "log_level", y ? &y->log_level : nullptr, s.log_level);
  s.log_format = root_field("LOG_FORMAT", "log_format", y ? &y->log_format : nullptr, s.log_format);
  s.feedback_url = root_field("BREVANT_FEEDBACK_URL", "feedback_url", nullptr, s.feedback_url);
  // Comes last, as it needs the finished update group; an exception here means no settings are
  // returned.
  internal::check_release(s);
  return s;
}

void log_warnings(const Settings& s) {
  auto logger = log::get("config");
  // Allows for attachments growing when encoded, plus a fixed margin. The default 100 needs 145,
  // which fits the default limit of 150; 110 would need 159 and triggers the warning.
  const double required = static_cast<double>(s.attachment.max_size_mb) * 1.4 + 5;
  if (static_cast<double>(s.archive.max_message_mb) < required) {
    const auto shown = static_cast<std::int64_t>(required);
    logger->warn(
        "ATTACHMENT_MAX_SIZE_MB={} 编码后约需 {}MB 单封上限，低于当前 BREVANT_ARCHIVE_MAX_MESSAGE_MB={}，"
        "大附件草稿将无法发送；建议把归档单封上限提高到 {}MB 以上",
        s.attachment.max_size_mb, shown, s.archive.max_message_mb, shown);
  }
  const auto& cloud = s.cloud_attachment;
  // Any protocol other than "s3" is treated as WebDAV here. An empty address has no scheme and so
  // gives no warning.
  const bool s3 = cloud.protocol == "s3";
  const std::string& address = s3 ? cloud.s3_endpoint : cloud.webdav_url;
  if (internal::split_url(unicode::trim(address)).scheme == "http") {
    logger->warn("{} 配置为 http://，{} 凭据将以明文形式在网络上传输，建议改用 https://（局域网自建存储可自行权衡忽略本告警）",
                 s3 ? "cloud_attachment.s3_endpoint" : "cloud_attachment.webdav_url", s3 ? "S3 访问密钥" : "WebDAV Basic");
  }
}

// A static inside a function is created on first use, so the lock also works for callers that run
// during static initialisation.
std::mutex& memo_mutex() {
  static std::mutex m;
  return m;
}

// Read or replace the pointer only while holding memo_mutex.
std::shared_ptr<const Settings>& memo() {
  static std::shared_ptr<const Settings> m;
  return m;
}

}  // namespace

void internal::load_env_files(const std::optional<fs::path>& checkout) {
  const fs::path user = get_env_file_path();
  // Loaded before the checkout's file: as neither load overrides what is already set, values from
  // this file win.
  load_env_file(user);
  // The checkout's own .env serves development runs that name no env file;
  // a BREVANT_ENV_FILE that is present, even empty, turns it off.
  if (env::present("BREVANT_ENV_FILE") || !checkout) return;
  fs::path dev = *checkout / ".env";
  if (is_file(dev) && !same_file(dev, user)) load_env_file(dev);
}

// The source directory is fixed when compiling, so both files are checked at run time; a binary
// running where that tree is gone gets no checkout.
std::optional<fs::path> checkout_root() {
#ifdef BREVANT_SOURCE_DIR
  fs::path root(BREVANT_SOURCE_DIR);
  if (is_file(root / "CMakeLists.txt") && is_file(root / "config" / "config.yaml")) return root;
#endif
  return std::nullopt;
}

// A checkout's file comes before one installed beside the program.
std::optional<fs::path> find_config_yaml() {
  if (auto root = checkout_root()) return *root / "config" / "config.yaml";
  std::error_code ec;
  // If the link to the running program cannot be read, the search ends and the load goes on
  // without a file.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // Paths start from the program's directory: for /opt/app/bin/x the first candidate is
  // /opt/app/Frameworks/config/config.yaml.
  for (const char* relative : {"../Frameworks/config/config.yaml", "../Resources/config/config.yaml"}) {
    fs::path candidate = (exe.parent_path() / relative).lexically_normal();
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Settings Settings::from_yaml(const std::optional<fs::path>& config_path) {
  // Must come before the YAML is expanded and the groups are built, since both read the
  // environment.
  internal::load_env_files(checkout_root());
  const std::optional<fs::path> path = config_path ? config_path : find_config_yaml();
  // The final result when there is no file. With a file it is replaced below, but an invalid
  // environment value already throws here. The release checks do nothing in this pass, because
  // release_build can only come from YAML.
  Settings settings = build(nullptr);
  std::error_code ec;
  // A path that does not exist, even one given by the caller, is passed over without an error.
  if (path && fs::exists(*path, ec)) {
    yaml::Value document = internal::expand_placeholders(yaml::parse_file(*path));
    NormalisedYaml normalised = internal::normalise(document);
    settings = build(&normalised);
  }
  log_warnings(settings);
  return settings;
}

std::shared_ptr<const Settings> get_settings() {
  {
    std::lock_guard lock(memo_mutex());
    if (memo()) return memo();
  }
  // Loaded outside the lock: two first calls may both load, and the first one
  // stored is the one everybody gets.
  auto loaded = std::make_shared<const Settings>(Settings::from_yaml());
  std::lock_guard lock(memo_mutex());
  if (!memo()) memo() = std::move(loaded);
  // The pointer is copied while the lock is still held, so a clear in another thread cannot empty
  // it midway.
  return memo();
}

void clear_settings_cache() {
  std::lock_guard lock(memo_mutex());
  memo().reset();
}

// The lock is released between the two steps, so the result may be a load that another thread
// stored in the meantime.
std::shared_ptr<const Settings> reload_settings() {
  clear_settings_cache();
  return get_settings();
}

}  // namespace brevant::config
