#pragma once
// Verifiable snapshots of the archive: the SQLite database and every blob
// file it references, with a manifest of their digests, in one directory per
// backup under the backup root. A backup can be checked on its own, without
// the live archive, and a backup that verifies restores to exactly the
// archive it copied.
//
// Layout of the backup root (directories 0700, files 0600):
//   ".creating-<32 hex>"   a backup being made; renamed when complete.
//   ".deleting-<32 hex>"   a backup being deleted: renamed out of the list in
//                           one step, then removed.
//                           What a killed process left of either (a database
//                           copy and links to every blob, purged mail
//                           included) is removed when the service is built and
//                           before each backup, with the staged copies a
//                           killed restore left beside the database.
//   "<backup id>/"          archive.db, blobs/sha256/xx/yy/<digest>,
//                           manifest.json, verified.json (after a verification)
// Only directories named like a backup id count; everything else is ignored
// by listing and pruning. Copies, the snapshot, the manifest and the folders
// holding them are synced before the publishing rename, so a published
// backup never holds a file whose content a power loss could still take.
//
// Locks: create() holds the given write_lock only for the database copy and
// the linking of blob files; hashing, the manifest and pruning run after it is
// released. list() and verify() take no lock; the routes delete under
// write_lock. restore() expects all four runtime locks (delivery, remote
// mutation, sync, write) and the database's replacement scope, which the
// runtime's restore workflow takes.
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
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "archive/backups/backup_layout.h"
#include "archive/blob_store.h"
#include "storage/database.h"
#include "storage/write_lock.h"
#include "utils/error.h"
#include "utils/time.h"

namespace brevant::archive {

struct ArchiveRestoreResult {
  std::string backup_id;
  std::optional<std::string> rollback_database;  // the kept pre-restore database
  std::int64_t blob_count = 0;
};

struct BackupDeletion {
  std::vector<std::string> deleted;             // in the order given
  std::map<std::string, std::string> failed;   // id -> error message
};

// Copy-on-write cloning of a file. This platform has no clone call, so the
// default reports unavailable and creation links or copies instead.
class Cloner {
 public:
  virtual ~Cloner() = default;
  virtual bool available() const = 0;
  // True when `target` now holds a clone of `source`.
  virtual bool clone(const std::filesystem::path& source, const std::filesystem::path& target) = 0;
};

struct BackupOptions {
  const Clock* clock = nullptr;    // the system clock when null
  std::shared_ptr<Cloner> cloner;  // unavailable when null
  // Makes `target` a hard link of `source`; throws (OSError) when the file
  // system refuses. Default: link(2). Tests inject a failing one so the copy
  // path runs.
  std::function<void(const std::filesystem::path& source, const std::filesystem::path& target)> hard_link;
  // Told of every file and folder of a new backup once it is synced, and of
  // the backup root once it is synced after publishing (tests only).
  std::function<void(const std::filesystem::path& path)> on_synced;
  // Told of each step of a restore once it is durable (tests stop the
  // process there): "copying" after each chunk of the database file's
  // copy, "staged", "closed", the swap's own steps
  // (storage/database_replacement.h), "checked", "committed".
  std::function<void(std::string_view step)> on_restore_step;
  // Told "renamed" once a deletion took the backup out of the list, before
  // its files go (tests stop the process there).
  std::function<void(std::string_view step)> on_delete_step;
};

class ArchiveBackupService {
 public:
  // Resolves `backup_root` ("~" expanded, made absolute) and creates it with
  // mode 0700 (set again when it exists). `keep` below 0 counts as 0, which
  // never prunes.
  ArchiveBackupService(storage::ArchiveDatabase& database, const archive::BlobStore& blobs,
                       const std::filesystem::path& backup_root, std::int64_t keep = 3, BackupOptions options = {});
  ArchiveBackupService(const ArchiveBackupService&) = delete;
  ArchiveBackupService& operator=(const ArchiveBackupService&) = delete;

  const std::filesystem::path& backup_root() const noexcept { return root_; }
  std::int64_t keep() const noexcept { return keep_.load(); }
  void set_keep(std::int64_t keep) noexcept { keep_.store(keep < 0 ? 0 : keep); }

  // Makes one backup and prunes to `keep`. With `write_lock`, it is held only
  // while the database is copied and the blobs linked. A stop ends it at its
  // next blob, step or chunk of the database's copy, check and digest, with
  // CancelledError and no backup; one published by then is kept (the caller
  // still gets CancelledError). Every failure removes the temporary directory. A full
  // disk fails with DiskFullError saying how much the backup needs, before
  // anything is written where that is known.
  ArchiveBackupInfo create(std::mutex* write_lock = nullptr, std::stop_token stop = {});

  // The valid backups, newest first; damaged manifests are left out.
  std::vector<ArchiveBackupInfo> list() const;
  // The blob folder of every directory named like a backup (no manifest read).
  std::vector<std::filesystem::path> listed_blob_folders() const;

  // Checks every file against the manifest and the snapshot with SQLite;
  // writes verified.json and returns the info with verified_at set. A stop
  // ends it at its next file or chunk, and inside SQLite's check, with
  // CancelledError and nothing written.
  ArchiveBackupInfo verify(const std::string& backup_id, std::stop_token stop = {}) const;

  // Removes one backup. ArchiveBackupError "无效备份 ID: {id}", "备份路径不能是
  // 符号链接", "备份路径越界", "备份不存在: {id}".
  void delete_backup(const std::string& backup_id, std::stop_token stop = {});
  // Each id independently, in the order given.
  BackupDeletion delete_many(const std::vector<std::string>& backup_ids, std::stop_token stop = {});

  // Replaces the live database with the backup's (the order of steps is
  // above). A full disk fails with DiskFullError saying how much the restore
  // needs, before the live database is touched. The caller holds the four runtime locks (the token
  // proves write_lock) and runs inside database.replacement_operation(). A
  // stop ends it at its next file, step or chunk of a file it reads (the
  // backup's database is hashed, checked and copied) with CancelledError, the live
  // database as before it (put back when it had been swapped); blob files
  // it had put into the store stay, as after any failed restore. A stop
  // after the commit changes nothing: the result is returned.
  ArchiveRestoreResult restore(const std::string& backup_id, const storage::WriteLockHeld& write_lock,
                               std::stop_token stop = {});

  // The backup id form: "YYYYMMDDTHHMMSSffffffZ-" and 8 lower-case hex digits.
  static bool is_backup_id(std::string_view name) { return archive::is_backup_id(name); }

 private:
  struct Snapshot;
  Snapshot snapshot(const std::string& backup_id, const std::filesystem::path& temp_root,
                    const std::stop_token& stop) const;
  void remove_leftovers() const noexcept;
  ArchiveBackupInfo finalize(Snapshot& snap, const std::stop_token& stop) const;
  void prune() const;
  std::vector<std::pair<std::int64_t, std::string>> by_creation() const;
  std::int64_t next_sequence() const;
  void delete_one(const std::string& backup_id) const;
  ArchiveBackupInfo verify_now(const std::string& backup_id, const std::stop_token& stop = {}) const;
  ArchiveRestoreResult restore_now(const std::string& backup_id, const std::stop_token& stop);
  std::string make_backup_id() const;
  std::int64_t space_needed_for_backup() const;
  void synced(const std::filesystem::path& path) const;
  void restore_step(std::string_view step) const;

  storage::ArchiveDatabase& database_;
  const archive::BlobStore& blobs_;
  std::filesystem::path root_;
  std::atomic<std::int64_t> keep_;
  BackupOptions options_;
  const Clock& clock_;
};

}  // namespace brevant::archive
