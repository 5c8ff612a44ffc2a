/*
 * Checks how raw header bytes become UTF-8 text through decode_header_value, and how unfold_header
 * removes line folds. Encoded words are unpacked to bytes, neighbours with the same charset are
 * joined, and only then is the charset applied; text around them is decoded as undeclared bytes. A
 * value without any encoded word takes a plainer path that keeps its folds and outer spaces. The
 * last test checks that damaged input still gives valid UTF-8.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "archive/text_decoding.h"

namespace brevant::archive {
namespace {

struct HeaderCase {
  // Shown only when a case fails, since the generated test names are bare indexes.
  const char* what;
  std::string_view raw;
  std::string_view expected;
};

class DecodeHeaderValue : public testing::TestWithParam<HeaderCase> {};

TEST_P(DecodeHeaderValue, Decodes) {
  const auto& c = GetParam();
  EXPECT_EQ(decode_header_value(c.raw), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Rfc2047, DecodeHeaderValue,
    testing::Values(
        HeaderCase{"Q form", "=?utf-8?Q?caf=C3=A9?=", "café"},
        HeaderCase{"Q underscore is a space", "=?iso-8859-1?q?Andr=E9_Pirard?=", "André Pirard"},
        HeaderCase{"Q keeps a bare =", "=?utf-8?Q?a=3Db=zz?=", "a=b=zz"},
        HeaderCase{"B form", "=?UTF-8?B?5Lit5paH?=", "中文"},
        HeaderCase{"B without padding", "=?utf-8?b?YQ?=", "a"},
        HeaderCase{"adjacent words joined", "=?utf-8?Q?a?= =?utf-8?B?5Lit5paH?=", "a中文"},
        HeaderCase{"adjacent words across a fold", "=?utf-8?Q?a?= \r\n =?utf-8?Q?b?=", "ab"},
        HeaderCase{"plain words keep their spaces", "Re: =?utf-8?Q?caf=C3=A9?= now", "Re: café now"},
        HeaderCase{"broken base64 kept verbatim, its space kept",
                   "=?utf-8?B?5Lit$?= =?utf-8?Q?b?=", "=?utf-8?B?5Lit$?= b"},
        HeaderCase{"impossible padding is broken", "=?utf-8?B?Q?= x =?utf-8?Q?y?=", "=?utf-8?B?Q?= x y"},
        HeaderCase{"gb2312 word with gbk bytes", "=?gb2312?B?1uzpRrv5?=", "朱镕基"},
        HeaderCase{"unknown charset reads undeclared", "=?x-no-such?Q?caf=C3=A9?=", "café"},
        HeaderCase{"language suffix on the label", "=?utf-8*en?Q?hi?=", "hi"},
        HeaderCase{"result trimmed", "  =?utf-8?Q?_x_?=  ", "x"},
        HeaderCase{"empty payload decodes to nothing", "a =?utf-8?Q?" "?= b", "a  b"},
        HeaderCase{"raw gbk literal beside a word", "\xD6\xD0\xCE\xC4 =?utf-8?Q?x?=", "中文 x"},
        // One character split across two words: the bytes are joined first.
        HeaderCase{"utf-8 character split across B words", "=?UTF-8?B?5Lit5g==?= =?UTF-8?B?lofmoIfpopg=?=",
                   "中文标题"},
        HeaderCase{"split across Q words and a fold", "=?utf-8?Q?=E4=B8=AD=E6?=\r\n =?utf-8?q?=96=87?=", "中文"},
        HeaderCase{"split across B and Q words, label case differs", "=?UTF-8?B?5Lit5g==?= =?utf-8?Q?=96=87?=",
                   "中文"},
        HeaderCase{"gbk pair split, gb2312 label", "=?gb2312?Q?=D6?= =?GB2312?Q?=D0=CE=C4?=", "中文"},
        HeaderCase{"words of different charsets are not joined", "=?utf-8?Q?=E4=B8?= =?iso-8859-1?Q?=E9?=",
                   "\xEF\xBF\xBD\xC3\xA9"},
        HeaderCase{"text between words ends the run", "=?utf-8?Q?=E4=B8?= x =?utf-8?Q?=AD?=",
                   "\xEF\xBF\xBD x \xEF\xBF\xBD"},
        HeaderCase{"a broken word ends the run", "=?utf-8?Q?=E4=B8?= =?utf-8?B?$?= =?utf-8?Q?=AD?=",
                   "\xEF\xBF\xBD=?utf-8?B?$?= \xEF\xBF\xBD"}),
    [](const auto& info) { return std::to_string(info.index); });

// Trimming applies only when a word was decoded, so the first case keeps its fold and trailing
// space. The literal before "b" is split because a hex escape would otherwise take the "b" as
// another digit.
INSTANTIATE_TEST_SUITE_P(
    Literal, DecodeHeaderValue,
    testing::Values(
        HeaderCase{"no words: unchanged, folds included", "Hello\r\n world ", "Hello\r\n world "},
        HeaderCase{"not a word: white space inside", "=?utf-8?Q?a b?=", "=?utf-8?Q?a b?="},
        HeaderCase{"raw gbk subject", "\xD6\xD0\xCE\xC4\xD3\xCA\xBC\xFE", "中文邮件"},
        // 0x5C is an ASCII byte and the trail of the pair: the segment is read whole.
        HeaderCase{"gbk pairs with an ASCII trail byte", "a\x95\x5C\x95\x5C" "b", "a昞昞b"},
        HeaderCase{"raw utf-8 stays", "caf\xC3\xA9", "café"},
        HeaderCase{"8-bit bytes in a failed word are read, not copied",
                   "=?utf-8?Q?\xE9?= x =?utf-8?Q?y?=", "=?utf-8?Q?\xC3\xA9?= x y"}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(UnfoldHeader, Folds) {
  EXPECT_EQ(unfold_header("a\r\n b"), "a b");
  EXPECT_EQ(unfold_header("a\n\tb"), "a\tb");
  EXPECT_EQ(unfold_header("a\r b"), "a b");
  // Without white space after it the break is no fold: it stays, reduced to a single LF.
  EXPECT_EQ(unfold_header("a\r\nb"), "a\nb");
  // The lone CR and the CRLF are two breaks; only the one right before the spaces is removed.
  EXPECT_EQ(unfold_header("a\r\r\n  b"), "a\n  b");
  EXPECT_EQ(unfold_header("end\r\n"), "end\n");
}

TEST(DecodeHeaderValueOutput, AlwaysValidUtf8) {
  const std::string_view inputs[] = {
      "=?utf-8?B?/w==?=", "\xFF\xFE =?x?Q?a?=", "=?\xFF?Q?=FF?=", "=?utf-8?Q?=E4=B8?=",
  };
  for (auto in : inputs) {
    std::string out = decode_header_value(in);
    // Valid UTF-8 comes back unchanged from a UTF-8 decode, so any difference exposes a stray byte
    // in the output.
    EXPECT_EQ(decode_bytes(out, "utf-8"), out) << out;
  }
}

}  // namespace
}  // namespace brevant::archive
