/*
 * Writes files through a temporary that is then renamed or linked into place, and holds the path
 * and disk-space helpers around that. A TempFile goes from creation through write and an optional
 * sync to a publish call; published_ and fd_ tell the destructor what is left to unlink and close.
 * Errno failures go through throw_os_error, which splits off a full disk. DiskRoom measures the
 * free space up front, while is_disk_full judges an error after the fact.
 */
#include "utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "utils/crypto.h"
#include "utils/env.h"
#include "utils/error.h"
#include "utils/log.h"

namespace brevant::files {
namespace {

int open_checked(const fs::path& path, int flags, mode_t mode, const char* what) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os_error(std::string(what) + " " + path.string(), errno);
  return fd;
}

}  // namespace

std::string random_hex(std::size_t bytes) {
  const std::string raw = crypto::random_bytes(bytes);
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

TempFile TempFile::beside(const fs::path& target, mode_t mode) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  return in_directory(dir, target.filename().string(), mode);
}

TempFile TempFile::in_directory(const fs::path& dir, std::string_view stem, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on the operator+ chain.
    std::string name;
    // The 22 covers two dots, 16 hex digits and ".tmp".
    name.reserve(stem.size() + 22);
    name.append(".").append(stem).append(".").append(random_hex(8)).append(".tmp");
    fs::path path = dir / name;
    // O_EXCL refuses a name that already exists, even as a symbolic link, so a clash can never
    // open or overwrite somebody else's file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      // The umask may have narrowed the mode; callers ask for an exact one.
      if (::fchmod(fd, mode) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        throw_os_error("chmod " + path.string(), err);
      }
      return TempFile(fd, path);
    }
    // A name clash is retried with fresh random digits, 18 tries in all (attempt 0 to 17); another
    // error ends the loop at once.
    if (errno != EEXIST || attempt > 16) throw_os_error("create " + path.string(), errno);
  }
}

// No ".tmp" is appended, so remove_temporaries_beside does not match these names; whoever leaves
// one behind has to clear it some other way.
TempFile TempFile::with_prefix(const fs::path& dir, std::string_view prefix, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    fs::path path = dir / (std::string(prefix) + random_hex(8));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      // Undo the umask; a file system without modes may refuse, which is harmless.
      (void)::fchmod(fd, mode);
      return TempFile(fd, path);
    }
    if (errno != EEXIST || attempt > 16) throw_os_error("create " + path.string(), errno);
  }
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), published_(other.published_) {
  // The moved-from object must neither close the descriptor nor unlink the path, as both now
  // belong to the new one.
  other.fd_ = -1;
  other.published_ = true;
}

TempFile::~TempFile() { discard(); }

void TempFile::close_fd() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// May run repeatedly: the flag and fd_ = -1 turn later calls into nothing. Setting published_ here
// means only that no temporary name is left to unlink, not that a target was written.
void TempFile::discard() noexcept {
  if (!published_ && !path_.empty()) {
    ::unlink(path_.c_str());
    published_ = true;
  }
  close_fd();
}

void TempFile::write(std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // write may accept only part of the data, so p and left advance by what it took. After a throw
    // the temporary holds a partial prefix and should not be published.
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error("write " + path_.string(), errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void TempFile::sync() {
  if (::fsync(fd_) != 0) throw_os_error("fsync " + path_.string(), errno);
}

// rename switches the name in one step, so readers see either the old file or the new one. When it
// fails, the temporary stays until the destructor removes it.
void TempFile::publish_replace(const fs::path& target) {
  close_fd();
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    throw_os_error("rename " + path_.string() + " -> " + target.string(), errno);
  }
  // Set before the directory sync, which can throw: by then the target is already replaced, and
  // the flag lets publish_replace_settled see that.
  published_ = true;
  fs::path dir = target.parent_path();
  fsync_directory(dir.empty() ? fs::path(".") : dir);
}

bool TempFile::publish_no_replace(const fs::path& target) {
  // The descriptor stays open until the temporary's name is gone: a lock its
  // writer holds on it lasts as long as the name.
  if (::link(path_.c_str(), target.c_str()) != 0) {
    // link, unlike rename, refuses an existing target, so of several writers racing for one name a
    // single one gets true. The errno is saved because the clean-up calls below may change it.
    int err = errno;
    if (err == EEXIST) {
      discard();
      return false;
    }
    close_fd();
    throw_os_error("link " + path_.string() + " -> " + target.string(), err);
  }
  ::unlink(path_.c_str());
  close_fd();
  published_ = true;
  fs::path dir = target.parent_path();
  fsync_directory(dir.empty() ? fs::path(".") : dir);
  return true;
}

void publish_replace_settled(TempFile& temp, const fs::path& target) {
  try {
    temp.publish_replace(target);
  } catch (const OSError& e) {
    // The flag tells the two failures apart. Before the rename the target is unchanged and the
    // error goes on to the caller; after it the new contents are in place, so only a warning is
    // logged.
    if (!temp.published()) throw;
    log::get("utils.files")->warn("{} 已保存，但目录同步失败: {}", target.string(), e.message());
  }
}

void atomic_write(const fs::path& target, std::string_view contents, WriteOptions options) {
  TempFile tmp = TempFile::beside(target, options.mode);
  tmp.write(contents);
  // Has to come before publishing: otherwise a power loss could leave the new name pointing at
  // contents that never reached the disk.
  if (options.sync) tmp.sync();
  if (options.settle_after_rename) {
    publish_replace_settled(tmp, target);
  } else {
    tmp.publish_replace(target);
  }
}

void fsync_directory(const fs::path& dir) {
  int fd = open_checked(dir, O_RDONLY | O_DIRECTORY, 0, "open directory");
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // EINVAL is how a file system says it cannot sync this kind of descriptor, so it does not count
  // as a failure.
  if (rc != 0 && err != EINVAL) throw_os_error("fsync " + dir.string(), err);
}

void ensure_private_dir(const fs::path& dir, bool force_mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    // An existing folder keeps its mode unless force_mode is set, and even then a failed change is
    // ignored.
    if (force_mode) fs::permissions(dir, fs::perms(0700), ec);
    return;
  }
  // Missing parents get default permissions; only the last folder is made 0700. An error here is
  // left for mkdir below to report.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  // EEXIST is accepted because another process may have made the folder since the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error("mkdir " + dir.string(), errno);
  if (::chmod(dir.c_str(), 0700) != 0) throw_os_error("chmod " + dir.string(), errno);
}

// The bytes are passed on as they are, with no check that they form valid UTF-8.
std::string read_text(const fs::path& path) { return std::move(read_bytes(path)).release(); }

Bytes read_bytes(const fs::path& path) {
  int fd = open_checked(path, O_RDONLY, 0, "open");
  std::string out;
  struct stat st{};
  // The size is only a hint for reserving. The loop reads until end of file, so a file that grows
  // meanwhile, or reports size 0 as many under /proc do, is still read to its end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw_os_error("read " + path.string(), err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Bytes(std::move(out));
}

fs::path expand_user(std::string_view path) {
  if (path.empty() || path[0] != '~') return fs::path(std::string(path));
  // Only "~" alone or before a slash is expanded: with HOME=/home/u, "~/a" becomes /home/u/a,
  // while "~x/a" comes back unchanged.
  if (path.size() > 1 && path[1] != '/') return fs::path(std::string(path));
  std::string home = env::get("HOME").value_or("");
  if (home.empty()) home = "/";
  return fs::path(home) / std::string(path.size() > 2 ? path.substr(2) : std::string_view{});
}

fs::path resolve(std::string_view path) {
  fs::path p = fs::absolute(expand_user(path));
  std::error_code ec;
  // Follows symbolic links in the part that exists and tidies the rest as text. If that fails, the
  // whole path is only tidied and no link is followed.
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// Compares resolved paths component by component, not as strings, so /a/bc is not within /a/b, and
// a link inside root that leads elsewhere does not count as inside. A path that cannot be resolved
// gives false.
bool is_strictly_within(const fs::path& root, const fs::path& candidate) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(root), ec);
  if (ec) return false;
  fs::path c = fs::weakly_canonical(fs::absolute(candidate), ec);
  if (ec) return false;
  auto ri = r.begin(), re = r.end();
  auto ci = c.begin(), ce = c.end();
  // A trailing empty component ("dir/") carries no meaning here.
  auto strip = [](fs::path::iterator b, fs::path::iterator e) {
    std::vector<fs::path> v;
    for (; b != e; ++b)
      if (!b->empty()) v.push_back(*b);
    return v;
  };
  auto rv = strip(ri, re), cv = strip(ci, ce);
  // Equal length is refused too, so root is not within itself.
  if (cv.size() <= rv.size()) return false;
  for (std::size_t i = 0; i < rv.size(); ++i)
    if (rv[i] != cv[i]) return false;
  return true;
}

fs::path contained_path(const fs::path& root, std::string_view relative) {
  fs::path rel{std::string(relative)};
  // An absolute path is refused first because joining it with root would drop root altogether.
  if (relative.empty() || rel.is_absolute()) throw ValueError("路径必须位于根目录之内: " + std::string(relative));
  fs::path full = root / rel;
  if (!is_strictly_within(root, full)) throw ValueError("路径必须位于根目录之内: " + std::string(relative));
  // Returns the path as joined, not as resolved: under /r, "a/../b" comes back as /r/a/../b, while
  // "../x" has already been refused.
  return full;
}

// --- a full disk ---------------------------------------------------------------

fs::path nearest_existing(const fs::path& path) noexcept {
  fs::path probe = path;
  std::error_code ec;
  // Climbs one parent per turn; the comparison with its own parent stops the walk at the root
  // directory.
  while (!probe.empty() && !fs::exists(probe, ec) && probe.has_parent_path() && probe != probe.parent_path()) {
    probe = probe.parent_path();
  }
  return probe;
}

namespace {

// The file system holding `path`, asked at the nearest folder that exists: a
// target may not be made yet.
bool statvfs_nearest(const fs::path& path, struct statvfs& st) noexcept {
  return ::statvfs(nearest_existing(path).c_str(), &st) == 0;
}

}  // namespace

std::optional<std::int64_t> free_bytes(const fs::path& path) noexcept {
  struct statvfs st{};
  if (!statvfs_nearest(path, st)) return std::nullopt;
  // f_bavail leaves out blocks reserved for the superuser and counts in units of f_frsize. Both
  // are widened before multiplying.
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

std::int64_t block_size(const fs::path& path) noexcept {
  struct statvfs st{};
  // The fallback keeps the result from being zero, so callers can divide by it.
  if (!statvfs_nearest(path, st) || st.f_frsize == 0) return 4096;
  return static_cast<std::int64_t>(st.f_frsize);
}

bool same_file_system(const fs::path& a, const fs::path& b) noexcept {
  struct stat sa{}, sb{};
  // Both paths must exist: a failed stat gives false, not an error.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

std::string format_size(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit, so larger sizes stay in TiB. 1536 bytes print as "1.5 KiB", and
  // 1048576 takes one more step to "1.0 MiB".
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
  return buf;
}

std::string disk_full_text(std::string_view what, std::optional<std::int64_t> needed,
                           std::optional<std::int64_t> free) {
  std::string text = std::string(kDiskFullMessage) + "：" + std::string(what);
  if (needed) text += "约需 " + format_size(*needed);
  // The joining text depends on what came before: a comma after the needed size, or else a word
  // that completes the phrase in what.
  if (free) text += std::string(needed ? "，" : "时") + "所在磁盘只剩 " + format_size(*free);
  if (!needed && !free) text += "时磁盘已满";
  return text;
}

DiskRoom::DiskRoom(const fs::path& dir, std::int64_t needed, std::string_view what)
    : dir_(dir), needed_(needed), what_(what), free_(free_bytes(dir)) {}

DiskRoom::DiskRoom(const fs::path& dir, std::string_view what) : dir_(dir), what_(what), free_(free_bytes(dir)) {}

DiskRoom::DiskRoom(const fs::path& dir, std::int64_t needed, std::string_view what,
                   std::optional<std::int64_t> free_before)
    : DiskRoom(dir, needed, what) {
  if (!free_before || !free_) return;
  // Room given back meanwhile (by others) is room there is.
  const std::int64_t now = *free_;
  free_ = std::max(*free_before, now);
  // Raises the need by the space used since free_before, so the margin still rests on the space
  // free now. With needed 100, 500 free before and 450 now, free_ is 500 and needed_ 150: the
  // margin is 350, the same as 450 - 100.
  needed_ = needed + (*free_ - now);
}

void DiskRoom::require() const {
  // With either figure unknown the check passes, and a shortage shows up only when a write fails.
  if (needed_ && free_ && *free_ < *needed_) full();
}

void DiskRoom::full(std::optional<std::int64_t> needed) const {
  // Names the size passed in, not needed_, which the constructor may have raised.
  throw DiskFullError(disk_full_text(what_, needed, free_));
}

void DiskRoom::rethrow_if_full(const std::exception& e) const {
  // Returns normally when the error has another cause, so the caller still has to deal with e.
  if (is_disk_full(e, dir_)) full();
}

void require_free_space(const fs::path& dir, std::int64_t needed, std::string_view what) {
  DiskRoom(dir, needed, what).require();
}

namespace {

// Less than 1 MiB left: a write that failed there failed for want of room,
// whatever the error said (a full tmpfs answers sendfile with EIO).
bool almost_full(const fs::path& where) noexcept {
  constexpr std::int64_t kAlmostFull = 1048576;
  const auto left = free_bytes(where);
  return left && *left < kAlmostFull;
}

}  // namespace

bool is_disk_full(const std::exception& e, const fs::path& where) noexcept {
  if (dynamic_cast<const DiskFullError*>(&e)) return true;
  const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&e);
  if (fs_error && is_disk_full_errno(fs_error->code().value())) return true;
  // Exceptions that are neither file system errors nor OSError never count as a full disk. For the
  // others the space free right now decides, so ask before clean-up gives room back.
  if (!fs_error && !dynamic_cast<const OSError*>(&e)) return false;
  return almost_full(where);
}

// Called where the failing call was made, before any clean-up gives the room
// back: an I/O error while the target's disk is almost full counts as full.
void throw_as_os_error(const fs::filesystem_error& e) {
  const bool full = is_disk_full_errno(e.code().value()) ||
                    (e.code().value() == EIO && !e.path2().empty() && almost_full(e.path2().parent_path()));
  if (full) {
    log::get("files")->warn("{}", e.what());
    throw DiskFullError(kDiskFullMessage);
  }
  throw OSError(e.what());
}

}  // namespace brevant::files
