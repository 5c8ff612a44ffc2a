#pragma once
// One MIME part's decoded content, read on demand from the message's raw
// blob. The archive stores no decoded part: mime_parts rows only describe
// them. Every extraction verifies the raw blob against its recorded size and
// digest, re-parses it, finds the part by the parser's numbering and checks
// the decoded bytes against the digest recorded at ingestion, so a part is
// never served from damaged or altered bytes. Nothing is written; given a
// PartIndexCache, what a later ranged read needs is remembered.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "archive/blob_store.h"
#include "storage/records.h"
#include "utils/bytes.h"
#include "utils/error.h"

namespace brevant::storage {
class ArchiveDatabase;
struct PartSource;
}

namespace brevant::archive {

// The stored bytes are damaged or do not match the index (HTTP 500).
BREVANT_ERROR_KIND(MimePartIOError, OSError);
// The part, its path or its content does not exist (HTTP 404). A kind of
// MimePartIOError: callers that tell them apart test for this one first.
BREVANT_ERROR_KIND(MimePartNotFoundError, MimePartIOError);

inline constexpr std::string_view kUnnamedPart = "unnamed";

struct ExtractedPart {
  storage::Id part_id = 0;
  std::string filename;  // the row's, or "unnamed"
  std::string content_type;
  Bytes content;
  std::string sha256;  // of `content`, lower-case hex (checked against the index where it holds one)
  std::optional<std::string> charset;  // as parsed now, lower-cased
};

// What reading a part in ranges needs, learnt by one whole extraction:
// where its encoded bytes lie in the raw blob, where decoding may begin
// afresh within them (every `spacing` decoded bytes or so), and the whole
// content's size and digest, so that a range costs the bytes around it, not
// the whole part. Kept per raw blob and part path: a blob is immutable and
// content-addressed, so the two name the same content for ever. An entry
// holds the raw blob file's stamp from when its bytes were verified; once
// the file's stamp differs, the part is extracted and verified again.
// Entries are immutable and the table is under a mutex: one cache serves
// any number of threads. The least recently used of `capacity` go first.
class PartIndexCache {
 public:
  struct Entry;
  explicit PartIndexCache(std::size_t capacity = 64, std::uint64_t spacing = 65536);
  PartIndexCache(const PartIndexCache&) = delete;
  PartIndexCache& operator=(const PartIndexCache&) = delete;
  ~PartIndexCache();

  std::uint64_t spacing() const noexcept { return spacing_; }
  std::shared_ptr<const Entry> find(const std::string& key) const;
  void put(const std::string& key, std::shared_ptr<const Entry> entry);

 private:
  std::size_t capacity_;
  std::uint64_t spacing_;
  mutable std::mutex mutex_;
  // Most recently used first.
  mutable std::list<std::pair<std::string, std::shared_ptr<const Entry>>> order_;
  std::unordered_map<std::string, decltype(order_)::iterator> by_key_;
};

// A part opened for reading in ranges: `about` holds everything but the
// content (left empty); `size` and `about.sha256` are the whole content's.
class OpenedPart {
 public:
  ExtractedPart about;
  std::uint64_t size = 0;

  // Bytes [first, first + count) of the content, cut at its end. Blocking:
  // reads the raw blob around the range only. MimePartIOError "原始邮件 Blob
  // 校验失败" when the blob file changed since its bytes were verified.
  Bytes read(std::uint64_t first, std::uint64_t count) const;
  // True when opened from the cache, reading the raw blob around each
  // range; false when just extracted whole. Exposed for tests.
  bool indexed() const noexcept { return index_ != nullptr; }

 private:
  friend class MimePartExtractor;
  std::optional<Bytes> whole_;  // extracted just now: read from memory
  std::shared_ptr<const PartIndexCache::Entry> index_;
  std::shared_ptr<const BlobReader> blob_;
};

class MimePartExtractor {
 public:
  MimePartExtractor(storage::ArchiveDatabase& database, const BlobStore& blob_store,
                    PartIndexCache* indexes = nullptr)
      : database_(database), blobs_(blob_store), indexes_(indexes) {}

  // Blocking: one short read of the database, then verification, parsing
  // and decoding outside it. Takes no archive lock; any number may run at
  // once. Raises MimePartNotFoundError or MimePartIOError with the texts
  // "MIME part 不存在: {id}", "原始邮件 Blob 校验失败", "无效 MIME part path: {path}",
  // "MIME part path 不存在: {path}", "MIME part 没有可导出的内容",
  // "附件解码哈希与档案索引不一致".
  ExtractedPart extract(storage::Id part_id) const;
  // The part for reading in ranges. With the cache, a part extracted
  // before from a raw blob file still as it was then is opened without
  // reading its content; else it is extracted whole, as extract() does,
  // with the same refusals.
  OpenedPart open(storage::Id part_id) const;

 private:
  struct Extraction;
  storage::PartSource source_of(storage::Id part_id) const;
  Extraction extract_source(const storage::PartSource& source) const;

  storage::ArchiveDatabase& database_;
  const BlobStore& blobs_;
  PartIndexCache* indexes_;
};

// The archive's decoding policy (decode_bytes) for a text part's content.
std::string decode_part_text(const Bytes& content, const std::optional<std::string>& charset);

// The Content-IDs (brackets removed) that the src of the HTML's img tags
// reference with "cid:". Only img src counts: that is the one form the
// renderer turns into a local link.
std::set<std::string> extract_cid_references(std::string_view html);

}  // namespace brevant::archive
