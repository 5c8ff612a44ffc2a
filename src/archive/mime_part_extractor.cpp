#include "archive/mime_part_extractor.h"

#include "archive/html_tokenizer.h"
#include "archive/internal/mime_charset.h"
#include "archive/mime_parser.h"
#include "archive/mime_tree.h"
#include "archive/text_decoding.h"
#include "storage/database.h"
#include "storage/message_detail.h"
#include "utils/crypto.h"
#include "utils/regex.h"
#include "utils/unicode.h"

namespace brevant::archive {

namespace {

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

}  // namespace

ExtractedPart MimePartExtractor::extract(storage::Id part_id) const {
  database_.initialize();
  std::optional<storage::PartSource> source;
  {
    storage::Session session = database_.session();
    source = storage::part_source(session, part_id);
  }
  if (!source) throw MimePartNotFoundError("MIME part 不存在: " + std::to_string(part_id));
  const storage::Blob& blob = source->raw_blob;

  // A blob removed meanwhile by a deletion fails here like a damaged one.
  Bytes raw;
  try {
    if (!blobs_.verify(blob.relative_key, blob.sha256, blob.size)) throw MimePartIOError("原始邮件 Blob 校验失败");
    raw = blobs_.read_bytes(blob.relative_key);
  } catch (const MimePartIOError&) {
    throw;
  } catch (const Error&) {
    throw MimePartIOError("原始邮件 Blob 校验失败");
  }
  // The file may change between the check and the read: the bytes served
  // are the bytes checked.
  if (static_cast<std::int64_t>(raw.size()) != blob.size || crypto::sha256_hex(raw.view()) != blob.sha256) {
    throw MimePartIOError("原始邮件 Blob 校验失败");
  }

  const storage::MimePart& row = source->part;
  MimeTree tree = MimeTree::parse(raw);
  MimeTree::FindResult found = tree.find(row.part_path);
  if (found.status == MimeTree::Lookup::invalid_path) {
    throw MimePartNotFoundError("无效 MIME part path: " + row.part_path);
  }
  if (found.status != MimeTree::Lookup::found) throw MimePartNotFoundError("MIME part path 不存在: " + row.part_path);
  const MimeNode& node = *found.node;

  Bytes content;
  if (!node.is_container()) {
    content = decoded_body(tree, node);
  } else if (node.children.size() == 1) {
    // An attached message, or a multipart holding one part: that child as a
    // message of its own, exactly as it stands in the raw bytes.
    content = Bytes(tree.entity(tree.nodes()[node.children.front()]));
  } else {
    throw MimePartNotFoundError("MIME part 没有可导出的内容");
  }
  std::string sha256 = crypto::sha256_hex(content.view());
  if (row.decoded_sha256 && sha256 != *row.decoded_sha256) throw MimePartIOError("附件解码哈希与档案索引不一致");

  ExtractedPart out;
  out.part_id = row.id;
  out.filename = row.filename && !row.filename->empty() ? *row.filename : std::string(kUnnamedPart);
  out.content_type = row.content_type;
  out.content = std::move(content);
  out.sha256 = std::move(sha256);
  out.charset = charset_of(node);
  return out;
}

std::string decode_part_text(const Bytes& content, const std::optional<std::string>& charset) {
  if (charset) return decode_bytes(content, std::string_view(*charset));
  return decode_bytes(content);
}

std::set<std::string> extract_cid_references(std::string_view html) {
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
    std::string decoded = unicode::python_trim(decode_html_references(value));
    if (decoded.size() < 4 || !unicode::ascii_iequals(std::string_view(decoded).substr(0, 4), "cid:")) continue;
    std::string rest = unicode::python_trim(std::string_view(decoded).substr(4));
    std::string_view id = strip_angles(rest);
    if (!id.empty()) out.insert(std::string(id));
  }
  return out;
}

}  // namespace brevant::archive
