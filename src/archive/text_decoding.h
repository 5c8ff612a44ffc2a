#pragma once
// The archive's one policy for turning mail bytes into text. A declared
// character set is tried strictly first, then strictly the larger sets of its
// family, and only last with replacement (U+FFFD for what cannot be read);
// bytes without a usable declaration go through a fixed undeclared chain.
// Pure functions: no state, no I/O, safe on any thread, never throw for bad
// input. Every result is valid UTF-8.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/bytes.h"

namespace brevant::archive {

// U+FFFD in UTF-8.
inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Decodes `data` by the label (a MIME charset parameter as written).
std::string decode_bytes(std::string_view data, std::optional<std::string_view> label = std::nullopt);
std::string decode_bytes(const Bytes& data, std::optional<std::string_view> label = std::nullopt);

// True when the text is non-empty and holds U+FFFD.
bool needs_repair(std::string_view text);
bool needs_repair(const std::string& text);
bool needs_repair(const char* text);
bool needs_repair(const std::optional<std::string>& text);
// Number of U+FFFD in the text.
std::size_t replacement_count(std::string_view text);

// CR LF and lone CR become LF; each LF followed by a space or tab is removed.
std::string unfold_header(std::string_view raw);

// RFC 2047 decoding of a raw header value, whose text outside encoded words
// may carry raw 8-bit bytes (they are read by the undeclared chain).
std::string decode_header_value(std::string_view raw);

// Conservative visible text of an HTML document.
std::string html_to_text(std::string_view html);

// --- The pieces above, for callers that need one step alone. ---

// The label trimmed, unquoted, lower-cased, cut at ";" and "*", with the
// aliases applied; nullopt for no label or a placeholder ("unknown", "8bit",
// bare "ascii", ...).
std::optional<std::string> normalize_charset(std::optional<std::string_view> label);

// The character sets `decode_bytes` tries for a normalised label, in order.
std::vector<std::string> charset_chain(std::string_view normalized_label);

// One character set by name (ours, such as "gbk", or any the converter knows),
// without ladder or fallback. nullopt when the name is unknown, or, for the
// strict form, when any sequence cannot be decoded.
std::optional<std::string> decode_strict(std::string_view data, std::string_view charset);
std::optional<std::string> decode_replacing(std::string_view data, std::string_view charset);
bool charset_known(std::string_view charset);

// The undeclared chain: UTF-8, then GB18030 or cp1252, then latin-1.
std::string decode_undeclared(std::string_view data);

// True when the text has an ASCII letter or digit, a single CJK ideograph and
// an ASCII letter or digit in a row: the mark of single-byte Western text read
// as GB18030.
bool has_isolated_cjk(std::string_view text);

}  // namespace brevant::archive
