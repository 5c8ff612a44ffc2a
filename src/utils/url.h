#pragma once
// Percent-encoding of text placed into a URL built from our own parts.
#include <string>
#include <string_view>

namespace brevant::url {

// Every byte escaped as "%XX" (upper-case hex) except ASCII letters, digits
// and the characters in `keep`, so a value can never end its path segment or
// parameter or change the URL's meaning. "-._~" keeps RFC 3986's unreserved
// set; "" escapes all but letters and digits.
std::string percent_encode(std::string_view text, std::string_view keep = "-._~");

}  // namespace brevant::url
