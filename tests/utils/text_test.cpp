/*
 * Checks the text helpers with fixed inputs: Base64 and SHA-256, Unicode normalising, folding,
 * trimming and validity, and regular expressions. Byte escapes stand in where the input must be
 * broken UTF-8. Such input is reported by is_valid_utf8, while nfkc, sanitize_utf8 and the Python
 * trims turn the bad bytes into U+FFFD. Bad patterns and exhausted matches surface as exceptions.
 */
#include <gtest/gtest.h>

#include "utils/crypto.h"
#include "utils/error.h"
#include "utils/regex.h"
#include "utils/unicode.h"

namespace brevant {
namespace {

TEST(Crypto, Base64Forms) {
  struct Case {
    // The bytes FB FF split into the six-bit groups 62, 63 and 60. The first two are the only
    // values where the alphabets differ: "+/" in the standard form, "-_" in the URL form, which
    // also drops the padding.
    std::string raw, std_form, url_form;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::base64_encode(c.raw), c.std_form);
    EXPECT_EQ(crypto::base64url_encode(c.raw), c.url_form);
    EXPECT_EQ(crypto::base64_decode(c.std_form), c.raw);
    EXPECT_EQ(crypto::base64url_decode(c.url_form), c.raw);
  }
  EXPECT_THROW(crypto::base64url_decode("a+b"), ValueError);
  // "h" is 33, binary 100001. One byte uses only its top two bits, and the low four must be zero,
  // as in "Zg".
  EXPECT_THROW(crypto::base64url_decode("Zh"), ValueError);  // non-zero leftover bits
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Unicode, CountsAndFoldsCodePoints) {
  // Two Chinese characters and three letters: five code points, though nine bytes.
  EXPECT_EQ(unicode::code_point_count("中文abc"), 5u);
  EXPECT_EQ(unicode::truncate("中文abc", 3), "中文a");
  EXPECT_EQ(unicode::nfkc("ＡＢＣ１"), "ABC1");
  // Compatibility forms are replaced (full-width comma, ligature, unit sign), and "e" with a
  // combining accent becomes one code point.
  EXPECT_EQ(unicode::nfkc("中文，ﬁ㎞e\u0301"), "中文,fikmé");
  // C3 announces a second byte, but "(" cannot be one, so only C3 is replaced and the bracket
  // survives.
  EXPECT_EQ(unicode::nfkc("a\xC3("), "a\xEF\xBF\xBD(");  // invalid input read as U+FFFD
  EXPECT_TRUE(unicode::is_nfkc("中文, plain é"));
  EXPECT_FALSE(unicode::is_nfkc("中文，"));
  EXPECT_FALSE(unicode::is_nfkc("e\u0301"));
  EXPECT_EQ(unicode::casefold("Straße"), "strasse");
  EXPECT_EQ(unicode::to_lower("ÄÖ"), "äö");
  EXPECT_EQ(unicode::trim("\u3000 x \u00a0"), "x");
  EXPECT_FALSE(unicode::is_valid_utf8("\xC3("));
  EXPECT_EQ(unicode::sanitize_utf8("a\xC3("), "a\xEF\xBF\xBD(");
  // Only A to Z change; the umlaut keeps its case.
  EXPECT_EQ(unicode::ascii_lower("ÄB"), "Äb");
}

TEST(Unicode, Utf8ValidityAtEveryPlaceInARunOfAscii) {
  // A bad or good sequence at each offset of a long ASCII run, so it falls
  // inside, at the edge of and after the eight-byte steps over ASCII.
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string before(at, 'a'), after(11, 'b');
    EXPECT_FALSE(unicode::is_valid_utf8(before + "\xC3(" + after)) << at;
    EXPECT_FALSE(unicode::is_valid_utf8(before + "\xE4\xB8" + after)) << at;   // cut short
    EXPECT_FALSE(unicode::is_valid_utf8(before + "\xED\xA0\x80" + after)) << at;  // a surrogate
    EXPECT_FALSE(unicode::is_valid_utf8(before + "\xC3")) << at;  // cut at the end
    // The second sequence is U+FFFD itself, which is valid when it is really in the text.
    EXPECT_TRUE(unicode::is_valid_utf8(before + "\xE4\xB8\xAD\xEF\xBF\xBD" + after)) << at;
    EXPECT_TRUE(unicode::is_valid_utf8(before + after)) << at;
  }
  EXPECT_TRUE(unicode::is_valid_utf8(""));
}

TEST(Unicode, WhiteSpaceWithinAscii) {
  for (char32_t c = 0; c < 0x80; ++c) {
    const bool space = (c >= 0x09 && c <= 0x0D) || c == 0x20;
    EXPECT_EQ(unicode::is_space(c), space) << static_cast<int>(c);
    // Python also counts the separators 1C to 1F as white space; the Unicode property does not.
    EXPECT_EQ(unicode::is_python_space(c), space || (c >= 0x1C && c <= 0x1F)) << static_cast<int>(c);
  }
  EXPECT_TRUE(unicode::is_space(0x85));
  EXPECT_TRUE(unicode::is_space(0x3000));
  EXPECT_FALSE(unicode::is_space(0x200B));  // a zero-width space is no white space
}

// Trimming reads only the ends of valid UTF-8 and keeps the rest byte for
// byte; other bytes are read as code points first, as before.
TEST(Unicode, PythonTrimBothForms) {
  struct Case {
    const char* what;
    // The truncated case splits its literal because "b" is a hex digit and would be read as part
    // of the escape before it.
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"ASCII separators at both ends", "\x1C\t \r\nab c\x1F\v", "ab c"},
      {"wide and no-break spaces", "\xE3\x80\x80\xC2\xA0\xE8\xAF\xB4 x\xE2\x80\xA8\xE3\x80\x80", "\xE8\xAF\xB4 x"},
      {"a multibyte letter at the end stays", "  \xE5\x90\x8E", "\xE5\x90\x8E"},
      {"nothing but spaces", " \xE3\x80\x80\n", ""},
      {"empty", "", ""},
      {"a literal replacement character stays", " \xEF\xBF\xBD ", "\xEF\xBF\xBD"},
      {"a bad byte reads as U+FFFD", " a\xFF ", "a\xEF\xBF\xBD"},
      {"each byte of a truncated sequence reads as U+FFFD", "\xE3\x80\x80" "b\xE3\x80", "b\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::python_trim(c.text), c.trimmed) << c.what;
    // Both forms must agree on every row, including those whose bytes have to be repaired.
    std::string in_place = c.text;
    unicode::python_trim_in_place(in_place);
    EXPECT_EQ(in_place, c.trimmed) << c.what;
  }
}

TEST(Regex, UnicodeAwareMatching) {
  // The class after the optional spaces takes the ASCII and the full-width colon.
  Regex re("^(re|回复)\\s*[:：]", {.caseless = true});
  EXPECT_TRUE(re.contains("RE: hi"));
  EXPECT_TRUE(re.contains("回复：你好"));
  EXPECT_FALSE(re.contains("Fwd: x"));
  EXPECT_EQ(Regex("[0-9]+").replace_all("a1b22c", "#"), "a#b#c");
  EXPECT_TRUE(Regex("[0-9]{3}").full_match("123"));
  EXPECT_FALSE(Regex("[0-9]{3}").full_match("1234"));
  EXPECT_THROW(Regex("("), ValueError);
}

TEST(Regex, CatastrophicBacktrackingEndsAtTheMatchLimit) {
  // The final "!" keeps "$" from matching, so the engine tries the many ways to divide the run of
  // letters until the limit stops it.
  const std::string subject = std::string(5000, 'a') + "!";
  for (const char* pattern : {"(a+)+$", "(a|aa)+$", "^(\\w+\\s?)*$"}) {
    Regex re(pattern, {.caseless = true});
    try {
      (void)re.contains(subject);
      ADD_FAILURE() << pattern << " matched without reaching the limit";
    } catch (const RegexLimitError& e) {
      // The message must name the pattern, so that a log shows which one ran away.
      EXPECT_NE(std::string(e.what()).find(pattern), std::string::npos) << e.what();
    }
  }
  // A pattern that fails fast is unaffected.
  EXPECT_FALSE(Regex("a+b").contains(subject));
}

}  // namespace
}  // namespace brevant
