#pragma once
// The background job slots of the single-writer service: one sync job at a
// time (a new start replaces the finished one) and any number of follow-up
// syncs after remote moves. Jobs live in memory only; a restart forgets them
// and the runtime's start-up recovery settles what a stop cut off.
//
// Each job runs on a tracked thread with a stop token; nothing is detached.
// A record has its own mutex: its runner writes it, pollers take snapshots,
// so a poll never sees a torn payload. "cancelled" is reached only through
// close(). Serialisation of archive work comes from the runtime's locks:
// each account pass and each follow-up holds sync_activity_lock, each write
// transaction write_lock.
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
#include "storage/records.h"
#include "utils/error.h"

namespace brevant::app {

class ArchiveRuntime;

inline constexpr std::int64_t RETENTION_PRUNE_BATCH_SIZE = 5000;

inline constexpr const char* JOB_RUNNING = "running";
inline constexpr const char* JOB_SUCCEEDED = "succeeded";
inline constexpr const char* JOB_FAILED = "failed";
inline constexpr const char* JOB_CANCELLED = "cancelled";

inline constexpr const char* kSyncRunningMessage = "已有同步任务进行中";
inline constexpr const char* kNoEnabledAccountMessage = "没有已启用的邮箱账户";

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
};

struct AccountOutcome {
  std::string email;  // as registered
  std::string label;
  std::string status;  // "succeeded" or "partial" (pruning failed)
  std::int64_t fetched = 0;
  std::int64_t skipped_blocked = 0;
  std::int64_t skipped_oversized = 0;
  std::int64_t skipped_expired = 0;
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
  std::vector<AccountOutcome> accounts;
  std::vector<AccountFailure> account_errors;
  std::vector<MailboxDetail> mailboxes;
  std::int64_t new_message_count = 0;
  std::int64_t skipped_blocked_total = 0;
  std::int64_t skipped_oversized_total = 0;
  std::int64_t skipped_expired_total = 0;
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
  std::optional<std::string> error;
  std::optional<SyncJobResult> result;
};

// The poll answer: the twelve keys in order, absent values as null (compact
// JSON text, non-ASCII as is).
std::string sync_job_payload(const SyncJobState& state);

class SyncJob {
 public:
  explicit SyncJob(std::string job_id);
  const std::string& job_id() const noexcept { return job_id_; }
  // A consistent copy.
  SyncJobState snapshot() const;
  std::string payload() const { return sync_job_payload(snapshot()); }
  bool running() const;

 private:
  friend class JobManager;
  template <class F>
  void update(F&& change) {
    std::lock_guard guard(mutex_);
    change(state_);
  }
  const std::string job_id_;
  mutable std::mutex mutex_;
  SyncJobState state_;
  std::jthread runner_;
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

  // Cancels and awaits the sync job, then every follow-up. No new start
  // afterwards.
  void close();

 private:
  void run_sync(SyncJob& job, std::stop_token stop);
  void sync_accounts(SyncJob& job, std::stop_token stop);
  void run_followup(std::vector<storage::Id> operations, std::stop_token stop);
  void reap_followups();

  ArchiveRuntime& runtime_;
  mutable std::mutex mutex_;
  std::shared_ptr<SyncJob> sync_;
  struct Followup {
    std::jthread thread;
    std::shared_ptr<FollowupSignal> done;
  };
  std::list<Followup> followups_;
  bool closed_ = false;
};

}  // namespace brevant::app
