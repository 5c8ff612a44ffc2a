#pragma once
// The restore workflow: the one operation that replaces the database file
// under a running service. It takes the four runtime locks in their order
// (delivery, remote mutation, sync, write), leaves the caller's database
// generation for the replacement scope, restores, and lets the runtime
// settle what the new file holds (after_restore). A request or job bound to
// the earlier generation gets ArchiveReplacedError at its next unit of work,
// whether the restore succeeded or was rolled back.
//
// Restore, in this order: verify the backup; put its blobs back into the
// store and stage a copy of its database beside the live one (schedules of
// drafts cleared); close the live database, waiting for every connection
// still open and requiring the log to be folded in whole; swap the staged
// copy in, the previous file kept under its rollback name by a hard link, so
// that the live path always names a whole database
// (storage/database_replacement.h); initialise (migrating an older schema);
// check every blob with a new integrity checker; commit. A failure after the
// swap puts the previous file back and keeps the restored one under its
// failed-restore name; a process killed before the commit gets the same at
// its next start. Blob files only kept copies reference stay.
#include <stop_token>
#include <string>

#include "app/backups.h"

namespace brevant::app {

class ArchiveRuntime;

// The caller holds none of the runtime's locks.
ArchiveRestoreResult restore_from_backup(ArchiveRuntime& runtime, const std::string& backup_id,
                                         std::stop_token stop = {});

}  // namespace brevant::app
