#pragma once
// The query behind the reconciliation of earlier inbox arrivals that were
// never announced (NewMailNotifications::pending_targets).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/sqlite.h"
#include "utils/time.h"

namespace brevant::app::internal {

// Rows (artifact id, account address, newest event id), newest arrival
// first, at most `limit`: inbox arrivals by sync never announced, still in
// an active inbox, neither read nor hidden, not in a muted account, not
// claimed by `claim`, and sent no earlier than `sent_since` (undated ones
// always count). With a cut-off the messages it admits lead the search
// (the send-time index), so a pass with nothing new reads the recent mail
// and not every arrival the archive ever had.
storage::Sql pending_arrivals_sql(const std::vector<std::string>& muted_accounts,
                                  const std::optional<storage::Condition>& claim, std::optional<UtcTime> sent_since,
                                  std::int64_t limit);

}  // namespace brevant::app::internal
