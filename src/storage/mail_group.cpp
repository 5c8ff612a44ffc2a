/*
 * Turns the YAML text of a mail-group file into a checked MailGroupSet and writes such a set back.
 * Reading runs from load through from_document to Parser, which builds leaves and one level of
 * blocks and passes contact, domain and date values through the normalize functions, so the set
 * holds canonical text. The first invalid entry throws MailGroupError and nothing of the set is
 * returned. update_group_file joins load, a caller's change and save_group_set under one
 * process-wide mutex; callers that save directly do not take that mutex.
 */
#include "storage/mail_group.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "core/config/settings.h"
#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/unicode.h"

namespace brevant::storage {
namespace {

namespace fs = std::filesystem;

template <class Range>
bool contains(const Range& range, std::string_view item) {
  return std::find(std::begin(range), std::end(range), item) != std::end(range);
}

template <class Range>
std::string join(const Range& range, std::string_view sep) {
  std::string out;
  for (const auto& item : range) {
    if (!out.empty()) out.append(sep);
    out.append(item);
  }
  return out;
}

// A scalar read as text the way the file's authors expect: null is empty,
// booleans and numbers give their written form.
std::string scalar_text(const yaml::Value* value) {
  // A null pointer here is a key that find did not locate, so an absent key and an explicit null
  // read alike wherever the text is used.
  if (value == nullptr) return {};
  switch (value->kind()) {
    case yaml::Value::Kind::null: return {};
    case yaml::Value::Kind::boolean: return value->as_bool() ? "True" : "False";
    case yaml::Value::Kind::integer: return std::to_string(value->as_int());
    case yaml::Value::Kind::real: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", value->as_real());
      return buf;
    }
    case yaml::Value::Kind::string: return value->as_string();
    case yaml::Value::Kind::list:
    case yaml::Value::Kind::mapping: break;
  }
  // Lists and mappings have no scalar form; their YAML text is returned, so one given where a name
  // or pattern belongs is treated as ordinary text and is not rejected here.
  return yaml::emit(*value);
}

std::string trimmed(const yaml::Value* value) { return unicode::python_trim(scalar_text(value)); }

// The presence of "rules" alone decides. An entry with both "field" and "rules" is read as a block
// and its field is ignored; "rules: null" still counts as a block and then fails the list check in
// entry.
bool is_block(const yaml::Value& entry) { return entry.is_mapping() && entry.find("rules") != nullptr; }

const std::vector<std::string_view> kNoOperators;

// Context for the rules of one group: the name for messages and the file version that selects the
// accepted keys. Its methods either return a complete value or throw.
struct Parser {
  std::string group;  // the group's name, for messages
  std::int64_t version;

  [[noreturn]] void fail(const std::string& what) const { throw MailGroupError("邮件组 " + group + what); }

  // Reads one condition in three stages: check the field and operator, collect the raw values,
  // then normalise and deduplicate them. The count of values is checked last, since blanks and
  // repeats must be gone by then.
  GroupRuleSpec leaf(const yaml::Value& item) const {
    if (!item.is_mapping()) fail(" 的条件必须是映射");
    GroupRuleSpec rule;
    rule.field = trimmed(item.find("field"));
    if (!contains(VALID_GROUP_FIELDS, rule.field)) {
      fail(" 的条件字段必须是 " + join(VALID_GROUP_FIELDS, "/") + ": " + rule.field);
    }
    std::vector<const yaml::Value*> raw;
    // Version 1 reads a single "pattern" and never looks at "operator" or "patterns"; operator_
    // keeps the default of GroupRuleSpec.
    if (version == 1) {
      if (!contains(LEGACY_GROUP_FIELDS, rule.field)) {
        throw MailGroupError("v1 邮件组不支持该条件字段: " + rule.field);
      }
      raw.push_back(item.find("pattern"));
    } else {
      std::string op = trimmed(item.find("operator"));
      if (op.empty()) op = "contains";
      auto ops = field_operators(rule.field);
      if (!contains(ops, op)) {
        fail(" 的字段 " + rule.field + " 操作符必须是 " + join(ops, "/") + ": " + op);
      }
      rule.operator_ = op;
      // A non-null "patterns" takes precedence and "pattern" is then not looked at, even if the
      // list is empty. The pointers in raw refer into the parsed document, which must outlive this
      // loop.
      const yaml::Value* patterns = item.find("patterns");
      if (patterns == nullptr || patterns->is_null()) {
        raw.push_back(item.find("pattern"));
      } else if (patterns->is_list()) {
        for (const auto& p : patterns->as_list()) raw.push_back(&p);
      } else {
        fail(" 的条件 patterns 必须是列表");
      }
    }
    for (const yaml::Value* value : raw) {
      std::string text = trimmed(value);
      // Blank values are dropped, not reported. A missing "pattern" arrives as a null pointer and
      // also ends here, so the check after the loop covers absent, null and whitespace-only values
      // together.
      if (text.empty()) continue;
      try {
        if (rule.field == "contact") {
          text = normalize_contact_pattern(text);
        } else if (rule.field == "sender_domain") {
          text = normalize_domain_pattern(text);
        } else if (rule.field == DATE_FIELD) {
          text = normalize_date_rule_value(rule.operator_, text);
        }
      } catch (const MailGroupError& error) {
        // The normalisers know only the value, so their error is rethrown with the group's name in
        // front.
        throw MailGroupError("邮件组 " + group + "：" + error.what());
      }
      if (!contains(rule.patterns, text)) rule.patterns.push_back(std::move(text));
    }
    if (contains(NO_VALUE_FIELDS, rule.field)) {
      if (!rule.patterns.empty()) fail(" 的 " + rule.field + " 条件不需要填写值");
    } else if (rule.patterns.empty()) {
      fail(" 的条件缺少 pattern");
    } else if (rule.field == DATE_FIELD && rule.patterns.size() > 1) {
      fail(" 的日期条件只能有一个值");
    }
    return rule;
  }

  // Nesting stops at one level: a group holds leaves and blocks, a block only leaves. An empty
  // block is refused, so code that evaluates "all" or "any" over a block read here has at least
  // one condition.
  GroupEntry entry(const yaml::Value& item) const {
    if (!is_block(item)) return leaf(item);
    GroupBlock block;
    block.match = trimmed(item.find("match"));
    if (block.match.empty()) block.match = "all";
    if (!contains(VALID_GROUP_MATCH_MODES, block.match)) fail(" 的条件组 match 必须是 all/any: " + block.match);
    const yaml::Value* rules = item.find("rules");
    if (!rules->is_list()) fail(" 的条件组 rules 必须是列表");
    for (const auto& child : rules->as_list()) {
      if (is_block(child)) fail(" 的条件组不能再嵌套条件组");
      block.rules.push_back(leaf(child));
    }
    if (block.rules.empty()) fail(" 的条件组缺少条件");
    return block;
  }

  // Version 1: conditions on one field are alternatives, different fields
  // must all hold, so the leaves of each field merge into one "contains".
  std::vector<GroupEntry> legacy(const yaml::List& items) const {
    // Fields keep the order of their first appearance. Sender a, subject x, sender b becomes
    // sender {a, b} followed by subject {x}.
    std::vector<GroupRuleSpec> merged;
    for (const auto& item : items) {
      GroupRuleSpec rule = leaf(item);
      auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& m) { return m.field == rule.field; });
      if (it == merged.end()) {
        merged.push_back(std::move(rule));
        continue;
      }
      for (auto& p : rule.patterns) {
        if (!contains(it->patterns, p)) it->patterns.push_back(std::move(p));
      }
    }
    return {merged.begin(), merged.end()};
  }
};

// One mutex for all group files of the process, whichever path they have; created on first use. It
// does not hold off other processes.
std::mutex& group_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Values are written as a list under "patterns" even when there is one or none. An empty list
// reads back correctly for the fields that take no value, because leaf then collects nothing.
yaml::Value leaf_document(const GroupRuleSpec& rule) {
  yaml::List patterns(rule.patterns.begin(), rule.patterns.end());
  return yaml::Mapping{{"field", rule.field}, {"operator", rule.operator_}, {"patterns", std::move(patterns)}};
}

// Accepts lower case only, so the caller must lower the text first. Empty labels fail, which is
// what rejects "a..b" and a trailing dot.
bool is_ascii_label(std::string_view label) {
  if (label.empty() || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Digits only, with no sign or spaces. The caller's max_digits must be small enough for an int, as
// there is no overflow check; out may hold a partial number when false is returned.
bool parse_ascii_number(std::string_view text, std::size_t min_digits, std::size_t max_digits, int& out) {
  if (text.size() < min_digits || text.size() > max_digits) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

// The operators leaf accepts for a field, in the order its error message lists them. An unknown
// field gets an empty list, so no operator passes for it. A new negative operator must also be
// added to is_negated_operator.
std::vector<std::string_view> field_operators(std::string_view field) {
  if (field == "sender" || field == "recipient" || field == "keyword" || field == "contact" || field == "category") {
    return {"contains", "not_contains"};
  }
  if (field == "subject") return {"contains", "not_contains", "equals", "not_equals"};
  if (field == "sender_domain") return {"contains", "not_contains", "contains_subdomains", "not_contains_subdomains"};
  if (contains(NO_VALUE_FIELDS, field)) return {"is", "is_not"};
  if (field == DATE_FIELD) return {"within_last", "before", "after"};
  return kNoOperators;
}

bool is_negated_operator(std::string_view op) {
  return op == "not_contains" || op == "not_equals" || op == "is_not" || op == "not_contains_subdomains";
}

MailGroupSet MailGroupSet::from_document(const yaml::Value& document, const fs::path& path) {
  if (!document.is_null() && !document.is_mapping()) {
    throw MailGroupError("邮件组 " + path.string() + " 顶层必须是映射");
  }
  const yaml::Value* version_value = document.find("version");
  // The file's version only steers how rules are read. It is not copied into the returned set,
  // whose version stays at its default until update_group_file assigns one.
  std::int64_t version = 1;
  // Only an absent key means version 1; an explicit null is no version.
  if (version_value != nullptr) {
    // The value must be a YAML integer: a quoted "2" is refused although its text looks right.
    if (!version_value->is_int() || std::find(std::begin(SUPPORTED_GROUP_FILE_VERSIONS), std::end(SUPPORTED_GROUP_FILE_VERSIONS), version_value->as_int()) == std::end(SUPPORTED_GROUP_FILE_VERSIONS)) {
      throw MailGroupError("邮件组版本不支持: " + (version_value->is_null() ? std::string("None") : scalar_text(version_value)));
    }
    version = version_value->as_int();
  }
  MailGroupSet set;
  const yaml::Value* groups = document.find("groups");
  if (groups == nullptr || groups->is_empty()) return set;
  if (!groups->is_list()) throw MailGroupError("groups 必须是列表");
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : groups->as_list()) {
    if (!raw.is_mapping()) throw MailGroupError("每个邮件组必须是映射");
    MailGroup group;
    group.group_id = trimmed(raw.find("id"));
    if (group.group_id.empty()) throw MailGroupError("邮件组缺少 id");
    // Ids are compared as trimmed text, case included, so an unquoted 7 and a quoted "7" collide
    // while "Work" and "work" do not.
    if (!seen.insert(group.group_id).second) throw MailGroupError("邮件组 id 重复: " + group.group_id);
    group.name = trimmed(raw.find("name"));
    if (group.name.empty()) throw MailGroupError("邮件组 " + group.group_id + " 缺少 name");
    // Built only once the name is known to be non-empty, since each message from fail names the
    // group by it.
    Parser parser{group.name, version};
    const yaml::Value* rules = raw.find("rules");
    yaml::List no_rules;
    const yaml::List* items = &no_rules;
    // Missing or null rules give a group without conditions, unlike a block, where that is an
    // error.
    if (rules != nullptr && !rules->is_null()) {
      if (!rules->is_list()) parser.fail(" 的 rules 必须是列表");
      items = &rules->as_list();
    }
    // Version 1 ignores a "match" key and leaves group.match at its default.
    if (version == 1) {
      group.rules = parser.legacy(*items);
    } else {
      for (const auto& item : *items) group.rules.push_back(parser.entry(item));
      group.match = trimmed(raw.find("match"));
      if (group.match.empty()) group.match = "all";
      if (!contains(VALID_GROUP_MATCH_MODES, group.match)) parser.fail(" 的 match 必须是 all/any: " + group.match);
    }
    std::string icon = trimmed(raw.find("icon"));
    // An unknown icon is dropped and the group still loads. A later save of this set then writes
    // no icon for it.
    if (contains(VALID_GROUP_ICONS, icon)) group.icon = std::move(icon);
    set.groups.push_back(std::move(group));
  }
  return set;
}

// No regular file at the path gives nullopt; a file that exists but cannot be read or parsed
// throws. Callers can so tell "no groups yet" from "broken file".
std::optional<MailGroupSet> MailGroupSet::load(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  yaml::Value document;
  try {
    document = yaml::parse(files::read_text(path));
  } catch (const Error& error) {
    // Unreadable bytes count as an invalid file, so every caller that treats
    // an invalid file as "no groups" also survives these.
    throw MailGroupError("邮件组 " + path.string() + " 不是合法 YAML: " + error.what());
  }
  // Outside the try block, so that errors about the content are not wrapped in the "not valid
  // YAML" message.
  return from_document(document, path);
}

// The pointer refers into groups and is invalidated when that vector is changed or the set is
// destroyed.
const MailGroup* MailGroupSet::find(std::string_view group_id) const {
  for (const auto& group : groups) {
    if (group.group_id == group_id) return &group;
  }
  return nullptr;
}

yaml::Value MailGroupSet::to_document() const {
  yaml::List out_groups;
  for (const auto& group : groups) {
    yaml::List rules;
    for (const auto& entry : group.rules) {
      if (const auto* leaf = std::get_if<GroupRuleSpec>(&entry)) {
        rules.push_back(leaf_document(*leaf));
      } else {
        const auto& block = std::get<GroupBlock>(entry);
        yaml::List leaves;
        for (const auto& rule : block.rules) leaves.push_back(leaf_document(rule));
        rules.push_back(yaml::Mapping{{"match", block.match}, {"rules", std::move(leaves)}});
      }
    }
    yaml::Mapping g{{"id", group.group_id}, {"name", group.name}, {"match", group.match}, {"rules", std::move(rules)}};
    if (group.icon) g.set("icon", *group.icon);
    out_groups.push_back(std::move(g));
  }
  return yaml::Mapping{{"version", version}, {"groups", std::move(out_groups)}};
}

void save_group_set(const fs::path& path, const MailGroupSet& set) {
  const yaml::Value document = set.to_document();
  // Every text quoted: names and values such as "null", "~", "yes" or "a: b"
  // must read back as the same text.
  const std::string text = yaml::emit(document, {.quote_all_strings = true});
  // Checked before anything on disk is touched: if the text does not parse back to an equal
  // document, the existing file stays as it was.
  if (!(yaml::parse(text) == document)) {
    throw RuntimeError("邮件组文件序列化后无法读回相同内容");
  }
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // Only a missing directory is created as private; an existing one keeps its permissions.
    if (!fs::is_directory(parent, ec)) files::ensure_private_dir(parent);
  }
  // Removed by its destructor on every path that does not reach the rename.
  auto temp = files::TempFile::beside(path, 0600);
  temp.write(text);
  temp.sync();
  files::publish_replace_settled(temp, path);
  std::error_code ec;
  // The new content is already in place here, so a failure to set the mode is ignored and not
  // reported as a failed save.
  fs::permissions(path, fs::perms(0600), fs::perm_options::replace, ec);
}

MailGroupSet update_group_file(const fs::path& path, const std::function<MailGroupSet(const MailGroupSet&)>& change) {
  // Held from load to save, so two updates in this process cannot both start from the same state
  // and lose one change. The mutex is not recursive: change must not call update_group_file. If
  // load or change throws, the file is left untouched.
  std::lock_guard lock(group_file_mutex());
  MailGroupSet current = MailGroupSet::load(path).value_or(MailGroupSet{});
  MailGroupSet next = change(current);
  next.version = MAIL_GROUPS_SCHEMA_VERSION;
  save_group_set(path, next);
  return next;
}

fs::path mail_groups_path(const config::Settings& settings) {
  const std::string& configured = settings.mail_groups.path;
  if (!configured.empty()) return files::expand_user(configured);
  return settings.archive.root_resolved() / "mail-groups.yaml";
}

std::string slug_group_id(std::string_view name, const std::set<std::string, std::less<>>& taken) {
  std::string ascii;
  // Decomposition splits an accented letter into its base letter and a mark, and only the ASCII
  // base is kept: "Café Déjà" becomes "Cafe Deja" and ends as "cafe-deja".
  for (char c : unicode::nfkd(name)) {
    if (static_cast<unsigned char>(c) < 0x80) ascii.push_back(c);
  }
  std::string base;
  bool pending_dash = false;
  for (char c : unicode::ascii_lower(ascii)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The dash is written only when another letter or digit follows, so runs of separators
      // shrink to one and none stands at either end: " A -- B! " gives "a-b".
      if (pending_dash && !base.empty()) base.push_back('-');
      pending_dash = false;
      base.push_back(c);
    } else {
      pending_dash = true;
    }
  }
  // A name without ASCII letters or digits, such as one in Chinese characters, takes its id from a
  // hash of the name; the same name gives the same base each time.
  if (base.empty()) base = "group-" + crypto::sha1_hex(name).substr(0, 6);
  std::string candidate = base;
  // Numbering starts at 2: with "work" and "work-2" taken, the result is "work-3".
  for (int n = 2; taken.contains(candidate); ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

std::string normalize_contact_pattern(std::string_view text) {
  // Declared to return a string, though it only throws, so that each check can be written as
  // "return fail()".
  auto fail = [&]() -> std::string { throw MailGroupError("联系人条件必须是完整邮箱地址: " + std::string(text)); };
  // The last "@" separates the parts, because a quoted local part may contain one:
  // "a@b"@example.com has the domain example.com.
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return fail();
  const std::u32string local = unicode::to_u32(text.substr(0, at));
  const std::u32string domain = unicode::to_u32(text.substr(at + 1));
  if (local.empty() || domain.empty()) return fail();
  if (std::any_of(domain.begin(), domain.end(), unicode::is_python_space)) return fail();
  // Between quotes, spaces and "@" are allowed but control characters are not, and empty quotes
  // are refused. A lone quote mark has length 1 and takes the unquoted branch.
  if (local.size() >= 2 && local.front() == U'"' && local.back() == U'"') {
    if (local.size() == 2) return fail();
    for (std::size_t i = 1; i + 1 < local.size(); ++i) {
      if (local[i] < 32 || local[i] == 127) return fail();
    }
  } else if (std::any_of(local.begin(), local.end(), [](char32_t c) { return c == U'@' || unicode::is_python_space(c); })) {
    return fail();
  }
  return unicode::to_lower(text);
}

std::string normalize_domain_pattern(std::string_view text) {
  std::string domain = unicode::to_lower(unicode::python_trim(text));
  // Leading "@" signs are removed, so "@Example.COM" becomes "example.com". Text of nothing but
  // "@" becomes empty and fails the label check below.
  domain.erase(0, domain.find_first_not_of('@') == std::string::npos ? domain.size() : domain.find_first_not_of('@'));
  std::size_t labels = 0;
  bool ok = true;
  std::string_view rest = domain;
  while (ok) {
    auto dot = rest.find('.');
    ok = is_ascii_label(rest.substr(0, dot));
    ++labels;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // At least two labels are needed: "localhost" is refused, "example.com" passes.
  if (!ok || labels < 2) throw MailGroupError("无效的邮箱域名: " + std::string(text));
  return domain;
}

std::string normalize_date_rule_value(std::string_view op, std::string_view text) {
  if (op == "within_last") {
    const std::u32string cps = unicode::to_u32(text);
    // Decimal digits of any script count, and the result is rewritten in ASCII without leading
    // zeros: "０３０" becomes "30".
    if (cps.empty() || !std::all_of(cps.begin(), cps.end(), [](char32_t c) { return unicode::decimal_digit_value(c) >= 0; })) {
      throw MailGroupError("日期条件的天数必须是整数: " + std::string(text));
    }
    std::int64_t days = 0;
    for (char32_t c : cps) {
      days = days * 10 + unicode::decimal_digit_value(c);
      if (days > MAX_DATE_WINDOW_DAYS) break;  // out of range already; no overflow on long inputs
    }
    if (days < 1 || days > MAX_DATE_WINDOW_DAYS) {
      throw MailGroupError("日期条件的天数必须在 1-" + std::to_string(MAX_DATE_WINDOW_DAYS) + " 之间: " + std::string(text));
    }
    return std::to_string(days);
  }
  // Reached for each operator other than "within_last".
  auto fail = [&]() -> std::string { throw MailGroupError("日期条件必须是 YYYY-MM-DD: " + std::string(text)); };
  const auto first = text.find('-');
  // Only the first two hyphens split the text; a third stays in the day part and fails its digit
  // check.
  const auto second = first == std::string_view::npos ? first : text.find('-', first + 1);
  if (second == std::string_view::npos) return fail();
  int y = 0, m = 0, d = 0;
  if (!parse_ascii_number(text.substr(0, first), 4, 4, y) ||
      !parse_ascii_number(text.substr(first + 1, second - first - 1), 1, 2, m) ||
      !parse_ascii_number(text.substr(second + 1), 1, 2, d)) {
    return fail();
  }
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                         std::chrono::day(static_cast<unsigned>(d))};
  // ok() refuses days that the month lacks, such as 2023-02-29. Year 0 is valid for chrono and
  // needs its own test.
  if (y < 1 || !date.ok()) return fail();
  // Padding gives one spelling per date, 2024-2-5 becoming 2024-02-05, so equal dates compare
  // equal as text.
  return fmt::format("{:04d}-{:02d}-{:02d}", y, m, d);
}

}  // namespace brevant::storage
