#pragma once
// URL pieces as libcurl parses them, for the desktop shell's URL rules.
#include <optional>
#include <string>
#include <string_view>

namespace brevant::desktop::detail {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::optional<int> port;  // only when given and not the scheme's default
  std::string path;
};

std::optional<ParsedUrl> parse_url(std::string_view url);

// curl_global_init, once per process.
void ensure_curl();

}  // namespace brevant::desktop::detail
