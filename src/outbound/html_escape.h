#pragma once
// The HTML escaping shared by the footer and the outgoing message's HTML face.
#include <string>
#include <string_view>

namespace brevant::outbound {

// "&", "<", ">", '"' and "'" as "&amp;", "&lt;", "&gt;", "&quot;" and "&#x27;";
// every other byte is copied unchanged.
std::string html_escape(std::string_view text);

}  // namespace brevant::outbound
