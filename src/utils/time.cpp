/*
 * Converts between UTC microsecond timestamps and text or Unix seconds, and supplies the real
 * clock. Both parsers share parse_impl(), which walks the text once with a Cursor and differs only
 * by two flags; the formatters share split(), which breaks a time into calendar fields. Bad text
 * gives nullopt, not an exception.
 */
#include "utils/time.h"

#include <fmt/format.h>

#include <cctype>

namespace brevant {
namespace {

using namespace std::chrono;

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  // The NUL returned at the end matches none of the characters the parser looks for, so callers
  // need no separate end check.
  char peek() const { return done() ? '\0' : s[i]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  // Exactly n ASCII digits.
  std::optional<int> digits(int n) {
    // On failure the cursor stays where it was; signs and blanks are refused because each of the n
    // bytes must be a digit.
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
};

std::optional<UtcTime> parse_impl(std::string_view text, bool allow_blank_sep, bool require_zone) {
  Cursor c{text};
  auto y = c.digits(4);
  if (!y || !c.eat('-')) return std::nullopt;
  auto mo = c.digits(2);
  if (!mo || !c.eat('-')) return std::nullopt;
  auto d = c.digits(2);
  if (!d) return std::nullopt;
  if (!(c.eat('T') || c.eat('t') || (allow_blank_sep && c.eat(' ')))) return std::nullopt;
  auto h = c.digits(2);
  if (!h || !c.eat(':')) return std::nullopt;
  auto mi = c.digits(2);
  if (!mi || !c.eat(':')) return std::nullopt;
  auto se = c.digits(2);
  if (!se) return std::nullopt;
  std::int64_t micros = 0;
  if (c.eat('.')) {
    int n = 0;
    while (!c.done() && std::isdigit(static_cast<unsigned char>(c.peek()))) {
      // Digits past the sixth are consumed but dropped, so ".1234567" gives 123456.
      if (n < 6) micros = micros * 10 + (c.peek() - '0');
      ++n;
      ++c.i;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction up to microseconds: ".5" leaves micros 5 and n 1, and five more
    // factors of ten make 500000.
    for (int k = n; k < 6; ++k) micros *= 10;
  }
  int offset_minutes = 0;
  bool zone = false;
  if (c.eat('Z') || c.eat('z')) {
    zone = true;
  } else if (c.peek() == '+' || c.peek() == '-') {
    int sign = c.peek() == '-' ? -1 : 1;
    ++c.i;
    auto oh = c.digits(2);
    if (!oh) return std::nullopt;
    int om = 0;
    if (c.eat(':')) {
      auto v = c.digits(2);
      if (!v) return std::nullopt;
      om = *v;
    } else if (!c.done()) {
      auto v = c.digits(2);
      if (!v) return std::nullopt;
      om = *v;
    }
    if (*oh > 23 || om > 59) return std::nullopt;
    // "+05:30" gives 330 and "-0800" gives -480; the offset is subtracted below to reach UTC.
    offset_minutes = sign * (*oh * 60 + om);
    zone = true;
  }
  if (!c.done()) return std::nullopt;
  if (require_zone && !zone) return std::nullopt;
  // Second 60 is refused, so leap seconds do not parse, and neither does hour 24.
  if (*h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Catches what the digit checks cannot, such as month 13 or 30 February, before the conversion
  // to days.
  if (!ymd.ok()) return std::nullopt;
  auto t = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*se) + microseconds(micros) -
           minutes(offset_minutes);
  return UtcTime(duration_cast<microseconds>(t.time_since_epoch()));
}

struct Parts {
  int y;
  unsigned mo, d;
  long h, mi, s, us;
};

Parts split(UtcTime t) {
  // floor, not truncation, keeps the rest of the day non-negative before 1970: -1 µs becomes
  // 1969-12-31 with 23:59:59.999999 left over.
  auto day_point = floor<days>(t);
  year_month_day ymd{day_point};
  auto rest = t - day_point;
  auto us = rest.count();
  return Parts{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()), static_cast<long>(us / 3600000000LL),
               static_cast<long>(us / 60000000LL % 60), static_cast<long>(us / 1000000LL % 60),
               static_cast<long>(us % 1000000LL)};
}

}  // namespace

std::string format_db_time(UtcTime t) {
  auto p = split(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}", p.y, p.mo, p.d, p.h, p.mi,
                     p.s, p.us);
}

std::optional<UtcTime> parse_db_time(std::string_view text) {
  return parse_impl(text, /*allow_blank_sep=*/true, /*require_zone=*/false);
}

std::string format_iso(UtcTime t) {
  auto p = split(t);
  if (p.us == 0) {
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}+00:00", p.y, p.mo, p.d, p.h, p.mi,
                       p.s);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}+00:00", p.y, p.mo, p.d, p.h,
                     p.mi, p.s, p.us);
}

std::string format_basic_utc(UtcTime t) {
  auto p = split(t);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", p.y, p.mo, p.d, p.h, p.mi, p.s);
}

std::optional<UtcTime> parse_iso(std::string_view text, bool require_zone) {
  return parse_impl(text, /*allow_blank_sep=*/false, require_zone);
}

// The count is multiplied by a million in 64 bits, so it must stay within about ±9.2e12 seconds.
UtcTime from_unix_seconds(std::int64_t s) { return UtcTime(seconds(s)); }

std::int64_t to_unix_seconds(UtcTime t) {
  // Rounds towards the past: -1 µs gives -1, not 0.
  return floor<seconds>(t).time_since_epoch().count();
}

UtcTime SystemClock::now() const {
  return floor<microseconds>(system_clock::now());
}

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

}  // namespace brevant
