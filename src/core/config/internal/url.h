#pragma once
// Splitting an address the way the settings validators read it: a scheme of
// letters, digits, "+", "-" and "." that begins with a letter, then "//" and
// the network location up to the first "/", "?" or "#".
#include <string>
#include <string_view>

namespace brevant::config::internal {

struct UrlParts {
  std::string scheme;  // lower case; empty when there is none
  std::string netloc;  // as written
  bool has_userinfo = false;
  std::string hostname;  // lower case, without brackets, port or user info
  bool valid = true;     // false for an unbalanced "[" in the host
};

UrlParts split_url(std::string_view url);

}  // namespace brevant::config::internal
