#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "archive/text_decoding.h"

namespace brevant::archive {
namespace {

// 朱镕基 in GBK: 镕 (0xE9 0x46) lies outside GB2312.
constexpr std::string_view kGbkName = "\xD6\xEC\xE9\x46\xBB\xF9";
constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

struct LabelledCase {
  const char* what;
  std::string_view bytes;
  std::optional<std::string_view> label;
  std::string_view expected;
};

class DecodeBytes : public testing::TestWithParam<LabelledCase> {};

TEST_P(DecodeBytes, Decodes) {
  const auto& c = GetParam();
  EXPECT_EQ(decode_bytes(c.bytes, c.label), c.expected) << c.what;
}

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
        LabelledCase{"latin-1 keeps the C1 control", "don\x92t", "iso-8859-1", "don\xC2\x92t"},
        LabelledCase{"other label by name", "\xB1", "iso-8859-2", "\xC4\x85"},
        LabelledCase{"language suffix cut at *", "caf\xC3\xA9", "utf-8*fr", "café"},
        LabelledCase{"utf-8 cut at the end", "h\xC3\xA9llo\xE4\xB8", "utf-8", "héllo\xEF\xBF\xBD"},
        LabelledCase{"utf-8 cut in the middle", "a\xE4\xB8" "b", "utf8", "a\xEF\xBF\xBD" "b"},
        LabelledCase{"bare ascii is undeclared", "caf\xC3\xA9", "ascii", "café"},
        LabelledCase{"us-ascii is declared", "caf\xC3\xA9", "us-ascii", "caf\xEF\xBF\xBD\xEF\xBF\xBD"},
        LabelledCase{"unknown label is undeclared", kGbkName, "x-no-such-set", "朱镕基"},
        LabelledCase{"placeholder label", "caf\xC3\xA9", "unknown-8bit", "café"},
        LabelledCase{"quoted label with a parameter keeps its quote: unknown", "caf\xC3\xA9",
                     "\"utf-8\"; x=y", "café"},
        LabelledCase{"label with option syntax is unknown", "caf\xC3\xA9", "utf-16//ignore", "café"},
        LabelledCase{"empty input", "", "gb2312", ""}),
    [](const auto& info) { return std::to_string(info.index); });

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

TEST(DecodeBytesBeyondIconv, StrictFailsWhereReplacingReads) {
  EXPECT_TRUE(charset_known("HZ-GB-2312"));
  EXPECT_EQ(decode_strict("~{;aRi~}", "hz-gb-2312"), std::optional<std::string>("会议"));
  EXPECT_EQ(decode_strict("~{;a\x7f\x7f~}", "hz-gb-2312"), std::nullopt);
  // ICU's option syntax is no label.
  EXPECT_FALSE(charset_known("ibm-1047,swaplfnl"));
}

TEST(DecodeBytesReplacement, StaysInTheDeclaredFamily) {
  // 中 0xFF 文 fails every gb rung; the replacing pass uses gb2312 itself.
  std::string text = decode_bytes(std::string_view("\xD6\xD0\xFF\xCE\xC4"), "gb2312");
  EXPECT_EQ(text, "中\xEF\xBF\xBD文");
  // A GBK-only character is not rescued by a later rung once replacement starts.
  std::string mixed = decode_bytes(std::string_view("\xE9\x46\xFF"), "gb2312");
  EXPECT_NE(mixed.find(kFFFD), std::string::npos);
  EXPECT_EQ(mixed.find("镕"), std::string::npos);
  // A declared utf-8 never crosses into cp1252.
  EXPECT_EQ(decode_bytes(std::string_view("don\x92t"), "utf-8"), "don\xEF\xBF\xBDt");
}

TEST(DecodeBytesReplacement, BytesOverloadMatches) {
  EXPECT_EQ(decode_bytes(Bytes(std::string(kGbkName)), "gb2312"), "朱镕基");
}

TEST(CharsetLabels, Normalisation) {
  struct Case {
    std::optional<std::string_view> label;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"ascii", std::nullopt},
      {"ASCII", std::nullopt},
      {"8bit", std::nullopt},
      {"default", std::nullopt},
      {"us-ascii", "ascii"},
      {"ANSI_X3.4-1968", "ascii"},
      {"UTF8", "utf-8"},
      {"x-cp1252", "cp1252"},
      {"ISO_8859-1", "latin-1"},
      {"\"GB2312\"", "gb2312"},
      {"gb2312;x=y", "gb2312"},
      {"\"gb2312\"; x=y", "gb2312\""},
      {"utf-8*zh", "utf-8"},
      {"iso-8859-2", "iso-8859-2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_charset(c.label), c.expected) << (c.label ? std::string(*c.label) : "(none)");
}

TEST(CharsetLabels, Chains) {
  using V = std::vector<std::string>;
  EXPECT_EQ(charset_chain("gb2312"), (V{"gb2312", "gbk", "gb18030"}));
  EXPECT_EQ(charset_chain("cn-gb"), (V{"gb2312", "gbk", "gb18030", "cn-gb"}));
  EXPECT_EQ(charset_chain("big5-hkscs"), (V{"big5", "big5hkscs", "big5-hkscs"}));
  EXPECT_EQ(charset_chain("ks_c_5601-1987"), (V{"euc-kr", "cp949", "ks_c_5601-1987"}));
  EXPECT_EQ(charset_chain("sjis"), (V{"shift_jis", "cp932", "sjis"}));
  EXPECT_EQ(charset_chain("cp1252"), (V{"cp1252"}));
  EXPECT_EQ(charset_chain("iso-8859-2"), (V{"iso-8859-2"}));
}

TEST(CharsetLabels, StrictAndReplacingByName) {
  // cp1252 leaves these five bytes undefined.
  for (char b : {'\x81', '\x8D', '\x8F', '\x90', '\x9D'})
    EXPECT_FALSE(decode_strict(std::string(1, b), "cp1252")) << int(static_cast<unsigned char>(b));
  EXPECT_EQ(decode_strict("\x80", "cp1252"), "\xE2\x82\xAC");
  // Lone bytes the double-byte mappings do not define.
  EXPECT_FALSE(decode_strict("\x8C" "c", "euc-kr"));
  EXPECT_FALSE(decode_strict("a\x80", "gbk"));
  EXPECT_FALSE(decode_strict("a\x80", "big5"));
  EXPECT_EQ(decode_replacing("\xC7\xD1\x8C\xB1\xDB", "euc-kr"), "한\xEF\xBF\xBD글");
  EXPECT_FALSE(decode_strict("\x81", "gb18030"));  // incomplete sequence
  EXPECT_EQ(decode_replacing("a\x81", "gb18030"), "a\xEF\xBF\xBD");
  EXPECT_FALSE(decode_strict("abc", "no-such-charset"));
  EXPECT_FALSE(decode_replacing("abc", "no-such-charset"));
  EXPECT_TRUE(charset_known("koi8-r"));
  EXPECT_TRUE(charset_known("GBK"));
  EXPECT_FALSE(charset_known("internal"));
  EXPECT_FALSE(charset_known("char"));
  EXPECT_FALSE(charset_known("utf-8,x"));
  // A stateful set is flushed and decoded whole.
  EXPECT_EQ(decode_strict("\x1B$B$3$s\x1B(B!", "iso-2022-jp"), "こん!");
}

// Large inputs are converted in pieces and measured first; the result must
// be the same as for a small one, across piece edges and at the very end.
TEST(CharsetLabels, LargeInputsDecodeLikeSmallOnes) {
  std::string gbk, expected;
  while (gbk.size() < 600 * 1024) {
    gbk += "\xD6\xD0\xCE\xC4 ab\n";  // 中文 ab
    expected += "中文 ab\n";
  }
  EXPECT_EQ(decode_strict(gbk, "gbk"), expected);
  EXPECT_EQ(decode_bytes(gbk, "gb2312"), expected);
  EXPECT_FALSE(decode_strict(gbk + "\xFF", "gbk"));
  EXPECT_EQ(decode_replacing(gbk + "\xFF" + "x", "gbk"), expected + std::string(kFFFD) + "x");
  EXPECT_EQ(decode_replacing(gbk + "\xD6", "gbk"), expected + std::string(kFFFD));  // cut inside a pair
  const std::string latin(700 * 1024, '\xE9');
  std::string e_acute;
  for (std::size_t i = 0; i < latin.size(); ++i) e_acute += "é";
  EXPECT_EQ(decode_strict(latin, "iso-8859-1"), e_acute);
}

// ASCII bytes are taken as they are only in sets where they mean ASCII.
TEST(CharsetLabels, AsciiBytesInSetsThatAreNotAscii) {
  EXPECT_EQ(decode_strict(std::string_view("a\0b\0", 4), "utf-16le"), "ab");
  EXPECT_EQ(decode_strict("+ZeVnLA-", "utf-7"), "日本");
  EXPECT_EQ(decode_strict("a\\~b", "shift_jis"), "a\\~b");
  EXPECT_EQ(decode_strict("plain", "koi8-r"), "plain");
  EXPECT_EQ(decode_strict("plain", "us-ascii"), "plain");
}

TEST(CharsetLabels, IsolatedCjk) {
  EXPECT_TRUE(has_isolated_cjk("na飗e"));
  EXPECT_TRUE(has_isolated_cjk("5爇m"));
  EXPECT_FALSE(has_isolated_cjk("don抰 know"));
  EXPECT_FALSE(has_isolated_cjk("a中文b"));
  EXPECT_FALSE(has_isolated_cjk("中"));
  EXPECT_TRUE(has_isolated_cjk("x\xEF\xA4\x80y"));  // U+F900
}

TEST(Repair, NeedsRepairAndCount) {
  EXPECT_FALSE(needs_repair(""));
  EXPECT_FALSE(needs_repair(std::optional<std::string>()));
  EXPECT_FALSE(needs_repair("plain"));
  EXPECT_TRUE(needs_repair("a\xEF\xBF\xBD"));
  EXPECT_TRUE(needs_repair(std::optional<std::string>("\xEF\xBF\xBD")));
  EXPECT_EQ(replacement_count("\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD"), 3u);
  EXPECT_EQ(replacement_count("x"), 0u);
}

}  // namespace
}  // namespace brevant::archive
