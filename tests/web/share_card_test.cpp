// The share card: its number formats as one table, its determinism, and its
// document read back by a real XML parser.
#include "web/share_card.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/settings.h"
#include "support/xml_parse.h"

namespace brevant::web {
namespace {

// The formatters are called directly first; after that whole cards are generated, parsed as XML
// and judged by their text nodes, so the tests depend on the order of the texts and not on the
// markup around them. cell_values() relies on that order to pick out the metrics, and a new text
// before or between them shifts its result.
constexpr std::int64_t kGiB = 1073741824;

// A null pointer stands for a missing time and must become an empty optional, since building a
// string from null is undefined. No span is shown as "(none)", so these cases fit the same table
// of strings.
std::string span_of(const char* earliest, const char* latest) {
  auto span = format_span(earliest ? std::optional<std::string>(earliest) : std::nullopt,
                          latest ? std::optional<std::string>(latest) : std::nullopt);
  return span.value_or("(none)");
}

// The value texts of the metric cells, read from the parsed card: after the
// product name, tagline, headline and subline, pairs of value and label,
// then the footer.
std::vector<std::string> cell_values(const test::XmlParse& parsed) {
  std::vector<std::string> out;
  // Starting at 4 and stepping by 2 visits the values and skips their labels. Five cells make 4 +
  // 10 + 1 = 15 texts: the last value is at 12, and index 14, the footer, fails the bound.
  for (std::size_t i = 4; i + 1 < parsed.texts.size(); i += 2) out.push_back(parsed.texts[i]);
  return out;
}

TEST(ShareCard, NumberFormats) {
  struct Case {
    std::string actual;
    std::string expected;
  };
  // Counts switch to 万 at 10000 and lose the decimal at ten million; 9994999 is 999.4999 万 and
  // rounds to 999.5. The byte unit is chosen before rounding, so 1048575 shows as 1024 KB, not 1.0
  // MB. Spans need at least 90 days; 800 days divided by 365 gives 2.2 years.
  const std::vector<Case> cases = {
      {format_count(0), "0"},
      {format_count(999), "999"},
      {format_count(9999), "9,999"},
      {format_count(10000), "1.0 万"},
      {format_count(123456), "12.3 万"},
      {format_count(9994999), "999.5 万"},
      {format_count(10000000), "1,000 万"},
      {format_count(12345678901), "1,234,568 万"},
      {format_bytes(0), "0 B"},
      {format_bytes(1023), "1023 B"},
      {format_bytes(1024), "1 KB"},
      {format_bytes(1048575), "1024 KB"},
      {format_bytes(1048576), "1.0 MB"},
      {format_bytes(5 * 1048576 + 524288), "5.5 MB"},
      {format_bytes(kGiB), "1.0 GB"},
      {format_bytes(kGiB * 99 + kGiB / 2), "99.5 GB"},
      {format_bytes(kGiB * 100), "100 GB"},
      {format_bytes(kGiB * 2500), "2500 GB"},
      {span_of("2026-01-01T00:00:00+00:00", "2026-03-31T00:00:00+00:00"), "(none)"},  // 89 days
      {span_of("2026-01-01T00:00:00+00:00", "2026-04-01T00:00:00+00:00"), "3 个月"},  // 90 days
      {span_of("2026-01-01T00:00:00+00:00", "2026-05-01T00:00:00+00:00"), "4 个月"},  // 120 days
      {span_of("2025-01-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00"), "12 个月"},  // 365 days
      {span_of("2024-01-01T00:00:00+00:00", "2026-03-11T00:00:00+00:00"), "2.2 年"},  // 800 days
      {span_of("2026-05-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00"), "(none)"},  // reversed
      {span_of("not a time", "2026-01-01T00:00:00+00:00"), "(none)"},
      {span_of(nullptr, "2026-01-01T00:00:00+00:00"), "(none)"},
      {escape_text("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f"},
      {escape_text("x\x01y\tz"), "xy\tz"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].actual, cases[i].expected) << "case " << i;
}

TEST(ShareCard, CellsFollowTheNumbers) {
  config::Settings settings;
  // Empty numbers: headline 0, five cells, the analysis cell a dash.
  const auto empty = test::parse_xml(generate_share_card_svg({}, settings));
  ASSERT_TRUE(empty.well_formed) << empty.error;
  EXPECT_EQ(empty.root, "{http://www.w3.org/2000/svg}svg");
  // Stops the test before the fixed indexes below could read past the end.
  ASSERT_GE(empty.texts.size(), 4u);
  EXPECT_EQ(empty.texts[0], "brevant");
  EXPECT_EQ(empty.texts[2], "0");
  // With no analysis runs given, that cell shows a dash where the other counts show zero.
  EXPECT_EQ(cell_values(empty), (std::vector<std::string>{"0", "0", "0", "—", "0 B"}));
  EXPECT_EQ(empty.texts.back(), "数据永不离开你的电脑 · " + settings.outbound.brand_footer_url);

  ShareCardStats stats{.messages = 123456,
                       .incoming = 100000,
                       .sent = 23456,
                       .threads = 9999,
                       .analysis_runs = 54321,
                       .blob_bytes = 3 * kGiB,
                       .earliest = "2024-01-01T00:00:00+00:00",
                       .latest = "2026-03-11T00:00:00+00:00"};
  const auto full = test::parse_xml(generate_share_card_svg(stats, settings));
  ASSERT_TRUE(full.well_formed) << full.error;
  EXPECT_EQ(full.texts[2], "12.3 万");
  // The analysis count is never shortened; the span cell comes sixth.
  EXPECT_EQ(cell_values(full), (std::vector<std::string>{"10.0 万", "2.3 万", "9,999", "54321", "3.0 GB", "2.2 年"}));

  // These dates are 89 days apart, one short of a span, so the sixth cell disappears instead of
  // staying empty.
  stats.earliest = "2026-01-01T00:00:00+00:00";
  stats.latest = "2026-03-31T00:00:00+00:00";
  EXPECT_EQ(cell_values(test::parse_xml(generate_share_card_svg(stats, settings))).size(), 5u);
}

TEST(ShareCard, SameNumbersGiveTheSameBytes) {
  config::Settings settings;
  const ShareCardStats stats{.messages = 42, .sent = 2, .threads = 7, .blob_bytes = 4096,
                             .earliest = "2025-01-01T00:00:00+00:00", .latest = "2026-01-01T00:00:00+00:00"};
  const std::string first = generate_share_card_svg(stats, settings);
  // Built from a separate copy, so the bytes may depend only on the values.
  const std::string second = generate_share_card_svg(ShareCardStats(stats), settings);
  EXPECT_EQ(first, second);
  // Rules out a generator that passes the comparison above by ignoring its input.
  EXPECT_NE(first, generate_share_card_svg(ShareCardStats{.messages = 43}, settings));
}

TEST(ShareCard, HostileFooterAddressStaysText) {
  config::Settings settings;
  // Mixes quotes, tags, a ready-made entity, a forbidden character reference, a CDATA end, a
  // comment start and a final control character.
  const std::string hostile = "\"><script>alert('x')</script><text a=\"&amp; &#0; ]]> <!--\x02";
  settings.outbound.brand_footer_url = hostile;
  const std::string svg = generate_share_card_svg({.messages = 5}, settings);
  const auto parsed = test::parse_xml(svg);
  ASSERT_TRUE(parsed.well_formed) << parsed.error << "\n" << svg;
  // Only the last character is lost, because XML 1.0 does not allow that control character even
  // when escaped. The rest must come back unchanged, so the "&amp;" in the input has to be escaped
  // once more.
  EXPECT_EQ(parsed.texts.back(), "数据永不离开你的电脑 · " + hostile.substr(0, hostile.size() - 1));
  // Searches the raw output, which shows that the tag was escaped and not merely parsed as
  // harmless text.
  EXPECT_EQ(svg.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace brevant::web
