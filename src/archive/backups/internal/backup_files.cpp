/*
 * Turns a backup id into a directory, its manifest into checked values, and the files it names
 * into digests or copies. In a restore, backup_path proves the id and folder, read_manifest parses
 * the JSON, contained guards each key taken from it, and copy_new_file stages the database.
 * Failing system calls mostly surface as OSError, while a malformed or altered backup surfaces as
 * ArchiveBackupError; the verification marker and the mode and directory helpers never throw. No
 * state is kept between calls, so the order of steps is up to the caller.
 */
#include "archive/backups/internal/backup_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "archive/blob_store.h"
#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/tasks.h"

namespace brevant::archive::backup_files {

namespace {

// Owns one file descriptor and closes it when the scope ends, so the throws and cancellations
// below cannot leak it. It also accepts the -1 of a failed open; the caller must test get() before
// use.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

FileDigest hash_file(const fs::path& path, bool sync, const std::stop_token& stop) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) throw_os_error("open " + path.string(), errno);
  crypto::Sha256 hasher;
  std::vector<char> buffer(archive::BlobStore::CHUNK_SIZE);
  FileDigest out;
  for (;;) {
    // Checked before every read, so a stop waits for one chunk at most.
    tasks::check_cancelled(stop);
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error("read " + path.string(), errno);
    }
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    // Counts the bytes actually hashed, which lets check_file notice a file whose size changed
    // after it was looked up.
    out.size += n;
  }
  // Syncing the descriptor just read, not the path again, ties the digest and the sync to the same
  // file even if the name is replaced meanwhile.
  if (sync && ::fsync(fd.get()) != 0) throw_os_error("fsync " + path.string(), errno);
  out.sha256 = hasher.finish_hex();
  return out;
}

void copy_new_file(const fs::path& from, const fs::path& to, const std::stop_token& stop,
                   const std::function<void()>& after_chunk) {
  Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) throw_os_error("open " + from.string(), errno);
  // O_EXCL makes an existing target fail here, before the try block, so the cleanup below only
  // ever unlinks a file this call created.
  Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) throw_os_error("open " + to.string(), errno);
  try {
    // The kernel's copy where it has one; plain reads and writes where the
    // file systems refuse it.
    bool in_kernel = true;
    std::vector<char> buffer;
    for (;;) {
      tasks::check_cancelled(stop);
      std::int64_t copied = 0;
      if (in_kernel) {
        const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr,
                                            static_cast<std::size_t>(COPY_CHUNK_BYTES), 0);
        // Switching to plain reads is allowed only while the output offset is still 0: both
        // descriptors then stand at their start and the loop copies the whole file. The same error
        // after some bytes were copied is thrown instead.
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) &&
            ::lseek(out.get(), 0, SEEK_CUR) == 0) {
          in_kernel = false;
          continue;
        }
        if (n < 0) {
          if (errno == EINTR) continue;
          throw_os_error("copy " + from.string() + " to " + to.string(), errno);
        }
        copied = n;
      } else {
        buffer.resize(archive::BlobStore::CHUNK_SIZE);
        // Gathers several reads into one step, so stops and after_chunk come about as often as
        // with the kernel copy. With full reads a 10 MiB file gives steps of 4, 4 and 2 MiB, then
        // a step of 0 that ends the copy.
        while (copied < COPY_CHUNK_BYTES) {
          const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error("read " + from.string(), errno);
          }
          if (n == 0) break;
          // write may take fewer bytes than asked, so the rest is offered again from where it
          // stopped.
          for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
              if (errno == EINTR) continue;
              throw_os_error("write " + to.string(), errno);
            }
            done += w;
          }
          copied += n;
        }
      }
      // Zero bytes in a whole step means end of file; an empty source therefore leaves an empty
      // target and never calls after_chunk.
      if (copied == 0) break;
      // Runs inside the try block: an exception from the callback removes the partial target too.
      // Nothing is synced here; the restore calls sync_file once it has finished editing the copy.
      if (after_chunk) after_chunk();
    }
  } catch (...) {
    (void)::unlink(to.c_str());
    throw;
  }
}

void sync_file(const fs::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_os_error("open " + path.string(), errno);
  if (::fsync(fd.get()) != 0) throw_os_error("fsync " + path.string(), errno);
}

bool sync_directory(const fs::path& dir) noexcept {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void set_mode(const fs::path& path, mode_t mode) noexcept { (void)::chmod(path.c_str(), mode); }

// Zero-padded fixed widths make text order equal time order. 2024-03-05 07:08:09.000123 becomes
// "20240305T070809000123Z", 22 characters; a hyphen and 8 hex digits bring a backup id to the 31
// that is_backup_id demands.
std::string compact_time(UtcTime t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{t - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02d%06lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()), static_cast<long long>(tod.subseconds().count()));
  return buf;
}

void check_file(const fs::path& path, std::string_view sha256, std::int64_t size, const std::stop_token& stop) {
  const std::string name = path.filename().string();
  struct stat st {};
  if (size < 0 || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw ArchiveBackupError("备份文件不存在: " + name);
  }
  // The cheap size comparison spares reading a large file that cannot match.
  if (st.st_size != size) throw ArchiveBackupError("备份文件校验失败: " + name);
  FileDigest digest;
  try {
    digest = hash_file(path, /*sync=*/false, stop);
  } catch (const OSError&) {
    // Replaced by a link or removed between the two looks.
    throw ArchiveBackupError("备份文件不存在: " + name);
  }
  if (digest.size != size || digest.sha256 != sha256) throw ArchiveBackupError("备份文件校验失败: " + name);
}

fs::path contained(const fs::path& root, std::string_view relative_key) {
  fs::path rel{std::string(relative_key)};
  // An absolute key has to be refused before joining, because root / "/x" drops root and yields
  // "/x".
  if (relative_key.empty() || rel.is_absolute()) throw ArchiveBackupError("备份路径越界");
  fs::path full = root / rel;
  if (!files::is_strictly_within(root, full)) throw ArchiveBackupError("备份路径越界");
  return full;
}

fs::path backup_path(const fs::path& root, const std::string& backup_id) {
  // The id form admits no slash or dot, so the joined path can only name a direct child of root.
  if (!is_backup_id(backup_id)) throw ArchiveBackupError("无效备份 ID");
  const fs::path path = root / backup_id;
  std::error_code ec;
  // symlink_status looks at the entry itself; is_directory below follows links and would accept a
  // link to a folder.
  if (fs::is_symlink(fs::symlink_status(path, ec))) throw ArchiveBackupError("备份路径不能是符号链接");
  if (!files::is_strictly_within(root, path) || !fs::is_directory(path, ec)) {
    throw ArchiveBackupError("备份不存在");
  }
  return path;
}

Json read_manifest(const fs::path& backup_dir) {
  std::optional<Json> parsed;
  try {
    parsed = json::parse(files::read_text(backup_dir / BACKUP_MANIFEST));
  } catch (const Error&) {
  }
  // An unreadable file and text that is not JSON end in the same message. Only the outer object is
  // checked here; fields are checked by whoever reads them.
  if (!parsed) throw ArchiveBackupError("无法读取备份清单");
  if (!parsed->is_object()) throw ArchiveBackupError("备份清单格式无效");
  return std::move(*parsed);
}

// `key` is looked up, while `field` only names the place in the message, such as "blobs[].size".
// With a minimum of 0, 0 passes and -1 is refused; without one, either sign passes.
std::int64_t manifest_integer(const Json& object, const char* key, const std::string& field,
                              std::optional<std::int64_t> minimum) {
  std::optional<std::int64_t> value;
  if (object.is_object()) {
    if (auto it = object.find(key); it != object.end()) value = json::strict_int64(*it);
  }
  if (!value || (minimum && *value < *minimum)) throw ArchiveBackupError("备份清单字段无效: " + field);
  return *value;
}

// Lenient where required_text throws: a number 5 gives "5", and an absent member gives empty text,
// which contained then refuses when it is used as a key.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

namespace {

std::string required_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) throw ArchiveBackupError(std::string("备份清单字段无效: ") + key);
  return it->get<std::string>();
}

}  // namespace

ArchiveBackupInfo info_of(const Json& manifest) {
  ArchiveBackupInfo info;
  info.backup_id = required_text(manifest, "backup_id");
  info.created_at = required_text(manifest, "created_at");
  auto db = manifest.find("database");
  if (db == manifest.end() || !db->is_object()) throw ArchiveBackupError("备份数据库清单无效");
  info.database_size = manifest_integer(*db, "size", "database.size");
  info.blob_count = manifest_integer(manifest, "blob_count", "blob_count");
  info.blob_bytes = manifest_integer(manifest, "blob_bytes", "blob_bytes");
  info.message_count = manifest_integer(manifest, "message_count", "message_count");
  return info;
}

// The marker is optional, so every problem with it just reads as not verified. The catch-all is
// required: an exception leaving a noexcept function would end the process.
std::optional<std::string> read_verified(const fs::path& backup_dir) noexcept {
  try {
    auto parsed = json::parse(files::read_text(backup_dir / VERIFIED_MARKER));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("verified_at");
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    std::string text = it->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace brevant::archive::backup_files

namespace brevant::archive {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

// Checks shape only, not the calendar: month 99 passes. In "20240305T070809000123Z-0a1b2c3d" the T
// is at index 8, the Z at 21, the hyphen at 22, and the hex digits fill 23 to 30.
bool is_backup_id(std::string_view name) {
  // ^[0-9]{8}T[0-9]{12}Z-[0-9a-f]{8}$
  if (name.size() != 31) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    bool ok = false;
    if (i < 8 || (i > 8 && i < 21)) ok = is_digit(c);
    else if (i == 8) ok = c == 'T';
    else if (i == 21) ok = c == 'Z';
    else if (i == 22) ok = c == '-';
    else ok = is_lower_hex(c);
    if (!ok) return false;
  }
  return true;
}

}  // namespace brevant::archive
