#pragma once
// The one shape check for an e-mail address the user types (draft
// recipients, a signature's account binding, a blacklist entry): exactly one
// "@" with text on both sides and no white space anywhere (Unicode spaces
// included). Callers trim and lower-case first where their rules say so, and
// raise their own message when it fails.
#include <string_view>

namespace brevant {

bool is_plausible_address(std::string_view address);

}  // namespace brevant
