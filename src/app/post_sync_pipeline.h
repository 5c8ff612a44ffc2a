#pragma once
// What follows every synchronisation, in the background: the newly archived
// messages are classified (rules first, the model as fallback), new inbox
// mail is announced (app/new_mail_notifications.h), and, when the model
// server answers, automatic summaries and thread analyses are made.
//
// Runs are strictly one after another in order of arrival (a serial
// executor; direct process() calls also take the run mutex). Model calls run
// outside write_lock; every write of a run (analysis runs, notification
// records) takes write_lock for the write alone. Nothing of a run is kept
// besides analysis runs and notification records, so a run cut short is
// completed by later runs, manual classification or the enrichment job.
#include <cstdint>
#include <filesystem>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/classification_rules.h"
#include "app/new_mail_notifications.h"
#include "remote/mailbox_sync.h"
#include "storage/records.h"

namespace brevant::llm {
class LMStudioClient;
}
namespace brevant::tasks {
class SerialExecutor;
}

namespace brevant::app {

class ArchiveRuntime;

struct PipelineReport {
  std::int64_t classified = 0;
  std::int64_t inconclusive = 0;
  std::int64_t notified = 0;
  std::int64_t failed = 0;
  std::int64_t summarized = 0;
  std::int64_t threads_summarized = 0;
  friend bool operator==(const PipelineReport&, const PipelineReport&) = default;
};

// A (message, account) pair to announce; no account: any inbox holding it.
struct NotifyTarget {
  storage::Id artifact_id = 0;
  std::optional<std::string> account;
};

// The automatic summaries and thread analyses, made by the AI orchestrator.
// Failures throw (the pipeline logs them and goes on); a ValueError from
// summarize_thread means the message takes part in no conversation.
class PipelineEnricher {
 public:
  virtual ~PipelineEnricher() = default;
  virtual void summarize_message(storage::Id artifact_id) = 0;
  virtual void summarize_thread(storage::Id anchor_id, const std::optional<std::string>& account) = 0;
};

struct PipelineOptions {
  std::shared_ptr<notifiers::NotificationManager> manager;  // null: the pipeline's own
  std::shared_ptr<llm::LMStudioClient> prompt_client;        // null: one over the runtime's gateway
  std::shared_ptr<PipelineEnricher> enricher;               // null: no enrichment
};

struct ClassifyMissingResult {
  bool enabled = false;
  std::int64_t candidates = 0;
  std::int64_t classified = 0;
  std::int64_t inconclusive = 0;
};

class PostSyncPipeline {
 public:
  explicit PostSyncPipeline(ArchiveRuntime& runtime, PipelineOptions options = {});
  ~PostSyncPipeline();  // close()
  PostSyncPipeline(const PostSyncPipeline&) = delete;
  PostSyncPipeline& operator=(const PostSyncPipeline&) = delete;

  // Starts a run after the ones already queued and returns it; none when
  // there is nothing to do (no messages, no targets, no reconciliation) or
  // after close(). The run's errors are logged, never rethrown.
  std::optional<std::shared_future<PipelineReport>> spawn(
      std::vector<remote::SyncedIngest> new_messages, std::optional<std::vector<storage::Id>> notify_ids = {},
      std::optional<std::vector<NotifyTarget>> notify_targets = {}, bool reconcile_notifications = false);

  // One whole run. Targets: `notify_targets` when given (even empty), else
  // `notify_ids`, else the new messages in an inbox. `notify` false: classify
  // only.
  PipelineReport process(const std::vector<remote::SyncedIngest>& new_messages, bool notify = true,
                         const std::optional<std::vector<storage::Id>>& notify_ids = {},
                         const std::optional<std::vector<NotifyTarget>>& notify_targets = {},
                         bool reconcile_notifications = false);

  // Waits for every spawned run still queued or running.
  void wait_pending();
  // wait_pending, then drops the own notification manager; no spawn after it.
  void close();

  // Manual classification of what has no succeeded classification yet,
  // highest id first. RuleSetError for an invalid rules file.
  ClassifyMissingResult classify_missing(std::int64_t limit, bool force = false);
  std::int64_t classify_missing_candidates();
  // Messages without a summary whose importance reaches the automatic
  // summary threshold, highest id first; `limit` bounds the scan.
  std::vector<storage::Id> summary_backfill_candidates(std::int64_t limit);

  std::filesystem::path ruleset_path() const;
  // None without a file; RuleSetError when invalid.
  std::optional<analysis::ClassificationRuleSet> load_ruleset() const;

 private:
  enum class Classified { outcome, inconclusive, write_failed };
  struct Classification {
    Classified kind = Classified::inconclusive;
    std::optional<analysis::ClassificationOutcome> outcome;
  };
  Classification classify(const analysis::ClassificationRuleSet& rules, const storage::MessageArtifact& message,
                          bool force);
  std::optional<analysis::ClassificationOutcome> stored_outcome(storage::Id artifact_id,
                                                                const std::optional<analysis::ClassificationRuleSet>& rules);
  std::pair<std::int64_t, std::int64_t> enrich(const std::vector<std::pair<storage::Id, std::optional<std::string>>>& targets,
                                               const std::map<storage::Id, std::optional<analysis::ClassificationOutcome>>& outcomes);

  ArchiveRuntime& runtime_;
  PipelineOptions options_;
  NewMailNotifications notifications_;
  std::mutex run_mutex_;  // one run at a time
  std::mutex spawn_mutex_;
  std::list<std::shared_future<PipelineReport>> in_flight_;
  bool closed_ = false;
  std::unique_ptr<tasks::SerialExecutor> executor_;
};

}  // namespace brevant::app
