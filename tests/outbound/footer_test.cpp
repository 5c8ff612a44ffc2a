/*
 * Pins the exact bytes of the brand footer in its text and HTML forms, along with the escaping
 * that the HTML form shows. The text tests go from the enabled flag and URL, given directly or
 * through settings, to a two-line string. The HTML test feeds such text to the renderer and
 * compares the whole element.
 */
#include <gtest/gtest.h>

#include "core/config/settings.h"
#include "outbound/brand_footer.h"
#include "outbound/html_escape.h"

namespace brevant::outbound {
namespace {

// Comparison is on the full string, so a style change in the renderer must be copied here
// character for character.
constexpr std::string_view kDivOpen =
    "<div class=\"brevant-brand\" style=\"margin-top:12px;font-size:12px;line-height:1.5;"
    "color:#8a8f98;padding-top:8px;border-top:1px solid #e6e8eb\">";

TEST(HtmlEscape, EscapesTheFiveCharactersOnly) {
  EXPECT_EQ(html_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#x27;f");
  // Escaping is not idempotent: the "&" of an existing "&amp;" becomes "&amp;amp;", so text must
  // be escaped exactly once.
  EXPECT_EQ(html_escape("中文 é\t\n&amp;"), "中文 é\t\n&amp;amp;");
}

TEST(BrandFooterText, DisabledGivesNoneAndBlankUrlTheDefault) {
  EXPECT_FALSE(brand_footer_text(false, "https://x.example").has_value());
  auto text = brand_footer_text(true, "  \t ");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "由 Brevant 归档发送 · 隐私优先的本地邮件档案\n" +
                       std::string(DEFAULT_BRAND_FOOTER_URL));
  // White space around a configured URL is trimmed, so the line break after it does not reach the
  // footer.
  EXPECT_EQ(*brand_footer_text(true, " https://x.example/a \n"),
            "由 Brevant 归档发送 · 隐私优先的本地邮件档案\nhttps://x.example/a");
}

TEST(BrandFooterText, ReadsTheOutboundSettings) {
  config::Settings settings;
  EXPECT_FALSE(brand_footer_text(settings));  // off by default
  settings.outbound.brand_footer_enabled = true;
  EXPECT_EQ(*brand_footer_text(settings),
            std::string(BRAND_FOOTER_LINE) + "\n" + settings.outbound.brand_footer_url);
  // A lone space is not empty, yet it must still fall back to the default when it comes through
  // settings.
  settings.outbound.brand_footer_url = " ";
  EXPECT_EQ(*brand_footer_text(settings),
            std::string(BRAND_FOOTER_LINE) + "\n" + std::string(DEFAULT_BRAND_FOOTER_URL));
}

TEST(BrandFooterHtml, LinksTheFirstAddressOfEachLine) {
  struct Case {
    std::string text;
    std::string inner;
  };
  const Case cases[] = {
      {"由 Brevant 归档发送\nhttps://brevant.app",
       "由 Brevant 归档发送<br>\n<a href=\"https://brevant.app\">https://brevant.app</a>"},
      // "&" is escaped in the target and in the text alike.
      {"see https://x.example/?a=1&b=2 now",
       "see <a href=\"https://x.example/?a=1&amp;b=2\">https://x.example/?a=1&amp;b=2</a> now"},
      // Blank lines dropped; quotes end an address; only the first address is looked for,
      // but every occurrence of it becomes a link.
      {"\n  \nhttp://a.example'x http://b.example http://a.example\n",
       "<a href=\"http://a.example\">http://a.example</a>&#x27;x http://b.example "
       "<a href=\"http://a.example\">http://a.example</a>"},
      {"<b>plain</b>", "&lt;b&gt;plain&lt;/b&gt;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brand_footer_html(c.text), std::string(kDivOpen) + c.inner + "</div>") << c.text;
  }
}

}  // namespace
}  // namespace brevant::outbound
