#include "core/config/url_origin.h"

#include "core/config/internal/url.h"

namespace brevant::config {

std::optional<UrlOrigin> http_origin(std::string_view url) {
  const internal::UrlParts parts = internal::split_url(url);
  if (!parts.valid || (parts.scheme != "http" && parts.scheme != "https") || parts.netloc.empty()) return std::nullopt;
  std::string_view host = parts.netloc;
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  // An IPv6 host such as "[::1]:8080" has colons of its own, so the search for the port starts
  // after the bracket.
  std::string_view after_host = !host.empty() && host.front() == '[' ? host.substr(host.find(']') + 1) : host;
  std::string port;
  if (auto colon = after_host.find(':'); colon != std::string_view::npos) port = after_host.substr(colon + 1);
  // Covers "host:" too, where the colon has no digits after it.
  if (port.empty()) port = parts.scheme == "https" ? "443" : "80";
  return UrlOrigin{parts.scheme, parts.hostname, std::move(port)};
}

}  // namespace brevant::config
