#pragma once
// Hosts of web URLs read the way browsers read them, so that a check on a
// host sees the machine a browser would contact: percent-decoding, Unicode
// compatibility mapping and the WHATWG IPv4 forms (1 to 4 parts, each
// decimal, octal with a leading 0 or hexadecimal with 0x), so "2130706433",
// "0x7f.1", "127.1" and "017700000001" are all 127.0.0.1.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevant::archive {

struct UrlAuthority {
  bool has_userinfo = false;
  std::string host;  // as written; IPv6 without its brackets
  bool ipv6 = false;
};

// The authority of an absolute "scheme://..." URL: up to the first "/", "\",
// "?" or "#" (browsers end it at a backslash too). none when the URL has no
// "//" after its scheme or the authority cannot be split.
std::optional<UrlAuthority> url_authority(std::string_view url);

// A host name after the browser's mapping: percent-decoded, NFKC, lower-cased,
// ideographic full stops as ".", trailing dots removed.
std::string canonical_host(std::string_view host);

enum class Ipv4Parse { not_ipv4, ipv4, invalid };
// The WHATWG IPv4 parser on a canonical host: not_ipv4 when the last label
// is not a number (a domain name), invalid when it is a number but the whole
// is no address (a browser refuses the URL).
Ipv4Parse parse_ipv4_host(std::string_view host, std::uint32_t& address);

// Globally reachable by the IANA special-purpose registries: loopback,
// private, shared, link-local, documentation, benchmarking, reserved,
// multicast, broadcast and unspecified ranges are not. IPv4-mapped IPv6
// addresses are judged by their IPv4 address.
bool ipv4_is_global(std::uint32_t address);
bool ipv6_is_global(const std::array<std::uint8_t, 16>& address);
// A textual IPv6 address (a zone after "%" ignored); none when unreadable.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text);

}  // namespace brevant::archive
