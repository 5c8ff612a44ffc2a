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
// attachments share the store with messages).
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "archive/blob_store.h"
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

// After the commit: removes the files (with their emptied fan-out folders).
// Answers (files removed, bytes of the files found). A file already gone
// counts neither. A key that leaves the store throws BlobStoreError, leaving
// the rest as unreferenced files for the integrity check to report.
std::pair<std::int64_t, std::int64_t> remove_blob_files(const BlobStore& blob_store, const RemovableBlobs& removable);

RemovalSummary removal_summary(const ArtifactRemoval& removal, std::pair<std::int64_t, std::int64_t> files);

}  // namespace brevant::archive
