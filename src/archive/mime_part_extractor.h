#pragma once
// One MIME part's decoded content, read on demand from the message's raw
// blob. The archive stores no decoded part: mime_parts rows only describe
// them. Every extraction verifies the raw blob against its recorded size and
// digest, re-parses it, finds the part by the parser's numbering and checks
// the decoded bytes against the digest recorded at ingestion, so a part is
// never served from damaged or altered bytes. Nothing is cached or written.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "archive/blob_store.h"
#include "storage/records.h"
#include "utils/bytes.h"
#include "utils/error.h"

namespace brevant::storage {
class ArchiveDatabase;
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

class MimePartExtractor {
 public:
  MimePartExtractor(storage::ArchiveDatabase& database, const BlobStore& blob_store)
      : database_(database), blobs_(blob_store) {}

  // Blocking: one short read of the database, then verification, parsing
  // and decoding outside it. Takes no archive lock; any number may run at
  // once. Raises MimePartNotFoundError or MimePartIOError with the texts
  // "MIME part 不存在: {id}", "原始邮件 Blob 校验失败", "无效 MIME part path: {path}",
  // "MIME part path 不存在: {path}", "MIME part 没有可导出的内容",
  // "附件解码哈希与档案索引不一致".
  ExtractedPart extract(storage::Id part_id) const;

 private:
  storage::ArchiveDatabase& database_;
  const BlobStore& blobs_;
};

// The archive's decoding policy (decode_bytes) for a text part's content.
std::string decode_part_text(const Bytes& content, const std::optional<std::string>& charset);

// The Content-IDs (brackets removed) that the src of the HTML's img tags
// reference with "cid:". Only img src counts: that is the one form the
// renderer turns into a local link.
std::set<std::string> extract_cid_references(std::string_view html);

}  // namespace brevant::archive
