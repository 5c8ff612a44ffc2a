#include "archive/removal.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "storage/condition.h"

namespace brevant::archive {

using storage::Id;

namespace {

std::vector<Id> read_ids(storage::Statement stmt) {
  std::vector<Id> out;
  for (const auto& row : stmt.rows()) out.push_back(row.get<Id>(0));
  return out;
}

bool blob_referenced(storage::Connection& conn, Id blob_id) {
  return conn
      .scalar<std::int64_t>(
          "SELECT EXISTS (SELECT 1 FROM message_artifacts WHERE raw_blob_id = ?1)"
          " OR EXISTS (SELECT 1 FROM mime_parts WHERE cache_blob_id = ?1)"
          " OR EXISTS (SELECT 1 FROM draft_parts WHERE blob_id = ?1)"
          " OR EXISTS (SELECT 1 FROM draft_version_parts WHERE blob_id = ?1)",
          blob_id)
      .value_or(0) != 0;
}

}  // namespace

std::vector<Id> artifact_ids_without_locations(storage::Connection& conn, std::span<const Id> candidates) {
  if (candidates.empty()) return {};
  auto stmt = conn.prepare(
      "SELECT m.id FROM message_artifacts m"
      " WHERE m.id IN (SELECT value FROM json_each(?))"
      " AND NOT EXISTS (SELECT 1 FROM mailbox_entries e WHERE e.artifact_id = m.id)"
      " ORDER BY m.id");
  stmt.bind(1, storage::json_array_of(candidates));
  return read_ids(std::move(stmt));
}

ArtifactRemoval delete_artifacts_rows(storage::Connection& conn, std::span<const Id> ids) {
  ArtifactRemoval removal;
  if (ids.empty()) return removal;
  const std::string array = storage::json_array_of(ids);
  std::vector<Id> existing;
  std::vector<Id> raw_blobs;
  {
    auto stmt = conn.prepare(
        "SELECT id, raw_blob_id FROM message_artifacts WHERE id IN (SELECT value FROM json_each(?)) ORDER BY id");
    stmt.bind(1, array);
    for (const auto& row : stmt.rows()) {
      existing.push_back(row.get<Id>(0));
      raw_blobs.push_back(row.get<Id>(1));
    }
  }
  if (existing.empty()) return removal;
  const std::string targets = storage::json_array_of(existing);
  conn.execute("DELETE FROM remote_mutations WHERE artifact_id IN (SELECT value FROM json_each(?))", targets);
  // Moves whose source location is one of the artifacts' own locations.
  conn.execute(
      "DELETE FROM remote_mutations WHERE source_entry_id IN"
      " (SELECT id FROM mailbox_entries WHERE artifact_id IN (SELECT value FROM json_each(?)))",
      targets);
  conn.execute("UPDATE send_attempts SET artifact_id = NULL WHERE artifact_id IN (SELECT value FROM json_each(?))",
               targets);
  // A location whose server bytes changed under its UID keeps an observation
  // of the earlier message; that row would refuse the message's deletion.
  conn.execute("DELETE FROM mailbox_entry_observations WHERE artifact_id IN (SELECT value FROM json_each(?))",
               targets);
  conn.execute("DELETE FROM mailbox_entries WHERE artifact_id IN (SELECT value FROM json_each(?))", targets);
  conn.execute("DELETE FROM message_artifacts WHERE id IN (SELECT value FROM json_each(?))", targets);
  removal.deleted_artifacts = conn.changes();
  removal.removable_blobs = release_blobs(conn, raw_blobs);
  return removal;
}

RemovableBlobs release_blobs(storage::Connection& conn, std::span<const Id> blob_ids) {
  RemovableBlobs out;
  std::set<Id> seen;
  for (Id blob_id : blob_ids) {
    if (!seen.insert(blob_id).second) continue;
    if (blob_referenced(conn, blob_id)) continue;
    auto key = conn.scalar<std::string>("SELECT relative_key FROM blobs WHERE id = ?", blob_id);
    if (!key) continue;
    conn.execute("DELETE FROM blobs WHERE id = ?", blob_id);
    out.emplace_back(blob_id, std::move(*key));
  }
  return out;
}

std::pair<std::int64_t, std::int64_t> remove_blob_files(const BlobStore& blob_store, const RemovableBlobs& removable) {
  std::int64_t removed = 0;
  std::int64_t bytes = 0;
  for (const auto& [id, key] : removable) {
    const auto path = blob_store.resolve(key);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec) bytes += static_cast<std::int64_t>(size);
    if (blob_store.remove(key)) ++removed;
  }
  return {removed, bytes};
}

RemovalSummary removal_summary(const ArtifactRemoval& removal, std::pair<std::int64_t, std::int64_t> files) {
  return RemovalSummary{removal.deleted_artifacts, files.first, files.second};
}

}  // namespace brevant::archive
