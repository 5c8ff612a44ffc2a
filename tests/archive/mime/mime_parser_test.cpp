/*
 * Feeds small raw messages and stored fixtures to the MIME parser and checks the flat record it
 * returns: part tree, body text, headers, addresses, dates and fingerprint. Inline messages go
 * through parse_text and fixtures through load_message; part() then picks a part by its path. Much
 * of the input is deliberately malformed, with wrong charset labels, split characters or
 * entity-escaped addresses, and the tests pin both when a repair happens and when the text is left
 * alone. The fingerprint tests rebuild the canonical JSON and hash it, so a change to key order,
 * escaping or white-space folding makes them fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/internal/mime_repair.h"
#include "archive/mime_parser.h"
#include "archive/mime_tree.h"
#include "mime_test_support.h"
#include "utils/crypto.h"
#include "utils/json.h"

namespace brevant::archive {
namespace {

using test::load_message;

const std::string kFffd = "\xEF\xBF\xBD";

ParsedMessage parse_text(const std::string& raw) { return MimeParser().parse(Bytes(raw)); }

// The reference points into m.parts, so the message has to outlive it. An unknown path throws and
// names itself in the failure.
const ParsedPart& part(const ParsedMessage& m, const std::string& path) {
  for (const auto& p : m.parts) {
    if (p.part_path == path) return p;
  }
  throw std::runtime_error("no part " + path);
}

// Writes each part as child<parent, with - for a part that has no parent, so one comparison covers
// numbering, nesting and order. A root with two children reads 0<-, 1<0, 2<0.
std::vector<std::string> paths(const ParsedMessage& m) {
  std::vector<std::string> out;
  for (const auto& p : m.parts) out.push_back(p.part_path + "<" + p.parent_part_path.value_or("-"));
  return out;
}

std::string iso(const std::optional<UtcTime>& t) { return t ? format_iso(*t) : "none"; }

TEST(MimeParser, NestedMessageGivesPartsBodyAndHeaders) {
  ParsedMessage m = MimeParser().parse(load_message("nested.eml"));
  // The root is 0, yet its children are 1, 2 and 3 with no 0 in front; deeper levels append to the
  // parent's path, as in 3.1.2 under 3.1. Parents come before their children.
  EXPECT_EQ(paths(m), (std::vector<std::string>{"0<-", "1<0", "1.1<1", "1.2<1", "2<0", "3<0", "3.1<3",
                                                "3.1.1<3.1", "3.1.2<3.1"}));
  EXPECT_EQ(m.body_text.value_or("none"), "Hello Bob,\n\xE4\xBD\xA0\xE5\xA5\xBD soft break.");
  EXPECT_EQ(m.subject.value_or(""), "Nested parts");
  EXPECT_EQ(m.rfc_message_id.value_or(""), "nested-1@example.com");
  EXPECT_EQ(iso(m.sent_at), "2024-05-07T07:08:07+00:00");
  EXPECT_EQ(m.from_addresses, (std::vector<ParsedAddress>{{"Alice Example", "alice@example.com"}}));
  EXPECT_EQ(m.to_addresses,
            (std::vector<ParsedAddress>{{"", "bob@example.org"}, {"Carol", "carol@example.net"}}));
  EXPECT_TRUE(m.cc_addresses.empty());  // an empty group
  EXPECT_EQ(m.parser_version, "5");
  EXPECT_EQ(m.semantic_fingerprint.size(), 64u);

  // This copy keeps the line break of the encoded body because encoded_size counts it: 64 + 1 + 32
  // = 97 bytes. The copy below is unbroken for the decoder, and its 96 characters with two padding
  // signs give 70 decoded bytes.
  const std::string png_b64 =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8Dw\n"
      "HwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
  const std::string png = crypto::base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==");
  const ParsedPart& image = part(m, "2");
  EXPECT_EQ(image.content_type, "image/png");
  EXPECT_EQ(image.filename.value_or(""), "dot.png");
  EXPECT_EQ(image.disposition.value_or(""), "inline");
  EXPECT_TRUE(image.is_attachment);  // inline, but named
  EXPECT_EQ(image.content_id.value_or(""), "dot@example.com");
  EXPECT_EQ(image.transfer_encoding.value_or(""), "base64");
  EXPECT_EQ(image.encoded_size, static_cast<std::int64_t>(png_b64.size()));
  EXPECT_EQ(image.decoded_size, static_cast<std::int64_t>(png.size()));
  EXPECT_EQ(image.decoded_sha256.value_or(""), crypto::sha256_hex(png));

  const ParsedPart& pdf = part(m, "3.1.2");
  EXPECT_EQ(pdf.filename.value_or(""), "report.pdf");
  EXPECT_EQ(pdf.disposition.value_or(""), "attachment");
  EXPECT_EQ(pdf.encoded_size, 12);
  EXPECT_EQ(pdf.decoded_size, 9);
  EXPECT_EQ(pdf.decoded_sha256.value_or(""), crypto::sha256_hex("%PDF-1.4\n"));

  for (const char* container : {"0", "1", "3", "3.1"}) {
    const ParsedPart& c = part(m, container);
    EXPECT_FALSE(c.encoded_size || c.decoded_size || c.decoded_sha256) << container;
  }
  const ParsedPart& plain = part(m, "1.1");
  EXPECT_EQ(plain.charset.value_or(""), "utf-8");
  EXPECT_FALSE(plain.is_attachment);
  EXPECT_FALSE(part(m, "1.2").is_attachment);
  EXPECT_FALSE(plain.disposition.has_value());
}

TEST(MimeParser, SinglePartAndAlternative) {
  ParsedMessage single = parse_text("Subject: one\n\nbody\n");
  EXPECT_EQ(paths(single), (std::vector<std::string>{"0<-"}));
  EXPECT_EQ(single.parts[0].encoded_size, 5);

  ParsedMessage alt = parse_text(test::crlf(
      "Content-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: text/plain\n\nplain\n"
      "--a\nContent-Type: text/html\n\n<p>html</p>\n--a--\n"));
  EXPECT_EQ(paths(alt), (std::vector<std::string>{"0<-", "1<0", "2<0"}));
  EXPECT_EQ(alt.body_text.value_or(""), "plain");
  EXPECT_EQ(part(alt, "2").encoded_size, 11);  // the CR LF before the boundary is not the part's
}

TEST(MimeParser, DeliveryStatusAndDigestChildren) {
  ParsedMessage bounce = MimeParser().parse(load_message("bounce.eml"));
  EXPECT_EQ(paths(bounce),
            (std::vector<std::string>{"0<-", "1<0", "2<0", "2.1<2", "2.2<2", "3<0", "3.1<3"}));
  EXPECT_EQ(bounce.body_text.value_or(""), "Your message could not be delivered.");
  EXPECT_EQ(part(bounce, "2.1").content_type, "text/plain");
  EXPECT_EQ(part(bounce, "3").content_type, "message/rfc822");

  ParsedMessage digest = MimeParser().parse(load_message("digest.eml"));
  EXPECT_EQ(paths(digest), (std::vector<std::string>{"0<-", "1<0", "1.1<1", "2<0", "2.1<2", "3<0"}));
  EXPECT_EQ(part(digest, "1").content_type, "message/rfc822");
  EXPECT_EQ(part(digest, "3").content_type, "text/plain");
  // Enclosed messages are not entered while an outer plain body exists.
  EXPECT_EQ(digest.body_text.value_or(""), "Footer.");
}

TEST(MimeParser, UnsplittableMultipartIsOneLeafWithSizes) {
  for (const char* name : {"wrong_boundary.eml", "missing_boundary.eml"}) {
    Bytes raw = load_message(name);
    ParsedMessage m = MimeParser().parse(raw);
    ASSERT_EQ(m.parts.size(), 1u) << name;
    const ParsedPart& p = m.parts[0];
    // A direct parse of the tree gives the expected bytes. decoded_sha256 equals the hash of the
    // body as it stands, so a multipart that cannot be split is kept undecoded.
    MimeTree tree = MimeTree::parse(raw);
    EXPECT_EQ(p.encoded_size, static_cast<std::int64_t>(tree.body(tree.root()).size()));
    EXPECT_EQ(p.decoded_sha256.value_or(""), crypto::sha256_hex(tree.body(tree.root())));
    EXPECT_FALSE(m.body_text.has_value()) << name;
  }
}

// 镕 is in GBK but not in GB 2312, so a decoder that took the label literally would fail on this
// name. The expected text shows the label being read as the wider set, in the subject and in the
// body.
TEST(MimeParser, GbkLabelledGb2312IsRepaired) {
  ParsedMessage m = MimeParser().parse(load_message("gbk_subject.eml"));
  EXPECT_EQ(m.subject.value_or(""), "朱镕基访问");
  EXPECT_EQ(m.body_text.value_or(""), "镕 正文");

  ParsedMessage raw_subject = MimeParser().parse(load_message("gbk_raw_subject.eml"));
  EXPECT_EQ(raw_subject.subject.value_or(""), "回复：朱镕基");
}

// HZ-GB-2312 is one of the sets glibc's iconv lacks: body and subject word
// are read through ICU, so the text is what a search finds.
TEST(MimeParser, HzGb2312BodyAndSubjectAreDecoded) {
  // HZ writes Chinese as pairs of 7-bit bytes between ~{ and ~}. The raw body is therefore plain
  // ASCII, and a missing decoder could leave it looking like valid text instead of raising an
  // error.
  ParsedMessage m = parse_text(
      "Subject: =?HZ-GB-2312?B?fns7YVJpfn0=?=\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=HZ-GB-2312\r\n\r\n~{;aRi8DFZ~}\r\n");
  EXPECT_EQ(m.subject.value_or(""), "会议");
  EXPECT_EQ(m.body_text.value_or(""), "会议改期\r\n");
}

// The other names of GB 2312 are GB 2312 in the subject word and in the
// body alike, GBK characters included (the first line of the body).
TEST(MimeParser, EveryNameOfGb2312ReadsAsGb2312) {
  // The body's first line has the pair E9 46. GB 2312 in its 8-bit form uses second bytes of A1
  // and above, so 46 is what makes this line need GBK; the second line stays within GB 2312
  // proper.
  for (const char* label : {"chinese", "iso-ir-58", "csISO58GB231280", "gb2312-1980", "GB_2312-80"}) {
    ParsedMessage m = parse_text(std::string("Subject: =?") + label +
                                 "?B?u+HS6c2o1qqjqLzyzOWjqQ==?=\r\nMIME-Version: 1.0\r\n"
                                 "Content-Type: text/plain; charset=" + label +
                                 "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                                 "\xD6\xEC\xE9\x46\xBB\xF9\r\n\xBB\xE1\xD2\xE9\xCD\xA8\xD6\xAA\r\n");
    EXPECT_EQ(m.subject.value_or(""), "会议通知（简体）") << label;
    EXPECT_EQ(m.body_text.value_or(""), "朱镕基\r\n会议通知\r\n") << label;
  }
}

// Adjacent words in one charset have their bytes joined before decoding, whatever mix of B and Q
// they use: E4 B8 AD E6 followed by 96 87 gives two whole characters. Text between the words, or a
// change of charset, ends the join, and each cut fragment then becomes one U+FFFD. White space
// between adjacent words is not part of the result.
TEST(MimeParser, StrictHeaderDecoderJoinsACharacterSplitAcrossWords) {
  struct Case {
    const char* raw;
    const char* expected;
  } cases[] = {
      {"=?UTF-8?B?5Lit5g==?= =?UTF-8?B?lofmoIfpopg=?=", "中文标题"},
      {"=?utf-8?Q?=E4=B8=AD=E6?=\r\n =?UTF-8?q?=96=87?=", "中文"},
      {"=?gbk?Q?=D6?= =?gbk?B?0M7E?=", "中文"},
      {"=?utf-8?Q?=E4=B8?= x =?utf-8?Q?=AD?=", "\xEF\xBF\xBD x \xEF\xBF\xBD"},
      {"=?utf-8?Q?=E4=B8?= =?iso-8859-1?Q?=E9?=", "\xEF\xBF\xBD\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_header_strict(c.raw), c.expected) << c.raw;

  ParsedMessage m = parse_text("From: =?UTF-8?B?5Lit5g==?= =?UTF-8?B?lofmoIfpopg=?= <A@example.com>\n"
                               "Subject: =?UTF-8?B?5Lit5g==?= =?UTF-8?B?lofmoIfpopg=?=\n\nx\n");
  EXPECT_EQ(m.subject.value_or(""), "中文标题");
  EXPECT_EQ(m.from_addresses, (std::vector<ParsedAddress>{{"中文标题", "a@example.com"}}));
}

// A comma inside an encoded name is data, a comma between addresses is a separator. Decoding first
// would make the two alike and break 张三, 李四 in half.
TEST(MimeParser, AddressesAreSplitWhileStillEncoded) {
  ParsedMessage m = MimeParser().parse(load_message("comma_name.eml"));
  EXPECT_EQ(m.from_addresses, (std::vector<ParsedAddress>{{"张三, 李四", "zhang.san@example.com"}}));
  // The second name is a "gb2312" word with GBK bytes: repaired, address kept lower-case.
  EXPECT_EQ(m.to_addresses,
            (std::vector<ParsedAddress>{{"Doe, John", "john@x.org"}, {"朱镕基", "zhu@example.cn"}}));
}

TEST(MimeParser, Rfc2231FileNames) {
  ParsedMessage m = MimeParser().parse(load_message("rfc2231.eml"));
  EXPECT_EQ(part(m, "2").filename.value_or(""), "朱镕基报告.txt");  // sections, gbk rung
  EXPECT_EQ(part(m, "3").filename.value_or(""), "报告.pdf");
  EXPECT_EQ(part(m, "4").filename.value_or(""), "报.bin");  // empty charset and language
  for (const char* p : {"2", "3", "4"}) EXPECT_TRUE(part(m, p).is_attachment);
  EXPECT_EQ(m.body_text.value_or(""), "see attached");
}

TEST(MimeParser, Rfc2231FormsOfBoundaryCharsetAndStart) {
  // The extended form is charset'language'value. If the boundary were taken as the literal
  // us-ascii''XX, no delimiter line would match and the message would stay one leaf.
  ParsedMessage mixed = parse_text(
      "Content-Type: multipart/mixed; boundary*=us-ascii''XX\n\n--XX\nContent-Type: text/plain\n\nbody\n"
      "--XX\nContent-Type: application/octet-stream; name=a.bin\n\ndata\n--XX--\n");
  EXPECT_EQ(paths(mixed), (std::vector<std::string>{"0<-", "1<0", "2<0"}));
  EXPECT_EQ(mixed.body_text.value_or("none"), "body");
  EXPECT_TRUE(part(mixed, "2").is_attachment);

  // The first section is plain and quoted, the second carries the trailing star and is
  // percent-decoded: X and %59 join to XY. The enclosed part has no headers at all and is read as
  // plain text.
  ParsedMessage sections = parse_text(
      "Content-Type: multipart/mixed; boundary*0=\"X\"; boundary*1*=%59\n\n--XY\n\nin\n--XY--\n");
  EXPECT_EQ(sections.parts.size(), 2u);
  EXPECT_EQ(sections.body_text.value_or("none"), "in");

  // "Zażółć" in ISO 8859-2.
  ParsedMessage latin2 = parse_text(
      "Content-Type: text/plain; charset*=''iso-8859-2\nContent-Transfer-Encoding: 8bit\n\nZa\xBF\xF3\xB3\xE6");
  EXPECT_EQ(latin2.body_text.value_or(""), "Zażółć");
  EXPECT_EQ(latin2.parts[0].charset.value_or(""), "iso-8859-2");

  ParsedMessage related = parse_text(
      "Content-Type: multipart/related; boundary=b; start*=''%3Ctwo%3E\n\n--b\nContent-Type: text/plain\n"
      "Content-ID: <one>\n\nfirst\n--b\nContent-Type: text/plain\nContent-ID: <two>\n\nsecond\n--b--\n");
  EXPECT_EQ(related.body_text.value_or(""), "second");
}

// One name travels in three spellings: an extended name with a gb2312 label, a sectioned filename
// with an empty charset, and an encoded word inside a quoted filename. The last two come out
// whole; the first keeps a replacement character.
TEST(MimeParser, FileNameRepairEdges) {
  const std::string gbk = "%D6%EC%E9%46";  // 朱镕 in GBK; 镕 is outside GB2312
  ParsedMessage m = parse_text(
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: application/octet-stream; name*=gb2312''" + gbk + "\n\nx\n"
      "--b\nContent-Disposition: attachment; filename*0*=''" + gbk + "\n\ny\n"
      "--b\nContent-Disposition: attachment; filename=\"=?gb2312?B?1uzpRg==?=\"\n\nz\n--b--\n");
  // Only a filename parameter is reassembled from raw RFC 2231 text: the
  // decoded-mode name stays.
  EXPECT_NE(part(m, "1").filename.value_or("").find(kFffd), std::string::npos);
  EXPECT_EQ(part(m, "2").filename.value_or(""), "朱镕");
  EXPECT_EQ(part(m, "3").filename.value_or(""), "朱镕");
}

TEST(MimeParser, BodyChoice) {
  ParsedMessage html = MimeParser().parse(load_message("html_only.eml"));
  ASSERT_TRUE(html.body_text.has_value());
  // The first HTML part shows nothing and is passed over.
  EXPECT_EQ(html.body_text->rfind("First line", 0), 0u) << *html.body_text;
  EXPECT_NE(html.body_text->find("Second"), std::string::npos);
  EXPECT_EQ(html.body_text->find("Title"), std::string::npos);
  EXPECT_EQ(html.body_text->find("p{}"), std::string::npos);

  // A text/plain part that is not an attachment wins, even when it is empty; HTML serves when
  // there is none, and an enclosed message's text when the outer one has nothing to show. Within
  // multipart/related the start parameter, not the order, picks the part.
  struct Case {
    const char* label;
    std::string raw;
    std::optional<std::string> body;
  } cases[] = {
      {"single part", "Subject: x\n\nhello\n", "hello\n"},
      {"plain attachment is never the body",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n"
       "Content-Disposition: attachment\n\nattached\n--b\nContent-Type: text/html\n\n<p>shown</p>\n--b--\n",
       "shown"},
      {"inner message only when the outer has no plain body",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\nSubject: in\n\n"
       "inner text\n--b--\n",
       "inner text"},
      {"related takes its start part",
       "Content-Type: multipart/related; boundary=b; start=\"<two>\"\n\n--b\nContent-Type: text/plain\n"
       "Content-ID: <one>\n\nfirst\n--b\nContent-Type: text/plain\nContent-ID: <two>\n\nsecond\n--b--\n",
       "second"},
      {"unknown charset falls to the policy reading",
       "Content-Type: text/plain; charset=x-no-such-set\nContent-Transfer-Encoding: 8bit\n\ncaf\xC3\xA9",
       "caf\xC3\xA9"},
      {"undeclared 8-bit body reads as US-ASCII first, then by policy",
       "Subject: x\n\ncaf\xC3\xA9", "caf\xC3\xA9"},
      {"empty plain body is still the body", "Content-Type: text/plain\n\n", ""},
      // The blocks of a delivery-status report are text/plain parts of their
      // own (headers only), so the first one is the body, empty as it is.
      {"a delivery-status header block before an html part",
       "Content-Type: multipart/report; boundary=b\n\n--b\nContent-Type: message/delivery-status\n\n"
       "Reporting-MTA: dns; mx.example.com\n\nFinal-Recipient: rfc822; a@example.com\n"
       "--b\nContent-Type: text/html\n\n<p>html</p>\n--b--\n",
       ""},
      {"no text at all", "Content-Type: image/png\n\nxx", std::nullopt},
  };
  // The whole optional is compared, so an empty body and no body are different results: an empty
  // text/plain part gives the first, a lone image the second.
  for (const auto& c : cases) EXPECT_EQ(parse_text(c.raw).body_text, c.body) << c.label;
}

std::string qp_html_message(const std::string& qp) {
  return "Subject: x\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
         qp;
}

// An HTML body in quoted-printable is decoded, read as its charset and drawn
// to text in one pass over buffers it reuses; the text is what it always was.
TEST(MimeParser, HtmlInQuotedPrintableGivesItsText) {
  // A soft break, = at the end of a line, vanishes, so the blank line between the first case's
  // paragraphs comes from their tags. Four breaks after a closing div still leave one blank line.
  // No-break and ideographic spaces are trimmed at the ends, yet one between characters is text
  // and is kept.
  struct Case {
    const char* what;
    std::string qp;
    std::string body;
  } cases[] = {
      {"soft breaks, escaped UTF-8 and references",
       "<p>Fish &amp; chips =E9=A2=84=E7=AE=97 &lt;3</p>=\r\n<p>next</p>\r\n", "Fish & chips \xE9\xA2\x84\xE7\xAE\x97 <3\n\nnext"},
      {"spaces before breaks and runs of breaks",
       "<div>a =20\t</div><br><br><br><br>b=20=20<br>\r\n", "a\n\nb"},
      {"wide spaces at both ends go, inner ones stay",
       "=E3=80=80<p>=C2=A0x=E3=80=80y</p>=E3=80=80\r\n", "x\xE3\x80\x80y"},
      {"markup that shows nothing is no body", "<p> </p><br>\r\n", "<none>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_text(qp_html_message(c.qp)).body_text.value_or("<none>"), c.body) << c.what;
  }

  // Past a megabyte the text is gathered in a buffer of the markup's size.
  std::string qp, body;
  // Markup and expected text grow together. Each line has four escapes of three characters that
  // decode to one byte each, a loss of eight, so three mebibytes of input stay well past a
  // megabyte as markup. The blank line goes before each paragraph except the first.
  for (int i = 0; qp.size() < (std::size_t{3} << 20); ++i) {
    const std::string n = std::to_string(i);
    qp += "<p style=3D\"margin:0\">=E6=AE=B5 " + n + " &amp;</p>\r\n";
    body += (i ? "\n\n\xE6\xAE\xB5 " : "\xE6\xAE\xB5 ") + n + " &";
  }
  const ParsedMessage large = parse_text(qp_html_message(qp));
  ASSERT_TRUE(large.body_text.has_value());
  EXPECT_EQ(large.body_text->size(), body.size());
  EXPECT_TRUE(*large.body_text == body);
}

TEST(MimeParser, DerivedTextCarriesNoNul) {
  // The explicit length is needed because a constructor given the literal alone stops at the NUL.
  // Of the 13 bytes the part owns 12: the last newline belongs to the boundary that follows, so
  // the hash below is taken over the first 12.
  const std::string body("before\0after\n", 13);
  const std::string raw = "Subject: =?utf-8?Q?x=00y?=\nFrom: =?utf-8?Q?A=00n?= <a@example.com>\n"
                          "Message-ID: <=?utf-8?Q?=00?=>\n"
                          "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n" +
                          body + "--b\nContent-Type: application/octet-stream\n"
                          "Content-Disposition: attachment; filename=\"=?utf-8?Q?r=00.txt?=\"\n\nzz\n--b--\n";
  ParsedMessage m = parse_text(raw);
  EXPECT_EQ(m.body_text.value_or(""), "beforeafter");
  EXPECT_EQ(m.subject.value_or(""), "xy");
  EXPECT_EQ(m.from_addresses, (std::vector<ParsedAddress>{{"An", "a@example.com"}}));
  // An identifier that was nothing but a NUL is empty once that is stripped, and an empty
  // identifier is reported as absent.
  EXPECT_FALSE(m.rfc_message_id.has_value());
  EXPECT_EQ(part(m, "2").filename.value_or(""), "r.txt");
  // The part's own bytes are not touched: its hash is over the NUL too.
  EXPECT_EQ(part(m, "1").decoded_sha256.value_or(""), crypto::sha256_hex(body.substr(0, 12)));
}

// Results are in UTC, so offsets are subtracted: 09:08:07 at +0130 is 07:38:07, and 23:00 PST,
// eight hours behind, lands on the next day at 07:00. An unknown zone or none counts as UTC,
// absent seconds as zero. Two-digit years split between centuries, 19 giving 2019 and 99 giving
// 1999. The weekday is not checked against the date (5 May 1999 was no Sunday), but an impossible
// day or hour gives no date instead of rolling over.
TEST(MimeParser, DateRule) {
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {"Tue, 1 Jan 19 10:00:00 -0000", "2019-01-01T10:00:00+00:00"},
      {"Mon, 6 May 2024 15:08:09 +0800", "2024-05-06T07:08:09+00:00"},
      {"Mon, 6 May 2024 07:08:09 XYZ", "2024-05-06T07:08:09+00:00"},
      {"6 May 2024 07:08:09", "2024-05-06T07:08:09+00:00"},
      {"Sun, 5 May 99 23:00:00 PST", "1999-05-06T07:00:00+00:00"},
      {"7 May 24 09:08 EDT", "2024-05-07T13:08:00+00:00"},
      {"Tuesday, 07-May-2024 09:08:07 GMT (comment)", "2024-05-07T09:08:07+00:00"},
      {"Tue May 7 2024 09:08:07 +0100", "2024-05-07T08:08:07+00:00"},
      {"Tue, 7 May 2024 09:08:07+0130", "2024-05-07T07:38:07+00:00"},
      {"not a date", "none"},
      {"", "none"},
      {"31 Feb 2024 10:00:00 +0000", "none"},
      {"1 Jan 2024 25:00:00 +0000", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso(parse_date_header(std::string_view(c.value))), c.expected) << c.value;
    EXPECT_EQ(iso(parse_text(std::string("Date: ") + c.value + "\n\nx").sent_at), c.expected) << c.value;
  }
  EXPECT_FALSE(parse_text("Subject: x\n\nx").sent_at.has_value());
}

// Message-ID and In-Reply-To lose their angle brackets while References keeps them, so the values
// cannot be compared without stripping. In-Reply-To yields its first identifier; References
// gathers its identifiers across folded lines and repeated headers, in order.
TEST(MimeParser, IdentifiersAndReferences) {
  ParsedMessage m = parse_text(
      "Message-ID:  <<id-1@example.com>> \nIn-Reply-To: <p1@x> <p2@x>\n"
      "References: <r1@x>\n <r2@x>\nReferences: <r3@x>\n\nx");
  EXPECT_EQ(m.rfc_message_id.value_or(""), "id-1@example.com");
  EXPECT_EQ(m.reply_to.value_or(""), "p1@x");
  EXPECT_EQ(m.references, (std::vector<std::string>{"<r1@x>", "<r2@x>", "<r3@x>"}));

  EXPECT_EQ(parse_text("In-Reply-To: p1@x p2@x\n\nx").reply_to.value_or(""), "p1@x");
  EXPECT_EQ(parse_text("In-Reply-To: note <p1@x> (and more)\n\nx").reply_to.value_or(""), "p1@x");
  EXPECT_FALSE(parse_text("In-Reply-To:   \n\nx").reply_to.has_value());
  EXPECT_FALSE(parse_text("Message-ID: <>\n\nx").rfc_message_id.has_value());
  EXPECT_EQ(parse_text("Subject:  x \n\nx").subject.value_or(""), "x");
  EXPECT_FALSE(parse_text("From: a@b.c\n\nx").subject.has_value());
}

// Quotes and spaces inside a local part are removed, so "john smith" becomes johnsmith, and a
// parenthesised comment or a source route goes too. A group's name is dropped while its members
// stay as ordinary recipients. A name with an empty address gives no entry at all.
TEST(MimeParser, AddressNormalisation) {
  struct Case {
    const char* header;
    std::vector<ParsedAddress> expected;
  } cases[] = {
      {"\"john smith\"@example.com", {{"", "johnsmith@example.com"}}},
      {"Big Boss <BOSS@Example.COM>", {{"Big Boss", "boss@example.com"}}},
      {"x@example.com&gt;", {{"", "x@example.com"}}},
      {"\"Last, First\" <first@example.com>, plain@example.com (Comment)",
       {{"Last, First", "first@example.com"}, {"", "plain@example.com"}}},
      {"Team: a@example.com, B <b@example.com>;, c@example.com",
       {{"", "a@example.com"}, {"B", "b@example.com"}, {"", "c@example.com"}}},
      {"=?utf-8?Q?J=C3=B6rg?= <j@example.de>", {{"Jörg", "j@example.de"}}},
      {"\"=?utf-8?B?5byg5LiJ?=\" <zs@example.cn>", {{"张三", "zs@example.cn"}}},
      {"<@route.example:user@example.com>", {{"", "user@example.com"}}},
      {"Name Only <>", {}},
      {"weird local(part)@example.com", {{"", "weirdlocal@example.com"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_text(std::string("To: ") + c.header + "\n\nx").to_addresses, c.expected) << c.header;
  }
  // Quotes stay around a local part that cannot stand without them, here because of the comma.
  // Spaces are taken out of the local part but not out of the domain, and an address with no local
  // part passes through unchanged.
  EXPECT_EQ(normalize_addr_spec("a b@example.com"), "ab@example.com");
  EXPECT_EQ(normalize_addr_spec("\"a,b\"@example.com"), "\"a,b\"@example.com");
  EXPECT_EQ(normalize_addr_spec("@example.com"), "@example.com");
  EXPECT_EQ(normalize_addr_spec("user@exa mple.com"), "user@exa mple.com");
  EXPECT_EQ(normalize_addr_spec(" user@example.com&GT "), "user@example.com");
  // Several occurrences of a header are read in order.
  EXPECT_EQ(parse_text("To: a@x.org\nTo: b@x.org\n\nx").to_addresses,
            (std::vector<ParsedAddress>{{"", "a@x.org"}, {"", "b@x.org"}}));
}

TEST(MimeParser, HtmlEscapedAddressesNeedEvidence) {
  ParsedMessage m = MimeParser().parse(load_message("html_entities_to.eml"));
  EXPECT_EQ(m.to_addresses,
            (std::vector<ParsedAddress>{{"Zhang San", "zs@example.com"}, {"Li Si", "ls@example.com"}}));
  EXPECT_EQ(iso(m.sent_at), "2024-05-07T13:08:00+00:00");

  // A real "<" in the raw header: the entity repair stays out.
  ParsedMessage real = parse_text("To: A &lt;a@example.com&gt;, B <b@example.com>\n\nx");
  ASSERT_EQ(real.to_addresses.size(), 2u);
  EXPECT_EQ(real.to_addresses[1], (ParsedAddress{"B", "b@example.com"}));
  // Looks for &lt; alone, since normalisation strips a trailing &gt; from an address even when
  // this repair does not run.
  EXPECT_NE(real.to_addresses[0].address.find("&lt;"), std::string::npos);

  // No more plausible addresses after unescaping: left alone.
  ParsedMessage same = parse_text("To: ok@example.com, &lt;broken\n\nx");
  EXPECT_EQ(same.to_addresses,
            (std::vector<ParsedAddress>{{"", "ok@example.com"}, {"", "&lt;broken"}}));
}

TEST(MimeParser, AttachmentFlag) {
  ParsedMessage m = parse_text(
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: image/png\nContent-Disposition: inline; filename=a.png\n\nx\n"
      "--b\nContent-Type: application/zip\nContent-Disposition: ATTACHMENT\n\ny\n"
      "--b\nContent-Type: text/html\n\n<p>z</p>\n"
      "--b\nContent-Type: text/plain; name=\"  \"\n\nw\n--b--\n");
  EXPECT_TRUE(part(m, "1").is_attachment);
  EXPECT_TRUE(part(m, "2").is_attachment);
  EXPECT_EQ(part(m, "2").disposition.value_or(""), "attachment");
  EXPECT_FALSE(part(m, "2").filename.has_value());
  EXPECT_FALSE(part(m, "3").is_attachment);
  // The blank name is present but trims to nothing, so filename holds an empty string and not
  // nullopt; a name like that does not make the part an attachment.
  EXPECT_EQ(part(m, "4").filename.value_or("absent"), "");
  EXPECT_FALSE(part(m, "4").is_attachment);
}

TEST(MimeParser, OrdinaryMailNeverNeedsTheRawView) {
  Bytes raw = load_message("nested.eml");
  MimeTree tree = MimeTree::parse(raw);
  // Reading the raw headers again is the fallback for damaged text. Clean values come back
  // unchanged and leave raw_view_used false; one replacement character in a display name turns it
  // on. One repair object serves both halves, so the false check has to come before the broken
  // input.
  internal::HeaderRepair repair(tree);
  std::vector<ParsedAddress> to{{"Carol", "carol@example.net"}};
  EXPECT_EQ(repair.addresses(to, "to"), to);
  EXPECT_EQ(repair.html_escaped_addresses(to, "to"), to);
  EXPECT_EQ(repair.subject(std::string("Nested parts")), std::string("Nested parts"));
  std::vector<ParsedPart> parts = MimeParser().parse(raw).parts;
  repair.filenames(parts);
  EXPECT_FALSE(repair.raw_view_used());

  std::vector<ParsedAddress> broken{{"x" + kFffd, "a@b.c"}};
  repair.addresses(broken, "to");
  EXPECT_TRUE(repair.raw_view_used());
}

// The body must already be in the encoding named by cte, and extra_headers must be empty or end in
// a newline, or it would run into From. The attachment is the same in each variant.
std::string message_with(const std::string& extra_headers, const std::string& cte, const std::string& body) {
  return "Received: from relay\n" + extra_headers +
         "From: Sender <sender@example.com>\nTo: r@example.com\nSubject: Same  text\n"
         "Date: Tue, 7 May 2024 09:08:07 +0000\nContent-Type: multipart/mixed; boundary=zz\n\n"
         "--zz\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: " +
         cte + "\n\n" + body +
         "\n--zz\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=a.bin\n"
         "Content-Transfer-Encoding: base64\n\nAAEC\n--zz--\n";
}

TEST(MimeParser, FingerprintIgnoresTransportAndEncoding) {
  // b differs from a in transfer encoding, in extra transport headers, in the run of spaces and in
  // the final newline, and must still match. c changes a word and must not.
  ParsedMessage a = parse_text(message_with("", "base64", crypto::base64_encode("Caf\xC3\xA9 body\n")));
  ParsedMessage b = parse_text(message_with(
      "Received: from another hop\nMessage-ID: <other@x>\nReply-To: x@y.z\n", "quoted-printable",
      "Caf=C3=A9   body"));
  ParsedMessage c = parse_text(message_with("", "quoted-printable", "Caf=C3=A9 bodies"));
  // The returned body keeps its newline: white space is folded for the fingerprint, not in the
  // text.
  EXPECT_EQ(a.body_text.value_or(""), "Caf\xC3\xA9 body\n");
  EXPECT_EQ(a.semantic_fingerprint, b.semantic_fingerprint);
  EXPECT_NE(a.semantic_fingerprint, c.semantic_fingerprint);
  // Display names are not part of it; addresses are.
  std::string renamed = message_with("", "base64", crypto::base64_encode("Caf\xC3\xA9 body\n"));
  // find is case-sensitive, so this hits the display name and not the address. The second
  // replacement is made on top of the renamed copy, whose name is already shown not to count, so
  // the difference comes from the address.
  renamed.replace(renamed.find("Sender <"), 8, "Someone Else <");
  EXPECT_EQ(parse_text(renamed).semantic_fingerprint, a.semantic_fingerprint);
  std::string readdressed = renamed;
  readdressed.replace(readdressed.find("sender@"), 7, "other@");
  EXPECT_NE(parse_text(readdressed).semantic_fingerprint, a.semantic_fingerprint);
}

TEST(MimeParser, FingerprintIsTheCanonicalJsonDigest) {
  ParsedMessage m = parse_text(
      "From: A <A@B.C>\nTo: t@x.y\nCc: c@x.y\nSubject: \xEF\xBD\x86ull \xF0\x9F\x98\x80\t caf\xC3\xA9 \n"
      "Date: Mon, 6 May 2024 07:08:09 +0000\n"
      "Content-Type: multipart/mixed; boundary=b\n\n--b\n\n  hi\n\n there \n--b\n"
      "Content-Disposition: attachment; filename=x\n\nABC\n--b--\n");
  // The digest input has its keys in alphabetical order and no spaces between tokens. Text is
  // folded first: the full-width f becomes a plain f, and white space collapses to single spaces
  // with the ends trimmed. Non-ASCII is escaped, the emoji as the surrogate pair d83d de00. An
  // attachment contributes its part path and content hash, not its file name; addresses count in
  // lower case without display names.
  const std::string expected_json =
      "{\"attachments\":[[\"2\",\"" + crypto::sha256_hex("ABC") +
      "\"]],\"body\":\"hi there\",\"cc\":[\"c@x.y\"],\"from\":[\"a@b.c\"],"
      "\"sent_at\":\"2024-05-06T07:08:09+00:00\",\"subject\":\"full \\ud83d\\ude00 caf\\u00e9\",\"to\":[\"t@x.y\"]}";
  EXPECT_EQ(m.semantic_fingerprint, crypto::sha256_hex(expected_json));

  // An empty message still has all seven keys: no date is null, missing text an empty string,
  // missing lists empty arrays.
  ParsedMessage bare = parse_text("\n");
  EXPECT_EQ(bare.semantic_fingerprint,
            crypto::sha256_hex("{\"attachments\":[],\"body\":\"\",\"cc\":[],\"from\":[],\"sent_at\":null,"
                               "\"subject\":\"\",\"to\":[]}"));
}

TEST(MimeParser, FingerprintOfLongAsciiRunsAndEscapedCharacters) {
  // Runs of ASCII longer than a piece of the hashed text, and characters the
  // canonical form escapes, on both sides of white space of each kind.
  const std::string run(70000, 'x');
  // The literal is split before "end" because e is a hex digit and would be read as part of the
  // escape A0. The bytes 1F and 0B, the tab, the newline and the no-break space count as white
  // space, and a run of them folds to one space; 7F does not and stays.
  const std::string body = "q\"uo\\te\x1Fsep\x0B" + run + " \t\n  caf\xC3\xA9\xC2\xA0" "end \x7F" + run + "\n";
  ParsedMessage m = parse_text("From: a@b.c\nSubject: s\nContent-Type: text/plain; charset=utf-8\n\n" + body);
  ASSERT_EQ(m.body_text.value_or(""), body);
  const std::string normalised = "q\"uo\\te sep " + run + " caf\xC3\xA9 end \x7F" + run;
  json::Json expected = json::Json::object();
  expected["attachments"] = json::Json::array();
  expected["body"] = normalised;
  expected["cc"] = json::Json::array();
  expected["from"] = json::Json::array({"a@b.c"});
  expected["sent_at"] = nullptr;
  expected["subject"] = "s";
  expected["to"] = json::Json::array();
  EXPECT_EQ(m.semantic_fingerprint, crypto::sha256_hex(json::dump_canonical(expected)));
}

TEST(MimeParser, DeepNestingKeepsHeadersAndTheBodyAboveTheCap) {
  std::string raw = "From: a@example.com\nSubject: deep\nDate: Tue, 1 Jan 2019 10:00:00 +0000\n"
                    "Content-Type: multipart/mixed; boundary=top\n\n--top\nContent-Type: text/plain\n\n"
                    "above the cap\n--top\n";
  // Each turn opens a message inside the last one. The count must stay above kMaxMimeDepth, or the
  // chain would end before the cap is reached. The innermost subject and text lie below the cap
  // and must not surface.
  for (int i = 0; i < 5000; ++i) raw += "Content-Type: message/rfc822\n\n";
  raw += "Subject: bottom\n\nbottom\n--top--\n";
  ParsedMessage m = parse_text(raw);
  EXPECT_EQ(m.subject.value_or(""), "deep");
  EXPECT_EQ(m.from_addresses, (std::vector<ParsedAddress>{{"", "a@example.com"}}));
  EXPECT_EQ(iso(m.sent_at), "2019-01-01T10:00:00+00:00");
  EXPECT_EQ(m.body_text.value_or(""), "above the cap");
  ASSERT_EQ(m.parts.size(), kMaxMimeDepth + 2);  // the message, its text part, the chain down to the cap
  const ParsedPart& last = m.parts.back();
  EXPECT_EQ(last.content_type, "message/rfc822");
  EXPECT_TRUE(last.encoded_size.has_value());  // a leaf with its body's sizes
  EXPECT_TRUE(last.decoded_sha256.has_value());
}

}  // namespace
}  // namespace brevant::archive
