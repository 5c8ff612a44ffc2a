#pragma once
// Local presentation state of archived messages: read, starred, hidden. Purely
// local and reversible; nothing goes back to the IMAP server. A message without
// a state row reads as unread, not starred, not hidden.
#include <cstdint>
#include <optional>
#include <span>

#include "storage/database.h"
#include "storage/records.h"
#include "storage/write_lock.h"
#include "utils/time.h"

namespace brevant::management {

// The flags to set; an absent flag is left as it is.
struct LocalStateChange {
  std::optional<bool> is_read;
  std::optional<bool> is_starred;
  std::optional<bool> is_hidden;

  bool empty() const noexcept { return !is_read && !is_starred && !is_hidden; }
};

class LocalMessageStateService {
 public:
  explicit LocalMessageStateService(storage::ArchiveDatabase& database,
                                    const Clock& clock = SystemClock::instance())
      : db_(database), clock_(clock) {}

  // Sets the given flags of one message, creating its row (all false) when
  // missing, and returns the row. A missing artifact is a ValueError
  // "邮件档案不存在: <id>". With no flag given it only makes sure the row exists.
  storage::LocalMessageState update(const storage::WriteLockHeld& write_lock, storage::Id artifact_id,
                                    const LocalStateChange& change);

  // Applies the change to every listed message that exists (duplicates and
  // unknown ids ignored; ids of any count). Returns rows inserted (each counts
  // once) plus rows where a given flag actually changed; a repeat returns 0.
  // No flag given: ValueError "至少需要提供一个本地状态字段".
  std::int64_t set_state_bulk(const storage::WriteLockHeld& write_lock, std::span<const storage::Id> artifact_ids,
                              const LocalStateChange& change);
  // set_state_bulk with is_read true.
  std::int64_t mark_read_bulk(const storage::WriteLockHeld& write_lock, std::span<const storage::Id> artifact_ids);

 private:
  storage::ArchiveDatabase& db_;
  const Clock& clock_;
};

}  // namespace brevant::management
