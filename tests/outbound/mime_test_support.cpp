/*
 * Supplies the builder tests with fixed inputs and with readers for the text that comes out.
 * Attachment bytes sit in memory under a key derived from their SHA-256; the snapshot returned
 * when they are added is what later finds and verifies them. The readers search the raw message
 * for CRLF and boundary prefixes and decode nothing. The golden helpers resolve a bare name inside
 * the source tree, so an update run changes the checked-in files themselves.
 */
#include "mime_test_support.h"

#include <chrono>

#include "utils/crypto.h"
#include "utils/error.h"
#include "utils/files.h"

namespace brevant::outbound::test_support {

// Equal contents share one blob, while each snapshot keeps its own file name and type.
AttachmentSnapshot MemoryBlobs::add(std::string filename, std::string mime_type, Bytes content) {
  std::string digest = crypto::sha256_hex(content.view());
  std::string key = "sha256/" + digest.substr(0, 2) + "/" + digest.substr(2, 2) + "/" + digest;
  // The size has to be taken here, before `content` is moved into the map.
  AttachmentSnapshot snapshot{std::move(filename), std::move(mime_type), key, digest,
                              static_cast<std::int64_t>(content.size())};
  blobs[key] = std::move(content);
  return snapshot;
}

Bytes MemoryBlobs::read_verified(const AttachmentSnapshot& attachment) const {
  // Counted before the lookup, so a read that fails is counted too.
  ++reads;
  auto it = blobs.find(attachment.relative_key);
  if (it == blobs.end()) throw ValueError("附件 Blob 校验失败: " + attachment.filename);
  verify_attachment_bytes(attachment, it->second);
  return it->second;
}

MessageInput base_input() {
  using namespace std::chrono;
  MessageInput in;
  in.sender = "me@example.com";
  in.to = {"alice@example.org"};
  in.subject = "Lunch tomorrow";
  in.body_text = "Hello Alice,\n\nShall we meet at noon?\n";
  in.message_id = "brevant-6b1f0c2e9d8a4f3b8e7d6c5b4a392817@example.com";
  in.message_date = UtcTime(sys_days(year(2026) / December / 15) + hours(3) + minutes(30) +
                            seconds(55) + microseconds(123456));
  in.idempotency_key = kKey;
  return in;
}

SignatureImagePart image(std::string_view seed, std::string mime_type) {
  // Deterministic "image" bytes, long enough for two Base64 lines.
  std::string bytes;
  // A hex digest has 64 characters, so two rounds give 128, cut to 90. That makes 120 Base64
  // characters.
  std::string block = crypto::sha256_hex(seed);
  while (bytes.size() < 90) bytes += block;
  bytes.resize(90);
  std::string digest = crypto::sha256_hex(bytes);
  return SignatureImagePart{signature_cid(digest), digest + ".png", std::move(mime_type), Bytes(bytes)};
}

std::string headers_of(const std::string& message) {
  return message.substr(0, message.find("\r\n\r\n") + 2);
}

std::string body_of(const std::string& message) {
  std::size_t end = message.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : message.substr(end + 4);
}

std::string header_field(const std::string& message, std::string_view name) {
  std::string head = headers_of(message);
  std::string prefix = "\r\n" + std::string(name) + ":";
  // The added CRLF lets a field on the first line match too, while the prefix keeps a name from
  // matching in the middle of a line.
  std::string padded = "\r\n" + head;
  std::size_t at = padded.find(prefix);
  if (at == std::string::npos) return {};
  std::size_t end = at + 2;
  while (true) {
    end = padded.find("\r\n", end);
    // A line that starts with a space or tab continues the field, so the search moves on to the
    // next CRLF. The result leaves out the final CRLF.
    if (end + 2 >= padded.size() || (padded[end + 2] != ' ' && padded[end + 2] != '\t')) break;
    end += 2;
  }
  return padded.substr(at + 2, end - at);
}

std::string part_body(const std::string& message, std::string_view marker) {
  std::size_t at = message.find(marker);
  if (at == std::string::npos) return {};
  std::size_t start = message.find("\r\n\r\n", at) + 4;
  // For the last part this finds the closing boundary; without any boundary the rest of the
  // message is returned.
  std::size_t end = message.find("\r\n--=_brevant_", start);
  return message.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

static std::filesystem::path golden_path(const std::string& name) {
  return std::filesystem::path(BREVANT_SOURCE_DIR) / "tests" / "data" / "outbound" / name;
}

std::string read_golden(const std::string& name) {
  return files::read_bytes(golden_path(name)).storage();
}

void write_golden(const std::string& name, const std::string& content) {
  files::atomic_write(golden_path(name), content, {.mode = 0644});
}

}  // namespace brevant::outbound::test_support
