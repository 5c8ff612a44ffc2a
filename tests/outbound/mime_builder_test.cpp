/*
 * Pins the exact bytes OutboundMimeBuilder writes for a MessageInput: headers, text and HTML
 * faces, inline images, attachments, boundaries and refusals. A typical test takes base_input(),
 * changes the fields it is about, calls build, and cuts the resulting string apart with
 * header_field, body_of, part_body or boundaries before comparing. Refusals go through error_of,
 * which yields the exception as text, so the wording of the messages is pinned as well. Attachment
 * content comes from a MemoryBlobs, whose read counter shows whether a refusal came before any
 * blob was touched; the last test runs the same path against a real BlobStore on disk.
 */
#include <gtest/gtest.h>

#include "mime_test_support.h"
#include "outbound/brand_footer.h"
#include "outbound/internal/header_writer.h"
#include "support/errors.h"
#include "utils/crypto.h"
#include "utils/unicode.h"

namespace brevant::outbound {
namespace {
using namespace test_support;

using test::error_of;

// Returns the message by value, so the string outlives the temporary builder and the message
// object it came from. The source has to live only for the duration of the call.
std::string build(const MessageInput& in, const AttachmentSource& source) {
  return OutboundMimeBuilder(source).build(in).storage();
}

// For inputs without attachments: the blob source is empty, so there is nothing to look up in it.
std::string build(const MessageInput& in) {
  MemoryBlobs none;
  return build(in, none);
}

// Base64 body lines decoded.
std::string unbase64(const std::string& body) {
  // The encoder wraps its output into lines, so the breaks are taken out first and the decoder
  // gets one unbroken run.
  std::string joined;
  for (char c : body) {
    if (c != '\r' && c != '\n') joined += c;
  }
  return crypto::base64_decode(joined);
}

// Collects boundary values in the order they appear. A container's header comes before its parts,
// so index 0 is the outermost multipart and later entries are nested deeper. The whole text is
// searched, so a boundary parameter inside an enclosed part would be counted too.
std::vector<std::string> boundaries(const std::string& message) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = message.find("boundary=\"", at)) != std::string::npos) {
    // Steps over the ten characters of the search text, so that the value starts at the position
    // and the next quote ends it.
    at += 10;
    out.push_back(message.substr(at, message.find('"', at) - at));
  }
  return out;
}

// Every line ends in CRLF, with no bare CR or LF anywhere.
bool only_crlf(const std::string& message) {
  // Each CR must be followed by LF and each LF preceded by CR. The index tests come first in both
  // conditions, so a CR at the very end or an LF at the very start is reported instead of reading
  // out of range. An empty message fails at the final ends_with.
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\r' && (i + 1 >= message.size() || message[i + 1] != '\n')) return false;
    if (message[i] == '\n' && (i == 0 || message[i - 1] != '\r')) return false;
  }
  return message.ends_with("\r\n");
}

// Compares the whole header block as one string, so an extra, missing or reordered field fails,
// not just a wrong value. The reply target is given without brackets and comes out with them, and
// with no stored references it forms the References chain alone.
TEST(MimeBuilder, HeadersComeInTheirOrderAndNoOthers) {
  MessageInput in = base_input();
  in.cc = {"carol@example.net"};
  in.brand_footer = "footer";
  in.in_reply_to = "x@y";
  std::string head = headers_of(build(in));
  EXPECT_EQ(head,
            "From: me@example.com\r\n"
            "To: alice@example.org\r\n"
            "Cc: carol@example.net\r\n"
            "Subject: Lunch tomorrow\r\n"
            "Date: Tue, 15 Dec 2026 03:30:55 +0000\r\n"
            "Message-ID: <brevant-6b1f0c2e9d8a4f3b8e7d6c5b4a392817@example.com>\r\n"
            "X-Mailer: Brevant\r\n"
            "In-Reply-To: <x@y>\r\n"
            "References: <x@y>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 7bit\r\n");

  // Bcc-only versions: an empty To and no Cc.
  MessageInput bcc_only = base_input();
  bcc_only.to.clear();
  std::string message = build(bcc_only);
  // With no recipients the To field is still written, with nothing after the colon, whereas Cc is
  // left out entirely. X-Mailer is missing here too; it appeared above, where a brand footer was
  // set.
  EXPECT_EQ(header_field(message, "To"), "To:\r\n");
  EXPECT_EQ(header_field(message, "Cc"), "");
  EXPECT_EQ(header_field(message, "X-Mailer"), "");
}

// The cases cover a leap day, a one-digit day and hour that need a leading zero, and a time just
// before midnight on New Year's Eve. In that one, 23:59:59.999999 stays 23:59:59 in 1999: the
// fraction is cut off, since rounding would move the date into the next year.
TEST(MimeBuilder, DateIsEnglishUtcWithTwoDigitFields) {
  using namespace std::chrono;
  struct Case {
    UtcTime t;
    std::string expected;
  };
  const Case cases[] = {
      {UtcTime(sys_days(year(2024) / February / 29)), "Thu, 29 Feb 2024 00:00:00 +0000"},
      {UtcTime(sys_days(year(1999) / December / 31) + hours(23) + minutes(59) + seconds(59) +
               microseconds(999999)),
       "Fri, 31 Dec 1999 23:59:59 +0000"},
      {UtcTime(sys_days(year(2031) / July / 6) + hours(7) + minutes(5) + seconds(9)),
       "Sun, 06 Jul 2031 07:05:09 +0000"},
  };
  for (const auto& c : cases) {
    MessageInput in = base_input();
    in.message_date = c.t;
    EXPECT_EQ(header_field(build(in), "Date"), "Date: " + c.expected + "\r\n");
  }
}

// The target is trimmed, stripped of any brackets and given exactly one pair, so both " t@x " and
// "<<t@x>>" become <t@x>. Stored references get the same treatment before duplicates are compared,
// which is why "<a@x>" and "a@x" count as one. The target is appended only if the list does not
// already hold it.
TEST(MimeBuilder, ReplyTargetAndReferenceChain) {
  struct Case {
    // An absent target and one that is empty after trimming, such as " <> ", must both suppress
    // the two headers.
    std::optional<std::string> in_reply_to;
    std::optional<std::string> references_json;
    std::string in_reply_to_header;
    std::string references_header;
  };
  const Case cases[] = {
      // Brackets added; the target keeps its earlier place and is not repeated.
      {" t@x ", R"(["<a@x>", "t@x", "b@x"])", "In-Reply-To: <t@x>\r\n",
       "References: <a@x> <t@x> <b@x>\r\n"},
      // Not JSON, or not a list: the chain is the target alone.
      {"<<t@x>>", "not json [", "In-Reply-To: <t@x>\r\n", "References: <t@x>\r\n"},
      {"t@x", R"({"a": "b@x"})", "In-Reply-To: <t@x>\r\n", "References: <t@x>\r\n"},
      // Empty items and duplicates dropped, the target appended last.
      {"t@x", R"(["", "<>", "a@x", "<a@x>"])", "In-Reply-To: <t@x>\r\n",
       "References: <a@x> <t@x>\r\n"},
      // No reply target: neither header, whatever the references say.
      {" <> ", R"(["a@x"])", "", ""},
      {std::nullopt, R"(["a@x"])", "", ""},
  };
  for (const auto& c : cases) {
    MessageInput in = base_input();
    in.in_reply_to = c.in_reply_to;
    in.references_json = c.references_json;
    std::string message = build(in);
    EXPECT_EQ(header_field(message, "In-Reply-To"), c.in_reply_to_header);
    EXPECT_EQ(header_field(message, "References"), c.references_header);
  }

  // A long chain folds between identifiers.
  MessageInput in = base_input();
  in.in_reply_to = "t@x";
  std::string refs = "[";
  // Builds the JSON list by hand, with a comma before each item but the first. Each identifier is
  // 20 letters plus "@example.org", 34 characters once bracketed, so six of them and the target
  // come to over 200 characters and cannot share one header line.
  for (int i = 0; i < 6; ++i) refs += (i ? ", \"" : "\"") + std::string(20, 'a' + i) + "@example.org\"";
  in.references_json = refs + "]";
  std::string field = header_field(build(in), "References");
  // A fold directly before an opening bracket shows that the break falls between identifiers. One
  // inside an identifier would corrupt it for the receiver.
  EXPECT_NE(field.find("\r\n <"), std::string::npos);
  // Walks the field line by line; end - start is the line length without its CRLF, which is what
  // the limit applies to.
  for (std::size_t start = 0, end; (end = field.find("\r\n", start)) != std::string::npos; start = end + 2) {
    EXPECT_LE(end - start, internal::kHeaderLineLength);
  }
}

// The pieces are joined in the order body, signature, footer, quote. The "-- " separator goes in
// front of a signature or footer only when some text precedes it, so a footer on an empty body
// stands alone. However little there is, the text ends in one CRLF: an empty body with an empty
// signature still gives a single line break.
TEST(MimeBuilder, PlainFaceJoinsBodySignatureFooterAndQuote) {
  struct Case {
    std::string body;
    std::optional<std::string> signature;
    std::optional<std::string> footer;
    std::optional<std::string> quote;
    std::string expected;
  };
  const Case cases[] = {
      {"Hi", std::nullopt, std::nullopt, std::nullopt, "Hi\r\n"},
      // Trailing blank lines trimmed before the separator.
      {"Hi\n\n \n", "Me", std::nullopt, std::nullopt, "Hi\r\n\r\n-- \r\nMe\r\n"},
      // An empty body gives the signature alone, without the separator.
      {" \n", "Me", std::nullopt, std::nullopt, "Me\r\n"},
      {"", "", std::nullopt, std::nullopt, "\r\n"},
      {"Hi\n", "Me", "Foot", std::nullopt, "Hi\r\n\r\n-- \r\nMe\r\n\r\n-- \r\nFoot\r\n"},
      {"", std::nullopt, "Foot", std::nullopt, "Foot\r\n"},
      {"Hi\n", std::nullopt, "Foot", std::nullopt, "Hi\r\n\r\n-- \r\nFoot\r\n"},
      // A quote gets two line feeds unless it starts with a line break itself.
      {"Hi", std::nullopt, std::nullopt, "> q", "Hi\r\n\r\n> q\r\n"},
      {"Hi", std::nullopt, std::nullopt, "\n> q", "Hi\r\n> q\r\n"},
      {"Hi", std::nullopt, std::nullopt, "\r> q", "Hi\r\n> q\r\n"},
      // Every line break becomes CRLF before encoding.
      {"a\rb\nc\r\nd", std::nullopt, std::nullopt, std::nullopt, "a\r\nb\r\nc\r\nd\r\n"},
  };
  for (const auto& c : cases) {
    MessageInput in = base_input();
    in.body_text = c.body;
    in.signature_text = c.signature;
    in.brand_footer = c.footer;
    in.quote_text = c.quote;
    // An HTML quote alone must not bring about an HTML face. It is set in each case, and the check
    // for "multipart" below proves that the message stays a single plain part.
    in.quote_html = "<p>not sent without an HTML face</p>";
    std::string message = build(in);
    EXPECT_EQ(body_of(message), c.expected) << c.body;
    EXPECT_EQ(message.find("multipart"), std::string::npos);
  }
}

TEST(MimeBuilder, NonAsciiFacesAreBase64OfCrlfText) {
  MessageInput in = base_input();
  // Mixes LF and CR on purpose. After decoding, both appear as CRLF, so line breaks are normalised
  // before the Base64 step; afterwards they would be hidden inside the encoded text.
  in.body_text = "你好\n世界\r第三行";
  in.body_html = "<p>你好</p>";
  std::string message = build(in);
  std::string plain = part_body(message, "Content-Type: text/plain");
  std::string html = part_body(message, "Content-Type: text/html");
  EXPECT_EQ(unbase64(plain), "你好\r\n世界\r\n第三行\r\n");
  EXPECT_EQ(unbase64(html), "<html><body><div><p>你好</p></div></body></html>\r\n");

  // An ASCII face with a line over 998 bytes is not 7bit either.
  in.body_text = std::string(999, 'a');
  message = build(in);
  EXPECT_EQ(unbase64(part_body(message, "Content-Type: text/plain")),
            std::string(999, 'a') + "\r\n");
  // The 999-byte line may not go out raw, so it must have been wrapped by Base64. Checking the
  // entire message, headers included, shows that no long line is left anywhere. ASSERT ends the
  // test at the first bad line.
  for (std::size_t start = 0, end; (end = message.find("\r\n", start)) != std::string::npos; start = end + 2) {
    ASSERT_LE(end - start, 78u);
  }
}

// The HTML face is the body in a div, a rule, the signature, the footer, then the quote. The rule
// appears only between a body and a signature that are both present. An HTML quote goes into a
// blockquote and replaces the plain quote in this face; with only a plain quote, that text is
// escaped and put in a div.
TEST(MimeBuilder, HtmlFacePieces) {
  struct Case {
    std::string body_text;
    std::optional<std::string> body_html;
    // An HTML signature is enough to create the HTML face. A plain body is then escaped, and each
    // of its line breaks becomes <br> plus CRLF.
    std::optional<std::string> signature_html;
    std::optional<std::string> footer;
    std::optional<std::string> quote_text;
    std::optional<std::string> quote_html;
    std::string inner;
  };
  // The expected footer comes from the production function, so this test pins where the footer
  // stands and leaves its markup free to change.
  const std::string footer_html = brand_footer_html("F");
  const Case cases[] = {
      // An HTML signature on a plain body: the escaped body, <hr>, the signature.
      {"a<b\r\nc\n", std::nullopt, "<p>S</p>", std::nullopt, std::nullopt, std::nullopt,
       "<div>a&lt;b<br>\r\nc<br>\r\n</div><hr><p>S</p>"},
      // An HTML body without signature: no <hr>.
      {"x", "<p>B</p>", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "<div><p>B</p></div>"},
      // An empty body: no div and no <hr>.
      {"", std::nullopt, "<p>S</p>", std::nullopt, std::nullopt, std::nullopt, "<p>S</p>"},
      {"", std::nullopt, "<p>S</p>", "F", "q & a", std::nullopt,
       "<p>S</p>" + footer_html + "<div>q &amp; a</div>"},
      {"x", "<p>B</p>", "<p>S</p>", std::nullopt, "plain quote", "<p>Q</p>",
       "<div><p>B</p></div><hr><p>S</p><blockquote><p>Q</p></blockquote>"},
  };
  for (const auto& c : cases) {
    MessageInput in = base_input();
    in.body_text = c.body_text;
    in.body_html = c.body_html;
    in.signature_html = c.signature_html;
    in.brand_footer = c.footer;
    in.quote_text = c.quote_text;
    in.quote_html = c.quote_html;
    std::string message = build(in);
    EXPECT_EQ(part_body(message, "Content-Type: text/html"),
              "<html><body>" + c.inner + "</body></html>\r\n");
  }
}

TEST(MimeBuilder, ImagesAreAttachedOnlyWhenReferenced) {
  SignatureImagePart logo = image("logo");
  SignatureImagePart chart = image("chart");
  SignatureImagePart stray = image("stray");
  // Counts occurrences, moving on by one character after each hit so that overlapping matches are
  // counted as well.
  auto count = [](const std::string& message, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = message.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };

  MessageInput in = base_input();
  in.signature_html = "<img src=\"cid:" + logo.cid + "\">";
  in.body_html = "<img src=\"cid:" + chart.cid + "\">";
  // The logo is in both snapshots: attached twice. The stray image is in neither HTML.
  in.signature_images = {logo, stray};
  // The body snapshot holds the logo although only the signature HTML refers to it, and it is
  // still attached. References are therefore looked up in the assembled HTML face, not separately
  // in the piece an image belongs to.
  in.body_images = {chart, logo};
  std::string message = build(in);
  EXPECT_EQ(count(message, "Content-ID: <" + logo.cid + ">\r\n"), 2u);
  EXPECT_EQ(count(message, "Content-ID: <" + chart.cid + ">\r\n"), 1u);
  EXPECT_EQ(count(message, stray.cid), 0u);
  // Two logos and one chart make three inline parts. None carries a file name, as the next check
  // shows.
  EXPECT_EQ(count(message, "Content-Disposition: inline\r\n"), 3u);
  EXPECT_EQ(count(message, "filename"), 0u);
  // Signature images first, then body images.
  EXPECT_LT(message.find(logo.cid + ">"), message.find(chart.cid + ">"));

  // Without an HTML face images are never attached.
  MessageInput plain = base_input();
  plain.signature_images = {logo};
  // The text "cid:..." in a plain body is not a reference, because there is no HTML face that
  // could show the image.
  plain.body_text = "cid:" + logo.cid;
  EXPECT_EQ(build(plain).find("Content-ID"), std::string::npos);

  // Referenced images but none in the snapshots: no related part.
  MessageInput unresolved = base_input();
  unresolved.body_html = "<img src=\"cid:" + logo.cid + "\">";
  EXPECT_EQ(build(unresolved).find("multipart/related"), std::string::npos);
}

// Boundaries derive from the idempotency key and the nesting, not from chance, so building the
// same input twice gives the same bytes. The outermost container uses 48 key digits. Nested ones
// use 46 digits and a two-character suffix, which keeps the length equal.
TEST(MimeBuilder, BoundariesArePinnedByTheKey) {
  const std::string key = kKey;
  const std::string prefix = "=_brevant_";
  MemoryBlobs blobs;
  AttachmentSnapshot file = blobs.add("a.txt", "text/plain", Bytes(std::string("abc")));
  SignatureImagePart logo = image("logo");

  MessageInput plain = base_input();
  EXPECT_TRUE(boundaries(build(plain, blobs)).empty());

  MessageInput mixed = base_input();
  mixed.attachments = {file};
  EXPECT_EQ(boundaries(build(mixed, blobs)), std::vector<std::string>{prefix + key.substr(0, 48)});

  MessageInput alt = base_input();
  alt.body_html = "<p>x</p>";
  EXPECT_EQ(boundaries(build(alt, blobs)), std::vector<std::string>{prefix + key.substr(0, 48)});

  MessageInput related = alt;
  related.body_html = "<img src=\"cid:" + logo.cid + "\">";
  related.body_images = {logo};
  // The related part takes the suffix _2 when the alternative part is outermost. It becomes _3
  // once attachments add a mixed container around both, and the alternative part then takes _1.
  EXPECT_EQ(boundaries(build(related, blobs)),
            (std::vector<std::string>{prefix + key.substr(0, 48), prefix + key.substr(0, 46) + "_2"}));

  MessageInput alt_mixed = alt;
  alt_mixed.attachments = {file};
  EXPECT_EQ(boundaries(build(alt_mixed, blobs)),
            (std::vector<std::string>{prefix + key.substr(0, 48), prefix + key.substr(0, 46) + "_1"}));

  MessageInput all = related;
  // The same file twice is allowed and adds no container: three boundaries remain, for mixed,
  // alternative and related.
  all.attachments = {file, file};
  std::vector<std::string> b = boundaries(build(all, blobs));
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0], prefix + key.substr(0, 48));
  EXPECT_EQ(b[1], prefix + key.substr(0, 46) + "_1");
  EXPECT_EQ(b[2], prefix + key.substr(0, 46) + "_3");
  // 10 prefix characters plus 48 make 58, and so do 10 + 46 + 2 for the nested ones.
  for (const auto& boundary : b) EXPECT_EQ(boundary.size(), 58u);
  std::string message = build(all, blobs);
  EXPECT_TRUE(only_crlf(message));
  // This message comes from a second build, yet it ends with the closing line of the boundary
  // found in the first. That holds only because boundaries repeat from build to build.
  EXPECT_TRUE(message.ends_with("--" + b[0] + "--\r\n"));

  // Another key, other boundaries; the rest of the message is the same.
  MessageInput other = all;
  other.idempotency_key = std::string(64, '0');
  std::string rebuilt = build(other, blobs);
  EXPECT_NE(rebuilt, message);
  EXPECT_EQ(boundaries(rebuilt)[2], prefix + std::string(46, '0') + "_3");
}

TEST(MimeBuilder, AttachmentsAreBase64At76ColumnsWithDispositionLast) {
  MemoryBlobs blobs;
  std::string raw;
  // Every byte value from 0 to 255 occurs once, so CR, LF and NUL in a file are shown to survive
  // unchanged.
  for (int i = 0; i < 256; ++i) raw += static_cast<char>(i);
  AttachmentSnapshot file = blobs.add("bin.dat", "application/octet-stream", Bytes(raw));
  AttachmentSnapshot empty = blobs.add("empty.txt", "text/plain", Bytes());
  MessageInput in = base_input();
  in.attachments = {file, empty};
  std::string message = build(in, blobs);
  std::string part = part_body(message, "Content-Type: application/octet-stream");
  EXPECT_EQ(unbase64(part), raw);
  std::size_t lines = 0;
  for (std::size_t start = 0, end; (end = part.find("\r\n", start)) != std::string::npos; start = end + 2) {
    EXPECT_LE(end - start, 76u);
    // Counts only full lines. Together with the upper bound this proves that lines are filled to
    // 76 columns before they break, rather than merely kept short.
    if (end - start == 76) ++lines;
  }
  EXPECT_EQ(lines, 4u);  // 344 Base64 characters: four full lines and one of 40
  EXPECT_NE(message.find("Content-Type: application/octet-stream\r\n"
                         "Content-Transfer-Encoding: base64\r\n"
                         "Content-Disposition: attachment; filename=\"bin.dat\"\r\n\r\n"),
            std::string::npos);
  // An empty file still gets its part: the first CRLF ends the header, the second is the blank
  // line, and the third belongs to the delimiter that follows, with no content between them.
  EXPECT_NE(message.find("filename=\"empty.txt\"\r\n\r\n\r\n--"), std::string::npos);
}

// A forwarded mail or an attached .eml stays a message the receiver can open:
// never Base64, 8-bit only where the server takes it, else an opaque file. A
// declared multipart type never reaches a leaf.
TEST(MimeBuilder, EnclosedMessagesGoAsTextAndMultipartTypesAsFiles) {
  // Written with bare LF so that the conversion to CRLF shows in the expected body. The UTF-8
  // message below already has CRLF and must pass through byte for byte.
  const std::string ascii_eml = "From: a@x.test\nSubject: Original\n\nHello\n.dot line\n";
  const std::string utf8_eml = "From: a@x.test\r\nSubject: =?utf-8?B?5Lya6K6u?=\r\n\r\n会议通知\r\n";
  struct Case {
    const char* name;
    std::string type;
    std::string content;
    // Whether the server accepts 8-bit data. It decides between 8bit and an opaque file for a
    // non-ASCII message/rfc822, but a NUL forces the opaque file even when it is set.
    bool eight_bit;
    std::string head;  // Content-Type and Content-Transfer-Encoding lines
    std::string body;  // as written ("" for Base64: the decoded bytes are the content)
  } cases[] = {
      {"7-bit message", "message/rfc822", ascii_eml, false,
       "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 7bit\r\n",
       "From: a@x.test\r\nSubject: Original\r\n\r\nHello\r\n.dot line\r\n"},
      {"type in capitals", "MESSAGE/RFC822", ascii_eml, false,
       "Content-Type: MESSAGE/RFC822\r\nContent-Transfer-Encoding: 7bit\r\n",
       "From: a@x.test\r\nSubject: Original\r\n\r\nHello\r\n.dot line\r\n"},
      {"8-bit message, 8BITMIME", "message/rfc822", utf8_eml, true,
       "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 8bit\r\n", utf8_eml},
      {"8-bit message, no 8BITMIME", "message/rfc822", utf8_eml, false,
       "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n", ""},
      {"NUL in a message", "message/rfc822", std::string("Subject: x\r\n\r\na\0b\r\n", 21), true,
       "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n", ""},
      {"multipart", "multipart/mixed", "--b\r\n\r\nx\r\n--b--\r\n", true,
       "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n", ""},
      {"multipart in capitals", "Multipart/Related", "x", true,
       "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n", ""},
      {"message/global may be Base64", "message/global", utf8_eml, false,
       "Content-Type: message/global\r\nContent-Transfer-Encoding: base64\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBlobs blobs;
    MessageInput in = base_input();
    in.attachments = {blobs.add("fwd.eml", c.type, Bytes(c.content))};
    in.form.eight_bit = c.eight_bit;
    const std::string message = build(in, blobs);
    // The lines are searched for as one block ending in the blank line, so their order is pinned
    // and no other header can stand among them.
    const std::string head = c.head + "Content-Disposition: attachment; filename=\"fwd.eml\"\r\n\r\n";
    const std::size_t at = message.find(head);
    ASSERT_NE(at, std::string::npos) << message;
    // The part is located by its Content-Type line, which keeps the capitals of the declared type
    // even though the type is matched without regard to case.
    const std::string body = part_body(message, head.substr(0, head.find("\r\n")));
    EXPECT_EQ(c.body.empty() ? unbase64(body) : body, c.body.empty() ? c.content : c.body);
    EXPECT_EQ(boundaries(message).size(), 1u);  // the message's own only
    EXPECT_TRUE(only_crlf(message));
  }
}

// Where the server takes no UTF-8 addresses, a non-ASCII domain is written in
// its IDNA form and a non-ASCII local part cannot be written at all; an ASCII
// message is the same bytes in either form.
TEST(MimeBuilder, AsciiAddressFormWritesIdnaDomains) {
  MessageInput in = base_input();
  // One bare address and one with a display name. Conversion touches only the domain, and
  // lower-cases it on the way: "Bücher.example" becomes "xn--bcher-kva.example". The display name
  // is an encoded word in both forms, so it does not depend on the server.
  in.to = {"user@例子.test", "Zoë <zoe@Bücher.example>"};
  in.cc = {"plain@example.org"};
  in.form.utf8_addresses = false;
  const std::string ascii = build(in);
  EXPECT_EQ(header_field(ascii, "To"),
            "To: user@xn--fsqu00a.test, =?utf-8?B?Wm/Dqw==?= <zoe@xn--bcher-kva.example>\r\n");
  EXPECT_TRUE(unicode::is_ascii(headers_of(ascii)));
  in.form.utf8_addresses = true;
  // With UTF-8 addresses allowed, the domain is kept as typed, including its capital B.
  EXPECT_EQ(header_field(build(in), "To"), "To: user@例子.test, =?utf-8?B?Wm/Dqw==?= <zoe@Bücher.example>\r\n");

  // IDNA covers domains only. A non-ASCII part before the @ has no ASCII form, so the build
  // refuses and names the address.
  in.to = {"josé@example.test"};
  in.form.utf8_addresses = false;
  EXPECT_EQ(error_of([&] { build(in); }),
            "ValueError: SMTP 服务器不支持 SMTPUTF8，无法发送到用户名含非 ASCII 字符的地址: josé@example.test");

  MessageInput plain = base_input();
  // For an ASCII message the narrowest form and the default form must agree byte for byte, so the
  // server's abilities cannot change a message that does not need them.
  plain.form = {.utf8_addresses = false, .eight_bit = false};
  const std::string narrow = build(plain);
  plain.form = {};
  EXPECT_EQ(narrow, build(plain));
}

TEST(MimeBuilder, AttachmentsMustVerify) {
  MemoryBlobs blobs;
  AttachmentSnapshot file = blobs.add("报告.pdf", "application/pdf", Bytes(std::string("content")));
  MessageInput in = base_input();

  AttachmentSnapshot missing = file;
  missing.relative_key = "sha256/00/00/" + std::string(64, '0');
  AttachmentSnapshot wrong_size = file;
  wrong_size.size += 1;
  AttachmentSnapshot wrong_digest = file;
  wrong_digest.sha256 = std::string(64, 'a');
  // An unknown key, a size off by one and a wrong digest all give the same error with the file
  // name. The sound attachment goes first, so a bad one is caught even when it is not the first in
  // the list.
  for (const auto& bad : {missing, wrong_size, wrong_digest}) {
    in.attachments = {file, bad};
    EXPECT_EQ(error_of([&] { build(in, blobs); }), "ValueError: 附件 Blob 校验失败: 报告.pdf");
  }
  AttachmentSnapshot no_slash = file;
  no_slash.mime_type = "pdf";
  in.attachments = {no_slash};
  EXPECT_EQ(error_of([&] { build(in, blobs); }), "ValueError: 无效的 MIME 类型");
  MessageInput bad_image = base_input();
  bad_image.body_html = "<p>x</p>";
  // The HTML does not refer to this image, so it would not be attached, yet its type is still
  // checked.
  bad_image.body_images = {image("x", "png")};
  EXPECT_EQ(error_of([&] { build(bad_image, blobs); }), "ValueError: 无效的 MIME 类型");
}

TEST(MimeBuilder, OutsideValuesWithLineBreaksOrNulAreRefused) {
  struct Case {
    std::string name;
    // Changes one field of a fresh input to hold the bad value. The header named beside it must
    // appear in the error.
    std::function<void(MessageInput&)> inject;
    std::string header;
  };
  MemoryBlobs blobs;
  AttachmentSnapshot file = blobs.add("a.txt", "text/plain", Bytes(std::string("abc")));
  SignatureImagePart evil_image = image("evil");
  evil_image.cid += "\r\nContent-Type: text/html";
  // The length is given because construction from a plain C string would stop at the NUL and leave
  // just "x".
  const std::string nul("x\0y", 3);
  // Some lambdas capture the blob snapshot, the image and the NUL string by reference, so those
  // must be declared before this table and outlive the loop.
  const Case cases[] = {
      {"subject CRLF", [](MessageInput& in) { in.subject = "Hi\r\nBcc: victim@example.com"; }, "Subject"},
      {"subject LF", [](MessageInput& in) { in.subject = "Hi\nX: y"; }, "Subject"},
      {"subject CR", [](MessageInput& in) { in.subject = "Hi\rX: y"; }, "Subject"},
      {"subject NUL", [&](MessageInput& in) { in.subject = nul; }, "Subject"},
      {"in-reply-to", [](MessageInput& in) { in.in_reply_to = "a@b>\r\nBcc: v@x\r\n<c"; }, "In-Reply-To"},
      {"in-reply-to NUL", [&](MessageInput& in) { in.in_reply_to = nul + "@x"; }, "In-Reply-To"},
      {"references", [](MessageInput& in) {
         in.in_reply_to = "t@x";
         in.references_json = R"(["a@x", "b@x>\r\n\r\n--boundary\r\n<c"])";
       }, "References"},
      {"message id", [](MessageInput& in) { in.message_id = "id@x\r\nBcc: v@x"; }, "Message-ID"},
      {"recipient", [](MessageInput& in) { in.to = {"a@x\nBcc:v@x"}; }, "To"},
      {"cc", [&](MessageInput& in) { in.cc = {"a" + nul + "@x"}; }, "Cc"},
      {"sender", [](MessageInput& in) { in.sender = "me@x\r\n"; }, "From"},
      {"file name NUL", [&](MessageInput& in) {
         AttachmentSnapshot named = file;
         named.filename = nul + ".txt";
         in.attachments = {named};
       }, "Content-Disposition"},
      {"image cid", [&](MessageInput& in) {
         // The bad identifier must also stand in the HTML, so that the image counts as referenced
         // and its Content-ID would be written.
         in.body_html = "<img src=\"cid:" + evil_image.cid + "\">";
         in.body_images = {evil_image};
       }, "Content-ID"},
  };
  for (const auto& c : cases) {
    MessageInput in = base_input();
    // A sound attachment is present before the injection, so there is something to read if the
    // builder went for blobs too early. The zero count afterwards proves that header values are
    // checked first.
    in.attachments = {file};
    c.inject(in);
    blobs.reads = 0;
    EXPECT_EQ(error_of([&] { build(in, blobs); }),
              "ValueError: 邮件头 " + c.header + " 不能包含回车、换行或 NUL 字符")
        << c.name;
    EXPECT_EQ(blobs.reads, 0) << c.name;
  }
  // A surrounding line break that trimming removes is not part of the value.
  MessageInput trimmed = base_input();
  // The order matters: trimming comes before the check, so breaks around the identifier vanish
  // while one inside it is refused.
  trimmed.in_reply_to = "\r\n t@x \r\n";
  EXPECT_EQ(header_field(build(trimmed), "In-Reply-To"), "In-Reply-To: <t@x>\r\n");
  // Line breaks in a file name are removed by the file-name rule, not refused.
  MessageInput named = base_input();
  AttachmentSnapshot broken = file;
  // CR and LF are dropped from a file name, giving "ab.txt". A NUL is not dropped and makes the
  // build fail, as the table above shows.
  broken.filename = "a\r\nb.txt";
  named.attachments = {broken};
  EXPECT_NE(build(named, blobs).find("filename=\"ab.txt\""), std::string::npos);
}

TEST(MimeBuilder, KeyMustBe64LowerHexDigits) {
  // One digit short, upper case, one digit too long, and empty. The key's leading digits go
  // straight into the boundaries, so its form is checked strictly.
  for (std::string key : {std::string(63, 'a'), std::string(64, 'A'), std::string(65, 'a'), std::string()}) {
    MessageInput in = base_input();
    in.idempotency_key = key;
    EXPECT_EQ(error_of([&] { build(in); }), "ValueError: 幂等键必须是 64 位十六进制数字");
  }
}

}  // namespace
}  // namespace brevant::outbound

namespace brevant::outbound {
namespace {
using namespace test_support;

// The Content-Disposition field as written (up to the blank line after it).
std::string disposition_of(const std::string& message) {
  // The + 2 keeps the field's own CRLF and leaves out the blank line. The result is this field
  // alone only because it is the last header of its part. If the field is missing, substr throws
  // and the test fails.
  std::size_t at = message.find("Content-Disposition: attachment");
  return message.substr(at, message.find("\r\n\r\n", at) + 2 - at);
}

TEST(MimeBuilderFileNames, EncodedWordsUpTo633BytesEach) {
  MemoryBlobs blobs;
  const std::string cjk633 = [] {
    std::string s;
    for (int i = 0; i < 211; ++i) s += "档";  // 633 bytes
    return s;
  }();

  // Builds a message with one tiny attachment under the given name, so that only the
  // Content-Disposition field differs between calls.
  auto build_named = [&](const std::string& name) {
    MessageInput in = base_input();
    in.attachments = {blobs.add(name, "application/octet-stream", Bytes(std::string("x")))};
    return OutboundMimeBuilder(blobs).build(in).storage();
  };

  // ASCII: quoted as is, minus double quotes and backslashes, however long.
  EXPECT_EQ(disposition_of(build_named("a \"b\" \\c.txt")),
            "Content-Disposition: attachment; filename=\"a b c.txt\"\r\n");
  std::string long_ascii(950, 'n');
  EXPECT_EQ(disposition_of(build_named(long_ascii)),
            "Content-Disposition: attachment; filename=\"" + long_ascii + "\"\r\n");

  // 633 bytes: one encoded word, the line exactly at the 900 cap.
  std::string one = disposition_of(build_named(cjk633));
  EXPECT_EQ(one, "Content-Disposition: attachment; filename=\"=?utf-8?B?" +
                     crypto::base64_encode(cjk633) + "?=\"\r\n");
  // The text up to the opening quote is 43 characters, "=?utf-8?B?" is 10, 633 bytes become 844
  // Base64 characters, and "?=" with the closing quote adds 3: 900 in all. The CRLF is not
  // counted.
  EXPECT_EQ(one.size() - 2, 900u);

  // 634 bytes: two words joined by CRLF and a space inside one quoted parameter.
  std::string two = disposition_of(build_named(cjk633 + "x"));
  EXPECT_EQ(two, "Content-Disposition: attachment; filename=\"=?utf-8?B?" +
                     crypto::base64_encode(cjk633) + "?=\r\n =?utf-8?B?" +
                     crypto::base64_encode("x") + "?=\"\r\n");

  // Two-byte characters: the cut moves back to a character boundary, so each
  // word decodes on its own (a cut at exactly 633 bytes would halve "é").
  std::string latin;
  for (int i = 0; i < 317; ++i) latin += "é";  // 634 bytes
  std::string cut = disposition_of(build_named(latin));
  std::string first(latin.substr(0, 632)), second(latin.substr(632));
  EXPECT_EQ(cut, "Content-Disposition: attachment; filename=\"=?utf-8?B?" +
                     crypto::base64_encode(first) + "?=\r\n =?utf-8?B?" +
                     crypto::base64_encode(second) + "?=\"\r\n");
  // 632 bytes also take 844 characters, the last group being padded, so moving the cut back does
  // not lengthen the word.
  EXPECT_LE(crypto::base64_encode(first).size(), 844u);

  // Long names, several words: every word at most 844 Base64 characters,
  // whole sequences only, and together the name.
  std::string mixed;
  // Characters of 1, 4, 3 and 2 bytes, 10 bytes a round, so that cuts fall at varying places
  // within sequences.
  for (int i = 0; i < 300; ++i) mixed += "a😀档é";
  std::string many = disposition_of(build_named(mixed));
  std::string decoded;
  std::size_t at = 0, count = 0;
  while ((at = many.find("=?utf-8?B?", at)) != std::string::npos) {
    // Base64 has no question mark, so the next "?=" after the opening marker is the end of this
    // word.
    std::size_t end = many.find("?=", at);
    std::string b64 = many.substr(at + 10, end - at - 10);
    EXPECT_LE(b64.size(), 844u);
    std::string piece = crypto::base64_decode(b64);
    EXPECT_TRUE(unicode::is_valid_utf8(piece));
    decoded += piece;
    at = end;
    ++count;
  }
  EXPECT_EQ(decoded, mixed);
  // Moving a cut back costs at most 3 bytes, so each full word holds at least 630. Four words of
  // 633 hold 2532 bytes, too few for 3000, and five are enough.
  EXPECT_EQ(count, 5u);  // 3000 bytes in words of at most 633

  // An ASCII name too long for one message line (954 characters still fit):
  // encoded words, every line within 998 octets, the name kept whole.
  std::string fits(954, 'f');
  // 43 characters before the name, 954 in it and the closing quote make exactly 998. One more
  // character would not fit.
  EXPECT_EQ(disposition_of(build_named(fits)), "Content-Disposition: attachment; filename=\"" + fits + "\"\r\n");
  std::string long_name(1200, 'L');
  std::string folded = disposition_of(build_named(long_name));
  EXPECT_EQ(folded, "Content-Disposition: attachment; filename=\"=?utf-8?B?" +
                        crypto::base64_encode(long_name.substr(0, 633)) + "?=\r\n =?utf-8?B?" +
                        crypto::base64_encode(long_name.substr(633)) + "?=\"\r\n");
}

TEST(MimeBuilder, IdentifiersTooLongForOneLineAreRefusedBeforeAnyBlobIsRead) {
  MemoryBlobs blobs;
  // 1 + 1100 + 7 + 1 = 1109 characters, the figure in the expected errors. The limits there are
  // what a 998-character line leaves after the field name: 998 - 13 = 985 for "In-Reply-To: " and
  // 998 - 12 = 986 for "References: ".
  const std::string long_id = "<" + std::string(1100, 'i') + "@x.test>";
  const std::string ok_id = "<" + std::string(980, 'k') + ">";  // "In-Reply-To: " + 982 = 995
  struct Case {
    std::optional<std::string> in_reply_to, references_json;
    std::string error;  // empty: builds
  } cases[] = {
      {long_id, std::nullopt, "邮件头 In-Reply-To 中的标识过长（1109 个字符，最多 985）"},
      {"<a@x.test>", "[\"" + long_id + "\"]", "邮件头 References 中的标识过长（1109 个字符，最多 986）"},
      {ok_id, std::nullopt, ""},
      // Without a reply target no reply header is written at all.
      {std::nullopt, "[\"" + long_id + "\"]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    MessageInput in = base_input();
    in.in_reply_to = c.in_reply_to;
    in.references_json = c.references_json;
    in.attachments = {blobs.add("f.txt", "text/plain", Bytes(std::string("x")))};
    // The counter runs on across the cases, so each one compares against its value just before the
    // build.
    const int reads = blobs.reads;
    std::string checked, built;
    try {
      // The standalone check and the builder must agree word for word, so a caller can test the
      // identifiers early and get the same answer that building would give.
      check_reply_identifiers(c.in_reply_to, c.references_json);
    } catch (const ValueError& e) {
      checked = e.message();
    }
    try {
      OutboundMimeBuilder(blobs).build(in);
    } catch (const ValueError& e) {
      built = e.message();
    }
    EXPECT_EQ(checked, c.error);
    EXPECT_EQ(built, c.error);
    // A message that builds reads its one blob exactly once; a refused one reads nothing.
    EXPECT_EQ(blobs.reads - reads, c.error.empty() ? 1 : 0);
  }
}

TEST(MimeBuilderSubject, LongNonAsciiSubjectFoldsIntoWholeCharacterWords) {
  MessageInput in = base_input();
  std::string subject;
  // Each round is 25 bytes, so the subject has 753. A 75-character encoded word has room for 60
  // Base64 characters, or 45 bytes, which means at least 17 words and many folds.
  for (int i = 0; i < 30; ++i) subject += "Quarterly 报告 😀 é ";
  subject += "end";
  in.subject = subject;
  std::string field = header_field(build(in), "Subject");
  std::string decoded;
  std::size_t lines = 0;
  for (std::size_t start = 0, end; (end = field.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = field.substr(start, end - start);
    EXPECT_LE(line.size(), 78u);
    ++lines;
    ASSERT_NE(line.find("=?utf-8?B?"), std::string::npos) << line;
    for (std::size_t at = 0; (at = line.find("=?utf-8?B?", at)) != std::string::npos;) {
      // The search starts after the ten-character opening marker, so the match is the end of this
      // word.
      std::size_t stop = line.find("?=", at + 10);
      EXPECT_LE(stop + 2 - at, 75u);
      std::string piece = crypto::base64_decode(line.substr(at + 10, stop - at - 10));
      EXPECT_TRUE(unicode::is_valid_utf8(piece));
      // Pieces are joined with nothing between them, as a mail reader does with adjacent encoded
      // words. Spaces of the subject must therefore be inside the words, and any text left outside
      // them would make the final comparison fail.
      decoded += piece;
      at = stop + 2;
    }
  }
  EXPECT_GT(lines, 10u);
  EXPECT_EQ(decoded, subject);
}

}  // namespace
}  // namespace brevant::outbound

#include <filesystem>

#include "archive/blob_store.h"
#include "support/temp_dir.h"

namespace brevant::outbound {
namespace {
using namespace test_support;

// Runs the builder against files on disk, altering or removing the stored file between builds. One
// builder serves all of them, so the expected failures also show that content is read and verified
// again on each build.
TEST(MimeBuilderBlobStore, ReadsAndVerifiesAttachmentBlobs) {
  test::TempDir tmp;
  archive::BlobStore store(tmp / "blobs");
  archive::BlobInfo info = store.put_bytes(std::string_view("attachment bytes"));
  AttachmentSnapshot snapshot{"notes.txt", "text/plain", info.relative_key, info.sha256, info.size};
  MessageInput in = base_input();
  in.attachments = {snapshot};

  OutboundMimeBuilder builder(store);
  std::string message = builder.build(in).storage();
  // 16 bytes become 24 Base64 characters, well under the 76-column wrap, so the encoded text can
  // be searched for as one piece.
  EXPECT_NE(message.find(crypto::base64_encode("attachment bytes")), std::string::npos);
  // The same bytes as from any other source holding that content.
  MemoryBlobs memory;
  // The returned snapshot is not needed: the input still carries the key issued by the store, so
  // this works only while MemoryBlobs files equal content under an equal key.
  memory.add("notes.txt", "text/plain", Bytes(std::string("attachment bytes")));
  EXPECT_EQ(OutboundMimeBuilder(memory).build(in).storage(), message);

  AttachmentSnapshot other_size = snapshot;
  other_size.size = 3;
  in.attachments = {other_size};
  EXPECT_EQ(error_of([&] { builder.build(in); }), "ValueError: 附件 Blob 校验失败: notes.txt");

  // Same size, other content: the digest check catches it.
  std::filesystem::permissions(info.path, std::filesystem::perms::owner_all);
  test::write_file(info.path, "ATTACHMENT BYTES");
  in.attachments = {snapshot};
  EXPECT_EQ(error_of([&] { builder.build(in); }), "ValueError: 附件 Blob 校验失败: notes.txt");

  // A file that has disappeared is reported with the same error as altered content, so callers
  // have one case to handle for both.
  std::filesystem::remove(info.path);
  EXPECT_EQ(error_of([&] { builder.build(in); }), "ValueError: 附件 Blob 校验失败: notes.txt");

  AttachmentSnapshot outside = snapshot;
  outside.relative_key = "../outside";
  in.attachments = {outside};
  // A key leading out of the store is a different kind of failure: the store's own exception
  // passes through the builder and is not turned into the verification error.
  EXPECT_THROW(builder.build(in), archive::BlobStoreError);
}

}  // namespace
}  // namespace brevant::outbound
