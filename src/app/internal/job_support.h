#pragma once
// What the job runners share.
#include <exception>
#include <optional>
#include <string>

#include "utils/json.h"

namespace brevant::app::internal {

// The text a job records for a failure: "TypeName: message" ("RuntimeError:
// " before what() of anything outside the error hierarchy).
std::string describe(const std::exception& e);

inline json::Json nullable(const std::optional<std::string>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

// A payload as polled: compact, non-ASCII as is, invalid UTF-8 replaced.
inline std::string payload_text(const json::Json& out) {
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace brevant::app::internal
