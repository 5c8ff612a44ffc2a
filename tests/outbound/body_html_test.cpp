/*
 * Checks how an HTML mail body is cleaned for storage, turned back for display and built into a
 * message. Images are first stored in a temporary directory, since a reference survives
 * `normalize_body_html` only when its file is found there. Normalising rewrites such references to
 * `cid:` form and returns the HTML, its plain text and the list of images used;
 * `display_body_html` maps the stored form back to endpoint URLs. The last test passes the
 * normalised result on to the MIME builder, which needs the HTML and the image list to agree.
 */
#include "outbound/body_html.h"

#include <gtest/gtest.h>

#include "mime_test_support.h"
#include "outbound/mime_builder.h"
#include "support/hostile_images.h"
#include "support/temp_dir.h"

namespace brevant::outbound {
namespace {

using test::TempDir;

// The seed follows the PNG signature and makes the bytes differ, so one test can store several
// distinct images. Only the signature is real; there is no picture behind it.
SignatureImage store_png(const std::filesystem::path& root, const std::string& seed) {
  const std::string png = "\x89PNG\r\n\x1a\n" + seed;
  return store_signature_image(root, Bytes(png.data(), png.size()), "p.png", "image/png");
}

std::string endpoint(const SignatureImage& image) { return std::string(IMAGE_ENDPOINT_PREFIX) + image.file; }

TEST(BodyHtml, HostileMarkupIsCleaned) {
  TempDir dir;
  const auto image = store_png(dir.path(), "a");
  // The stored image appears twice, once by endpoint URL with a query and once by its `cid:`,
  // among remote, `data:` and script content that has to go.
  const auto body = normalize_body_html(
      dir.path(),
      "<!DOCTYPE html><!-- secret --><p>a&nbsp;b&amp c</p>"
      "<img src=\"https://t.example/x.gif\" alt=\"remote\">x"
      "<img src=\"data:image/gif;base64,R0lG\">y"
      "<img src=\"" + endpoint(image) + "?v=2\" onerror=\"evil()\" style=\"border:0\" alt=\"A&amp;B\" width=\"10\">"
      "<a href=\"javascript:alert(1)\" onclick=\"x()\">link</a><script>steal()</script>"
      "<img src=\"cid:" + image.cid + "\">");
  EXPECT_EQ(body.html.find("secret"), std::string::npos) << body.html;
  EXPECT_EQ(body.html.find("DOCTYPE"), std::string::npos) << body.html;
  EXPECT_EQ(body.html.find("t.example"), std::string::npos) << body.html;
  EXPECT_EQ(body.html.find("remote"), std::string::npos) << body.html;
  EXPECT_EQ(body.html.find("data:"), std::string::npos) << body.html;
  EXPECT_EQ(body.html.find("javascript"), std::string::npos) << body.html;
  EXPECT_EQ(body.html.find("onclick"), std::string::npos) << body.html;
  EXPECT_EQ(body.html.find("onerror"), std::string::npos) << body.html;
  EXPECT_EQ(body.html.find("style"), std::string::npos) << body.html;
  EXPECT_EQ(body.html.find("steal"), std::string::npos) << body.html;
  // The endpoint form became `cid:`, and its `?v=2` is gone.
  EXPECT_NE(body.html.find("src=\"cid:" + image.cid + "\""), std::string::npos) << body.html;
  EXPECT_NE(body.html.find("width=\"10\""), std::string::npos) << body.html;
  EXPECT_NE(body.html.find("rel=\"noopener noreferrer\""), std::string::npos) << body.html;
  ASSERT_EQ(body.images.size(), 1u);  // referenced twice, recorded once
  EXPECT_EQ(body.images[0].file, image.file);
  EXPECT_NE(body.plain_text.find("x"), std::string::npos);
  // `&amp c` has no semicolon in the input, yet it is read as an ampersand.
  EXPECT_NE(body.plain_text.find("& c"), std::string::npos) << body.plain_text;

  // The display form points the stored image at the endpoint; an unknown cid
  // stays as written.
  const auto shown = display_body_html(dir.path(), body.html + "<img src=\"cid:nobody\">");
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("src=\"" + endpoint(image) + "\""), std::string::npos) << *shown;
  EXPECT_NE(shown->find("src=\"cid:nobody\""), std::string::npos) << *shown;
  // No body stays no body; it does not become an empty string.
  EXPECT_FALSE(display_body_html(dir.path(), std::nullopt));
}

// Forms the parser turns into <img> must meet the image rules too, or a
// remote image would be stored and sent.
TEST(BodyHtml, HostileImageFormsVanish) {
  TempDir dir;
  const auto image = store_png(dir.path(), "a");
  for (const test::HostileImage& c : test::kHostileImages) {
    const auto body = normalize_body_html(dir.path(), std::string(c.html) + "<p>text</p>");
    // `<img` is in the list too, so an image that merely lost its address would also fail.
    for (const char* leak : {"tracker.example", "127.0.0.1", "192.168.1.10", "<img"}) {
      EXPECT_EQ(body.html.find(leak), std::string::npos) << c.html << " -> " << body.html;
    }
    EXPECT_TRUE(body.images.empty()) << c.html;
    // The paragraph after the image must survive: emptying the whole body would not pass.
    EXPECT_NE(body.html.find("<p>text</p>"), std::string::npos) << body.html;
  }
  // A stored image written as <image> is kept, as the <img> it becomes.
  const auto kept = normalize_body_html(dir.path(), "<image src=\"" + endpoint(image) + "\" style=\"x\">");
  EXPECT_EQ(kept.html, "<img src=\"cid:" + image.cid + "\">");
  ASSERT_EQ(kept.images.size(), 1u);
}

TEST(BodyHtml, ReferenceWithoutSemicolonIsCompleted) {
  TempDir dir;
  const auto body = normalize_body_html(dir.path(), "<p>a&nbspb</p>");
  // The literal is split because a hex escape takes every hex digit that follows, and `b` is one.
  EXPECT_NE(body.html.find("a\xC2\xA0" "b"), std::string::npos) << body.html;
  EXPECT_EQ(body.html.find("&nbspb"), std::string::npos) << body.html;
}

TEST(BodyHtml, LimitsAndMissingFiles) {
  TempDir dir;
  std::string html;
  // Sixteen different images, as repeated references to one image are recorded only once.
  for (int i = 0; i < 16; ++i) html += "<img src=\"" + endpoint(store_png(dir.path(), std::to_string(i))) + "\">";
  EXPECT_EQ(normalize_body_html(dir.path(), html).images.size(), 16u);
  html += "<img src=\"" + endpoint(store_png(dir.path(), "17")) + "\">";
  try {
    normalize_body_html(dir.path(), html);
    // Reached only when nothing was thrown.
    ADD_FAILURE();
  } catch (const BodyHtmlError& e) {
    EXPECT_STREQ(e.what(), "正文最多 16 张内嵌图片");
  }

  // Counted in code points: 200000 CJK characters pass, one more is refused.
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "字";
  // In UTF-8 this text is 600000 bytes, so a limit counted in bytes would refuse it.
  EXPECT_NO_THROW(normalize_body_html(dir.path(), text));
  try {
    normalize_body_html(dir.path(), text + "x");
    ADD_FAILURE();
  } catch (const BodyHtmlError& e) {
    EXPECT_STREQ(e.what(), "正文 HTML 超过长度限制（200 KB）");
  }

  // A cid whose file was removed is dropped on save and kept as written for display.
  const auto gone = store_png(dir.path(), "gone");
  // Written in the already normalised form, so the only thing wrong with it is the file removed
  // next.
  const std::string stored = "<p><img src=\"cid:" + gone.cid + "\"></p>";
  std::filesystem::remove(dir.path() / gone.file);
  EXPECT_EQ(normalize_body_html(dir.path(), stored).html.find("img"), std::string::npos);
  EXPECT_EQ(*display_body_html(dir.path(), stored), stored);
  // A body of blanks alone counts as empty.
  EXPECT_EQ(normalize_body_html(dir.path(), "  ").html, "");
}

// The builder attaches an image only where the HTML names it in the exact
// src="cid:…" form; a normalised body must keep that form for every image it
// resolved, whether written as an endpoint URL or as its Content-ID.
TEST(BodyHtml, ANormalisedBodyBuiltIntoMimeKeepsItsInlineImages) {
  TempDir dir;
  const auto by_url = store_png(dir.path(), "url");
  const auto by_cid = store_png(dir.path(), "cid");
  // The markup varies on purpose: single quotes, no quotes and upper case must all end in the one
  // form the builder looks for.
  const auto body = normalize_body_html(dir.path(), "<p>图表</p><img src='" + endpoint(by_url) +
                                                        "' alt=x><img src=https://t.example/p.gif><IMG SRC=\"cid:" +
                                                        by_cid.cid + "\">");
  ASSERT_EQ(body.images.size(), 2u) << body.html;

  MessageInput in = test_support::base_input();
  in.body_html = body.html;
  in.body_text = body.plain_text;
  // The parts come from the list that normalising returned, so an image missing there would be
  // missing from the message.
  for (const auto& image : body.images) in.body_images.push_back(load_signature_image_part(dir.path(), image.to_ref()));
  test_support::MemoryBlobs none;
  const std::string message = OutboundMimeBuilder(none).build(in).storage();

  EXPECT_NE(message.find("multipart/related"), std::string::npos);
  for (const auto& image : {by_url, by_cid}) {
    const std::string header = "Content-ID: <" + image.cid + ">\r\n";
    const auto first = message.find(header);
    EXPECT_NE(first, std::string::npos) << image.cid;
    // The second search starts just after the first hit, so it finds only a repeated part.
    EXPECT_EQ(message.find(header, first + 1), std::string::npos) << image.cid << " attached twice";
  }
  EXPECT_EQ(message.find("t.example"), std::string::npos);
}

}  // namespace
}  // namespace brevant::outbound
