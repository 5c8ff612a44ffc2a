#pragma once
// Trimming and lower-casing on the rebuild paths, without a round trip
// through code points for the common text that needs none. Results equal
// unicode::python_trim and unicode::to_lower exactly.
#include <optional>
#include <string>
#include <string_view>

#include "utils/unicode.h"

namespace brevant::analysis::internal {

// Unicode White_Space, answered without ICU for ASCII.
inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  return unicode::is_space(c);
}

// Element `i` of a code-point string, or of a byte string holding ASCII or
// caseless_stable text: the matching code runs on either.
template <class Str>
char32_t code_at(const Str& s, std::size_t i) {
  if constexpr (sizeof(typename Str::value_type) == 1) {
    return static_cast<unsigned char>(s[i]);
  } else {
    return s[i];
  }
}
template <class Str>
inline constexpr bool kBytes = sizeof(typename Str::value_type) == 1;

// Whether element `i` is whitespace. A byte string holds ASCII or
// caseless_stable text, whose whitespace is all ASCII; its bytes from 0x80 on
// belong to other characters (0x85 and 0xA0 among them).
template <class Str>
bool space_at(const Str& s, std::size_t i) {
  const char32_t c = code_at(s, i);
  if constexpr (kBytes<Str>) {
    return c == U' ' || (c >= U'\t' && c <= U'\r');
  } else {
    return is_white_space(c);
  }
}

// The first position at or after `i` that is not white space.
template <class Str>
std::size_t skip_space(const Str& s, std::size_t i) {
  while (i < s.size() && space_at(s, i)) ++i;
  return i;
}

// ASCII ":" or the full-width colon.
inline bool is_colon(char32_t c) { return c == U':' || c == U'\uFF1A'; }

// A reply counter "[n]" (one digit or more) at `j`, then a colon after
// optional white space: the position past the colon and the white space
// after it, or npos.
template <class Str>
std::size_t after_counter_and_colon(const Str& s, std::size_t j) {
  if (j >= s.size() || code_at(s, j) != U'[') return Str::npos;
  std::size_t k = j + 1;
  while (k < s.size() && code_at(s, k) >= U'0' && code_at(s, k) <= U'9') ++k;
  if (k == j + 1 || k >= s.size() || code_at(s, k) != U']') return Str::npos;
  const std::size_t c = skip_space(s, k + 1);
  if (c < s.size() && is_colon(code_at(s, c))) return skip_space(s, c + 1);
  return Str::npos;
}

// True when every code point of `text` (valid UTF-8) is ASCII or one that
// NFKC, case folding and lower-casing all leave alone and that is not
// whitespace: the CJK unified ideographs and a few CJK punctuation marks.
// For such text NFKC is the identity and case folding and lower-casing only
// lower the ASCII letters, so ICU can be skipped.
bool caseless_stable(std::string_view text);
// `text` with the ASCII letters lowered; the full fold for caseless_stable text.
std::string ascii_lowered(std::string_view text);

// unicode::python_trim(text).
std::string trimmed(std::string_view text);
// The same as a view into `text`; nullopt when `text` is not valid UTF-8
// (which the general trim repairs).
std::optional<std::string_view> trimmed_view(std::string_view text);
// unicode::python_trim(text) for ASCII text, as a view into it.
std::string_view trimmed_ascii(std::string_view text);
// unicode::to_lower(unicode::python_trim(text)).
std::string trimmed_lower(std::string_view text);

}  // namespace brevant::analysis::internal
