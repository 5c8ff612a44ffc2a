#pragma once

namespace brevant {

// The version the command line prints, the service reports and updates compare against.
inline constexpr const char* VERSION = "0.4.0";
inline constexpr const char* PRODUCT_NAME = "brevant";

}  // namespace brevant
