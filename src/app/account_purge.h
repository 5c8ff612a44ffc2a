#pragma once
// Deleting everything the archive holds for one account: its locations, the
// messages no other location holds, its drafts with their versions and send
// history, the blob rows nothing names any more, its mailbox generations,
// mailboxes and account row. Messages another account still holds stay, and
// so do blobs anything else still names.
#include <string_view>

#include "archive/removal.h"
#include "storage/sqlite.h"
#include "storage/write_lock.h"

namespace brevant::app {

struct PurgeRows {
  bool account_found = false;
  archive::ArtifactRemoval removal;  // the blob files to remove after the commit
};

// Inside the caller's write transaction, in this order: the account row by
// its normalised address (none: nothing happens); its location rows; the
// moves naming them; those rows; its drafts (send attempts, version parts,
// versions, parts, drafts; the database would refuse the account row's
// deletion while a version has a send attempt); the messages among the
// locations' and the send attempts' messages left without any location;
// the blob rows only those drafts and messages named; its generations,
// mailboxes and account row.
PurgeRows purge_account_rows(storage::Connection& conn, std::string_view normalized_email,
                             const storage::WriteLockHeld& write_lock);

}  // namespace brevant::app
