/*
 * Trims and lower-cases text, working directly on the bytes where that gives the right result and
 * handing the rest to the general functions in unicode. Text is checked to be valid UTF-8 before
 * it is decoded, because the decoder trusts lead bytes and lengths. Trimming finds bounds inside
 * the caller's text, so the view-returning functions give views that last no longer than that
 * text.
 */
#include "analysis/internal/text.h"

#include "utils/unicode.h"

namespace brevant::analysis::internal {

namespace {

// The code point of valid UTF-8 starting at `i`, and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // Keeps the payload bits of the lead byte: for E3 80 81 len is 3, the mask 0x0F leaves 3, and
  // the two following bytes make it U+3001.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// True when lowering A to Z is all the lower-casing a code point can need. A code point left off
// the list merely sends its text to unicode::to_lower.
bool stable_code_point(char32_t cp) {
  if (cp < 0x80) return true;
  if (cp >= 0x4E00 && cp <= 0x9FFF) return true;  // CJK unified ideographs
  // 、。〈〉《》「」『』【】 and the curly quotes.
  return cp == 0x3001 || cp == 0x3002 || (cp >= 0x3008 && cp <= 0x3011) || (cp >= 0x2018 && cp <= 0x2019) ||
         (cp >= 0x201C && cp <= 0x201D);
}

}  // namespace

// True does not mean already lower case: "ABC" passes, so the caller still has to lower the ASCII
// letters.
bool caseless_stable(std::string_view text) {
  if (unicode::is_ascii(text)) return true;
  if (!unicode::is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    if (!stable_code_point(decode_at(text, i, len))) return false;
    i += len;
  }
  return true;
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  // Bytes from 0x80 are left alone, so multi-byte sequences survive and the length stays the same.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

bool is_python_space(char32_t cp) {
  // Python's strip also counts the separators 0x1C to 0x1F as whitespace.
  if (cp < 0x80) return cp == U' ' || (cp >= U'\t' && cp <= U'\r') || (cp >= 0x1C && cp <= 0x1F);
  return unicode::is_python_space(cp);
}

// The python_trim bounds of valid UTF-8 text.
std::string_view trim_valid(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e) {
    std::size_t len;
    if (!is_python_space(decode_at(text, b, len))) break;
    b += len;
  }
  while (e > b) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, so a character is tested and
    // cut whole.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t len;
    if (!is_python_space(decode_at(text, start, len))) break;
    e = start;
  }
  return text.substr(b, e - b);
}

bool is_valid(std::string_view text) { return unicode::is_ascii(text) || unicode::is_valid_utf8(text); }

}  // namespace

std::string trimmed(std::string_view text) {
  // Invalid UTF-8 is repaired by the general trim; only valid text is cut here.
  return is_valid(text) ? std::string(trim_valid(text)) : unicode::python_trim(text);
}

std::optional<std::string_view> trimmed_view(std::string_view text) {
  // Repairing invalid text makes a new string, which a view could not hold; an empty view means
  // the text was all whitespace.
  if (!is_valid(text)) return std::nullopt;
  return trim_valid(text);
}

// Needs ASCII input: bytes are tested singly, so the second byte of a character such as C3 A0
// could be taken for the space U+00A0.
std::string_view trimmed_ascii(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_python_space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && is_python_space(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

std::string trimmed_lower(std::string_view text) {
  if (unicode::is_ascii(text)) {
    std::string t(trimmed_ascii(text));
    for (char& c : t) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return t;
  }
  std::string t = is_valid(text) ? std::string(trim_valid(text)) : unicode::python_trim(text);
  // Tested after trimming, so an ideographic space (U+3000) at the edge does not force the general
  // path.
  if (!caseless_stable(t)) return unicode::to_lower(t);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return t;
}

}  // namespace brevant::analysis::internal
