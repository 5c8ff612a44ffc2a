#pragma once
// Deleting everything the archive holds for one account: its locations, the
// messages no other location holds, its drafts with their versions and send
// history, the blob rows nothing names any more, its mailbox generations,
// mailboxes and account row. Messages another account still holds stay, and
// so do blobs anything else still names. The kept pre-restore and
// failed-restore copies of the database lose the account's rows the same way,
// so nothing of a purged account outlives the purge under the archive root.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The account's rows purged in every kept copy beside the live database, each
// copy in a write transaction of its own that stays open until commit(). A
// copy that cannot be opened or purged fails construction, before anything is
// committed (RuntimeError naming the copy). Deleted content is overwritten
// (secure_delete), so the copy's free pages keep none of it.
class KeptCopiesPurge {
 public:
  KeptCopiesPurge(const std::filesystem::path& live_database, std::string_view normalized_email,
                  const storage::WriteLockHeld& write_lock);
  KeptCopiesPurge(const KeptCopiesPurge&) = delete;
  KeptCopiesPurge& operator=(const KeptCopiesPurge&) = delete;
  ~KeptCopiesPurge();

  // The keys of the blob rows the copies' purge deleted.
  const std::vector<std::string>& released_keys() const noexcept { return released_; }
  // Commits each copy's purge, then rewrites its full-text index so that no
  // term of the purged mail stays in it (a failure there is logged).
  void commit();

 private:
  struct Copy;
  std::vector<std::unique_ptr<Copy>> copies_;
  std::vector<std::string> released_;
};

}  // namespace brevant::app
