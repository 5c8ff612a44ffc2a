/*
 * Decodes message bodies from base64, quoted-printable or uuencode, and returns a body under any
 * other encoding name unchanged. Both transfer_decode overloads map the name through cte_of and
 * dispatch in decode_as. The overload with a spacing also passes a PointRecorder, through which
 * the base64 and quoted-printable decoders note places where decoding can start afresh. Malformed
 * input raises no error of its own: the decoders skip it, keep it literally or fill in zeros.
 */
#include "archive/mime_transfer.h"

#include <algorithm>
#include <array>
#include <string>

#include "utils/unicode.h"

namespace brevant::archive {
namespace {

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Notes a DecodePoint once at least `spacing` decoded bytes followed the
// last one; a decoder calls it only where it holds no state.
struct PointRecorder {
  std::vector<DecodePoint>& points;
  std::uint64_t spacing;

  void at(std::uint64_t decoded, std::uint64_t encoded) {
    // Needs a non-empty vector, which transfer_decode seeds. As spacing is at least 1, decoded
    // offsets strictly increase, which the binary search in a ranged read relies on.
    if (decoded - points.back().decoded >= spacing) points.push_back({decoded, encoded});
  }
};

// Collects 6 bits per character and writes 3 bytes for every 4: "TWFu" gives "Man". Characters
// outside the alphabet, line breaks included, are skipped.
Bytes decode_base64(std::string_view text, PointRecorder* points) {
  // -1: skipped; -2: padding.
  static const auto table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    for (int c = 0; c < 256; ++c) {
      int v = b64_value(static_cast<unsigned char>(c));
      if (v >= 0) t[static_cast<std::size_t>(c)] = static_cast<signed char>(v);
    }
    t['='] = -2;
    return t;
  }();
  // Upper bound of the output, so the writes through w need no checks; the surplus is cut off at
  // the end.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  char* w = out.data();
  unsigned acc = 0;
  int count = 0;
  // Has to be a reference into text: the encoded offsets below are computed from the address of c.
  for (const char& c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) {
      // Padding ends a quantum: chunks joined after their padding still decode.
      if (v == -2 && count >= 2) {
        *w++ = static_cast<char>(count == 2 ? (acc >> 4) & 0xFF : (acc >> 10) & 0xFF);
        if (count == 3) *w++ = static_cast<char>((acc >> 2) & 0xFF);
        // Clearing the state makes the second "=" of "TQ==" a no-op and lets a following chunk
        // start on a fresh quantum.
        acc = 0;
        count = 0;
        if (points) points->at(static_cast<std::uint64_t>(w - out.data()), static_cast<std::uint64_t>(&c - text.data()) + 1);
      }
      continue;
    }
    acc = (acc << 6) | static_cast<unsigned>(v);
    if (++count == 4) {
      w[0] = static_cast<char>((acc >> 16) & 0xFF);
      w[1] = static_cast<char>((acc >> 8) & 0xFF);
      w[2] = static_cast<char>(acc & 0xFF);
      w += 3;
      acc = 0;
      count = 0;
      if (points) points->at(static_cast<std::uint64_t>(w - out.data()), static_cast<std::uint64_t>(&c - text.data()) + 1);
    }
  }
  // Input that ends without padding still yields its whole bytes, so "TWE" decodes like "TWE=". A
  // single leftover character holds only 6 bits and is dropped.
  if (count == 2) {
    *w++ = static_cast<char>((acc >> 4) & 0xFF);
  } else if (count == 3) {
    *w++ = static_cast<char>((acc >> 10) & 0xFF);
    *w++ = static_cast<char>((acc >> 2) & 0xFF);
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return Bytes(std::move(out));
}

Bytes decode_qp(std::string_view text, PointRecorder* points) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (pos < n) {
    // One line: [pos, content_end) then its break [content_end, next).
    std::size_t content_end = pos;
    while (content_end < n && text[content_end] != '\n' && text[content_end] != '\r') ++content_end;
    std::size_t next = content_end;
    if (next < n) {
      // CRLF counts as one break, and a lone CR or LF also ends a line.
      if (text[next] == '\r' && next + 1 < n && text[next + 1] == '\n') {
        next += 2;
      } else {
        ++next;
      }
    }
    std::size_t e = content_end;
    if (next > content_end) {  // blanks before a break are transport padding
      while (e > pos && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    }
    bool soft_break = false;
    for (std::size_t i = pos; i < e; ++i) {
      char c = text[i];
      if (c != '=') {
        out.push_back(c);
        continue;
      }
      // Blanks before the break are already cut, so "=" followed by spaces and a break is a soft
      // break too. An "=" at the very end of the text has no break after it and is kept.
      if (i + 1 == e && next > content_end) {
        soft_break = true;
        break;
      }
      // Digits are looked for only before e, so an escape can't reach across a line break. "=3D"
      // gives 3 * 16 + 13 = 61, which is "="; an invalid escape keeps its "=" and the characters
      // after it follow as ordinary text.
      int hi = (i + 1 < e) ? unicode::ascii_hex_value(static_cast<unsigned char>(text[i + 1])) : -1;
      int lo = (i + 2 < e) ? unicode::ascii_hex_value(static_cast<unsigned char>(text[i + 2])) : -1;
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      out.push_back(c);
    }
    // A hard break is copied as written, so CRLF and LF both survive; a soft break joins the two
    // lines.
    if (!soft_break) out.append(text.substr(content_end, next - content_end));
    pos = next;
    // Each line decodes on its own.
    if (points) points->at(out.size(), pos);
  }
  return Bytes(std::move(out));
}

}  // namespace

Bytes decode_base64_tolerant(std::string_view text) { return decode_base64(text, nullptr); }

Bytes decode_quoted_printable(std::string_view text) { return decode_qp(text, nullptr); }

// Skips everything up to a "begin" line, then decodes line by line until "end" or the end of the
// text.
Bytes decode_uuencode(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  bool begun = false;
  std::string out;
  while (pos < n) {
    std::size_t le = pos;
    while (le < n && text[le] != '\n' && text[le] != '\r') ++le;
    std::string_view line = text.substr(pos, le - pos);
    pos = le;
    while (pos < n && (text[pos] == '\n' || text[pos] == '\r')) {
      if (text[pos] == '\r' && pos + 1 < n && text[pos + 1] == '\n') {
        pos += 2;
      } else {
        ++pos;
      }
      break;
    }
    if (!begun) {
      if (line.substr(0, 6) == "begin " || line == "begin") begun = true;
      continue;
    }
    std::string_view trimmed = unicode::ascii_trim(line);
    if (trimmed == "end") break;
    if (line.empty()) continue;
    // The first character gives the line's decoded length: "M" is 77 - 32 = 45 bytes. The mask
    // makes both a space and a backquote mean 0.
    std::size_t want = static_cast<std::size_t>((static_cast<unsigned char>(line[0]) - 0x20) & 0x3F);
    if (want == 0) continue;
    std::string bytes;
    auto sextet = [&](std::size_t i) -> unsigned {
      // Characters missing from a final group, such as trimmed trailing spaces, count as zero
      // bits.
      if (i >= line.size()) return 0;
      return static_cast<unsigned>((static_cast<unsigned char>(line[i]) - 0x20) & 0x3F);
    };
    // Stops at the announced length, so filler in the last group isn't output: "#0V%T" announces 3
    // bytes and gives "Cat".
    for (std::size_t i = 1; bytes.size() < want && i < line.size(); i += 4) {
      unsigned a = sextet(i), b = sextet(i + 1), c = sextet(i + 2), d = sextet(i + 3);
      unsigned v = (a << 18) | (b << 12) | (c << 6) | d;
      bytes.push_back(static_cast<char>((v >> 16) & 0xFF));
      if (bytes.size() < want) bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
      if (bytes.size() < want) bytes.push_back(static_cast<char>(v & 0xFF));
    }
    out += bytes;
  }
  // Without a "begin" line the body is returned as it came rather than as empty content.
  if (!begun) return Bytes(text);
  return Bytes(std::move(out));
}

namespace {

enum class Cte { identity, base64, quoted_printable, uuencode };

Cte cte_of(std::string_view encoding) {
  std::string cte = unicode::ascii_lower(unicode::ascii_trim(encoding));
  if (cte == "base64") return Cte::base64;
  if (cte == "quoted-printable") return Cte::quoted_printable;
  if (cte == "x-uuencode" || cte == "uuencode" || cte == "uue" || cte == "x-uue") return Cte::uuencode;
  // Names such as 7bit, 8bit and binary, an empty name and unknown ones all end here.
  return Cte::identity;
}

Bytes decode_as(Cte cte, std::string_view body, PointRecorder* points) {
  switch (cte) {
    case Cte::base64:
      return decode_base64(body, points);
    case Cte::quoted_printable:
      return decode_qp(body, points);
    case Cte::uuencode:
      // Records no points, so only the seeded first one exists and a ranged read decodes the body
      // from its start.
      return decode_uuencode(body);
    case Cte::identity:
      break;
  }
  return Bytes(body);
}

}  // namespace

Bytes transfer_decode(std::string_view encoding, std::string_view body) {
  return decode_as(cte_of(encoding), body, nullptr);
}

// Uses the same mapping as the decoding itself, so the two can't disagree about which bodies pass
// through unchanged.
bool transfer_decode_is_identity(std::string_view encoding) { return cte_of(encoding) == Cte::identity; }

Bytes transfer_decode(std::string_view encoding, std::string_view body, std::uint64_t spacing,
                      std::vector<DecodePoint>& points) {
  // Discards earlier points and seeds the start of the body, which both the recorder and ranged
  // reads expect to find.
  points.assign(1, DecodePoint{});
  PointRecorder recorder{points, std::max<std::uint64_t>(spacing, 1)};
  return decode_as(cte_of(encoding), body, &recorder);
}

}  // namespace brevant::archive
