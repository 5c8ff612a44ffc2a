/*
 * Checks html_to_text against a table of HTML fragments, each paired with the exact text it must
 * give. One parameterised body runs every row, so a new behaviour needs just a new row. The rows
 * pin down which regions are skipped, which tags break lines and how white space shrinks. Some
 * expectations differ from those for HtmlTokenizer: text after `<script/>` is visible here but is
 * raw script text there, so neither table can be derived from the other.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "archive/text_decoding.h"

namespace brevant::archive {
namespace {

// The members only point at characters, here string literals. A row built from a temporary string
// would dangle by the time the test runs.
struct HtmlCase {
  const char* what;
  std::string_view html;
  std::string_view expected;
};

class HtmlToText : public testing::TestWithParam<HtmlCase> {};

TEST_P(HtmlToText, Extracts) {
  const auto& c = GetParam();
  EXPECT_EQ(html_to_text(c.html), c.expected) << c.what;
}

// Breaks add up tag by tag and are then collapsed: `</p>` and the next `<p>` give one each, hence
// "a\n\nb", while the break of a leading `<p>` is trimmed away. Four `<br>` give four breaks, cut
// down to two. Tests are named by index because `what` holds spaces and punctuation, which test
// names may not contain; inserting a row therefore renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlToText,
    testing::Values(
        HtmlCase{"head with an unclosed meta and a title",
                 "<html><head><meta charset=utf-8><title>Ignored</title>"
                 "<link rel=stylesheet href=x.css></head><body><p>Hello</p></body></html>",
                 "Hello"},
        HtmlCase{"script and style contents never appear",
                 "<p>a</p><script>if (x < 1) { document.write('<p>no</p>'); }</script>"
                 "<style>p { color: red }</style><p>b</p>",
                 "a\n\nb"},
        // A self-closing tag is a start tag and an end tag here, even for
        // script: the text after it is visible, the stray end tag does nothing.
        HtmlCase{"self-closing script opens no region", "<p>a<script/>b</script>c</p>", "abc"},
        HtmlCase{"self-closing style opens no region", "x<style/>y<b>z</b>", "xyz"},
        // Only script and style hold raw text: the contents of the elements a
        // browser reads as text are markup here, tags and references alike.
        HtmlCase{"textarea contents are markup", "<textarea><p>x</p>&amp;</textarea>", "x\n&"},
        HtmlCase{"xmp, iframe, noembed and noframes contents are markup",
                 "<xmp><b>1</b></xmp><iframe><i>2</i></iframe><noembed>&lt;3</noembed>"
                 "<noframes><span>4</span></noframes>",
                 "12<34"},
        HtmlCase{"plaintext does not swallow the rest", "<plaintext><b>a</b></plaintext><p>b</p>", "a\nb"},
        HtmlCase{"title stays a skipped region with markup inside", "<title><b>t</b></title>body", "body"},
        HtmlCase{"noscript and template are skipped", "a<noscript>n</noscript><template>t</template>b", "ab"},
        HtmlCase{"br gives two lines", "one<br>two", "one\ntwo"},
        HtmlCase{"self-closing br counts as start and end", "one<br/>two", "one\n\ntwo"},
        HtmlCase{"four blank lines collapse to one", "a<br><br><br><br>b", "a\n\nb"},
        HtmlCase{"spaces before a line end go", "a  \t<br>b", "a\nb"},
        HtmlCase{"spaces inside a line stay", "a  b", "a  b"},
        HtmlCase{"entities decoded", "<p>Fish &amp; chips &lt;3 &copy;&#169;&#xA9; &nbsp;x</p>",
                 "Fish & chips <3 ©©© \xC2\xA0x"},
        HtmlCase{"inline tags give no break", "<b>bold</b> <i>it</i><span>s</span>", "bold its"},
        HtmlCase{"table cells break lines", "<table><tr><td>1</td><td>2</td></tr></table>", "1\n\n2"},
        HtmlCase{"leading and trailing white space trimmed", "\n\n  <div> x </div>\n ", "x"},
        HtmlCase{"stray end tag of a region does not go negative", "</script>a<b>c</b>", "ac"},
        HtmlCase{"nested regions", "<head><title>t</title>h</head>body", "body"},
        HtmlCase{"comments and doctype give nothing", "<!DOCTYPE html><!-- c -->x<?pi?>", "x"},
        HtmlCase{"a lone < stays text", "1 < 2 and 3<4", "1 < 2 and 3<4"},
        HtmlCase{"empty input", "", ""}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace brevant::archive
