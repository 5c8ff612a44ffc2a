// The field tables of every group, the conversions they share, the field
// validators and the derived values.
#include <charconv>
#include <cmath>
#include <limits>

#include "core/config/internal/fields.h"
#include "core/config/internal/url.h"
#include "utils/files.h"
#include "utils/unicode.h"

namespace brevant::config {

// The message is joined in the base initialiser, which runs before the two members are set, so
// field and reason are still whole there; the later moves only empty the parameters.
SettingsValidationError::SettingsValidationError(std::string field, std::string reason)
    : ValueError("配置项 " + field + " 无效: " + reason), field_(std::move(field)), reason_(std::move(reason)) {}

namespace internal {
namespace {

using K = Rule::Kind;

std::string format_number(double v, bool real) {
  // The 1e18 limit keeps the cast inside long long, which ends near 9.22e18. Infinity fails the
  // limit and NaN fails the floor comparison, so both go on to to_chars.
  if (!real && std::floor(v) == v && std::fabs(v) < 1e18) return std::to_string(static_cast<long long>(v));
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, ec == std::errc() ? ptr : buf);
  // to_chars writes 2.0 as "2". The search for '.', 'e' or 'n' leaves "0.5", "1e+20", "inf" and
  // "nan" as they are, and just a bare whole number gains ".0".
  if (real && out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

// Renders a refused value for the message. Text is quoted so that stray spaces and an empty string
// stay visible, while a list or mapping is named by its kind and its contents are not printed.
std::string shown(const yaml::Value& v) {
  switch (v.kind()) {
    case yaml::Value::Kind::string: return "\"" + v.as_string() + "\"";
    case yaml::Value::Kind::integer: return std::to_string(v.as_int());
    case yaml::Value::Kind::real: return format_number(v.as_real(), true);
    case yaml::Value::Kind::boolean: return v.as_bool() ? "true" : "false";
    case yaml::Value::Kind::null: return "null";
    case yaml::Value::Kind::list: return "列表";
    case yaml::Value::Kind::mapping: return "映射";
  }
  // Reached just when kind() holds a value outside the enumeration; the switch has no default, so
  // a compiler can still warn about a kind that is added later.
  return "?";
}

// The result is a view into the argument, so the string must outlive it. The converters below use
// the view within the same expression and keep nothing of it.
std::string_view trimmed(const std::string& s) { return unicode::ascii_trim(s); }

// Empty text counts as no digits. The two parsers rely on this to refuse a lone sign or an
// exponent with nothing after it, such as "1e".
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Takes plain decimal text with an optional sign: "42" and "+42" give 42. Text with a point, a hex
// prefix or inner spaces gives nullopt, and so does a number beyond int64, since from_chars then
// reports an error.
std::optional<std::int64_t> parse_decimal_int(std::string_view s) {
  // from_chars reads a leading minus but refuses a plus, so the plus has to go first. The minus
  // stays in s and is skipped only for the digit check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::string_view digits = !s.empty() && s.front() == '-' ? s.substr(1) : s;
  if (!all_digits(digits)) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// [+-]?(digits[.digits*]|.digits)([eE][+-]?digits)?
std::optional<double> parse_decimal_number(std::string_view s) {
  // The form is checked by hand before from_chars runs, because from_chars alone would also take
  // words such as "inf" and "nan".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::string_view body = !s.empty() && s.front() == '-' ? s.substr(1) : s;
  std::size_t i = 0, mantissa = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "e3" are refused.
  if (mantissa == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    // For "1.5e-3" the text after the sign is "3" and passes. For "1.5e" it is empty and the whole
    // text is refused.
    if (!all_digits(body.substr(i))) return std::nullopt;
    i = body.size();
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A well-formed number can still be too large or too small for a double. "1e999" ends here and
  // is refused, not turned into infinity.
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Gives the environment names of a field. Declared names replace the derived one and keep their
// order; without any, the name is the prefix plus the upper-case field, so "LM_STUDIO_" and
// "timeout" give LM_STUDIO_TIMEOUT.
std::vector<std::string> env_names_of(std::string_view prefix, std::string_view field,
                                      const std::vector<std::string_view>& declared) {
  std::vector<std::string> out;
  if (!declared.empty()) {
    for (auto n : declared) out.emplace_back(n);
    return out;
  }
  out.push_back(std::string(prefix) + unicode::ascii_upper(field));
  return out;
}

// Takes text and nothing else: a YAML 123 or true is refused, not turned into a string, so such a
// value has to be quoted in the file.
std::string to_text(const yaml::Value& source, const std::string& field) {
  // The value itself stays out of the message: a text field may hold a key.
  if (!source.is_string())
    throw SettingsValidationError(field, std::string("必须是文本，收到 ") + yaml::Value::kind_name(source.kind()));
  return source.as_string();
}

// Accepts an integer, a real without a fraction, or decimal text. 3.0 gives 3 and " 42 " gives 42,
// but 3.5 and the text "3.0" are refused, because text goes through the integer parser. A boolean
// is refused too.
std::int64_t to_int(const yaml::Value& source, const std::string& field) {
  if (source.is_int()) return source.as_int();
  if (source.is_real()) {
    double d = source.as_real();
    // A double of 2^63 or more, about 9.223e18, has no int64 value and casting it would be
    // undefined. The 9.2e18 limit stays just below that, and isfinite keeps infinity out.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  if (source.is_string()) {
    if (auto v = parse_decimal_int(trimmed(source.as_string()))) return *v;
  }
  throw SettingsValidationError(field, "必须是整数，收到 " + shown(source));
}

// Text is accepted beside YAML numbers, as the env layer delivers text. "0.7" and "7e-1" give the
// same value; empty text and booleans end in the error.
double to_number(const yaml::Value& source, const std::string& field) {
  if (source.is_int() || source.is_real()) return source.as_real();
  if (source.is_string()) {
    if (auto v = parse_decimal_number(trimmed(source.as_string()))) return *v;
  }
  throw SettingsValidationError(field, "必须是数字，收到 " + shown(source));
}

// Text is compared after trimming and lower-casing, so " Yes " is true. Of the integers just 0 and
// 1 are taken; 2, the real 1.0 and empty text are errors, so a typing slip can't silently count as
// false.
bool to_bool(const yaml::Value& source, const std::string& field) {
  if (source.is_bool()) return source.as_bool();
  if (source.is_int() && (source.as_int() == 0 || source.as_int() == 1)) return source.as_int() == 1;
  if (source.is_string()) {
    std::string v = unicode::ascii_lower(trimmed(source.as_string()));
    for (const char* t : {"true", "yes", "on", "1", "t", "y"})
      if (v == t) return true;
    for (const char* f : {"false", "no", "off", "0", "f", "n"})
      if (v == f) return false;
  }
  throw SettingsValidationError(field, "必须是布尔值（true/false），收到 " + shown(source));
}

// Checks one numeric value against its rule and throws with both the bound and the value received.
// is_int affects nothing but the wording: a refused 0 is shown as "0" for an integer field and as
// "0.0" for a real one.
void check_rule(const Rule& rule, double value, bool is_int, const std::string& field) {
  const bool real = !is_int;
  auto got = "，收到 " + format_number(value, real);
  switch (rule.kind) {
    case K::greater_than:
      // The tests are written as a negated "within bounds" because comparisons with NaN are false.
      // Turned into value <= rule.lo, the test would let NaN through.
      if (!(value > rule.lo)) throw SettingsValidationError(field, "必须大于 " + format_number(rule.lo, false) + got);
      break;
    case K::mebibytes: {
      // The largest count whose product with kMiB still fits in int64. Checking the count here
      // lets later code multiply by kMiB without overflow.
      constexpr std::int64_t kMaxMiB = std::numeric_limits<std::int64_t>::max() / kMiB;
      if (!(value > 0)) throw SettingsValidationError(field, "必须大于 0" + got);
      if (value > static_cast<double>(kMaxMiB)) {
        throw SettingsValidationError(field, "换算成字节后超出范围，最大 " + std::to_string(kMaxMiB) + got);
      }
      break;
    }
    case K::at_least:
      if (!(value >= rule.lo))
        throw SettingsValidationError(field, "必须大于或等于 " + format_number(rule.lo, false) + got);
      break;
    case K::between:
      // Both ends belong to the range: a port rule of 1 to 65535 accepts 1 and 65535. rule.real
      // picks how the bounds are printed, as "0.0" or as "0".
      if (!(value >= rule.lo && value <= rule.hi)) {
        throw SettingsValidationError(field, "必须在 " + format_number(rule.lo, rule.real) + " 到 " +
                                                 format_number(rule.hi, rule.real) + " 之间" + got);
      }
      break;
    // The remaining kinds set no numeric bound, so the value passes. A choice is a matter of text
    // and is tested by check_choice.
    default: break;
  }
}

// The match is exact: no trimming and no change of case, so "S3" is refused where "s3" is listed.
// The message lists the accepted words in table order, as in "webdav"、"s3".
void check_choice(const Rule& rule, const std::string& value, const std::string& field) {
  for (auto c : rule.choices)
    if (value == c) return;
  std::string list;
  for (auto c : rule.choices) list += (list.empty() ? "\"" : "、\"") + std::string(c) + "\"";
  throw SettingsValidationError(field, "必须是 " + list + " 之一，收到 \"" + value + "\"");
}

// ---- Tables -----------------------------------------------------------------

namespace {

// Rules shared by several tables. kPositive refuses zero while kNonNegative admits it, so swapping
// them changes whether 0 is a legal setting for the fields that use them.
const Rule kPositive = Rule::gt(0);
const Rule kMebibytes = Rule::mebibytes();
const Rule kNonNegative = Rule::ge(0);
// Both ends are legal, so a temperature of exactly 0.0 or 2.0 passes, as do 0.0 and 1.0 for
// kFraction.
const Rule kTemperature = Rule::real_range(0.0, 2.0);
const Rule kFraction = Rule::real_range(0.0, 1.0);

void finish_llm(LLMConfig& c) {
  auto parts = split_url(c.base_url);
  // This check has to come before the slashes are stripped. It proves that a host follows "://",
  // so the loop below stops at the host at the latest and can't eat into the scheme.
  if (!parts.valid || (parts.scheme != "http" && parts.scheme != "https") || parts.netloc.empty()) {
    throw SettingsValidationError("llm.base_url", "LLM base_url 必须是有效的 http/https URL");
  }
  while (!c.base_url.empty() && c.base_url.back() == '/') c.base_url.pop_back();
}

void finish_push(PushConfig& c) {
  std::string& url = c.apns_endpoint;
  url = std::string(unicode::ascii_trim(url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  // An empty endpoint is legal and stays empty. This also covers text of blanks or slashes alone,
  // which the steps above have reduced to nothing.
  if (url.empty()) return;
  // An origin only: the provider token travels with every push, so never in clear.
  auto parts = split_url(url);
  if (!parts.valid || parts.scheme != "https" || parts.netloc.empty() || parts.has_userinfo ||
      url.size() != parts.scheme.size() + 3 + parts.netloc.size()) {
    throw SettingsValidationError("push.apns_endpoint", "APNs 端点必须是 https 源地址（scheme 与主机，不含路径）");
  }
}

// Compares two fields, so both must hold their final values before it runs. Equal thresholds are
// allowed: 0.8 and 0.8 pass, while asking at 0.9 with confirming at 0.8 is an error.
void finish_classification(ClassificationConfig& c) {
  if (c.ask_confirm_threshold > c.auto_confirm_threshold) {
    throw SettingsValidationError("classification.ask_confirm_threshold",
                                  "ask_confirm_threshold 不能高于 auto_confirm_threshold");
  }
}

void finish_fetch(FetchConfig& c) {
  // An interval below the minimum is raised without an error, so the loaded value can differ from
  // the one the user wrote. Code that shows the interval should read it from the loaded group.
  if (c.interval < FETCH_MIN_INTERVAL_SECONDS) c.interval = FETCH_MIN_INTERVAL_SECONDS;
}

}  // namespace

// Each spec function builds its table on the first call and returns the same object afterwards.
// Initialisation of a local static is thread-safe in C++, and the reference stays good until the
// process ends.
const GroupSpec<LLMConfig>& llm_spec() {
  using G = LLMConfig;
  // An entry holds the field name, the member, an optional rule and optional environment names.
  // base_url and api_key leave the rule empty with {} to reach the names, and those replace the
  // derived ones: the URL is looked for under LM_STUDIO_URL and LM_STUDIO_BASE_URL.
  static const GroupSpec<G> spec{
      "llm",
      "LM_STUDIO_",
      {
          {"provider", &G::provider},
          {"base_url", &G::base_url, {}, {"LM_STUDIO_URL", "LM_STUDIO_BASE_URL"}},
          {"api_key", &G::api_key, {}, {"LM_STUDIO_API_KEY", "LM_STUDIO_API_TOKEN"}},
          {"model", &G::model},
          {"model_revision", &G::model_revision},
          {"timeout", &G::timeout, kPositive},
          {"embed_model", &G::embed_model},
          {"max_concurrent", &G::max_concurrent, Rule::range(1, 16)},
          {"retry_attempts", &G::retry_attempts, Rule::range(0, 5)},
          {"disable_thinking", &G::disable_thinking},
          {"classify_temperature", &G::classify_temperature, kTemperature},
          {"classify_max_tokens", &G::classify_max_tokens, kNonNegative},
          {"extract_keywords_temperature", &G::extract_keywords_temperature, kTemperature},
          {"extract_keywords_max_tokens", &G::extract_keywords_max_tokens, kNonNegative},
          {"summarize_temperature", &G::summarize_temperature, kTemperature},
          {"summarize_max_tokens", &G::summarize_max_tokens, kNonNegative},
          {"draft_temperature", &G::draft_temperature, kTemperature},
          {"draft_max_tokens", &G::draft_max_tokens, kNonNegative},
          {"translate_temperature", &G::translate_temperature, kTemperature},
          {"translate_max_tokens", &G::translate_max_tokens, kNonNegative},
          {"group_summary_temperature", &G::group_summary_temperature, kTemperature},
          {"group_summary_max_tokens", &G::group_summary_max_tokens, kNonNegative},
          {"contact_profile_temperature", &G::contact_profile_temperature, kTemperature},
          {"contact_profile_max_tokens", &G::contact_profile_max_tokens, kNonNegative},
          {"group_chat_temperature", &G::group_chat_temperature, kTemperature},
          {"group_chat_max_tokens", &G::group_chat_max_tokens, kNonNegative},
          {"group_chat_tool_rounds", &G::group_chat_tool_rounds, Rule::range(1, 16)},
      },
      finish_llm};
  return spec;
}

const GroupSpec<MacOSNotificationConfig>& macos_notification_spec() {
  using G = MacOSNotificationConfig;
  // No entry has a rule and the table has no finisher, so a sound setting is checked for its type
  // but not for its content.
  static const GroupSpec<G> spec{"macos_notification",
                                 "MACOS_NOTIFICATION_",
                                 {
                                     {"enabled", &G::enabled},
                                     {"sound_low", &G::sound_low},
                                     {"sound_medium", &G::sound_medium},
                                     {"sound_high", &G::sound_high},
                                     {"sound_urgent", &G::sound_urgent},
                                 }};
  return spec;
}

const GroupSpec<PushConfig>& push_spec() {
  using G = PushConfig;
  // finish_push looks at apns_endpoint alone. Turning apns_enabled on while the key path, key id
  // or team id is empty is no load error, so the code that sends pushes has to handle that case.
  static const GroupSpec<G> spec{"push",
                                 "PUSH_",
                                 {
                                     {"apns_enabled", &G::apns_enabled},
                                     {"apns_key_path", &G::apns_key_path},
                                     {"apns_key_id", &G::apns_key_id},
                                     {"apns_team_id", &G::apns_team_id},
                                     {"apns_bundle_id", &G::apns_bundle_id},
                                     {"apns_use_sandbox", &G::apns_use_sandbox},
                                     {"apns_endpoint", &G::apns_endpoint},
                                 },
                                 finish_push};
  return spec;
}

const GroupSpec<ClassificationConfig>& classification_spec() {
  using G = ClassificationConfig;
  // The two thresholds are first bound to 0.0 through 1.0 one by one; their order relative to each
  // other is a matter for finish_classification. The counts and the age limit accept 0.
  static const GroupSpec<G> spec{
      "classification",
      "CLASSIFICATION_",
      {
          {"auto_confirm_threshold", &G::auto_confirm_threshold, kFraction},
          {"ask_confirm_threshold", &G::ask_confirm_threshold, kFraction},
          {"learning_enabled", &G::learning_enabled},
          {"min_feedback_for_rule", &G::min_feedback_for_rule, kNonNegative},
          {"default_category", &G::default_category},
          {"rules_path", &G::rules_path},
          {"llm_fallback_enabled", &G::llm_fallback_enabled},
          {"notify_incoming", &G::notify_incoming},
          {"notify_max_age_hours", &G::notify_max_age_hours, kNonNegative},
          {"notify_consolidate_threshold", &G::notify_consolidate_threshold, kNonNegative},
      },
      finish_classification};
  return spec;
}

const GroupSpec<MailGroupsConfig>& mail_groups_spec() {
  // The inner braces are a list with a single entry. The variable is MAIL_GROUPS_PATH, and an
  // error names the field mail_groups.path.
  static const GroupSpec<MailGroupsConfig> spec{"mail_groups", "MAIL_GROUPS_", {{"path", &MailGroupsConfig::path}}};
  return spec;
}

const GroupSpec<AccountRegistryConfig>& account_registry_spec() {
  // The prefix is not the group name here: the variable is ACCOUNTS_PATH, while YAML and error
  // messages use account_registry.path. Deriving one from the other would break existing
  // environments.
  static const GroupSpec<AccountRegistryConfig> spec{
      "account_registry", "ACCOUNTS_", {{"path", &AccountRegistryConfig::path}}};
  return spec;
}

const GroupSpec<SignatureRegistryConfig>& signature_registry_spec() {
  // As with the accounts, the two names differ: SIGNATURES_PATH in the environment,
  // signature_registry.path in messages.
  static const GroupSpec<SignatureRegistryConfig> spec{
      "signature_registry", "SIGNATURES_", {{"path", &SignatureRegistryConfig::path}}};
  return spec;
}

const GroupSpec<TemplateRegistryConfig>& templates_registry_spec() {
  // The group is called templates_registry, with a plural unlike the type name, and its variable
  // is TEMPLATES_PATH.
  static const GroupSpec<TemplateRegistryConfig> spec{
      "templates_registry", "TEMPLATES_", {{"path", &TemplateRegistryConfig::path}}};
  return spec;
}

const GroupSpec<ThreadConfig>& thread_spec() {
  // 0 is a legal span and a negative one is refused. The variable is
  // THREAD_SUBJECT_MERGE_MAX_SPAN_DAYS.
  static const GroupSpec<ThreadConfig> spec{
      "thread", "THREAD_", {{"subject_merge_max_span_days", &ThreadConfig::subject_merge_max_span_days, kNonNegative}}};
  return spec;
}

const GroupSpec<McpConfig>& mcp_spec() {
  // The prefix carries the program name, so the variables are BREVANT_MCP_TOOLS and
  // BREVANT_MCP_AUTO_SPAWN.
  static const GroupSpec<McpConfig> spec{
      "mcp", "BREVANT_MCP_", {{"tools", &McpConfig::tools}, {"auto_spawn", &McpConfig::auto_spawn}}};
  return spec;
}

const GroupSpec<OutboundConfig>& outbound_spec() {
  // brand_footer_url is taken as plain text with no URL check at load time, unlike llm.base_url.
  static const GroupSpec<OutboundConfig> spec{"outbound",
                                              "OUTBOUND_",
                                              {{"brand_footer_enabled", &OutboundConfig::brand_footer_enabled},
                                               {"brand_footer_url", &OutboundConfig::brand_footer_url}}};
  return spec;
}

const GroupSpec<UpdateConfig>& update_spec() {
  // Both values pass as text without a look at their form, so a malformed address or key shows up
  // when it is used and not as a settings error.
  static const GroupSpec<UpdateConfig> spec{
      "update",
      "BREVANT_UPDATE_",
      {{"manifest_url", &UpdateConfig::manifest_url}, {"public_key_pem", &UpdateConfig::public_key_pem}}};
  return spec;
}

const GroupSpec<AnalysisConfig>& analysis_spec() {
  using G = AnalysisConfig;
  // auto_summary_min_importance accepts the whole numbers 1 to 5. The two language fields have no
  // choice rule, so a code that is in no language table still loads.
  static const GroupSpec<G> spec{"analysis",
                                 "ANALYSIS_",
                                 {
                                     {"auto_summary_enabled", &G::auto_summary_enabled},
                                     {"auto_summary_min_importance", &G::auto_summary_min_importance, Rule::range(1, 5)},
                                     {"thread_summary_enabled", &G::thread_summary_enabled},
                                     {"thread_summary_single_member", &G::thread_summary_single_member},
                                     {"classify_thread_context", &G::classify_thread_context},
                                     {"classify_few_shot", &G::classify_few_shot},
                                     {"assistant_enabled", &G::assistant_enabled},
                                     {"translation_target_language", &G::translation_target_language},
                                     {"output_language", &G::output_language},
                                 }};
  return spec;
}

const GroupSpec<AttachmentConfig>& attachment_spec() {
  // The size is given in MiB. Zero is refused, as is a count whose value in bytes would overflow
  // int64.
  static const GroupSpec<AttachmentConfig> spec{
      "attachment", "ATTACHMENT_", {{"max_size_mb", &AttachmentConfig::max_size_mb, kMebibytes}}};
  return spec;
}

const GroupSpec<CloudAttachmentConfig>& cloud_attachment_spec() {
  using G = CloudAttachmentConfig;
  // protocol is limited to two exact words. The fields of the protocol not chosen are loaded and
  // type-checked as well, and an incomplete set is no load error; enabled() reports that state
  // instead.
  static const GroupSpec<G> spec{"cloud_attachment",
                                 "CLOUD_ATTACHMENT_",
                                 {
                                     {"protocol", &G::protocol, Rule::choice({"webdav", "s3"})},
                                     {"webdav_url", &G::webdav_url},
                                     {"webdav_username_env", &G::webdav_username_env},
                                     {"webdav_password_env", &G::webdav_password_env},
                                     {"s3_endpoint", &G::s3_endpoint},
                                     {"s3_bucket", &G::s3_bucket},
                                     {"s3_region", &G::s3_region},
                                     {"s3_path_style", &G::s3_path_style},
                                     {"s3_access_key_env", &G::s3_access_key_env},
                                     {"s3_secret_key_env", &G::s3_secret_key_env},
                                     {"link_base_url", &G::link_base_url},
                                     {"link_expiry_days", &G::link_expiry_days, kNonNegative},
                                     {"max_size_mb", &G::max_size_mb, kMebibytes},
                                 }};
  return spec;
}

const GroupSpec<FetchConfig>& fetch_spec() {
  // batch_size must lie between 1 and 1000 and is refused outside that range, whereas a short
  // interval is corrected by finish_fetch. The two limits thus act in different ways.
  static const GroupSpec<FetchConfig> spec{"fetch",
                                           "FETCH_",
                                           {{"interval", &FetchConfig::interval, kPositive},
                                            {"batch_size", &FetchConfig::batch_size, Rule::range(1, 1000)}},
                                           finish_fetch};
  return spec;
}

const GroupSpec<APIConfig>& api_spec() {
  using G = APIConfig;
  // Port 0, which asks the system to pick a free port, lies outside the range and is refused.
  // token may be empty as far as this table is concerned.
  static const GroupSpec<G> spec{"api",
                                 "BREVANT_API_",
                                 {
                                     {"host", &G::host},
                                     {"port", &G::port, Rule::range(1, 65535)},
                                     {"token", &G::token},
                                     {"allow_dangerous_tools", &G::allow_dangerous_tools},
                                     {"max_request_bytes", &G::max_request_bytes, kPositive},
                                 }};
  return spec;
}

const GroupSpec<ArchiveConfig>& archive_spec() {
  using G = ArchiveConfig;
  // The three size limits share the MiB rule, so none can be switched off with 0. backup_keep does
  // accept 0. sent_copy_policy must be one of the three words exactly as written.
  static const GroupSpec<G> spec{
      "archive",
      "BREVANT_ARCHIVE_",
      {
          {"data_root", &G::data_root},
          {"max_message_mb", &G::max_message_mb, kMebibytes},
          {"cold_import_max_total_mb", &G::cold_import_max_total_mb, kMebibytes},
          {"max_indexed_text_mb", &G::max_indexed_text_mb, kMebibytes},
          {"sent_copy_policy", &G::sent_copy_policy, Rule::choice({"append", "provider", "local_only"})},
          {"sent_mailbox_name", &G::sent_mailbox_name},
          {"backup_root", &G::backup_root},
          {"backup_keep", &G::backup_keep, kNonNegative},
          {"auto_backup_enabled", &G::auto_backup_enabled},
      }};
  return spec;
}

}  // namespace internal

// ---- Derived values -----------------------------------------------------------

bool CloudAttachmentConfig::enabled() const {
  // S3 needs both an endpoint and a bucket, and text of blanks counts as missing. A filled
  // webdav_url has no say in this branch.
  if (protocol == "s3") return !unicode::trim(s3_endpoint).empty() && !unicode::trim(s3_bucket).empty();
  // Any protocol other than "s3" is judged by the WebDAV address. After a load that can only be
  // "webdav", because the table's choice rule refuses other words.
  return !unicode::trim(webdav_url).empty();
}

// Computed anew at each call and not stored. The database and blob paths below go through it, so a
// change to how data_root is resolved moves both together.
std::filesystem::path ArchiveConfig::root_resolved() const { return files::resolve(data_root); }
// For a root of /srv/mail this gives /srv/mail/data/brevant.db. The function just builds the path
// and doesn't create the folder.
std::filesystem::path ArchiveConfig::database_path() const { return root_resolved() / "data" / "brevant.db"; }
std::filesystem::path ArchiveConfig::blob_root() const { return root_resolved() / "store" / "blobs"; }
// backup_root is resolved on its own and not below data_root, so moving the data folder leaves the
// backups where they are.
std::filesystem::path ArchiveConfig::backup_root_resolved() const { return files::resolve(backup_root); }

}  // namespace brevant::config
