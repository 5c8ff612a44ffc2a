#include "archive/blob_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/work_claims.h"

namespace brevant::archive {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutOfRoot = "Blob 路径越界";
constexpr std::string_view kTempPrefix = "blob-";

// Held while a writer makes its temporary and locks it, and while the sweep
// looks at temporaries: the sweep never sees one not yet locked.
std::mutex& temporaries_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string errno_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

// A mode change that fails (a file system without POSIX modes) is not an error.
void chmod_quietly(const fs::path& path, mode_t mode) { (void)::chmod(path.c_str(), mode); }

void sync_dir_quietly(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Calls `fn` for each entry of `dir`. A folder removed meanwhile (a concurrent
// removal pruning it) lists as empty; other failures are errors.
template <class F>
void each_entry(const fs::path& dir, F&& fn) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return;
    throw_os_error("list " + dir.string(), ec.value());
  }
  for (fs::directory_iterator end; it != end;) {
    fn(*it);
    it.increment(ec);
    if (ec) throw_os_error("list " + dir.string(), ec.value());
  }
}

struct Digested {
  std::string sha256;
  std::int64_t size = 0;
};

Digested digest_of(ByteSource& source) {
  crypto::Sha256 hasher;
  auto buffer = std::make_unique_for_overwrite<char[]>(BlobStore::CHUNK_SIZE);
  Digested out;
  for (;;) {
    std::size_t n = source.read(std::span<char>(buffer.get(), BlobStore::CHUNK_SIZE));
    if (n == 0) break;
    hasher.update(std::string_view(buffer.get(), n));
    out.size += static_cast<std::int64_t>(n);
  }
  out.sha256 = hasher.finish_hex();
  return out;
}

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// --- sources ---------------------------------------------------------------

std::size_t MemorySource::read(std::span<char> buffer) {
  std::size_t n = std::min(buffer.size(), data_.size());
  std::memcpy(buffer.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

namespace {

BlobStamp stamp_of(const struct stat& st) {
  return BlobStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

}  // namespace

BlobReader::BlobReader(const fs::path& path) : path_(path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) throw NotFoundError("open " + path.string() + ": " + errno_text(err));
    throw_os_error("open " + path.string(), err);
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : (errno ? errno : EINVAL);
    ::close(fd);
    throw_os_error("open " + path.string(), err);
  }
  fd_ = fd;
}

BlobReader::BlobReader(BlobReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

BlobReader& BlobReader::operator=(BlobReader&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

BlobReader::~BlobReader() { close(); }

void BlobReader::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::size_t BlobReader::read(std::span<char> buffer) {
  if (fd_ < 0) throw OSError("read " + path_.string() + ": closed");
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_os_error("read " + path_.string(), errno);
  }
}

Bytes BlobReader::read_all() {
  Bytes out;
  std::int64_t expected = size();
  if (expected > 0) out.reserve(static_cast<std::size_t>(expected));
  auto buffer = std::make_unique_for_overwrite<char[]>(BlobStore::CHUNK_SIZE);
  for (;;) {
    std::size_t n = read(std::span<char>(buffer.get(), BlobStore::CHUNK_SIZE));
    if (n == 0) break;
    out.append(std::string_view(buffer.get(), n));
  }
  return out;
}

void BlobReader::read_at(std::uint64_t offset, std::span<char> buffer) const {
  if (fd_ < 0) throw OSError("read " + path_.string() + ": closed");
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error("read " + path_.string(), errno);
    if (n == 0) throw OSError("read " + path_.string() + ": unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
}

BlobStamp BlobReader::stamp() const {
  struct stat st{};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) throw_os_error("stat " + path_.string(), fd_ < 0 ? EBADF : errno);
  return stamp_of(st);
}

std::int64_t BlobReader::size() const {
  struct stat st{};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) throw_os_error("stat " + path_.string(), fd_ < 0 ? EBADF : errno);
  return static_cast<std::int64_t>(st.st_size);
}

// --- store -----------------------------------------------------------------

BlobStore::BlobStore(const fs::path& root) {
  fs::path wanted = files::resolve(root.string());
  std::error_code ec;
  fs::create_directories(wanted, ec);
  if (ec) throw_os_error("mkdir " + wanted.string(), ec.value());
  root_ = fs::canonical(wanted, ec);
  if (ec) throw_os_error("resolve " + wanted.string(), ec.value());
  chmod_quietly(root_, 0700);
  tmp_dir_ = root_ / ".tmp";
  fs::create_directories(tmp_dir_, ec);
  if (ec) throw_os_error("mkdir " + tmp_dir_.string(), ec.value());
  chmod_quietly(tmp_dir_, 0700);
  sha_dir_ = root_ / "sha256";
}

std::string BlobStore::key_for_digest(std::string_view digest) {
  if (digest.size() != 64 || !is_lower_hex(digest)) throw BlobStoreError("无效的 SHA-256");
  std::string key = "sha256/";
  key.append(digest.substr(0, 2)).append("/").append(digest.substr(2, 2)).append("/").append(digest);
  return key;
}

fs::path BlobStore::resolve(std::string_view relative_key) const {
  // An embedded NUL would cut the path short in every system call.
  if (relative_key.find('\0') != std::string_view::npos) throw BlobStoreError(std::string(kOutOfRoot));
  // Keys are relative by definition; an absolute one is refused even when it
  // happens to point inside the root.
  fs::path key{std::string(relative_key)};
  if (key.is_absolute()) throw BlobStoreError(std::string(kOutOfRoot));
  std::error_code ec;
  fs::path full = fs::weakly_canonical(root_ / key, ec);
  if (ec || !files::is_strictly_within(root_, full)) throw BlobStoreError(std::string(kOutOfRoot));
  return full;
}

void BlobStore::make_parent_dirs(const fs::path& leaf) const {
  std::vector<fs::path> missing;
  for (fs::path p = leaf; p != root_ && p != p.parent_path(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) {
      // A new folder's name lives in its parent: sync that too, or a crash
      // could lose the folder together with the blob about to go in it.
      sync_dir_quietly(it->parent_path());
    } else if (errno != EEXIST) {
      throw_os_error("mkdir " + it->string(), errno);
    }
  }
}

void BlobStore::check_existing(const fs::path& target, const std::string& digest,
                               std::int64_t size) const {
  BlobReader reader(target);
  if (reader.size() != size) throw BlobStoreError("现有 Blob 校验失败: " + target.string());
  Digested found = digest_of(reader);
  if (found.size != size || found.sha256 != digest) {
    throw BlobStoreError("现有 Blob 校验失败: " + target.string());
  }
}

BlobInfo BlobStore::put_bytes(std::string_view content, std::optional<std::int64_t> max_bytes) const {
  MemorySource source(content);
  return put_stream(source, max_bytes);
}

struct BlobWriter::State {
  const BlobStore* store;
  std::optional<std::int64_t> max_bytes;
  files::TempFile tmp;
  crypto::Sha256 hasher;
  std::int64_t size = 0;
  bool finished = false;
};

BlobWriter::BlobWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
BlobWriter::BlobWriter(BlobWriter&&) noexcept = default;
BlobWriter::~BlobWriter() = default;

std::int64_t BlobWriter::size() const noexcept { return state_ ? state_->size : 0; }

void BlobWriter::write(std::string_view chunk) {
  if (!state_ || state_->finished) throw RuntimeError("blob writer already finished");
  if (chunk.empty()) return;
  // Checked before the chunk is hashed or written: nothing past the limit
  // ever reaches the disk.
  const auto n = static_cast<std::int64_t>(chunk.size());
  if (state_->max_bytes && state_->size + n > *state_->max_bytes) {
    throw BlobStoreError("Blob 超过大小限制: " + std::to_string(*state_->max_bytes) + " bytes");
  }
  state_->size += n;
  state_->hasher.update(chunk);
  state_->tmp.write(chunk);
}

BlobInfo BlobWriter::finish() {
  if (!state_ || state_->finished) throw RuntimeError("blob writer already finished");
  state_->finished = true;
  return state_->store->publish(state_->tmp, state_->hasher.finish_hex(), state_->size);
}

BlobWriter BlobStore::writer(std::optional<std::int64_t> max_bytes) const {
  // Removed by its destructor on every path that does not link it. The
  // temporary is locked for as long as it exists (the descriptor stays open
  // until its name is gone), so the start-up sweep tells it from what a
  // killed writer left.
  std::unique_lock guard(temporaries_mutex());
  auto tmp = files::TempFile::with_prefix(tmp_dir_, kTempPrefix, 0600);
  if (::flock(tmp.fd(), LOCK_EX | LOCK_NB) != 0) throw_os_error("lock " + tmp.path().string(), errno);
  guard.unlock();
  auto state = std::unique_ptr<BlobWriter::State>(new BlobWriter::State{this, max_bytes, std::move(tmp), {}, 0, false});
  return BlobWriter(std::move(state));
}

std::size_t BlobStore::remove_stale_temporaries() const noexcept {
  std::lock_guard guard(temporaries_mutex());
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(tmp_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!path.filename().string().starts_with(kTempPrefix)) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      // A link or something else that is no temporary of ours goes too.
      if (errno == ELOOP && ::unlink(path.c_str()) == 0) ++removed;
      continue;
    }
    // Locked: a live writer's. Otherwise its writer died with the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0) ++removed;
    ::close(fd);
  }
  return removed;
}

BlobInfo BlobStore::put_stream(ByteSource& source, std::optional<std::int64_t> max_bytes) const {
  BlobWriter out = writer(max_bytes);
  auto buffer = std::make_unique_for_overwrite<char[]>(CHUNK_SIZE);
  for (;;) {
    std::size_t n = source.read(std::span<char>(buffer.get(), CHUNK_SIZE));
    if (n == 0) break;
    if (n > CHUNK_SIZE) throw RuntimeError("byte source overran its buffer");
    out.write(std::string_view(buffer.get(), n));
  }
  return out.finish();
}

BlobInfo BlobStore::publish(files::TempFile& tmp, std::string sha256, std::int64_t size) const {
  tmp.sync();

  BlobInfo info;
  info.sha256 = std::move(sha256);
  info.size = size;
  info.relative_key = key_for_digest(info.sha256);
  info.path = resolve(info.relative_key);
  info.claim = std::make_shared<const files::WorkClaim>(info.path);
  fs::path leaf = info.path.parent_path();
  struct stat st{};
  // A removal of the folder's last other blob may prune the folders between
  // making them and the link: they are made again, once.
  for (int attempt = 0;; ++attempt) {
    make_parent_dirs(leaf);
    chmod_quietly(leaf, 0700);
    if (::lstat(info.path.c_str(), &st) == 0) {
      check_existing(info.path, info.sha256, info.size);
      return info;
    }
    bool linked = false;
    try {
      linked = tmp.publish_no_replace(info.path);
    } catch (const OSError& e) {
      // The directory sync after a successful link can fail too; then the
      // object is in place and is checked like any existing one.
      if (::lstat(info.path.c_str(), &st) != 0) {
        if (attempt == 0 && ::lstat(leaf.c_str(), &st) != 0) continue;
        throw BlobStoreError("无法发布 Blob: " + e.message());
      }
    }
    if (linked) {
      chmod_quietly(info.path, 0600);
    } else {
      // Another writer published the same digest first.
      check_existing(info.path, info.sha256, info.size);
    }
    return info;
  }
}

BlobReader BlobStore::open(std::string_view relative_key) const { return BlobReader(resolve(relative_key)); }

Bytes BlobStore::read_bytes(std::string_view relative_key) const { return open(relative_key).read_all(); }

bool BlobStore::verify(std::string_view relative_key, std::string_view expected_sha256,
                       std::int64_t expected_size) const {
  fs::path path = resolve(relative_key);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw_os_error("stat " + path.string(), errno);
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::int64_t>(st.st_size) != expected_size) return false;
  std::optional<BlobReader> reader;
  try {
    reader.emplace(path);
  } catch (const NotFoundError&) {
    return false;  // removed since the stat
  }
  Digested found = digest_of(*reader);
  return found.size == expected_size && found.sha256 == expected_sha256;
}

namespace {

std::optional<BlobStamp> stamp_at(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw_os_error("stat " + path.string(), errno);
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

}  // namespace

std::optional<BlobStamp> BlobStore::stamp(std::string_view relative_key) const { return stamp_at(resolve(relative_key)); }

std::optional<BlobStamp> BlobStore::stamp(const BlobInfo& blob) const {
  // A path that is not exactly the key's place (a caller's own BlobInfo) is
  // resolved from the key as usual.
  if (blob.path.empty() || blob.path != root_ / blob.relative_key) return stamp(blob.relative_key);
  return stamp_at(blob.path);
}

void BlobStore::iter_blob_keys(const std::function<void(const std::string&)>& visit) const {
  std::error_code ec;
  if (!fs::is_directory(sha_dir_, ec)) return;
  each_entry(sha_dir_, [&](const fs::directory_entry& first) {
    if (!first.is_directory(ec)) return;
    std::string a = first.path().filename().string();
    each_entry(first.path(), [&](const fs::directory_entry& second) {
      if (!second.is_directory(ec)) return;
      std::string b = second.path().filename().string();
      each_entry(second.path(), [&](const fs::directory_entry& file) {
        std::string name = file.path().filename().string();
        if (name.size() != 64 || !file.is_regular_file(ec)) return;
        visit("sha256/" + a + "/" + b + "/" + name);
      });
    });
  });
}

std::vector<std::string> BlobStore::iter_blob_keys() const {
  std::vector<std::string> keys;
  iter_blob_keys([&](const std::string& key) { keys.push_back(key); });
  return keys;
}

bool BlobStore::remove(std::string_view relative_key) const {
  fs::path path = resolve(relative_key);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw_os_error("stat " + path.string(), errno);
  }
  if (!S_ISREG(st.st_mode)) return false;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_os_error("remove " + path.string(), errno);
  // Prune the two fan-out levels, never "sha256" itself or anything above it.
  fs::path dir = path.parent_path();
  for (int level = 0; level < 2; ++level) {
    if (!files::is_strictly_within(sha_dir_, dir) || ::rmdir(dir.c_str()) != 0) break;
    dir = dir.parent_path();
  }
  return true;
}

}  // namespace brevant::archive
