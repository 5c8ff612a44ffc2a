#pragma once
// Helpers several route families share: the account filter of read-only and
// locally derived operations, and the wire forms of remote moves and
// analysis runs. Include from route .cpp files (brings nlohmann-json).
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/errors.h"
#include "utils/time.h"

namespace brevant::app {
class ArchiveRuntime;
}
namespace brevant::analysis {
struct AnalysisRun;
class AnalysisRunError;
}
namespace brevant::storage {
struct RemoteMutation;
struct AnalysisRun;
struct MimePart;
}

namespace brevant::api {

class Fields;

// The framework's string_too_short / string_too_long issue when `value` (if
// given) has fewer than `min` or more than `max` code points.
void check_text_length(Fields& fields, std::string_view name, const std::optional<std::string>& value,
                       std::size_t min, std::size_t max);
// A required text field with its length checked; one issue only ("missing"
// or the length) whatever is wrong.
std::string required_text(Fields& fields, std::string_view name, std::size_t min, std::size_t max);
// The framework's list_type, too_short or too_long issue at `loc` unless
// `value` is a list of `min` to `max` items; true when it is one.
bool check_list_length(Fields& fields, const Json& value, const Json& loc, std::size_t min, std::size_t max);
// A list of `min` to `max` texts at `loc`; an item of another type is a
// string_type issue and left out. nullopt when the list itself is refused.
std::optional<std::vector<std::string>> text_list(Fields& fields, const Json& value, const Json& loc,
                                                  std::size_t min, std::size_t max);
// A job's payload as the answer: it is already JSON text in its own key
// order, so it goes out as it is.
Response job_payload_response(std::string payload, int status = 200);
// The payload forms of an optional time (ISO 8601) and text: null when absent.
Json time_or_null(const std::optional<UtcTime>& t);
Json text_or_null(const std::optional<std::string>& s);

// An optional text field of a JSON body with its length rule (code points,
// as sent); a value outside it is a string_too_short or string_too_long issue
// and answers nullopt.
std::optional<std::string> bounded_text(Fields& fields, std::string_view name, std::size_t min_chars,
                                        std::size_t max_chars);

// Nothing for no account; else the trimmed, lower-cased address when the
// registry or the archive's accounts table knows it (an account removed from
// the registry whose mail was kept); else 400 account.unknown "未知账户: <value
// as given>" with params {"account": value as given}. Remote writes do not
// use it: their services require a registered account.
std::optional<std::string> archive_account_scope(app::ArchiveRuntime& runtime,
                                                 const std::optional<std::string>& account);

// id, artifact_id, source_entry_id, operation, destination_mailbox, status,
// error, started_at, completed_at.
Json remote_mutation_value(const storage::RemoteMutation& operation);
// id, artifact_id, task_type, provider, model_name, model_revision,
// prompt_version, input_sha256, status, output (the stored JSON when it is an
// object, else null), error, created_at, completed_at.
Json analysis_value(const storage::AnalysisRun& run);
// The same for a run as the analysis service hands it out.
Json analysis_value(const analysis::AnalysisRun& run);
// 409 `code` "{file_name} 解析失败: {error}" with params {reason: error}: a
// damaged registry file. A registry text that already starts with that
// prefix (a YAML syntax error) is not prefixed twice.
[[noreturn]] void registry_damaged(const char* code, std::string_view file_name, const std::string& error);
// 502 `code` "AI 分析 #{run_id} 失败: {reason}" with params {runId}: a failed
// model run by its id and its own failure.
[[noreturn]] void analysis_failed(const char* code, const analysis::AnalysisRunError& error);

inline constexpr const char* INLINE_IMAGE_TYPES[] = {"image/bmp",  "image/gif",  "image/png",
                                                     "image/avif", "image/jpeg", "image/webp"};

// The given HTML parts extracted and decoded, one entry each. A part that
// cannot be read or fails verification is nullopt, with a warning.
std::vector<std::optional<std::string>> decoded_html_parts(app::ArchiveRuntime& runtime,
                                                           const std::vector<storage::MimePart>& html_parts);
// The Content-IDs decoded HTML parts reference from an img src "cid:...". A
// part that could not be read references nothing, so its images stay listed
// as attachments.
std::set<std::string> referenced_inline_cids(const std::vector<std::optional<std::string>>& html);
// Shown inline instead of listed: its Content-ID (angle brackets removed) is
// referenced and its type is a raster image type. Disposition and the
// attachment flag do not matter; SVG is never inline.
bool is_inline_image_part(const storage::MimePart& part, const std::set<std::string>& referenced_cids);
// One of INLINE_IMAGE_TYPES, whatever the case.
bool is_inline_image_type(std::string_view content_type);
// A Content-ID as HTML references it: trimmed, without its angle brackets.
std::string bare_content_id(std::string cid);

}  // namespace brevant::api
