#pragma once
// The mailbox scope rules of the mail list filter, as the derived indexes
// need them. The query domain provides the implementation; the indexes only
// compose the conditions. Conditions refer to the message row as `m`
// (FROM message_artifacts AS m).
#include <string_view>

#include "storage/condition.h"

namespace brevant::analysis {

class MessageScope {
 public:
  virtual ~MessageScope() = default;
  // Default views: leaves out messages that live only in drafts, trash or
  // junk and were not produced by a send.
  virtual storage::Condition not_transient_only() const = 0;
  // One account's view (transient mailboxes left out): an active location of
  // the account, or sent by it. `account` is trimmed and lower-cased.
  virtual storage::Condition account_scoped(std::string_view account) const = 0;
};

}  // namespace brevant::analysis
