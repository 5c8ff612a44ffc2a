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

struct GoldenCase {
  std::string file;
  MessageInput input;
};

std::vector<GoldenCase> golden_cases(MemoryBlobs& blobs) {
  std::vector<GoldenCase> cases;
  Bytes pdf(std::string("%PDF-1.4\n% quarterly figures\n") + std::string(120, 'x') + "\n%%EOF\n");
  Bytes sheet(std::string("PK\x03\x04", 4) + std::string(60, '\x01') + "\xff\xfe\x00 sheet");
  AttachmentSnapshot report = blobs.add("report \"final\".pdf", "application/pdf", pdf);
  AttachmentSnapshot figures = blobs.add("季度报告.xlsx",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", sheet);
  SignatureImagePart logo = image("logo");
  SignatureImagePart chart = image("chart", "image/gif");
  SignatureImagePart unused = image("unused");

  {
    MessageInput in = base_input();
    in.signature_text = "Me\nExample Ltd";
    cases.push_back({"plain_only.eml", in});
  }
  {
    MessageInput in = base_input();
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
    in.brand_footer = brand_footer_text(true, "https://brevant.app/?from=mail&v=1");
    cases.push_back({"footer.eml", in});
  }
  {
    MessageInput in = base_input();
    in.subject = "Re: Lunch tomorrow";
    in.body_text = "Noon works.";
    in.in_reply_to = "  CAF3x9=kq2@mail.example.org ";
    in.references_json =
        "[\"<root.1@lists.example.org>\", \" <<CAF3x9=kq2@mail.example.org>> \", "
        "\"reply.2@lists.example.org\", \"\", 7, \"<root.1@lists.example.org>\", "
        "\"<a-rather-long-message-identifier-0123456789@relay.example.net>\"]";
    in.quote_text = "On Mon, Alice wrote:\n> Shall we meet at noon?\n";
    in.quote_html = "<p>Shall we meet at noon?</p>";
    cases.push_back({"reply_references.eml", in});
  }
  {
    // Names at the one-word limit (633 bytes) and one byte past it; a subject
    // long enough to fold into many encoded words.
    std::string name633;
    for (int i = 0; i < 211; ++i) name633 += "档";
    MessageInput in = base_input();
    in.subject = "";
    for (int i = 0; i < 6; ++i) in.subject += "第三季度财务报告 Quarterly report 😀 ";
    in.subject += "end";
    in.body_text = "Two files with long names.";
    in.attachments = {blobs.add(name633, "text/plain", Bytes(std::string("one word\n"))),
                      blobs.add(name633 + "x", "text/plain", Bytes(std::string("two words\n")))};
    cases.push_back({"long_names.eml", in});
  }
  return cases;
}

TEST(MimeGolden, EveryStructureMatchesItsCheckedInMessage) {
  MemoryBlobs blobs;
  OutboundMimeBuilder builder(blobs);
  bool update = env::get("BREVANT_UPDATE_GOLDEN").value_or("") == "1";
  for (const auto& c : golden_cases(blobs)) {
    std::string built = builder.build(c.input).storage();
    if (update) write_golden(c.file, built);
    EXPECT_EQ(built, read_golden(c.file)) << c.file;
    // A second build of the same input is the same bytes.
    EXPECT_EQ(builder.build(c.input).storage(), built) << c.file;
  }
}

}  // namespace
}  // namespace brevant::outbound
