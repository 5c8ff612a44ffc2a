/*
 * Exercises the helpers that repair mail headers whose decoded form lost characters to U+FFFD, or
 * whose address lists were parsed from HTML-escaped text. Each repair weighs a candidate taken
 * from the raw header and accepts it only if it is strictly better: fewer U+FFFD for subjects,
 * names and filenames, more plausible addresses for escaped lists. On a tie the current value
 * stays. For filenames, collect_raw_filename gathers the raw sources in order of preference,
 * filename_candidate decodes the result, and choose_filename compares it with the current name.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/header_repair.h"

namespace brevant::archive {
namespace {

// One replacement character in UTF-8: three bytes that count as a single U+FFFD, so kBad + kBad
// scores 2.
const std::string kBad = "\xEF\xBF\xBD";
using Pairs = std::vector<AddressPair>;

TEST(RepairSubject, ActsOnlyOnEvidence) {
  // A gb2312 word carrying GBK bytes, as the strict reading left it.
  std::optional<std::string> decoded = "朱" + kBad + "F基";
  // The pair E9 46 is outside strict gb2312, which leaves a U+FFFD and an "F"; read as GBK it is
  // one character. The candidate has 0 replacements against 1 and wins.
  EXPECT_EQ(repair_subject(decoded, {"=?gb2312?B?1uzpRrv5?="}), "朱镕基");
  // Raw GBK bytes read as UTF-8 by the decoded mode.
  EXPECT_EQ(repair_subject(kBad + kBad + kBad + kBad, {"\xD6\xD0\xCE\xC4"}), "中文");
  // Several Subject headers are joined without a separator.
  EXPECT_EQ(repair_subject(kBad, {"\xD6\xD0", "\xCE\xC4"}), "中文");
  // No U+FFFD: the raw text is never consulted.
  EXPECT_EQ(repair_subject(std::string("fine"), {"\xD6\xD0\xCE\xC4"}), "fine");
  // An absent subject stays absent, even though the raw bytes could supply one.
  EXPECT_EQ(repair_subject(std::nullopt, {"\xD6\xD0"}), std::nullopt);
  // No raw header, or a candidate that is not strictly better.
  EXPECT_EQ(repair_subject(kBad, {}), kBad);
  // The candidate holds one U+FFFD of its own, and 1 against 1 keeps the current text.
  EXPECT_EQ(repair_subject("a" + kBad, {"=?utf-8?B?/w==?="}), "a" + kBad);
}

TEST(RepairAddresses, RedecodesNamesAndLowerCasesAddresses) {
  Pairs current = {{"\xE6\x9C\xB1" + kBad + "F" + "\xE5\x9F\xBA", "boss@example.com"}};
  // The padding and capitals of the first address must go, and the pair with a blank address must
  // drop out, or the result would have two entries.
  Pairs raw = {{" =?gb2312?B?1uzpRrv5?= ", " Boss@Example.COM "}, {"nobody", "  "}};
  EXPECT_EQ(choose_repaired_addresses(current, raw), (Pairs{{"朱镕基", "boss@example.com"}}));
  // Nothing to repair: the current list stays even if the raw text differs.
  Pairs clean = {{"Boss", "boss@example.com"}};
  EXPECT_EQ(choose_repaired_addresses(clean, raw), clean);
  // A candidate with as many U+FFFD is not taken.
  Pairs still_bad = {{"=?utf-8?B?/w==?=", "boss@example.com"}};
  Pairs bad_name = {{kBad, "boss@example.com"}};
  EXPECT_EQ(choose_repaired_addresses(bad_name, still_bad), bad_name);
  // An empty candidate never wins.
  EXPECT_EQ(choose_repaired_addresses(bad_name, Pairs{{"x", ""}}), bad_name);
}

TEST(RepairAddresses, DecodePairs) {
  // Lower-casing reaches past ASCII: C3 89 becomes C3 A9. A pair without an address is dropped,
  // while one without a name is kept.
  EXPECT_EQ(decode_address_pairs({{"", "\xC3\x89MILE@X.FR"}, {"n", ""}}), (Pairs{{"", "émile@x.fr"}}));
}

// Evidence is an escaped angle bracket or quote, in either letter case, in at least one header,
// with no literal "<" in the others.
TEST(EscapedAddresses, Evidence) {
  EXPECT_TRUE(raw_addresses_look_escaped({"Zhang &lt;zhang@x.com&gt;"}));
  EXPECT_TRUE(raw_addresses_look_escaped({"a@x.com", "&QUOT;B&QUOT; b@x.com"}));
  EXPECT_FALSE(raw_addresses_look_escaped({}));
  // The first header alone passes above; a real "<" in the second is enough to cancel it.
  EXPECT_FALSE(raw_addresses_look_escaped({"Zhang &lt;zhang@x.com&gt;", "<real@x.com>"}));
  EXPECT_FALSE(raw_addresses_look_escaped({"Fish &amp; Chips <f@x.com>"}));
  // An escaped ampersand proves nothing about the address syntax, so it does not count even
  // without a "<".
  EXPECT_FALSE(raw_addresses_look_escaped({"Fish &amp; Chips f@x.com"}));
}

TEST(EscapedAddresses, ReplaceEntities) {
  struct Case {
    std::string_view raw, expected;
  };
  // Named entities match in either case, and &GT is replaced without its semicolon while &amp
  // without one stays. Numeric forms may be decimal or hex: 60 is "<", 0x3E is ">". Zero, a
  // surrogate (D800), a value past 10FFFF, an overflowing number and malformed digits are left as
  // written. Raw 8-bit bytes pass through, because charset decoding is not done here.
  const Case cases[] = {
      {"Zhang &lt;zhang@x.com&gt;", "Zhang <zhang@x.com>"},
      {"&LT;a@x&GT", "<a@x>"},
      {"&quot;Z, Y&quot; &lt;z@x&gt;", "\"Z, Y\" <z@x>"},
      {"a &amp; b &amp c", "a & b &amp c"},
      {"&#60;&#x3E;&#X3e;", "<>>"},
      {"&#0; &#xD800; &#x110000; &#99999999999999999999;", "&#0; &#xD800; &#x110000; &#99999999999999999999;"},
      {"&#20013;&#x6587;", "中文"},
      {"&#12a; &#; &x;", "&#12a; &#; &x;"},
      {"\xD6\xD0 &lt;a@x&gt;", "\xD6\xD0 <a@x>"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_address_entities(c.raw), c.expected) << c.raw;
}

TEST(EscapedAddresses, ChoosesByPlausibleAddresses) {
  // The decoded mode, seeing no "<", took fragments for addresses.
  Pairs current = {{"", "zhang"}, {"", "&lt;zhang"}};
  Pairs reparsed = {{"Zhang", "ZHANG@x.com"}};
  // Neither fragment has an "@", so the count is 1 against 0 and the reparsed list wins, its
  // address lower-cased.
  EXPECT_EQ(choose_unescaped_addresses(current, reparsed), (Pairs{{"Zhang", "zhang@x.com"}}));
  // No more plausible addresses than before: left alone.
  Pairs good = {{"Zhang", "zhang@x.com"}};
  EXPECT_EQ(choose_unescaped_addresses(good, reparsed), good);
  // An empty list scores 0, which only ties with the fragments, so addresses are not wiped out.
  EXPECT_EQ(choose_unescaped_addresses(current, Pairs{}), current);
}

TEST(Comparisons, PlausibleAddress) {
  struct Case {
    std::string_view address;
    bool plausible;
  };
  // Plausible means exactly one "@", text on both sides and no space. A domain without a dot is
  // accepted.
  const Case cases[] = {
      {"a@b", true}, {"a@b.c", true}, {"@b", false}, {"a@", false},  {"a@b@c", false},
      {"a b@c", false}, {"ab", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plausible_address(c.address), c.plausible) << c.address;
  EXPECT_EQ(plausible_address_count({{"", "a@b"}, {"", "x"}, {"", "c@d"}}), 2u);
}

TEST(Comparisons, StrictlyBetter) {
  EXPECT_TRUE(fewer_replacements("a", "a" + kBad));
  EXPECT_FALSE(fewer_replacements(kBad, "a" + kBad));
  // An empty name has no U+FFFD and would win on the count alone, so it is refused separately.
  EXPECT_FALSE(better_filename("", kBad));
  EXPECT_TRUE(better_filename("x", kBad));
  EXPECT_FALSE(better_filename(kBad + "x", kBad));
  // Names and addresses both count: 1 + 2 in the first pair and 1 in the second.
  EXPECT_EQ(replacement_count(Pairs{{kBad, kBad + kBad}, {"", kBad}}), 4u);
  EXPECT_TRUE(addresses_need_repair({{"", "a" + kBad}}));
  EXPECT_FALSE(addresses_need_repair({{"a", "a@b"}}));
  // The empty list would win 0 against 1; it is refused so that a repair cannot lose the
  // addresses.
  EXPECT_FALSE(better_by_replacements({}, {{kBad, ""}}));
  EXPECT_TRUE(better_by_plausible_addresses({{"", "a@b"}}, {{"", "a"}}));
  EXPECT_FALSE(better_by_plausible_addresses({{"", "a@b"}}, {{"", "c@d"}}));
}

struct Rfc2231Case {
  const char* what;
  std::string_view header;
  // No value means that the header must yield no filename at all; charset is then not checked.
  std::optional<std::string_view> bytes;
  std::optional<std::string_view> charset;
};

class Rfc2231 : public testing::TestWithParam<Rfc2231Case> {};

TEST_P(Rfc2231, Reassembles) {
  const auto& c = GetParam();
  auto got = rfc2231_filename_in(c.header);
  if (!c.bytes) {
    EXPECT_FALSE(got) << c.what;
    return;
  }
  // ASSERT leaves the test here, so the dereferences below cannot touch an empty result.
  ASSERT_TRUE(got) << c.what;
  EXPECT_EQ(got->bytes.view(), *c.bytes) << c.what;
  // Building a std::string from a string_view is explicit, hence the conversion. An empty charset
  // field in the header must come back as no value, not as "".
  EXPECT_EQ(got->charset, c.charset ? std::optional<std::string>(*c.charset) : std::nullopt) << c.what;
}

// Sections are sorted by number, not text, and a gap does not stop them: 0, 9 and 10 give "ijk".
// Percent escapes are decoded only in starred sections, so "ab%41" stays in an unstarred one. The
// bytes are compared before any charset decoding. Tests are named by index because gtest allows no
// spaces in parameter names; the label appears in the failure message.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rfc2231,
    testing::Values(
        Rfc2231Case{"two encoded sections", "attachment;\r\n filename*0*=gb2312''%D6%EC%E9%46;\r\n filename*1*=%BB%F9.txt",
                    "\xD6\xEC\xE9\x46\xBB\xF9.txt", "gb2312"},
        Rfc2231Case{"empty charset and language", "attachment; filename*0*=''%E4%B8%AD; filename*1=\".txt\"",
                    "\xE4\xB8\xAD.txt", std::nullopt},
        Rfc2231Case{"language kept out", "attachment; filename*=utf-8'en'caf%C3%A9.pdf", "caf\xC3\xA9.pdf", "utf-8"},
        Rfc2231Case{"simple value wins over sections", "a; filename*0*=x; filename*=''y", "y", std::nullopt},
        Rfc2231Case{"sections by number, later duplicate wins", "a; FILENAME*1*=b; filename*0*=a; filename*1*=c",
                    "ac", std::nullopt},
        Rfc2231Case{"numbers compare as numbers", "a; filename*10=k; filename*9=j; filename*0=i", "ijk", std::nullopt},
        Rfc2231Case{"unencoded section kept as written", "a; filename*0=\"ab%41\"", "ab%41", std::nullopt},
        Rfc2231Case{"charset only taken from an encoded first piece", "a; filename*0=utf-8''x; filename*1*=%41",
                    "utf-8''xA", std::nullopt},
        Rfc2231Case{"bad percent stays", "a; filename*=''100%.t%zz%4", "100%.t%zz%4", std::nullopt},
        Rfc2231Case{"raw 8-bit bytes stay", "a; filename*=gbk''\xD6\xD0.txt", "\xD6\xD0.txt", "gbk"},
        Rfc2231Case{"white space around =", "a; filename*0* = \"%41\"", "A", std::nullopt},
        Rfc2231Case{"plain parameter ignored", "a; filename=\"x.txt\"", std::nullopt, std::nullopt},
        Rfc2231Case{"name* is not reassembled", "text/plain; name*=utf-8''x.pdf", std::nullopt, std::nullopt},
        Rfc2231Case{"preceded by a word character", "a; xfilename*=''x", std::nullopt, std::nullopt},
        Rfc2231Case{"no bytes", "a; filename*=utf-8''", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(RawFilenames, PlainParameter) {
  struct Case {
    std::string_view header;
    std::optional<std::string> expected;
  };
  // filename= beats name= even when it comes second, and name= is the fallback. An unclosed quote
  // is kept as part of the value. A match inside a longer word, such as myfilename or x-name, does
  // not count, nor does a starred parameter.
  const Case cases[] = {
      {"attachment; filename=\"a b.pdf\"; name=x", "a b.pdf"},
      {"attachment; name=x.pdf; FileName = y.pdf", "y.pdf"},
      {"image/png; name=\"x.png\"", "x.png"},
      {"attachment; filename=\"\"", std::nullopt},
      {"attachment; filename=\"open.pdf", "\"open.pdf"},
      {"attachment; myfilename=x; x-name=y", std::nullopt},
      {"attachment; filename*=utf-8''x.pdf", std::nullopt},
      {"attachment; filename=\xD6\xD0.txt;", "\xD6\xD0.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_filename_in(c.header), c.expected) << c.header;
  // Content-Disposition first, then Content-Type; an empty value goes on.
  EXPECT_EQ(raw_plain_filename("attachment; filename=\"\"", "image/png; name=p.png"), "p.png");
  EXPECT_EQ(raw_plain_filename(std::nullopt, "image/png; name=p.png"), "p.png");
  EXPECT_EQ(raw_plain_filename(std::nullopt, std::nullopt), std::nullopt);
}

TEST(RawFilenames, CollectAndChoose) {
  // RFC 2231 first, decoded by its charset's ladder.
  auto raw = collect_raw_filename("attachment; filename*0*=gb2312''%D6%EC%E9%46; filename*1*=%BB%F9.txt",
                                  "application/pdf; name=other.pdf", "raw.pdf");
  ASSERT_TRUE(raw.rfc2231);
  // The label says gb2312, yet the pair E9 46 needs the GBK reading, just as in the subject test.
  EXPECT_EQ(filename_candidate(raw), "朱镕基.txt");
  EXPECT_EQ(choose_filename(kBad + ".txt", raw), "朱镕基.txt");
  // Else the plain raw name, through the header-word decoder.
  raw = collect_raw_filename("attachment; filename=\"\xD6\xD0\xCE\xC4.txt\"", std::nullopt, "raw.pdf");
  EXPECT_FALSE(raw.rfc2231);
  // raw_name still holds undecoded bytes; decoding waits until a candidate is asked for.
  EXPECT_EQ(raw.raw_name, "\xD6\xD0\xCE\xC4.txt");
  EXPECT_EQ(choose_filename(kBad + kBad + ".txt", raw), "中文.txt");
  raw = collect_raw_filename("attachment; filename=\"=?gb2312?B?1uzpRrv5?=\"", std::nullopt, std::nullopt);
  EXPECT_EQ(filename_candidate(raw), "朱镕基");
  // Else what the raw mode reports; the starred name* never takes the plain route.
  raw = collect_raw_filename(std::nullopt, "application/pdf; name*=utf-8''x.pdf", "decoded.pdf");
  // Neither header reader accepts name*, so the third argument is used as the last resort.
  EXPECT_FALSE(raw.rfc2231);
  EXPECT_EQ(raw.raw_name, "decoded.pdf");
  // Nothing at all: no candidate, the name stays.
  raw = collect_raw_filename(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(filename_candidate(raw), std::nullopt);
  EXPECT_EQ(choose_filename(kBad, raw), kBad);
  // A candidate that is not strictly better leaves the name.
  raw = collect_raw_filename("attachment; filename*=utf-8''%FF", std::nullopt, std::nullopt);
  // FF is never valid in UTF-8, so the candidate carries a U+FFFD too and does not beat the one
  // already there.
  EXPECT_EQ(choose_filename("a" + kBad, raw), "a" + kBad);
}

}  // namespace
}  // namespace brevant::archive
