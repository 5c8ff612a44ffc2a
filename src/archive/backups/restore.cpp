#include "archive/backups/backups.h"

#include <sys/stat.h>

#include <set>

#include "archive/backups/internal/backup_files.h"
#include "archive/integrity.h"
#include "storage/database_replacement.h"
#include "storage/sqlite.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/tasks.h"

namespace brevant::archive {

namespace fs = std::filesystem;
using namespace backup_files;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("app.backups"); }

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
  auto task = tasks::WorkerPool::shared().submit([this, backup_id] { return restore_now(backup_id); });
  return tasks::await_completion(std::move(task), stop, "备份恢复");
}

ArchiveRestoreResult ArchiveBackupService::restore_now(const std::string& backup_id) {
  const ArchiveBackupInfo info = verify_now(backup_id);
  const fs::path dir = backup_path(root_, backup_id);
  const Json manifest = read_manifest(dir);
  const fs::path blob_dir = dir / "blobs";

  // Preparation: nothing of the live archive changes but harmless extra
  // blob files.
  for (const auto& entry : manifest.at("blobs")) {
    const std::string key = text_of(entry, "relative_key");
    const std::string sha = text_of(entry, "sha256");
    const std::int64_t size = manifest_integer(entry, "size", "blobs[].size", 0);
    archive::BlobInfo stored;
    try {
      archive::BlobReader reader(contained(blob_dir, key));
      stored = blobs_.put_stream(reader, size);
    } catch (const archive::BlobStoreError&) {
      throw ArchiveBackupError("恢复 Blob 校验失败: " + key);
    }
    if (stored.sha256 != sha || stored.size != size || stored.relative_key != key) {
      throw ArchiveBackupError("恢复 Blob 校验失败: " + key);
    }
  }

  const fs::path live = database_.db_path();
  const fs::path db_dir = live.parent_path();
  const std::string name = live.filename().string();
  // Claimed before the staged copy exists, so no cleanup takes it meanwhile.
  storage::DatabaseReplacement replacement(live, options_.on_restore_step);
  const fs::path staged = replacement.new_staged_path();
  try {
    fs::copy_file(dir / BACKUP_DATABASE, staged);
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
  } catch (...) {
    remove_quietly(staged);
    throw;
  }
  restore_step("staged");

  std::optional<fs::path> rollback;
  bool swapped = false;
  std::vector<std::string> unreferenced;
  try {
    // Every connection has ended and the log is folded into the file, or
    // the rollback copy would lack committed transactions.
    if (!database_.close(kConnectionWait)) {
      throw ArchiveBackupError("档案数据库仍有未结束的连接，恢复未执行");
    }
    restore_step("closed");
    if (present(live)) {
      rollback = db_dir / (name + ".pre-restore-" + compact_time(clock_.now()) + "-" + files::random_hex(4));
    }
    replacement.swap(staged, rollback);
    swapped = true;
    database_.initialize();
    archive::ArchiveIntegrityChecker checker(database_, blobs_);
    const archive::IntegrityReport report = checker.check(/*force=*/true);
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
      database_.close(kConnectionWait);
      if (swapped && rollback) {
        replacement.roll_back(*rollback, db_dir / (name + ".failed-restore-" + files::random_hex(16)));
        database_.initialize();
      } else if (swapped) {
        replacement.commit();  // nothing to go back to: the restored file stays
      }
    } catch (const std::exception& e) {
      logger()->error("恢复回滚失败: {}", e.what());
    }
    remove_quietly(staged);
    std::rethrow_exception(failure);
  }
  // Committed: from here on nothing may undo the restore.
  restore_step("committed");
  try {
    remove_unreferenced_blobs(unreferenced);
  } catch (const std::exception& e) {
    logger()->warn("恢复后清理多余 Blob 失败: {}", e.what());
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

// Files the restored database does not reference stay while any kept copy
// (every pre-restore and failed-restore file) still does: each of them may
// become the archive again. When one cannot be read nothing is removed.
void ArchiveBackupService::remove_unreferenced_blobs(const std::vector<std::string>& unreferenced) const {
  if (unreferenced.empty()) return;
  std::set<std::string> spared;
  try {
    for (const fs::path& copy : storage::kept_database_copies(database_.db_path())) {
      auto conn = storage::Connection::open(copy, {.create = false});
      auto keys = conn.prepare("SELECT relative_key FROM blobs");
      for (const auto& row : keys.rows()) spared.insert(row.get<std::string>(0));
    }
  } catch (const Error& e) {
    logger()->warn("恢复后未清理多余 Blob：无法读取保留的数据库副本（{}）", e.what());
    return;
  }
  for (const auto& key : unreferenced) {
    if (spared.contains(key)) continue;
    try {
      blobs_.remove(key);
    } catch (const Error&) {
    }
  }
}

}  // namespace brevant::archive
