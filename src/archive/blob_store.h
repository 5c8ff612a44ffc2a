#pragma once
// Content-addressed store of the archive's immutable files. Each file is kept
// once under "sha256/xx/yy/<digest>", written through a temporary in ".tmp",
// synced, and linked into place so an existing object is never replaced.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "utils/bytes.h"
#include "utils/error.h"

namespace brevant::files {
class TempFile;
class WorkClaim;
}

namespace brevant::archive {

// A blob cannot be stored, fails its integrity check, or a key is invalid or
// leaves the store's root.
BREVANT_ERROR_KIND(BlobStoreError, RuntimeError);

// A pull stream of bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills at most buffer.size() bytes and returns how many; 0 marks the end.
  virtual std::size_t read(std::span<char> buffer) = 0;
};

// Bytes already in memory; the viewed bytes must outlive the source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  std::size_t read(std::span<char> buffer) override;

 private:
  std::string_view data_;
};

// Which file a key named when it was looked at: the same stamp later means
// the same file (same inode), not written to or replaced since.
struct BlobStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t changed_ns = 0;  // status change time

  friend bool operator==(const BlobStamp&, const BlobStamp&) = default;
};

// A published blob opened for reading. Closes its descriptor on destruction.
class BlobReader final : public ByteSource {
 public:
  // NotFoundError when the file is missing, OSError for other failures.
  explicit BlobReader(const std::filesystem::path& path);
  BlobReader(BlobReader&& other) noexcept;
  BlobReader& operator=(BlobReader&& other) noexcept;
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;
  ~BlobReader() override;

  std::size_t read(std::span<char> buffer) override;
  // The rest of the file.
  Bytes read_all();
  // Exactly buffer.size() bytes from `offset`, wherever the read position
  // stands; OSError for a file that ends before them.
  void read_at(std::uint64_t offset, std::span<char> buffer) const;
  std::int64_t size() const;
  // The open file's stamp, as BlobStore::stamp gives it for its path.
  BlobStamp stamp() const;
  int fd() const noexcept { return fd_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  void close() noexcept;

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// The result of storing a blob.
struct BlobInfo {
  std::string sha256;          // lower-case hex digest of the content
  std::int64_t size = 0;       // bytes
  std::string relative_key;    // "sha256/xx/yy/<digest>"
  std::filesystem::path path;  // absolute path of the published file
  // Taken before the file was looked for or linked, held while any copy of
  // this record lives: no removal of a file nothing names yet (a sweep, a
  // purge) touches it until the writer has named it in a row or given up.
  // Keep the record until the row that names the blob has committed.
  std::shared_ptr<const files::WorkClaim> claim;

  friend bool operator==(const BlobInfo& a, const BlobInfo& b) {
    return a.sha256 == b.sha256 && a.size == b.size && a.relative_key == b.relative_key && a.path == b.path;
  }
};

class BlobStore;

// A blob written as its bytes arrive (an upload read from a socket): each
// chunk is hashed and written to a temporary in the store's ".tmp" at once,
// so nothing is held in memory and no hashing is left for later. The
// temporary is removed when the writer is dropped unfinished.
class BlobWriter {
 public:
  BlobWriter(BlobWriter&&) noexcept;
  BlobWriter& operator=(BlobWriter&&) = delete;
  ~BlobWriter();

  // BlobStoreError "Blob 超过大小限制: N bytes" once the bytes pass the limit;
  // nothing past it reaches the disk.
  void write(std::string_view chunk);
  std::int64_t size() const noexcept;
  // Syncs and publishes the content (an existing object of the same digest is
  // checked and kept). The writer is spent afterwards.
  BlobInfo finish();

 private:
  friend class BlobStore;
  struct State;
  explicit BlobWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Holds no lock and no mutable state: one instance may be shared by threads.
// Every operation does blocking file work.
class BlobStore {
 public:
  static constexpr std::size_t CHUNK_SIZE = 1048576;

  // `root` may start with "~"; it is made absolute with links resolved. Creates
  // the root and ".tmp" (mode 0700).
  explicit BlobStore(const std::filesystem::path& root);

  const std::filesystem::path& root() const noexcept { return root_; }

  // Stores `content`; refused when longer than `max_bytes`.
  BlobInfo put_bytes(std::string_view content, std::optional<std::int64_t> max_bytes = std::nullopt) const;
  BlobInfo put_bytes(const Bytes& content, std::optional<std::int64_t> max_bytes = std::nullopt) const {
    return put_bytes(content.view(), max_bytes);
  }
  // Reads `source` to its end in CHUNK_SIZE reads, hashing as it writes.
  BlobInfo put_stream(ByteSource& source, std::optional<std::int64_t> max_bytes = std::nullopt) const;
  // A writer for bytes that are pushed rather than pulled.
  BlobWriter writer(std::optional<std::int64_t> max_bytes = std::nullopt) const;

  // NotFoundError for a missing file.
  BlobReader open(std::string_view relative_key) const;
  Bytes read_bytes(std::string_view relative_key) const;
  // True only for a regular file of exactly `expected_size` bytes whose digest
  // is `expected_sha256`; false (never an error) for a missing file.
  bool verify(std::string_view relative_key, std::string_view expected_sha256,
              std::int64_t expected_size) const;
  // The stamp of the regular file at `relative_key`; nothing when none is
  // there. Reads no content.
  std::optional<BlobStamp> stamp(std::string_view relative_key) const;
  // The same for a blob this store just stored or checked: its path as
  // resolved then, when that is the key's place below the root, so the key
  // is not looked up again (resolving walks every component of the path).
  std::optional<BlobStamp> stamp(const BlobInfo& blob) const;

  // Every regular file three levels below "sha256/" with a 64-character name,
  // in file-system order.
  void iter_blob_keys(const std::function<void(const std::string& relative_key)>& visit) const;
  std::vector<std::string> iter_blob_keys() const;

  // Deletes the file and prunes its emptied fan-out folders (two at most).
  // False when no regular file was there.
  bool remove(std::string_view relative_key) const;

  // Removes every temporary in ".tmp" that no live writer holds: what a
  // writer killed midway (an upload, an import, a restore) left, often
  // private bytes. The service runs it at start, as the single writer; a
  // writer of this or another process that is still going keeps its file.
  // Answers how many went; failures are skipped.
  std::size_t remove_stale_temporaries() const noexcept;

  // The absolute path of a key, links resolved; BlobStoreError "Blob 路径越界"
  // for the root itself or anything outside it.
  std::filesystem::path resolve(std::string_view relative_key) const;

  // "sha256/xx/yy/<digest>"; BlobStoreError "无效的 SHA-256" unless the digest
  // is 64 characters of "0123456789abcdef".
  static std::string key_for_digest(std::string_view digest);

 private:
  void check_existing(const std::filesystem::path& target, const std::string& digest,
                      std::int64_t size) const;
  void make_parent_dirs(const std::filesystem::path& leaf) const;
  BlobInfo publish(files::TempFile& tmp, std::string sha256, std::int64_t size) const;
  friend class BlobWriter;

  std::filesystem::path root_;
  std::filesystem::path tmp_dir_;
  std::filesystem::path sha_dir_;
};

}  // namespace brevant::archive
