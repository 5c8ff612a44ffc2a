#pragma once
// Mail groups: saved filters kept in mail-groups.yaml. A group is evaluated
// when viewed and never tags messages, so groups may overlap. This header is
// the model and the file; group_conditions.h compiles a group into SQL.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.h"
#include "utils/yaml.h"

namespace brevant::config {
struct Settings;
}

namespace brevant::storage {

// Any invalid group file or condition value; the message names the fault.
BREVANT_ERROR_KIND(MailGroupError, ValueError);

inline constexpr std::int64_t MAIL_GROUPS_SCHEMA_VERSION = 4;
inline constexpr std::int64_t SUPPORTED_GROUP_FILE_VERSIONS[] = {1, 2, 3, 4};
inline constexpr std::string_view VALID_GROUP_FIELDS[] = {
    "sender", "recipient", "subject", "keyword", "contact", "sender_domain",
    "category", "date", "starred", "attachment", "read"};
inline constexpr std::string_view LEGACY_GROUP_FIELDS[] = {"sender", "recipient", "subject", "keyword", "contact"};
inline constexpr std::string_view VALID_GROUP_MATCH_MODES[] = {"all", "any"};
inline constexpr std::string_view NO_VALUE_FIELDS[] = {"starred", "attachment", "read"};
inline constexpr std::string_view DATE_FIELD = "date";
inline constexpr int MAX_DATE_WINDOW_DAYS = 3650;
inline constexpr int MAX_GROUP_NAME_CHARS = 60;
inline constexpr int MAX_GROUP_COUNT = 50;
inline constexpr std::string_view DEFAULT_GROUP_ICON = "filter";
inline constexpr std::string_view VALID_GROUP_ICONS[] = {
    "filter", "star", "bookmark", "tag", "flag", "target", "briefcase", "building", "users", "user",
    "scale", "file-text", "receipt", "graduation-cap", "calendar", "phone", "home", "heart", "plane",
    "shopping-bag", "gift", "coffee", "camera", "newspaper", "megaphone", "mail", "message-square",
    "bell", "clock", "book"};

// The operators of a field, in their declared order (empty for an unknown field).
std::vector<std::string_view> field_operators(std::string_view field);
// not_contains, not_equals, is_not, not_contains_subdomains.
bool is_negated_operator(std::string_view op);

// One leaf condition: any one of `patterns` matching satisfies it.
struct GroupRuleSpec {
  std::string field;
  std::string operator_ = "contains";
  std::vector<std::string> patterns;
  bool operator==(const GroupRuleSpec&) const = default;
};

// Leaves combined by `match` ("all" or "any"); blocks never nest.
struct GroupBlock {
  std::string match;
  std::vector<GroupRuleSpec> rules;
  bool operator==(const GroupBlock&) const = default;
};

using GroupEntry = std::variant<GroupRuleSpec, GroupBlock>;

struct MailGroup {
  std::string group_id;
  std::string name;
  std::vector<GroupEntry> rules;
  std::optional<std::string> icon;  // none shows DEFAULT_GROUP_ICON
  std::string match = "all";        // how the top-level entries combine
  bool operator==(const MailGroup&) const = default;
};

struct MailGroupSet {
  std::int64_t version = MAIL_GROUPS_SCHEMA_VERSION;
  std::vector<MailGroup> groups;  // sidebar order

  // The set read from `path` (always version 4, older forms migrated), or
  // nullopt when `path` is not an existing regular file. Throws MailGroupError
  // for an invalid document and also for a file that cannot be read or is not
  // UTF-8 (message "邮件组 <path> 不是合法 YAML: <reason>").
  static std::optional<MailGroupSet> load(const std::filesystem::path& path);
  // The set from an already parsed document; `path` only names it in messages.
  static MailGroupSet from_document(const yaml::Value& document, const std::filesystem::path& path);

  const MailGroup* find(std::string_view group_id) const;
  // The mapping written as YAML: keys in file order, patterns always a list.
  yaml::Value to_document() const;

  bool operator==(const MailGroupSet&) const = default;
};

// Rewrites the whole file atomically at mode 0600, creating missing parent
// folders. The emitted text is read back and compared before it is published.
// Raises the file system's errors; the old file stays on failure.
void save_group_set(const std::filesystem::path& path, const MailGroupSet& set);

// Load, change, save under one process-wide lock, so two edits never
// interleave between reading and writing the file. `change` receives the
// current set (an empty version-4 set when no file exists) and returns the set
// to write; when it throws nothing is written. Returns what was written.
MailGroupSet update_group_file(const std::filesystem::path& path,
                               const std::function<MailGroupSet(const MailGroupSet&)>& change);

// The configured mail_groups.path with "~" expanded, or mail-groups.yaml in
// the archive root when it is empty.
std::filesystem::path mail_groups_path(const config::Settings& settings);

// A new id from `name` (ASCII slug, or "group-" + six hex digits of the
// name's SHA-1 when nothing ASCII remains), suffixed "-2", "-3", ... while
// taken.
std::string slug_group_id(std::string_view name, const std::set<std::string, std::less<>>& taken);

// Condition values arriving from outside. Callers trim first.
std::string normalize_contact_pattern(std::string_view text);              // lower-cased full address
std::string normalize_domain_pattern(std::string_view text);               // lower-cased domain
std::string normalize_date_rule_value(std::string_view op, std::string_view text);  // "7" or "YYYY-MM-DD"

}  // namespace brevant::storage
