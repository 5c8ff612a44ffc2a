#pragma once
// Everything a route module needs (see api/router.h for the shape of one):
// the request and answer types, the guards, the error convention, request
// body validation with the list-shaped 422 body, and the runtime locator.
// Include it only from route .cpp files: it brings nlohmann-json.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth.h"
#include "api/errors.h"
#include "api/http.h"
#include "api/router.h"
#include "api/runtime_locator.h"


namespace brevant::api {

// The JSON body: null when the body is empty; 422 json_invalid when it is not
// JSON.
Json json_body(Request& request);

// Reads the fields of a JSON object body and collects every validation issue;
// finish() raises them together as one 422. A missing or null optional field
// gives its default. Integers must be true JSON integers.
class Fields {
 public:
  // `location` is the first element of every issue's loc ("body", "query").
  explicit Fields(Json value, std::string location = "body");

  std::optional<std::string> optional_text(std::string_view name);
  std::string text(std::string_view name);  // required
  bool boolean(std::string_view name, bool fallback);
  std::optional<std::int64_t> optional_integer(std::string_view name, std::optional<std::int64_t> min = std::nullopt,
                                               std::optional<std::int64_t> max = std::nullopt);
  std::int64_t integer(std::string_view name, std::int64_t fallback, std::optional<std::int64_t> min = std::nullopt,
                       std::optional<std::int64_t> max = std::nullopt);
  // The raw value of a field (null when absent).
  const Json& raw(std::string_view name) const;

  void add_issue(ValidationIssue issue) { issues_.push_back(std::move(issue)); }
  // Raises ValidationError when any issue was found.
  void finish();

 private:
  const Json* field(std::string_view name) const;
  Json loc(std::string_view name) const;

  Json value_;
  std::string location_;
  bool object_ = false;
  std::vector<ValidationIssue> issues_;
};

// A path parameter declared {name:int} (the router has checked its form);
// 0, which no row has, for a number past the 64-bit range.
std::int64_t int_param(const Request& request, std::string_view name);

// Shared request bodies.
struct ArchiveSummaryInput {
  bool force = false;
  static ArchiveSummaryInput parse(Request& request);
};
struct ArchiveClassifyInput {
  std::int64_t limit = 25;  // 1..200
  bool force = false;
  static ArchiveClassifyInput parse(Request& request);
};

}  // namespace brevant::api
