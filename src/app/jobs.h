#pragma once
// The background job slots of the single-writer service: one sync job and
// one re-derivation job at a time (a new start replaces the finished one),
// the newest ENRICH_JOB_HISTORY enrichment jobs, and any number of follow-up
// syncs after remote moves. Jobs live in memory only; a restart forgets them
// and the runtime's start-up recovery settles what a stop cut off.
//
// Each job runs on a tracked thread with a stop token; nothing is detached.
// A record has its own mutex: its runner writes it, pollers take snapshots,
// so a poll never sees a torn payload. "cancelled" is reached only through
// close(). Serialisation of archive work comes from the runtime's locks:
// each account pass and each follow-up holds sync_activity_lock, each write
// transaction write_lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/account_registry.h"
#include "archive/mime_parser.h"
#include "storage/records.h"
#include "utils/error.h"

namespace brevant::app {

class ArchiveRuntime;

inline constexpr std::int64_t RETENTION_PRUNE_BATCH_SIZE = 5000;
inline constexpr std::size_t ENRICH_JOB_HISTORY = 10;
inline constexpr std::int64_t REPARSE_BATCH_SIZE = 50;
// Items of an enrichment job in work at once, whatever llm.max_concurrent says.
inline constexpr std::int64_t ENRICH_MAX_WIDTH = 8;

inline constexpr const char* JOB_RUNNING = "running";
inline constexpr const char* JOB_SUCCEEDED = "succeeded";
inline constexpr const char* JOB_FAILED = "failed";
inline constexpr const char* JOB_CANCELLED = "cancelled";

inline constexpr const char* kSyncRunningMessage = "已有同步任务进行中";
inline constexpr const char* kNoEnabledAccountMessage = "没有已启用的邮箱账户";
inline constexpr const char* kEnrichRunningMessage = "已有富化任务进行中";
inline constexpr const char* kReparseRunningMessage = "已有重派生任务进行中";
inline constexpr const char* kEnrichModelOfflineMessage = "LM Studio 离线，富化任务未启动";

// 16 lower-case hex characters from the CSPRNG.
std::string new_job_id();

struct MailboxDetail {
  std::string name;
  std::string uid_validity;
  std::int64_t start_uid = 0;
  std::int64_t end_uid = 0;
  std::int64_t fetched_count = 0;
  std::int64_t run_id = 0;
  std::int64_t skipped_blocked = 0;
  std::int64_t skipped_oversized = 0;
  std::int64_t skipped_expired = 0;
  // UIDs the server listed but never delivered, passed by the cursor.
  std::int64_t skipped_unreadable = 0;
};

struct AccountOutcome {
  std::string email;  // as registered
  std::string label;
  // "succeeded", or "partial": some mailboxes failed (the pass's failure is
  // in account_errors; the ones listed here were synced), or pruning failed.
  std::string status;
  std::int64_t fetched = 0;
  std::int64_t skipped_blocked = 0;
  std::int64_t skipped_oversized = 0;
  std::int64_t skipped_expired = 0;
  std::int64_t skipped_unreadable = 0;
  std::int64_t pruned_expired = 0;
  std::optional<std::string> prune_error;
  std::vector<MailboxDetail> mailboxes;
};

struct AccountFailure {
  std::string email;
  std::optional<std::string> stage;  // "retention_prune" for a pruning failure
  std::string error;                 // "TypeName: message"
};

struct SyncJobResult {
  // Every account whose pass synced something, failed mailboxes or not.
  std::vector<AccountOutcome> accounts;
  std::vector<AccountFailure> account_errors;
  std::vector<MailboxDetail> mailboxes;
  std::int64_t new_message_count = 0;
  std::int64_t skipped_blocked_total = 0;
  std::int64_t skipped_oversized_total = 0;
  std::int64_t skipped_expired_total = 0;
  std::int64_t skipped_unreadable_total = 0;
  std::int64_t pruned_expired_total = 0;
};

// A sync job's fields, in payload order.
struct SyncJobState {
  std::string job_id;
  std::string status = JOB_RUNNING;
  std::optional<std::string> current_account;
  std::optional<std::string> current_mailbox;
  std::int64_t completed_mailboxes = 0;
  std::int64_t total_mailboxes = 0;
  std::int64_t fetched_total = 0;
  std::int64_t skipped_blocked = 0;
  std::int64_t skipped_oversized = 0;
  std::int64_t skipped_expired = 0;
  std::int64_t skipped_unreadable = 0;
  std::optional<std::string> error;
  std::optional<SyncJobResult> result;
};

// The poll answer: the thirteen keys in order, absent values as null (compact
// JSON text, non-ASCII as is).
std::string sync_job_payload(const SyncJobState& state);

// One job's record: its fields behind its own mutex. Only its runner writes
// them; pollers take consistent copies, so a poll never sees a torn payload.
template <class State>
class JobRecord {
 public:
  explicit JobRecord(std::string job_id) : job_id_(std::move(job_id)) { state_.job_id = job_id_; }
  JobRecord(const JobRecord&) = delete;
  JobRecord& operator=(const JobRecord&) = delete;
  const std::string& job_id() const noexcept { return job_id_; }
  State snapshot() const {
    std::lock_guard guard(mutex_);
    return state_;
  }
  bool running() const {
    std::lock_guard guard(mutex_);
    return state_.status == JOB_RUNNING;
  }

 private:
  friend class JobManager;
  template <class F>
  void update(F&& change) {
    std::lock_guard guard(mutex_);
    change(state_);
  }
  const std::string job_id_;
  mutable std::mutex mutex_;
  State state_;
  std::jthread runner_;  // never part of a payload
};

class SyncJob final : public JobRecord<SyncJobState> {
 public:
  using JobRecord::JobRecord;
  std::string payload() const { return sync_job_payload(snapshot()); }
};

struct EnrichmentJobResult {
  std::int64_t summarized = 0;          // message items that succeeded
  std::int64_t threads_summarized = 0;  // conversation items that succeeded
  std::int64_t failed = 0;              // the job's `failed`
};

// An enrichment job's fields, in payload order.
struct EnrichmentJobState {
  std::string job_id;
  std::string status = JOB_RUNNING;
  std::int64_t total = 0;      // messages plus conversations selected
  std::int64_t completed = 0;  // items ended, whatever their outcome
  std::int64_t failed = 0;     // items whose model run failed
  std::optional<std::string> error;
  std::optional<EnrichmentJobResult> result;  // set on success
};

// The seven keys in order, absent values as null.
std::string enrichment_job_payload(const EnrichmentJobState& state);

class EnrichmentJob final : public JobRecord<EnrichmentJobState> {
 public:
  using JobRecord::JobRecord;
  std::string payload() const { return enrichment_job_payload(snapshot()); }
};

// A re-derivation job's fields, in payload order. It has no result.
struct ReparseJobState {
  std::string job_id;
  std::string status = JOB_RUNNING;
  std::int64_t total = 0;      // artifacts of another parser version when it began
  std::int64_t processed = 0;  // artifacts handled
  std::int64_t updated = 0;    // artifacts whose derived values changed
  std::int64_t failed = 0;     // artifacts whose raw message could not be read or parsed
  std::optional<std::string> error;
};

// The seven keys in order, absent values as null.
std::string reparse_job_payload(const ReparseJobState& state);

class ReparseJob final : public JobRecord<ReparseJobState> {
 public:
  using JobRecord::JobRecord;
  std::string payload() const { return reparse_job_payload(snapshot()); }
};

// A re-derivation work item and its parse outcome.
struct ReparseCandidate {
  storage::Id artifact_id = 0;
  std::string raw_key;  // relative key of the raw blob
};
struct ReparseOutcome {
  storage::Id artifact_id = 0;
  std::optional<archive::ParsedMessage> parsed;
  std::optional<std::string> error;  // "blob: ..." or "TypeName: message"
};

// Set once a follow-up has ended, however it ended; a caller may wait for it
// for a while and then go on without it.
class FollowupSignal {
 public:
  void set();
  bool done() const;
  // True when it ended within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  bool done_ = false;
};

class JobManager {
 public:
  // The runtime outlives the manager (it owns it).
  explicit JobManager(ArchiveRuntime& runtime);
  ~JobManager();  // close()
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  // The slot's job; none when empty or when `job_id` names another job.
  std::shared_ptr<SyncJob> sync_job(std::optional<std::string> job_id = std::nullopt) const;
  // RuntimeError "已有同步任务进行中" while the slot's job runs; else a new
  // job replaces the slot's and its runner starts. Check, replacement and
  // start happen under one lock, so two starts never both pass.
  std::shared_ptr<SyncJob> start_sync_job();

  // Without an id: the newest kept enrichment job; with one: that kept job.
  std::shared_ptr<EnrichmentJob> enrich_job(std::optional<std::string> job_id = std::nullopt) const;
  // RuntimeError "已有富化任务进行中" while any kept enrichment job runs; else
  // a new job becomes the newest kept, the oldest are dropped down to
  // ENRICH_JOB_HISTORY, and its runner starts. `limit` bounds both the scan
  // for messages and the number of conversations; `force` runs the model
  // again even where a result for the same input exists.
  std::shared_ptr<EnrichmentJob> start_enrich_job(std::int64_t limit = 50, bool force = false);

  // As sync_job, over the re-derivation slot.
  std::shared_ptr<ReparseJob> reparse_job(std::optional<std::string> job_id = std::nullopt) const;
  // RuntimeError "已有重派生任务进行中" while the slot's job runs; else a new
  // job replaces it and its runner starts.
  std::shared_ptr<ReparseJob> start_reparse_job();

  // The next at most `limit` artifacts "parsed" by another parser version
  // with an id above `last_id`, ascending, with their raw blob's key.
  std::vector<ReparseCandidate> reparse_candidates(storage::Id last_id, std::int64_t limit);
  // Reads and parses each item's raw bytes, outside any lock; outcomes in
  // the items' order. Never throws for a bad blob or message.
  std::vector<ReparseOutcome> parse_blobs(const std::vector<ReparseCandidate>& rows);

  // Starts a sync of each destination mailbox of the succeeded moves among
  // `operations` (ids of remote_mutations rows), tracked until it ends.
  // False when none of them succeeded (nothing starts).
  bool spawn_move_followup(const std::vector<storage::Id>& operations);
  // The same, answering the started follow-up's signal (null when none
  // started), for a caller that waits a bounded time for it.
  std::shared_ptr<const FollowupSignal> start_move_followup(const std::vector<storage::Id>& operations);
  // Follow-ups still running.
  std::size_t followups_running() const;

  // Removes the account's locations whose internal date lies before its
  // retention window, in batches of RETENTION_PRUNE_BATCH_SIZE, each one
  // write_lock transaction, blob files removed after each commit. Answers the
  // count; 0 for retention_days 0. Locations without a date are never pruned.
  std::int64_t prune_expired(const AccountEntry& account, std::stop_token stop = {});

  // Asks every running job and follow-up to stop, then awaits the kept
  // enrichment jobs (oldest first), the sync job, the re-derivation job and
  // the follow-ups, one after another; each running job ends "cancelled".
  // No new start afterwards.
  void close();
  // True once close() has asked every job and follow-up to stop.
  bool closed() const;

 private:
  void run_sync(SyncJob& job, std::stop_token stop);
  // The failure text when every account failed (already "Type: message").
  std::optional<std::string> sync_accounts(SyncJob& job, std::stop_token stop);
  void run_followup(std::vector<storage::Id> operations, std::stop_token stop);
  void reap_followups();
  template <class Job, class Work>
  static void run_recorded(Job& job, Work&& work);
  void enrich(EnrichmentJob& job, std::int64_t limit, bool force, std::stop_token stop);
  void reparse(ReparseJob& job, std::stop_token stop);

  ArchiveRuntime& runtime_;
  mutable std::mutex mutex_;
  std::shared_ptr<SyncJob> sync_;
  std::list<std::shared_ptr<EnrichmentJob>> enrich_;  // oldest first
  std::shared_ptr<ReparseJob> reparse_;
  struct Followup {
    std::jthread thread;
    std::shared_ptr<FollowupSignal> done;
  };
  std::list<Followup> followups_;
  bool closed_ = false;
  std::atomic<bool> stops_requested_{false};
};

}  // namespace brevant::app
