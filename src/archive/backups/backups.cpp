/*
 * Makes, lists, checks and deletes backups, each a folder under root_ holding a database copy, the
 * blob files it names and a manifest. Creation runs in two stages: snapshot() fills a temporary
 * folder while the caller's write lock is held, then finalize() hashes and syncs that folder
 * without the lock, writes the manifest and renames the folder to its id. The rename is the moment
 * a backup starts to exist, and deletion mirrors it by renaming the folder away before removing
 * files. Public calls hand their work to the shared worker pool, and retention runs at the end of
 * each successful creation.
 */
#include "archive/backups/backups.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "archive/backups/internal/backup_files.h"
#include "archive/internal/disk_blocks.h"
#include "storage/database_replacement.h"
#include "storage/schema.h"
#include "storage/sqlite.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/tasks.h"
#include "utils/work_claims.h"

namespace brevant::archive {

namespace fs = std::filesystem;
using namespace backup_files;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("app.backups"); }

// Default for options_.hard_link. link() fails across volumes and when the target exists; the
// throw is what sends snapshot() on to a full copy.
void link_file(const fs::path& source, const fs::path& target) {
  if (::link(source.c_str(), target.c_str()) != 0) throw_os_error("link " + target.string(), errno);
}

// A full copy keeping the source's modification time, for a backup root on
// another volume.
void copy_with_metadata(const fs::path& source, const fs::path& target) {
  // With copy_options::none an existing target is an error, so the caller has to clear the target
  // path first.
  try {
    fs::copy_file(source, target, fs::copy_options::none);
  } catch (const fs::filesystem_error& e) {
    files::throw_as_os_error(e);
  }
  std::error_code ec;
  // The time is a courtesy: errors go into ec and are dropped, because a backup is judged by size
  // and digest alone.
  fs::last_write_time(target, fs::last_write_time(source, ec), ec);
}

// Creates the folders from `base` down to `dir` that are missing (mode 0700)
// and remembers them, so they can be synced before publishing.
void make_dirs(const fs::path& base, const fs::path& dir, std::set<fs::path>& created) {
  fs::path current = base;
  // With base T and dir T/blobs/ab/cd the parts are blobs, ab and cd, so T itself is not created
  // here and must exist already.
  for (const auto& part : dir.lexically_relative(base)) {
    current /= part;
    // The set doubles as a cache: blobs that share a folder cost one mkdir between them.
    if (created.contains(current)) continue;
    if (::mkdir(current.c_str(), 0700) != 0) {
      // A folder that exists already is accepted and still recorded, so finalize() syncs it too.
      if (errno != EEXIST) throw_os_error("mkdir " + current.string(), errno);
    } else {
      // mkdir's mode is filtered through the process umask, so the mode is set again explicitly.
      set_mode(current, 0700);
    }
    created.insert(current);
  }
}

// Copies the live database with SQLite's online backup, from a connection of
// its own, a few MiB of pages per step so that a stop ends it between them
// (CancelledError). The source's read transaction spans every step: the copy
// is one snapshot, never restarted by a commit meanwhile. The copy leaves WAL
// mode so that it is one file.
void copy_database(const fs::path& source, const fs::path& target, const std::stop_token& stop) {
  // At SQLite's default page size of 4096 bytes, 1024 pages make 4 MiB per step.
  constexpr int kPagesPerStep = 1024;
  auto src = storage::Connection::open(source, {.create = false});
  // A plain SQLite BEGIN takes no snapshot until the first read. The query that follows is that
  // read, which is why its result is thrown away.
  auto snapshot = src.begin_read();
  (void)src.scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_schema");
  auto dst = storage::Connection::open(target);
  sqlite3_backup* backup = sqlite3_backup_init(dst.handle(), "main", src.handle(), "main");
  if (!backup) storage::throw_sqlite_error(dst.handle(), sqlite3_errcode(dst.handle()), "starting the backup");
  int rc = SQLITE_OK;
  while (rc == SQLITE_OK && !stop.stop_requested()) rc = sqlite3_backup_step(backup, kPagesPerStep);
  // The handle has to be finished on every path, so this comes before anything that can throw. The
  // stop is checked next, because a stopped loop leaves rc at SQLITE_OK, which the test for
  // SQLITE_DONE would otherwise report as a failed copy.
  const int finished = sqlite3_backup_finish(backup);
  tasks::check_cancelled(stop);
  if (rc != SQLITE_DONE) storage::throw_sqlite_error(dst.handle(), rc, "copying the database");
  if (finished != SQLITE_OK) storage::throw_sqlite_error(dst.handle(), finished, "finishing the backup");
  // finalize() hashes the database file by itself and the manifest lists no log beside it, so the
  // content must not be split between two files.
  dst.exec("PRAGMA journal_mode=DELETE");
}

}  // namespace

// What snapshot() hands to finalize() once the write lock is released. The blob list and message
// count are read from the copied database, not the live one, so they agree with the copy whatever
// is committed later.
struct ArchiveBackupService::Snapshot {
  struct Blob {
    // Path below the blob root, and equally below the backup's "blobs" folder. snapshot() insists
    // that it is the key derived from sha256.
    std::string relative_key;
    std::string sha256;
    std::int64_t size = 0;
  };
  // Name the folder gets when published; until then the files live in temp_root.
  std::string backup_id;
  fs::path temp_root;
  std::vector<Blob> blobs;
  std::int64_t message_count = 0;
  std::set<fs::path> dirs;  // folders made below temp_root
};

// A negative keep becomes 0, which prune() reads as "delete nothing".
ArchiveBackupService::ArchiveBackupService(storage::ArchiveDatabase& database, const archive::BlobStore& blobs,
                                           const fs::path& backup_root, std::int64_t keep, BackupOptions options)
    : database_(database),
      blobs_(blobs),
      root_(files::resolve(backup_root.string())),
      keep_(keep < 0 ? 0 : keep),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : SystemClock::instance()) {
  if (!options_.hard_link) options_.hard_link = link_file;
  files::ensure_private_dir(root_, /*force_mode=*/true);
  // delete_one() compares a resolved path's parent with root_, so root_ must itself be free of
  // symbolic links or no backup would match. If resolving fails, the earlier path stays in use.
  std::error_code ec;
  fs::path canonical = fs::canonical(root_, ec);
  if (!ec) root_ = canonical;
  remove_leftovers();
}

// Runs at construction and again before each creation. The name filter matches just the two
// temporary prefixes, so a folder under a published id is not a candidate.
void ArchiveBackupService::remove_leftovers() const noexcept {
  storage::remove_staged_copies(database_.db_path());
  const auto interrupted = [](std::string_view name) {
    return name.starts_with(BACKUP_CREATING_PREFIX) || name.starts_with(BACKUP_DELETING_PREFIX);
  };
  files::remove_unclaimed(root_, interrupted, [](const fs::path& path, const std::error_code& ec) {
    if (ec) {
      logger()->warn("未能删除中断的备份临时目录 {}: {}", path.string(), ec.message());
    } else {
      logger()->info("已删除中断的备份临时目录 {}", path.filename().string());
    }
  });
}

// Does no syncing itself: it tells the optional hook that a path has just been synced, which makes
// the order of syncs observable.
void ArchiveBackupService::synced(const fs::path& path) const {
  if (options_.on_synced) options_.on_synced(path);
}

// Four random bytes give the 8 hex digits the id pattern asks for, and keep two backups of the
// same microsecond apart. With the time in front, ids sort as text in clock order, which list()
// relies on.
std::string ArchiveBackupService::make_backup_id() const {
  return compact_time(clock_.now()) + "-" + files::random_hex(4);
}

// --- create -------------------------------------------------------------------

ArchiveBackupInfo ArchiveBackupService::create(std::mutex* write_lock, std::stop_token stop) {
  // Done on the calling thread before the job is queued, so an error here surfaces before a
  // temporary folder exists.
  database_.initialize();
  // The task borrows `this` and the mutex behind write_lock, so both must outlive it.
  auto task = tasks::WorkerPool::shared().submit([this, write_lock, stop] {
    // Leftovers go first so that the space they held counts as free in the room check.
    remove_leftovers();
    const files::DiskRoom room(root_, space_needed_for_backup(), "创建备份");
    room.require();
    try {
      const fs::path temp_root = root_ / (std::string(BACKUP_CREATING_PREFIX) + files::random_hex(16));
      // Claimed before snapshot() creates the folder, so the folder does not exist unclaimed at
      // any point.
      files::WorkClaim claim(temp_root);
      std::optional<Snapshot> snap;
      {
        // The lock spans both the database copy and the placing of blob files: a writer using the
        // same mutex cannot change the archive between the two. Hashing and syncing, the slow
        // part, wait until it is released. A null write_lock means no locking here.
        std::unique_lock<std::mutex> held;
        if (write_lock) held = std::unique_lock<std::mutex>(*write_lock);
        snap.emplace(snapshot(make_backup_id(), temp_root, stop));
      }
      return finalize(*snap, stop);
    } catch (const std::exception& e) {
      // Gets the first chance to replace the error with one about disk space; if it returns, the
      // original exception goes on unchanged.
      room.rethrow_if_full(e);
      throw;
    }
  });
  return tasks::await_completion(std::move(task), stop, "备份创建");
}

// What a backup writes, in the backup disk's blocks: the database copy (the
// file and its log), the manifest naming every blob, and where the blob files
// cannot be linked (another volume) the files themselves and their folders.
std::int64_t ArchiveBackupService::space_needed_for_backup() const {
  const std::int64_t block = files::block_size(root_);
  std::int64_t database = 0;
  std::error_code ec;
  // Pages not yet checkpointed sit in the "-wal" file, so its size is added. A file whose size
  // cannot be read, such as an absent log, adds nothing.
  for (const fs::path& file : {database_.db_path(), fs::path(database_.db_path().string() + "-wal")}) {
    const auto size = fs::file_size(file, ec);
    if (!ec) database += static_cast<std::int64_t>(size);
  }
  auto session = database_.session();
  // Each size is rounded up to whole blocks before summing: with 4096-byte blocks, 5000 bytes
  // become (5000 + 4095) / 4096 * 4096 = 8192. COALESCE turns the NULL sum of an empty table into
  // 0. The two key prefixes count distinct folders at two depths.
  auto stmt = session.prepare(
      "SELECT COUNT(*), COALESCE(SUM((size + ?1 - 1) / ?1 * ?1), 0), COUNT(DISTINCT substr(relative_key, 1, 12)),"
      " COUNT(DISTINCT substr(relative_key, 1, 9)) FROM blobs");
  stmt.bind_all(block);
  std::int64_t count = 0, files_room = 0, folders = 0;
  if (stmt.step()) {
    count = stmt.row().get<std::int64_t>(0);
    files_room = stmt.row().get<std::int64_t>(1);
    folders = stmt.row().get<std::int64_t>(2) + stmt.row().get<std::int64_t>(3) + 2;
  }
  // An indented manifest record: its key, digest and size, about 200 bytes.
  constexpr std::int64_t kManifestBytesPerBlob = 200;
  // For 1000 blobs the manifest is put at 1000 * 200 + 4096 = 204096 bytes; the fixed part still
  // reserves room when there are no blobs.
  std::int64_t needed = disk_blocks::in_blocks(database, block) + disk_blocks::in_blocks(count * kManifestBytesPerBlob + 4096, block);
  // On one file system the blobs can be hard-linked, which takes no new data blocks, so their
  // sizes are left out of the estimate.
  if (!files::same_file_system(blobs_.root(), root_)) needed += files_room + folders * block;
  return needed;
}

// Builds the unpublished folder: database copy first, then the blobs which that copy names. On an
// exception inside the try the folder is removed again; on success the caller takes it over and
// finalize() must either publish or remove it.
ArchiveBackupService::Snapshot ArchiveBackupService::snapshot(const std::string& backup_id, const fs::path& temp_root,
                                                              const std::stop_token& stop) const {
  Snapshot snap;
  snap.backup_id = backup_id;
  snap.temp_root = temp_root;
  // Kept outside the try: if the folder exists already, the call fails without the cleanup below
  // deleting something it did not make.
  if (::mkdir(snap.temp_root.c_str(), 0700) != 0) throw_os_error("mkdir " + snap.temp_root.string(), errno);
  set_mode(snap.temp_root, 0700);
  try {
    const fs::path db_file = snap.temp_root / BACKUP_DATABASE;
    copy_database(database_.db_path(), db_file, stop);
    set_mode(db_file, 0600);
    {
      // The connection lives in its own block so that it is closed before finalize() hashes the
      // file.
      auto conn = storage::Connection::open(db_file, {.create = false});
      // The full check reads every page: a stop ends it inside the statement.
      conn.cancel_on(stop);
      std::optional<std::string> check;
      try {
        // SQLite answers with the single row "ok" for a sound file and with a description of the
        // first problem otherwise. A missing answer is treated like a bad one.
        check = conn.scalar<std::string>("PRAGMA integrity_check");
      } catch (const storage::DatabaseError&) {
        check.reset();  // a file too damaged to be read through
      }
      if (!check || *check != "ok") throw BackupDatabaseDamagedError("SQLite 快照完整性检查失败");
      // New backups must carry exactly the current schema version, whereas verify_now() accepts a
      // range so that older backups stay usable.
      auto version = conn.scalar<std::int64_t>("SELECT version FROM archive_schema WHERE id = 1");
      if (!version || *version != storage::ARCHIVE_SCHEMA_VERSION) {
        throw ArchiveBackupError("SQLite 快照 schema 版本不匹配");
      }
      auto rows = conn.prepare("SELECT relative_key, sha256, size FROM blobs ORDER BY id");
      for (const auto& row : rows.rows()) {
        snap.blobs.push_back({row.get<std::string>(0), row.get<std::string>(1), row.get<std::int64_t>(2)});
      }
      snap.message_count = conn.scalar<std::int64_t>("SELECT COUNT(*) FROM message_artifacts").value_or(0);
    }
    const fs::path blob_dir = snap.temp_root / "blobs";
    // Made even when there are no blobs, so an empty archive's backup has the same layout.
    make_dirs(snap.temp_root, blob_dir, snap.dirs);
    for (const auto& blob : snap.blobs) {
      tasks::check_cancelled(stop);
      std::string expected;
      try {
        expected = archive::BlobStore::key_for_digest(blob.sha256);
      } catch (const archive::BlobStoreError&) {
        // A digest that names no key cannot match any.
      }
      // The key is about to be joined to a source and a target path, so it must equal the one
      // computed from the digest. An invalid digest leaves `expected` empty, which matches no real
      // key.
      if (expected != blob.relative_key) throw ArchiveBackupError("Blob 路径与哈希不一致: " + blob.relative_key);
      const fs::path source = blobs_.root() / blob.relative_key;
      struct stat st {};
      // lstat does not follow links, so a symbolic link in place of a blob is refused. The content
      // is not read here; finalize() hashes what was placed.
      if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw ArchiveBackupError("源 Blob 校验失败: " + blob.relative_key);
      }
      const fs::path target = blob_dir / blob.relative_key;
      make_dirs(snap.temp_root, target.parent_path(), snap.dirs);
      bool placed = false;
      // Three ways are tried in turn: a clone, a hard link, then a full copy. A failure in either
      // of the first two just moves on to the next.
      if (options_.cloner && options_.cloner->available()) {
        try {
          placed = options_.cloner->clone(source, target);
        } catch (const std::exception&) {
          placed = false;
        }
      }
      if (!placed) {
        try {
          options_.hard_link(source, target);
          placed = true;
        } catch (const std::exception&) {
          // The target is cleared because the copy refuses to overwrite. This also covers a failed
          // clone that left a file behind: the default link then fails on the existing target, the
          // file is removed and the copy starts afresh.
          std::error_code ec;
          fs::remove(target, ec);
        }
      }
      if (!placed) copy_with_metadata(source, target);
      // After a hard link the target and the source blob are one inode, so this sets the mode of
      // both.
      set_mode(target, 0600);
    }
  } catch (...) {
    // The error code keeps a failed cleanup from replacing the exception being rethrown.
    std::error_code ec;
    fs::remove_all(snap.temp_root, ec);
    throw;
  }
  return snap;
}

// Turns the filled folder into a published backup: hash and sync the files, write the manifest,
// sync the folders, rename, sync the root. Each step must be durable before the next relies on it.
// An error before the rename removes the temporary folder.
ArchiveBackupInfo ArchiveBackupService::finalize(Snapshot& snap, const std::stop_token& stop) const {
  try {
    const fs::path blob_dir = snap.temp_root / "blobs";
    nlohmann::json entries = nlohmann::json::array();
    std::int64_t total = 0;
    for (const auto& blob : snap.blobs) {
      const fs::path path = blob_dir / blob.relative_key;
      struct stat st {};
      FileDigest digest;
      // Synced here: a copy is new data, and a power loss must not leave a
      // published backup whose files the manifest vouches for but lack.
      bool ok = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == blob.size;
      // A file of the wrong type or size is rejected before the cost of hashing it. An OSError
      // while hashing ends in the same message as a wrong digest.
      if (ok) {
        try {
          digest = hash_file(path, /*sync=*/true, stop);
          synced(path);
        } catch (const OSError&) {
          ok = false;
        }
      }
      // The size is compared again using the bytes actually hashed, since the file may have
      // changed after lstat.
      if (!ok || digest.size != blob.size || digest.sha256 != blob.sha256) {
        throw ArchiveBackupError("源 Blob 校验失败: " + blob.relative_key);
      }
      entries.push_back({{"relative_key", blob.relative_key}, {"sha256", blob.sha256}, {"size", blob.size}});
      total += blob.size;
    }
    const fs::path db_file = snap.temp_root / BACKUP_DATABASE;
    // There is no earlier digest to compare with: this one is recorded in the manifest and becomes
    // the reference verify_now() checks against.
    const FileDigest db = hash_file(db_file, /*sync=*/true, stop);
    synced(db_file);

    nlohmann::json manifest = {
        {"archive_schema_version", storage::ARCHIVE_SCHEMA_VERSION},
        // The place in creation order, which a clock set back cannot change.
        {"sequence", next_sequence()},
        {"backup_id", snap.backup_id},
        {"blob_bytes", total},
        {"blob_count", static_cast<std::int64_t>(snap.blobs.size())},
        {"blobs", std::move(entries)},
        {"created_at", format_iso(clock_.now())},
        {"database", {{"filename", BACKUP_DATABASE}, {"sha256", db.sha256}, {"size", db.size}}},
        {"format_version", BACKUP_FORMAT_VERSION},
        {"message_count", snap.message_count},
    };
    const std::string text = manifest.dump(2);
    files::atomic_write(snap.temp_root / BACKUP_MANIFEST, text);
    synced(snap.temp_root / BACKUP_MANIFEST);

    // Deepest folders first, then the backup's own folder: every entry the
    // manifest names is durable before the rename makes the backup visible.
    for (auto it = snap.dirs.rbegin(); it != snap.dirs.rend(); ++it) {
      if (sync_directory(*it)) synced(*it);
    }
    if (sync_directory(snap.temp_root)) synced(snap.temp_root);

    // The last point a stop leaves no backup; once published it is kept.
    tasks::check_cancelled(stop);
    const fs::path published = root_ / snap.backup_id;
    std::error_code exists_ec;
    // POSIX rename silently replaces an empty directory, so an existing name has to be refused
    // explicitly. symlink_status makes a dangling link count as existing too.
    if (fs::exists(fs::symlink_status(published, exists_ec))) {
      throw OSError("backup directory exists already: " + published.string());
    }
    if (::rename(snap.temp_root.c_str(), published.c_str()) != 0) {
      throw_os_error("rename " + snap.temp_root.string(), errno);
    }
    // The new name is an entry in root_, so it is root_ that must be synced for the rename to
    // survive a power loss.
    if (sync_directory(root_)) synced(root_);
    // The new backup has the highest sequence, so it stands first in by_creation() and survives
    // any keep of 1 or more. If an error comes from here on, the cleanup below finds temp_root
    // already renamed and leaves the published folder alone.
    prune();
    // The result is built from the manifest text just written, through the same info_of() that
    // list() uses; verified_at is not set here.
    return info_of(Json::parse(text));
  } catch (...) {
    std::error_code ec;
    fs::remove_all(snap.temp_root, ec);
    throw;
  }
}

// Newest first by creation: the manifest's sequence (none, from before it was
// kept, counts as the oldest), then the id, whose time a clock set back makes
// older than the last backup's.
std::vector<std::pair<std::int64_t, std::string>> ArchiveBackupService::by_creation() const {
  std::vector<std::pair<std::int64_t, std::string>> found;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code st_ec;
    // symlink_status does not follow links, so a link to a folder is not counted as a backup.
    if (!is_backup_id(name) || !fs::is_directory(it->symlink_status(st_ec))) continue;
    std::int64_t sequence = 0;
    try {
      const Json manifest = read_manifest(it->path());
      if (auto value = manifest.contains("sequence") ? json::strict_int64(manifest["sequence"]) : std::nullopt) {
        sequence = *value;
      }
    } catch (const std::exception&) {
      // A damaged manifest counts as the oldest.
    }
    found.emplace_back(sequence, name);
  }
  // Sorting through reverse iterators gives descending order: (7, b), (3, c), (0, z), (0, a). The
  // id decides only between equal sequences.
  std::sort(found.rbegin(), found.rend());
  return found;
}

// One above the highest present: 3 and 7 give 8. An empty root gives 1, as does one whose backups
// all lack a sequence. If the newest is deleted its number can be used again, which leaves the
// order among the remaining ones intact.
std::int64_t ArchiveBackupService::next_sequence() const {
  const auto found = by_creation();
  return found.empty() ? 1 : found.front().first + 1;
}

// With keep = 3 and five backups, indexes 3 and 4, the two oldest, are deleted. A deletion that
// fails is logged and the loop goes on, so it does not fail the creation that triggered it.
void ArchiveBackupService::prune() const {
  const std::int64_t keep = keep_.load();
  if (keep == 0) return;
  std::vector<std::string> names;
  for (auto& [sequence, name] : by_creation()) names.push_back(std::move(name));
  for (std::size_t i = static_cast<std::size_t>(keep); i < names.size(); ++i) {
    try {
      delete_one(names[i]);
    } catch (const std::exception& e) {
      logger()->debug("prune skipped {}: {}", names[i], e.what());
    }
  }
}

// --- list and verify -----------------------------------------------------------

std::vector<fs::path> ArchiveBackupService::listed_blob_folders() const {
  // Goes by name and folder type without opening a manifest, so a backup hidden from list() by a
  // damaged manifest is still included here.
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    if (is_backup_id(it->path().filename().string()) && fs::is_directory(fs::symlink_status(it->path(), st_ec))) {
      out.push_back(it->path() / "blobs");
    }
  }
  return out;
}

std::vector<ArchiveBackupInfo> ArchiveBackupService::list() const {
  auto task = tasks::WorkerPool::shared().submit([this] {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    // Sorted by id, hence by clock time, and not by the sequence prune() uses. After the clock is
    // set back, the first entry here may not be the latest made.
    std::sort(names.rbegin(), names.rend());
    std::vector<ArchiveBackupInfo> out;
    for (const auto& name : names) {
      if (!is_backup_id(name)) continue;
      const fs::path dir = root_ / name;
      std::error_code st_ec;
      if (!fs::is_directory(fs::symlink_status(dir, st_ec))) continue;
      try {
        ArchiveBackupInfo info = info_of(read_manifest(dir));
        info.verified_at = read_verified(dir);
        out.push_back(std::move(info));
      } catch (const std::exception&) {
        // A damaged manifest hides the backup from the list only.
      }
    }
    return out;
  });
  return task.get();
}

// The stop token goes into the task, which checks it between blobs and during the hashing and
// SQLite checks, while this thread simply waits for the result.
ArchiveBackupInfo ArchiveBackupService::verify(const std::string& backup_id, std::stop_token stop) const {
  return tasks::WorkerPool::shared().submit([this, backup_id, stop] { return verify_now(backup_id, stop); }).get();
}

// Works from cheap to costly: manifest fields, then the digest of each listed file, then SQLite's
// own check. The first mismatch throws, and the marker is written after everything has passed.
ArchiveBackupInfo ArchiveBackupService::verify_now(const std::string& backup_id, const std::stop_token& stop) const {
  const fs::path dir = backup_path(root_, backup_id);
  const Json manifest = read_manifest(dir);

  if (manifest_integer(manifest, "format_version", "format_version") != BACKUP_FORMAT_VERSION) {
    throw ArchiveBackupError("不支持的备份格式");
  }
  const std::int64_t schema = manifest_integer(manifest, "archive_schema_version", "archive_schema_version");
  if (schema < storage::MIN_SUPPORTED_ARCHIVE_SCHEMA_VERSION || schema > storage::ARCHIVE_SCHEMA_VERSION) {
    throw ArchiveBackupError("备份 schema 不在支持范围: " + std::to_string(schema) + "（支持 " +
                             std::to_string(storage::MIN_SUPPORTED_ARCHIVE_SCHEMA_VERSION) + ".." +
                             std::to_string(storage::ARCHIVE_SCHEMA_VERSION) + "）");
  }
  // The manifest must name the folder it lies in, so a backup folder renamed to another valid id
  // is rejected.
  const auto id_field = manifest.find("backup_id");
  if (id_field == manifest.end() || !id_field->is_string() || id_field->get<std::string>() != backup_id) {
    throw ArchiveBackupError("备份 ID 与清单不一致");
  }
  const auto db = manifest.find("database");
  // The file name must be the fixed one; the path checked and opened below is built from the
  // constant, not from the manifest.
  if (db == manifest.end() || !db->is_object() || !db->contains("filename") || !db->at("filename").is_string() ||
      db->at("filename").get<std::string>() != BACKUP_DATABASE) {
    throw ArchiveBackupError("备份数据库清单无效");
  }
  const std::int64_t db_size = manifest_integer(*db, "size", "database.size", 0);
  check_file(dir / BACKUP_DATABASE, text_of(*db, "sha256"), db_size, stop);

  const std::int64_t count = manifest_integer(manifest, "blob_count", "blob_count", 0);
  const auto blobs = manifest.find("blobs");
  // The list length is checked against the separate count, and further down the summed sizes
  // against blob_bytes, so a shortened list does not pass unnoticed.
  if (blobs == manifest.end() || !blobs->is_array() || static_cast<std::int64_t>(blobs->size()) != count) {
    throw ArchiveBackupError("备份 Blob 清单无效");
  }
  const fs::path blob_dir = dir / "blobs";
  std::int64_t total = 0;
  for (const auto& entry : *blobs) {
    tasks::check_cancelled(stop);
    if (!entry.is_object()) throw ArchiveBackupError("备份 Blob 条目无效");
    const std::string sha = text_of(entry, "sha256");
    const std::string key = text_of(entry, "relative_key");
    const std::int64_t size = manifest_integer(entry, "size", "blobs[].size", 0);
    std::string expected;
    try {
      expected = archive::BlobStore::key_for_digest(sha);
    } catch (const archive::BlobStoreError&) {
    }
    // As in snapshot(), the key must follow from the digest; here an empty result is refused
    // outright.
    if (expected.empty() || expected != key) throw ArchiveBackupError("备份 Blob 路径与哈希不一致");
    check_file(contained(blob_dir, key), sha, size, stop);
    total += size;
  }
  if (manifest_integer(manifest, "blob_bytes", "blob_bytes", 0) != total) {
    throw ArchiveBackupError("备份 Blob 总大小与清单不一致");
  }
  (void)manifest_integer(manifest, "message_count", "message_count", 0);

  // Declared outside the try so that a file SQLite cannot read, a failed check and a wrong version
  // each get their own message.
  std::optional<std::string> integrity;
  std::optional<std::int64_t> version;
  try {
    // Opened read-only, because the file must keep the bytes whose digest was just confirmed.
    auto conn = storage::Connection::open(dir / BACKUP_DATABASE, {.create = false, .read_only = true});
    // The full check reads every page: a stop ends it inside the statement.
    conn.cancel_on(stop);
    integrity = conn.scalar<std::string>("PRAGMA integrity_check");
    if (integrity && *integrity == "ok") {
      version = conn.scalar<std::int64_t>("SELECT version FROM archive_schema WHERE id = 1");
    }
  } catch (const storage::DatabaseError&) {
    throw ArchiveBackupError("备份 SQLite 结构无效");
  }
  if (!integrity || *integrity != "ok") throw ArchiveBackupError("备份 SQLite 完整性检查失败");
  // Compared with the version the manifest states, not the current one, so an older backup within
  // the supported range can pass.
  if (!version || *version != schema) throw ArchiveBackupError("备份 schema 标记与清单不一致");

  const std::string verified_at = format_iso(clock_.now());
  try {
    // Failing to write the marker is only logged: the caller still gets verified_at, but a later
    // list() reads the marker and will not show this time.
    files::atomic_write(dir / VERIFIED_MARKER, json::dump_stored(Json{{"verified_at", verified_at}}));
  } catch (const std::exception& e) {
    logger()->warn("备份校验标记写入失败: {} ({})", backup_id, e.what());
  }
  ArchiveBackupInfo info = info_of(manifest);
  info.verified_at = verified_at;
  return info;
}

// --- delete --------------------------------------------------------------------

void ArchiveBackupService::delete_one(const std::string& backup_id) const {
  // The id form allows no slash or dot, so the name stays directly below root_ and cannot be one
  // of the temporary folders.
  if (!is_backup_id(backup_id)) throw ArchiveBackupError("无效备份 ID: " + backup_id);
  const fs::path path = root_ / backup_id;
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (fs::is_symlink(status)) throw ArchiveBackupError("备份路径不能是符号链接");
  // A missing path can still be resolved this way, so an absent backup gets past this test and is
  // reported as missing by the next one.
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec || resolved.parent_path() != root_) throw ArchiveBackupError("备份路径越界");
  if (!fs::is_directory(status)) throw ArchiveBackupError("备份不存在: " + backup_id);
  // Out of the list in one step, then removed: a deletion killed midway
  // leaves a ".deleting-" folder for the next start, never a backup half gone
  // (its links keep every mail file they name alive).
  const fs::path doomed = root_ / (std::string(BACKUP_DELETING_PREFIX) + files::random_hex(16));
  files::WorkClaim claim(doomed);
  if (::rename(path.c_str(), doomed.c_str()) != 0) throw_os_error("rename " + path.string(), errno);
  // Makes the rename durable before files disappear; otherwise a power loss could bring back the
  // old name with part of its content gone.
  sync_directory(root_);
  if (options_.on_delete_step) options_.on_delete_step("renamed");
  std::error_code remove_ec;
  fs::remove_all(doomed, remove_ec);
  // The backup has already left the list, so a failed removal counts as a successful deletion and
  // is just logged.
  if (remove_ec) logger()->warn("备份 {} 已删除，其文件将在下次启动时清理: {}", backup_id, remove_ec.message());
}

// delete_one() takes no stop token, so a stop does not interrupt it between the rename and the
// removal.
void ArchiveBackupService::delete_backup(const std::string& backup_id, std::stop_token stop) {
  auto task = tasks::WorkerPool::shared().submit([this, backup_id] { delete_one(backup_id); });
  tasks::await_completion(std::move(task), stop, "备份删除");
}

// Ids are handled in the order given, and a failure is recorded under its id without ending the
// batch. An id given twice is deleted the first time and reported as missing the second, so it
// appears in both results.
BackupDeletion ArchiveBackupService::delete_many(const std::vector<std::string>& backup_ids, std::stop_token stop) {
  auto task = tasks::WorkerPool::shared().submit([this, backup_ids] {
    BackupDeletion out;
    for (const auto& id : backup_ids) {
      try {
        delete_one(id);
        out.deleted.push_back(id);
      } catch (const Error& e) {
        out.failed[id] = e.what();
      } catch (const fs::filesystem_error& e) {
        out.failed[id] = e.what();
      }
    }
    return out;
  });
  return tasks::await_completion(std::move(task), stop, "备份删除");
}

}  // namespace brevant::archive
