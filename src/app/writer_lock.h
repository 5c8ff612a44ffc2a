#pragma once
// The cross-process writer lock: one service process per archive root. The
// holder locks ".writer.lock" in the root with flock(LOCK_EX | LOCK_NB) for
// its whole life. The file is opened close-on-exec, so a child the service
// starts (a browser, a file manager) never keeps the lock after the service
// is gone; the kernel drops the lock when the process ends, even by a crash.
// Nothing is written into the file and it is never deleted: only the lock on
// it counts.
//
// Inside one process the lock is shared: a table keyed by the lock file's
// resolved path counts holders, so an old and a new runtime on one root can
// coexist; the last release unlocks. The table has its own mutex.
#include <filesystem>
#include <string>

#include "utils/error.h"

namespace brevant::app {

inline constexpr const char* WRITER_LOCK_FILE_NAME = ".writer.lock";

// Another process holds the archive root.
BREVANT_ERROR_KIND(WriterLockedError, RuntimeError);

// "档案数据目录正被另一个 brevant 进程使用（<root>）：请先停止旧进程，或改用客户端模式连接既有服务"
std::string writer_locked_message(const std::filesystem::path& archive_root);

// One holder's share of the lock. Movable; releases on destruction.
class WriterLock {
 public:
  WriterLock() = default;
  // Creates the root when missing and the lock file (mode 0600) when missing,
  // then locks it without waiting, or joins this process's existing hold.
  // WriterLockedError when another process holds it; OSError when the root or
  // file cannot be made or opened, or flock fails otherwise.
  static WriterLock acquire(const std::filesystem::path& archive_root);

  WriterLock(WriterLock&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }
  WriterLock& operator=(WriterLock&& other) noexcept;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock() { release(); }

  // Drops this share; the last share of the process unlocks and closes the
  // file. Nothing happens for a lock not held. Never fails.
  void release() noexcept;
  bool held() const noexcept { return !key_.empty(); }
  // The lock file's path (empty when not held).
  const std::string& path() const noexcept { return key_; }

  // Shares this process holds on a lock file path (tests).
  static int holders(const std::filesystem::path& lock_file);

 private:
  explicit WriterLock(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace brevant::app
