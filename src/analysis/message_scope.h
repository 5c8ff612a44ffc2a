#pragma once
// The mailbox scope rules of the mail list filter, as the derived indexes
// need them. list_filter_scope() is the production form, over the list
// filter's own rules; tests that must steer the scope pass their own.
// Conditions refer to the message row as `m` (FROM message_artifacts AS m).
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/condition.h"
#include "storage/sqlite.h"

namespace brevant::analysis {

class MessageScope {
 public:
  virtual ~MessageScope() = default;
  // Default views: leaves out messages that live only in drafts, trash or
  // junk and were not produced by a send.
  virtual storage::Condition not_transient_only() const = 0;
  // The same messages, in a form checked per row: for reads of a few rows,
  // where building the whole set would cost more than the rows.
  virtual storage::Condition not_transient_only_per_row() const { return not_transient_only(); }
  // Where it can be given: the ids (ascending) of exactly the messages
  // not_transient_only leaves out, read in `conn`. A read of nearly every
  // message skips these instead of testing each row.
  virtual std::optional<std::vector<std::int64_t>> left_out(storage::Connection&) const { return std::nullopt; }
  // One account's view (transient mailboxes left out): an active location of
  // the account, or sent by it. `account` is trimmed and lower-cased.
  virtual storage::Condition account_scoped(std::string_view account) const = 0;
};

// The list filter's not_transient_only and account_scoped_criteria (without
// transient mailboxes), so the indexes count exactly what the lists show.
std::shared_ptr<const MessageScope> list_filter_scope();

}  // namespace brevant::analysis
