#pragma once
// Atomic publishing of files and path containment. Every descriptor is opened
// with O_CLOEXEC so a child process never inherits the writer lock.
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/bytes.h"

namespace brevant::files {

namespace fs = std::filesystem;

// A temporary file beside its future target (".<name>.<random>.tmp", created
// with O_EXCL). Removed on destruction unless published.
class TempFile {
 public:
  // `target` names the file this temporary will become; it is created in
  // `dir` (the target's directory unless given).
  static TempFile beside(const fs::path& target, mode_t mode = 0600);
  static TempFile in_directory(const fs::path& dir, std::string_view stem, mode_t mode = 0600);
  // "<dir>/<prefix><random>" with no extension, for folders that hold only
  // temporaries (a store's own scratch folder).
  static TempFile with_prefix(const fs::path& dir, std::string_view prefix, mode_t mode = 0600);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  int fd() const noexcept { return fd_; }
  const fs::path& path() const noexcept { return path_; }

  void write(std::string_view data);
  // fsync of the file's contents.
  void sync();
  // Renames over `target` (replacing it), fsyncs the directory.
  void publish_replace(const fs::path& target);
  // Links to `target` without ever replacing it. Returns false (and removes the
  // temporary) when `target` already exists.
  bool publish_no_replace(const fs::path& target);
  // Removes the temporary now.
  void discard() noexcept;
  // True once the temporary has become the target.
  bool published() const noexcept { return published_; }

 private:
  TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  void close_fd() noexcept;
  int fd_ = -1;
  fs::path path_;
  bool published_ = false;
};

struct WriteOptions {
  mode_t mode = 0600;
  bool sync = true;  // fsync file and directory
  // A failed directory sync after the rename took effect is logged and the
  // write stands (see publish_replace_settled).
  bool settle_after_rename = false;
};

// publish_replace for saves whose callers report success or failure: once the
// rename took effect every reader sees the new file, so a failure to sync the
// directory afterwards (only its survival of a power loss is less certain) is
// logged as a warning instead of reported as a failed save. A failed rename
// still raises OSError and leaves the old file.
void publish_replace_settled(TempFile& temp, const fs::path& target);

// Writes the whole file atomically through a temporary and a rename.
void atomic_write(const fs::path& target, std::string_view contents, WriteOptions options = {});

void fsync_directory(const fs::path& dir);

// Creates `dir` (mode 0700 for the directory itself, parents with the default
// mode); an existing directory keeps its mode unless `force_mode`.
void ensure_private_dir(const fs::path& dir, bool force_mode = false);

std::string read_text(const fs::path& path);
Bytes read_bytes(const fs::path& path);

// "~" and "~/..." expanded with $HOME.
fs::path expand_user(std::string_view path);
// expand_user, made absolute, symbolic links resolved as far as the path exists.
fs::path resolve(std::string_view path);

// True when `candidate`, once canonicalised, lies strictly inside `root`
// (compared component by component; `root` itself and "<root>X" are outside).
bool is_strictly_within(const fs::path& root, const fs::path& candidate);

// root / relative, refused with ValueError unless strictly inside root after
// canonicalising (absolute paths, "..", and links out of the root are refused).
fs::path contained_path(const fs::path& root, std::string_view relative);

// Random lower-case hex of `bytes` random bytes.
std::string random_hex(std::size_t bytes);

// --- a full disk ---
// Bytes an unprivileged writer may still use on the file system holding
// `path`; nothing when it cannot be asked.
std::optional<std::int64_t> free_bytes(const fs::path& path) noexcept;
// The unit the file system holding `path` gives room in; 4096 when it cannot
// be asked.
std::int64_t block_size(const fs::path& path) noexcept;
// Whether both existing paths lie on one file system (false when either
// cannot be looked at): where a copy takes room that a link would not.
bool same_file_system(const fs::path& a, const fs::path& b) noexcept;
// `path`, or its nearest ancestor that exists: where a target not made yet
// would go.
fs::path nearest_existing(const fs::path& path) noexcept;
// "800 B", "512.0 KiB", "12.3 MiB", "1.5 GiB": sizes in messages.
std::string format_size(std::int64_t bytes);
// The text of every full-disk failure: "磁盘空间不足：<what>约需 <needed>，所在
// 磁盘只剩 <free>", or what is known of the two. It names no path and carries
// no system or library text: answers show it as it is.
std::string disk_full_text(std::string_view what, std::optional<std::int64_t> needed,
                           std::optional<std::int64_t> free);

// The room a piece of work takes on the disk holding `dir`, looked at before
// its first byte is written. Its failure texts give the free room as it was
// then: what the work wrote meanwhile may have filled the disk.
class DiskRoom {
 public:
  DiskRoom(const fs::path& dir, std::int64_t needed, std::string_view what);
  // For work whose room is worked out as it goes, or only once it failed:
  // require() passes, and full(needed) names the room.
  DiskRoom(const fs::path& dir, std::string_view what);
  // For work whose own earlier steps (a request body spooled onto the same
  // disk) took room since `free_before` was measured there: its texts give
  // the room there was then, and count what those steps took as needed, so
  // that the two still compare as the disk does now. Without `free_before`,
  // as the first form.
  DiskRoom(const fs::path& dir, std::int64_t needed, std::string_view what, std::optional<std::int64_t> free_before);
  // DiskFullError when less than the room needed is free; a file system
  // that cannot be asked passes.
  void require() const;
  std::string text() const { return disk_full_text(what_, needed_, free_); }
  // The free room its texts give.
  std::optional<std::int64_t> free() const noexcept { return free_; }
  [[noreturn]] void full() const { full(needed_); }
  [[noreturn]] void full(std::optional<std::int64_t> needed) const;
  // full() when `e` means the disk was full (is_disk_full), else nothing.
  void rethrow_if_full(const std::exception& e) const;

 private:
  fs::path dir_;
  std::optional<std::int64_t> needed_;
  std::string what_;
  std::optional<std::int64_t> free_;
};

// DiskRoom(dir, needed, what).require(): checked before work that fills the
// disk, so that it refuses before writing anything.
void require_free_space(const fs::path& dir, std::int64_t needed, std::string_view what);
// Whether a failure means the disk was full: a DiskFullError, a
// filesystem_error whose code says so, or another I/O failure (a full disk
// may surface as EIO) while the file system holding `where` has less than
// 1 MiB left.
bool is_disk_full(const std::exception& e, const fs::path& where) noexcept;
// An OSError with a filesystem_error's text (a DiskFullError for a full disk).
[[noreturn]] void throw_as_os_error(const fs::filesystem_error& e);

}  // namespace brevant::files
