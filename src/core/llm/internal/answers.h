#pragma once
// Reading model answers: the tolerant JSON-object reader and the small
// conversions the task contracts share.
#include <string>
#include <string_view>

#include "utils/json.h"

namespace brevant::llm::detail {

// The whole answer, else the span from the first "{" to the last "}", else the
// flat fragments ("{" then no braces then "}") from the last one backwards;
// the first candidate that parses to an object wins. Throws LLMResponseError
// for a blank answer or when no candidate is an object.
json::Json extract_json_object(std::string_view answer);

// A member's value as text: strings as they are, null as "", other values as
// their JSON text.
std::string as_text(const json::Json& value);

}  // namespace brevant::llm::detail
