#include "app/account_registry.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <unordered_set>

#include "core/config/settings.h"
#include "utils/crypto.h"
#include "utils/env.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/unicode.h"

namespace brevant::app {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMaxRetentionDays = 36500;

// Reads one entry's fields, each on its own: a wrong value is noted in
// `problems` and the field keeps what could be read of it (or its default).
class EntryReader {
 public:
  EntryReader(const yaml::Value& item, std::size_t position, std::vector<AccountProblem>& problems)
      : item_(item), position_(position), problems_(problems) {}

  const yaml::Value* find(std::string_view name) const { return item_.find(name); }

  void problem(std::string_view field, const yaml::Value* at, std::string message) {
    const std::int64_t line = at && at->line() > 0 ? at->line() : item_.line();
    problems_.push_back({position_, line, std::string(field), std::move(message)});
  }

  // A present key must have the right kind; null counts as a wrong kind.
  std::string text(std::string_view name, std::string fallback = {}) {
    const yaml::Value* v = find(name);
    if (!v) return fallback;
    if (!v->is_string()) {
      problem(name, v, std::string(name) + " 必须是字符串");
      return fallback;
    }
    return unicode::python_trim(v->as_string());
  }

  std::int64_t integer(std::string_view name, std::int64_t fallback) {
    const yaml::Value* v = find(name);
    if (!v) return fallback;
    if (!v->is_int()) {
      problem(name, v, std::string(name) + " 必须是整数");
      return fallback;
    }
    return v->as_int();
  }

  bool boolean(std::string_view name, bool fallback) {
    const yaml::Value* v = find(name);
    if (!v) return fallback;
    if (!v->is_bool()) {
      problem(name, v, std::string(name) + " 必须是布尔值 true/false（不要加引号）");
      return fallback;
    }
    return v->as_bool();
  }

 private:
  const yaml::Value& item_;
  std::size_t position_;
  std::vector<AccountProblem>& problems_;
};

bool valid_port(std::int64_t port) { return port >= 1 && port <= 65535; }

// The checks of one entry, in the order their messages are documented.
AccountEntry parse_entry(const yaml::Value& item, std::size_t position) {
  AccountEntry entry;
  EntryReader read(item, position, entry.problems);
  if (!item.is_mapping()) {
    read.problem("", &item, "每个账户必须是映射");
  } else {
    const yaml::Value* email = read.find("email");
    if (email && !email->is_string()) {
      read.problem("email", email, "账户 email 必须是字符串");
    } else {
      const std::string written = email ? email->as_string() : std::string();
      try {
        entry.email = validate_email(written);
      } catch (const AccountRegistryError& e) {
        entry.email = unicode::python_trim(written);
        read.problem("email", email, e.message());
      }
    }
    const std::string& who = entry.email;

    entry.imap_port = read.integer("imap_port", 993);
    entry.smtp_port = read.integer("smtp_port", 587);
    for (const auto& [name, port] :
         {std::pair{"imap_port", entry.imap_port}, std::pair{"smtp_port", entry.smtp_port}}) {
      if (!valid_port(port)) read.problem(name, read.find(name), who + ": 端口必须在 1-65535");
    }

    // Kept as written when wrong, so that a send from the entry is refused
    // with the transport's own words for that value.
    if (const yaml::Value* security = read.find("smtp_security")) {
      entry.smtp_security =
          security->is_string() ? unicode::python_trim(security->as_string()) : yaml::describe(*security);
      if (!security->is_string()) {
        read.problem("smtp_security", security, "smtp_security 必须是字符串");
      } else if (std::find(VALID_SMTP_SECURITY.begin(), VALID_SMTP_SECURITY.end(), entry.smtp_security) ==
                 VALID_SMTP_SECURITY.end()) {
        read.problem("smtp_security", security, who + ": 未知 smtp_security: " + entry.smtp_security);
      }
    }

    entry.retention_days = read.integer("retention_days", 0);
    if (entry.retention_days < 0 || entry.retention_days > kMaxRetentionDays) {
      read.problem("retention_days", read.find("retention_days"), who + ": retention_days 必须在 0-36500");
    }

    entry.imap_server = read.text("imap_server");
    if (entry.imap_server.empty() && !entry.has_problem("imap_server")) {
      read.problem("imap_server", read.find("imap_server"), who + ": imap_server 不能为空");
    }

    entry.smtp_server = read.text("smtp_server");
    entry.password_env = read.text("password_env");
    entry.label = read.text("label");
    entry.enabled = read.boolean("enabled", true);
    entry.notify_enabled = read.boolean("notify_enabled", true);
  }
  if (entry.damaged()) entry.as_written = item;
  return entry;
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string normalize_email(std::string_view value) {
  return unicode::to_lower(unicode::python_trim(value));
}

std::string validate_email(std::string_view value) {
  std::string normalized = normalize_email(value);
  std::u32string cps = unicode::to_u32(normalized);
  std::size_t at_count = 0;
  std::size_t at = 0;
  bool has_space = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] == U'@') {
      ++at_count;
      at = i;
    } else if (unicode::is_python_space(cps[i])) {
      has_space = true;
    }
  }
  if (at_count != 1 || has_space || at == 0 || at + 1 == cps.size()) {
    throw AccountRegistryError("邮箱地址格式不正确: '" + std::string(value) + "'");
  }
  return normalized;
}

std::string AccountEntry::normalized_email() const { return normalize_email(email); }

bool AccountEntry::has_problem(std::string_view field) const {
  return std::any_of(problems.begin(), problems.end(), [&](const AccountProblem& p) { return p.field == field; });
}

yaml::Value AccountEntry::to_document() const {
  if (damaged() && as_written) return *as_written;
  yaml::Mapping m;
  m.set("email", email);
  m.set("label", label);
  m.set("imap_server", imap_server);
  m.set("imap_port", imap_port);
  m.set("smtp_server", smtp_server);
  m.set("smtp_port", smtp_port);
  m.set("smtp_security", smtp_security);
  m.set("password_env", password_env);
  m.set("enabled", enabled);
  m.set("notify_enabled", notify_enabled);
  m.set("retention_days", retention_days);
  return m;
}

yaml::Value AccountSet::to_document() const {
  yaml::List list;
  list.reserve(accounts_.size());
  for (const auto& entry : accounts_) list.push_back(entry.to_document());
  yaml::Mapping m;
  m.set("version", ACCOUNTS_SCHEMA_VERSION);
  m.set("accounts", std::move(list));
  return m;
}

std::optional<AccountSet> AccountSet::load(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;

  yaml::Value doc;
  try {
    doc = yaml::parse_file(path);
  } catch (const yaml::YamlError& e) {
    throw AccountRegistryError("accounts.yaml 解析失败: " + e.message());
  }
  if (doc.is_null()) doc = yaml::Mapping{};
  if (!doc.is_mapping()) throw AccountRegistryError("accounts.yaml 顶层必须是映射");

  if (const yaml::Value* version = doc.find("version")) {
    if (!version->is_int() || version->as_int() != ACCOUNTS_SCHEMA_VERSION) {
      throw AccountRegistryError("不支持的 accounts.yaml 版本: " + yaml::describe(*version));
    }
  }

  std::vector<AccountEntry> entries;
  const yaml::Value* items = doc.find("accounts");
  if (items && !items->is_null()) {
    if (!items->is_list()) throw AccountRegistryError("accounts.yaml 的 accounts 必须是列表");
    entries.reserve(items->as_list().size());
    std::unordered_set<std::string> seen;
    for (const auto& item : items->as_list()) {
      entries.push_back(parse_entry(item, entries.size() + 1));
      AccountEntry& entry = entries.back();
      // A second entry of one address is kept in its place, damaged: the
      // first is the account.
      if (entry.addressable() && !seen.insert(entry.normalized_email()).second) {
        const yaml::Value* email = item.find("email");
        entry.problems.insert(entry.problems.begin(), AccountProblem{entries.size(), email ? email->line() : item.line(),
                                                                     "email", "accounts.yaml 存在重复的邮箱地址"});
        entry.as_written = item;
      }
    }
  }
  return AccountSet(std::move(entries));
}

AccountSet AccountSet::unreadable(std::string reason) {
  AccountSet set;
  set.unreadable_ = std::move(reason);
  return set;
}

std::vector<AccountProblem> AccountSet::problems() const {
  std::vector<AccountProblem> out;
  for (const auto& entry : accounts_) out.insert(out.end(), entry.problems.begin(), entry.problems.end());
  return out;
}

std::string AccountProblem::describe() const {
  std::string where = "accounts.yaml";
  if (line > 0) where += " 第 " + std::to_string(line) + " 行";
  where += "（第 " + std::to_string(entry) + " 个账户";
  if (!field.empty()) where += "，" + field;
  return where + "）: " + message;
}

std::optional<AccountEntry> AccountSet::find(std::string_view email) const {
  const std::string wanted = normalize_email(email);
  for (const auto& entry : accounts_) {
    if (entry.normalized_email() == wanted) return entry;
  }
  return std::nullopt;
}

std::vector<AccountEntry> AccountSet::enabled_accounts() const {
  std::vector<AccountEntry> out;
  for (const auto& entry : accounts_) {
    if (entry.enabled && !entry.damaged()) out.push_back(entry);
  }
  return out;
}

std::optional<AccountEntry> AccountSet::first_enabled() const {
  for (const auto& entry : accounts_) {
    if (entry.enabled && !entry.damaged()) return entry;
  }
  return std::nullopt;
}

fs::path accounts_path(const config::Settings& settings) {
  const std::string& configured = settings.account_registry.path;
  if (!configured.empty()) return files::expand_user(configured);
  return settings.archive.root_resolved() / "accounts.yaml";
}

void save_account_set(const fs::path& path, const AccountSet& account_set) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) files::ensure_private_dir(dir);

  const std::string text = yaml::emit(account_set.to_document());

  // Removed by its destructor on every path that does not reach the rename.
  auto temp = files::TempFile::beside(path, 0600);
  temp.write(text);
  temp.sync();
  // Invalid content raises here, before the target is touched.
  const std::optional<AccountSet> back = AccountSet::load(temp.path());
  const std::vector<AccountEntry>& read = back->accounts();
  if (read.size() != account_set.accounts().size()) throw AccountRegistryError("accounts.yaml 写入后无法读回相同内容");
  for (std::size_t i = 0; i < read.size(); ++i) {
    const AccountEntry& meant = account_set.accounts()[i];
    if (meant.damaged()) continue;  // written back as it was read
    if (read[i].damaged()) throw AccountRegistryError(read[i].problems.front().message);
    if (!(read[i] == meant)) throw AccountRegistryError("accounts.yaml 写入后无法读回相同内容");
  }

  files::publish_replace_settled(temp, path);
  fs::permissions(path, fs::perms(0600), fs::perm_options::replace, ec);
}

std::string password_env_key(std::string_view email, const std::set<std::string>& existing_keys) {
  std::string_view local = email.substr(0, std::min(email.find('@'), email.size()));
  std::string slug;
  bool pending_sep = false;
  for (unsigned char c : local) {
    if (is_ascii_alnum(c)) {
      if (pending_sep && !slug.empty()) slug += '_';
      pending_sep = false;
      slug += static_cast<char>(c);
    } else {
      pending_sep = true;
    }
  }
  slug = unicode::ascii_upper(slug);
  if (slug.empty()) slug = unicode::ascii_upper(crypto::sha1_hex(email).substr(0, 8));

  const std::string base = "MAIL_ACCOUNT__" + slug + "__PASSWORD";
  if (!existing_keys.contains(base)) return base;
  for (int n = 2;; ++n) {
    std::string candidate = base + "_" + std::to_string(n);
    if (!existing_keys.contains(candidate)) return candidate;
  }
}

std::string account_password(const AccountEntry& account) {
  if (account.password_env.empty()) return {};
  return env::get(account.password_env).value_or(std::string());
}

AccountSet load_account_set_or_empty(const fs::path& path) {
  try {
    return AccountSet::load(path).value_or(AccountSet());
  } catch (const AccountRegistryError& e) {
    log::get("app.accounts")->warn("accounts.yaml 损坏，账户注册表按空处理: {}", e.message());
    return AccountSet::unreadable(e.message());
  }
}

}  // namespace brevant::app
