#include "analysis/internal/text.h"

#include <gtest/gtest.h>

#include "analysis/contacts.h"
#include "analysis/threading.h"
#include "utils/unicode.h"

namespace brevant::analysis::internal {
namespace {

std::string utf8(char32_t cp) {
  std::string out;
  unicode::append_utf8(out, cp);
  return out;
}

// Wherever the shortcut applies, it must give what ICU gives: checked for
// every code point it admits, between ASCII letters of both cases.
TEST(CaselessStable, AgreesWithIcuOnEveryAdmittedCodePoint) {
  int admitted = 0;
  for (char32_t cp = 0x80; cp <= 0xFFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string text = "Ab" + utf8(cp) + "Cd";
    if (!caseless_stable(text)) continue;
    ++admitted;
    ASSERT_FALSE(unicode::is_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(unicode::nfkc(text), text) << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(unicode::casefold(text), ascii_lowered(text)) << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(unicode::to_lower(text), ascii_lowered(text)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  EXPECT_GT(admitted, 20000);  // the CJK unified ideographs at least
}

TEST(CaselessStable, RefusesTextThatIcuWouldChange) {
  const char* const refused[] = {
      "ＲＥ：ｈｉ",       // full-width forms (NFKC)
      "a\u3000b",         // ideographic space (NFKC to a space)
      "\uF900",           // a CJK compatibility ideograph (NFKC)
      "wait\u2026",       // ellipsis (NFKC to three dots)
      "\u212A",           // Kelvin sign (folds to k)
      "e\u0301",          // combining accent
      "Straße",           // ß folds to ss
      "Ωmega",            // Greek capital
      "\xFF bad",         // invalid UTF-8
      "回复：你好",       // full-width colon
  };
  for (const char* text : refused) EXPECT_FALSE(caseless_stable(text)) << text;
  EXPECT_TRUE(caseless_stable("回复:【通知】Weekly 报告"));
}

TEST(TrimmedText, EqualsTheGeneralTrimAndLowerCase) {
  const char* const cases[] = {
      "  Ann@Example.COM ", "\x1c\x1f x \t\n", "\u3000张伟\u3000", "\u00a0Ann\u00a0", "   ", "",
      "\xFF Bad \xFE",      "Ünïcode@Ex.com",  "\u2028line\u2029", "a\u3000b",       "ＡＢ",
  };
  for (const char* text : cases) {
    EXPECT_EQ(trimmed(text), unicode::python_trim(text)) << text;
    EXPECT_EQ(trimmed_lower(text), unicode::to_lower(unicode::python_trim(text))) << text;
  }
}

// Subjects that reach the same normalised form through different paths
// (bytes, code points without ICU, ICU) must give byte-identical keys, or
// one conversation splits in two.
TEST(SubjectPaths, EquivalentSubjectsNormaliseAlike) {
  struct Case {
    std::vector<const char*> subjects;
    const char* normalized;
    const char* contact_key;
  };
  const Case cases[] = {
      {{"Re: Weekly Report", "RE:  weekly report", "ＲＥ：Ｗｅｅｋｌｙ Ｒｅｐｏｒｔ"}, "weekly report", nullptr},
      {{"回复:【通知】Weekly 报告", "回复：【通知】weekly 报告", "回复：【通知】Weekly\u3000报告"},
       "【通知】weekly 报告",
       nullptr},
      {{"Fwd: 会议纪要", "fwd：会议纪要", "FWD:\t会议纪要 "}, "会议纪要", "会议纪要"},
      {{"Re[2]: Plan", "re [2] ：plan"}, "plan", nullptr},
      {{"转发: 回复:会议", "轉發 : 答覆：会议", "FW:回覆 :会议"}, "会议", nullptr},
      // U+4E05 and U+4E20 end in the bytes 0x85 and 0xA0, which as code
      // points would be whitespace.
      {{"Re: 丅丠 x丅", "RE:丅丠  X丅", "ＲＥ：丅丠 x丅"}, "丅丠 x丅", nullptr},
  };
  for (const Case& c : cases) {
    for (const char* subject : c.subjects) {
      EXPECT_EQ(normalize_subject(subject), c.normalized) << subject;
      EXPECT_TRUE(has_reply_prefix(subject)) << subject;
      if (c.contact_key) {
        EXPECT_EQ(contact_subject_key(subject), c.contact_key) << subject;
      }
    }
  }
  EXPECT_EQ(contact_subject_key("RE: Budget 预算"), "budget 预算");
  // The contact key has its own, narrower prefixes and keeps inner spacing.
  EXPECT_EQ(contact_subject_key("转发: 回复:会议"), "会议");
  EXPECT_EQ(contact_subject_key("轉發: 会议"), "轉發: 会议");
  EXPECT_EQ(contact_subject_key("RE:丅丠  X丅 "), "丅丠  x丅");
  EXPECT_EQ(contact_subject_key("回复会议"), "会议");  // the Chinese keyword prefixes need no colon
  EXPECT_EQ(contact_subject_key("答复 : 转寄会议"), "会议");
  EXPECT_EQ(contact_subject_key("转寄：会议"), "会议");
  EXPECT_EQ(contact_subject_key("  回复：Ünïcode Plan"), unicode::to_lower("Ünïcode Plan"));
}

}  // namespace
}  // namespace brevant::analysis::internal
