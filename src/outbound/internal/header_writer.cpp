/*
 * Turns header names and values into folded CRLF lines. Each header function fills one HeaderLine,
 * whose column_ counts the bytes since the last line break, and takes the text from finish().
 * Plain text goes through add_atom, which breaks before an atom that would overflow; other text
 * goes through add_encoded, which cuts it to the room left. Addresses first pass
 * canonical_address, which parses and requotes them or throws, so a bad one leaves no partial
 * header.
 */
#include "outbound/internal/header_writer.h"

#include <algorithm>

#include "outbound/address_form.h"
#include "utils/crypto.h"
#include "utils/error.h"

namespace brevant::outbound::internal {
namespace {

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

bool is_atext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 in addresses (RFC 6532)
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool is_dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      // Reading s[i + 1] stays in range because a string ending in "." was refused above.
      if (s[i + 1] == '.') return false;
    } else if (!is_atext(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

bool is_domain_literal(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  for (char ch : s.substr(1, s.size() - 2)) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 33 || c > 126 || c == '[' || c == ']' || c == '\\') return false;
  }
  return true;
}

// Printable ASCII (space and tab allowed) without "=?", so it reads back as itself.
bool is_plain_ascii(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x7F || (c < 0x20 && c != '\t')) return false;
  }
  return s.find("=?") == std::string_view::npos;
}

// The inverse of read_quoted: only the quote and the backslash gain a backslash, so a"b becomes
// "a\"b".
std::string quoted_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Reads a quoted string starting at s[0] == '"'; returns its content and sets
// `end` past the closing quote, or returns false when it is not closed.
bool read_quoted(std::string_view s, std::string& content, std::size_t& end) {
  content.clear();
  for (std::size_t i = 1; i < s.size(); ++i) {
    // A backslash as the very last character escapes nothing; it is taken as content and the
    // string then counts as unclosed.
    if (s[i] == '\\' && i + 1 < s.size()) {
      content += s[++i];
    } else if (s[i] == '"') {
      end = i + 1;
      return true;
    } else {
      content += s[i];
    }
  }
  return false;
}

// Atoms separated by single spaces: a display name that needs no quoting.
bool is_atom_phrase(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ') {
      if (s[i + 1] == ' ') return false;
    } else if (c >= 0x80 || !is_atext(c)) {
      return false;
    }
  }
  return true;
}

// 10 characters of prefix and 2 of suffix, plus 4 Base64 characters for each started group of 3
// bytes. 45 bytes give 72; 46 give 76, already past kMaxEncodedWord.
std::size_t encoded_length(std::size_t bytes) { return 12 + 4 * ((bytes + 2) / 3); }

// The most bytes of whole UTF-8 sequences from `pos` whose encoded word fits `limit`.
std::size_t fit_bytes(std::string_view text, std::size_t pos, std::size_t limit) {
  // Stays 0 when even the first sequence does not fit, which add_encoded takes as the sign to
  // fold.
  std::size_t take = 0;
  while (pos + take < text.size()) {
    std::size_t next = utf8_sequence_length(text, pos + take);
    if (encoded_length(take + next) > limit) break;
    take += next;
  }
  return take;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  auto b = static_cast<unsigned char>(text[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as single bytes, so a caller stepping by the
  // result still advances and never reads past the end.
  if (len == 1 || i + len > text.size()) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

std::string encoded_word(std::string_view utf8) {
  return "=?utf-8?B?" + crypto::base64_encode(utf8) + "?=";
}

HeaderLine::HeaderLine(std::string_view name) : out_(std::string(name) + ":"), column_(name.size() + 1) {}

// The caller must write a white space separator next: that is what marks the new line as a
// continuation of the same field.
void HeaderLine::fold() {
  out_ += "\r\n";
  column_ = 0;
}

void HeaderLine::add_atom(std::string_view separator, std::string_view atom) {
  // The first atom stays on the line of the field name, and an empty separator forbids a break
  // because the next line would not start with white space. At column 70 with a one-byte
  // separator, a 7-byte atom ends at 78 and stays; an 8-byte atom folds.
  if (has_atom_ && !separator.empty() &&
      column_ + separator.size() + atom.size() > kHeaderLineLength) {
    fold();
  }
  out_.append(separator).append(atom);
  column_ += separator.size() + atom.size();
  has_atom_ = true;
}

void HeaderLine::add_encoded(std::string_view separator, std::string_view text,
                             std::string_view trailer) {
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    std::string_view sep = first ? separator : std::string_view(" ");
    auto room = [&] {
      // After "Subject:" the column is 8 and the separator makes 9, leaving 69: room for 42 bytes
      // of text, a 68-character word. That ends at column 77, so the next word finds no room and
      // folds.
      std::size_t used = column_ + sep.size();
      return used >= kHeaderLineLength ? std::size_t{0}
                                       : std::min(kMaxEncodedWord, kHeaderLineLength - used);
    };
    auto take_for = [&](std::size_t limit) {
      std::size_t take = fit_bytes(text, pos, limit);
      // The last word carries the trailer on its line.
      if (pos + take == text.size() && !trailer.empty()) {
        take = limit > trailer.size() ? fit_bytes(text, pos, limit - trailer.size()) : 0;
      }
      return take;
    };
    std::size_t take = take_for(room());
    // Folds only when nothing fits the current line, then measures again with the new line's room.
    if (take == 0 && has_atom_ && !sep.empty()) {
      fold();
      take = take_for(room());
    }
    // Guarantees progress: if no sequence fits even now, for instance after a very long field
    // name, one is written over the limit instead of looping forever.
    if (take == 0) take = utf8_sequence_length(text, pos);
    std::string word = encoded_word(text.substr(pos, take));
    pos += take;
    if (pos == text.size()) word.append(trailer);
    out_.append(sep).append(word);
    column_ += sep.size() + word.size();
    has_atom_ = true;
    first = false;
  }
}

std::string HeaderLine::finish() const { return out_ + "\r\n"; }

std::string unstructured_header(std::string_view name, std::string_view value) {
  HeaderLine line(name);
  // Returning here also keeps front() and back() below from being called on an empty value.
  if (value.empty()) return line.finish();
  // Split into (white space, word) pairs; folding goes before the white space.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t ws = i;
    while (i < value.size() && is_wsp(value[i])) ++i;
    std::size_t word = i;
    while (i < value.size() && !is_wsp(value[i])) ++i;
    pairs.emplace_back(value.substr(ws, word - ws), value.substr(word, i - word));
  }
  // White space at either end is encoded because a reader may drop it. CR and LF fail
  // is_plain_ascii, so they end up inside Base64 and cannot break the line.
  bool plain = is_plain_ascii(value) && !is_wsp(value.front()) && !is_wsp(value.back());
  for (std::size_t k = 0; plain && k < pairs.size(); ++k) {
    // The first word shares its line with the name, colon and space, so for "Subject" it may have
    // 69 characters; a later word after one space may have 77. A single word too wide sends the
    // whole value to encoding.
    std::size_t width = k == 0 ? name.size() + 2 + pairs[k].second.size()
                               : pairs[k].first.size() + pairs[k].second.size();
    if (width > kHeaderLineLength) plain = false;
  }
  if (!plain) {
    line.add_encoded(" ", value);
    return line.finish();
  }
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    // Passing the original white space as separator keeps tabs and double spaces as they were.
    line.add_atom(k == 0 ? std::string_view(" ") : pairs[k].first, pairs[k].second);
  }
  return line.finish();
}

std::string identifier_header(std::string_view name, std::string_view value) {
  HeaderLine line(name);
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && is_wsp(value[i])) ++i;
    std::size_t start = i;
    while (i < value.size() && !is_wsp(value[i])) ++i;
    // Any run of spaces and tabs becomes one space, and an identifier longer than a line stays
    // whole, since it is never encoded.
    if (i > start) line.add_atom(" ", value.substr(start, i - start));
  }
  return line.finish();
}

AddressParts canonical_address(std::string_view address, std::string_view error_prefix) {
  auto refuse = [&]() -> AddressParts {
    throw ValueError(std::string(error_prefix) + std::string(address));
  };
  AddressParts parts;
  std::string_view spec = address;
  if (!address.empty() && address.back() == '>') {
    std::size_t lt = std::string_view::npos;
    if (address.front() == '"') {
      std::size_t end = 0;
      std::string content;
      // The "<" must follow the closing quote directly; otherwise lt stays unset and the address
      // is refused.
      if (read_quoted(address, content, end) && end < address.size() && address[end] == '<') {
        parts.display_name = content;
        lt = end;
      }
    } else {
      lt = address.find('<');
      if (lt != std::string_view::npos) {
        std::string_view name = address.substr(0, lt);
        while (!name.empty() && is_wsp(name.back())) name.remove_suffix(1);
        parts.display_name = std::string(name);
      }
    }
    if (lt == std::string_view::npos) return refuse();
    // The 2 stands for the "<" and the final ">": in "a"<x@b>, 8 characters with lt at 3, it
    // leaves the 3 of x@b.
    spec = address.substr(lt + 1, address.size() - lt - 2);
  }

  std::string local;
  std::string_view domain;
  // A quoted local part is read first so that an "@" inside the quotes does not split the address.
  if (!spec.empty() && spec.front() == '"') {
    std::size_t end = 0;
    if (!read_quoted(spec, local, end) || end >= spec.size() || spec[end] != '@') return refuse();
    domain = spec.substr(end + 1);
  } else {
    // Splits at the first "@"; for a@b@c the domain would be b@c, which the check below refuses.
    std::size_t at = spec.find('@');
    if (at == std::string_view::npos) return refuse();
    local = std::string(spec.substr(0, at));
    domain = spec.substr(at + 1);
  }
  if (local.empty() || !(is_dot_atom(domain) || is_domain_literal(domain))) return refuse();
  parts.addr_spec = (is_dot_atom(local) ? local : quoted_string(local)) + "@" + std::string(domain);
  return parts;
}

std::string address_header(std::string_view name, const std::vector<std::string>& addresses,
                           std::string_view error_prefix, bool ascii_only) {
  HeaderLine line(name);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // The comma travels with the address itself, so a fold can never leave it at the start of a
    // line.
    std::string_view trailer = i + 1 < addresses.size() ? "," : "";
    AddressParts parts = canonical_address(addresses[i], error_prefix);
    if (ascii_only) parts.addr_spec = ascii_address(parts.addr_spec);
    const std::string& display = parts.display_name;
    if (display.empty()) {
      line.add_atom(" ", parts.addr_spec + std::string(trailer));
      continue;
    }
    if (!is_plain_ascii(display)) {
      line.add_encoded(" ", display);
    } else if (is_atom_phrase(display)) {
      std::size_t start = 0;
      // A phrase has no double or outer spaces, so no piece is empty. After the last piece start
      // is size + 1, which ends the loop.
      while (start <= display.size()) {
        std::size_t end = std::min(display.find(' ', start), display.size());
        line.add_atom(" ", std::string_view(display).substr(start, end - start));
        start = end + 1;
      }
    } else {
      line.add_atom(" ", quoted_string(display));
    }
    // A separate atom, so the line can fold between the name and the address.
    line.add_atom(" ", "<" + parts.addr_spec + ">" + std::string(trailer));
  }
  return line.finish();
}

}  // namespace brevant::outbound::internal
