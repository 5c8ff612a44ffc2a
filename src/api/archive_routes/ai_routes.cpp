// The interactive AI tasks of one message: stored analyses, summary, body and
// selection translation, thread analysis and enrichment. Every handler is a
// thin adapter over the orchestrator, which keeps model calls outside
// write_lock (it takes the lock only for the short writes around a call); the
// handlers themselves take write_lock only to delete a cached selection.
#include "analysis/analysis_tasks.h"
#include "api/archive_routes/analysis_inputs.h"
#include "api/archive_routes/message_support.h"
#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "storage/errors.h"
#include "utils/error.h"
#include "utils/unicode.h"

namespace brevant::api {

// Shared by the message summary, thread summary and enrich handlers. It sits outside the unnamed
// namespace, so unlike the handlers it has external linkage. The only option read is force, which
// is false when the body leaves it out.
ArchiveSummaryInput required_summary_input(Request& request) {
  Fields fields(json_body(request));
  ArchiveSummaryInput input;
  input.force = fields.boolean("force", false);
  fields.finish();
  return input;
}

ArchiveClassifyInput required_classify_input(Request& request) {
  Fields fields(json_body(request));
  ArchiveClassifyInput input;
  // The default is 25 and the accepted range is 1 to 200, so a body without limit asks for 25.
  input.limit = fields.integer("limit", 25, 1, 200);
  input.force = fields.boolean("force", false);
  fields.finish();
  return input;
}

namespace {

constexpr std::size_t kLanguageMaxChars = 20;
constexpr std::size_t kAccountMaxChars = 320;
// Taken from the analysis constant so that the HTTP limit and the task limit cannot drift apart.
// The cast makes it unsigned, matching the code point count it is compared with below.
constexpr auto kTextMaxChars = static_cast<std::size_t>(analysis::TRANSLATION_MAX_CHARS);

// The account comes from the query string, while force comes from the JSON body. Handlers call
// this outside run_value, so a bad account is not reported as a missing message.
std::optional<std::string> account_scope(Request& request, app::ArchiveRuntime& runtime) {
  QueryFields fields(request);
  auto account = fields.text("account", kAccountMaxChars);
  fields.finish();
  return archive_account_scope(runtime, account);
}

// Runs one generating task and maps its two failures: a value error (no such
// message, nothing to translate, no conversation) and a failed model run,
// whose row stays in the history.
template <class Task>
Json run_value(Task&& task) {
  // The task arrives as a callable and is invoked inside the try. Had callers passed a finished
  // result, its exceptions would have been thrown before this block was entered. Exceptions of
  // other types pass through unchanged.
  try {
    return analysis_value(task());
  } catch (const analysis::AnalysisRunError& e) {
    // This call must leave by throwing. No return follows it in a function that returns Json, so
    // coming back normally would run off the end.
    analysis_failed("message.analysisFailed", e);
  } catch (const ValueError& e) {
    throw HttpError(404, "message.notFound", e.message());
  }
}

// A failure of a selection translation other than a value error: the model
// or its answer. A replaced archive and a cancellation keep their own path.
template <class Task>
Json selection_answer(Task&& task, const char* failed_code, const char* value_code, int value_status) {
  // Handlers are tried in order, so the specific ones must stay above std::exception. Below it, a
  // replaced archive or a cancellation could be turned into a 502. The value error code and status
  // are parameters because the two callers report it differently.
  try {
    return task();
  } catch (const ValueError& e) {
    throw HttpError(value_status, value_code, e.message());
  } catch (const storage::ArchiveReplacedError&) {
    throw;
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    throw HttpError(502, failed_code, std::string("划词翻译失败: ") + e.what(), Json{{"reason", e.what()}});
  }
}

// An absent language stays an empty optional and is handed on as such; no default is chosen here.
// The length bounds are 1 and 20.
std::optional<std::string> target_language(Fields& fields) {
  auto language = fields.optional_text("target_language");
  check_text_length(fields, "target_language", language, 1, kLanguageMaxChars);
  return language;
}

Response list_analyses(Request& request) {
  const std::int64_t artifact_id = int_param(request, "artifact_id");
  auto& runtime = archive_runtime(request);
  // An absent task_type and an empty one both reach list as the empty string, so the two requests
  // behave alike.
  const std::string task_type = request.query_param("task_type").value_or("");
  // Declared before the try so that only the lookup is covered. An error while building the JSON
  // below is not reported as a missing message.
  std::vector<analysis::AnalysisRun> runs;
  try {
    runs = runtime.analyses().list(artifact_id, task_type);
  } catch (const ValueError& e) {
    throw HttpError(404, "message.notFound", e.message());
  }
  // Starts as an explicit array so that a message without runs answers with an empty list; a
  // default Json value would be null.
  Json items = Json::array();
  for (const auto& run : runs) items.push_back(analysis_value(run));
  return json_response(Json{{"items", std::move(items)}});
}

Response summarize_message(Request& request) {
  const std::int64_t artifact_id = int_param(request, "artifact_id");
  const auto input = required_summary_input(request);
  auto& runtime = archive_runtime(request);
  // Capturing by reference is enough because run_value calls the lambda before it returns, while
  // the locals are still alive.
  return json_response(run_value([&] { return runtime.summarize_message(artifact_id, input.force); }));
}

Response translate_message(Request& request) {
  const std::int64_t artifact_id = int_param(request, "artifact_id");
  Fields fields(json_body(request));
  const auto language = target_language(fields);
  const bool force = fields.boolean("force", false);
  fields.finish();
  auto& runtime = archive_runtime(request);
  return json_response(run_value([&] { return runtime.ai()->translate_message(artifact_id, language, force); }));
}

// Stateless: the model is asked every time and nothing is stored.
Response translate_text(Request& request) {
  Fields fields(json_body(request));
  const std::string text = required_text(fields, "text", 1, kTextMaxChars);
  const auto language = target_language(fields);
  fields.finish();
  auto& runtime = archive_runtime(request);
  return json_response(selection_answer([&] { return runtime.ai()->translate_text(text, language); },
                                        "translation.failed", "translation.invalidLanguage", 422));
}

Response translate_selection(Request& request) {
  const std::int64_t artifact_id = int_param(request, "artifact_id");
  Fields fields(json_body(request));
  const std::string text = required_text(fields, "text", 1, kTextMaxChars);
  const auto language = target_language(fields);
  const bool force = fields.boolean("force", false);
  fields.finish();
  auto& runtime = archive_runtime(request);
  // The trimmed copy serves only the check; the task receives the text as sent. Three spaces have
  // length 3 but trim to nothing and get a 422. Length is counted in code points, so a character
  // of three UTF-8 bytes counts once.
  const std::string trimmed = unicode::trim(text);
  if (trimmed.empty() || unicode::code_point_count(trimmed) > kTextMaxChars) {
    throw HttpError(422, "selectionTranslation.noText", "没有可翻译的文本或选中文本过长");
  }
  // The result of get_artifact is dropped; the call matters for the value error it raises, which
  // becomes 404 message.notFound.
  return json_response(selection_answer(
      [&] {
        // A missing message is refused before the model is asked.
        runtime.analyses().get_artifact(artifact_id);
        return analysis_value(runtime.ai()->translate_selection_cached(artifact_id, text, language, force));
      },
      "selectionTranslation.failed", "message.notFound", 404));
}

Response delete_selection(Request& request) {
  const std::int64_t artifact_id = int_param(request, "artifact_id");
  const std::int64_t run_id = int_param(request, "run_id");
  auto& runtime = archive_runtime(request);
  // Kept outside the block so that the lock is released before the response is built. Inside, held
  // is made from the guard's lock and passed to the delete as evidence of ownership; being
  // declared second, it is destroyed before the guard.
  bool deleted = false;
  {
    app::RankedGuard guard(runtime.write_lock());
    const storage::WriteLockHeld held(guard.unique_lock());
    deleted = runtime.analyses().delete_selection_run(held, run_id, artifact_id);
  }
  if (!deleted) throw HttpError(404, "selectionTranslation.notFound", "划词译文不存在");
  return json_response(Json{{"deleted", true}});
}

// Never calls the model.
Response get_thread_summary(Request& request) {
  const std::int64_t artifact_id = int_param(request, "artifact_id");
  auto& runtime = archive_runtime(request);
  const auto account = account_scope(request, runtime);
  auto summary = runtime.ai()->get_thread_summary(artifact_id, account);
  // Having no summary is a normal answer with status 200 and available false, so a client can tell
  // it from an error.
  if (!summary) return json_response(Json{{"available", false}});
  return json_response(Json{{"available", true}, {"thread_summary", std::move(*summary)}});
}

Response summarize_thread(Request& request) {
  const std::int64_t artifact_id = int_param(request, "artifact_id");
  const auto input = required_summary_input(request);
  auto& runtime = archive_runtime(request);
  const auto account = account_scope(request, runtime);
  return json_response(run_value([&] { return runtime.summarize_thread(artifact_id, input.force, account); }));
}

Response enrich_message(Request& request) {
  const std::int64_t artifact_id = int_param(request, "artifact_id");
  const auto input = required_summary_input(request);
  auto& runtime = archive_runtime(request);
  const auto account = account_scope(request, runtime);
  // Checked after body and account are read, so malformed input is refused even when thread
  // summaries are off. When off, the answer is an empty object and no run starts. The thread
  // summary POST handler has no such check.
  if (!runtime.settings()->analysis.thread_summary_enabled) return json_response(Json::object());
  return json_response(
      Json{{"thread_summary", run_value([&] { return runtime.summarize_thread(artifact_id, input.force, account); })}});
}

Response start_enrich(Request& request) {
  const auto input = required_classify_input(request);
  auto& runtime = archive_runtime(request);
  std::shared_ptr<app::EnrichmentJob> job;
  try {
    job = runtime.start_enrich_job(input.limit, input.force);
  } catch (const storage::ArchiveReplacedError&) {
    throw;
  } catch (const RuntimeError& e) {
    throw HttpError(409, "enrich.startFailed", e.message());
  }
  // Status 202 because the job may still be running; its progress is read through poll_enrich.
  return job_payload_response(job->payload(), 202);
}

Response poll_enrich(Request& request) {
  auto& runtime = archive_runtime(request);
  // The job id is passed on as a string, unlike the integer message and run ids. An unknown id
  // gives a null job and a 404.
  auto job = runtime.enrich_job(request.path_param("job_id"));
  if (!job) throw HttpError(404, "enrich.jobNotFound", "富化任务不存在");
  return job_payload_response(job->payload());
}

}  // namespace

// The three GET routes need only auth; those that start a task or delete need write, including the
// stateless translation. The names in braces must match the strings the handlers pass to int_param
// and path_param.
void register_ai_routes(Router& r) {
  r.get("/messages/{artifact_id:int}/analyses", Access::auth, list_analyses);
  r.post("/messages/{artifact_id:int}/summary", Access::write, summarize_message);
  r.post("/messages/{artifact_id:int}/translation", Access::write, translate_message);
  r.post("/translate", Access::write, translate_text);
  r.post("/messages/{artifact_id:int}/translation/selection", Access::write, translate_selection);
  r.del("/messages/{artifact_id:int}/analyses/{run_id:int}", Access::write, delete_selection);
  r.get("/messages/{artifact_id:int}/thread-summary", Access::auth, get_thread_summary);
  r.post("/messages/{artifact_id:int}/thread-summary", Access::write, summarize_thread);
  r.post("/messages/{artifact_id:int}/enrich", Access::write, enrich_message);
  r.post("/enrich", Access::write, start_enrich);
  r.get("/enrich/jobs/{job_id}", Access::auth, poll_enrich);
}

}  // namespace brevant::api
