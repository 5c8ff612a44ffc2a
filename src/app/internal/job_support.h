#pragma once
// What the job runners share.
#include <exception>
#include <string>

namespace brevant::app::internal {

// The text a job records for a failure: "TypeName: message" ("RuntimeError:
// " before what() of anything outside the error hierarchy).
std::string describe(const std::exception& e);

}  // namespace brevant::app::internal
