/*
 * Pins down the token stream of HtmlTokenizer and the reference and element lookups that go with
 * it. The table suites pass each input through render, which pulls tokens until next returns false
 * and writes them as one string, so a row checks kinds, order, boundaries and contents in a single
 * comparison. What that string can't show, namely offsets, source spelling and attribute lookup,
 * is tested directly on the tokens. The last tests call the decoding and lookup functions without
 * a tokenizer.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "archive/html_entities.h"
#include "archive/html_tokenizer.h"

namespace brevant::archive {
namespace {

// A compact rendering of the token stream: S<name attr="v" bare/> E<name>
// T"text" R[name=text;] C"comment" D"doctype:name" X"declaration" P"pi".
std::string render(std::string_view html, bool decode = true) {
  HtmlTokenizer tokenizer(html, {.decode_references = decode});
  // One token object is filled again by each next(), so everything needed from it is copied into
  // `out` before the following call.
  HtmlToken t;
  std::string out;
  while (tokenizer.next(t)) {
    // A token kind without a case here would leave no trace in the rendering, so a new kind needs
    // its own letter or the rows can't notice it.
    switch (t.kind) {
      case HtmlTokenKind::start_tag:
        out += "S<" + t.name;
        for (const auto& a : t.attributes) {
          out += " " + a.name;
          // Keeps an empty value apart from no value: `href=` renders as href="" but a bare `open`
          // as its name alone.
          if (a.has_value) out += "=\"" + a.value + "\"";
        }
        out += t.self_closing ? "/>" : ">";
        break;
      case HtmlTokenKind::end_tag:
        out += "E<" + t.name + ">";
        break;
      case HtmlTokenKind::text:
        // Data is written without escaping, and neighbouring text tokens are not merged. That is
        // why `a</>b` must be expected as T"a"T"b" rather than T"ab".
        out += "T\"" + t.data + "\"";
        break;
      case HtmlTokenKind::char_ref:
        // Reached when references are not decoded into the text. The name is as written, without &
        // and ;, so `&#X41;` gives R[#X41=A;] and an unterminated `&lt` gives R[lt=<].
        out += "R[" + t.name + "=" + t.data + (t.terminated ? ";" : "") + "]";
        break;
      case HtmlTokenKind::comment:
        out += "C\"" + t.data + "\"";
        break;
      case HtmlTokenKind::doctype:
        out += "D\"" + t.data + ":" + t.name + "\"";
        break;
      case HtmlTokenKind::declaration:
        out += "X\"" + t.data + "\"";
        break;
      case HtmlTokenKind::processing_instruction:
        out += "P\"" + t.data + "\"";
        break;
    }
  }
  return out;
}

struct TokenCase {
  const char* what;
  std::string_view html;
  std::string_view expected;
  // Sets whether references in text are folded into it or come as tokens of their own; attribute
  // values are decoded either way.
  bool decode = true;
};

class Tokenizer : public testing::TestWithParam<TokenCase> {};

TEST_P(Tokenizer, Streams) {
  const auto& c = GetParam();
  EXPECT_EQ(render(c.html, c.decode), c.expected) << c.what;
}

// Names are lower-cased before duplicates are compared, so in `<a href=1 HREF=2>` the second is
// dropped. A `<` opens a tag only if a name can follow: `<3` stays text, yet `</3 x>` becomes a
// comment. A tag the input cuts off yields no token, not even text.
INSTANTIATE_TEST_SUITE_P(
    Tags, Tokenizer,
    testing::Values(
        TokenCase{"names lower-cased, attribute forms", "<A HREF='x' Title=\"t\" data-n=5 open>",
                  "S<a href=\"x\" title=\"t\" data-n=\"5\" open>"},
        TokenCase{"self-closing and end tags", "<br/><img src=a.png /></P >", "S<br/>S<img src=\"a.png\"/>E<p>"},
        TokenCase{"duplicate attribute: first kept", "<a href=1 HREF=2>", "S<a href=\"1\">"},
        TokenCase{"slash between attributes ignored", "<a/b/c>", "S<a b c>"},
        TokenCase{"unquoted value ends at >", "<a href=x>y", "S<a href=\"x\">T\"y\""},
        TokenCase{"empty unquoted value", "<a href=>y", "S<a href=\"\">T\"y\""},
        TokenCase{"leading = in an attribute name", "<a =x>", "S<a =x>"},
        TokenCase{"quote with > inside", "<a title='1>2'>", "S<a title=\"1>2\">"},
        TokenCase{"tag cut off by the end is dropped", "a<b c=\"d", "T\"a\""},
        TokenCase{"lone < and <3 stay text", "a < b <3 </", "T\"a < b <3 </\""},
        TokenCase{"</> vanishes", "a</>b", "T\"a\"T\"b\""},
        TokenCase{"bogus end tag is a comment", "</3 x>y", "C\"3 x\"T\"y\""},
        TokenCase{"end tag attributes are discarded", "</p class=x>", "E<p>"}),
    [](const auto& info) { return std::to_string(info.index); });

// A lone `--` does not end a comment, but `<!-->` and `<!--->` are complete empty ones. A
// processing instruction runs to the first `>`, so the closing `?` of an XML declaration stays in
// its data.
INSTANTIATE_TEST_SUITE_P(
    Markup, Tokenizer,
    testing::Values(
        TokenCase{"comment", "<!-- a -- b -->x", "C\" a -- b \"T\"x\""},
        TokenCase{"empty comments", "<!---->|<!-->|<!--->|", "C\"\"T\"|\"C\"\"T\"|\"C\"\"T\"|\""},
        TokenCase{"comment ended by --!>", "<!--a--!>b", "C\"a\"T\"b\""},
        TokenCase{"unterminated comment runs to the end", "<!--a<b>", "C\"a<b>\""},
        TokenCase{"doctype", "<!DOCTYPE html>", "D\"DOCTYPE html:html\""},
        TokenCase{"doctype in lower case", "<!doctype HTML PUBLIC \"x\">", "D\"doctype HTML PUBLIC \"x\":html\""},
        TokenCase{"other declaration", "<![CDATA[x]]>", "X\"[CDATA[x]]\""},
        TokenCase{"processing instruction", "<?xml version=\"1.0\"?>a", "P\"xml version=\"1.0\"?\"T\"a\""}),
    [](const auto& info) { return std::to_string(info.index); });

// Raw text ends only at the element's own end tag, in either case, followed by a delimiter:
// `</scripty>` is still text, `</SCRIPT >` closes. Textarea decodes references while script leaves
// `&amp;` as it is.
INSTANTIATE_TEST_SUITE_P(
    RawText, Tokenizer,
    testing::Values(
        TokenCase{"script holds tags as text", "<script>a<b>&amp;</script>c",
                  "S<script>T\"a<b>&amp;\"E<script>T\"c\""},
        TokenCase{"script end needs a delimiter", "<script>x</scripty></SCRIPT >",
                  "S<script>T\"x</scripty>\"E<script>"},
        TokenCase{"style unterminated runs to the end", "<style>p{}<p>", "S<style>T\"p{}<p>\""},
        TokenCase{"self-closing script still opens raw text", "<script/>x</script>",
                  "S<script/>T\"x\"E<script>"},
        TokenCase{"textarea decodes references, not tags", "<textarea><b>&lt;</textarea>",
                  "S<textarea>T\"<b><\"E<textarea>"},
        TokenCase{"title end tag in other case", "<title>a</TITLE>b", "S<title>T\"a\"E<title>T\"b\""},
        TokenCase{"plaintext takes the rest", "<plaintext>a</plaintext><b>", "S<plaintext>T\"a</plaintext><b>\""},
        TokenCase{"raw end tag cut off is text", "<xmp>a</xmp", "S<xmp>T\"a</xmp\""}),
    [](const auto& info) { return std::to_string(info.index); });

// Without a `;` the longest legacy name wins: `&notit` becomes ¬ followed by "it", while `&notin;`
// matches whole. Zero, surrogates and values above 0x10FFFF become U+FFFD; 128 maps to the euro
// sign, and 0x9D stays U+009D. The twenty-digit number exceeds 64 bits, so it shows that
// accumulation doesn't wrap round to some valid character. In attributes `&copy=2` is left alone,
// which keeps query strings intact.
INSTANTIATE_TEST_SUITE_P(
    References, Tokenizer,
    testing::Values(
        TokenCase{"named, numeric, hexadecimal", "&amp;&#65;&#x42;&#X43;", "T\"&ABC\""},
        TokenCase{"legacy name without ;", "&copy 2024 &notin; &notit", "T\"© 2024 ∉ ¬it\""},
        TokenCase{"unknown name stays", "&nosuch; &", "T\"&nosuch; &\""},
        TokenCase{"bare &# stays", "&#; &#x;", "T\"&#; &#x;\""},
        TokenCase{"numeric edge values", "&#0;&#x110000;&#xD800;&#128;&#x9D;",
                  "T\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x82\xAC\xC2\x9D\""},
        TokenCase{"huge number", "&#99999999999999999999;", "T\"\xEF\xBF\xBD\""},
        TokenCase{"two-code-point entity", "&NotEqualTilde;", "T\"\xE2\x89\x82\xCC\xB8\""},
        TokenCase{"attribute: legacy name before = or alnum stays",
                  "<a href=\"?a=1&copy=2&copy;&amp&ampx\">",
                  "S<a href=\"?a=1&copy=2©&&ampx\">"},
        TokenCase{"references apart when not decoding", "a&amp;b&#39;c&lt",
                  "T\"a\"R[amp=&;]T\"b\"R[#39=';]T\"c\"R[lt=<]", false},
        TokenCase{"not decoding: unknown stays in the text", "x&bogus;y&", "T\"x&bogus;y&\"", false},
        TokenCase{"not decoding: attributes still decoded", "<a title=\"&lt;\">", "S<a title=\"<\">", false},
        TokenCase{"not decoding: hexadecimal as written", "&#X41;", "R[#X41=A;]", false}),
    [](const auto& info) { return std::to_string(info.index); });

// The explicit length 19 is needed because a string_view made from the literal alone would stop at
// the first NUL. It counts 3 bytes for the start, 7 for `<style>`, 1 for the second NUL and 8 for
// `</style>`.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Tokenizer,
    testing::Values(
        TokenCase{"CR LF and CR read as LF", "a\r\nb\rc<a t=\"x\r\ny\">", "T\"a\nb\nc\"S<a t=\"x\ny\">"},
        TokenCase{"NUL dropped in text, replaced in raw text",
                  std::string_view("a\0b<style>\0</style>", 19), "T\"ab\"S<style>T\"\xEF\xBF\xBD\"E<style>"},
        TokenCase{"non-ASCII passes through", "<p title=\"é\">中文</p>", "S<p title=\"é\">T\"中文\"E<p>"}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(TokenizerSource, SpansCoverTheInputExactly) {
  std::string_view html = "<!DOCTYPE html><P Class=x>a &amp; b</p><!--c--><br/>&lt;";
  // Both modes must tile the input although they cut it differently: `a &amp; b` is one token when
  // decoding and three when not.
  for (bool decode : {true, false}) {
    HtmlTokenizer tokenizer(html, {.decode_references = decode});
    HtmlToken t;
    std::string joined;
    std::size_t expected_offset = 0;
    while (tokenizer.next(t)) {
      EXPECT_EQ(t.offset, expected_offset);
      EXPECT_EQ(html.substr(t.offset, t.source.size()), t.source);
      // Advances by the source, not the data: `a &amp; b` takes 9 bytes of input but decodes to 5.
      expected_offset += t.source.size();
      joined += t.source;
    }
    // The checks in the loop find gaps before a token; input lost after the last one shows only
    // here.
    EXPECT_EQ(joined, html);
  }
}

TEST(TokenizerSource, StartTagSourceKeepsItsSpelling) {
  HtmlTokenizer tokenizer("x<IMG SRC='a' alt=b>");
  HtmlToken t;
  ASSERT_TRUE(tokenizer.next(t));
  // The first call took the text "x"; this one takes the tag under test.
  ASSERT_TRUE(tokenizer.next(t));
  EXPECT_EQ(t.source, "<IMG SRC='a' alt=b>");
  ASSERT_NE(t.attribute("src"), nullptr);
  EXPECT_EQ(t.attribute("src")->value, "a");
  EXPECT_EQ(t.attribute("title"), nullptr);
  EXPECT_FALSE(tokenizer.next(t));
}

TEST(TokenizerSource, ManyAttributesKeepTheFirstOfEachName) {
  std::string html = "<p";
  // Each name from a0 to a19 occurs twice, the second time with a value 20 higher: a0=0 and later
  // a0=20. Keeping the first leaves attribute i with value i, in source order.
  for (int i = 0; i < 40; ++i) html += " a" + std::to_string(i % 20) + "=" + std::to_string(i);
  html += ">";
  HtmlTokenizer tokenizer(html);
  HtmlToken t;
  ASSERT_TRUE(tokenizer.next(t));
  // Must be fatal, since the loop below indexes 20 elements.
  ASSERT_EQ(t.attributes.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(t.attributes[i].value, std::to_string(i));
}

TEST(HtmlReferences, DecodeFunction) {
  EXPECT_EQ(decode_html_references("&lt;cid:x&gt; &amp &#x41;"), "<cid:x> & A");
  // The second argument selects the attribute rule: before `=`, a name without `;` stays as
  // written, whereas text decodes it.
  EXPECT_EQ(decode_html_references("a=1&not=2", true), "a=1&not=2");
  EXPECT_EQ(decode_html_references("a=1&not=2", false), "a=1¬=2");
  // The `;` is part of the key. Legacy names such as `amp` are found with and without it, others
  // only with it.
  EXPECT_EQ(html_entity("amp;"), "&");
  EXPECT_EQ(html_entity("amp"), "&");
  EXPECT_FALSE(html_entity("notin"));  // only with its ";"
  EXPECT_EQ(html_entity("CounterClockwiseContourIntegral;"), "\xE2\x88\xB3");
  // The length counts the `;`: the name looked up just above has 31 letters plus that one.
  EXPECT_EQ(html_entity_longest_name(), 32u);
}

TEST(HtmlReferences, RawTextElements) {
  for (auto name : {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "plaintext"})
    EXPECT_TRUE(is_raw_text_element(name)) << name;
  // Text extraction skips noscript and template, but to the tokenizer their contents are ordinary
  // markup.
  for (auto name : {"noscript", "div", "template"}) EXPECT_FALSE(is_raw_text_element(name)) << name;
}

}  // namespace
}  // namespace brevant::archive
