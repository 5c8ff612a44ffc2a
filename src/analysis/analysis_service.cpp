/*
 * Turns AI results into rows of analysis_runs and reads them back as AnalysisRun values. A row is
 * born either "running", through start_run, and is settled later by an UPDATE, or already
 * finished, through record_success and record_failure; both ways go through insert. Output passes
 * encode_analysis_output before it reaches a statement, so a refused value leaves the row as it
 * was. Newest means highest id throughout, not latest time. The methods share only the database
 * and the clock, and open a session per call, so state between start_run and finish_run lives in
 * the row alone.
 */
#include "analysis/analysis_service.h"

#include <algorithm>
#include <cmath>

#include "analysis/analysis_recovery.h"
#include "analysis/analysis_tasks.h"
#include "storage/condition.h"
#include "storage/writers.h"
#include "utils/json.h"
#include "utils/unicode.h"

namespace brevant::analysis {

using json::Json;
using storage::Id;

namespace {

// Reads columns by position, so the SELECT lists in this file must keep this same order of
// thirteen columns. A column added in the middle of one list would shift the values after it into
// the wrong fields.
AnalysisRun row_to_run(const storage::Row& r) {
  AnalysisRun run;
  run.id = r.get<Id>(0);
  run.artifact_id = r.get<Id>(1);
  run.task_type = r.get<std::string>(2);
  run.provider = r.get<std::string>(3);
  run.model_name = r.get<std::string>(4);
  run.model_revision = r.get<std::string>(5);
  run.prompt_version = r.get<std::string>(6);
  run.input_sha256 = r.get<std::string>(7);
  run.status = r.get<std::string>(8);
  run.output_json = r.get<std::optional<std::string>>(9);
  run.error_message = r.get<std::optional<std::string>>(10);
  run.created_at = r.get<UtcTime>(11);
  run.completed_at = r.get<std::optional<UtcTime>>(12);
  return run;
}

// Keys sorted by code point (UTF-8 byte order) at every level; refuses what
// cannot be stored as JSON text, and nesting past the bound every JSON reader
// applies (so the copy's recursion stays bounded whatever built the value).
Json sorted_copy(const Json& v, std::size_t depth = 0) {
  // Only objects and arrays count towards the depth, and the outermost one is level 1: exactly
  // MAX_DEPTH nested levels pass and one more throws. Depth is passed by value, so siblings don't
  // add to each other's count.
  if (v.is_structured() && ++depth > json::MAX_DEPTH) throw ValueError("分析输出嵌套过深");
  if (v.is_object()) {
    // Pointers into v avoid copying whole subtrees just to sort them; they stay valid because v is
    // not changed here.
    std::vector<std::pair<std::string, const Json*>> items;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!unicode::is_valid_utf8(it.key())) throw ValueError("分析输出的键不是有效的 UTF-8 文本");
      items.emplace_back(it.key(), &it.value());
    }
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Json keeps insertion order, so filling the new object in sorted order is what fixes the
    // order of the text. For example {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
    // Arrays keep their order, as it carries meaning.
    Json out = Json::object();
    for (const auto& [k, val] : items) out[k] = sorted_copy(*val, depth);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(sorted_copy(item, depth));
    return out;
  }
  if (v.is_string() && !unicode::is_valid_utf8(v.get_ref<const std::string&>()))
    throw ValueError("分析输出含无效的 UTF-8 文本");
  // JSON has no form for NaN or infinity, and the library would write null in their place, so the
  // number would be lost without an error.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) throw ValueError("分析输出含非有限数值");
  if (v.is_binary() || v.is_discarded()) throw ValueError("分析输出含无法编码的值");
  return v;
}

std::string describe_failure(const std::exception_ptr& error) { return describe_exception(error); }

[[noreturn]] void missing_artifact(Id id) { throw ValueError("邮件档案不存在: " + std::to_string(id)); }

}  // namespace

std::string encode_analysis_output(const Json& output) {
  if (!output.is_object()) throw ValueError("分析输出必须是 JSON 对象");
  return json::dump_stored(sorted_copy(output));
}

AnalysisService::AnalysisService(storage::ArchiveDatabase& database, const Clock& clock)
    : database_(database), clock_(clock) {}

// Also the entry step for most public methods: it initialises the database and proves the artifact
// exists before anything is written. insert does neither, so its callers must have initialised the
// database first.
storage::MessageArtifact AnalysisService::get_artifact(Id artifact_id) {
  database_.initialize();
  auto session = database_.session();
  auto found = storage::find_artifact(session, artifact_id);
  if (!found) missing_artifact(artifact_id);
  return std::move(*found);
}

// Works on the caller's session so that it sees a row written in a transaction that is still open.
// Callers read before they commit, and so return the row exactly as their own write left it.
AnalysisRun AnalysisService::read(storage::Session& session, Id run_id) {
  auto stmt = session.prepare(
      "SELECT id, artifact_id, task_type, provider, model_name, model_revision, prompt_version, input_sha256, "
      "status, output_json, error_message, created_at, completed_at FROM analysis_runs WHERE id = ?");
  stmt.bind_all(run_id);
  for (const auto& r : stmt.rows()) return row_to_run(r);
  throw RuntimeError("AI 分析运行记录不存在");
}

AnalysisRun AnalysisService::insert(Id artifact_id, const RunKey& key, const std::string& digest,
                                    const std::string& status, const std::optional<std::string>& output,
                                    const std::optional<std::string>& error, bool completed) {
  auto session = database_.session();
  auto tx = session.begin_write();
  // Stays NULL for a running row; finish_run, run or the start-up recovery fills it in later.
  std::optional<std::string> completed_at;
  if (completed) completed_at = format_db_time(clock_.now());
  session.execute(
      "INSERT INTO analysis_runs (artifact_id, task_type, provider, model_name, model_revision, prompt_version, "
      "input_sha256, status, output_json, error_message, completed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      artifact_id, key.task_type, key.provider, key.model_name, key.model_revision, key.prompt_version, digest, status,
      output, error, completed_at);
  const Id id = session.last_insert_rowid();
  // The INSERT names no created_at, so reading the row back is how the caller gets the value the
  // table supplied.
  AnalysisRun run = read(session, id);
  tx.commit();
  return run;
}

// Follows nested AnalysisRunError causes down to the innermost one and returns its text. If run 8
// failed because run 5 failed on a timeout, the error of run 8 gives the timeout text of run 5. A
// cause of another type, or none, ends the walk with this error's own message. The null test is
// needed because rethrowing an empty exception_ptr is undefined.
std::string AnalysisRunError::reason() const {
  if (cause_) {
    try {
      std::rethrow_exception(cause_);
    } catch (const AnalysisRunError& inner) {
      return inner.reason();
    } catch (...) {
    }
  }
  return message();
}

// Uses separate transactions for the running row and the final one, so none is open while the
// runner works. The running row is committed first; if the process dies inside the runner, that
// row remains for recovery to settle.
AnalysisRun AnalysisService::run(const storage::WriteLockHeld& held, Id artifact_id, const RunKey& key,
                                 const Runner& runner, bool force, const std::optional<std::string>& input_digest) {
  const storage::MessageArtifact artifact = get_artifact(artifact_id);
  // Settled once, before the lookup, so that the cache search and the new row use the same digest.
  // Were an empty digest passed on to cached, it would be compared as it stands and miss the rows
  // stored under raw_sha256.
  const std::string digest = input_digest && !input_digest->empty() ? *input_digest : artifact.raw_sha256;
  if (!force) {
    if (auto hit = cached(artifact_id, key, digest)) return std::move(*hit);
  }
  AnalysisRun running = start_run(held, artifact, key, digest);
  std::string encoded;
  try {
    // Encoding sits inside the try so that output which cannot be stored fails the run just as a
    // throwing runner does.
    encoded = encode_analysis_output(runner(artifact));
  } catch (...) {
    // Held in a variable because it is needed three times: for the stored text, for the type test
    // below and as the cause of the new error.
    auto error = std::current_exception();
    const std::string text = describe_failure(error);
    finish_run(held, running.id, "failed", nullptr, text);
    // Rethrowing is the way to ask an exception_ptr for its type. A cancellation leaves here
    // unchanged so callers can still catch it as such; other errors are swallowed by the inner
    // catch and wrapped below with the run id.
    try {
      std::rethrow_exception(error);
    } catch (const CancelledError&) {
      throw;
    } catch (...) {
    }
    throw AnalysisRunError(running.id, text, error);
  }
  auto session = database_.session();
  auto tx = session.begin_write();
  // Written directly and not through finish_run, which takes a Json value and would sort and
  // encode the output a second time.
  session.execute("UPDATE analysis_runs SET status = 'succeeded', output_json = ?, error_message = NULL, "
                  "completed_at = ? WHERE id = ?",
                  encoded, format_db_time(clock_.now()), running.id);
  AnalysisRun done = read(session, running.id);
  tx.commit();
  return done;
}

AnalysisRun AnalysisService::start_run(const storage::WriteLockHeld&, const storage::MessageArtifact& artifact,
                                       const RunKey& key, const std::string& input_digest) {
  // Same fallback as in run, repeated for callers that start here: an empty digest is stored as
  // raw_sha256, so a later lookup must use that value too.
  const std::string digest = input_digest.empty() ? artifact.raw_sha256 : input_digest;
  database_.initialize();
  return insert(artifact.id, key, digest, "running", std::nullopt, std::nullopt, false);
}

AnalysisRun AnalysisService::finish_run(const storage::WriteLockHeld&, Id run_id, const std::string& status,
                                        const Json* output, const std::optional<std::string>& error) {
  std::optional<std::string> encoded;
  // Encoded before the transaction opens. If this throws, the row is still "running" and the
  // caller can finish it as "failed" with an error text.
  if (output) encoded = encode_analysis_output(*output);
  database_.initialize();
  auto session = database_.session();
  auto tx = session.begin_write();
  session.execute("UPDATE analysis_runs SET status = ?, output_json = ?, error_message = ?, completed_at = ? "
                  "WHERE id = ?",
                  status, encoded, error, format_db_time(clock_.now()), run_id);
  // An UPDATE that matches no row is not an SQL error, so an unknown id shows only in this count.
  if (session.changes() == 0) throw RuntimeError("AI 分析运行记录不存在");
  AnalysisRun done = read(session, run_id);
  tx.commit();
  return done;
}

// With succeeded rows 5 and 7 and a failed row 9 under one key, this returns row 7. The digest is
// compared as given, with no fallback for an empty one.
std::optional<AnalysisRun> AnalysisService::cached(Id artifact_id, const RunKey& key, const std::string& input_digest) {
  get_artifact(artifact_id);
  auto session = database_.session();
  auto stmt = session.prepare(
      "SELECT id, artifact_id, task_type, provider, model_name, model_revision, prompt_version, input_sha256, "
      "status, output_json, error_message, created_at, completed_at FROM analysis_runs "
      "WHERE artifact_id = ? AND task_type = ? AND provider = ? AND model_name = ? AND model_revision = ? "
      "AND prompt_version = ? AND input_sha256 = ? AND status = 'succeeded' ORDER BY id DESC LIMIT 1");
  stmt.bind_all(artifact_id, key.task_type, key.provider, key.model_name, key.model_revision, key.prompt_version,
                input_digest);
  for (const auto& r : stmt.rows()) return row_to_run(r);
  return std::nullopt;
}

// Adds a finished row in one insert, without looking in the cache, so repeated calls with the same
// key add further rows. The output is encoded first; if it is refused, no row is written.
AnalysisRun AnalysisService::record_success(const storage::WriteLockHeld&, Id artifact_id, const RunKey& key,
                                            const std::string& input_digest, const Json& output) {
  get_artifact(artifact_id);
  const std::string encoded = encode_analysis_output(output);
  return insert(artifact_id, key, input_digest, "succeeded", encoded, std::nullopt, true);
}

AnalysisRun AnalysisService::record_failure(const storage::WriteLockHeld&, Id artifact_id, const RunKey& key,
                                            const std::string& input_digest, const std::string& error) {
  get_artifact(artifact_id);
  return insert(artifact_id, key, input_digest, "failed", std::nullopt, error, true);
}

// The correction wins by having the highest id, not by a special rule: latest ignores the provider
// and so finds it under raw_sha256. A cached lookup with a model's own key still returns that
// model's row, as provider "user" is part of the key here.
AnalysisRun AnalysisService::record_user_classification(const storage::WriteLockHeld& held, Id artifact_id,
                                                        const std::string& category) {
  const auto artifact = get_artifact(artifact_id);
  Json output = {{"category", category},
                 {"confidence", 1.0},
                 {"match_type", "user"},
                 {"matched_patterns", Json::array()},
                 {"llm_reason", ""}};
  RunKey key{std::string(task_value(AnalysisTask::CLASSIFICATION)), "user", "user", "manual",
             USER_CORRECTION_PROMPT_VERSION};
  return record_success(held, artifact_id, key, artifact.raw_sha256, output);
}

std::vector<AnalysisRun> AnalysisService::list(Id artifact_id, const std::string& task_type) {
  get_artifact(artifact_id);
  auto session = database_.session();
  auto stmt = session.prepare(
      "SELECT id, artifact_id, task_type, provider, model_name, model_revision, prompt_version, input_sha256, "
      "status, output_json, error_message, created_at, completed_at FROM analysis_runs "
      "WHERE artifact_id = ? AND (? = '' OR task_type = ?) ORDER BY id DESC");
  // The task type is bound twice: an empty one makes the first test true for all rows, any other
  // leaves the choice to the second.
  stmt.bind_all(artifact_id, task_type, task_type);
  std::vector<AnalysisRun> out;
  for (const auto& r : stmt.rows()) out.push_back(row_to_run(r));
  return out;
}

std::optional<AnalysisRun> AnalysisService::latest(Id artifact_id, const std::string& task_type,
                                                   const std::string& status, const std::string& input_digest) {
  // Initialises the database itself because it does not go through get_artifact, which would throw
  // for a missing artifact.
  database_.initialize();
  auto session = database_.session();
  auto stmt = session.prepare(
      "SELECT id, artifact_id, task_type, provider, model_name, model_revision, prompt_version, input_sha256, "
      "status, output_json, error_message, created_at, completed_at FROM analysis_runs "
      "WHERE artifact_id = ? AND task_type = ? AND status = ? AND input_sha256 = ? ORDER BY id DESC LIMIT 1");
  stmt.bind_all(artifact_id, task_type, status, input_digest);
  for (const auto& r : stmt.rows()) return row_to_run(r);
  return std::nullopt;
}

std::vector<AnalysisRun> AnalysisService::succeeded_runs(const std::vector<Id>& artifact_ids,
                                                         const std::string& task_type,
                                                         std::optional<std::int64_t> limit) {
  std::vector<AnalysisRun> out;
  if (artifact_ids.empty()) return out;
  database_.initialize();
  auto session = database_.session();
  auto stmt = session.prepare(
      "SELECT id, artifact_id, task_type, provider, model_name, model_revision, prompt_version, input_sha256, "
      "status, output_json, error_message, created_at, completed_at FROM analysis_runs "
      "WHERE artifact_id IN (SELECT value FROM json_each(?)) AND task_type = ? AND status = 'succeeded' "
      "ORDER BY id DESC LIMIT ?");
  // The ids travel as one JSON array, so the statement text stays the same for any number of them,
  // and a repeated id does not repeat rows. SQLite reads LIMIT -1 as no limit. The limit covers
  // all artifacts together: with runs 10 and 11 on one and 12 on another, a limit of 2 gives 12
  // and 11.
  stmt.bind_all(storage::json_array_of(artifact_ids), task_type, limit.value_or(-1));
  for (const auto& r : stmt.rows()) out.push_back(row_to_run(r));
  return out;
}

std::int64_t AnalysisService::prune(const storage::WriteLockHeld&, Id artifact_id, const std::string& task_type,
                                    std::int64_t keep) {
  get_artifact(artifact_id);
  auto session = database_.session();
  auto tx = session.begin_write();
  // With rows 4, 6 and 9 and keep 2, row 4 goes and the result is 1. Failed and running rows take
  // up places too, so a succeeded row can go while newer failed ones stay. A negative keep is
  // raised to 0, which deletes all rows of the task; passed on as it is, SQLite would take it as
  // no limit and delete none.
  session.execute(
      "DELETE FROM analysis_runs WHERE artifact_id = ? AND task_type = ? AND id NOT IN ("
      "SELECT id FROM analysis_runs WHERE artifact_id = ? AND task_type = ? ORDER BY id DESC LIMIT ?)",
      artifact_id, task_type, artifact_id, task_type, std::max<std::int64_t>(keep, 0));
  const std::int64_t deleted = session.changes();
  tx.commit();
  return deleted;
}

bool AnalysisService::delete_selection_run(const storage::WriteLockHeld&, Id run_id, Id artifact_id) {
  database_.initialize();
  auto session = database_.session();
  auto tx = session.begin_write();
  // All three conditions must match, so an id that belongs to another artifact or another task
  // deletes nothing and gives false, the same answer as for an unknown id.
  session.execute("DELETE FROM analysis_runs WHERE id = ? AND artifact_id = ? AND task_type = ?", run_id, artifact_id,
                  std::string(task_value(AnalysisTask::SELECTION_TRANSLATION)));
  const bool deleted = session.changes() > 0;
  tx.commit();
  return deleted;
}

std::int64_t AnalysisService::recover_interrupted(storage::ArchiveDatabase& database, const Clock& clock) {
  return recover_interrupted_analysis_runs(database, clock);
}

}  // namespace brevant::analysis
