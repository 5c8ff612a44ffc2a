/*
 * Creates a backup unless the first one listed is younger than AUTO_BACKUP_MAX_AGE_SECONDS, and
 * takes the write lock only when it creates one.
 */
#include "app/auto_backup.h"

#include "app/archive_runtime.h"
#include "utils/log.h"

namespace brevant::app {

std::optional<std::string> auto_backup_once(const std::shared_ptr<ArchiveRuntime>& runtime, bool enabled,
                                            std::stop_token stop) {
  if (!enabled || !runtime) return std::nullopt;
  auto backups = runtime->backups();
  const auto existing = backups->list();
  if (!existing.empty()) {
    // A creation time that does not parse counts as no recent backup.
    if (auto created = parse_iso(existing.front().created_at)) {
      if (runtime->clock().now() - *created < AUTO_BACKUP_MAX_AGE_SECONDS) return std::nullopt;
    }
  }
  const archive::ArchiveBackupInfo info = backups->create(&runtime->write_lock().native(), stop);
  log::get("app.backups")->info("自动备份已创建: {}", info.backup_id);
  return info.backup_id;
}

}  // namespace brevant::app
