// Mail groups: the user's saved filters in mail-groups.yaml, listed after the
// built-in "unread" and "starred" groups with their counts; create, change,
// delete and reorder; the layered AI summary of a group. Every request is
// validated completely before the file is touched, and each change (load,
// build the new set, save atomically) runs under the group file's one lock,
// so two edits never lose each other's work.
#include <algorithm>
#include <variant>

#include "analysis/analysis_service.h"
#include "analysis/group_chat/group_chat_service.h"
#include "api/archive_routes/message_support.h"
#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "storage/archive_status.h"
#include "storage/mail_group.h"
#include "storage/mail_list.h"
#include "storage/mail_query.h"
#include "utils/unicode.h"

namespace brevant::api {
namespace {

using storage::GroupBlock;
using storage::GroupEntry;
using storage::GroupRuleSpec;
using storage::MailGroup;
using storage::MailGroupSet;

// Handles a group request in two passes. Parsing gathers problems of shape in Fields, to be
// reported together by finish(); the validated_ functions then trim and normalize the values and
// refuse at the first problem with a code of their own. Changes go through edit_groups, whose
// callback receives the current set and returns the complete set to save, so existence and room
// are checked again there. Answers join the groups with message counts read through the query
// host, and the summary routes find their group through path_group.
constexpr std::size_t kMaxEntries = 20;
// Used twice: as the limit on the members of one block while parsing, and on the total over all
// entries in validated_rules.
constexpr std::size_t kMaxConditions = 20;
constexpr std::size_t kMaxPatterns = 8;
constexpr std::size_t kMaxPatternChars = 200;
constexpr std::size_t kMaxIconChars = 30;
constexpr std::size_t kMaxAccountChars = 320;

// std::begin and std::end let this search C arrays as well as containers.
template <class List>
bool has(const List& list, std::string_view value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// --- request bodies: the framework's checks, list-shaped 422 ---------------

struct RuleInput {
  std::string field;
  // The same default that parse_rule passes as its fallback; change both together.
  std::string op = "contains";
  std::vector<std::string> patterns;
};
// A block's members; nullopt stands for a block inside the block.
struct BlockInput {
  std::string match = "all";
  std::vector<std::optional<RuleInput>> rules;
};
using EntryInput = std::variant<RuleInput, BlockInput>;

// Takes the path by value, so the caller's stays as it was: at(["body","rules"], 2) gives
// ["body","rules",2].
Json at(Json loc, const Json& step) {
  loc.push_back(step);
  return loc;
}

// Two values read "'all' or 'any'"; three read "'a', 'b' or 'c'".
std::string expected_text(const std::vector<std::string_view>& allowed) {
  std::string out;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == allowed.size() ? " or " : ", ") + ("'" + std::string(allowed[i]) + "'");
  }
  return out;
}

// The union of the operators of all fields, in the order first met, built once. It only tells
// whether an operator exists at all; whether it suits the field is decided in validated_rule. The
// views are kept for the life of the process, so the text they point to must live as long.
const std::vector<std::string_view>& all_operators() {
  static const std::vector<std::string_view> operators = [] {
    std::vector<std::string_view> out;
    for (auto field : storage::VALID_GROUP_FIELDS) {
      for (auto op : storage::field_operators(field)) {
        if (!has(out, op)) out.push_back(op);
      }
    }
    return out;
  }();
  return operators;
}

// One of `allowed` (absent or null: `fallback`, or a missing issue without one).
std::string literal(Fields& f, const Json& object, const char* name, const Json& loc,
                    const std::vector<std::string_view>& allowed, std::optional<std::string> fallback) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    if (!fallback) f.add_issue({"missing", at(loc, name), "Field required", nullptr});
    return fallback.value_or("");
  }
  const std::string expected = expected_text(allowed);
  // The type is tested before get, which throws on anything but a string. After a recorded issue
  // the fallback is returned, so parsing goes on and later problems are gathered too.
  if (!it->is_string() || !has(allowed, it->get<std::string>())) {
    f.add_issue({"literal_error", at(loc, name), "Input should be " + expected, *it, Json{{"expected", expected}}});
    return fallback.value_or("");
  }
  return it->get<std::string>();
}

bool is_object(Fields& f, const Json& value, const Json& loc) {
  if (value.is_object()) return true;
  f.add_issue({"model_attributes_type", loc, "Input should be a valid dictionary or object to extract fields from",
               value});
  return false;
}

// A block is told from a condition by its `rules` and the absence of `field`.
bool block_shaped(const Json& value) {
  // An object with both `field` and `rules` is read as a condition and its `rules` are ignored. A
  // null `rules` still marks a block, which parse_block then reports as missing.
  return value.is_object() && value.contains("rules") && !value.contains("field");
}

RuleInput parse_rule(Fields& f, const Json& value, const Json& loc) {
  RuleInput rule;
  if (!is_object(f, value, loc)) return rule;
  std::vector<std::string_view> fields(std::begin(storage::VALID_GROUP_FIELDS), std::end(storage::VALID_GROUP_FIELDS));
  rule.field = literal(f, value, "field", loc, fields, std::nullopt);
  rule.op = literal(f, value, "operator", loc, all_operators(), "contains");
  const auto it = value.find("patterns");
  // Absent patterns are no issue of shape, because some fields take no value. validated_rule
  // decides by field whether an empty list is acceptable.
  if (it == value.end() || it->is_null()) return rule;
  rule.patterns = text_list(f, *it, at(loc, "patterns"), 0, kMaxPatterns).value_or(std::vector<std::string>{});
  return rule;
}

BlockInput parse_block(Fields& f, const Json& value, const Json& loc) {
  BlockInput block;
  block.match = literal(f, value, "match", loc, {"all", "any"}, "all");
  // Indexing a const Json needs the key to exist, so call this only for a value that block_shaped
  // accepted.
  const Json& rules = value["rules"];
  const Json rloc = at(loc, "rules");
  if (rules.is_null()) {
    f.add_issue({"missing", rloc, "Field required", nullptr});
    return block;
  }
  if (!check_list_length(f, rules, rloc, 1, kMaxConditions)) return block;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (block_shaped(rules[i])) {
      // The nested block is not parsed, only marked, so that validated_rules can refuse it with
      // mailGroup.nestedBlock instead of an issue of shape.
      block.rules.push_back(std::nullopt);
    } else {
      block.rules.push_back(parse_rule(f, rules[i], at(rloc, i)));
    }
  }
  return block;
}

// Each entry's index goes into its path, so a bad field in the second entry is reported at
// ["body","rules",1,"field"].
std::vector<EntryInput> parse_entries(Fields& f, const Json& value) {
  std::vector<EntryInput> entries;
  const Json loc = Json::array({"body", "rules"});
  if (!check_list_length(f, value, loc, 1, kMaxEntries)) return entries;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (block_shaped(value[i])) {
      entries.emplace_back(parse_block(f, value[i], at(loc, i)));
    } else {
      entries.emplace_back(parse_rule(f, value[i], at(loc, i)));
    }
  }
  return entries;
}

// An empty optional means the field was not given, and an update then leaves the stored value
// alone. After a create has passed finish(), name, match and rules are set, which
// create_mail_group relies on when it dereferences them.
struct GroupInput {
  std::optional<std::string> name;
  std::optional<std::string> match;
  std::optional<std::vector<EntryInput>> rules;
  bool icon_given = false;  // a JSON null counts as not given on update
  std::optional<std::string> icon;
};

// Creation requires name and rules; an update takes each field as optional.
GroupInput parse_group_input(Request& request, bool create) {
  Fields f(json_body(request));
  GroupInput in;
  if (create) {
    in.name = required_text(f, "name", 1, storage::MAX_GROUP_NAME_CHARS);
  } else {
    in.name = bounded_text(f, "name", 1, storage::MAX_GROUP_NAME_CHARS);
  }
  const Json& match = f.raw("match");
  // On an update a missing match skips this branch; otherwise the fallback "all" would overwrite
  // the stored value.
  if (create || !match.is_null()) {
    // literal looks its value up by name in an object, so the raw value is wrapped in one; on a
    // create without match the empty holder yields "all".
    Json holder = Json::object();
    if (!match.is_null()) holder["match"] = match;
    in.match = literal(f, holder, "match", Json::array({"body"}), {"all", "any"}, "all");
  }
  const Json& rules = f.raw("rules");
  if (rules.is_null()) {
    if (create) f.add_issue({"missing", Json::array({"body", "rules"}), "Field required", nullptr});
  } else {
    in.rules = parse_entries(f, rules);
  }
  in.icon = bounded_text(f, "icon", 0, kMaxIconChars);
  // Tells an empty string from null: "" counts as given and clears the icon, null leaves it as it
  // is.
  in.icon_given = !f.raw("icon").is_null();
  // Issues recorded above take effect here, so nothing from `in` may be acted on before this call.
  f.finish();
  return in;
}

// --- semantic checks: the group's own codes ---------------------------------

[[noreturn]] void refuse(int status, const char* code, std::string message, Json params = Json::object()) {
  throw HttpError(status, code, std::move(message), std::move(params));
}

GroupRuleSpec validated_rule(const RuleInput& in) {
  // Parsing accepted any operator known to some field; this is where one that belongs to another
  // field is refused.
  const auto operators = storage::field_operators(in.field);
  if (!has(operators, in.op)) {
    refuse(422, "mailGroup.operatorInvalid", "该筛选字段不支持此操作符: " + in.op,
           Json{{"field", in.field}, {"operator", in.op}});
  }
  GroupRuleSpec rule{.field = in.field, .operator_ = in.op, .patterns = {}};
  // Blank patterns are tolerated and dropped, so a form that sends [""] passes; the stored rule
  // has no patterns.
  if (has(storage::NO_VALUE_FIELDS, in.field)) {
    for (const auto& p : in.patterns) {
      if (!unicode::python_trim(p).empty()) refuse(422, "mailGroup.valuesNotAllowed", "该条件不需要填写值");
    }
    return rule;
  }
  // The form of the value depends on the operator, so normalizing gets both, and the code of a
  // refusal differs for within_last.
  if (in.field == storage::DATE_FIELD) {
    if (in.patterns.size() != 1) refuse(422, "mailGroup.invalidDateValue", "日期条件必须恰好一个值");
    const std::string value = unicode::python_trim(in.patterns[0]);
    try {
      rule.patterns.push_back(storage::normalize_date_rule_value(in.op, value));
    } catch (const storage::MailGroupError& e) {
      // The value as a parameter: a client words the refusal in its own language.
      refuse(422, in.op == "within_last" ? "mailGroup.invalidDaysValue" : "mailGroup.invalidDateValue", e.message(),
             Json{{"value", value}});
    }
    return rule;
  }
  for (const auto& p : in.patterns) {
    std::string value = unicode::python_trim(p);
    if (value.empty()) refuse(422, "mailGroup.patternBlank", "筛选条件不能为空白");
    // Counts code points and not bytes, so 200 Chinese characters fit. It measures the trimmed
    // text before normalizing.
    if (unicode::code_point_count(value) > kMaxPatternChars) {
      refuse(422, "mailGroup.patternTooLong", "筛选条件过长（≤200 字符）");
    }
    try {
      // If normalizing throws, the assignment has not happened and `value` still holds the trimmed
      // text, which the refusal sends back.
      if (in.field == "contact") value = storage::normalize_contact_pattern(value);
    } catch (const storage::MailGroupError& e) {
      refuse(400, "mailGroup.invalidContact", e.message(), Json{{"value", value}});
    }
    try {
      if (in.field == "sender_domain") value = storage::normalize_domain_pattern(value);
    } catch (const storage::MailGroupError& e) {
      refuse(400, "mailGroup.invalidDomain", e.message(), Json{{"value", value}});
    }
    // Duplicates are compared after trimming and normalizing: ["work ", "work"] is stored as one
    // "work". The first occurrence keeps its place.
    if (!has(rule.patterns, value)) rule.patterns.push_back(std::move(value));
  }
  // Blank patterns were refused in the loop, so this catches a condition sent with no patterns at
  // all.
  if (rule.patterns.empty()) refuse(422, "mailGroup.patternBlank", "筛选条件不能为空白");
  return rule;
}

// Validates entries in order and counts conditions, not entries. One plain condition and two
// blocks of ten make 21 and are refused, although the three entries and each block are within
// their own limits.
std::vector<GroupEntry> validated_rules(const std::vector<EntryInput>& entries) {
  std::vector<GroupEntry> out;
  std::size_t conditions = 0;
  for (const auto& entry : entries) {
    if (const auto* rule = std::get_if<RuleInput>(&entry)) {
      out.emplace_back(validated_rule(*rule));
      ++conditions;
      continue;
    }
    const auto& in = std::get<BlockInput>(entry);
    GroupBlock block{.match = in.match, .rules = {}};
    for (const auto& member : in.rules) {
      if (!member) refuse(422, "mailGroup.nestedBlock", "条件组不能再嵌套条件组");
      block.rules.push_back(validated_rule(*member));
    }
    conditions += block.rules.size();
    out.emplace_back(std::move(block));
  }
  if (conditions > kMaxConditions) {
    refuse(422, "mailGroup.tooManyRules", "条件总数超过上限（≤20）", Json{{"max", kMaxConditions}});
  }
  return out;
}

// Absent and blank both give no icon. An update needs icon_given as well, to tell "remove it" from
// "not mentioned".
std::optional<std::string> validated_icon(const std::optional<std::string>& icon) {
  if (!icon) return std::nullopt;
  std::string value = unicode::python_trim(*icon);
  if (value.empty()) return std::nullopt;
  if (!has(storage::VALID_GROUP_ICONS, value)) {
    refuse(422, "mailGroup.invalidIcon", "不支持的邮件组图标: " + value, Json{{"icon", value}});
  }
  return value;
}

// The length check in parsing ran on the text as sent, so a name of spaces alone gets this far.
std::string validated_name(const std::string& name) {
  std::string trimmed = unicode::python_trim(name);
  if (trimmed.empty()) refuse(422, "mailGroup.nameBlank", "邮件组名称不能为空白");
  return trimmed;
}

// --- answers -----------------------------------------------------------------

Json rule_value(const GroupRuleSpec& rule) {
  return Json{{"field", rule.field}, {"operator", rule.operator_}, {"patterns", rule.patterns}};
}

// A block is written without a `field` key, so block_shaped recognizes it when a client sends the
// answer's rules back in an update.
Json rules_value(const std::vector<GroupEntry>& entries) {
  Json out = Json::array();
  for (const auto& entry : entries) {
    if (const auto* rule = std::get_if<GroupRuleSpec>(&entry)) {
      out.push_back(rule_value(*rule));
      continue;
    }
    const auto& block = std::get<GroupBlock>(entry);
    Json members = Json::array();
    for (const auto& rule : block.rules) members.push_back(rule_value(rule));
    out.push_back(Json{{"match", block.match}, {"rules", std::move(members)}});
  }
  return out;
}

Json group_value(const MailGroup& group, const storage::GroupCount& count) {
  return Json{{"id", group.group_id},         {"name", group.name},
              {"icon", text_or_null(group.icon)}, {"match", group.match},
              {"rules", rules_value(group.rules)}, {"message_count", count.total},
              {"unread_count", count.unread}};
}

// Only built-in groups carry the built_in key; for a user group it is absent, not false.
Json built_in_value(std::string_view id, const char* name, const storage::GroupCount& count) {
  return Json{{"id", id},
              {"name", name},
              {"icon", nullptr},
              {"match", "all"},
              {"rules", Json::array()},
              {"message_count", count.total},
              {"unread_count", count.unread},
              {"built_in", true}};
}

Json group_item(app::ArchiveRuntime& runtime, const MailGroup& group) {
  auto pinned = runtime.query_host();
  return group_value(group, storage::count_group_messages(pinned.host, group));
}

// The built-in groups, then the user groups in file order, counted within
// the account when one is given.
Json group_list(app::ArchiveRuntime& runtime, const MailGroupSet& set, const std::optional<std::string>& account) {
  auto pinned = runtime.query_host();
  Json items = Json::array();
  const auto counts = storage::count_mail_groups(pinned.host, set.groups, account);
  // Every message in this group is unread, so the same number serves as total and as unread count.
  items.push_back(built_in_value(storage::UNREAD_GROUP_ID, "未读邮件", {counts.unread_inbox, counts.unread_inbox}));
  items.push_back(built_in_value(storage::STARRED_GROUP_ID, "标星邮件", counts.starred));
  // counts.groups is read by the index of set.groups, so both must come from the same set in the
  // same order.
  for (std::size_t i = 0; i < set.groups.size(); ++i) items.push_back(group_value(set.groups[i], counts.groups[i]));
  return Json{{"items", std::move(items)}};
}

// The view the counts are taken in: as in the message routes, also an
// account removed from the registry whose mail was kept (its mail is still
// read in its own view, and its groups counted there).
std::optional<std::string> view_account(Request& request, app::ArchiveRuntime& runtime) {
  QueryFields fields(request);
  const auto account = fields.text("account", kMaxAccountChars);
  fields.finish();
  return archive_account_scope(runtime, account);
}

MailGroupSet load_groups(app::ArchiveRuntime& runtime) {
  auto pinned = runtime.query_host();
  return storage::load_mail_group_set(pinned.host);
}

// One change of the group file under its lock; `change` may refuse with an
// HttpError, and then nothing is written.
MailGroupSet edit_groups(app::ArchiveRuntime& runtime, const std::function<MailGroupSet(MailGroupSet)>& change) {
  const auto path = storage::mail_groups_path(*runtime.settings());
  try {
    return storage::update_group_file(path, [&](const MailGroupSet& current) { return change(current); });
  } catch (const HttpError&) {
    // Refusals made by `change` must pass through as they are; without this handler the last one
    // would turn a 404, 409 or 422 into a 500 about writing the file.
    throw;
  } catch (const storage::MailGroupError& e) {
    refuse(400, "mailGroup.loadFailed", e.message());
  } catch (const CancelledError&) {
    // A cancelled request is not a failed write, so it too must be caught before the general
    // handler.
    throw;
  } catch (const std::exception& e) {
    refuse(500, "mailGroup.writeFailed", std::string("邮件组文件写入失败: ") + e.what(), Json{{"reason", e.what()}});
  }
}

[[noreturn]] void not_found(const std::string& group_id) {
  refuse(404, "mailGroup.notFound", "邮件组不存在: " + group_id, Json{{"groupId", group_id}});
}

void check_room(const MailGroupSet& set) {
  // Called before a group is added, hence >=: a set already at the limit has no room for one more.
  if (set.groups.size() >= static_cast<std::size_t>(storage::MAX_GROUP_COUNT)) {
    refuse(409, "mailGroup.limitReached", "邮件组数量已达上限 " + std::to_string(storage::MAX_GROUP_COUNT),
           Json{{"max", storage::MAX_GROUP_COUNT}});
  }
}

// --- handlers ------------------------------------------------------------------

Response list_mail_groups(Request& request) {
  auto& runtime = archive_runtime(request);
  const auto account = view_account(request, runtime);
  return json_response(group_list(runtime, load_groups(runtime), account));
}

Response create_mail_group(Request& request) {
  const GroupInput in = parse_group_input(request, true);
  auto& runtime = archive_runtime(request);
  // An early answer before the rules are validated; the check that counts is the one inside
  // edit_groups.
  check_room(load_groups(runtime));
  MailGroup group;
  group.name = validated_name(*in.name);
  group.rules = validated_rules(*in.rules);
  group.icon = validated_icon(in.icon);
  group.match = *in.match;
  (void)edit_groups(runtime, [&](MailGroupSet set) {
    // Checked again on the set being written: another create may have come first.
    check_room(set);
    // The built-in ids are not in the file, so they are added by hand to keep a new group from
    // taking one of them.
    std::set<std::string, std::less<>> taken{std::string(storage::UNREAD_GROUP_ID),
                                             std::string(storage::STARRED_GROUP_ID)};
    for (const auto& g : set.groups) taken.insert(g.group_id);
    // The id is chosen from the set being written, since another create may have taken it
    // meanwhile. `group` is captured by reference, so the answer below carries this id as well.
    group.group_id = storage::slug_group_id(group.name, taken);
    set.groups.push_back(group);
    return set;
  });
  return json_response(Json{{"item", group_item(runtime, group)}}, 201);
}

Response update_mail_group(Request& request) {
  const std::string group_id = request.path_param("group_id");
  const GroupInput in = parse_group_input(request, false);
  auto& runtime = archive_runtime(request);
  // Makes an unknown group answer 404 before its values can draw a 422. The lookup under the lock
  // below covers a group deleted in between.
  if (!load_groups(runtime).find(group_id)) not_found(group_id);
  const auto name = in.name ? std::optional(validated_name(*in.name)) : std::nullopt;
  const auto rules = in.rules ? std::optional(validated_rules(*in.rules)) : std::nullopt;
  const auto icon = validated_icon(in.icon);
  MailGroup updated;
  (void)edit_groups(runtime, [&](MailGroupSet set) {
    auto it = std::find_if(set.groups.begin(), set.groups.end(),
                           [&](const MailGroup& g) { return g.group_id == group_id; });
    if (it == set.groups.end()) not_found(group_id);
    if (name) it->name = *name;
    if (rules) it->rules = *rules;
    if (in.match) it->match = *in.match;
    // `icon` is empty for a blank string and for an absent one, so the flag decides: {"icon": ""}
    // clears the stored icon, while a body without icon keeps it.
    if (in.icon_given) it->icon = icon;
    // Copied after the merge, so the answer also shows the fields that this request did not
    // change.
    updated = *it;
    return set;
  });
  return json_response(Json{{"item", group_item(runtime, updated)}});
}

// The chat is cleared only once the file has been written, so a failed or refused deletion leaves
// the conversation in place.
Response delete_mail_group(Request& request) {
  const std::string group_id = request.path_param("group_id");
  auto& runtime = archive_runtime(request);
  (void)edit_groups(runtime, [&](MailGroupSet set) {
    const auto removed = std::erase_if(set.groups, [&](const MailGroup& g) { return g.group_id == group_id; });
    // not_found throws, which leaves edit_groups before anything is saved.
    if (removed == 0) not_found(group_id);
    return set;
  });
  (void)runtime.group_chat()->clear(group_id);
  return json_response(Json{{"deleted", true}, {"id", group_id}});
}

Response reorder_mail_groups(Request& request) {
  Fields f(json_body(request));
  const Json& order = f.raw("order");
  std::vector<std::string> ids;
  const Json loc = Json::array({"body", "order"});
  if (order.is_null()) {
    f.add_issue({"missing", loc, "Field required", nullptr});
  } else {
    ids = text_list(f, order, loc, 1, static_cast<std::size_t>(storage::MAX_GROUP_COUNT)).value_or(ids);
  }
  f.finish();
  auto& runtime = archive_runtime(request);
  // Resolved before the write, so a refused account leaves the order as it was.
  const auto account = view_account(request, runtime);
  const MailGroupSet written = edit_groups(runtime, [&](MailGroupSet set) {
    std::vector<std::string> current;
    for (const auto& g : set.groups) current.push_back(g.group_id);
    // Sorted copies are compared because `ids` must keep the requested order. This catches
    // missing, unknown and repeated ids alike: groups a and b against a sent [a, a] differ in the
    // second place.
    std::vector<std::string> wanted = ids;
    std::sort(current.begin(), current.end());
    std::sort(wanted.begin(), wanted.end());
    if (current != wanted) {
      refuse(422, "mailGroup.orderInvalid", "排序清单必须恰好包含现有全部邮件组各一次");
    }
    // Starts as a copy so that anything else the set holds is kept; only the groups are rebuilt.
    MailGroupSet next = set;
    next.groups.clear();
    // The comparison above guarantees that each id is found, so find can be dereferenced here.
    for (const auto& id : ids) next.groups.push_back(*set.find(id));
    return next;
  });
  return json_response(group_list(runtime, written, account));
}

// A group without a summary is a normal answer with available false, not an error.
Json summary_answer(const std::optional<Json>& summary) {
  if (!summary) return Json{{"available", false}};
  return Json{{"available", true}, {"group_summary", *summary}};
}

// The user group a summary route names. The built-in groups are not in the
// file and have no summary: their ids answer 404 as any unknown id does, but
// say why.
MailGroup path_group(Request& request, app::ArchiveRuntime& runtime) {
  const std::string id = request.path_param("group_id");
  auto pinned = runtime.query_host();
  try {
    return storage::find_mail_group(pinned.host, id);
  } catch (const storage::MailQueryError& e) {
    // Only the 404 of a built-in id gets the special wording; other errors, and a 404 for any
    // other id, go on unchanged.
    if (e.status_code() != 404 || (id != storage::UNREAD_GROUP_ID && id != storage::STARRED_GROUP_ID)) throw;
    throw storage::MailQueryError(404, "mailGroup.notFound",
                                  "内置邮件组 " + id + " 没有 AI 总结：总结只适用于自建邮件组", {{"groupId", id}});
  }
}

Response get_mail_group_summary(Request& request) {
  auto& runtime = archive_runtime(request);
  const MailGroup group = path_group(request, runtime);
  return json_response(summary_answer(runtime.get_mail_group_summary(group)));
}

// The result of the run is discarded and the stored summary is read back, so this route answers in
// the same shape as the GET. The more specific handlers stand before ValueError so that their
// errors are not reported as an empty group.
Response create_mail_group_summary(Request& request) {
  const auto input = ArchiveSummaryInput::parse(request);
  auto& runtime = archive_runtime(request);
  const MailGroup group = path_group(request, runtime);
  try {
    (void)runtime.summarize_mail_group(group, input.force);
  } catch (const analysis::AnalysisRunError& e) {
    analysis_failed("groupSummary.analysisFailed", e);
  } catch (const storage::MailQueryError&) {
    throw;
  } catch (const ValueError& e) {
    // The only refusal before a run: the group matches no mail.
    refuse(409, "groupSummary.empty", e.message());
  }
  const auto summary = runtime.get_mail_group_summary(group);
  // The run ended without an exception but no summary can be read, so this is reported as a
  // failure and not as available false.
  if (!summary) refuse(502, "groupSummary.unreadable", "邮件组总结生成后无法读取");
  return json_response(summary_answer(summary));
}

}  // namespace

void register_mail_group_routes(Router& r) {
  r.get("/mail-groups", Access::auth, list_mail_groups);
  r.post("/mail-groups", Access::write, create_mail_group);
  // Reordering is the only PUT registered here, so "order" does not compete with {group_id}: a
  // group with that id can still be reached by PATCH and DELETE.
  r.put("/mail-groups/order", Access::write, reorder_mail_groups);
  r.patch("/mail-groups/{group_id}", Access::write, update_mail_group);
  r.del("/mail-groups/{group_id}", Access::write, delete_mail_group);
  r.get("/mail-groups/{group_id}/summary", Access::auth, get_mail_group_summary);
  r.post("/mail-groups/{group_id}/summary", Access::write, create_mail_group_summary);
}

}  // namespace brevant::api
