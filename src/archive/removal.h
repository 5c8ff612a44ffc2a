#pragma once
// Taking messages out of the archive, shared by retention pruning, the purge
// of an account and cold-archive deletion. Two phases: rows are deleted inside
// the caller's transaction, and the blob files those rows alone named are
// removed only after it committed, so a rolled-back deletion never loses a
// file a surviving row names. The caller holds write_lock for the
// transaction and for the file removal (ingestion re-verifies a fresh blob
// only once it holds that lock).
//
// A blob stays while anything names it: the raw blob of a remaining message,
// the cache blob of a MIME part, or a draft or draft-version part (draft
// attachments share the store with messages). Its file also stays while a
// kept pre-restore or failed-restore copy of the database names it: that
// copy may become the archive again.
//
// The files a removal frees are recorded (".removal-<hex>" in the store's
// root) before the transaction that frees them commits, so that a process
// killed between the commit and the files' removal has the next start finish
// it (finish_interrupted_removals).
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "archive/blob_store.h"
#include "storage/database.h"
#include "storage/records.h"
#include "storage/sqlite.h"

namespace brevant::archive {

// Blob rows deleted, with their keys: their files may go after the commit.
using RemovableBlobs = std::vector<std::pair<storage::Id, std::string>>;

struct ArtifactRemoval {
  std::int64_t deleted_artifacts = 0;
  RemovableBlobs removable_blobs;
};

// What a removal workflow answers.
struct RemovalSummary {
  std::int64_t deleted_artifacts = 0;
  std::int64_t deleted_blobs = 0;  // files actually removed
  std::int64_t freed_bytes = 0;    // sizes of the files found, measured before removal
  friend bool operator==(const RemovalSummary&, const RemovalSummary&) = default;
};

// The candidates that exist and have no location row at all (any account,
// mailbox, epoch or state; a "gone" location still counts). Ascending.
std::vector<storage::Id> artifact_ids_without_locations(storage::Connection& conn,
                                                        std::span<const storage::Id> candidates);

// Inside the caller's transaction: deletes the existing artifacts among `ids`
// with their remote moves and locations (and observations naming them); send
// attempts that archived them keep their row with the link cleared; cascades
// take parts, events, notification records, local states, analysis runs and
// the search rows. Then releases their raw blobs (release_blobs). Commits
// nothing.
ArtifactRemoval delete_artifacts_rows(storage::Connection& conn, std::span<const storage::Id> ids);

// Inside the caller's transaction: deletes each blob row that nothing names
// any more and answers those rows with their keys (each id once).
RemovableBlobs release_blobs(storage::Connection& conn, std::span<const storage::Id> blob_ids);

// The keys of removable blobs.
std::vector<std::string> keys_of(const RemovableBlobs& removable);

// The files of one removal, recorded before its transaction commits.
class BlobFileRemoval {
 public:
  // Records `keys` durably when there are any; inside the caller's
  // transaction, before its commit. OSError when the record cannot be
  // written (the caller's transaction then rolls back).
  BlobFileRemoval(storage::ArchiveDatabase& database, const BlobStore& blob_store, std::vector<std::string> keys);
  BlobFileRemoval(const BlobFileRemoval&) = delete;
  BlobFileRemoval& operator=(const BlobFileRemoval&) = delete;
  // Never finished (the transaction failed): the record goes, the files stay.
  ~BlobFileRemoval();
  // After the commit: remove_unnamed_blob_files over the keys, then the
  // record goes. A failure is logged and leaves the record (and the files)
  // for the next start; the committed rows stand either way.
  std::pair<std::int64_t, std::int64_t> finish();

 private:
  storage::ArchiveDatabase& database_;
  const BlobStore& blobs_;
  std::vector<std::string> keys_;
  std::filesystem::path record_;
  bool finished_ = false;
};

// Removes the file of each key (with its emptied fan-out folders) that
// neither the database nor a kept copy of it names, and that no writer
// holds (a BlobInfo's claim: stored, its row not yet committed). Answers (files removed,
// bytes of the files found); a file already gone counts neither. When a kept
// copy cannot be read every file stays (OSError or DatabaseError). The
// caller holds write_lock.
std::pair<std::int64_t, std::int64_t> remove_unnamed_blob_files(storage::ArchiveDatabase& database,
                                                                const BlobStore& blob_store,
                                                                std::span<const std::string> keys);

// At start, before anything else writes: finishes every removal a killed
// process recorded (files no database names go), and drops records whose
// transaction never committed. Failures are logged; a record that could not
// be finished stays for the next start.
void finish_interrupted_removals(storage::ArchiveDatabase& database, const BlobStore& blob_store) noexcept;

// Leftovers: what a writer stored and never named (a sync or an import cut
// off, a transaction that failed). The store's files no `blobs` row names,
// sorted; read without any lock (blocking file and database work), so the
// answer is only a list of candidates for the removal below. A stop request
// ends the walk over the files with CancelledError.
std::vector<std::string> unreferenced_blob_keys(storage::ArchiveDatabase& database, const BlobStore& blob_store,
                                                const std::stop_token& stop = {});

// The candidates no listed backup holds (its blob folder among
// `backup_blobs`): a backup's own link keeps such a file in the store too.
// Blocking file work, done before write_lock is taken; the candidates left
// then go through remove_unnamed_blob_files under it.
std::vector<std::string> not_in_backups(std::vector<std::string> candidates,
                                        std::span<const std::filesystem::path> backup_blobs);

RemovalSummary removal_summary(const ArtifactRemoval& removal, std::pair<std::int64_t, std::int64_t> files);

// About how much room a transaction deleting `artifacts` of the archive's
// messages takes in the database's log: their share of the file (deleted
// content is overwritten, so its pages are written again) and 1 MiB for the
// rest. For the text of its full-disk failure; reads only.
std::int64_t removal_room_estimate(storage::ArchiveDatabase& database, std::int64_t artifacts);

}  // namespace brevant::archive
