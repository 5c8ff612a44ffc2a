#pragma once
// What the command modules share beyond the console: the local-service
// client of the `archive` commands and the text of an answer's field.
#include <memory>
#include <string>
#include <string_view>

#include "clients/archive_api_client.h"
#include "utils/json.h"

namespace brevant::cli {

// The client of the running local service: "http://" + the `api` host
// setting (an IPv6 literal in brackets) + ":" + port, the `api` token when
// set, the default time-out and caps.
clients::ArchiveApiClient archive_api_client();

// A field as text: a string as itself, a number or bool in JSON form,
// missing or null as `fallback`.
std::string field_text(const json::Json& object, std::string_view key, std::string_view fallback = "");
// Outside text (mail, manifests) for the terminal: control characters (C0,
// DEL, C1) removed, so it cannot move the cursor or restyle the screen; line
// breaks and tabs are kept only where `keep_layout`.
std::string printable_text(std::string_view text, bool keep_layout = false);

// A count: an integer field, or 0 when missing or not an integer.
long long field_int(const json::Json& object, std::string_view key);

// A failed service call as the user reads it, in the command line's
// language: the service's message with its code in brackets; for a refused
// request, each field with what is wrong with it ("请求参数无效：limit 应不大于
// 200；force 为必填项"); a plain text as it stands.
std::string service_error_text(const json::Json& detail);

}  // namespace brevant::cli
