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
// still open and requiring the log to be folded in whole; move the live file
// and its -wal and -shm companions to the rollback name; rename the staged
// copy into place; initialise (migrating an older schema); check every blob
// with a new integrity checker. A failure after the swap puts the previous
// file back and keeps the restored one under its failed-restore name.
#include <stop_token>
#include <string>

#include "app/backups.h"

namespace brevant::app {

class ArchiveRuntime;

// The caller holds none of the runtime's locks.
ArchiveRestoreResult restore_from_backup(ArchiveRuntime& runtime, const std::string& backup_id,
                                         std::stop_token stop = {});

}  // namespace brevant::app
