#pragma once
// Content-Transfer-Encoding decoders, tolerant of what real mail does: base64
// with line breaks and stray characters, quoted-printable with bad escapes,
// uuencode. The part extractor uses the same functions, so a part decodes to
// the same bytes (and hash) at ingestion and on every later read.
#include <cstdint>
#include <string_view>
#include <vector>

#include "utils/bytes.h"

namespace brevant::archive {

// Decodes `body` by the encoding named (case and surrounding blanks ignored):
// "base64", "quoted-printable", "x-uuencode"/"uuencode"/"uue"/"x-uue"; any
// other value, or none, gives the bytes unchanged. Never fails.
Bytes transfer_decode(std::string_view encoding, std::string_view body);
// True when transfer_decode gives any body back unchanged under this
// encoding name (7bit, 8bit, binary, none, unknown), so a reader may use the
// raw bytes in place of a copy.
bool transfer_decode_is_identity(std::string_view encoding);

// A place where decoding may begin afresh: the first `encoded` bytes of a
// body decode to exactly the first `decoded` bytes of its content and leave
// no state behind, so the bytes from there on decode alone, and the bytes
// between two such places decode to exactly the content between them.
struct DecodePoint {
  std::uint64_t decoded = 0;
  std::uint64_t encoded = 0;
  friend bool operator==(const DecodePoint&, const DecodePoint&) = default;
};

// transfer_decode, also noting in `points` (emptied first) {0, 0} and then a
// place to begin afresh after every `spacing` decoded bytes or so, where the
// encoding has such places: base64 between groups, quoted-printable at the
// start of a line. Uuencode has none past {0, 0}; for an identity encoding
// every offset is one, and none is noted.
Bytes transfer_decode(std::string_view encoding, std::string_view body, std::uint64_t spacing,
                      std::vector<DecodePoint>& points);

// Every character outside the Base64 alphabet is skipped; "=" closes a partial
// group (so chunks joined after their padding still decode); a trailing group
// of 2 or 3 characters gives 1 or 2 bytes, a lone one is dropped.
Bytes decode_base64_tolerant(std::string_view text);
// "=" and two hex digits (either case) give one byte; "=" at the end of a line
// joins it with the next; blanks before a line break are removed; any other
// "=" stays as written. Line breaks are kept as they are.
Bytes decode_quoted_printable(std::string_view text);
// The lines between "begin" and "end"; without a "begin" line the bytes are
// returned unchanged.
Bytes decode_uuencode(std::string_view text);

}  // namespace brevant::archive
