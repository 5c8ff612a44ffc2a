/*
 * Settles leftover running moves with a single UPDATE, so a second run finds none and returns 0.
 */
#include "management/remote_move_recovery.h"

#include "utils/log.h"

namespace brevant::management {

std::int64_t recover_interrupted_remote_moves(storage::ArchiveDatabase& database, const Clock& clock) {
  database.initialize();
  auto conn = database.session();
  auto tx = conn.begin_write();
  conn.execute(
      "UPDATE remote_mutations SET status = 'unknown', error_message = ?, completed_at = ? WHERE status = 'running'",
      std::string(kRemoteMoveInterruptedMessage), format_db_time(clock.now()));
  // Counts the rows of the UPDATE just run, so no other write on this connection may come between
  // them.
  const std::int64_t changed = conn.changes();
  tx.commit();
  if (changed > 0) log::get("management")->warn("{} interrupted remote moves marked unknown", changed);
  return changed;
}

}  // namespace brevant::management
