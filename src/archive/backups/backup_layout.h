#pragma once
// What a backup directory is made of: the names of its entries, the backup
// id form, the record a manifest describes and the service's error. Shared by
// the backup service and its file helpers, which include nothing else of it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace brevant::archive {

inline constexpr std::int64_t BACKUP_FORMAT_VERSION = 1;
inline constexpr const char* BACKUP_ID_PATTERN = "^[0-9]{8}T[0-9]{12}Z-[0-9a-f]{8}$";
inline constexpr const char* VERIFIED_MARKER = "verified.json";
inline constexpr const char* BACKUP_MANIFEST = "manifest.json";
inline constexpr const char* BACKUP_DATABASE = "archive.db";
inline constexpr const char* BACKUP_CREATING_PREFIX = ".creating-";
// A backup being deleted: renamed out of the list first, removed after.
inline constexpr const char* BACKUP_DELETING_PREFIX = ".deleting-";

// Every failure the backup service detects itself, with a Chinese message.
BREVANT_ERROR_KIND(ArchiveBackupError, RuntimeError);
// The database copied for a backup failed SQLite's full check: nothing is
// backed up from a damaged file (a restore from a sound backup mends it).
BREVANT_ERROR_KIND(BackupDatabaseDamagedError, ArchiveBackupError);

struct ArchiveBackupInfo {
  std::string backup_id;
  std::string created_at;
  std::int64_t database_size = 0;
  std::int64_t blob_count = 0;
  std::int64_t blob_bytes = 0;
  std::int64_t message_count = 0;
  std::optional<std::string> verified_at;
  friend bool operator==(const ArchiveBackupInfo&, const ArchiveBackupInfo&) = default;
};

// "YYYYMMDDTHHMMSSffffffZ-" and 8 lower-case hex digits (BACKUP_ID_PATTERN).
bool is_backup_id(std::string_view name);

}  // namespace brevant::archive
