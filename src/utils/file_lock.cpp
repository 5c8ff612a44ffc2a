/*
 * Serialises writers through flock on a separate lock file and finds leftover temporaries by the
 * shape of their names. A writer locks lock_file_of(target), may then clear leftovers, and holds
 * the lock until its own write is done.
 */
#include "utils/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "utils/error.h"
#include "utils/files.h"

namespace brevant::files {

ExclusiveLock::ExclusiveLock(const fs::path& lock_file) {
  const fs::path dir = lock_file.has_parent_path() ? lock_file.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) ensure_private_dir(dir);
  do {
    fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw_os_error("open " + lock_file.string(), errno);
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close may change errno, so it is saved first. The destructor does not run when a constructor
    // throws, so the descriptor has to be closed here.
    const int err = errno;
    ::close(fd_);
    throw_os_error("flock " + lock_file.string(), err);
  }
}

ExclusiveLock::~ExclusiveLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

fs::path lock_file_of(const fs::path& target) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  return dir / ("." + target.filename().string() + ".lock");
}

std::size_t remove_temporaries_beside(const fs::path& target) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string prefix = "." + target.filename().string() + ".";
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The 4 is the length of ".tmp". For target "a.json" the prefix is ".a.json.":
    // ".a.json.0f.tmp" goes on to the hex test, ".a.json.lock" is passed over.
    if (name.size() <= prefix.size() + 4 || name.rfind(prefix, 0) != 0 || !name.ends_with(".tmp")) continue;
    const std::string_view middle = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
    if (middle.empty() || middle.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    std::error_code remove_ec;
    // A separate error code keeps one failed removal from ending the loop, which stops when ec is
    // set.
    if (it->is_regular_file(remove_ec) && fs::remove(it->path(), remove_ec)) ++removed;
  }
  return removed;
}

}  // namespace brevant::files
