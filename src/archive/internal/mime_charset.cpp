/*
 * Adapts the archive's text decoding to the needs of the MIME parser. Exact decoding tries one
 * label, then its normalised spelling, while the UTF-8, policy, HTML and counting helpers forward
 * their input.
 */
#include "archive/internal/mime_charset.h"

#include "archive/text_decoding.h"
#include "utils/unicode.h"

namespace brevant::archive::internal {

std::optional<std::string> decode_exact_replace(std::string_view bytes, std::string_view label) {
  if (auto text = decode_replacing(bytes, label)) return text;
  // Spellings the converter lacks but the archive knows ("latin-1", "cp1252").
  if (auto normalized = normalize_charset(label)) {
    // Retrying makes sense only for a changed spelling; an unchanged label would fail the same way
    // again.
    if (*normalized != label) return decode_replacing(bytes, *normalized);
  }
  return std::nullopt;
}

std::string decode_utf8_replace(std::string_view bytes) {
  for (unsigned char c : bytes) {
    // Pure ASCII skips the converter and is copied.
    if (c >= 0x80) {
      if (auto text = decode_replacing(bytes, "utf-8")) return std::move(*text);
      return unicode::sanitize_utf8(bytes);
    }
  }
  return std::string(bytes);
}

std::string decode_policy(std::string_view bytes, std::optional<std::string_view> label) {
  return decode_bytes(bytes, label);
}

std::string html_text(std::string_view html) { return html_to_text(html); }

std::size_t count_replacements(std::string_view text) { return replacement_count(text); }

}  // namespace brevant::archive::internal
