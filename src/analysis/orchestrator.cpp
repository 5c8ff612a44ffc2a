/*
 * Runs model-backed analysis tasks and records each as a run in the archive. _run_llm_task derives
 * a run key and an input digest, and once_per_key passes them to the single-flight table with a
 * cache lookup and the computation. The computation stores a started run, generates the output and
 * stores the result, taking the write lock just for the two stores. The internal helpers pick a
 * conversation's messages, load them in bulk and format stored values.
 */
#include "analysis/orchestrator.h"

#include "analysis/internal/orchestrator_support.h"
#include "analysis/internal/single_flight.h"
#include "storage/condition.h"
#include "utils/json.h"

namespace brevant::analysis {

using json::Json;
using storage::Id;

OrchestratorBase::OrchestratorBase(OrchestratorDeps deps)
    : deps_(std::move(deps)), flights_(std::make_shared<internal::SingleFlight<AnalysisRun>>()) {}

// Throws when nothing is loaded, so callers can use the result without a null check.
std::shared_ptr<const config::Settings> OrchestratorBase::settings() const {
  auto current = deps_.settings_getter();
  if (!current) throw RuntimeError("设置尚未加载");
  return current;
}

std::string OrchestratorBase::output_language() const {
  const std::string& lang = settings()->analysis.output_language;
  return lang.empty() ? std::string("zh") : lang;
}

std::string OrchestratorBase::_versioned_prompt(std::string_view base, std::optional<std::string> language) const {
  return versioned_prompt(base, language ? *language : output_language());
}

// Null means either that there is no index yet or that the message has no conversation in it. With
// an account, the lookup is made for that account.
std::shared_ptr<const ThreadInfo> OrchestratorBase::thread_of(Id artifact_id,
                                                             const std::optional<std::string>& account) const {
  auto index = deps_.thread_index();
  if (!index) return nullptr;
  const ThreadInfo* info =
      account ? index->thread_of(artifact_id, std::string_view(*account)) : index->thread_of(artifact_id);
  if (!info) return nullptr;
  // Shares the index's ownership: the conversation views its arrays.
  return std::shared_ptr<const ThreadInfo>(std::move(index), info);
}

// Covers the same tail of the conversation that analysis_window gives, as pairs of id and raw hash
// in window order. Ids without a stored row are left out, so a message that appears, vanishes or
// changes in the window alters the digest's input.
std::string OrchestratorBase::_current_thread_digest(const ThreadInfo& info) const {
  const auto window = internal::analysis_window(info);
  const auto hashes = internal::raw_hashes(deps_.database, window);
  std::vector<MemberPair> pairs;
  for (Id id : window) {
    auto it = hashes.find(id);
    if (it != hashes.end()) pairs.emplace_back(id, it->second);
  }
  return thread_input_digest(pairs);
}

AnalysisRun OrchestratorBase::_run_llm_task(Id anchor_id, AnalysisTask task_type, const std::string& prompt_version,
                                            const Generate& generate, bool force,
                                            const std::optional<std::string>& input_digest) {
  // One read of the model settings serves the lookup and the new row alike.
  const auto current = settings();
  const RunKey key{std::string(task_value(task_type)), current->llm.provider, current->llm.model,
                   current->llm.model_revision, prompt_version};
  const storage::MessageArtifact anchor = deps_.analyses.get_artifact(anchor_id);
  // Without a digest, or with an empty one, the anchor's own raw hash identifies the input.
  const std::string digest = input_digest && !input_digest->empty() ? *input_digest : anchor.raw_sha256;
  return once_per_key(anchor_id, key, digest, force, [&] {
    // The inner lambda ends the lock's scope once the run is stored. Generation then runs
    // unlocked, so a slow model call does not hold up other writers.
    AnalysisRun running = [&] {
      std::lock_guard<std::mutex> guard(deps_.write_lock);
      return deps_.analyses.start_run(storage::WriteLockHeld(guard), anchor, key, digest);
    }();
    Json output;
    try {
      output = generate(anchor);
      encode_analysis_output(output);  // an output that cannot be stored fails the run here
    } catch (const CancelledError&) {
      // Passed on as it is, neither recorded as failed nor wrapped in AnalysisRunError.
      throw;
    } catch (const std::exception&) {
      const auto error = std::current_exception();
      const std::string text = describe_exception(error);
      {
        // The block releases the lock before the throw below. The new error carries the run id and
        // the original exception.
        std::lock_guard<std::mutex> guard(deps_.write_lock);
        deps_.analyses.finish_run(storage::WriteLockHeld(guard), running.id, "failed", nullptr, text);
      }
      throw AnalysisRunError(running.id, text, error);
    }
    std::lock_guard<std::mutex> guard(deps_.write_lock);
    return deps_.analyses.finish_run(storage::WriteLockHeld(guard), running.id, "succeeded", &output);
  });
}

AnalysisRun OrchestratorBase::once_per_key(Id artifact_id, const RunKey& key, const std::string& digest, bool force,
                                           const std::function<AnalysisRun()>& compute) {
  // Every part of the key, each closed by a byte no part holds.
  std::string flight = std::to_string(artifact_id);
  // The separator keeps different keys apart: without it, parts "ab","c" and "a","bc" would both
  // read "abc" and two distinct tasks would share a flight.
  for (const std::string* part : {&key.task_type, &key.provider, &key.model_name, &key.model_revision,
                                  &key.prompt_version, &digest}) {
    flight += '\0';
    flight += *part;
  }
  // The lookup uses the same id, key and digest that make up the flight name, so a cached run
  // answers exactly the request that was joined.
  return flights_->run(
      flight, force, [&] { return deps_.analyses.cached(artifact_id, key, digest); }, compute);
}

namespace internal {

// The last THREAD_SUMMARY_MAX_MEMBERS ids in their existing order. The minimum keeps the start
// inside the list: a conversation shorter than the limit is taken whole.
std::vector<Id> analysis_window(const ThreadInfo& info) {
  const auto& ids = info.member_ids();
  const std::size_t take = std::min<std::size_t>(ids.size(), THREAD_SUMMARY_MAX_MEMBERS);
  return std::vector<Id>(ids.end() - static_cast<std::ptrdiff_t>(take), ids.end());
}

std::map<Id, std::string> raw_hashes(storage::ArchiveDatabase& database, const std::vector<Id>& ids) {
  std::map<Id, std::string> out;
  if (ids.empty()) return out;
  database.initialize();
  auto session = database.session();
  // The ids travel as one JSON array in a single parameter, so the statement text is the same for
  // any number of them and SQLite's limit on bound variables does not apply. Ids without a row are
  // absent from the map.
  auto stmt = session.prepare("SELECT id, raw_sha256 FROM message_artifacts WHERE id IN (SELECT value FROM json_each(?))");
  stmt.bind_all(storage::json_array_of(ids));
  for (const auto& r : stmt.rows()) out.emplace(r.get<Id>(0), r.get<std::string>(1));
  return out;
}

// Fills in just the six selected columns; other fields keep their defaults, so these artifacts do
// not stand in for fully loaded ones.
std::map<Id, storage::MessageArtifact> load_artifacts(storage::ArchiveDatabase& database, const std::vector<Id>& ids) {
  std::map<Id, storage::MessageArtifact> out;
  if (ids.empty()) return out;
  database.initialize();
  auto session = database.session();
  auto stmt = session.prepare(
      "SELECT id, raw_sha256, subject, from_json, sent_at, body_text FROM message_artifacts "
      "WHERE id IN (SELECT value FROM json_each(?))");
  stmt.bind_all(storage::json_array_of(ids));
  for (const auto& r : stmt.rows()) {
    storage::MessageArtifact a;
    a.id = r.get<Id>(0);
    a.raw_sha256 = r.get<std::string>(1);
    a.subject = r.get<std::optional<std::string>>(2);
    a.from_json = r.get<std::string>(3);
    a.sent_at = r.get<std::optional<UtcTime>>(4);
    a.body_text = r.get<std::optional<std::string>>(5);
    out.emplace(a.id, std::move(a));
  }
  return out;
}

// Cuts the seconds off: "2024-05-01 09:30:12" gives "2024-05-01 09:30". No time gives an empty
// string.
std::string minutes_text(const std::optional<UtcTime>& at) {
  if (!at) return "";
  return format_db_time(*at).substr(0, 16);  // "%Y-%m-%d %H:%M"
}

// Missing text, malformed JSON and JSON that is not an object all give nullopt, leaving callers
// one case to handle.
std::optional<Json> parse_object(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// A default-constructed time counts as "not set" and becomes JSON null instead of a misleading
// date.
Json created_at_value(const AnalysisRun& run) {
  if (run.created_at == UtcTime{}) return nullptr;
  return format_iso(run.created_at);
}

}  // namespace internal

}  // namespace brevant::analysis
