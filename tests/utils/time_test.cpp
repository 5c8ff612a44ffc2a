/*
 * Checks the conversion between UtcTime and its text forms, and a clock that moves only when told
 * to. Expected instants are built by at() from calendar parts in UTC, independently of the parsers
 * under test.
 */
#include "utils/time.h"

#include <gtest/gtest.h>

namespace brevant {
namespace {

using namespace std::chrono;

// Adds the parts up without checking their ranges, so callers must pass a real date and time. The
// last argument is in microseconds.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long us = 0) {
  return UtcTime(duration_cast<microseconds>(
      (sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) + seconds(s)).time_since_epoch() +
      microseconds(us)));
}

TEST(Time, StoredFormAlwaysHasSixFractionDigits) {
  EXPECT_EQ(format_db_time(at(2024, 1, 2, 3, 4, 5)), "2024-01-02 03:04:05.000000");
  EXPECT_EQ(format_db_time(at(1999, 12, 31, 23, 59, 59, 7)), "1999-12-31 23:59:59.000007");
}

TEST(Time, IsoFormShowsFractionOnlyWhenNonZero) {
  EXPECT_EQ(format_iso(at(2024, 1, 2, 3, 4, 5)), "2024-01-02T03:04:05+00:00");
  EXPECT_EQ(format_iso(at(2024, 1, 2, 3, 4, 5, 120000)), "2024-01-02T03:04:05.120000+00:00");
}

TEST(Time, ParsesStoredAndZonedForms) {
  struct Case {
    const char* text;
    // Zoned texts are converted to UTC: 11:04:05 at +08:00 is 03:04:05, and 22:04:05 at -0500
    // falls on the next day at 03:04:05. A fraction is read as a decimal, so ".5" is 500000
    // microseconds. Impossible dates give no value.
    std::optional<UtcTime> expected;
  } cases[] = {
      {"2024-01-02 03:04:05", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02 03:04:05.000001", at(2024, 1, 2, 3, 4, 5, 1)},
      {"2024-01-02 03:04:05.5", at(2024, 1, 2, 3, 4, 5, 500000)},
      {"2024-01-02T03:04:05Z", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02T11:04:05+08:00", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-01T22:04:05-0500", at(2024, 1, 2, 3, 4, 5)},
      {"2024-02-30 00:00:00", std::nullopt},
      {"2024-01-02 24:00:00", std::nullopt},
      {"2024-01-02", std::nullopt},
      {"2024-01-02 03:04:05.", std::nullopt},
      {"2024-01-02 03:04:05 junk", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_db_time(c.text), c.expected) << c.text;
  }
  // Round trip of the stored form.
  auto t = at(2030, 6, 7, 8, 9, 10, 123456);
  EXPECT_EQ(parse_db_time(format_db_time(t)), t);
}

TEST(Time, IsoFromOutsideCanRequireAZone) {
  EXPECT_FALSE(parse_iso("2024-01-02T03:04:05", /*require_zone=*/true));
  EXPECT_TRUE(parse_iso("2024-01-02T03:04:05Z", /*require_zone=*/true));
  // Refused for the space: this parser wants the "T".
  EXPECT_FALSE(parse_iso("2024-01-02 03:04:05Z"));
}

TEST(Time, ManualClockAdvances) {
  ManualClock clock(at(2024, 1, 1, 0, 0, 0));
  clock.advance(seconds(90));
  EXPECT_EQ(format_db_time(clock.now()), "2024-01-01 00:01:30.000000");
}

}  // namespace
}  // namespace brevant
