#pragma once
// The origin of an address (scheme, host, port), read the way the settings
// loader reads addresses, so that callers compare what the loader will use.
#include <optional>
#include <string>
#include <string_view>

namespace brevant::config {

struct UrlOrigin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case, without brackets or user info
  std::string port;    // as written, else the scheme's default ("80", "443")
  bool operator==(const UrlOrigin&) const = default;
};

// nullopt when the loader would refuse the address as the model server's
// base URL: no http or https scheme, no host, or an unbalanced "[".
std::optional<UrlOrigin> http_origin(std::string_view url);

}  // namespace brevant::config
