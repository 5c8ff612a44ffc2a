/*
 * Rebuilds a damaged subject, address list or file name from raw header text and keeps the result
 * only when it scores better than the current value. Subjects, file names and damaged address
 * lists compete on replacement count, where lower wins; address lists judged after unescaping
 * compete on the number of plausible addresses, where higher wins. A tie keeps the current value.
 * File names take the longest path: scan the headers for parameters, collect one raw name by
 * preference, decode it, then compare. Nothing is stored between calls, but parsed parameters are
 * views into the caller's text, which must outlive them.
 */
#include "archive/header_repair.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "archive/text_decoding.h"
#include "utils/unicode.h"

namespace brevant::archive {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// White space of raw header text; 8-bit bytes never count.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
         (c >= 0x1C && c <= 0x1F);
}
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
}

// Only the text is folded, so `word` must be passed in lower case. Testing `at` first keeps the
// unsigned subtraction from wrapping when it lies past the end.
bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
  if (at > s.size() || s.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(s[at + i]) != word[i]) return false;
  return true;
}

bool contains_ci(std::string_view s, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= s.size(); ++i)
    if (starts_with_ci(s, i, word)) return true;
  return false;
}

// One file-name parameter found in raw header text.
struct Param {
  bool is_filename = false;  // else "name"
  // Kept as text, so a number of any length fits; absent means no number was written, which
  // differs from section "0".
  std::optional<std::string_view> section;  // digits after "*"
  bool star = false;                       // "*" closing the name (percent-encoded)
  bool quoted = false;
  std::string_view value;                  // inside the quotes when quoted
  // Offset just past the value, including its closing quote; the scan resumes here.
  std::size_t end = 0;
};

// filename|name at `at` (not preceded by a word character), then, when
// `starred`, optional "*digits" and optional "*"; white space, "=", white
// space and a quoted value or a run free of white space and ";".
std::optional<Param> match_param(std::string_view s, std::size_t at, bool starred) {
  // Keeps "name" from matching inside "filename" or a longer word such as "x-name".
  if (at > 0 && is_word_char(s[at - 1])) return std::nullopt;
  Param p;
  std::size_t i = at;
  if (starts_with_ci(s, i, "filename")) {
    p.is_filename = true;
    i += 8;
  } else if (starts_with_ci(s, i, "name")) {
    i += 4;
  } else {
    return std::nullopt;
  }
  if (starred) {
    // A "*" opens a section number only when a digit follows. "filename*0*=" gives section "0" and
    // star, while "filename*=" leaves its "*" to the next test.
    if (i + 1 < s.size() && s[i] == '*' && is_digit(s[i + 1])) {
      std::size_t d = i + 1;
      while (d < s.size() && is_digit(s[d])) ++d;
      p.section = s.substr(i + 1, d - i - 1);
      i = d;
    }
    if (i < s.size() && s[i] == '*') {
      p.star = true;
      ++i;
    }
  }
  while (i < s.size() && is_space(s[i])) ++i;
  // When `starred` is false, "filename*=" ends here at its "*", so a plain search does not pick up
  // extended parameters.
  if (i >= s.size() || s[i] != '=') return std::nullopt;
  ++i;
  while (i < s.size() && is_space(s[i])) ++i;
  if (i < s.size() && s[i] == '"') {
    // With no closing quote the value is read as an unquoted run that keeps the opening quote.
    std::size_t close = s.find('"', i + 1);
    if (close != std::string_view::npos) {
      p.quoted = true;
      p.value = s.substr(i + 1, close - i - 1);
      p.end = close + 1;
      return p;
    }
  }
  std::size_t v = i;
  while (v < s.size() && !is_space(s[v]) && s[v] != ';') ++v;
  // An unquoted value needs at least one character; a quoted one may be empty.
  if (v == i) return std::nullopt;
  p.value = s.substr(i, v - i);
  p.end = v;
  return p;
}

// Every non-overlapping match, left to right.
std::vector<Param> find_params(std::string_view s, bool starred) {
  std::vector<Param> found;
  std::size_t i = 0;
  while (i < s.size()) {
    if (auto p = match_param(s, i, starred)) {
      found.push_back(*p);
      // Resuming after the value keeps text inside it, such as "name=" within a quoted file name,
      // from being taken as a further parameter.
      i = std::max(p->end, i + 1);
    } else {
      ++i;
    }
  }
  return found;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must be present, otherwise the "%" is copied as it stands: "%41" gives "A",
    // but "%4" and "%zz" stay unchanged.
    const int hi = s[i] == '%' && i + 2 < s.size() ? unicode::ascii_hex_value(s[i + 1]) : -1;
    const int lo = hi >= 0 ? unicode::ascii_hex_value(s[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Section numbers compare as numbers of any length.
struct SectionOrder {
  static std::string_view trimmed(std::string_view d) {
    while (d.size() > 1 && d.front() == '0') d.remove_prefix(1);
    return d;
  }
  // Without leading zeros the shorter number is the smaller, and equal lengths compare digit by
  // digit. So "2" sorts before "10", and "02" equals "2", which makes them share one map entry.
  bool operator()(std::string_view a, std::string_view b) const {
    a = trimmed(a);
    b = trimmed(b);
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
  }
};

// Pairs whose raw address is blank are dropped, even if they carry a name, so the result may be
// shorter than the input or empty.
std::vector<AddressPair> decode_pairs(const std::vector<AddressPair>& raw_pairs) {
  std::vector<AddressPair> out;
  for (const auto& raw : raw_pairs) {
    if (unicode::python_trim(raw.address).empty()) continue;
    AddressPair p;
    p.name = unicode::python_trim(decode_header_value(raw.name));
    p.address = unicode::to_lower(unicode::python_trim(decode_header_value(raw.address)));
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// A shape test used for scoring, not a syntax check: exactly one "@", text on both sides and no
// space. "a@b" passes; "@b" and "a b@c" do not.
bool is_plausible_address(std::string_view address) {
  auto at = address.find('@');
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) return false;
  if (at == 0 || at + 1 == address.size()) return false;
  return address.find(' ') == std::string_view::npos;
}

std::size_t plausible_address_count(const std::vector<AddressPair>& pairs) {
  return static_cast<std::size_t>(
      std::count_if(pairs.begin(), pairs.end(), [](const AddressPair& p) { return is_plausible_address(p.address); }));
}

std::size_t replacement_count(const std::vector<AddressPair>& pairs) {
  std::size_t n = 0;
  for (const auto& p : pairs) n += replacement_count(p.name) + replacement_count(p.address);
  return n;
}

bool addresses_need_repair(const std::vector<AddressPair>& pairs) { return replacement_count(pairs) > 0; }

bool fewer_replacements(std::string_view candidate, std::string_view current) {
  return replacement_count(candidate) < replacement_count(current);
}

bool better_by_replacements(const std::vector<AddressPair>& candidate, const std::vector<AddressPair>& current) {
  // An empty list has a count of zero and would beat any damaged list, so it is ruled out first.
  return !candidate.empty() && replacement_count(candidate) < replacement_count(current);
}

bool better_by_plausible_addresses(const std::vector<AddressPair>& candidate,
                                   const std::vector<AddressPair>& current) {
  return !candidate.empty() && plausible_address_count(candidate) > plausible_address_count(current);
}

bool better_filename(std::string_view candidate, std::string_view current) {
  return !candidate.empty() && fewer_replacements(candidate, current);
}

std::optional<std::string> repair_subject(const std::optional<std::string>& current,
                                          const std::vector<std::string>& raw_subjects) {
  // `*current` is read further down only because this test has passed, so needs_repair must answer
  // no for an absent subject.
  if (!needs_repair(current) || raw_subjects.empty()) return current;
  std::string joined;
  // The pieces are joined before decoding, so a sequence split between two of them is decoded
  // whole.
  for (const auto& raw : raw_subjects) joined += raw;
  std::string candidate = decode_header_value(joined);
  if (fewer_replacements(candidate, *current)) return candidate;
  return current;
}

std::vector<AddressPair> decode_address_pairs(const std::vector<AddressPair>& raw_pairs) {
  return decode_pairs(raw_pairs);
}

std::vector<AddressPair> choose_repaired_addresses(const std::vector<AddressPair>& current,
                                                   const std::vector<AddressPair>& raw_pairs) {
  if (!addresses_need_repair(current)) return current;
  auto candidate = decode_pairs(raw_pairs);
  return better_by_replacements(candidate, current) ? candidate : current;
}

// One literal "<" in any value means the list still has real brackets, and unescaping is then not
// called for.
bool raw_addresses_look_escaped(const std::vector<std::string>& raw_values) {
  if (raw_values.empty()) return false;
  for (const auto& v : raw_values)
    if (v.find('<') != std::string::npos) return false;
  return std::any_of(raw_values.begin(), raw_values.end(), [](const std::string& v) {
    return contains_ci(v, "&lt") || contains_ci(v, "&gt") || contains_ci(v, "&quot");
  });
}

// Works in a single pass and does not rescan its own output, so "&amp;lt;" becomes "&lt;" and not
// "<".
std::string replace_address_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    std::size_t j = i + 1;
    // On a match, writes the character and moves `i` past the entity. "lt", "gt" and "quot" also
    // match without ";", whereas "amp" needs it, so a bare "&amp" is left alone.
    auto named = [&](std::string_view word, char replacement, bool semicolon_required) {
      if (!starts_with_ci(s, j, word)) return false;
      std::size_t end = j + word.size();
      bool semi = end < s.size() && s[end] == ';';
      if (semicolon_required && !semi) return false;
      out += replacement;
      i = end + (semi ? 1 : 0);
      return true;
    };
    if (named("lt", '<', false) || named("gt", '>', false) || named("quot", '"', false) ||
        named("amp", '&', true))
      continue;
    if (j < s.size() && s[j] == '#') {
      std::size_t k = j + 1;
      bool hex = k < s.size() && (s[k] == 'x' || s[k] == 'X');
      if (hex) ++k;
      std::size_t digits = k;
      std::uint64_t value = 0;
      bool overflow = false;
      while (k < s.size() && (hex ? unicode::ascii_hex_value(s[k]) >= 0 : is_digit(s[k]))) {
        // Checked before multiplying, so the value stops growing soon after passing the Unicode
        // limit and cannot wrap, however many digits follow.
        if (value > 0x10FFFF)
          overflow = true;
        else
          value = value * (hex ? 16 : 10) +
                  static_cast<std::uint64_t>(hex ? unicode::ascii_hex_value(s[k]) : s[k] - '0');
        ++k;
      }
      if (k > digits && k < s.size() && s[k] == ';') {
        // Zero, surrogates and values above 0x10FFFF have no valid character, so the entity is
        // copied unchanged: "&#60;" gives "<", but "&#0;" stays "&#0;".
        bool ok = !overflow && value >= 1 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
        if (ok)
          unicode::append_utf8(out, static_cast<char32_t>(value));
        else
          out.append(s.substr(i, k + 1 - i));
        i = k + 1;
        continue;
      }
    }
    // A "&" that starts no complete entity is copied alone, and the text after it is then read as
    // usual.
    out += s[i++];
  }
  return out;
}

// Scores by plausible addresses, since escaped brackets spoil the shape of an address without
// adding replacements.
std::vector<AddressPair> choose_unescaped_addresses(const std::vector<AddressPair>& current,
                                                    const std::vector<AddressPair>& raw_pairs) {
  auto candidate = decode_pairs(raw_pairs);
  return better_by_plausible_addresses(candidate, current) ? candidate : current;
}

std::optional<Rfc2231Filename> rfc2231_filename_in(std::string_view raw) {
  std::optional<Param> simple;
  std::map<std::string_view, Param, SectionOrder> sections;
  for (const auto& p : find_params(raw, true)) {
    // Skips "name" parameters and plain "filename=", which plain_filename_in handles.
    if (!p.is_filename || (!p.section && !p.star)) continue;
    if (p.section)
      sections.insert_or_assign(*p.section, p);
    else
      simple = p;
  }
  std::vector<Param> pieces;
  // An unnumbered "filename*=" takes precedence over all numbered sections; among repeats of
  // either kind, the last one wins.
  if (simple)
    pieces.push_back(*simple);
  else
    for (const auto& [number, p] : sections) pieces.push_back(p);
  if (pieces.empty()) return std::nullopt;
  Rfc2231Filename result;
  std::string bytes;
  for (std::size_t n = 0; n < pieces.size(); ++n) {
    std::string_view value = pieces[n].value;
    // Only the first piece can carry the charset prefix; later apostrophes are data.
    // "UTF-8''a%20b" gives charset "UTF-8" and value "a%20b", and a prefix with nothing before the
    // first apostrophe leaves the charset unset.
    if (n == 0 && pieces[n].star && std::count(value.begin(), value.end(), '\'') >= 2) {
      std::size_t first = value.find('\'');
      std::size_t second = value.find('\'', first + 1);
      if (first > 0) result.charset = std::string(value.substr(0, first));
      value = value.substr(second + 1);
    }
    // Decoding is decided piece by piece: "a%20" with a star followed by "b%20" without one yields
    // "a b%20". The bytes are joined before charset decoding, so a character may span two pieces.
    if (pieces[n].star)
      bytes += percent_decode(value);
    else
      bytes.append(value);
  }
  if (bytes.empty()) return std::nullopt;
  result.bytes = Bytes(std::move(bytes));
  return result;
}

std::optional<Rfc2231Filename> raw_rfc2231_filename(std::optional<std::string_view> content_disposition,
                                                    std::optional<std::string_view> content_type) {
  for (auto header : {content_disposition, content_type})
    if (header)
      if (auto found = rfc2231_filename_in(*header)) return found;
  return std::nullopt;
}

// The first "filename" wins wherever it stands, and the first "name" is used only if there is
// none. A chosen but empty value yields nothing, without trying the others.
std::optional<std::string> plain_filename_in(std::string_view raw) {
  auto params = find_params(raw, false);
  const Param* chosen = nullptr;
  for (const auto& p : params)
    if (p.is_filename) {
      chosen = &p;
      break;
    }
  if (!chosen)
    for (const auto& p : params)
      if (!p.is_filename) {
        chosen = &p;
        break;
      }
  if (!chosen || chosen->value.empty()) return std::nullopt;
  return std::string(chosen->value);
}

std::optional<std::string> raw_plain_filename(std::optional<std::string_view> content_disposition,
                                              std::optional<std::string_view> content_type) {
  for (auto header : {content_disposition, content_type})
    if (header)
      if (auto found = plain_filename_in(*header)) return found;
  return std::nullopt;
}

// Preference runs from an extended name in either header, through a plain name in either header,
// to `raw_mode_filename`. At each step Content-Disposition is tried before Content-Type.
RawFilename collect_raw_filename(std::optional<std::string_view> content_disposition,
                                 std::optional<std::string_view> content_type,
                                 std::optional<std::string_view> raw_mode_filename) {
  RawFilename raw;
  raw.rfc2231 = raw_rfc2231_filename(content_disposition, content_type);
  if (raw.rfc2231) return raw;
  raw.raw_name = raw_plain_filename(content_disposition, content_type);
  if (!raw.raw_name && raw_mode_filename) raw.raw_name = std::string(*raw_mode_filename);
  return raw;
}

std::optional<std::string> filename_candidate(const RawFilename& raw) {
  if (raw.rfc2231) {
    std::optional<std::string_view> charset;
    if (raw.rfc2231->charset) charset = *raw.rfc2231->charset;
    return decode_bytes(raw.rfc2231->bytes, charset);
  }
  if (raw.raw_name) return decode_header_value(*raw.raw_name);
  return std::nullopt;
}

// Without a candidate, or with one that is empty or has no fewer replacements, the current name is
// returned.
std::string choose_filename(std::string_view current, const RawFilename& raw) {
  auto candidate = filename_candidate(raw);
  if (candidate && better_filename(*candidate, current)) return std::move(*candidate);
  return std::string(current);
}

}  // namespace brevant::archive
