#pragma once
// Unicode work for the whole codebase, over ICU. "Characters" are code points:
// lengths, limits and truncation count code points, never bytes. Invalid UTF-8
// input is read with each bad byte as U+FFFD.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::unicode {

std::string nfc(std::string_view text);
std::string nfkc(std::string_view text);
std::string nfkd(std::string_view text);
// True when nfkc() would return the text unchanged (checked without a copy).
bool is_nfkc(std::string_view text);
// Full Unicode case folding / lower-casing (locale-independent).
std::string casefold(std::string_view text);
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

std::size_t code_point_count(std::string_view text);
// The first `max_code_points` code points.
std::string truncate(std::string_view text, std::size_t max_code_points);

std::u32string to_u32(std::string_view text);
std::string from_u32(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);
// The same into `out` (room for four bytes); returns the bytes written.
// Inline: the full-text tokenizer calls it once per character.
inline int put_utf8(char* out, char32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Unicode White_Space property.
bool is_space(char32_t cp);
// The value 0-9 of a decimal digit (general category Nd, so full-width
// digits count and superscripts do not), or -1.
int decimal_digit_value(char32_t cp);
// Trims Unicode whitespace at both ends.
std::string trim(std::string_view text);
// Python's str.strip() set: Unicode whitespace plus the ASCII separators 0x1C-0x1F.
bool is_python_space(char32_t cp);
// That set within ASCII (TAB to CR, 0x1C to the space), for byte loops.
constexpr bool is_python_space_ascii(unsigned char b) { return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20); }
// Trims that set at both ends (Python's str.strip()).
std::string python_trim(std::string_view text);
// python_trim without a copy of the text where it is valid UTF-8.
void python_trim_in_place(std::string& text);
// Whether python_trim(text) is empty, read up to the first other character
// (a long text is not converted).
bool is_python_blank(std::string_view text);

// The ASCII form of a domain name, as ICU's IDNA gives it (non-transitional,
// with the host-name rules): "例子.test" gives "xn--fsqu00a.test". None when
// the name has no such form (disallowed characters, a label too long, bidi or
// joiner rules broken).
std::optional<std::string> idna_to_ascii(std::string_view domain);

// ASCII-only helpers, named so.
bool is_ascii(std::string_view text);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
std::string_view ascii_trim(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
// The value of a hexadecimal digit of either case, else -1.
constexpr int ascii_hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace brevant::unicode
