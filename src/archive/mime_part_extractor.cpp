/*
 * Turns a part id into decoded content. The database row names the raw blob, the blob is read and
 * checked against its size and digest, and the part is found in the parsed tree, decoded and
 * hashed. With a PartIndexCache, that full pass also leaves an entry telling where the encoded
 * bytes lie, and a later open() uses it in place of the pass while the blob file's stamp and the
 * row's digest still agree. OpenedPart::read then serves ranges from memory or from the blob. The
 * functions at the end decode text and collect cid references from HTML.
 */
#include "archive/mime_part_extractor.h"

#include <algorithm>

#include "archive/html_tokenizer.h"
#include "archive/internal/mime_charset.h"
#include "archive/mime_parser.h"
#include "archive/mime_transfer.h"
#include "archive/mime_tree.h"
#include "archive/text_decoding.h"
#include "storage/database.h"
#include "storage/message_detail.h"
#include "utils/crypto.h"
#include "utils/regex.h"
#include "utils/unicode.h"

namespace brevant::archive {

namespace {

// The first charset parameter wins, whatever the case of its name.
std::optional<std::string> charset_of(const MimeNode& node) {
  for (const MimeParam& p : node.content_type_params) {
    if (unicode::ascii_iequals(p.name, "charset")) {
      return internal::decode_utf8_replace(unicode::ascii_lower(p.value));
    }
  }
  return std::nullopt;
}

// "cid:" sources: the rest trimmed, then every surrounding "<" and ">" removed.
std::string_view strip_angles(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return s;
}

// The key of a part's index: its raw blob and its path within it.
std::string index_key(const storage::PartSource& source) {
  return source.raw_blob.relative_key + "\n" + source.part.part_path;
}

[[noreturn]] void blob_damaged() { throw MimePartIOError("原始邮件 Blob 校验失败"); }

}  // namespace

// Enough to reproduce any range of the content without parsing the message again.
struct PartIndexCache::Entry {
  BlobStamp stamp;  // of the raw blob file, when its bytes were verified
  // The content is raw bytes [begin, end) decoded by `encoding`, or those
  // bytes as they stand when `identity`.
  bool identity = true;
  std::string encoding;
  // Offsets into the raw blob, so a read adds them to its own position.
  std::uint64_t begin = 0, end = 0;
  std::vector<DecodePoint> points;  // relative to `begin`; empty when `identity`
  // Length of the decoded content, not end - begin: 4 base64 characters between the two give a
  // size of 3.
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> charset;
};

// Both values are raised to at least 1, so put() can't evict the entry it has just added.
PartIndexCache::PartIndexCache(std::size_t capacity, std::uint64_t spacing)
    : capacity_(std::max<std::size_t>(capacity, 1)), spacing_(std::max<std::uint64_t>(spacing, 1)) {}

PartIndexCache::~PartIndexCache() = default;

std::shared_ptr<const PartIndexCache::Entry> PartIndexCache::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return nullptr;
  // A hit moves the node to the front. Splicing keeps list iterators valid, so by_key_ needs no
  // update; it does change order_, which is why a const method needs the lock and a mutable list.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void PartIndexCache::put(const std::string& key, std::shared_ptr<const Entry> entry) {
  std::lock_guard lock(mutex_);
  auto it = by_key_.find(key);
  if (it != by_key_.end()) {
    // Readers that hold the replaced entry keep it alive through their own shared_ptr.
    it->second->second = std::move(entry);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(key, std::move(entry));
  by_key_.emplace(key, order_.begin());
  while (order_.size() > capacity_) {
    // The map entry goes first, because its key is read from the list node that pop_back destroys.
    by_key_.erase(order_.back().first);
    order_.pop_back();
  }
}

struct MimePartExtractor::Extraction {
  ExtractedPart part;
  std::shared_ptr<PartIndexCache::Entry> index;  // with a cache only
};

storage::PartSource MimePartExtractor::source_of(storage::Id part_id) const {
  database_.initialize();
  std::optional<storage::PartSource> source;
  {
    // The session ends with this block, so no database session is held during the slow blob
    // reading and decoding.
    storage::Session session = database_.session();
    source = storage::part_source(session, part_id);
  }
  if (!source) throw MimePartNotFoundError("MIME part 不存在: " + std::to_string(part_id));
  return std::move(*source);
}

MimePartExtractor::Extraction MimePartExtractor::extract_source(const storage::PartSource& source) const {
  const storage::Blob& blob = source.raw_blob;
  // A blob removed meanwhile by a deletion fails here like a damaged one.
  // The bytes checked are the bytes parsed: one read, one digest.
  Bytes raw;
  BlobStamp stamp;
  try {
    BlobReader reader = blobs_.open(blob.relative_key);
    raw = reader.read_all();
    // Taken from the reader that supplied the bytes, so the stamp belongs to exactly what is
    // verified below.
    stamp = reader.stamp();
  } catch (const Error&) {
    blob_damaged();
  }
  // The cheap size comparison comes first and spares the digest when it already fails.
  if (static_cast<std::int64_t>(raw.size()) != blob.size || crypto::sha256_hex(raw.view()) != blob.sha256) blob_damaged();

  const storage::MimePart& row = source.part;
  MimeTree tree = MimeTree::parse(raw);
  MimeTree::FindResult found = tree.find(row.part_path);
  if (found.status == MimeTree::Lookup::invalid_path) {
    throw MimePartNotFoundError("无效 MIME part path: " + row.part_path);
  }
  if (found.status != MimeTree::Lookup::found) throw MimePartNotFoundError("MIME part path 不存在: " + row.part_path);
  const MimeNode& node = *found.node;

  // Stays null without a cache; each later step that fills the index depends on this.
  auto index = indexes_ ? std::make_shared<PartIndexCache::Entry>() : nullptr;
  Bytes content;
  if (!node.is_container()) {
    const std::string encoding = content_transfer_encoding(tree, node);
    if (!index) {
      content = transfer_decode(encoding, tree.body(node));
    } else {
      index->identity = transfer_decode_is_identity(encoding);
      index->encoding = encoding;
      index->begin = node.body_begin;
      index->end = node.end;
      if (index->identity) {
        content = Bytes(tree.body(node));
      } else {
        // Decodes as the branch without an index does, and also fills the points from which a
        // ranged read may start.
        content = transfer_decode(encoding, tree.body(node), indexes_->spacing(), index->points);
      }
    }
  } else if (node.children.size() == 1) {
    // An attached message, or a multipart holding one part: that child as a
    // message of its own, exactly as it stands in the raw bytes.
    const MimeNode& child = tree.nodes()[node.children.front()];
    content = Bytes(tree.entity(child));
    if (index) {
      // The entry keeps its default identity = true, so ranges of this child are read straight
      // from the raw bytes.
      index->begin = child.begin;
      index->end = child.end;
    }
  } else {
    throw MimePartNotFoundError("MIME part 没有可导出的内容");
  }
  std::string sha256 = crypto::sha256_hex(content.view());
  // A row without a recorded digest skips this check; the content then rests on the blob's own
  // digest alone.
  if (row.decoded_sha256 && sha256 != *row.decoded_sha256) throw MimePartIOError("附件解码哈希与档案索引不一致");

  Extraction out;
  out.part.part_id = row.id;
  out.part.filename = row.filename && !row.filename->empty() ? *row.filename : std::string(kUnnamedPart);
  out.part.content_type = row.content_type;
  out.part.sha256 = std::move(sha256);
  out.part.charset = charset_of(node);
  if (index) {
    index->stamp = stamp;
    index->size = content.size();
    index->sha256 = out.part.sha256;
    index->charset = out.part.charset;
    out.index = std::move(index);
  }
  // Moved last, since the index takes its size from content above.
  out.part.content = std::move(content);
  return out;
}

ExtractedPart MimePartExtractor::extract(storage::Id part_id) const {
  const storage::PartSource source = source_of(part_id);
  Extraction done = extract_source(source);
  // Even a whole extraction fills the cache, so a later open() of the same part can go straight to
  // ranges.
  if (done.index) indexes_->put(index_key(source), std::move(done.index));
  return std::move(done.part);
}

OpenedPart MimePartExtractor::open(storage::Id part_id) const {
  const storage::PartSource source = source_of(part_id);
  OpenedPart out;
  const std::string key = index_key(source);
  auto index = indexes_ ? indexes_->find(key) : nullptr;
  // An entry whose digest disagrees with the row is passed over, and the full extraction decides
  // whether the part can be served.
  if (index && (!source.part.decoded_sha256 || *source.part.decoded_sha256 == index->sha256)) {
    try {
      auto blob = std::make_shared<const BlobReader>(blobs_.open(source.raw_blob.relative_key));
      // On a differing stamp control falls through to the full extraction, whose put() replaces
      // the stale entry.
      if (blob->stamp() == index->stamp) {
        const storage::MimePart& row = source.part;
        out.about.part_id = row.id;
        out.about.filename = row.filename && !row.filename->empty() ? *row.filename : std::string(kUnnamedPart);
        out.about.content_type = row.content_type;
        out.about.sha256 = index->sha256;
        out.about.charset = index->charset;
        out.size = index->size;
        out.index_ = std::move(index);
        out.blob_ = std::move(blob);
        return out;
      }
    } catch (const Error&) {
      // Gone or unreadable: the whole extraction below says so.
    }
  }
  Extraction done = extract_source(source);
  if (done.index) indexes_->put(key, std::move(done.index));
  // The size has to be read before the content is moved out on the next line.
  out.size = done.part.content.size();
  out.whole_ = std::move(done.part.content);
  out.about = std::move(done.part);
  return out;
}

Bytes OpenedPart::read(std::uint64_t first, std::uint64_t count) const {
  // Clamping first and then subtracting avoids an overflow in first + count. With size 100, a
  // request for 20 bytes at 90 yields 10, and one at 150 yields none.
  first = std::min(first, size);
  count = std::min(count, size - first);
  if (whole_) return Bytes(whole_->view().substr(first, count));
  if (count == 0) return Bytes();
  const PartIndexCache::Entry& index = *index_;
  Bytes out;
  try {
    if (index.identity) {
      std::string bytes(count, '\0');
      blob_->read_at(index.begin + first, std::span<char>(bytes.data(), bytes.size()));
      out = Bytes(std::move(bytes));
    } else {
      // From the last place to begin at or before `first` to the first one
      // past the range (or the body's end): exactly the content between.
      const auto by_decoded = [](const DecodePoint& p, std::uint64_t at) { return p.decoded < at; };
      const auto& points = index.points;
      // The first point has decoded 0, so the search for first + 1 can't return begin() and
      // stepping back one is valid. With points at decoded 0, 65538 and 131076, a read of 1000
      // bytes at 70000 decodes from 65538 up to 131076 and drops the leading 4462 bytes.
      auto from = std::lower_bound(points.begin(), points.end(), first + 1, by_decoded) - 1;
      auto to = std::lower_bound(from, points.end(), first + count, by_decoded);
      const std::uint64_t encoded_end = to == points.end() ? index.end - index.begin : to->encoded;
      std::string encoded(encoded_end - from->encoded, '\0');
      blob_->read_at(index.begin + from->encoded, std::span<char>(encoded.data(), encoded.size()));
      Bytes decoded = transfer_decode(index.encoding, encoded);
      // Too few decoded bytes mean the file no longer matches the index; without this check the
      // substr below could return a short range.
      if (decoded.size() < first - from->decoded + count) blob_damaged();
      out = Bytes(decoded.view().substr(first - from->decoded, count));
    }
    // Bytes that changed while they were read are not served.
    if (blob_->stamp() != index.stamp) blob_damaged();
  } catch (const MimePartIOError&) {
    // Passed on unchanged; the handler below turns other errors into the same damaged-blob error.
    throw;
  } catch (const Error&) {
    blob_damaged();
  }
  return out;
}

std::string decode_part_text(const Bytes& content, const std::optional<std::string>& charset) {
  if (charset) return decode_bytes(content, std::string_view(*charset));
  return decode_bytes(content);
}

std::set<std::string> extract_cid_references(std::string_view html) {
  // Quoted values are matched as units, so a ">" inside alt="a>b" doesn't end the tag early.
  static const Regex img_tag(R"(<img\b(?:[^>"']|"[^"]*"|'[^']*')*>)", {.caseless = true});
  static const Regex src_attr(R"(src\s*=\s*("[^"]*"|'[^']*'|[^\s>]+))", {.caseless = true});
  std::set<std::string> out;
  for (const Regex::Match& tag : img_tag.find_all(html)) {
    std::string_view text = html.substr(tag.begin, tag.end - tag.begin);
    auto src = src_attr.search(text);
    if (!src || !src->groups[1]) continue;
    std::string_view value = *src->groups[1];
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // Character references are decoded before the prefix test and the stripping of brackets:
    // "cid:&lt;a@b&gt;" becomes "cid:<a@b>" and is stored as "a@b".
    std::string decoded = unicode::python_trim(decode_html_references(value));
    if (decoded.size() < 4 || !unicode::ascii_iequals(std::string_view(decoded).substr(0, 4), "cid:")) continue;
    std::string rest = unicode::python_trim(std::string_view(decoded).substr(4));
    // A view into rest, so it has to be copied into the set before rest goes out of scope.
    std::string_view id = strip_angles(rest);
    if (!id.empty()) out.insert(std::string(id));
  }
  return out;
}

}  // namespace brevant::archive
