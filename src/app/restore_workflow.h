#pragma once
// The restore workflow: the one operation that replaces the database file
// under a running service. It takes the four runtime locks in their order
// (delivery, remote mutation, sync, write), leaves the caller's database
// generation for the replacement scope, restores, and lets the runtime
// settle what the new file holds (after_restore). A request or job bound to
// the earlier generation gets ArchiveReplacedError at its next unit of work,
// whether the restore succeeded or was rolled back. The restore's own steps
// are in archive/backups/backups.h.
#include <stop_token>
#include <string>

#include "archive/backups/backups.h"

namespace brevant::app {

class ArchiveRuntime;

// The caller holds none of the runtime's locks.
archive::ArchiveRestoreResult restore_from_backup(ArchiveRuntime& runtime, const std::string& backup_id,
                                         std::stop_token stop = {});

}  // namespace brevant::app
