#include "archive/backups/backups.h"

#include <sys/stat.h>

#include <set>

#include "archive/backups/internal/backup_files.h"
#include "archive/integrity.h"
#include "archive/removal.h"
#include "storage/database_replacement.h"
#include "storage/sqlite.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/tasks.h"

namespace brevant::archive {

namespace fs = std::filesystem;
using namespace backup_files;

namespace {

std::shared_ptr<spdlog::logger> restore_logger() { return log::get("app.backups"); }

// Long enough for a reader finishing a large page; a connection left open
// past it (a unit of work that never ends) refuses the restore.
constexpr std::chrono::seconds kConnectionWait{60};

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void remove_quietly(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

ArchiveRestoreResult ArchiveBackupService::restore(const std::string& backup_id,
                                                   const storage::WriteLockHeld& write_lock, std::stop_token stop) {
  (void)write_lock;
  auto task = tasks::WorkerPool::shared().submit([this, backup_id, stop] { return restore_now(backup_id, stop); });
  // A stop that came after the commit is too late: the restore is done and
  // answered as done.
  return task.get();
}

ArchiveRestoreResult ArchiveBackupService::restore_now(const std::string& backup_id, const std::stop_token& stop) {
  const ArchiveBackupInfo info = verify_now(backup_id, stop);
  const fs::path dir = backup_path(root_, backup_id);
  const Json manifest = read_manifest(dir);
  const fs::path blob_dir = dir / "blobs";
  const fs::path live = database_.db_path();
  const fs::path db_dir = live.parent_path();
  const std::string name = live.filename().string();

  // The room the preparation takes, checked before anything is written: the
  // blob files the store lacks and the staged database copy.
  std::int64_t missing_blob_bytes = 0;
  for (const auto& entry : manifest.at("blobs")) {
    struct stat st {};
    if (::stat((blobs_.root() / text_of(entry, "relative_key")).c_str(), &st) != 0) {
      missing_blob_bytes += manifest_integer(entry, "size", "blobs[].size", 0);
    }
  }
  const std::int64_t staged_bytes = info.database_size;
  const bool same_volume = files::same_file_system(blobs_.root(), db_dir);
  const files::DiskRoom room(db_dir, same_volume ? missing_blob_bytes + staged_bytes : staged_bytes, "恢复备份");
  if (!same_volume) files::require_free_space(blobs_.root(), missing_blob_bytes, "恢复备份");
  room.require();
  // A full disk while preparing says so, with the room it wanted and the
  // room there was before.
  const auto disk_full = [&](const std::exception& e) { room.rethrow_if_full(e); };

  // Preparation: nothing of the live archive changes but harmless extra
  // blob files.
  for (const auto& entry : manifest.at("blobs")) {
    tasks::check_cancelled(stop);
    const std::string key = text_of(entry, "relative_key");
    const std::string sha = text_of(entry, "sha256");
    const std::int64_t size = manifest_integer(entry, "size", "blobs[].size", 0);
    archive::BlobInfo stored;
    try {
      archive::BlobReader reader(contained(blob_dir, key));
      stored = blobs_.put_stream(reader, size);
    } catch (const archive::BlobStoreError&) {
      throw ArchiveBackupError("恢复 Blob 校验失败: " + key);
    } catch (const std::exception& e) {
      disk_full(e);
      throw;
    }
    if (stored.sha256 != sha || stored.size != size || stored.relative_key != key) {
      throw ArchiveBackupError("恢复 Blob 校验失败: " + key);
    }
  }

  // Claimed before the staged copy exists, so no cleanup takes it meanwhile.
  tasks::check_cancelled(stop);
  storage::DatabaseReplacement replacement(live, options_.on_restore_step);
  const fs::path staged = replacement.new_staged_path();
  try {
    // A large archive's file takes many seconds to copy: a stop ends the
    // copy at its next chunk and the staged file goes.
    copy_new_file(dir / BACKUP_DATABASE, staged, stop, [this] { restore_step("copying"); });
    set_mode(staged, 0600);
    {
      auto conn = storage::Connection::open(staged, {.create = false});
      conn.exec("PRAGMA journal_mode=DELETE");
      if (conn.scalar<std::int64_t>("SELECT COUNT(*) FROM pragma_table_info('drafts') WHERE name = 'scheduled_at'")
              .value_or(0) > 0) {
        auto tx = conn.begin_write();
        conn.exec("UPDATE drafts SET scheduled_at = NULL WHERE scheduled_at IS NOT NULL");
        tx.commit();
      }
    }
    sync_file(staged);
  } catch (const std::exception& e) {
    remove_quietly(staged);
    disk_full(e);
    throw;
  } catch (...) {
    remove_quietly(staged);
    throw;
  }
  restore_step("staged");

  std::optional<fs::path> rollback;
  bool swapped = false;
  std::vector<std::string> unreferenced;
  try {
    tasks::check_cancelled(stop);
    {
      // Every connection has ended and the log is folded into the file, or
      // the rollback copy would lack committed transactions. Requests that
      // come meanwhile wait until the file that stays is in place.
      const auto closed = database_.close_for_swap(kConnectionWait);
      if (!closed.whole()) throw ArchiveBackupError("档案数据库仍有未结束的连接，恢复未执行");
      restore_step("closed");
      if (present(live)) {
        rollback = db_dir / (name + ".pre-restore-" + compact_time(clock_.now()) + "-" + files::random_hex(4));
      }
      replacement.swap(staged, rollback);
      swapped = true;
    }
    // Until the commit a stop puts the previous file back (below), the
    // restored file's migration and check cut short.
    std::optional<storage::CancellableWork> cancellable;
    cancellable.emplace(stop);
    database_.initialize();
    archive::ArchiveIntegrityChecker checker(database_, blobs_, {.stop = stop});
    const archive::IntegrityReport report = checker.check(/*force=*/true);
    cancellable.reset();
    if (!report.ok()) {
      throw ArchiveBackupError("恢复后完整性校验失败: 缺失 " + std::to_string(report.missing.size()) + ", 损坏 " +
                               std::to_string(report.corrupt.size()));
    }
    restore_step("checked");
    replacement.commit();
    unreferenced = report.unreferenced;
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    try {
      bool rolled_back = false;
      {
        const auto closed = database_.close_for_swap(kConnectionWait);
        if (swapped && rollback) {
          replacement.roll_back(*rollback, db_dir / (name + ".failed-restore-" + files::random_hex(16)));
          rolled_back = true;
        } else if (swapped) {
          replacement.commit();  // nothing to go back to: the restored file stays
        }
      }
      if (rolled_back) database_.initialize();
    } catch (const std::exception& e) {
      restore_logger()->error("恢复回滚失败: {}", e.what());
    }
    remove_quietly(staged);
    std::rethrow_exception(failure);
  }
  // Committed: from here on nothing may undo the restore.
  restore_step("committed");
  // Files the restored database does not reference stay while a kept copy
  // (the one just made among them) names them: each may become the archive
  // again. When a copy cannot be read nothing is removed.
  try {
    (void)remove_unnamed_blob_files(database_, blobs_, unreferenced);
  } catch (const std::exception& e) {
    restore_logger()->warn("恢复后清理多余 Blob 失败: {}", e.what());
  }

  ArchiveRestoreResult result;
  result.backup_id = backup_id;
  if (rollback) result.rollback_database = rollback->string();
  result.blob_count = info.blob_count;
  return result;
}

void ArchiveBackupService::restore_step(std::string_view step) const {
  if (options_.on_restore_step) options_.on_restore_step(step);
}

}  // namespace brevant::archive
