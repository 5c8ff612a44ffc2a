/*
 * Keeps one open, flocked descriptor per lock file in a process-wide table, while each WriterLock
 * carries only the key that finds it. Acquiring adds a row or raises its count, and releasing
 * lowers the count or removes the row. Both hold the table mutex throughout, so threads cannot
 * race between lookup and flock.
 */
#include "app/writer_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

namespace brevant::app {

namespace fs = std::filesystem;

namespace {

struct Holder {
  int fd = -1;
  int count = 0;
};

std::mutex& table_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, Holder>& table() {
  static std::map<std::string, Holder> holders;
  return holders;
}

}  // namespace

std::string writer_locked_message(const fs::path& archive_root) {
  return "档案数据目录正被另一个 brevant 进程使用（" + archive_root.string() +
         "）：请先停止旧进程，或改用客户端模式连接既有服务";
}

WriterLock WriterLock::acquire(const fs::path& archive_root) {
  std::error_code ec;
  fs::create_directories(archive_root, ec);
  if (ec) throw_os_error("创建档案数据目录失败: " + archive_root.string(), ec.value());
  // Different spellings of one root must give one key: flock treats separately opened descriptors
  // as rivals even within a process, so a second key would fail with WriterLockedError.
  fs::path root = fs::weakly_canonical(archive_root, ec);
  if (ec) root = fs::absolute(archive_root);
  const std::string key = (root / WRITER_LOCK_FILE_NAME).string();

  std::lock_guard guard(table_mutex());
  auto& holders = table();
  if (auto it = holders.find(key); it != holders.end()) {
    ++it->second.count;
    return WriterLock(key);
  }
  int fd = ::open(key.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw_os_error("打开写入锁文件失败: " + key, errno);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) throw WriterLockedError(writer_locked_message(root));
    throw_os_error("锁定写入锁文件失败: " + key, err);
  }
  holders.emplace(key, Holder{fd, 1});
  return WriterLock(key);
}

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    other.key_.clear();
  }
  return *this;
}

void WriterLock::release() noexcept {
  if (key_.empty()) return;
  std::lock_guard guard(table_mutex());
  auto& holders = table();
  auto it = holders.find(key_);
  if (it != holders.end()) {
    // With two shares, the first release leaves count 1 and the descriptor locked; the second
    // closes it and erases the row, so a later acquire opens the file afresh.
    if (it->second.count > 1) {
      --it->second.count;
    } else {
      ::flock(it->second.fd, LOCK_UN);
      ::close(it->second.fd);
      holders.erase(it);
    }
  }
  key_.clear();
}

int WriterLock::holders(const fs::path& lock_file) {
  std::lock_guard guard(table_mutex());
  // Looked up as given, without resolving, so pass the form path() returns.
  auto it = table().find(lock_file.string());
  return it == table().end() ? 0 : it->second.count;
}

}  // namespace brevant::app
