/*
 * Checks, decodes, normalises, trims and re-cases UTF-8 text. A hand-written decoder that turns
 * bad bytes into U+FFFD drives validation, counting, truncation and the conversion to code points,
 * while ICU does normalisation, full case mapping and domain names. Several functions test
 * validity first, to choose between a cheap path over the original bytes and a slower one that
 * repairs them. The ASCII helpers at the end work on bytes alone and leave everything from 0x80 up
 * as it is.
 */
#include "utils/unicode.h"

#include <unicode/locid.h>
#include <unicode/bytestream.h>
#include <unicode/idna.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "utils/error.h"

namespace brevant::unicode {
namespace {

// Decodes one code point at s[i] (advancing i); a bad byte gives U+FFFD and
// advances by one.
char32_t decode_one(std::string_view s, std::size_t& i) {
  // The caller makes sure that i < s.size(): this byte is read before any length is tested.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len;
  char32_t cp;
  // 0xC0 and 0xC1 could only start overlong two-byte forms and 0xF5 and up would pass U+10FFFF, so
  // they fall to the last branch. That is why the later overlong test needs no case for len == 2.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end gives up its lead byte alone, and the bytes after it are then
  // judged one by one: a final E4 BD gives two U+FFFD.
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    // i still stands on the lead byte, so the byte that broke the sequence is read again as a
    // start of its own: E4 41 42 gives U+FFFD, "A", "B".
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: for E4 BD A0, cp goes from 4 to 0x13D to 0x4F60.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

icu::UnicodeString to_icu(std::string_view text) {
  // ICU does not fail on ill-formed bytes here but puts U+FFFD in their place.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string from_icu(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string normalize(std::string_view text, const icu::Normalizer2* (*get)(UErrorCode&)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = get(status);
  // Tested before n is used, since a failed lookup gives no usable normaliser. The object belongs
  // to ICU and must not be deleted.
  if (U_FAILURE(status)) throw RuntimeError("ICU normaliser unavailable");
  icu::UnicodeString out = n->normalize(to_icu(text), status);
  if (U_FAILURE(status)) throw RuntimeError("ICU normalisation failed");
  return from_icu(out);
}

const icu::Normalizer2* get_nfc(UErrorCode& s) { return icu::Normalizer2::getNFCInstance(s); }
const icu::Normalizer2* get_nfkc(UErrorCode& s) { return icu::Normalizer2::getNFKCInstance(s); }
const icu::Normalizer2* get_nfkd(UErrorCode& s) { return icu::Normalizer2::getNFKDInstance(s); }

}  // namespace

std::string nfc(std::string_view text) { return normalize(text, get_nfc); }

std::string nfkc(std::string_view text) {
  // Valid UTF-8 is normalised in place of a UTF-16 round trip: a large text
  // costs its result once, not three copies.
  if (!is_valid_utf8(text) || text.size() > static_cast<std::size_t>(INT32_MAX)) return normalize(text, get_nfkc);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = get_nfkc(status);
  if (U_FAILURE(status)) throw RuntimeError("ICU normaliser unavailable");
  std::string out;
  // An eighth more than the input leaves room for characters that grow, 900 bytes for 800; the
  // sink can still enlarge the string past that.
  out.reserve(text.size() + text.size() / 8);
  icu::StringByteSink<std::string> sink(&out);
  n->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
  if (U_FAILURE(status)) throw RuntimeError("ICU normalisation failed");
  return out;
}

bool is_nfkc(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return nfkc(text) == text;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = get_nfkc(status);
  if (U_FAILURE(status)) throw RuntimeError("ICU normaliser unavailable");
  // Bad bytes come out of nfkc() as U+FFFD, so this comparison is false for them.
  if (!is_valid_utf8(text)) return nfkc(text) == text;
  bool normalized = n->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status);
  if (U_FAILURE(status)) return nfkc(text) == text;
  return normalized;
}
std::string nfkd(std::string_view text) { return normalize(text, get_nfkd); }

std::string casefold(std::string_view text) {
  icu::UnicodeString s = to_icu(text);
  // The default option leaves out the Turkic mappings, so "I" folds to "i". Full folding can
  // change the length: "ß" becomes "ss".
  s.foldCase(U_FOLD_CASE_DEFAULT);
  return from_icu(s);
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString s = to_icu(text);
  // The root locale keeps the process's own locale out of it: under Turkish rules "I" would become
  // a dotless i.
  s.toLower(icu::Locale::getRoot());
  return from_icu(s);
}

std::string to_upper(std::string_view text) {
  icu::UnicodeString s = to_icu(text);
  s.toUpper(icu::Locale::getRoot());
  return from_icu(s);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII, eight bytes at a time: most mail text is mostly ASCII.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      // The mask tests the high bit of all eight bytes at once, whatever the byte order. On a hit
      // i stays put, and the code below steps over the ASCII bytes that precede the other one.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    // The fast loop can end exactly at the end of the text, where text[i] would be out of range.
    if (i == text.size()) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t cp = decode_one(text, i);
    // decode_one answers U+FFFD both for an error and for a real U+FFFD in the text. An error
    // advances one byte and the real character three, which tells them apart.
    if (cp == 0xFFFD && !(i - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

std::string sanitize_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // Only a first guess: each bad byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) append_utf8(out, decode_one(text, i));
  return out;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t n = 0, i = 0;
  while (i < text.size()) {
    decode_one(text, i);
    ++n;
  }
  return n;
}

// Counts a bad byte as one code point, as code_point_count does, but copies the original bytes, so
// it repairs nothing. The cut never falls inside a valid sequence: one code point of "é!" is the
// two bytes C3 A9.
std::string truncate(std::string_view text, std::size_t max_code_points) {
  std::size_t n = 0, i = 0;
  while (i < text.size() && n < max_code_points) {
    decode_one(text, i);
    ++n;
  }
  return std::string(text.substr(0, i));
}

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room for any text.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) out += decode_one(text, i);
  return out;
}

// cp is not checked: a surrogate would come out as three bytes that is_valid_utf8 rejects.
void append_utf8(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, static_cast<std::size_t>(put_utf8(bytes, cp)));
}

std::string from_u32(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

bool is_space(char32_t cp) {
  // The ASCII ones are TAB to CR and the space; no ICU lookup for them.
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20;
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

int decimal_digit_value(char32_t cp) {
  if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(cp));
}

bool is_python_space(char32_t cp) {
  // The two sets differ only at 0x1C to 0x1F, so past ASCII is_space decides.
  if (cp < 0x80) return is_python_space_ascii(static_cast<unsigned char>(cp));
  return is_space(cp);
}

std::string trim(std::string_view text) {
  // The text passes through code points, so bad bytes inside it come back as U+FFFD even when
  // nothing is trimmed.
  auto cps = to_u32(text);
  std::size_t b = 0, e = cps.size();
  while (b < e && is_space(cps[b])) ++b;
  while (e > b && is_space(cps[e - 1])) --e;
  return from_u32(std::u32string_view(cps).substr(b, e - b));
}

namespace {

// Where python_trim's result lies in valid UTF-8, which round-trips through
// code points unchanged: only the ends are read, so a large text is not
// widened to four bytes a character. nullopt for other bytes.
std::optional<std::pair<std::size_t, std::size_t>> python_trim_span(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t next = b;
    if (!is_python_space(decode_one(text, next))) break;
    b = next;
  }
  std::size_t e = text.size();
  while (e > b) {
    // Steps back over continuation bytes (10xxxxxx) to the character's first byte, never past b.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    if (!is_python_space(decode_one(text, next))) break;
    e = start;
  }
  // Offsets of the start and the end, not a length. The bytes 20 61 E3 80 80 (space, "a", U+3000)
  // give {1, 2}; blank text gives b == e.
  return std::pair{b, e};
}

}  // namespace

std::string python_trim(std::string_view text) {
  if (auto span = python_trim_span(text)) return std::string(text.substr(span->first, span->second - span->first));
  auto cps = to_u32(text);
  std::size_t b = 0, e = cps.size();
  while (b < e && is_python_space(cps[b])) ++b;
  while (e > b && is_python_space(cps[e - 1])) --e;
  return from_u32(std::u32string_view(cps).substr(b, e - b));
}

void python_trim_in_place(std::string& text) {
  if (auto span = python_trim_span(text)) {
    // The tail goes first, because both offsets count from the original start; erasing the front
    // first would shift the end.
    text.resize(span->second);
    text.erase(0, span->first);
    return;
  }
  text = python_trim(text);
}

bool is_python_blank(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  for (std::int32_t i = 0; i < length;) {
    UChar32 cp = 0;
    U8_NEXT(bytes, i, length, cp);
    // U8_NEXT gives a negative value for ill-formed bytes. python_trim would keep those as U+FFFD,
    // so the text is not blank.
    if (cp < 0 || !is_python_space(static_cast<char32_t>(cp))) return false;
  }
  return true;
}

std::optional<std::string> idna_to_ascii(std::string_view domain) {
  // One instance for the process: ICU's IDNA objects are immutable and may be
  // shared by threads.
  static const icu::IDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::IDNA* made = icu::IDNA::createUTS46Instance(
        UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, status);
    // A throw here leaves the static uninitialised, so the next call tries again.
    if (U_FAILURE(status)) throw RuntimeError("ICU IDNA unavailable");
    return made;
  }();
  if (domain.empty() || domain.size() > INT32_MAX || !is_valid_utf8(domain)) return std::nullopt;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  idna->nameToASCII_UTF8(icu::StringPiece(domain.data(), static_cast<std::int32_t>(domain.size())), sink, info,
                         status);
  // ICU reports faults of the name itself in info, not in status, so both are read. Whatever was
  // written to out by then is dropped.
  if (U_FAILURE(status) || info.hasErrors() || out.empty()) return std::nullopt;
  return out;
}

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The result points into the caller's bytes and must not outlive them.
std::string_view ascii_trim(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  return text;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only letters are folded, so "[" and "{", which also differ by 0x20, stay unequal.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace brevant::unicode
