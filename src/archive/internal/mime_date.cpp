/*
 * Turns one mail date into a UTC instant, or nothing when the value cannot be read. The value is
 * cut into tokens without comments, which are then read by position: an optional day name, day and
 * month in either order, year and time in either order, and an optional zone. month_of and time_of
 * signal failure by 0 and -1, which the caller tests, while zone_of has no failure value and
 * answers 0 instead.
 */
#include "archive/internal/mime_date.h"

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "utils/unicode.h"

namespace brevant::archive::internal {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 12> kMonthNames = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

struct Zone {
  std::string_view name;
  int minutes;
};
// Minutes east of UTC, so zones west of it are negative: "est" is five hours behind, hence -300.
constexpr std::array<Zone, 14> kZones = {{{"ut", 0},
                                          {"utc", 0},
                                          {"gmt", 0},
                                          {"z", 0},
                                          {"est", -300},
                                          {"edt", -240},
                                          {"cst", -360},
                                          {"cdt", -300},
                                          {"mst", -420},
                                          {"mdt", -360},
                                          {"pst", -480},
                                          {"pdt", -420},
                                          {"ast", -240},
                                          {"adt", -180}}};

int month_of(std::string_view token) {
  std::string t = unicode::ascii_lower(token);
  // One trailing dot is dropped, so "Jan." matches "jan".
  if (t.size() > 1 && t.back() == '.') t.pop_back();
  for (std::size_t i = 0; i < 12; ++i) {
    if (t == kMonths[i] || t == kMonthNames[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

// The first three letters decide and the rest only has to be letters: "Tues" and "Thursday" pass,
// "mon1" does not.
bool is_day_name(std::string_view token) {
  std::string t = unicode::ascii_lower(token);
  if (t.size() < 3) return false;
  for (auto d : kDays) {
    if (t.compare(0, 3, d) == 0) {
      for (char c : t) {
        if (c < 'a' || c > 'z') return false;
      }
      return true;
    }
  }
  return false;
}

bool all_digits(std::string_view s) {
  // Empty input is refused because to_int would read it as 0, and "10:" would then pass as a time.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    // Capping here keeps the next multiplication by ten within int, however many digits follow.
    if (v > 100000) return 100000;
  }
  return v;
}

// "HH:MM" or "HH:MM:SS" into seconds of the day; -1 when malformed.
int time_of(std::string_view t) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = t.find(':', start);
    // Empty pieces are kept, so "10::5" yields three and the digit check below rejects it.
    pieces.push_back(t.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (pieces.size() < 2 || pieces.size() > 3) return -1;
  for (auto p : pieces) {
    if (!all_digits(p) || p.size() > 2) return -1;
  }
  int h = to_int(pieces[0]), m = to_int(pieces[1]), s = pieces.size() == 3 ? to_int(pieces[2]) : 0;
  if (h > 23 || m > 59 || s > 59) return -1;
  return h * 3600 + m * 60 + s;
}

// Offset in minutes east of UTC; an unknown zone counts as UTC.
int zone_of(std::string_view z) {
  // The first character is read unchecked, so z must not be empty; the caller deals with a missing
  // zone itself.
  if ((z[0] == '+' || z[0] == '-') && all_digits(z.substr(1))) {
    std::string_view d = z.substr(1);
    int hh = 0, mm = 0;
    // Four digits are hours and minutes, so "+0530" gives 330. One or two are hours alone, so "+8"
    // gives 480.
    if (d.size() == 4) {
      hh = to_int(d.substr(0, 2));
      mm = to_int(d.substr(2, 2));
    } else if (d.size() <= 2) {
      hh = to_int(d);
    } else {
      return 0;
    }
    if (hh > 23 || mm > 59) return 0;
    int minutes = hh * 60 + mm;
    return z[0] == '-' ? -minutes : minutes;
  }
  std::string lower = unicode::ascii_lower(z);
  for (const auto& zone : kZones) {
    if (lower == zone.name) return zone.minutes;
  }
  return 0;
}

}  // namespace

std::optional<UtcTime> parse_mail_date(std::string_view value) {
  // Tokens: comments dropped, split at blanks and commas.
  std::vector<std::string> tokens;
  std::string cur;
  // Nesting depth, so that "(a (b) c)" is dropped as a whole. A closing parenthesis outside a
  // comment is kept as ordinary text.
  int comment = 0;
  for (char c : value) {
    if (c == '(') {
      ++comment;
      continue;
    }
    if (c == ')' && comment > 0) {
      --comment;
      continue;
    }
    if (comment > 0) continue;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
      if (!cur.empty()) tokens.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is cleared before the next token.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));
  if (tokens.empty()) return std::nullopt;
  std::size_t i = 0;
  if (is_day_name(tokens[0])) ++i;
  // "1-Jan-2019" is one token.
  if (i < tokens.size() && tokens[i].find('-') != std::string::npos && tokens[i][0] != '-') {
    std::string t = tokens[i];
    std::vector<std::string> split;
    std::size_t s = 0;
    while (true) {
      std::size_t d = t.find('-', s);
      split.push_back(t.substr(s, d == std::string::npos ? std::string::npos : d - s));
      if (d == std::string::npos) break;
      s = d + 1;
    }
    // The token is replaced only when it has three pieces with a month in the middle; otherwise
    // the list stays as it was.
    if (split.size() == 3 && month_of(split[1]) != 0) {
      tokens.erase(tokens.begin() + static_cast<long>(i));
      tokens.insert(tokens.begin() + static_cast<long>(i), split.begin(), split.end());
    }
  }
  // Day, month, year and time are required; only the zone may be missing.
  if (tokens.size() - i < 4) return std::nullopt;
  std::string_view a = tokens[i], b = tokens[i + 1];
  int day = 0, month = 0;
  if (all_digits(a) && month_of(b) != 0) {
    day = to_int(a);
    month = month_of(b);
  } else if (month_of(a) != 0 && all_digits(b)) {  // "Jan 1 2019"
    month = month_of(a);
    day = to_int(b);
  } else {
    return std::nullopt;
  }
  std::string_view year_token = tokens[i + 2];
  std::string_view time_token = tokens[i + 3];
  std::size_t next = i + 4;
  // Some writers put the time before the year.
  if (year_token.find(':') != std::string_view::npos && all_digits(time_token)) std::swap(year_token, time_token);
  if (!all_digits(year_token) || year_token.size() > 4) return std::nullopt;
  int year = to_int(year_token);
  // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950. Three digits count from
  // 1900, so 119 becomes 2019.
  if (year_token.size() <= 2) {
    year += year < 50 ? 2000 : 1900;
  } else if (year_token.size() == 3) {
    year += 1900;
  }
  // A zone glued to the time ("10:00:00+0800").
  std::string time_str(time_token);
  std::string zone;
  std::size_t sign = time_str.find_first_of("+-");
  // A glued zone wins over a following token, and it must be cut off before time_of sees the
  // string.
  if (sign != std::string::npos) {
    zone = time_str.substr(sign);
    time_str.resize(sign);
  } else if (next < tokens.size()) {
    zone = tokens[next];
  }
  int secs = time_of(time_str);
  if (secs < 0) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Rejects days the month does not have, such as 30 February.
  if (!ymd.ok() || day < 1) return std::nullopt;
  int offset = zone.empty() ? 0 : zone_of(zone);
  // The offset is east of UTC, so it is subtracted: 10:00 at +0800 becomes 02:00 UTC, and the date
  // moves along when midnight is crossed.
  auto tp = sys_days(ymd) + seconds(secs) - minutes(offset);
  return UtcTime(duration_cast<microseconds>(tp.time_since_epoch()));
}

}  // namespace brevant::archive::internal
