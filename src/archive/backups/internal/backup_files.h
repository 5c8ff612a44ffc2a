#pragma once
// File and manifest helpers shared by backup creation, verification and
// restore. Includes nlohmann-json: only for the backup .cpp files.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "archive/backups/backup_layout.h"
#include "utils/json.h"
#include "utils/time.h"

namespace brevant::archive::backup_files {

namespace fs = std::filesystem;
using Json = json::Json;

struct FileDigest {
  std::string sha256;
  std::int64_t size = 0;
};

// SHA-256 of a regular file read in 1 MiB chunks (never through a symbolic
// link); with `sync` the file is fsynced through the same descriptor.
// OSError when it cannot be read; CancelledError at the chunk after a stop
// (a database file of a large archive takes many seconds to read).
FileDigest hash_file(const fs::path& path, bool sync = false, const std::stop_token& stop = {});

// Copies `from` into a new file `to` (created, never replaced; mode 0600) in
// chunks of COPY_CHUNK_BYTES, `after_chunk` called after each. A stop ends it
// at the next chunk with CancelledError; on that and every failure `to` is
// removed. OSError (DiskFullError for a full disk) when it cannot be done.
inline constexpr std::int64_t COPY_CHUNK_BYTES = 4 * 1048576;
void copy_new_file(const fs::path& from, const fs::path& to, const std::stop_token& stop,
                   const std::function<void()>& after_chunk = {});

// fsync of a file's contents; OSError on failure.
void sync_file(const fs::path& path);
// Opens the directory read-only and syncs it; failures ignored. True when
// the sync succeeded.
bool sync_directory(const fs::path& dir) noexcept;
// chmod; failures ignored.
void set_mode(const fs::path& path, mode_t mode) noexcept;

// "YYYYMMDDTHHMMSSffffffZ": the time part of a backup id.
std::string compact_time(UtcTime t);

// Missing, not a regular file, a symbolic link or a negative size: "备份文件不存在:
// {name}"; other size or digest: "备份文件校验失败: {name}". A stop ends the
// digest as in hash_file.
void check_file(const fs::path& path, std::string_view sha256, std::int64_t size,
                const std::stop_token& stop = {});

// root / key, refused with "备份路径越界" unless it lies strictly inside root
// once both are resolved. The unresolved path is returned so that the file
// check still sees a symbolic link in place of a file.
fs::path contained(const fs::path& root, std::string_view relative_key);

// The backup directory of an id: "无效备份 ID", "备份路径不能是符号链接", "备份不存在".
fs::path backup_path(const fs::path& root, const std::string& backup_id);

// manifest.json of a backup directory: "无法读取备份清单", "备份清单格式无效".
Json read_manifest(const fs::path& backup_dir);

// A JSON integer (no boolean, string or fraction), at least `minimum`;
// "备份清单字段无效: {field}" otherwise (also when absent).
std::int64_t manifest_integer(const Json& object, const char* key, const std::string& field,
                              std::optional<std::int64_t> minimum = std::nullopt);

// The text of a member: the string itself, another value's JSON text, or
// empty when absent.
std::string text_of(const Json& object, const char* key);

// The info of a manifest (verified_at nothing). ArchiveBackupError on a
// missing field or one of the wrong type.
ArchiveBackupInfo info_of(const Json& manifest);

// verified_at of verified.json when it is a non-empty text.
std::optional<std::string> read_verified(const fs::path& backup_dir) noexcept;

}  // namespace brevant::archive::backup_files
