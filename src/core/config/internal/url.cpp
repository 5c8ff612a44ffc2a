/*
 * Cuts an address into scheme, network location and host from left to right, without decoding or
 * checking the port. A part that is not there stays empty, and only misplaced brackets clear
 * valid, so callers must also test the parts they need.
 */
#include "core/config/internal/url.h"

#include "utils/unicode.h"

namespace brevant::config::internal {

UrlParts split_url(std::string_view input) {
  // Leading controls and blanks go, and tabs and line breaks anywhere.
  std::string url;
  std::size_t start = 0;
  while (start < input.size() && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
  for (char c : input.substr(start))
    if (c != '\t' && c != '\r' && c != '\n') url += c;

  UrlParts out;
  std::string_view rest = url;
  auto colon = rest.find(':');
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A colon is enough to make a scheme: "localhost:1234/v1" gives the scheme "localhost" and, as
  // no "//" follows, an empty host.
  if (colon != std::string_view::npos && colon > 0 && is_alpha(rest[0])) {
    bool ok = true;
    for (char c : rest.substr(0, colon))
      ok = ok && (is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
    if (ok) {
      out.scheme = unicode::ascii_lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    out.netloc = std::string(rest.substr(0, end));
  }
  std::string_view host = out.netloc;
  // The last "@" ends the user info, so "a@b@host" still gives "host".
  auto at = host.rfind('@');
  if (at != std::string_view::npos) {
    out.has_userinfo = true;
    host.remove_prefix(at + 1);
  }
  // Brackets hold an address with colons of its own, so the port cut below must not see it:
  // "[::1]:8080" gives "::1".
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) {
      out.valid = false;
      host = {};
    } else {
      host = host.substr(1, close - 1);
    }
  } else {
    if (host.find(']') != std::string_view::npos) out.valid = false;
    host = host.substr(0, host.find(':'));
  }
  out.hostname = unicode::ascii_lower(host);
  return out;
}

}  // namespace brevant::config::internal
