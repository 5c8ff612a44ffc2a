/*
 * Checks request fields and turns stored records and failures into the answers several route
 * handlers give. The validation helpers add issues to the caller's Fields instead of throwing, so
 * a handler can gather several and let finish() raise them together, while the account filter and
 * the two failure helpers throw HttpError at once. For inline images the calls form a chain: the
 * HTML parts are decoded, the Content-IDs they reference are gathered into one set, and each
 * candidate part is then tested against that set.
 */
#include "api/route_helpers.h"

#include "api/route_module.h"

#include "analysis/analysis_service.h"
#include "app/archive_runtime.h"
#include "archive/mime_part_extractor.h"
#include "utils/log.h"
#include "storage/records.h"
#include "utils/time.h"
#include "utils/unicode.h"

namespace brevant::api {

// The payload is neither parsed nor checked here, so the caller must hand over finished JSON text.
Response job_payload_response(std::string payload, int status) {
  Response answer;
  answer.status = status;
  answer.body = std::move(payload);
  return answer;
}

Json time_or_null(const std::optional<UtcTime>& t) { return t ? Json(format_iso(*t)) : Json(nullptr); }
Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Adds at most one issue and leaves the value as it is. Both bounds are inclusive, and an absent
// value passes even when min is above 0. The count is in code points, not bytes: "未知" counts as 2
// although it takes 6 bytes in UTF-8.
void check_text_length(Fields& fields, std::string_view name, const std::optional<std::string>& value,
                       std::size_t min, std::size_t max) {
  if (!value) return;
  const auto n = unicode::code_point_count(*value);
  if (n < min) {
    fields.add_issue({"string_too_short", Json::array({"body", std::string(name)}),
                      "String should have at least " + std::to_string(min) + (min == 1 ? " character" : " characters"),
                      *value, Json{{"min_length", min}}});
  } else if (n > max) {
    fields.add_issue({"string_too_long", Json::array({"body", std::string(name)}),
                      "String should have at most " + std::to_string(max) + (max == 1 ? " character" : " characters"),
                      *value, Json{{"max_length", max}}});
  }
}

std::string required_text(Fields& fields, std::string_view name, std::size_t min, std::size_t max) {
  std::string value = fields.text(name);
  // A missing field or one of another type already has its issue from text(), so the length is
  // checked only for a real string; otherwise a second issue would be added for the same field.
  // The value is returned even when refused, so finish() has to run before it is used.
  if (fields.raw(name).is_string()) check_text_length(fields, name, value, min, max);
  return value;
}

// An absent field and a refused one both answer nullopt; only the issue recorded in fields tells
// them apart. With bounds 1 to 5, an empty string is refused as too short, while a missing field
// passes silently.
std::optional<std::string> bounded_text(Fields& fields, std::string_view name, std::size_t min_chars,
                                        std::size_t max_chars) {
  auto value = fields.optional_text(name);
  if (!value) return value;
  const std::size_t n = unicode::code_point_count(*value);
  if (n >= min_chars && n <= max_chars) return value;
  // Reached only when the length is out of range, so this call adds exactly one issue.
  check_text_length(fields, name, value, min_chars, max_chars);
  return std::nullopt;
}

bool check_list_length(Fields& fields, const Json& value, const Json& loc, std::size_t min, std::size_t max) {
  // The type has to be settled before size() is used, because nlohmann-json gives a plain string
  // or number the size 1, which would pass as a list of one item.
  if (!value.is_array()) {
    fields.add_issue({"list_type", loc, "Input should be a valid list", value});
    return false;
  }
  if (value.size() < min) {
    fields.add_issue({"too_short", loc,
                      "List should have at least " + std::to_string(min) + (min == 1 ? " item" : " items") +
                          " after validation, not " + std::to_string(value.size()),
                      value, Json{{"field_type", "List"}, {"min_length", min}, {"actual_length", value.size()}}});
    return false;
  }
  if (value.size() > max) {
    fields.add_issue({"too_long", loc,
                      "List should have at most " + std::to_string(max) + " items after validation, not " +
                          std::to_string(value.size()),
                      value, Json{{"field_type", "List"}, {"max_length", max}, {"actual_length", value.size()}}});
    return false;
  }
  return true;
}

// Bad items are skipped and the scan goes on, so each one gets its own issue. The result can then
// be shorter than the input and its positions no longer match, which is why finish() has to run
// before the list is used.
std::optional<std::vector<std::string>> text_list(Fields& fields, const Json& value, const Json& loc,
                                                  std::size_t min, std::size_t max) {
  if (!check_list_length(fields, value, loc, min, max)) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i].is_string()) {
      out.push_back(value[i].get<std::string>());
      continue;
    }
    // The index is added to a copy, so loc stays the same for the next item: a bad third item
    // under ["body","ids"] is reported at ["body","ids",2].
    Json item_loc = loc;
    item_loc.push_back(i);
    fields.add_issue({"string_type", std::move(item_loc), "Input should be a valid string", value[i]});
  }
  return out;
}

std::optional<std::string> archive_account_scope(app::ArchiveRuntime& runtime,
                                                 const std::optional<std::string>& account) {
  if (!account) return std::nullopt;
  // Both lookups and the returned scope use the normalized address; the error further down quotes
  // the text as the client sent it.
  const std::string normalized = app::normalize_email(*account);
  if (runtime.account_set().find(normalized)) return normalized;
  // The database is asked only when the registry does not know the address.
  auto conn = runtime.database().session();
  if (conn.scalar<storage::Id>("SELECT id FROM accounts WHERE email_address = ?", normalized)) return normalized;
  throw HttpError(400, "account.unknown", "未知账户: " + *account, Json{{"account", *account}});
}

// Every key is present in each answer; an absent error or time goes out as null instead of being
// left out.
Json remote_mutation_value(const storage::RemoteMutation& operation) {
  Json value = Json::object();
  value["id"] = operation.id;
  value["artifact_id"] = operation.artifact_id;
  value["source_entry_id"] = operation.source_entry_id;
  value["operation"] = operation.operation;
  value["destination_mailbox"] = operation.destination_mailbox;
  value["status"] = operation.status;
  value["error"] = text_or_null(operation.error_message);
  value["started_at"] = time_or_null(operation.started_at);
  value["completed_at"] = time_or_null(operation.completed_at);
  return value;
}

namespace {

// The two run types (the stored row and the service's) share these members;
// the service's created_at is always set.
template <class Run>
Json run_value(const Run& run) {
  // Stays null when there is no stored output, when the text does not parse, or when it parses to
  // something other than an object, such as a list. Damaged output therefore does not fail the
  // whole answer.
  Json output = nullptr;
  if (run.output_json) {
    if (auto parsed = json::parse(*run.output_json); parsed && parsed->is_object()) output = std::move(*parsed);
  }
  Json value = Json::object();
  value["id"] = run.id;
  value["artifact_id"] = run.artifact_id;
  value["task_type"] = run.task_type;
  value["provider"] = run.provider;
  value["model_name"] = run.model_name;
  value["model_revision"] = run.model_revision;
  value["prompt_version"] = run.prompt_version;
  value["input_sha256"] = run.input_sha256;
  value["status"] = run.status;
  value["output"] = std::move(output);
  value["error"] = text_or_null(run.error_message);
  value["created_at"] = time_or_null(run.created_at);
  value["completed_at"] = time_or_null(run.completed_at);
  return value;
}

}  // namespace

Json analysis_value(const storage::AnalysisRun& run) { return run_value(run); }
Json analysis_value(const analysis::AnalysisRun& run) { return run_value(run); }

void registry_damaged(const char* code, std::string_view file_name, const std::string& error) {
  // The prefix must match to the character, trailing space included, to be recognised in error.
  // The reason param carries error exactly as given, so it contains the prefix whenever error
  // already did.
  const std::string prefix = std::string(file_name) + " 解析失败: ";
  throw HttpError(409, code, error.starts_with(prefix) ? error : prefix + error, Json{{"reason", error}});
}

void analysis_failed(const char* code, const analysis::AnalysisRunError& error) {
  throw HttpError(502, code, "AI 分析 #" + std::to_string(error.run_id()) + " 失败: " + error.reason(),
                  Json{{"runId", error.run_id()}});
}

// The result keeps the order of html_parts, and an unreadable part still takes its place as
// nullopt, so entry i belongs to part i. Only MimePartIOError is absorbed; any other exception
// ends the whole call.
std::vector<std::optional<std::string>> decoded_html_parts(app::ArchiveRuntime& runtime,
                                                           const std::vector<storage::MimePart>& html_parts) {
  std::vector<std::optional<std::string>> out;
  if (html_parts.empty()) return out;
  archive::MimePartExtractor extractor(runtime.database(), runtime.blob_store());
  for (const storage::MimePart& part : html_parts) {
    archive::ExtractedPart extracted;
    try {
      extracted = extractor.extract(part.id);
    } catch (const archive::MimePartIOError&) {
      log::get("api")->warn("内嵌图判定跳过无法读取的 HTML 部件 part_id={}", part.id);
      out.emplace_back();
      continue;
    }
    // The charset stored with the part wins; the one found during extraction is used only when
    // none is stored.
    out.emplace_back(archive::decode_part_text(extracted.content, part.charset ? part.charset : extracted.charset));
  }
  return out;
}

// Merges the references of all parts into one set, so an image counts as referenced when any
// single HTML part uses it.
std::set<std::string> referenced_inline_cids(const std::vector<std::optional<std::string>>& html) {
  std::set<std::string> referenced;
  for (const auto& text : html) {
    if (!text) continue;
    std::set<std::string> cids = archive::extract_cid_references(*text);
    referenced.insert(cids.begin(), cids.end());
  }
  return referenced;
}

bool is_inline_image_part(const storage::MimePart& part, const std::set<std::string>& referenced_cids) {
  if (!part.content_id) return false;
  const std::string cid = bare_content_id(*part.content_id);
  // An ID that is empty once its brackets are gone, such as "<>", never counts as referenced.
  if (cid.empty() || !referenced_cids.count(cid)) return false;
  return is_inline_image_type(part.content_type);
}

bool is_inline_image_type(std::string_view content_type) {
  // The whole string is compared after lower-casing: "IMAGE/PNG" matches, while a type that is not
  // in the list, such as "image/svg+xml", does not.
  const std::string type = unicode::ascii_lower(content_type);
  for (const char* inline_type : INLINE_IMAGE_TYPES) {
    if (type == inline_type) return true;
  }
  return false;
}

// Each bracket is removed on its own and at most once, so " <img1> ", "<img1" and "img1" all give
// "img1".
std::string bare_content_id(std::string cid) {
  cid = unicode::trim(cid);
  if (!cid.empty() && cid.front() == '<') cid.erase(0, 1);
  // The second empty check is needed because a lone "<" is already empty here, and back() on an
  // empty string is undefined.
  if (!cid.empty() && cid.back() == '>') cid.pop_back();
  return cid;
}

}  // namespace brevant::api
