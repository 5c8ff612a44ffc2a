#include "storage/group_conditions.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <vector>

#include "storage/cursor.h"
#include "utils/unicode.h"

namespace brevant::storage {
namespace {

// The text ingestion writes directly before every address value.
constexpr std::string_view kAddressKey = "\"address\": \"";

// An address value exactly as the stored lists write it: the key, then the
// address in its JSON string form (a quoted local part has its quotes
// escaped there), then the closing quote.
std::string address_value_text(std::string_view address) {
  return std::string(kAddressKey) + json_string_text(address) + "\"";
}

constexpr SqlText kFrom[] = {"m.from_json"};
constexpr SqlText kRecipients[] = {"m.to_json", "m.cc_json"};
constexpr SqlText kSubject[] = {"m.subject"};
constexpr SqlText kKeyword[] = {"m.subject", "m.body_text"};
constexpr SqlText kContactColumns[] = {"m.from_json", "m.to_json", "m.cc_json"};

// Any value a literal substring of any column.
Condition substring_any(std::span<const SqlText> columns, const std::vector<std::string>& values) {
  std::vector<Condition> parts;
  for (const auto& value : values) {
    for (SqlText column : columns) parts.push_back(escaped_like(column, value));
  }
  return Condition::any_of(std::move(parts));
}

// Any value inside a name or an address of any of the address-list columns.
Condition address_any(std::span<const SqlText> columns, const std::vector<std::string>& values) {
  std::vector<Condition> parts;
  for (const auto& value : values) {
    for (SqlText column : columns) parts.push_back(address_list_contains(column, value));
  }
  return Condition::any_of(std::move(parts));
}

Condition probe_any(std::span<const SqlText> columns, const std::vector<std::string>& patterns) {
  std::vector<Condition> parts;
  for (const auto& pattern : patterns) {
    for (SqlText column : columns) parts.push_back(Condition::like(column, pattern));
  }
  return Condition::any_of(std::move(parts));
}

// Full-text columns per field; empty where the field has no full-text form.
std::vector<std::string_view> fts_columns(const GroupRuleSpec& rule) {
  if (rule.field == "contact") return {"sender", "recipients"};
  if (rule.operator_ != "contains" && rule.operator_ != "not_contains") return {};
  if (rule.field == "sender") return {"sender"};
  if (rule.field == "recipient") return {"recipients"};
  if (rule.field == "subject") return {"subject"};
  if (rule.field == "keyword") return {"subject", "body_text"};
  return {};
}

// The leaf on the trigram index, or nullopt when it cannot use it (no values,
// or a value shorter than three characters, which the index cannot find).
std::optional<Condition> fts_form(const GroupRuleSpec& rule) {
  const auto columns = fts_columns(rule);
  if (columns.empty() || rule.patterns.empty()) return std::nullopt;
  // The address lists are JSON text in the index: their values are found in
  // their JSON form.
  const bool lists = rule.field == "sender" || rule.field == "recipient";
  std::vector<std::string> values;
  for (const auto& pattern : rule.patterns) {
    std::string value = rule.field == "contact" ? address_value_text(pattern) : pattern;
    if (unicode::code_point_count(value) < 3) return std::nullopt;
    values.push_back(lists ? json_string_text(value) : std::move(value));
  }
  std::string expression;
  for (const auto& value : values) {
    for (auto column : columns) {
      if (!expression.empty()) expression += " OR ";
      expression.append(column);
      expression += " : ";
      expression += fts_phrase(value);
    }
  }
  // One bound expression; positional parameters let several such clauses
  // share a statement.
  Condition match = Condition::in_select("m.id", "SELECT rowid FROM message_fts",
                                         Condition::sql("message_fts MATCH ?", {std::move(expression)}));
  // The index holds the lists' JSON text: a match that may be their syntax is
  // confirmed on the names and addresses.
  const auto& patterns = rule.patterns;
  if (lists && !std::all_of(patterns.begin(), patterns.end(), [](const auto& p) { return fts_address_match_is_value(p); })) {
    match = match && address_any(rule.field == "sender" ? std::span<const SqlText>(kFrom) : kRecipients, patterns);
  }
  return match;
}

std::string day_start(std::string_view date) { return std::string(date) + " 00:00:00.000000"; }

// The positive substring / SQL form of a leaf.
Condition positive_form(const GroupRuleSpec& rule, UtcTime now) {
  const auto& field = rule.field;
  const auto& op = rule.operator_;
  const auto& values = rule.patterns;
  if (field == "sender") return address_any(kFrom, values);
  if (field == "recipient") return address_any(kRecipients, values);
  if (field == "keyword") return substring_any(kKeyword, values);
  if (field == "subject") {
    if (op == "equals" || op == "not_equals") {
      // Both sides folded by the same (ASCII) rule, so a value with capitals
      // outside ASCII still equals the subject it was copied from.
      return Condition::sql("lower(m.subject) IN (SELECT lower(value) FROM json_each(?))", {json_array_of(values)});
    }
    return substring_any(kSubject, values);
  }
  if (field == "contact") {
    std::vector<std::string> probes;
    for (const auto& value : values) probes.push_back(contact_probe(value));
    return probe_any(kContactColumns, probes);
  }
  if (field == "sender_domain") {
    std::vector<std::string> probes;
    for (const auto& value : values) {
      probes.push_back(domain_probe(value));
      if (op == "contains_subdomains" || op == "not_contains_subdomains") probes.push_back(subdomain_probe(value));
    }
    return probe_any(kFrom, probes);
  }
  if (field == "category") {
    // Only the newest succeeded classification counts, even when its output
    // lacks a category and an older run had one.
    return Condition::sql(
        "lower((SELECT CASE WHEN json_valid(cr.output_json) THEN json_extract(cr.output_json, '$.category') END "
        "FROM analysis_runs cr WHERE cr.artifact_id = m.id AND cr.task_type = 'classification' "
        "AND cr.status = 'succeeded' ORDER BY cr.id DESC LIMIT 1)) "
        "IN (SELECT lower(value) FROM json_each(?))",
        {json_array_of(values)});
  }
  if (field == "starred") {
    return Condition::exists("SELECT 1 FROM local_message_states ss",
                             Condition::sql("ss.artifact_id = m.id AND ss.is_starred = 1"));
  }
  if (field == "read") {
    return Condition::exists("SELECT 1 FROM local_message_states rs",
                             Condition::sql("rs.artifact_id = m.id AND rs.is_read = 1"));
  }
  if (field == "attachment") {
    // Its own alias: inside a query that already ranges over parts, the
    // negation still means "a message without attachments".
    return Condition::exists("SELECT 1 FROM mime_parts gap",
                             Condition::sql("gap.artifact_id = m.id AND gap.is_attachment = 1 "
                                            "AND gap.filename IS NOT NULL AND gap.content_id IS NULL"));
  }
  if (field == DATE_FIELD && values.size() == 1) {
    const std::string& value = values.front();
    if (op == "within_last") {
      // Marked as a cut-off: kept whole-set results follow the clock exactly
      // instead of being read afresh at every call (list_cache.h).
      return Condition::sent_since(now - std::chrono::days(std::stoll(value)));
    }
    if (op == "before") return Condition::compare("m.sent_at", Compare::lt, day_start(value));
    if (op == "after") return Condition::compare("m.sent_at", Compare::ge, day_start(value));
  }
  throw MailGroupError("邮件组条件无法解析: " + field + " " + op);
}

}  // namespace

std::string contact_probe(std::string_view address) { return "%" + escape_like(address_value_text(address)) + "%"; }

std::string domain_probe(std::string_view domain) {
  return "%" + std::string(kAddressKey) + "%@" + escape_like(domain) + "\"%";
}

std::string subdomain_probe(std::string_view domain) {
  return "%" + std::string(kAddressKey) + "%." + escape_like(domain) + "\"%";
}

unsigned group_state_flags(const MailGroup& group) {
  // Every field positive_form knows; of them only these two read the state.
  constexpr std::string_view kStateless[] = {"sender",  "recipient", "keyword",    "subject",  "contact",
                                             "sender_domain", "category", "attachment", DATE_FIELD};
  auto flags_of = [&](const GroupRuleSpec& rule) -> unsigned {
    if (rule.field == "starred") return kStateStarred;
    if (rule.field == "read") return kStateRead;
    const bool stateless = std::find(std::begin(kStateless), std::end(kStateless), rule.field) != std::end(kStateless);
    return stateless ? 0u : static_cast<unsigned>(kEveryStateFlag);
  };
  unsigned flags = 0;
  for (const auto& entry : group.rules) {
    if (const auto* leaf = std::get_if<GroupRuleSpec>(&entry)) {
      flags |= flags_of(*leaf);
      continue;
    }
    for (const auto& rule : std::get<GroupBlock>(entry).rules) flags |= flags_of(rule);
  }
  return flags;
}

Condition group_leaf_condition(const GroupRuleSpec& rule, GroupConditionOptions options) {
  const bool negated = is_negated_operator(rule.operator_);
  if (options.fts_ready) {
    if (auto fts = fts_form(rule)) return negated ? !*fts : *fts;  // never NULL
  }
  const UtcTime now = (options.clock != nullptr ? *options.clock : SystemClock::instance()).now();
  Condition positive = positive_form(rule, now);
  return negated ? !positive.null_as_false() : positive;
}

std::optional<Condition> group_conditions(const MailGroup& group, GroupConditionOptions options) {
  std::vector<Condition> entries;
  for (const auto& entry : group.rules) {
    if (const auto* leaf = std::get_if<GroupRuleSpec>(&entry)) {
      entries.push_back(group_leaf_condition(*leaf, options));
      continue;
    }
    const auto& block = std::get<GroupBlock>(entry);
    if (block.rules.empty()) continue;
    std::vector<Condition> leaves;
    for (const auto& rule : block.rules) leaves.push_back(group_leaf_condition(rule, options));
    entries.push_back(block.match == "any" ? Condition::any_of(std::move(leaves))
                                           : Condition::all_of(std::move(leaves)));
  }
  if (entries.empty()) return std::nullopt;
  return group.match == "any" ? Condition::any_of(std::move(entries)) : Condition::all_of(std::move(entries));
}

Condition contact_filter(std::string_view address, std::string_view side) {
  const std::vector<std::string> probes{contact_probe(address)};
  if (side == "any") return probe_any(kContactColumns, probes);
  if (side == "to") return probe_any(kRecipients, probes);
  return probe_any(kFrom, probes);
}

Condition domain_filter(std::string_view domain) {
  return probe_any(kContactColumns, {domain_probe(domain)});
}

}  // namespace brevant::storage
