#include "outbound/mime_builder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "archive/blob_store.h"
#include "outbound/brand_footer.h"
#include "outbound/html_escape.h"
#include "outbound/internal/header_writer.h"
#include "utils/crypto.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/unicode.h"

namespace brevant::outbound {
namespace {

using internal::HeaderLine;

constexpr std::string_view kBoundaryPrefix = "=_brevant_";
constexpr std::size_t kBoundaryKeyChars = 48;
// The Content-Disposition line cap the file-name rule works to.
constexpr std::size_t kMaxHeaderLine = 900;
// 900 - len("Content-Disposition: ") - len("attachment; filename=\"") - 12 - 1,
// rounded down to a multiple of 4: Base64 of at most 633 bytes per word.
constexpr std::size_t kFileNameBase64Piece = (kMaxHeaderLine - 21 - 22 - 12 - 1) / 4 * 4;
constexpr std::size_t kFileNameBytesPiece = kFileNameBase64Piece / 4 * 3;
constexpr std::size_t kBase64LineLength = 76;
constexpr std::size_t kMaxTextLine = 998;

// ---- checks -----------------------------------------------------------------

// Values copied into a header line must not start a new line or carry NUL:
// subjects and references come from incoming mail and from agents.
void refuse_line_breaks(std::string_view header, std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw ValueError("邮件头 " + std::string(header) + " 不能包含回车、换行或 NUL 字符");
  }
}

void check_key(std::string_view key) {
  bool ok = key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            });
  if (!ok) throw ValueError("幂等键必须是 64 位十六进制数字");
}

// "type/subtype" split at the first "/".
std::pair<std::string, std::string> split_type(std::string_view mime_type) {
  std::size_t slash = mime_type.find('/');
  if (slash == std::string_view::npos ||
      mime_type.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw ValueError("无效的 MIME 类型");
  }
  return {std::string(mime_type.substr(0, slash)), std::string(mime_type.substr(slash + 1))};
}

// ---- text helpers -----------------------------------------------------------

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Trailing white space removed, white space as str.strip() knows it.
std::string rstrip(std::string_view text) {
  std::u32string cps = unicode::to_u32(text);
  while (!cps.empty() && unicode::is_python_space(cps.back())) cps.pop_back();
  // Keep the original bytes: only whole trailing code points are dropped.
  std::string trimmed = unicode::from_u32(cps);
  if (unicode::is_valid_utf8(text)) return trimmed;
  // Invalid UTF-8 reads with U+FFFD; cut the original by ASCII white space only.
  std::size_t end = text.size();
  while (end > 0 && is_ascii_space(text[end - 1])) --end;
  return std::string(text.substr(0, end));
}

bool mime_is_blank(std::string_view text) { return rstrip(text).empty(); }

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Every LF, CR or CRLF as CRLF, ending with one.
std::string crlf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

std::string base64_lines(std::string_view raw) {
  std::string encoded = crypto::base64_encode(raw);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / kBase64LineLength * 2 + 2);
  for (std::size_t i = 0; i < encoded.size(); i += kBase64LineLength) {
    out.append(encoded, i, kBase64LineLength).append("\r\n");
  }
  return out;
}

// Whether CRLF lines can go as they are: no NUL, no line over 998 bytes, and
// ASCII only unless `eight_bit` (7bit, else 8bit).
bool fits_unencoded(std::string_view crlf_text, bool eight_bit) {
  std::size_t line = 0;
  for (std::size_t i = 0; i < crlf_text.size(); ++i) {
    auto c = static_cast<unsigned char>(crlf_text[i]);
    if (c == 0 || (c >= 0x80 && !eight_bit)) return false;
    if (c == '\r' && i + 1 < crlf_text.size() && crlf_text[i + 1] == '\n') {
      line = 0;
      ++i;
    } else if (++line > kMaxTextLine) {
      return false;
    }
  }
  return true;
}

std::string angle_form(std::string_view value) {
  std::string trimmed = unicode::trim(value);
  std::string_view rest = trimmed;
  while (!rest.empty() && (rest.front() == '<' || rest.front() == '>')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '<' || rest.back() == '>')) rest.remove_suffix(1);
  if (rest.empty()) return {};
  return "<" + std::string(rest) + ">";
}

std::vector<std::string> reference_chain(const std::optional<std::string>& references_json,
                                         const std::string& reply_target) {
  std::vector<std::string> chain;
  auto add = [&](const std::string& id) {
    if (!id.empty() && std::find(chain.begin(), chain.end(), id) == chain.end()) chain.push_back(id);
  };
  if (references_json) {
    if (auto parsed = json::parse(*references_json); parsed && parsed->is_array()) {
      for (const auto& item : *parsed) {
        // Only text items name a message.
        if (item.is_string()) add(angle_form(item.get<std::string>()));
      }
    }
  }
  add(reply_target);
  return chain;
}

// An identifier header line holds the name, ": " and at least one whole id.
void check_identifier(std::string_view header, std::string_view id) {
  const std::size_t max = kMaxMessageLine - header.size() - 2;
  if (id.size() > max)
    throw ValueError("邮件头 " + std::string(header) + " 中的标识过长（" + std::to_string(id.size()) + " 个字符，最多 " +
                     std::to_string(max) + "）");
}

// Every line of a built header block fits the message line limit: the last
// guard for a value no rule above could fold.
void check_line_lengths(std::string_view headers) {
  std::size_t start = 0;
  while (start < headers.size()) {
    std::size_t end = headers.find("\r\n", start);
    if (end == std::string_view::npos) end = headers.size();
    if (end - start > kMaxMessageLine) {
      std::string_view line = headers.substr(start, end - start);
      std::string name(line.substr(0, std::min(line.find(':'), std::size_t{40})));
      throw ValueError("邮件头 " + name + " 的行超过 " + std::to_string(kMaxMessageLine) + " 个字符");
    }
    start = end + 2;
  }
}

std::string rfc5322_date(UtcTime t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::weekday wd{day};
  std::chrono::hh_mm_ss tod{std::chrono::floor<std::chrono::seconds>(t - day)};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d +0000", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()));
  return buf;
}

// ---- the two faces ----------------------------------------------------------

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

std::string plain_face(const MessageInput& in) {
  std::string quote = in.quote_text.value_or("");
  if (!quote.empty() && quote.front() != '\n' && quote.front() != '\r') quote = "\n\n" + quote;

  std::string text;
  if (present(in.signature_text)) {
    std::string body = rstrip(in.body_text);
    text = body.empty() ? *in.signature_text : body + "\n\n-- \n" + *in.signature_text;
  } else {
    text = in.body_text;
  }
  if (present(in.brand_footer)) {
    text = mime_is_blank(text) ? *in.brand_footer : rstrip(text) + "\n\n-- \n" + *in.brand_footer;
  }
  return text + quote;
}

// Escaped text with each line break as "<br>" and a line feed, in a div;
// nothing for an empty text.
std::string text_as_html_div(std::string_view text) {
  std::string escaped = html_escape(text);
  if (escaped.empty()) return {};
  escaped = replace_all(replace_all(escaped, "\r\n", "\n"), "\n", "<br>\n");
  return "<div>" + escaped + "</div>";
}

bool has_html_face(const MessageInput& in) { return present(in.signature_html) || present(in.body_html); }

std::string html_face(const MessageInput& in) {
  std::string body = present(in.body_html) ? "<div>" + *in.body_html + "</div>"
                                           : text_as_html_div(in.body_text);
  std::string separator = !body.empty() && present(in.signature_html) ? "<hr>" : "";
  std::string signature = in.signature_html.value_or("");
  std::string footer = present(in.brand_footer) ? brand_footer_html(*in.brand_footer) : "";
  std::string quote = present(in.quote_html) ? "<blockquote>" + *in.quote_html + "</blockquote>"
                                             : text_as_html_div(in.quote_text.value_or(""));
  return "<html><body>" + body + separator + signature + footer + quote + "</body></html>";
}

// ---- the part tree ----------------------------------------------------------

struct Part {
  std::string content_type;          // "type/subtype"
  std::vector<std::string> params;   // e.g. "charset=utf-8"
  std::vector<std::string> headers;  // further header lines, CRLF included
  std::string body;                  // encoded body of a leaf, CRLF line ends
  std::vector<Part> children;        // a multipart's parts
  std::string boundary;
  bool multipart() const { return content_type.starts_with("multipart/"); }
};

Part text_part(std::string_view subtype, std::string_view text) {
  Part part;
  part.content_type = "text/" + std::string(subtype);
  part.params = {"charset=utf-8"};
  std::string crlf = crlf_lines(text);
  if (fits_unencoded(crlf, false)) {
    part.headers.push_back("Content-Transfer-Encoding: 7bit\r\n");
    part.body = std::move(crlf);
  } else {
    part.headers.push_back("Content-Transfer-Encoding: base64\r\n");
    part.body = base64_lines(crlf);
  }
  return part;
}

Part binary_part(std::string_view mime_type, const Bytes& content) {
  auto [main_type, sub_type] = split_type(mime_type);
  Part part;
  part.content_type = main_type + "/" + sub_type;
  part.headers.push_back("Content-Transfer-Encoding: base64\r\n");
  part.body = base64_lines(content.view());
  return part;
}

// "rfc822" of "RFC822; x=y": the subtype without parameters, lower-cased.
std::string bare_lower(std::string_view subtype) {
  return unicode::ascii_lower(unicode::ascii_trim(subtype.substr(0, subtype.find(';'))));
}

// An attachment's part. Every attachment used to go as Base64, and for two
// kinds that was a mistake of ours, mended here. An enclosed message
// (message/rfc822 and its kin: a forwarded mail, an attached .eml) is read by
// receivers only as lines of text, so Base64 left them a message without
// headers: it goes as its own lines, with 8-bit text only where the server
// takes 8-bit data, and else as an opaque file. A multipart type describes a
// structure that the file's bytes are not (a Base64 leaf with a boundary
// parameter): such a file goes as an opaque file. Every other attachment is
// Base64 as before, byte for byte.
Part attachment_part(std::string_view mime_type, const Bytes& content, const MessageForm& form) {
  auto [main_type, sub_type] = split_type(mime_type);
  const std::string main_lower = unicode::ascii_lower(unicode::ascii_trim(main_type));
  const std::string sub_lower = bare_lower(sub_type);
  if (main_lower == "multipart") return binary_part("application/octet-stream", content);
  // message/global is the one message type that may be Base64 itself.
  if (main_lower != "message" || sub_lower == "global") return binary_part(mime_type, content);
  std::string lines = crlf_lines(content.view());
  const bool seven_bit = fits_unencoded(lines, false);
  if (!seven_bit && !(sub_lower == "rfc822" && form.eight_bit && fits_unencoded(lines, true))) {
    return binary_part("application/octet-stream", content);
  }
  Part part;
  part.content_type = main_type + "/" + sub_type;
  part.headers.push_back(seven_bit ? "Content-Transfer-Encoding: 7bit\r\n" : "Content-Transfer-Encoding: 8bit\r\n");
  part.body = std::move(lines);
  return part;
}

Part multipart(std::string_view subtype, std::vector<Part> children) {
  Part part;
  part.content_type = "multipart/" + std::string(subtype);
  part.children = std::move(children);
  return part;
}

// Boundaries by depth-first number: the key's first 48 characters for part 0,
// shortened to make room for "_n" for part n.
void pin_boundaries(Part& part, const std::string& key, std::size_t& number) {
  std::size_t n = number++;
  if (part.multipart()) {
    if (n == 0) {
      part.boundary = std::string(kBoundaryPrefix) + key.substr(0, kBoundaryKeyChars);
    } else {
      std::string suffix = "_" + std::to_string(n);
      part.boundary = std::string(kBoundaryPrefix) +
                      key.substr(0, kBoundaryKeyChars - suffix.size()) + suffix;
    }
  }
  for (auto& child : part.children) pin_boundaries(child, key, number);
}

std::string content_type_header(const Part& part) {
  HeaderLine line("Content-Type");
  std::vector<std::string> atoms{part.content_type};
  for (const auto& p : part.params) atoms.push_back(p);
  if (part.multipart()) atoms.push_back("boundary=\"" + part.boundary + "\"");
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    line.add_atom(" ", i + 1 < atoms.size() ? atoms[i] + ";" : atoms[i]);
  }
  return line.finish();
}

void serialise(const Part& part, std::string& out) {
  out += content_type_header(part);
  for (const auto& h : part.headers) out += h;
  out += "\r\n";
  if (!part.multipart()) {
    out += part.body;
    return;
  }
  for (const auto& child : part.children) {
    out.append("--").append(part.boundary).append("\r\n");
    serialise(child, out);
    out += "\r\n";
  }
  out.append("--").append(part.boundary).append("--\r\n");
}

// The Content-Disposition value of an attachment, written as built (never
// refolded): a quoted ASCII name, or the name's UTF-8 as encoded words of at
// most 844 Base64 characters each, cut only between whole UTF-8 sequences.
std::string disposition_value(std::string_view filename) {
  std::string name;
  for (char c : filename) {
    if (c != '"' && c != '\\' && c != '\r' && c != '\n') name += c;
  }
  bool ascii = std::all_of(name.begin(), name.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // A quoted name cannot be folded: one too long for a message line goes the
  // way of a non-ASCII name, as encoded words on lines of their own.
  if (ascii && 21 + 22 + name.size() + 1 <= kMaxMessageLine) return "attachment; filename=\"" + name + "\"";
  std::string words;
  std::size_t pos = 0;
  while (pos < name.size()) {
    std::size_t take = 0;
    while (pos + take < name.size()) {
      std::size_t next = internal::utf8_sequence_length(name, pos + take);
      if (take + next > kFileNameBytesPiece) break;
      take += next;
    }
    if (!words.empty()) words += "\r\n ";
    words += internal::encoded_word(std::string_view(name).substr(pos, take));
    pos += take;
  }
  return "attachment; filename=\"" + words + "\"";
}

}  // namespace

void check_reply_identifiers(const std::optional<std::string>& in_reply_to,
                             const std::optional<std::string>& references_json) {
  const std::string reply_target = angle_form(in_reply_to.value_or(""));
  if (reply_target.empty()) return;  // without a reply target no reply header is written
  check_identifier("In-Reply-To", reply_target);
  for (const auto& id : reference_chain(references_json, reply_target)) check_identifier("References", id);
}

void check_recipient_headers(const std::vector<std::string>& to, const std::vector<std::string>& cc) {
  for (const auto& a : to) refuse_line_breaks("To", a);
  for (const auto& a : cc) refuse_line_breaks("Cc", a);
  // Built as the message will be, so the check cannot drift from the builder.
  std::string head = internal::address_header("To", to, "收件人地址无效: ");
  if (!cc.empty()) head += internal::address_header("Cc", cc, "收件人地址无效: ");
  check_line_lengths(head);
}

void verify_attachment_bytes(const AttachmentSnapshot& attachment, const Bytes& content) {
  if (static_cast<std::int64_t>(content.size()) != attachment.size ||
      crypto::sha256_hex(content.view()) != attachment.sha256) {
    throw ValueError("附件 Blob 校验失败: " + attachment.filename);
  }
}

SignatureImagePart load_signature_image_part(const std::filesystem::path& root,
                                             const SignatureImageRef& ref) {
  return SignatureImagePart{ref.cid, ref.filename, ref.mime_type,
                            load_signature_image_bytes(root, ref)};
}

struct OutboundMimeBuilder::BlobStoreSource final : AttachmentSource {
  explicit BlobStoreSource(const archive::BlobStore& s) : store(s) {}
  Bytes read_verified(const AttachmentSnapshot& a) const override {
    auto refused = [&] { return ValueError("附件 Blob 校验失败: " + a.filename); };
    try {
      archive::BlobReader reader = store.open(a.relative_key);
      // A blob of another size is refused before it is read whole.
      if (reader.size() != a.size) throw refused();
      Bytes content = reader.read_all();
      verify_attachment_bytes(a, content);
      return content;
    } catch (const NotFoundError&) {
      throw refused();
    }
  }
  const archive::BlobStore& store;
};

OutboundMimeBuilder::OutboundMimeBuilder(const archive::BlobStore& blob_store)
    : owned_source_(std::make_unique<BlobStoreSource>(blob_store)), source_(owned_source_.get()) {}

OutboundMimeBuilder::OutboundMimeBuilder(const AttachmentSource& source) : source_(&source) {}

OutboundMimeBuilder::~OutboundMimeBuilder() = default;

Bytes OutboundMimeBuilder::build(const MessageInput& in) const {
  // Everything that can be refused is checked before any blob is read.
  check_key(in.idempotency_key);
  refuse_line_breaks("From", in.sender);
  for (const auto& a : in.to) refuse_line_breaks("To", a);
  for (const auto& a : in.cc) refuse_line_breaks("Cc", a);
  refuse_line_breaks("Subject", in.subject);
  std::string message_id = angle_form(in.message_id);
  refuse_line_breaks("Message-ID", message_id);
  std::string reply_target = angle_form(in.in_reply_to.value_or(""));
  refuse_line_breaks("In-Reply-To", reply_target);
  check_identifier("In-Reply-To", reply_target);
  std::vector<std::string> references;
  if (!reply_target.empty()) {
    references = reference_chain(in.references_json, reply_target);
    for (const auto& id : references) {
      refuse_line_breaks("References", id);
      check_identifier("References", id);
    }
  }
  for (const auto* images : {&in.signature_images, &in.body_images}) {
    for (const auto& image : *images) {
      refuse_line_breaks("Content-ID", image.cid);
      split_type(image.mime_type);
    }
  }
  for (const auto& a : in.attachments) {
    // The file-name rule drops CR and LF; NUL would still reach the header.
    if (a.filename.find('\0') != std::string::npos) refuse_line_breaks("Content-Disposition", a.filename);
    split_type(a.mime_type);
  }

  std::string head;
  const bool ascii_only = !in.form.utf8_addresses;
  head += internal::address_header("From", {in.sender}, "发件人地址无效: ", ascii_only);
  head += internal::address_header("To", in.to, "收件人地址无效: ", ascii_only);
  if (!in.cc.empty()) head += internal::address_header("Cc", in.cc, "收件人地址无效: ", ascii_only);
  head += internal::unstructured_header("Subject", in.subject);
  head += "Date: " + rfc5322_date(in.message_date) + "\r\n";
  head += internal::identifier_header("Message-ID", message_id);
  if (present(in.brand_footer)) head += "X-Mailer: Brevant\r\n";
  if (!reply_target.empty()) {
    head += internal::identifier_header("In-Reply-To", reply_target);
    std::string joined;
    for (const auto& id : references) joined += (joined.empty() ? "" : " ") + id;
    head += internal::identifier_header("References", joined);
  }

  check_line_lengths(head);
  std::vector<std::string> dispositions;
  for (const auto& a : in.attachments) {
    dispositions.push_back("Content-Disposition: " + disposition_value(a.filename) + "\r\n");
    check_line_lengths(dispositions.back());
  }

  Part content = text_part("plain", plain_face(in));
  if (has_html_face(in)) {
    Part html = text_part("html", html_face(in));
    std::string referenced = in.body_html.value_or("") + in.signature_html.value_or("");
    std::vector<Part> related;
    for (const auto* images : {&in.signature_images, &in.body_images}) {
      for (const auto& image : *images) {
        if (referenced.find("cid:" + image.cid) == std::string::npos) continue;
        Part part = binary_part(image.mime_type, image.content);
        part.headers.push_back("Content-ID: " + image.content_id() + "\r\n");
        part.headers.push_back("Content-Disposition: inline\r\n");
        related.push_back(std::move(part));
      }
    }
    if (!related.empty()) {
      related.insert(related.begin(), std::move(html));
      html = multipart("related", std::move(related));
    }
    std::vector<Part> faces;
    faces.push_back(std::move(content));
    faces.push_back(std::move(html));
    content = multipart("alternative", std::move(faces));
  }
  if (!in.attachments.empty()) {
    std::vector<Part> mixed;
    mixed.push_back(std::move(content));
    for (std::size_t i = 0; i < in.attachments.size(); ++i) {
      const auto& a = in.attachments[i];
      Bytes bytes = source_->read_verified(a);
      Part part = attachment_part(a.mime_type, bytes, in.form);
      part.headers.push_back(std::move(dispositions[i]));
      mixed.push_back(std::move(part));
    }
    content = multipart("mixed", std::move(mixed));
  }
  std::size_t number = 0;
  pin_boundaries(content, in.idempotency_key, number);

  std::string out = std::move(head);
  out += "MIME-Version: 1.0\r\n";
  serialise(content, out);
  return Bytes(std::move(out));
}

}  // namespace brevant::outbound
