/*
 * Turns JSON bodies and path parameters into typed route inputs and answers bad ones with
 * ValidationError. json_body parses the body, Fields wraps the value, and its getters record an
 * issue for a bad field while still returning a fallback. The getters themselves do not throw, so
 * finish() must run before the values are used; it raises all recorded issues together. The two
 * parse functions at the end follow that order, while int_param handles a path parameter alone.
 */
#include <charconv>
#include <limits>

#include "api/route_module.h"

namespace brevant::api {

// An empty body yields JSON null, just as a literal null does, so callers cannot tell the two
// apart. Size and read failures surface as the HttpError that body() throws.
Json json_body(Request& request) {
  const std::string_view body = request.body();
  if (body.empty()) return nullptr;
  json::ParseFailure failure;
  if (auto value = json::parse(body, &failure)) return std::move(*value);
  ValidationIssue issue;
  issue.type = "json_invalid";
  issue.loc = Json::array({"body", static_cast<std::int64_t>(failure.offset)});
  issue.msg = "JSON decode error";
  issue.input = Json::object();
  issue.ctx = Json{{"error", failure.kind == json::ParseFailure::Kind::too_deep
                                 ? "Nesting deeper than " + std::to_string(json::MAX_DEPTH) + " levels"
                                 : std::string("Expecting value")}};
  throw ValidationError({std::move(issue)});
}

// Anything but an object leaves object_ false and records one issue for the whole body; the
// getters then return fallbacks without adding more.
Fields::Fields(Json value, std::string location) : value_(std::move(value)), location_(std::move(location)) {
  if (value_.is_object()) {
    object_ = true;
  } else if (value_.is_null()) {
    issues_.push_back({"missing", Json::array({location_}), "Field required", nullptr});
  } else {
    issues_.push_back({"model_attributes_type", Json::array({location_}),
                       "Input should be a valid dictionary or object to extract fields from", value_});
  }
}

Json Fields::loc(std::string_view name) const { return Json::array({location_, std::string(name)}); }

// An explicit null counts as absent, so {"limit": null} takes the fallback. The pointer leads into
// value_ and lives no longer than this object.
const Json* Fields::field(std::string_view name) const {
  if (!object_) return nullptr;
  auto it = value_.find(std::string(name));
  if (it == value_.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json& Fields::raw(std::string_view name) const {
  static const Json null_value;
  if (!object_) return null_value;
  auto it = value_.find(std::string(name));
  return it == value_.end() ? null_value : *it;
}

std::optional<std::string> Fields::optional_text(std::string_view name) {
  const Json* v = field(name);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) {
    issues_.push_back({"string_type", loc(name), "Input should be a valid string", *v});
    return std::nullopt;
  }
  return v->get<std::string>();
}

// The object_ test keeps a body that is not an object from being reported again for each required
// field. A wrong type gets its issue from optional_text.
std::string Fields::text(std::string_view name) {
  if (object_ && field(name) == nullptr) {
    issues_.push_back({"missing", loc(name), "Field required", nullptr});
    return {};
  }
  return optional_text(name).value_or(std::string());
}

bool Fields::boolean(std::string_view name, bool fallback) {
  const Json* v = field(name);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) {
    issues_.push_back({"bool_type", loc(name), "Input should be a valid boolean", *v});
    return fallback;
  }
  return v->get<bool>();
}

// Both bounds are inclusive and either may be left out. With 1 and 200, the value 200 passes,
// while 201 records less_than_equal with ctx {"le": 200} and returns nullopt.
std::optional<std::int64_t> Fields::optional_integer(std::string_view name, std::optional<std::int64_t> min,
                                                     std::optional<std::int64_t> max) {
  const Json* v = field(name);
  if (v == nullptr) return std::nullopt;
  const std::optional<std::int64_t> n = json::strict_int64(*v);
  if (!n) {
    issues_.push_back({"int_type", loc(name), "Input should be a valid integer", *v});
    return std::nullopt;
  }
  if (min && *n < *min) {
    issues_.push_back({"greater_than_equal", loc(name), "Input should be greater than or equal to " + std::to_string(*min),
                       *v, Json{{"ge", *min}}});
    return std::nullopt;
  }
  if (max && *n > *max) {
    issues_.push_back({"less_than_equal", loc(name), "Input should be less than or equal to " + std::to_string(*max), *v,
                       Json{{"le", *max}}});
    return std::nullopt;
  }
  return n;
}

std::int64_t Fields::integer(std::string_view name, std::int64_t fallback, std::optional<std::int64_t> min,
                             std::optional<std::int64_t> max) {
  return optional_integer(name, min, max).value_or(fallback);
}

void Fields::finish() {
  if (!issues_.empty()) throw ValidationError(std::move(issues_));
}

std::int64_t int_param(const Request& request, std::string_view name) {
  const std::string& text = request.path_param(name);
  std::string_view digits = text;
  // from_chars takes a leading minus but no plus, so one plus is dropped here: "+5" gives 5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be a number: "12a" stops at the "a" and ends in the 422, as does the empty
  // text of a missing parameter. An overflowing number is still consumed to its end, so it passes
  // this test and is told apart by the error code.
  if (end == digits.data() + digits.size() && !digits.empty() && digits.front() != '+') {
    // Past the 64-bit range no id exists; 0 is no row's id either, so the
    // route answers its own "not found".
    if (error == std::errc()) return value;
    if (error == std::errc::result_out_of_range) return 0;
  }
  throw ValidationError({{"int_parsing", Json::array({"path", std::string(name)}),
                          "Input should be a valid integer, unable to parse string as an integer", text}});
}

ArchiveSummaryInput ArchiveSummaryInput::parse(Request& request) {
  Json body = json_body(request);
  ArchiveSummaryInput input;
  // Must come before Fields, whose constructor would report null as a missing body.
  if (body.is_null()) return input;  // the body is optional for these routes
  Fields fields(std::move(body));
  input.force = fields.boolean("force", false);
  fields.finish();
  return input;
}

ArchiveClassifyInput ArchiveClassifyInput::parse(Request& request) {
  Json body = json_body(request);
  ArchiveClassifyInput input;
  if (body.is_null()) return input;
  Fields fields(std::move(body));
  input.limit = fields.integer("limit", 25, 1, 200);
  input.force = fields.boolean("force", false);
  fields.finish();
  return input;
}

}  // namespace brevant::api
