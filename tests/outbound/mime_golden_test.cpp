// The built messages are a file format: each structure the builder can give is
// pinned by a checked-in message, compared byte for byte. Regenerate (then
// review every line) with BREVANT_UPDATE_GOLDEN=1.
#include <gtest/gtest.h>

#include "mime_test_support.h"
#include "outbound/brand_footer.h"
#include "utils/env.h"

namespace brevant::outbound {
namespace {
using namespace test_support;

// Ties one builder input to the bare name of its golden file. The same name also labels failures
// in both tests.
struct GoldenCase {
  std::string file;
  MessageInput input;
};

// Adds the attachment bytes to `blobs` as a side effect and returns inputs that hold only
// snapshots of them. Both tests create the builder while the store is still empty, so this must
// run on that same store before the first build, or the attachment reads find nothing.
std::vector<GoldenCase> golden_cases(MemoryBlobs& blobs) {
  std::vector<GoldenCase> cases;
  // The text comes to 9 + 20 + 120 + 7 = 156 bytes, or 208 Base64 characters, which is more than
  // one 76-character MIME line can hold.
  Bytes pdf(std::string("%PDF-1.4\n% quarterly figures\n") + std::string(120, 'x') + "\n%%EOF\n");
  Bytes sheet(std::string("PK\x03\x04", 4) + std::string(60, '\x01') + "\xff\xfe\x00 sheet");
  // The quotes in this name do not survive the build: the parse test expects `report final.pdf`
  // back.
  AttachmentSnapshot report = blobs.add("report \"final\".pdf", "application/pdf", pdf);
  AttachmentSnapshot figures = blobs.add("季度报告.xlsx",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", sheet);
  SignatureImagePart logo = image("logo");
  SignatureImagePart chart = image("chart", "image/gif");
  // No case refers to this image from its HTML. It is offered once, beside the logo, and must stay
  // out of the built message.
  SignatureImagePart unused = image("unused");

  {
    MessageInput in = base_input();
    in.signature_text = "Me\nExample Ltd";
    cases.push_back({"plain_only.eml", in});
  }
  {
    MessageInput in = base_input();
    // The second recipient has a display name with no space before the bracket. The parse test
    // still counts two recipients.
    in.to = {"alice@example.org", "Bob<bob@example.org>"};
    in.cc = {"carol@example.net"};
    in.subject = "会议纪要 — 第三季度";
    in.body_text = "Hello Alice,\n\nThe notes are below.";
    in.body_html = "<p>Hello <b>Alice</b>,</p><p>The notes are below.</p>";
    cases.push_back({"plain_html.eml", in});
  }
  {
    MessageInput in = base_input();
    in.subject = "Figures for Q3";
    // This text already has a CRLF line break where other cases use a bare LF, so the golden files
    // pin both kinds of input.
    in.body_text = "Both files attached.\r\nRegards";
    in.attachments = {report, figures};
    cases.push_back({"attachments.eml", in});
  }
  {
    MessageInput in = base_input();
    in.body_text = "Hello Alice,\n\nHere is the chart.";
    in.body_html = "<p>Hello Alice,</p><p><img src=\"cid:" + chart.cid + "\"></p>";
    in.signature_text = "Me";
    in.signature_html = "<p>Me <img src=\"cid:" + logo.cid + "\"></p>";
    // The parse test expects signature images ahead of body images, so the logo comes before the
    // chart, although the body HTML stands first in the message.
    in.signature_images = {logo, unused};
    in.body_images = {chart};
    cases.push_back({"signature_images.eml", in});
  }
  {
    MessageInput in = base_input();
    in.body_html = "<p>Hello Alice,</p><p>Files attached.</p>";
    in.body_text = "Hello Alice,\n\nFiles attached.";
    in.attachments = {report};
    cases.push_back({"html_attachments.eml", in});
  }
  {
    MessageInput in = base_input();
    in.body_html = "<p>All of it: <img src=\"cid:" + chart.cid + "\"></p>";
    in.body_text = "All of it:";
    in.signature_html = "<p>Me <img src=\"cid:" + logo.cid + "\"></p>";
    in.signature_text = "Me";
    in.signature_images = {logo};
    in.body_images = {chart};
    in.attachments = {report, figures};
    cases.push_back({"images_attachments.eml", in});
  }
  {
    MessageInput in = base_input();
    in.body_text = "Hello Alice,\n\nSee you at noon.\n\n";
    in.body_html = "<p>Hello Alice,</p><p>See you at noon.</p>";
    in.signature_text = "Me";
    // The link contains an ampersand, which is an ordinary character in plain text but starts an
    // entity in HTML. The golden file pins how it is written.
    in.brand_footer = brand_footer_text(true, "https://brevant.app/?from=mail&v=1");
    cases.push_back({"footer.eml", in});
  }
  {
    MessageInput in = base_input();
    in.subject = "Re: Lunch tomorrow";
    in.body_text = "Noon works.";
    // Given with stray spaces and no angle brackets; the parse test expects the bare identifier
    // without either.
    in.in_reply_to = "  CAF3x9=kq2@mail.example.org ";
    // Seven entries come back as four references. The empty string, the number 7 and the repeated
    // root identifier drop out, while missing brackets, doubled brackets and outer spaces are
    // tolerated.
    in.references_json =
        "[\"<root.1@lists.example.org>\", \" <<CAF3x9=kq2@mail.example.org>> \", "
        "\"reply.2@lists.example.org\", \"\", 7, \"<root.1@lists.example.org>\", "
        "\"<a-rather-long-message-identifier-0123456789@relay.example.net>\"]";
    in.quote_text = "On Mon, Alice wrote:\n> Shall we meet at noon?\n";
    // The quote has HTML but neither the body nor the signature does. The parse test expects no
    // HTML part here, so a quote alone does not create one.
    in.quote_html = "<p>Shall we meet at noon?</p>";
    cases.push_back({"reply_references.eml", in});
  }
  {
    // Names at the one-word limit (633 bytes) and one byte past it; a subject
    // long enough to fold into many encoded words.
    std::string name633;
    // The character takes three UTF-8 bytes, so 211 copies make 633.
    for (int i = 0; i < 211; ++i) name633 += "档";
    MessageInput in = base_input();
    // Clears the subject set by base_input, because the loop below appends.
    in.subject = "";
    for (int i = 0; i < 6; ++i) in.subject += "第三季度财务报告 Quarterly report 😀 ";
    // Each repetition ends in a space. This word keeps the whole subject from ending in one, since
    // the parse test compares it exactly.
    in.subject += "end";
    in.body_text = "Two files with long names.";
    in.attachments = {blobs.add(name633, "text/plain", Bytes(std::string("one word\n"))),
                      blobs.add(name633 + "x", "text/plain", Bytes(std::string("two words\n")))};
    cases.push_back({"long_names.eml", in});
  }
  {
    // A forwarded mail, an attached .eml in 8-bit UTF-8, and a file that came
    // with a multipart type.
    MessageInput in = base_input();
    in.subject = "Fwd: two mails";
    in.body_text = "Both mails attached.";
    // The first mail has a body line that starts with a dot, and the second has raw 8-bit text.
    // The third declares a multipart type without a boundary; the parse test expects its own
    // digest back, so it has to travel as one opaque file and not as a container of parts.
    in.attachments = {
        blobs.add("original.eml", "message/rfc822",
                  Bytes(std::string("From: alice@example.org\r\nTo: me@example.com\r\nSubject: Original\r\n\r\n"
                                    "Hello\r\n.a line with a dot\r\n"))),
        blobs.add("会议.eml", "message/rfc822",
                  Bytes(std::string("From: bob@example.org\r\nSubject: =?utf-8?B?5Lya6K6u?=\r\nMIME-Version: 1.0\r\n"
                                    "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                                    "会议通知（简体）\r\n"))),
        blobs.add("page.mht", "multipart/related",
                  Bytes(std::string("MIME-Version: 1.0\r\nContent-Type: text/html\r\n\r\n<p>saved page</p>\r\n")))};
    cases.push_back({"enclosed_messages.eml", in});
  }
  return cases;
}

// Fails on any byte that differs, including header order, folding and boundaries. A value taken
// from the clock or a random source would also fail here, because each input is built twice.
TEST(MimeGolden, EveryStructureMatchesItsCheckedInMessage) {
  MemoryBlobs blobs;
  OutboundMimeBuilder builder(blobs);
  bool update = env::get("BREVANT_UPDATE_GOLDEN").value_or("") == "1";
  for (const auto& c : golden_cases(blobs)) {
    std::string built = builder.build(c.input).storage();
    // Writing comes before reading, so an update run compares the message with what it has just
    // written. Only a run without the variable checks against the earlier bytes.
    if (update) write_golden(c.file, built);
    EXPECT_EQ(built, read_golden(c.file)) << c.file;
    // A second build of the same input is the same bytes.
    EXPECT_EQ(builder.build(c.input).storage(), built) << c.file;
  }
}

}  // namespace
}  // namespace brevant::outbound

#include "archive/mime_parser.h"

namespace brevant::outbound {
namespace {
using namespace test_support;

// Our own parser reads every built message back: headers, dates, identifiers,
// the part tree, file names, Content-IDs and the attachment bytes.
TEST(MimeGolden, BuiltMessagesParseBackThroughTheArchiveParser) {
  // Builds the inputs afresh instead of reading the golden files, so the result does not depend on
  // whether those are up to date.
  MemoryBlobs blobs;
  OutboundMimeBuilder builder(blobs);
  archive::MimeParser parser;
  for (const auto& c : golden_cases(blobs)) {
    SCOPED_TRACE(c.file);
    const MessageInput& in = c.input;
    Bytes raw = builder.build(in);
    archive::ParsedMessage parsed = parser.parse(raw);

    EXPECT_EQ(parsed.subject.value_or(""), in.subject);
    // This has to be an ASSERT, as the next line indexes the first element.
    ASSERT_EQ(parsed.from_addresses.size(), 1u);
    EXPECT_EQ(parsed.from_addresses[0].address, in.sender);
    ASSERT_EQ(parsed.to_addresses.size(), in.to.size());
    EXPECT_EQ(parsed.cc_addresses.size(), in.cc.size());
    EXPECT_EQ(parsed.rfc_message_id.value_or(""), in.message_id);  // read without brackets
    // A mail date header holds whole seconds, so the 123456 microseconds in base_input are cut
    // off: 03:30:55.123456 reads back as 03:30:55.
    EXPECT_EQ(parsed.sent_at, std::chrono::floor<std::chrono::seconds>(in.message_date));
    if (in.in_reply_to) {
      EXPECT_EQ(parsed.reply_to.value_or(""), "CAF3x9=kq2@mail.example.org");
      EXPECT_EQ(parsed.references.size(), 4u);
    } else {
      EXPECT_FALSE(parsed.reply_to);
      EXPECT_TRUE(parsed.references.empty());
    }

    // Depth-first parts: the faces, the images by Content-ID, the attachments
    // by file name with their decoded bytes.
    std::vector<std::string> images, files, digests;
    bool has_html = false;
    for (const auto& part : parsed.parts) {
      if (part.content_type == "text/html") has_html = true;
      if (part.content_id) {
        images.push_back(*part.content_id);
        EXPECT_EQ(part.disposition.value_or(""), "inline");
        EXPECT_FALSE(part.filename);
      }
      if (part.is_attachment) {
        // Names and digests are pushed together, so the same index in both lists means the same
        // part. A missing value becomes an empty string and shows up as a mismatch.
        files.push_back(part.filename.value_or(""));
        digests.push_back(part.decoded_sha256.value_or(""));
      }
    }
    EXPECT_EQ(has_html, in.body_html.has_value() || in.signature_html.has_value());
    std::vector<std::string> want_images, want_files, want_digests;
    // An image is expected only if one of the two HTML texts mentions its Content-ID.
    std::string html = in.body_html.value_or("") + in.signature_html.value_or("");
    for (const auto* list : {&in.signature_images, &in.body_images}) {
      for (const auto& image : *list) {
        if (html.find("cid:" + image.cid) != std::string::npos) want_images.push_back(image.cid);
      }
    }
    for (const auto& a : in.attachments) {
      std::string name;
      // Mirrors how the built name loses quotes and backslashes. Going byte by byte is fine for
      // UTF-8, whose multi-byte characters contain no ASCII bytes.
      for (char ch : a.filename) {
        if (ch != '"' && ch != '\\') name += ch;
      }
      want_files.push_back(name);
      // An enclosed message is a part of parts to the archive: it keeps no
      // digest of its own.
      want_digests.push_back(a.mime_type == "message/rfc822" ? "" : a.sha256);
    }
    // The vectors are compared whole, so order and duplicates count as well as content.
    EXPECT_EQ(images, want_images);
    EXPECT_EQ(files, want_files);
    EXPECT_EQ(digests, want_digests);
    // Ten bytes are enough to recognise the text and end before the first line break in every
    // case, so line-ending changes do not matter.
    EXPECT_NE(parsed.body_text.value_or("").find(in.body_text.substr(0, 10)), std::string::npos);
  }
}

}  // namespace
}  // namespace brevant::outbound
