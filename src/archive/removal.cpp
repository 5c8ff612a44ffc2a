#include "archive/removal.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <system_error>
#include <unordered_set>

#include "storage/condition.h"
#include "storage/database_replacement.h"
#include "utils/error.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/work_claims.h"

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
  // A broken search index does not keep the messages: its triggers go (the
  // readiness probe then reports it).
  (void)storage::schema::write_past_full_text(conn, [&] {
    conn.execute("DELETE FROM message_artifacts WHERE id IN (SELECT value FROM json_each(?))", targets);
    removal.deleted_artifacts = conn.changes();
  });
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

std::vector<std::string> keys_of(const RemovableBlobs& removable) {
  std::vector<std::string> keys;
  keys.reserve(removable.size());
  for (const auto& [id, key] : removable) keys.push_back(key);
  return keys;
}

namespace {

constexpr std::string_view kRecordPrefix = ".removal-";

std::shared_ptr<spdlog::logger> logger() { return log::get("archive.removal"); }

}  // namespace

std::pair<std::int64_t, std::int64_t> remove_unnamed_blob_files(storage::ArchiveDatabase& database,
                                                                const BlobStore& blob_store,
                                                                std::span<const std::string> keys) {
  if (keys.empty()) return {0, 0};
  std::set<std::string> named = storage::blob_keys_in_kept_copies(database.db_path(), keys);
  {
    auto session = database.session();
    auto stmt = session.prepare("SELECT relative_key FROM blobs WHERE relative_key IN (SELECT value FROM json_each(?))");
    stmt.bind(1, storage::json_array_of(keys));
    for (const auto& row : stmt.rows()) named.insert(row.get<std::string>(0));
  }
  std::int64_t removed = 0;
  std::int64_t bytes = 0;
  for (const auto& key : keys) {
    if (named.contains(key)) continue;
    const auto path = blob_store.resolve(key);
    // A file a writer has stored and not yet named stays: its row is coming.
    files::unless_claimed(path, [&] {
      std::error_code ec;
      const auto size = std::filesystem::file_size(path, ec);
      if (!ec) bytes += static_cast<std::int64_t>(size);
      if (blob_store.remove(key)) ++removed;
    });
  }
  return {removed, bytes};
}

BlobFileRemoval::BlobFileRemoval(storage::ArchiveDatabase& database, const BlobStore& blob_store,
                                 std::vector<std::string> keys)
    : database_(database), blobs_(blob_store), keys_(std::move(keys)) {
  if (keys_.empty()) return;
  std::string text;
  for (const auto& key : keys_) text.append(key).append("\n");
  // Written through ".removal-<hex>.<random>.tmp": a record cut off while
  // written is known by its name too.
  const std::string stem = std::string(kRecordPrefix.substr(1)) + files::random_hex(8);
  auto temp = files::TempFile::in_directory(blobs_.root(), stem);
  temp.write(text);
  temp.sync();
  record_ = blobs_.root() / ("." + stem);
  temp.publish_replace(record_);
}

BlobFileRemoval::~BlobFileRemoval() {
  if (finished_ || record_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(record_, ec);
}

std::pair<std::int64_t, std::int64_t> BlobFileRemoval::finish() {
  finished_ = true;
  std::pair<std::int64_t, std::int64_t> counts{0, 0};
  try {
    counts = remove_unnamed_blob_files(database_, blobs_, keys_);
  } catch (const std::exception& e) {
    // The rows are gone whatever happens to the files: what is left goes at
    // the next start, which finds the record.
    logger()->warn("删除后未能移除 Blob 文件，下次启动时完成: {}", e.what());
    return counts;
  }
  if (!record_.empty()) {
    std::error_code ec;
    std::filesystem::remove(record_, ec);
  }
  return counts;
}

void finish_interrupted_removals(storage::ArchiveDatabase& database, const BlobStore& blob_store) noexcept {
  std::vector<std::filesystem::path> records;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(blob_store.root(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kRecordPrefix)) records.push_back(it->path());
  }
  for (const auto& record : records) {
    try {
      // A record still being written when its process died: its transaction
      // never committed, the rows name every file.
      if (record.extension() == ".tmp") {
        std::filesystem::remove(record);
        continue;
      }
      std::vector<std::string> keys;
      std::istringstream lines(files::read_text(record));
      for (std::string key; std::getline(lines, key);) {
        try {
          if (key.size() == 77 && BlobStore::key_for_digest(key.substr(13)) == key) keys.push_back(key);
        } catch (const BlobStoreError&) {
          // Not a key: nothing to remove for it.
        }
      }
      const auto [removed, bytes] = remove_unnamed_blob_files(database, blob_store, keys);
      std::filesystem::remove(record);
      if (removed > 0) logger()->info("已完成中断的删除: 移除 {} 个文件（{} 字节）", removed, bytes);
    } catch (const std::exception& e) {
      logger()->warn("未能完成中断的删除 {}: {}", record.filename().string(), e.what());
    }
  }
}

std::vector<std::string> unreferenced_blob_keys(storage::ArchiveDatabase& database, const BlobStore& blob_store,
                                                const std::stop_token& stop) {
  // The files first: a file linked after its row commits is in the rows read
  // next, so no file of a committed row is taken for a candidate.
  std::vector<std::string> files;
  blob_store.iter_blob_keys([&](const std::string& key) {
    if (stop.stop_requested()) throw CancelledError();
    files.push_back(key);
  });
  if (files.empty()) return files;
  std::unordered_set<std::string> named;
  {
    database.initialize();
    auto session = database.session();
    // The table itself, not its index: a damaged index must not make a
    // named file look like a leftover.
    auto stmt = session.prepare("SELECT relative_key FROM blobs NOT INDEXED");
    for (const auto& row : stmt.rows()) named.insert(row.get<std::string>(0));
  }
  std::erase_if(files, [&](const std::string& key) { return named.contains(key); });
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> not_in_backups(std::vector<std::string> candidates,
                                        std::span<const std::filesystem::path> backup_blobs) {
  std::erase_if(candidates, [&](const std::string& key) {
    return std::any_of(backup_blobs.begin(), backup_blobs.end(), [&](const std::filesystem::path& blobs) {
      std::error_code exists_ec;
      return std::filesystem::is_regular_file(blobs / key, exists_ec);
    });
  });
  return candidates;
}

std::int64_t removal_room_estimate(storage::ArchiveDatabase& database, std::int64_t artifacts) {
  constexpr std::int64_t kRest = 1048576;
  // The log's frames past a rolled-back write are written over by the next
  // one, so the database file alone measures what the rows take.
  std::error_code ec;
  const auto size = std::filesystem::file_size(database.db_path(), ec);
  const std::int64_t file = ec ? 0 : static_cast<std::int64_t>(size);
  std::int64_t total = 0;
  try {
    auto session = database.session();
    total = session.scalar<std::int64_t>("SELECT COUNT(*) FROM message_artifacts").value_or(0);
  } catch (const std::exception&) {
    total = 0;
  }
  if (total <= 0 || artifacts <= 0) return kRest;
  const double share = std::min(1.0, static_cast<double>(artifacts) / static_cast<double>(total));
  return static_cast<std::int64_t>(static_cast<double>(file) * share) + kRest;
}

RemovalSummary removal_summary(const ArtifactRemoval& removal, std::pair<std::int64_t, std::int64_t> files) {
  return RemovalSummary{removal.deleted_artifacts, files.first, files.second};
}

}  // namespace brevant::archive
