#pragma once
// The outgoing MIME builder: one frozen draft version and its send attempt to
// the exact bytes of one RFC 5322 message. A pure function of its inputs and
// of the stored bytes it reads (no clock, no randomness, no locale): archiving,
// SMTP and the Sent copy each build the message separately, and a rebuild after
// a crash must hash the same, so the same inputs give the same bytes forever.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "outbound/signature_images.h"
#include "utils/bytes.h"
#include "utils/time.h"

namespace brevant::archive {
class BlobStore;
}

namespace brevant::outbound {

// One attachment of a version, with the identity of its blob.
struct AttachmentSnapshot {
  std::string filename;
  std::string mime_type;  // type/subtype
  std::string relative_key;
  std::string sha256;
  std::int64_t size = 0;
};

// One inline image, its bytes already verified (load_signature_image_bytes).
struct SignatureImagePart {
  std::string cid;  // Content-ID without angle brackets
  std::string filename;
  std::string mime_type;
  Bytes content;
  // "<" + cid + ">".
  std::string content_id() const { return "<" + cid + ">"; }
};

// The image of a snapshot reference with its bytes, checked as
// load_signature_image_bytes does.
SignatureImagePart load_signature_image_part(const std::filesystem::path& root,
                                             const SignatureImageRef& ref);

// What the receiving SMTP server takes, as far as the bytes depend on it. A
// message whose addresses are ASCII and whose attachments enclose no message
// with 8-bit text is the same in every form.
struct MessageForm {
  // UTF-8 addresses (SMTPUTF8): written as typed. Otherwise each non-ASCII
  // domain is written in its IDNA form and a non-ASCII local part is refused.
  bool utf8_addresses = true;
  // 8-bit data (8BITMIME): an enclosed message with 8-bit text stays a
  // message. Otherwise it goes as application/octet-stream.
  bool eight_bit = true;
};

// Everything a build reads besides the attachment bytes.
struct MessageInput {
  std::string sender;           // the sending account's address
  std::vector<std::string> to;  // the version's To and Cc; Bcc never reaches here
  std::vector<std::string> cc;
  std::string subject;
  std::string body_text;
  std::optional<std::string> signature_text;  // the version's signature_snapshot
  std::string message_id;                     // the attempt's client_message_id
  UtcTime message_date;                       // the attempt's message_date
  std::string idempotency_key;                // the attempt's key, 64 hex digits
  std::vector<AttachmentSnapshot> attachments;  // by ascending position
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references_json;
  std::optional<std::string> signature_html;
  std::vector<SignatureImagePart> signature_images;
  std::optional<std::string> body_html;
  std::vector<SignatureImagePart> body_images;
  std::optional<std::string> quote_text;
  std::optional<std::string> quote_html;
  std::optional<std::string> brand_footer;
  MessageForm form;
};

// Where attachment bytes come from. read_verified answers the blob's bytes, or
// throws ValueError "附件 Blob 校验失败: {filename}" when the blob is missing or
// its size or digest differs from the snapshot.
class AttachmentSource {
 public:
  virtual ~AttachmentSource() = default;
  virtual Bytes read_verified(const AttachmentSnapshot& attachment) const = 0;
};

// The size and digest check of read_verified, for sources that hold the bytes.
void verify_attachment_bytes(const AttachmentSnapshot& attachment, const Bytes& content);

// RFC 5322's limit on one line of a message, without its CRLF.
inline constexpr std::size_t kMaxMessageLine = 998;

// The reply headers a draft would be built with, checked before the draft is
// frozen: a message identifier cannot be folded, so one too long for a header
// line is ValueError "邮件头 {In-Reply-To|References} 中的标识过长（{n} 个字符，最多 {max}）".
void check_reply_identifiers(const std::optional<std::string>& in_reply_to,
                             const std::optional<std::string>& references_json);

// The To and Cc headers a draft would be built with, checked before it is
// frozen: an address (or quoted name) cannot be folded, so one too long for a
// header line is ValueError "邮件头 {To|Cc} 的行超过 998 个字符"; an invalid
// address is "收件人地址无效: {address}".
void check_recipient_headers(const std::vector<std::string>& to, const std::vector<std::string>& cc);

class OutboundMimeBuilder {
 public:
  // Attachments read from the archive's blob store and verified against the
  // snapshot's key, size and digest.
  explicit OutboundMimeBuilder(const archive::BlobStore& blob_store);
  // Attachments read from any source (tests, tools).
  explicit OutboundMimeBuilder(const AttachmentSource& source);
  ~OutboundMimeBuilder();
  OutboundMimeBuilder(const OutboundMimeBuilder&) = delete;
  OutboundMimeBuilder& operator=(const OutboundMimeBuilder&) = delete;

  // The message bytes. ValueError for an attachment that does not verify, a
  // header value holding CR, LF or NUL, an address that cannot be written, an
  // attachment or image type without "/", a key that is not 64 hex digits, or
  // a header that would hold a line over kMaxMessageLine octets.
  Bytes build(const MessageInput& input) const;

 private:
  struct BlobStoreSource;
  std::unique_ptr<BlobStoreSource> owned_source_;
  const AttachmentSource* source_;
};

}  // namespace brevant::outbound
