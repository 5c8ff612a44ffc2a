/*
 * Shared helpers that connect commands to the local service and turn its JSON into terminal text.
 * The field readers accept any JSON value and fall back instead of throwing, and the error wording
 * builds on them, so a malformed error reply still yields a message. `service_error_text` is the
 * entry point for errors; for a list of refused fields it combines a field name and a reason per
 * issue.
 */
#include "cli/helpers.h"

#include "core/config/settings.h"

namespace brevant::cli {

clients::ArchiveApiClient archive_api_client() {
  const auto settings = config::get_settings();
  std::string host = settings->api.host;
  // A bare IPv6 address needs brackets in a URL, or its colons would run into the port: "::1"
  // becomes "[::1]". A host already in brackets stays as it is.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  clients::ApiClientOptions options;
  options.token = settings->api.token;
  // Never another program's answer as the archive's.
  options.check_identity = true;
  return clients::ArchiveApiClient("http://" + host + ":" + std::to_string(settings->api.port), options);
}

// The fallback covers a non-object, a missing key and null, but not an empty string, which is
// returned as it is. Strings come without quotes; other values as JSON, so 42 gives "42" and true
// gives "true".
std::string field_text(const json::Json& object, std::string_view key, std::string_view fallback) {
  if (!object.is_object()) return std::string(fallback);
  const auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::string(fallback);
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Removes control characters so that foreign text cannot drive the terminal. Only the control
// bytes go: ESC followed by "[31mA" leaves "[31mA". `keep_layout` spares newline and tab; a
// carriage return is dropped either way.
std::string printable_text(std::string_view text, bool keep_layout) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c == '\n' || c == '\t') && keep_layout) {
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      continue;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // In UTF-8 these controls are 0xC2 plus a byte from 0x80 to 0x9F, so both bytes are skipped.
      // C2 A9 (©) lies outside that range and is kept.
      ++i;  // U+0080..U+009F
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Answers 0 for a missing or unaccepted value, so a caller cannot tell that from a real zero.
long long field_int(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(std::string(key));
  if (it == object.end()) return 0;
  const auto value = json::strict_int64(*it);
  return value ? *value : 0;
}

namespace {

// A missing limit shows as "?", which keeps the sentence whole.
std::string constraint(const json::Json& ctx, const char* key) {
  const std::string text = field_text(ctx, key);
  return text.empty() ? "?" : text;
}

// What is wrong with one field, from the issue's type and constraints; the
// framework's own (English) text for a type without a wording of ours.
std::string issue_text(const json::Json& issue) {
  const std::string type = field_text(issue, "type");
  const json::Json ctx = issue.is_object() && issue.contains("ctx") ? issue["ctx"] : json::Json::object();
  if (type == "missing") return "为必填项";
  if (type == "string_type") return "应为字符串";
  if (type == "int_type" || type == "int_parsing") return "应为整数";
  if (type == "bool_type" || type == "bool_parsing") return "应为布尔值";
  if (type == "list_type") return "应为列表";
  if (type == "model_attributes_type") return "应为 JSON 对象";
  if (type == "json_invalid") return "不是有效的 JSON";
  if (type == "string_too_short") return "至少 " + constraint(ctx, "min_length") + " 个字符";
  if (type == "string_too_long") return "至多 " + constraint(ctx, "max_length") + " 个字符";
  if (type == "too_short") return "至少 " + constraint(ctx, "min_length") + " 项";
  if (type == "too_long") return "至多 " + constraint(ctx, "max_length") + " 项";
  if (type == "greater_than_equal") return "应不小于 " + constraint(ctx, "ge");
  if (type == "less_than_equal") return "应不大于 " + constraint(ctx, "le");
  if (type == "string_pattern_mismatch") return "格式不正确";
  if (type == "date_from_datetime_parsing") return "应为日期或日期时间";
  if (type == "literal_error") {
    std::string expected = field_text(ctx, "expected");
    // Only the last " or " is translated: "'a', 'b' or 'c'" becomes "'a', 'b' 或 'c'".
    if (const auto at = expected.rfind(" or "); at != std::string::npos) expected.replace(at, 4, " 或 ");
    return "应为 " + expected + " 之一";
  }
  if (type == "value_error" && !field_text(ctx, "error").empty()) return field_text(ctx, "error");
  return field_text(issue, "msg", "无效");
}

// The field an issue names: its location without the part of the request
// ("body", "query", "path"), joined with "."; that part itself when nothing
// else is named.
std::string issue_field(const json::Json& issue) {
  const json::Json loc = issue.is_object() && issue.contains("loc") ? issue["loc"] : json::Json::array();
  std::string field, part_of_request;
  for (std::size_t i = 0; loc.is_array() && i < loc.size(); ++i) {
    const std::string part = loc[i].is_string() ? loc[i].get<std::string>() : loc[i].dump();
    // Only the first element can be the part of the request, so a field named "body" further in is
    // kept. ["body", "items", 0, "name"] gives "items.0.name".
    if (i == 0 && (part == "body" || part == "query" || part == "path" || part == "header")) {
      part_of_request = part;
      continue;
    }
    field += (field.empty() ? "" : ".") + part;
  }
  if (!field.empty()) return field;
  return part_of_request == "body" ? "请求体" : "请求参数";
}

}  // namespace

// Handles three shapes: plain text as it is, a list as issues joined by "；", and an object as its
// message with the code in brackets. With only one of the two, that one is shown; with neither,
// the raw JSON, so the result is not blank.
std::string service_error_text(const json::Json& detail) {
  if (detail.is_string()) return detail.get<std::string>();
  if (detail.is_array()) {
    std::string out = "请求参数无效：";
    for (std::size_t i = 0; i < detail.size(); ++i) {
      out += (i ? "；" : "") + issue_field(detail[i]) + " " + issue_text(detail[i]);
    }
    return out;
  }
  const std::string message = field_text(detail, "message");
  const std::string code = field_text(detail, "code");
  if (message.empty()) return code.empty() ? detail.dump() : code;
  return code.empty() ? message : message + "（" + code + "）";
}

}  // namespace brevant::cli
