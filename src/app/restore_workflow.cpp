/*
 * Restores a backup while all four runtime locks are held, and passes the write lock's token to
 * both the restore and the runtime's follow-up step.
 */
#include "app/restore_workflow.h"

#include "app/archive_runtime.h"

namespace brevant::app {

archive::ArchiveRestoreResult restore_from_backup(ArchiveRuntime& runtime, const std::string& backup_id,
                                         std::stop_token stop) {
  RankedGuard delivery(runtime.outbound_delivery_lock());
  RankedGuard remote(runtime.remote_mutation_activity_lock());
  RankedGuard sync(runtime.sync_activity_lock());
  RankedGuard write(runtime.write_lock());
  storage::WriteLockHeld held(write.unique_lock());
  // Declared after the guards, so it ends before any lock is released.
  auto scope = runtime.database().replacement_operation();
  archive::ArchiveRestoreResult result = runtime.backups()->restore(backup_id, held, stop);
  // Still under every lock; skipped when restore throws.
  runtime.after_restore(held);
  return result;
}

}  // namespace brevant::app
