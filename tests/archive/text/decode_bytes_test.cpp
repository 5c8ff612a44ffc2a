/*
 * Tests the reading of bytes in a declared, wrongly declared or undeclared character set into
 * UTF-8. decode_bytes cleans the label, tries the sets of its family from small to large and puts
 * U+FFFD for bad bytes only when all of them fail; without a usable label it goes by the bytes.
 * Tables of samples drive it first, then the steps below it are tested alone: normalize_charset,
 * charset_chain, charset_known, and decoding by one name, either strict or replacing. The last
 * tests cover large inputs, sets whose ASCII bytes mean something else, and the helpers that spot
 * doubtful text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "archive/text_decoding.h"

namespace brevant::archive {
namespace {

// 朱镕基 in GBK: 镕 (0xE9 0x46) lies outside GB2312.
constexpr std::string_view kGbkName = "\xD6\xEC\xE9\x46\xBB\xF9";
// U+FFFD in UTF-8, the character that stands for bytes that could not be read.
constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

// One sample for the parameterised tests below. The views point at string literals, which live as
// long as the program, so cases can be copied freely.
struct LabelledCase {
  // Shown when a case fails. It cannot serve as the test's name, since GoogleTest allows no blanks
  // or punctuation there; the suites use the index of the case instead, so a row put in the middle
  // renumbers those after it.
  const char* what;
  std::string_view bytes;
  // nullopt means that no character set was declared at all. An empty label is a value of its own,
  // and a row of the second suite checks that it is read as undeclared too.
  std::optional<std::string_view> label;
  std::string_view expected;
};

// Has no state; it only ties the one test body to the three suites of samples that follow.
class DecodeBytes : public testing::TestWithParam<LabelledCase> {};

TEST_P(DecodeBytes, Decodes) {
  const auto& c = GetParam();
  EXPECT_EQ(decode_bytes(c.bytes, c.label), c.expected) << c.what;
}

// A label names a family, not one exact set: 镕 is missing from GB2312, yet the gb2312 rows read it
// through GBK. Case, quotes, blanks and parameters around the label are ignored. An unknown label
// counts as no label, but a known one binds: cut UTF-8 gives U+FFFD, one for the two bytes E4 B8,
// instead of a guess at another set. "ascii" is no declaration, so C3 A9 reads as é, while
// "us-ascii" means windows-1252 and gives two characters. Literals such as "\xB8" "b" are split
// because a hex escape would take the b as a further digit.
INSTANTIATE_TEST_SUITE_P(
    Ladders, DecodeBytes,
    testing::Values(
        LabelledCase{"gbk bytes labelled gb2312", kGbkName, "gb2312", "朱镕基"},
        LabelledCase{"upper case label", kGbkName, "GB2312", "朱镕基"},
        LabelledCase{"quoted label", kGbkName, "\"gb2312\"", "朱镕基"},
        LabelledCase{"label with a parameter", kGbkName, "gb2312; format=flowed", "朱镕基"},
        LabelledCase{"label with white space and single quotes", kGbkName, "  'gb2312' ", "朱镕基"},
        LabelledCase{"family alias csgb2312", kGbkName, "csgb2312", "朱镕基"},
        LabelledCase{"big5 label, hkscs character", "\xA4\xA4\x9D\xEF", "big5", "中嘅"},
        LabelledCase{"big5-hkscs label", "\xA4\xA4\x9D\xEF", "big5-hkscs", "中嘅"},
        LabelledCase{"euc-kr label, cp949 syllable", "\x8C\x63\xB9\xE6\xB0\xA2\xC7\xCF", "euc-kr",
                     "똠방각하"},
        LabelledCase{"ks_c_5601-1987 label, cp949 syllable", "\x8C\x63\xB9\xE6", "ks_c_5601-1987", "똠방"},
        LabelledCase{"shift_jis label, cp932 character", "\x87\x40\x94\xD4", "shift_jis", "①番"},
        LabelledCase{"shift_jis keeps 0x5C and 0x7E as ASCII", "\x95\x5C\x8E\xA6 C:\\~", "shift_jis",
                     "表示 C:\\~"},
        LabelledCase{"cp1252 curly apostrophe", "don\x92t", "cp1252", "don\xE2\x80\x99t"},
        LabelledCase{"windows-1252 alias", "don\x92t", "windows-1252", "don\xE2\x80\x99t"},
        LabelledCase{"iso-8859-1 reads as windows-1252", "don\x92t", "iso-8859-1", "don\xE2\x80\x99t"},
        LabelledCase{"latin1 keeps what windows-1252 leaves undefined as C1", "\x81\x8D\x9D", "latin1",
                     "\xC2\x81\xC2\x8D\xC2\x9D"},
        LabelledCase{"other label by name", "\xB1", "iso-8859-2", "\xC4\x85"},
        LabelledCase{"language suffix cut at *", "caf\xC3\xA9", "utf-8*fr", "café"},
        LabelledCase{"utf-8 cut at the end", "h\xC3\xA9llo\xE4\xB8", "utf-8", "héllo\xEF\xBF\xBD"},
        LabelledCase{"utf-8 cut in the middle", "a\xE4\xB8" "b", "utf8", "a\xEF\xBF\xBD" "b"},
        LabelledCase{"bare ascii is undeclared", "caf\xC3\xA9", "ascii", "café"},
        LabelledCase{"us-ascii reads as windows-1252", "caf\xC3\xA9", "us-ascii", "caf\xC3\x83\xC2\xA9"},
        LabelledCase{"unknown label is undeclared", kGbkName, "x-no-such-set", "朱镕基"},
        LabelledCase{"placeholder label", "caf\xC3\xA9", "unknown-8bit", "café"},
        LabelledCase{"quoted label with a parameter keeps its quote: unknown", "caf\xC3\xA9",
                     "\"utf-8\"; x=y", "café"},
        LabelledCase{"label with option syntax is unknown", "caf\xC3\xA9", "utf-16//ignore", "café"},
        LabelledCase{"empty input", "", "gb2312", ""}),
    [](const auto& info) { return std::to_string(info.index); });

// Without a label UTF-8 is tried first, then GB18030. Nearly any high byte followed by a letter is
// a valid GB18030 pair, so "na\xEFve" could read as na飗e. A lone ideograph between letters or
// digits is taken as a sign of Western text, and the row reads naïve instead. In "don\x92t know"
// the pair is followed by a blank, so the GB18030 reading stands. A final 0x81 is half a pair
// there and undefined in cp1252, which leaves Latin-1 and U+0081.
INSTANTIATE_TEST_SUITE_P(
    Undeclared, DecodeBytes,
    testing::Values(
        LabelledCase{"valid utf-8", "\xE4\xB8\xAD\xE6\x96\x87", std::nullopt, "中文"},
        LabelledCase{"gbk chinese reads as gb18030", kGbkName, std::nullopt, "朱镕基"},
        LabelledCase{"naive in cp1252", "na\xEFve", std::nullopt, "naïve"},
        LabelledCase{"number, no-break space, unit", "5\xA0km", std::nullopt, "5\xC2\xA0km"},
        // 0x92 0x74 is one GB18030 ideograph followed by a space: not isolated.
        LabelledCase{"don't know reads as gb18030", "don\x92t know", std::nullopt, "don抰 know"},
        LabelledCase{"trailing 0x81 falls to latin-1", "abc\x81", std::nullopt, "abc\xC2\x81"},
        LabelledCase{"empty label", kGbkName, "", "朱镕基"}),
    [](const auto& info) { return std::to_string(info.index); });

// Sets glibc's iconv does not have, read by ICU under the same labels.
INSTANTIATE_TEST_SUITE_P(
    BeyondIconv, DecodeBytes,
    testing::Values(
        LabelledCase{"hz-gb-2312", "~{;aRi8DFZ~} at 3", "HZ-GB-2312", "会议改期 at 3"},
        LabelledCase{"hz, its short name, ~~ for a tilde", "~~~{VPND~}", "hz", "~中文"},
        LabelledCase{"hz with a bad pair replaces it", "~{;a\x7f\x7f~}", "hz-gb-2312", "会\xEF\xBF\xBD"},
        LabelledCase{"x-mac-cyrillic", "\x80\xE0", "x-mac-cyrillic", "Аа"},
        LabelledCase{"x-mac-ce", "\x80\x84", "x-mac-ce", "ÄĄ"},
        LabelledCase{"x-windows-874", "\xA1\xD2", "x-windows-874", "กา"},
        LabelledCase{"windows-950", "\xA4\xA4\xA4\xE5", "windows-950", "中文"},
        LabelledCase{"ascii alone under an icu label", "plain", "x-mac-ce", "plain"}),
    [](const auto& info) { return std::to_string(info.index); });

// The suite above reads the damaged HZ sample as 会 and U+FFFD; the strict decoder must refuse the
// same bytes. Strict results can thus tell a caller whether a set really fits.
TEST(DecodeBytesBeyondIconv, StrictFailsWhereReplacingReads) {
  EXPECT_TRUE(charset_known("HZ-GB-2312"));
  // In HZ, "~{" and "~}" enclose pairs of 7-bit bytes that are GB2312 with the high bits cleared:
  // ";a" is 3B 61, which stands for BB E1, 会.
  EXPECT_EQ(decode_strict("~{;aRi~}", "hz-gb-2312"), std::optional<std::string>("会议"));
  // The pair 7F 7F is no character, and one bad pair is enough to refuse the whole text, the good
  // 会 before it included.
  EXPECT_EQ(decode_strict("~{;a\x7f\x7f~}", "hz-gb-2312"), std::nullopt);
  // ICU's option syntax is no label.
  EXPECT_FALSE(charset_known("ibm-1047,swaplfnl"));
}

TEST(DecodeBytesReplacement, StaysInTheDeclaredFamily) {
  // 中 0xFF 文 fails every gb rung; the replacing pass uses gb2312 itself.
  std::string text = decode_bytes(std::string_view("\xD6\xD0\xFF\xCE\xC4"), "gb2312");
  // D6 D0 and CE C4 are whole pairs, and the 0xFF between them costs exactly one U+FFFD. Decoding
  // takes up again at the very next byte, or 文 would be lost too.
  EXPECT_EQ(text, "中\xEF\xBF\xBD文");
  // A GBK-only character is not rescued by a later rung once replacement starts.
  std::string mixed = decode_bytes(std::string_view("\xE9\x46\xFF"), "gb2312");
  // GBK alone would read E9 46 as 镕, but the 0xFF makes every strict attempt fail, and the
  // replacing pass then uses the smaller set. The test asks only for some U+FFFD and no 镕, and
  // leaves open how many replacements the three bytes give.
  EXPECT_NE(mixed.find(kFFFD), std::string::npos);
  EXPECT_EQ(mixed.find("镕"), std::string::npos);
  // A declared utf-8 never crosses into cp1252.
  EXPECT_EQ(decode_bytes(std::string_view("don\x92t"), "utf-8"), "don\xEF\xBF\xBDt");
}

// The overload for Bytes must take the same path as the one for a view: the sample needs a
// character outside GB2312, so it passes only if the larger sets are tried here too.
TEST(DecodeBytesReplacement, BytesOverloadMatches) {
  EXPECT_EQ(decode_bytes(Bytes(std::string(kGbkName)), "gb2312"), "朱镕基");
}

// Every label of the WHATWG Encoding Standard but "replacement" and the
// ISO-2022-CN labels (which Python cannot read), with samples of the set it
// names; the expected text is what Python 3.11's codecs read from those bytes
// (made by tools/gen_charset_label_cases.py). Chinese, Japanese and Korean
// labels carry a sample of the base set, which the label alone reads too
// (`exact`: the reading the parser takes first), and one with a character of
// the larger set that mail under that label carries.
struct StandardLabelCase {
  // Given in lower case here; other spellings are left to the tests of normalisation.
  std::string_view label;
  // Made from a literal without a length, so a sample would end at its first zero byte. The UTF-16
  // samples therefore use 中文, whose code units 4E2D and 6587 hold no zero byte in either order.
  std::string_view bytes;
  // The expected reading in UTF-8. For most rows it is written as plain text, so the source must
  // stay UTF-8 when it is edited.
  std::string_view text;
  // When true, decoding by the label alone is checked as well. False only leaves that check out
  // and does not say that it must fail: the gbk row with 镕 has false, though GBK holds that
  // character.
  bool exact;
};

// clang-format off
constexpr StandardLabelCase kStandardLabels[] = {
    {"chinese", "\xBB\xE1\xD2\xE9\xCD\xA8\xD6\xAA\xA3\xA8\xBC\xF2\xCC\xE5\xA3\xA9", "会议通知（简体）", true},
    {"chinese", "\xD6\xEC\xE9\x46\xBB\xF9\x20\xB7\xC3\xCE\xCA", "朱镕基 访问", false},
    {"csgb2312", "\xBB\xE1\xD2\xE9\xCD\xA8\xD6\xAA\xA3\xA8\xBC\xF2\xCC\xE5\xA3\xA9", "会议通知（简体）", true},
    {"csgb2312", "\xD6\xEC\xE9\x46\xBB\xF9\x20\xB7\xC3\xCE\xCA", "朱镕基 访问", false},
    {"csiso58gb231280", "\xBB\xE1\xD2\xE9\xCD\xA8\xD6\xAA\xA3\xA8\xBC\xF2\xCC\xE5\xA3\xA9", "会议通知（简体）", true},
    {"csiso58gb231280", "\xD6\xEC\xE9\x46\xBB\xF9\x20\xB7\xC3\xCE\xCA", "朱镕基 访问", false},
    {"gb2312", "\xBB\xE1\xD2\xE9\xCD\xA8\xD6\xAA\xA3\xA8\xBC\xF2\xCC\xE5\xA3\xA9", "会议通知（简体）", true},
    {"gb2312", "\xD6\xEC\xE9\x46\xBB\xF9\x20\xB7\xC3\xCE\xCA", "朱镕基 访问", false},
    {"gb_2312", "\xBB\xE1\xD2\xE9\xCD\xA8\xD6\xAA\xA3\xA8\xBC\xF2\xCC\xE5\xA3\xA9", "会议通知（简体）", true},
    {"gb_2312", "\xD6\xEC\xE9\x46\xBB\xF9\x20\xB7\xC3\xCE\xCA", "朱镕基 访问", false},
    {"gb_2312-80", "\xBB\xE1\xD2\xE9\xCD\xA8\xD6\xAA\xA3\xA8\xBC\xF2\xCC\xE5\xA3\xA9", "会议通知（简体）", true},
    {"gb_2312-80", "\xD6\xEC\xE9\x46\xBB\xF9\x20\xB7\xC3\xCE\xCA", "朱镕基 访问", false},
    {"gbk", "\xBB\xE1\xD2\xE9\xCD\xA8\xD6\xAA\xA3\xA8\xBC\xF2\xCC\xE5\xA3\xA9", "会议通知（简体）", true},
    {"gbk", "\xD6\xEC\xE9\x46\xBB\xF9\x20\xB7\xC3\xCE\xCA", "朱镕基 访问", false},
    {"iso-ir-58", "\xBB\xE1\xD2\xE9\xCD\xA8\xD6\xAA\xA3\xA8\xBC\xF2\xCC\xE5\xA3\xA9", "会议通知（简体）", true},
    {"iso-ir-58", "\xD6\xEC\xE9\x46\xBB\xF9\x20\xB7\xC3\xCE\xCA", "朱镕基 访问", false},
    {"x-gbk", "\xBB\xE1\xD2\xE9\xCD\xA8\xD6\xAA\xA3\xA8\xBC\xF2\xCC\xE5\xA3\xA9", "会议通知（简体）", true},
    {"x-gbk", "\xD6\xEC\xE9\x46\xBB\xF9\x20\xB7\xC3\xCE\xCA", "朱镕基 访问", false},
    {"gb18030", "\xBB\xE1\xD2\xE9\xCD\xA8\xD6\xAA\x20\x95\x32\x82\x36", "会议通知 𠀀", true},
    {"big5", "\xB7\x7C\xC4\xB3\xB3\x71\xAA\xBE", "會議通知", true},
    {"big5", "\xA4\xA4\x9D\xEF", "中嘅", false},
    {"big5-hkscs", "\xB7\x7C\xC4\xB3\xB3\x71\xAA\xBE", "會議通知", true},
    {"big5-hkscs", "\xA4\xA4\x9D\xEF", "中嘅", false},
    {"cn-big5", "\xB7\x7C\xC4\xB3\xB3\x71\xAA\xBE", "會議通知", true},
    {"cn-big5", "\xA4\xA4\x9D\xEF", "中嘅", false},
    {"csbig5", "\xB7\x7C\xC4\xB3\xB3\x71\xAA\xBE", "會議通知", true},
    {"csbig5", "\xA4\xA4\x9D\xEF", "中嘅", false},
    {"x-x-big5", "\xB7\x7C\xC4\xB3\xB3\x71\xAA\xBE", "會議通知", true},
    {"x-x-big5", "\xA4\xA4\x9D\xEF", "中嘅", false},
    {"cseucpkdfmtjapanese", "\xB2\xF1\xB5\xC4\xA4\xCE\xA4\xAA\xC3\xCE\xA4\xE9\xA4\xBB\x20\x8E\xB6\x8E\xC5\x20\x8F\xB0\xA1", "会議のお知らせ ｶﾅ 丂", true},
    {"euc-jp", "\xB2\xF1\xB5\xC4\xA4\xCE\xA4\xAA\xC3\xCE\xA4\xE9\xA4\xBB\x20\x8E\xB6\x8E\xC5\x20\x8F\xB0\xA1", "会議のお知らせ ｶﾅ 丂", true},
    {"x-euc-jp", "\xB2\xF1\xB5\xC4\xA4\xCE\xA4\xAA\xC3\xCE\xA4\xE9\xA4\xBB\x20\x8E\xB6\x8E\xC5\x20\x8F\xB0\xA1", "会議のお知らせ ｶﾅ 丂", true},
    {"csiso2022jp", "\x1B\x24\x42\x32\x71\x35\x44\x24\x4E\x24\x2A\x43\x4E\x24\x69\x24\x3B\x1B\x28\x42", "会議のお知らせ", true},
    {"iso-2022-jp", "\x1B\x24\x42\x32\x71\x35\x44\x24\x4E\x24\x2A\x43\x4E\x24\x69\x24\x3B\x1B\x28\x42", "会議のお知らせ", true},
    {"csshiftjis", "\x89\xEF\x8B\x63\x82\xCC\x82\xA8\x92\x6D\x82\xE7\x82\xB9\x20\xB6\xC5", "会議のお知らせ ｶﾅ", true},
    {"csshiftjis", "\x87\x40\x94\xD4\x20\x87\x5C", "①番 Ⅸ", false},
    {"ms932", "\x89\xEF\x8B\x63\x82\xCC\x82\xA8\x92\x6D\x82\xE7\x82\xB9\x20\xB6\xC5", "会議のお知らせ ｶﾅ", true},
    {"ms932", "\x87\x40\x94\xD4\x20\x87\x5C", "①番 Ⅸ", false},
    {"ms_kanji", "\x89\xEF\x8B\x63\x82\xCC\x82\xA8\x92\x6D\x82\xE7\x82\xB9\x20\xB6\xC5", "会議のお知らせ ｶﾅ", true},
    {"ms_kanji", "\x87\x40\x94\xD4\x20\x87\x5C", "①番 Ⅸ", false},
    {"shift-jis", "\x89\xEF\x8B\x63\x82\xCC\x82\xA8\x92\x6D\x82\xE7\x82\xB9\x20\xB6\xC5", "会議のお知らせ ｶﾅ", true},
    {"shift-jis", "\x87\x40\x94\xD4\x20\x87\x5C", "①番 Ⅸ", false},
    {"shift_jis", "\x89\xEF\x8B\x63\x82\xCC\x82\xA8\x92\x6D\x82\xE7\x82\xB9\x20\xB6\xC5", "会議のお知らせ ｶﾅ", true},
    {"shift_jis", "\x87\x40\x94\xD4\x20\x87\x5C", "①番 Ⅸ", false},
    {"sjis", "\x89\xEF\x8B\x63\x82\xCC\x82\xA8\x92\x6D\x82\xE7\x82\xB9\x20\xB6\xC5", "会議のお知らせ ｶﾅ", true},
    {"sjis", "\x87\x40\x94\xD4\x20\x87\x5C", "①番 Ⅸ", false},
    {"windows-31j", "\x89\xEF\x8B\x63\x82\xCC\x82\xA8\x92\x6D\x82\xE7\x82\xB9\x20\xB6\xC5", "会議のお知らせ ｶﾅ", true},
    {"windows-31j", "\x87\x40\x94\xD4\x20\x87\x5C", "①番 Ⅸ", false},
    {"x-sjis", "\x89\xEF\x8B\x63\x82\xCC\x82\xA8\x92\x6D\x82\xE7\x82\xB9\x20\xB6\xC5", "会議のお知らせ ｶﾅ", true},
    {"x-sjis", "\x87\x40\x94\xD4\x20\x87\x5C", "①番 Ⅸ", false},
    {"cseuckr", "\xC8\xB8\xC0\xC7\x20\xBE\xC8\xB3\xBB", "회의 안내", true},
    {"cseuckr", "\x8C\x63\xB9\xE6\xB0\xA2\xC7\xCF", "똠방각하", false},
    {"csksc56011987", "\xC8\xB8\xC0\xC7\x20\xBE\xC8\xB3\xBB", "회의 안내", true},
    {"csksc56011987", "\x8C\x63\xB9\xE6\xB0\xA2\xC7\xCF", "똠방각하", false},
    {"euc-kr", "\xC8\xB8\xC0\xC7\x20\xBE\xC8\xB3\xBB", "회의 안내", true},
    {"euc-kr", "\x8C\x63\xB9\xE6\xB0\xA2\xC7\xCF", "똠방각하", false},
    {"iso-ir-149", "\xC8\xB8\xC0\xC7\x20\xBE\xC8\xB3\xBB", "회의 안내", true},
    {"iso-ir-149", "\x8C\x63\xB9\xE6\xB0\xA2\xC7\xCF", "똠방각하", false},
    {"korean", "\xC8\xB8\xC0\xC7\x20\xBE\xC8\xB3\xBB", "회의 안내", true},
    {"korean", "\x8C\x63\xB9\xE6\xB0\xA2\xC7\xCF", "똠방각하", false},
    {"ks_c_5601-1987", "\xC8\xB8\xC0\xC7\x20\xBE\xC8\xB3\xBB", "회의 안내", true},
    {"ks_c_5601-1987", "\x8C\x63\xB9\xE6\xB0\xA2\xC7\xCF", "똠방각하", false},
    {"ks_c_5601-1989", "\xC8\xB8\xC0\xC7\x20\xBE\xC8\xB3\xBB", "회의 안내", true},
    {"ks_c_5601-1989", "\x8C\x63\xB9\xE6\xB0\xA2\xC7\xCF", "똠방각하", false},
    {"ksc5601", "\xC8\xB8\xC0\xC7\x20\xBE\xC8\xB3\xBB", "회의 안내", true},
    {"ksc5601", "\x8C\x63\xB9\xE6\xB0\xA2\xC7\xCF", "똠방각하", false},
    {"ksc_5601", "\xC8\xB8\xC0\xC7\x20\xBE\xC8\xB3\xBB", "회의 안내", true},
    {"ksc_5601", "\x8C\x63\xB9\xE6\xB0\xA2\xC7\xCF", "똠방각하", false},
    {"windows-949", "\xC8\xB8\xC0\xC7\x20\xBE\xC8\xB3\xBB", "회의 안내", true},
    {"windows-949", "\x8C\x63\xB9\xE6\xB0\xA2\xC7\xCF", "똠방각하", false},
    {"unicode-1-1-utf-8", "\xE4\xB8\xAD\xE6\x96\x87\x20\x63\x61\x66\xC3\xA9", "中文 café", true},
    {"unicode11utf8", "\xE4\xB8\xAD\xE6\x96\x87\x20\x63\x61\x66\xC3\xA9", "中文 café", true},
    {"unicode20utf8", "\xE4\xB8\xAD\xE6\x96\x87\x20\x63\x61\x66\xC3\xA9", "中文 café", true},
    {"utf-8", "\xE4\xB8\xAD\xE6\x96\x87\x20\x63\x61\x66\xC3\xA9", "中文 café", true},
    {"utf8", "\xE4\xB8\xAD\xE6\x96\x87\x20\x63\x61\x66\xC3\xA9", "中文 café", true},
    {"x-unicode20utf8", "\xE4\xB8\xAD\xE6\x96\x87\x20\x63\x61\x66\xC3\xA9", "中文 café", true},
    {"866", "\x8F\xE0\xA8\xA2\xA5\xE2", "Привет", true},
    {"cp866", "\x8F\xE0\xA8\xA2\xA5\xE2", "Привет", true},
    {"csibm866", "\x8F\xE0\xA8\xA2\xA5\xE2", "Привет", true},
    {"ibm866", "\x8F\xE0\xA8\xA2\xA5\xE2", "Привет", true},
    {"csisolatin2", "\x5A\x61\xBF\xF3\xB3\xE6", "Zażółć", true},
    {"iso-8859-2", "\x5A\x61\xBF\xF3\xB3\xE6", "Zażółć", true},
    {"iso-ir-101", "\x5A\x61\xBF\xF3\xB3\xE6", "Zażółć", true},
    {"iso8859-2", "\x5A\x61\xBF\xF3\xB3\xE6", "Zażółć", true},
    {"iso88592", "\x5A\x61\xBF\xF3\xB3\xE6", "Zażółć", true},
    {"iso_8859-2", "\x5A\x61\xBF\xF3\xB3\xE6", "Zażółć", true},
    {"iso_8859-2:1987", "\x5A\x61\xBF\xF3\xB3\xE6", "Zażółć", true},
    {"l2", "\x5A\x61\xBF\xF3\xB3\xE6", "Zażółć", true},
    {"latin2", "\x5A\x61\xBF\xF3\xB3\xE6", "Zażółć", true},
    {"csisolatin3", "\xA1\x61\xF5\x61\x72", "Ħaġar", true},
    {"iso-8859-3", "\xA1\x61\xF5\x61\x72", "Ħaġar", true},
    {"iso-ir-109", "\xA1\x61\xF5\x61\x72", "Ħaġar", true},
    {"iso8859-3", "\xA1\x61\xF5\x61\x72", "Ħaġar", true},
    {"iso88593", "\xA1\x61\xF5\x61\x72", "Ħaġar", true},
    {"iso_8859-3", "\xA1\x61\xF5\x61\x72", "Ħaġar", true},
    {"iso_8859-3:1988", "\xA1\x61\xF5\x61\x72", "Ħaġar", true},
    {"l3", "\xA1\x61\xF5\x61\x72", "Ħaġar", true},
    {"latin3", "\xA1\x61\xF5\x61\x72", "Ħaġar", true},
    {"csisolatin4", "\xD3\xEF\xB6", "Ķīļ", true},
    {"iso-8859-4", "\xD3\xEF\xB6", "Ķīļ", true},
    {"iso-ir-110", "\xD3\xEF\xB6", "Ķīļ", true},
    {"iso8859-4", "\xD3\xEF\xB6", "Ķīļ", true},
    {"iso88594", "\xD3\xEF\xB6", "Ķīļ", true},
    {"iso_8859-4", "\xD3\xEF\xB6", "Ķīļ", true},
    {"iso_8859-4:1988", "\xD3\xEF\xB6", "Ķīļ", true},
    {"l4", "\xD3\xEF\xB6", "Ķīļ", true},
    {"latin4", "\xD3\xEF\xB6", "Ķīļ", true},
    {"csisolatincyrillic", "\xBF\xE0\xD8\xD2\xD5\xE2", "Привет", true},
    {"cyrillic", "\xBF\xE0\xD8\xD2\xD5\xE2", "Привет", true},
    {"iso-8859-5", "\xBF\xE0\xD8\xD2\xD5\xE2", "Привет", true},
    {"iso-ir-144", "\xBF\xE0\xD8\xD2\xD5\xE2", "Привет", true},
    {"iso8859-5", "\xBF\xE0\xD8\xD2\xD5\xE2", "Привет", true},
    {"iso88595", "\xBF\xE0\xD8\xD2\xD5\xE2", "Привет", true},
    {"iso_8859-5", "\xBF\xE0\xD8\xD2\xD5\xE2", "Привет", true},
    {"iso_8859-5:1988", "\xBF\xE0\xD8\xD2\xD5\xE2", "Привет", true},
    {"arabic", "\xE5\xD1\xCD\xC8\xC7", "مرحبا", true},
    {"asmo-708", "\xE5\xD1\xCD\xC8\xC7", "مرحبا", true},
    {"csiso88596e", "\xE5\xD1\xCD\xC8\xC7", "مرحبا", true},
    {"csiso88596i", "\xE5\xD1\xCD\xC8\xC7", "مرحبا", true},
    {"csisolatinarabic", "\xE5\xD1\xCD\xC8\xC7", "مرحبا", true},
    {"ecma-114", "\xE5\xD1\xCD\xC8\xC7", "مرحبا", true},
    {"iso-8859-6", "\xE5\xD1\xCD\xC8\xC7", "مرحبا", true},
    {"iso-8859-6-e", "\xE5\xD1\xCD\xC8\xC7", "مرحبا", true},
    {"iso-8859-6-i", "\xE5\xD1\xCD\xC8\xC7", "مرحبا", true},
    {"iso-ir-127", "\xE5\xD1\xCD\xC8\xC7", "مرحبا", true},
    {"iso8859-6", "\xE5\xD1\xCD\xC8\xC7", "مرحبا", true},
    {"iso88596", "\xE5\xD1\xCD\xC8\xC7", "مرحبا", true},
    {"iso_8859-6", "\xE5\xD1\xCD\xC8\xC7", "مرحبا", true},
    {"iso_8859-6:1987", "\xE5\xD1\xCD\xC8\xC7", "مرحبا", true},
    {"csisolatingreek", "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1\x20\xA4", "Καλημέρα €", true},
    {"ecma-118", "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1\x20\xA4", "Καλημέρα €", true},
    {"elot_928", "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1\x20\xA4", "Καλημέρα €", true},
    {"greek", "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1\x20\xA4", "Καλημέρα €", true},
    {"greek8", "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1\x20\xA4", "Καλημέρα €", true},
    {"iso-8859-7", "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1\x20\xA4", "Καλημέρα €", true},
    {"iso-ir-126", "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1\x20\xA4", "Καλημέρα €", true},
    {"iso8859-7", "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1\x20\xA4", "Καλημέρα €", true},
    {"iso88597", "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1\x20\xA4", "Καλημέρα €", true},
    {"iso_8859-7", "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1\x20\xA4", "Καλημέρα €", true},
    {"iso_8859-7:1987", "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1\x20\xA4", "Καλημέρα €", true},
    {"sun_eu_greek", "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1\x20\xA4", "Καλημέρα €", true},
    {"csiso88598e", "\xF9\xEC\xE5\xED", "שלום", true},
    {"csisolatinhebrew", "\xF9\xEC\xE5\xED", "שלום", true},
    {"hebrew", "\xF9\xEC\xE5\xED", "שלום", true},
    {"iso-8859-8", "\xF9\xEC\xE5\xED", "שלום", true},
    {"iso-8859-8-e", "\xF9\xEC\xE5\xED", "שלום", true},
    {"iso-ir-138", "\xF9\xEC\xE5\xED", "שלום", true},
    {"iso8859-8", "\xF9\xEC\xE5\xED", "שלום", true},
    {"iso88598", "\xF9\xEC\xE5\xED", "שלום", true},
    {"iso_8859-8", "\xF9\xEC\xE5\xED", "שלום", true},
    {"iso_8859-8:1988", "\xF9\xEC\xE5\xED", "שלום", true},
    {"visual", "\xF9\xEC\xE5\xED", "שלום", true},
    {"csiso88598i", "\xF9\xEC\xE5\xED", "שלום", true},
    {"iso-8859-8-i", "\xF9\xEC\xE5\xED", "שלום", true},
    {"logical", "\xF9\xEC\xE5\xED", "שלום", true},
    {"csisolatin6", "\xAF\xBB", "Ŋŧ", true},
    {"iso-8859-10", "\xAF\xBB", "Ŋŧ", true},
    {"iso-ir-157", "\xAF\xBB", "Ŋŧ", true},
    {"iso8859-10", "\xAF\xBB", "Ŋŧ", true},
    {"iso885910", "\xAF\xBB", "Ŋŧ", true},
    {"l6", "\xAF\xBB", "Ŋŧ", true},
    {"latin6", "\xAF\xBB", "Ŋŧ", true},
    {"iso-8859-13", "\xC0\xFE\x75\x6F\x6C\x61\x73", "Ąžuolas", true},
    {"iso8859-13", "\xC0\xFE\x75\x6F\x6C\x61\x73", "Ąžuolas", true},
    {"iso885913", "\xC0\xFE\x75\x6F\x6C\x61\x73", "Ąžuolas", true},
    {"iso-8859-14", "\xA8\xA2", "Ẁḃ", true},
    {"iso8859-14", "\xA8\xA2", "Ẁḃ", true},
    {"iso885914", "\xA8\xA2", "Ẁḃ", true},
    {"csisolatin9", "\xA4\xBD", "€œ", true},
    {"iso-8859-15", "\xA4\xBD", "€œ", true},
    {"iso8859-15", "\xA4\xBD", "€œ", true},
    {"iso885915", "\xA4\xBD", "€œ", true},
    {"iso_8859-15", "\xA4\xBD", "€œ", true},
    {"l9", "\xA4\xBD", "€œ", true},
    {"iso-8859-16", "\xAA\xFE", "Șț", true},
    {"cskoi8r", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет", true},
    {"koi", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет", true},
    {"koi8", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет", true},
    {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет", true},
    {"koi8_r", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет", true},
    {"koi8-ru", "\xF0\xD2\xC9\xD7\xA6\xD4", "Привіт", true},
    {"koi8-u", "\xF0\xD2\xC9\xD7\xA6\xD4", "Привіт", true},
    {"csmacintosh", "\x63\x61\x66\x8E\x20\x9F", "café ü", true},
    {"mac", "\x63\x61\x66\x8E\x20\x9F", "café ü", true},
    {"macintosh", "\x63\x61\x66\x8E\x20\x9F", "café ü", true},
    {"x-mac-roman", "\x63\x61\x66\x8E\x20\x9F", "café ü", true},
    {"dos-874", "\xCA\xC7\xD1\xCA\xB4\xD5\x20\x80", "สวัสดี €", true},
    {"windows-874", "\xCA\xC7\xD1\xCA\xB4\xD5\x20\x80", "สวัสดี €", true},
    {"iso-8859-11", "\xCA\xC7\xD1\xCA\xB4\xD5", "สวัสดี", true},
    {"iso8859-11", "\xCA\xC7\xD1\xCA\xB4\xD5", "สวัสดี", true},
    {"iso885911", "\xCA\xC7\xD1\xCA\xB4\xD5", "สวัสดี", true},
    {"tis-620", "\xCA\xC7\xD1\xCA\xB4\xD5", "สวัสดี", true},
    {"cp1250", "\x5A\x61\xBF\xF3\xB3\xE6\x20\x84\x78\x94", "Zażółć „x”", true},
    {"windows-1250", "\x5A\x61\xBF\xF3\xB3\xE6\x20\x84\x78\x94", "Zażółć „x”", true},
    {"x-cp1250", "\x5A\x61\xBF\xF3\xB3\xE6\x20\x84\x78\x94", "Zażółć „x”", true},
    {"cp1251", "\xCF\xF0\xE8\xE2\xE5\xF2\x20\xAB\xBB", "Привет «»", true},
    {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2\x20\xAB\xBB", "Привет «»", true},
    {"x-cp1251", "\xCF\xF0\xE8\xE2\xE5\xF2\x20\xAB\xBB", "Привет «»", true},
    {"ascii", "\x70\x6C\x61\x69\x6E\x20\x74\x65\x78\x74", "plain text", true},
    {"ansi_x3.4-1968", "\x52\xE9\x75\x6E\x69\x6F\x6E\x20\x93\x63\x61\x66\xE9\x94\x20\x80\x20\x9C\x75\x76\x72\x65", "Réunion “café” € œuvre", true},
    {"us-ascii", "\x52\xE9\x75\x6E\x69\x6F\x6E\x20\x93\x63\x61\x66\xE9\x94\x20\x80\x20\x9C\x75\x76\x72\x65", "Réunion “café” € œuvre", true},
    {"cp1252", "\x64\x6F\x6E\x92\x74\x20\x80", "don’t €", true},
    {"windows-1252", "\x64\x6F\x6E\x92\x74\x20\x80", "don’t €", true},
    {"x-cp1252", "\x64\x6F\x6E\x92\x74\x20\x80", "don’t €", true},
    {"cp819", "\x52\xE9\x75\x6E\x69\x6F\x6E\x20\x93\x63\x61\x66\xE9\x94\x20\x80\x20\x9C\x75\x76\x72\x65\x20\xFF", "Réunion “café” € œuvre ÿ", true},
    {"csisolatin1", "\x52\xE9\x75\x6E\x69\x6F\x6E\x20\x93\x63\x61\x66\xE9\x94\x20\x80\x20\x9C\x75\x76\x72\x65\x20\xFF", "Réunion “café” € œuvre ÿ", true},
    {"ibm819", "\x52\xE9\x75\x6E\x69\x6F\x6E\x20\x93\x63\x61\x66\xE9\x94\x20\x80\x20\x9C\x75\x76\x72\x65\x20\xFF", "Réunion “café” € œuvre ÿ", true},
    {"iso-8859-1", "\x52\xE9\x75\x6E\x69\x6F\x6E\x20\x93\x63\x61\x66\xE9\x94\x20\x80\x20\x9C\x75\x76\x72\x65\x20\xFF", "Réunion “café” € œuvre ÿ", true},
    {"iso-ir-100", "\x52\xE9\x75\x6E\x69\x6F\x6E\x20\x93\x63\x61\x66\xE9\x94\x20\x80\x20\x9C\x75\x76\x72\x65\x20\xFF", "Réunion “café” € œuvre ÿ", true},
    {"iso8859-1", "\x52\xE9\x75\x6E\x69\x6F\x6E\x20\x93\x63\x61\x66\xE9\x94\x20\x80\x20\x9C\x75\x76\x72\x65\x20\xFF", "Réunion “café” € œuvre ÿ", true},
    {"iso88591", "\x52\xE9\x75\x6E\x69\x6F\x6E\x20\x93\x63\x61\x66\xE9\x94\x20\x80\x20\x9C\x75\x76\x72\x65\x20\xFF", "Réunion “café” € œuvre ÿ", true},
    {"iso_8859-1", "\x52\xE9\x75\x6E\x69\x6F\x6E\x20\x93\x63\x61\x66\xE9\x94\x20\x80\x20\x9C\x75\x76\x72\x65\x20\xFF", "Réunion “café” € œuvre ÿ", true},
    {"iso_8859-1:1987", "\x52\xE9\x75\x6E\x69\x6F\x6E\x20\x93\x63\x61\x66\xE9\x94\x20\x80\x20\x9C\x75\x76\x72\x65\x20\xFF", "Réunion “café” € œuvre ÿ", true},
    {"l1", "\x52\xE9\x75\x6E\x69\x6F\x6E\x20\x93\x63\x61\x66\xE9\x94\x20\x80\x20\x9C\x75\x76\x72\x65\x20\xFF", "Réunion “café” € œuvre ÿ", true},
    {"latin1", "\x52\xE9\x75\x6E\x69\x6F\x6E\x20\x93\x63\x61\x66\xE9\x94\x20\x80\x20\x9C\x75\x76\x72\x65\x20\xFF", "Réunion “café” € œuvre ÿ", true},
    {"cp1253", "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1\x20\x91\x92", "Καλημέρα ‘’", true},
    {"windows-1253", "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1\x20\x91\x92", "Καλημέρα ‘’", true},
    {"x-cp1253", "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1\x20\x91\x92", "Καλημέρα ‘’", true},
    {"cp1254", "\xDD\x73\x74\x61\x6E\x62\x75\x6C\x20\x80", "İstanbul €", true},
    {"windows-1254", "\xDD\x73\x74\x61\x6E\x62\x75\x6C\x20\x80", "İstanbul €", true},
    {"x-cp1254", "\xDD\x73\x74\x61\x6E\x62\x75\x6C\x20\x80", "İstanbul €", true},
    {"csisolatin5", "\xDD\x73\x74\x61\x6E\x62\x75\x6C\x20\xF0\x20\x93\x80\x94", "İstanbul ğ “€”", true},
    {"iso-8859-9", "\xDD\x73\x74\x61\x6E\x62\x75\x6C\x20\xF0\x20\x93\x80\x94", "İstanbul ğ “€”", true},
    {"iso-ir-148", "\xDD\x73\x74\x61\x6E\x62\x75\x6C\x20\xF0\x20\x93\x80\x94", "İstanbul ğ “€”", true},
    {"iso8859-9", "\xDD\x73\x74\x61\x6E\x62\x75\x6C\x20\xF0\x20\x93\x80\x94", "İstanbul ğ “€”", true},
    {"iso88599", "\xDD\x73\x74\x61\x6E\x62\x75\x6C\x20\xF0\x20\x93\x80\x94", "İstanbul ğ “€”", true},
    {"iso_8859-9", "\xDD\x73\x74\x61\x6E\x62\x75\x6C\x20\xF0\x20\x93\x80\x94", "İstanbul ğ “€”", true},
    {"iso_8859-9:1989", "\xDD\x73\x74\x61\x6E\x62\x75\x6C\x20\xF0\x20\x93\x80\x94", "İstanbul ğ “€”", true},
    {"l5", "\xDD\x73\x74\x61\x6E\x62\x75\x6C\x20\xF0\x20\x93\x80\x94", "İstanbul ğ “€”", true},
    {"latin5", "\xDD\x73\x74\x61\x6E\x62\x75\x6C\x20\xF0\x20\x93\x80\x94", "İstanbul ğ “€”", true},
    {"cp1255", "\xF9\xEC\xE5\xED\x20\xA4", "שלום ₪", true},
    {"windows-1255", "\xF9\xEC\xE5\xED\x20\xA4", "שלום ₪", true},
    {"x-cp1255", "\xF9\xEC\xE5\xED\x20\xA4", "שלום ₪", true},
    {"cp1256", "\xE3\xD1\xCD\xC8\xC7\x20\x90", "مرحبا گ", true},
    {"windows-1256", "\xE3\xD1\xCD\xC8\xC7\x20\x90", "مرحبا گ", true},
    {"x-cp1256", "\xE3\xD1\xCD\xC8\xC7\x20\x90", "مرحبا گ", true},
    {"cp1257", "\xC0\xFE\x75\x6F\x6C\x61\x73\x20\x80", "Ąžuolas €", true},
    {"windows-1257", "\xC0\xFE\x75\x6F\x6C\x61\x73\x20\x80", "Ąžuolas €", true},
    {"x-cp1257", "\xC0\xFE\x75\x6F\x6C\x61\x73\x20\x80", "Ąžuolas €", true},
    {"cp1258", "\xFE\x20\xD5\x20\xFD", "₫ Ơ ư", true},
    {"windows-1258", "\xFE\x20\xD5\x20\xFD", "₫ Ơ ư", true},
    {"x-cp1258", "\xFE\x20\xD5\x20\xFD", "₫ Ơ ư", true},
    {"x-mac-cyrillic", "\x8F\xF0\xE8\xE2\xE5\xF2", "Привет", true},
    {"x-mac-ukrainian", "\x8F\xF0\xE8\xE2\xE5\xF2", "Привет", true},
    {"hz-gb-2312", "\x7E\x7B\x3B\x61\x52\x69\x7E\x7D\x20\x61\x74\x20\x33", "会议 at 3", true},
    {"csiso2022kr", "\x1B\x24\x29\x43\x0E\x48\x38\x40\x47\x0F\x20\x0E\x3E\x48\x33\x3B\x0F", "회의 안내", true},
    {"iso-2022-kr", "\x1B\x24\x29\x43\x0E\x48\x38\x40\x47\x0F\x20\x0E\x3E\x48\x33\x3B\x0F", "회의 안내", true},
    {"unicodefffe", "\x4E\x2D\x65\x87", "中文", true},
    {"utf-16be", "\x4E\x2D\x65\x87", "中文", true},
    {"utf-16le", "\x2D\x4E\x87\x65", "中文", true},
    {"csunicode", "\x2D\x4E\x87\x65", "中文", true},
    {"csunicode", "\xFE\xFF\x4E\x2D\x65\x87", "中文", true},
    {"iso-10646-ucs-2", "\x2D\x4E\x87\x65", "中文", true},
    {"iso-10646-ucs-2", "\xFE\xFF\x4E\x2D\x65\x87", "中文", true},
    {"ucs-2", "\x2D\x4E\x87\x65", "中文", true},
    {"ucs-2", "\xFE\xFF\x4E\x2D\x65\x87", "中文", true},
    {"unicode", "\x2D\x4E\x87\x65", "中文", true},
    {"unicode", "\xFE\xFF\x4E\x2D\x65\x87", "中文", true},
    {"unicodefeff", "\x2D\x4E\x87\x65", "中文", true},
    {"unicodefeff", "\xFE\xFF\x4E\x2D\x65\x87", "中文", true},
    {"utf-16", "\x2D\x4E\x87\x65", "中文", true},
    {"utf-16", "\xFE\xFF\x4E\x2D\x65\x87", "中文", true},
    {"x-user-defined", "\x61\x80\xFF", "\x61\xEF\x9E\x80\xEF\x9F\xBF", true},
};
// clang-format on

TEST(CharsetLabels, EveryStandardLabelReadsItsSet) {
  // All rows run in one test. EXPECT does not stop the loop, so one run names every label that
  // reads wrongly.
  for (const auto& c : kStandardLabels) {
    // Goes the whole way: clean the label, try its family, replace if need be. Rows with a
    // character of the larger set pass only because of the family.
    EXPECT_EQ(decode_bytes(c.bytes, c.label), c.text) << c.label;
    // Uses the single set behind the label. The result is optional, so the comparison also fails
    // if the label is unknown, not only if the text differs.
    if (c.exact) EXPECT_EQ(decode_replacing(c.bytes, c.label), std::optional<std::string>(c.text)) << c.label;
  }
}

// ICU's bare double-byte tables are no mail encoding: a label that names
// one alone is unknown, and its bytes read as undeclared.
TEST(CharsetLabels, BareDoubleByteTablesAreNoEncoding) {
  EXPECT_FALSE(charset_known("GB2312.1980-0"));
  EXPECT_FALSE(charset_known("ibm-971"));
  // These bytes are no UTF-8, since BB cannot start a character, so they are read as GB18030. The
  // text equals what gb2312 would give; that the label itself is refused shows only in the two
  // checks above.
  EXPECT_EQ(decode_bytes(std::string_view("\xBB\xE1\xD2\xE9"), "GB2312.1980-0"), "会议");
}

// Turns a label as found in mail into the name used for decoding, or into nullopt where it
// declares nothing. It does not check that the set exists; charset_known answers that.
TEST(CharsetLabels, Normalisation) {
  struct Case {
    std::optional<std::string_view> label;
    std::optional<std::string> expected;
  };
  // Empty labels, blanks and words such as "8bit" or "default" give nullopt. The rest is put in
  // lower case, freed of outer quotes and cut at ";" or "*". With a quoted label and a parameter
  // the closing quote stays, giving gb2312" with the quote at its end, which no set is called, so
  // such a label ends up as undeclared. The Latin-1 names and us-ascii map to whatwg-windows-1252,
  // a name apart from cp1252, because cp1252 leaves five bytes undefined.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"ascii", std::nullopt},
      {"ASCII", std::nullopt},
      {"8bit", std::nullopt},
      {"default", std::nullopt},
      {"us-ascii", "whatwg-windows-1252"},
      {"ANSI_X3.4-1968", "whatwg-windows-1252"},
      {"UTF8", "utf-8"},
      {"x-cp1252", "cp1252"},
      {"ISO_8859-1", "whatwg-windows-1252"},
      {"latin5", "whatwg-windows-1254"},
      {"\"GB2312\"", "gb2312"},
      {"gb2312;x=y", "gb2312"},
      {"\"gb2312\"; x=y", "gb2312\""},
      {"utf-8*zh", "utf-8"},
      {"iso-8859-2", "iso-8859-2"},
  };
  // A missing label is printed as "(none)", since an empty optional must not be dereferenced.
  for (const auto& c : cases)
    EXPECT_EQ(normalize_charset(c.label), c.expected) << (c.label ? std::string(*c.label) : "(none)");
}

// The chain is the list of sets to try for a label, in order. Small sets come first, so that a
// text within the base set is read by that set, and a larger one is used only where the smaller
// fails.
TEST(CharsetLabels, Chains) {
  using V = std::vector<std::string>;
  // For the bytes of 朱镕基 the first name fails at E9 46 and the second reads them, so the third is
  // not needed. The parentheses around V{...} are required: braces do not keep a macro from
  // splitting its arguments at the commas.
  EXPECT_EQ(charset_chain("gb2312"), (V{"gb2312", "gbk", "gb18030"}));
  // A label that is not among the names of its family is added at the end, as a last try under its
  // own name. "gb2312" above is already in the list and is not repeated.
  EXPECT_EQ(charset_chain("cn-gb"), (V{"gb2312", "gbk", "gb18030", "cn-gb"}));
  // Even a label that names the larger set starts with the base set of the family, and its own
  // spelling again comes last.
  EXPECT_EQ(charset_chain("big5-hkscs"), (V{"big5", "big5hkscs", "big5-hkscs"}));
  EXPECT_EQ(charset_chain("ks_c_5601-1987"), (V{"euc-kr", "cp949", "ks_c_5601-1987"}));
  EXPECT_EQ(charset_chain("sjis"), (V{"shift_jis", "cp932", "sjis"}));
  // Sets outside the Chinese, Japanese and Korean families have a chain of one, so a failed strict
  // read leads straight to replacement.
  EXPECT_EQ(charset_chain("cp1252"), (V{"cp1252"}));
  EXPECT_EQ(charset_chain("iso-8859-2"), (V{"iso-8859-2"}));
}

TEST(CharsetLabels, StrictAndReplacingByName) {
  // cp1252 leaves these five bytes undefined.
  for (char b : {'\x81', '\x8D', '\x8F', '\x90', '\x9D'})
    EXPECT_FALSE(decode_strict(std::string(1, b), "cp1252")) << int(static_cast<unsigned char>(b));
  // 0x80 is the euro sign in cp1252, U+20AC, which is E2 82 AC in UTF-8. It lies right beside the
  // undefined 0x81, so the gaps must be exact and not cover the whole range.
  EXPECT_EQ(decode_strict("\x80", "cp1252"), "\xE2\x82\xAC");
  // Lone bytes the double-byte mappings do not define.
  EXPECT_FALSE(decode_strict("\x8C" "c", "euc-kr"));
  // Failing here matters for the chains: a base set that accepted such bytes would end the search
  // too early. In the same way 8C 63 must fail as euc-kr above, because cp949 reads that pair as
  // 똠.
  EXPECT_FALSE(decode_strict("a\x80", "gbk"));
  EXPECT_FALSE(decode_strict("a\x80", "big5"));
  // C7 D1 is 한 and B1 DB is 글. The 8C between them is replaced alone; had it taken B1 as its
  // second byte, the last character would be lost as well.
  EXPECT_EQ(decode_replacing("\xC7\xD1\x8C\xB1\xDB", "euc-kr"), "한\xEF\xBF\xBD글");
  EXPECT_FALSE(decode_strict("\x81", "gb18030"));  // incomplete sequence
  // The unfinished lead byte at the end becomes one U+FFFD instead of being dropped, so a reader
  // can see that the text was cut.
  EXPECT_EQ(decode_replacing("a\x81", "gb18030"), "a\xEF\xBF\xBD");
  EXPECT_FALSE(decode_strict("abc", "no-such-charset"));
  // Replacing covers bad bytes, not a bad name: for an unknown set both decoders return nullopt,
  // even though "abc" is plain ASCII. Callers must handle that case for either one.
  EXPECT_FALSE(decode_replacing("abc", "no-such-charset"));
  EXPECT_TRUE(charset_known("koi8-r"));
  EXPECT_TRUE(charset_known("GBK"));
  // Names a conversion library may accept for its own use are refused as labels, and so is a known
  // name with an option behind a comma. Labels come from the mail, so only names of real character
  // sets may pass.
  EXPECT_FALSE(charset_known("internal"));
  EXPECT_FALSE(charset_known("char"));
  EXPECT_FALSE(charset_known("utf-8,x"));
  // A stateful set is flushed and decoded whole.
  EXPECT_EQ(decode_strict("\x1B$B$3$s\x1B(B!", "iso-2022-jp"), "こん!");
}

// Large inputs are converted in pieces and measured first; the result must
// be the same as for a small one, across piece edges and at the very end.
TEST(CharsetLabels, LargeInputsDecodeLikeSmallOnes) {
  // Each round adds 8 bytes of GBK and 10 bytes of UTF-8, so 76,800 rounds make 614,400 bytes of
  // input and 768,000 of expected text. The result is longer than the input, which a buffer sized
  // by the input would not hold.
  std::string gbk, expected;
  while (gbk.size() < 600 * 1024) {
    gbk += "\xD6\xD0\xCE\xC4 ab\n";  // 中文 ab
    expected += "中文 ab\n";
  }
  EXPECT_EQ(decode_strict(gbk, "gbk"), expected);
  // The same text through the family of gb2312. The first set already reads it, so this also
  // checks that a large input passes the label handling unchanged.
  EXPECT_EQ(decode_bytes(gbk, "gb2312"), expected);
  // The only bad byte is the very last one, so a strict decode has to refuse the text after all
  // the rest has been converted.
  EXPECT_FALSE(decode_strict(gbk + "\xFF", "gbk"));
  // Everything before the bad byte is kept, it becomes a single U+FFFD, and the x behind it is
  // still read.
  EXPECT_EQ(decode_replacing(gbk + "\xFF" + "x", "gbk"), expected + std::string(kFFFD) + "x");
  // D6 opens a pair that never comes. What is left over when the input ends must be reported as
  // one U+FFFD, not silently dropped.
  EXPECT_EQ(decode_replacing(gbk + "\xD6", "gbk"), expected + std::string(kFFFD));  // cut inside a pair
  // The worst case for a single-byte set with Latin letters: not one ASCII byte, and each é takes
  // two bytes in UTF-8, so 716,800 bytes grow to 1,433,600.
  const std::string latin(700 * 1024, '\xE9');
  std::string e_acute;
  for (std::size_t i = 0; i < latin.size(); ++i) e_acute += "é";
  EXPECT_EQ(decode_strict(latin, "iso-8859-1"), e_acute);
}

// ASCII bytes are taken as they are only in sets where they mean ASCII.
TEST(CharsetLabels, AsciiBytesInSetsThatAreNotAscii) {
  // The length is given because the literal holds zero bytes, at the first of which a view made
  // without it would end. In UTF-16LE "a" is 61 00; copying ASCII bytes as they are would leave
  // those zeros in the text.
  EXPECT_EQ(decode_strict(std::string_view("a\0b\0", 4), "utf-16le"), "ab");
  // Every byte here is ASCII, yet the text is not. Between "+" and "-" UTF-7 carries base64 of
  // UTF-16: ZeVnLA gives 65 E5 67 2C, which is U+65E5 and U+672C.
  EXPECT_EQ(decode_strict("+ZeVnLA-", "utf-7"), "日本");
  // Some tables for this set read 5C and 7E as the yen sign and the overline. Here they must stay
  // backslash and tilde, or paths and addresses in mail would change.
  EXPECT_EQ(decode_strict("a\\~b", "shift_jis"), "a\\~b");
  EXPECT_EQ(decode_strict("plain", "koi8-r"), "plain");
  EXPECT_EQ(decode_strict("plain", "us-ascii"), "plain");
}

// Tests for a single ideograph with a letter or digit directly on both sides, the mark of Western
// text misread as GB18030. The first two samples are what "na\xEFve" and "5\xA0km" turn into that
// way.
TEST(CharsetLabels, IsolatedCjk) {
  EXPECT_TRUE(has_isolated_cjk("na飗e"));
  EXPECT_TRUE(has_isolated_cjk("5爇m"));
  // The blank after the ideograph is enough to clear it. This is why an undeclared "don\x92t know"
  // keeps its GB18030 reading in the suite above.
  EXPECT_FALSE(has_isolated_cjk("don抰 know"));
  // Two ideographs in a row are taken as real Chinese, even with letters on both sides.
  EXPECT_FALSE(has_isolated_cjk("a中文b"));
  // With nothing on either side there is no Western text to judge by, so a lone character is left
  // as it is.
  EXPECT_FALSE(has_isolated_cjk("中"));
  // The compatibility ideographs count too, from their first code point on.
  EXPECT_TRUE(has_isolated_cjk("x\xEF\xA4\x80y"));  // U+F900
}

// Text needs repair once it holds a U+FFFD. A missing value and an empty one hold none, so neither
// does.
TEST(Repair, NeedsRepairAndCount) {
  EXPECT_FALSE(needs_repair(""));
  EXPECT_FALSE(needs_repair(std::optional<std::string>()));
  EXPECT_FALSE(needs_repair("plain"));
  EXPECT_TRUE(needs_repair("a\xEF\xBF\xBD"));
  EXPECT_TRUE(needs_repair(std::optional<std::string>("\xEF\xBF\xBD")));
  // Counts characters, not runs: one before the x and two side by side after it make 3.
  EXPECT_EQ(replacement_count("\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD"), 3u);
  EXPECT_EQ(replacement_count("x"), 0u);
}

}  // namespace
}  // namespace brevant::archive
