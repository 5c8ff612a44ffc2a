#pragma once
// AnalysisService: the only writer of analysis runs (the analysis_runs rows
// that tie an AI result to one immutable message artifact and the exact inputs
// that produced it). Results are cached by the full key (artifact, task type,
// provider, model name, model revision, prompt version, input digest); only a
// succeeded row is a hit, so failed and running rows never block a retry, and
// a forced rerun only adds a newer row. Readers take the newest succeeded row.
//
// Outputs are JSON objects stored with keys sorted at every level, ", " and
// ": " separators and non-ASCII text as is. An output that cannot be encoded
// (not an object, invalid UTF-8, a non-finite number) fails the run: the row
// becomes "failed", never a crash or a half-written value.
//
// Writes expect the caller to hold the runtime's write_lock (the token in
// their signatures); reads take no lock. The service holds no lock of its own
// and never calls the model itself: a runner passed to `run` must be short
// (its result computed before), long model calls use start_run/finish_run.
#include <cstdint>
#include <exception>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/records.h"
#include "storage/write_lock.h"
#include "utils/error.h"
#include "utils/time.h"

namespace brevant::analysis {

struct AnalysisRun {
  storage::Id id = 0;
  storage::Id artifact_id = 0;
  std::string task_type;
  std::string provider;
  std::string model_name;
  std::string model_revision;
  std::string prompt_version;
  std::string input_sha256;
  std::string status;  // "running", "succeeded", "failed"
  std::optional<std::string> output_json;
  std::optional<std::string> error_message;
  UtcTime created_at{};
  std::optional<UtcTime> completed_at;
};

// The five texts of the cache key besides the artifact and the digest.
struct RunKey {
  std::string task_type;
  std::string provider;
  std::string model_name;
  std::string model_revision;
  std::string prompt_version;
};

// A run failed; its row holds the same text. `cause` is the runner's error.
class AnalysisRunError : public RuntimeError {
 public:
  AnalysisRunError(storage::Id run_id, std::string message, std::exception_ptr cause)
      : RuntimeError(std::move(message)), run_id_(run_id), cause_(std::move(cause)) {}
  const char* type_name() const noexcept override { return "AnalysisRunError"; }
  storage::Id run_id() const noexcept { return run_id_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }
  // What failed, for a message: this run's text, or, when it failed because
  // a run it depends on failed (a group summary's batch), that run's own
  // text, so the message names one error type and not the chain.
  std::string reason() const;

 private:
  storage::Id run_id_;
  std::exception_ptr cause_;
};

// The output JSON text as stored (sorted keys, ", " and ": ", non-ASCII as
// is). Throws ValueError when the value cannot be stored.
std::string encode_analysis_output(const nlohmann::ordered_json& output);

class AnalysisService {
 public:
  using Runner = std::function<nlohmann::ordered_json(const storage::MessageArtifact&)>;

  explicit AnalysisService(storage::ArchiveDatabase& database, const Clock& clock = SystemClock::instance());

  // The cached run, or a new one: running row, runner, final row. The digest
  // is `input_digest` when given and not empty, else the raw_sha256. Throws
  // ValueError "邮件档案不存在: <id>" (nothing written), AnalysisRunError
  // (the failed row written); a cancellation is recorded, then raised again.
  AnalysisRun run(const storage::WriteLockHeld& held, storage::Id artifact_id, const RunKey& key,
                  const Runner& runner, bool force = false, const std::optional<std::string>& input_digest = {});

  // The split path: a running row now, the final state after the model call.
  AnalysisRun start_run(const storage::WriteLockHeld& held, const storage::MessageArtifact& artifact,
                        const RunKey& key, const std::string& input_digest);
  // `output` null: no output. Throws RuntimeError "AI 分析运行记录不存在".
  AnalysisRun finish_run(const storage::WriteLockHeld& held, storage::Id run_id, const std::string& status,
                         const nlohmann::ordered_json* output = nullptr,
                         const std::optional<std::string>& error = std::nullopt);

  std::optional<AnalysisRun> cached(storage::Id artifact_id, const RunKey& key, const std::string& input_digest);
  AnalysisRun record_success(const storage::WriteLockHeld& held, storage::Id artifact_id, const RunKey& key,
                             const std::string& input_digest, const nlohmann::ordered_json& output);
  AnalysisRun record_failure(const storage::WriteLockHeld& held, storage::Id artifact_id, const RunKey& key,
                             const std::string& input_digest, const std::string& error);
  // A user's correction: the newest succeeded classification from now on.
  AnalysisRun record_user_classification(const storage::WriteLockHeld& held, storage::Id artifact_id,
                                         const std::string& category);

  // Newest first; an empty task type means all tasks.
  std::vector<AnalysisRun> list(storage::Id artifact_id, const std::string& task_type = "");
  // The newest run (highest id) of the artifact with that task type, status
  // and input digest, whatever its provider, model and prompt version.
  // Nothing for a missing artifact.
  std::optional<AnalysisRun> latest(storage::Id artifact_id, const std::string& task_type, const std::string& status,
                                    const std::string& input_digest);
  // Succeeded runs of the task anchored on any of the artifacts, newest
  // first; at most `limit` when given.
  std::vector<AnalysisRun> succeeded_runs(const std::vector<storage::Id>& artifact_ids, const std::string& task_type,
                                          std::optional<std::int64_t> limit = std::nullopt);
  // Keeps the `keep` newest rows of the task (any status); returns how many went.
  std::int64_t prune(const storage::WriteLockHeld& held, storage::Id artifact_id, const std::string& task_type,
                     std::int64_t keep);
  // Deletes only a selection_translation row of that artifact.
  bool delete_selection_run(const storage::WriteLockHeld& held, storage::Id run_id, storage::Id artifact_id);

  // Start-up recovery: every running row becomes failed.
  static std::int64_t recover_interrupted(storage::ArchiveDatabase& database,
                                          const Clock& clock = SystemClock::instance());

  // Throws ValueError "邮件档案不存在: <id>".
  storage::MessageArtifact get_artifact(storage::Id artifact_id);

 private:
  AnalysisRun insert(storage::Id artifact_id, const RunKey& key, const std::string& digest,
                     const std::string& status, const std::optional<std::string>& output,
                     const std::optional<std::string>& error, bool completed);
  AnalysisRun read(storage::Session& session, storage::Id run_id);

  storage::ArchiveDatabase& database_;
  const Clock& clock_;
};

}  // namespace brevant::analysis
