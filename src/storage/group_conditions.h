#pragma once
// A mail group compiled into one condition over message_artifacts, plus the
// address probes the contact views share with the group field "contact".
// The list, its counts, the inbox claim, cold-archive selection, group chat
// and group summaries all use this, so a group means the same messages
// everywhere.
//
// The conditions refer to the artifact row as `m` (the enclosing query reads
// FROM message_artifacts m). Every value travels as a bound parameter.
#include <optional>
#include <string>
#include <string_view>

#include "storage/condition.h"
#include "storage/mail_group.h"
#include "utils/time.h"

namespace brevant::storage {

struct GroupConditionOptions {
  // The full-text index is known to be complete; text leaves whose values all
  // have three or more characters then run on it.
  bool fts_ready = false;
  // "now" for date within_last, read once when the condition is built; the
  // cut-off it gives is marked as one (Condition::cutoffs), so kept results
  // follow the clock exactly.
  const Clock* clock = nullptr;  // nullptr: the system clock
};

// The group's condition, or nullopt when it has no conditions (it then
// matches nothing: callers show nothing and count zero).
std::optional<Condition> group_conditions(const MailGroup& group, GroupConditionOptions options = {});

// The local state flags (StateFlag bits) the group's condition reads.
unsigned group_state_flags(const MailGroup& group);

// One leaf on its own (what group_conditions combines).
Condition group_leaf_condition(const GroupRuleSpec& rule, GroupConditionOptions options = {});

// A normalised address as a whole address value of the From ("from"), To or
// Cc ("to") or any of the three ("any") address columns. Unknown sides mean
// "from". Never uses the full-text index.
Condition contact_filter(std::string_view address, std::string_view side = "any");

// Any address at exactly `domain` (subdomains not included) in From, To or Cc.
Condition domain_filter(std::string_view domain);

// The LIKE patterns (already escaped, for ESCAPE '\') matching the JSON text
// ingestion writes: `"address": "<value>"` inside an address list.
std::string contact_probe(std::string_view address);
std::string domain_probe(std::string_view domain);
std::string subdomain_probe(std::string_view domain);

}  // namespace brevant::storage
