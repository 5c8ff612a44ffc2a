/*
 * Takes the host out of a URL, brings it to one spelling, reads it as an IPv4 or IPv6 address and
 * decides whether that address is globally reachable. The stages are separate: url_authority cuts
 * out the raw host, canonical_host normalises a name, the two parsers yield numeric addresses, and
 * the is_global functions judge those. Of these, only ipv6_is_global calls another, passing an
 * embedded IPv4 address to ipv4_is_global. parse_ipv4_host recognises ASCII digits and dots only,
 * so a raw host must go through canonical_host first. The only shared data are constant tables.
 */
#include "archive/url_host.h"

#include <arpa/inet.h>

#include "utils/unicode.h"

namespace brevant::archive {

namespace {

// Decodes once, left to right: "%2541" gives "%41", not "A". A "%" without two hex digits after it
// is kept as it stands. The result may be invalid UTF-8.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = unicode::ascii_hex_value(s[i + 1]), lo = unicode::ascii_hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// One IPv4 part: decimal, octal ("0" prefix) or hexadecimal ("0x" prefix).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" counts as zero; a lone "0" never gets here empty, because both prefixes need at
  // least two characters.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = unicode::ascii_hex_value(c);
    // The base check rejects "08": the leading 0 selects octal, where 8 is no digit.
    if (d < 0 || d >= base) return std::nullopt;
    value = value * base + d;
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // saturate: too large either way
  }
  return value;
}

// Decides whether a host is to be read as IPv4 at all. "09" passes as all digits although it is
// bad octal, so parse_ipv4_host reports it as invalid rather than as a name.
bool ends_in_number(std::string_view last) {
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && c >= '0' && c <= '9';
  if (digits) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  // A shift by 32 below would be undefined for a 32-bit value.
  if (bits == 0) return true;
  std::uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1);
  return (a & mask) == (net & mask);
}

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  // The casts come before the shifts because a first byte of 128 or more would not fit a signed
  // int after shifting by 24.
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

// Compares the first `bits` bits, highest first. Bytes left out of `prefix` count as zero, so an
// empty prefix with 96 bits asks for 96 zero bits. `prefix` may hold at most 16 bytes and `bits`
// may be at most 128.
bool in_v6(const std::array<std::uint8_t, 16>& a, std::initializer_list<std::uint8_t> prefix, int bits) {
  std::array<std::uint8_t, 16> net{};
  std::size_t i = 0;
  for (std::uint8_t b : prefix) net[i++] = b;
  for (int bit = 0; bit < bits; ++bit) {
    int byte = bit / 8, shift = 7 - bit % 8;
    if (((a[byte] >> shift) & 1) != ((net[byte] >> shift) & 1)) return false;
  }
  return true;
}

}  // namespace

// Does not check which scheme precedes the colon. The host is returned as written, possibly empty,
// and without brackets for IPv6.
std::optional<UrlAuthority> url_authority(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  // Browsers read any mix of "/" and "\" after a web scheme as the start.
  std::size_t slashes = 0;
  while (slashes < rest.size() && (rest[slashes] == '/' || rest[slashes] == '\\')) ++slashes;
  if (slashes < 2) return std::nullopt;
  rest.remove_prefix(slashes);
  std::size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  UrlAuthority out;
  // The last "@" ends the userinfo: "a@b@c:80" has the host "c".
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.ipv6 = true;
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return std::nullopt;
  } else {
    std::size_t port = authority.find(':');
    out.host = std::string(authority.substr(0, port));
    // Without a colon everything is consumed, so the port check below sees nothing. Otherwise the
    // colon stays in front, as in the bracketed case.
    authority.remove_prefix(port == std::string_view::npos ? authority.size() : port);
  }
  if (!authority.empty()) {  // ":port"
    // Only digits are accepted, but the range is not checked and an empty port ("host:") passes.
    for (char c : authority.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return out;
}

std::string canonical_host(std::string_view host) {
  // Sanitising follows percent-decoding, which can produce broken UTF-8, and precedes NFKC. NFKC
  // turns fullwidth digits and the fullwidth full stop into ASCII.
  std::string text = unicode::to_lower(unicode::nfkc(unicode::sanitize_utf8(percent_decode(host))));
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xE3\x80\x82") == 0) {  // U+3002 IDEOGRAPHIC FULL STOP
      out += '.';
      i += 2;
    } else {
      out += text[i];
    }
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Writes `address` only when it returns ipv4.
Ipv4Parse parse_ipv4_host(std::string_view host, std::uint32_t& address) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is tolerated; any other empty part makes a numeric host invalid.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  // Tested before the part count, so a name with five or more labels is not_ipv4, not invalid.
  if (!ends_in_number(parts.back())) return Ipv4Parse::not_ipv4;
  if (parts.size() > 4) return Ipv4Parse::invalid;
  std::vector<std::uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return Ipv4Parse::invalid;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Ipv4Parse::invalid;
  }
  // The last part fills all bytes the earlier ones leave. "127.1" has two parts, so the last may
  // go up to 2^24 - 1, and the result is 127.0.0.1. With a single part the limit is 2^32, which
  // the saturated value also fails.
  const std::uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return Ipv4Parse::invalid;
  std::uint64_t value = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  address = static_cast<std::uint32_t>(value);
  return Ipv4Parse::ipv4;
}

bool ipv4_is_global(std::uint32_t a) {
  struct Net {
    std::uint32_t net;
    int bits;
  };
  // 192.0.0.9 and 192.0.0.10 (PCP anycast, TURN anycast) are the global
  // exceptions inside 192.0.0.0/24.
  if (a == v4(192, 0, 0, 9) || a == v4(192, 0, 0, 10)) return true;
  static const Net kNotGlobal[] = {
      {v4(0, 0, 0, 0), 8},       {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10},  {v4(127, 0, 0, 0), 8},
      {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},   {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24},
      {v4(192, 88, 99, 0), 24},  {v4(192, 168, 0, 0), 16},  {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24},
      {v4(203, 0, 113, 0), 24},  {v4(224, 0, 0, 0), 4},     {v4(240, 0, 0, 0), 4},
  };
  for (const Net& n : kNotGlobal) {
    if (in_v4(a, n.net, n.bits)) return false;
  }
  return true;
}

bool ipv6_is_global(const std::array<std::uint8_t, 16>& a) {
  // IPv4-mapped (::ffff:0:0/96) and the deprecated IPv4-compatible form
  // (::/96) reach the embedded IPv4 address.
  if (in_v6(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96) || in_v6(a, {}, 96)) {
    std::uint32_t embedded = v4(a[12], a[13], a[14], a[15]);
    return ipv4_is_global(embedded);
  }
  // 2001::/23 holds a few global assignments.
  if (in_v6(a, {0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 128) ||
      in_v6(a, {0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 128) ||
      in_v6(a, {0x20, 0x01, 0, 0x03}, 32) || in_v6(a, {0x20, 0x01, 0, 0x04, 0x01, 0x12}, 48) ||
      in_v6(a, {0x20, 0x01, 0, 0x20}, 28) || in_v6(a, {0x20, 0x01, 0, 0x30}, 28)) {
    // Must come before the table, whose 2001::/23 row would reject these.
    return true;
  }
  struct Net {
    std::initializer_list<std::uint8_t> prefix;
    int bits;
  };
  static const Net kNotGlobal[] = {
      {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},  // local-use IPv4/IPv6 translation
      {{0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64},        // discard-only
      {{0x20, 0x01, 0x00, 0x00}, 23},              // IETF protocol assignments
      {{0x20, 0x01, 0x0d, 0xb8}, 32},              // documentation
      {{0x20, 0x02}, 16},                          // 6to4
      {{0x3f, 0xff}, 20},                          // documentation
      {{0xfc}, 7},                                 // unique local
      {{0xfe, 0x80}, 10},                          // link-local
      {{0xfe, 0xc0}, 10},                          // site-local (deprecated)
      {{0xff}, 8},                                 // multicast
  };
  for (const Net& n : kNotGlobal) {
    if (in_v6(a, n.prefix, n.bits)) return false;
  }
  return true;
}

// Expects no brackets. A zone is dropped, so "fe80::1%eth0" gives fe80::1. The bytes are in
// network order, as in_v6 expects.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  std::size_t zone = text.find('%');
  std::string address(text.substr(0, zone));
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET6, address.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

}  // namespace brevant::archive
