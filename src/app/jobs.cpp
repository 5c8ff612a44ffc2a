/*
 * Runs the archive's sync job over the enabled accounts and the follow-up syncs of mailboxes that
 * messages were moved to, and shuts these down together with the other jobs. start_sync_job admits
 * one running sync and gives it a thread; run_sync turns the way sync_accounts ends into the job's
 * final state, which pollers read through sync_job_payload. sync_accounts syncs, prunes and adds
 * up account by account, then hands the arrivals to the post-sync pipeline. mutex_ guards the job
 * records and the follow-up list; close() releases it before it waits for threads.
 */
#include "app/jobs.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <typeinfo>

#include "app/archive_runtime.h"
#include "app/internal/job_support.h"
#include "app/post_sync_pipeline.h"
#include "archive/removal.h"
#include "remote/mailbox_sync.h"
#include "storage/condition.h"
#include "utils/crypto.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/heap.h"
#include "utils/tasks.h"

namespace brevant::app {

using storage::Id;

std::string internal::describe(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->describe();
  return std::string("RuntimeError: ") + e.what();
}

namespace {

std::shared_ptr<spdlog::logger> jobs_logger() { return log::get("app.jobs"); }

using internal::describe;
using internal::nullable;

json::Json mailbox_json(const MailboxDetail& m) {
  json::Json out = json::Json::object();
  out["name"] = m.name;
  out["uid_validity"] = m.uid_validity;
  out["start_uid"] = m.start_uid;
  out["end_uid"] = m.end_uid;
  out["fetched_count"] = m.fetched_count;
  out["run_id"] = m.run_id;
  out["skipped_blocked"] = m.skipped_blocked;
  out["skipped_oversized"] = m.skipped_oversized;
  out["skipped_expired"] = m.skipped_expired;
  out["skipped_unreadable"] = m.skipped_unreadable;
  return out;
}

json::Json mailboxes_json(const std::vector<MailboxDetail>& list) {
  json::Json out = json::Json::array();
  for (const auto& m : list) out.push_back(mailbox_json(m));
  return out;
}

json::Json result_json(const SyncJobResult& r) {
  json::Json accounts = json::Json::array();
  for (const auto& a : r.accounts) {
    json::Json o = json::Json::object();
    o["email"] = a.email;
    o["label"] = a.label;
    o["status"] = a.status;
    o["fetched"] = a.fetched;
    o["skipped_blocked"] = a.skipped_blocked;
    o["skipped_oversized"] = a.skipped_oversized;
    o["skipped_expired"] = a.skipped_expired;
    o["skipped_unreadable"] = a.skipped_unreadable;
    o["pruned_expired"] = a.pruned_expired;
    o["prune_error"] = nullable(a.prune_error);
    o["mailboxes"] = mailboxes_json(a.mailboxes);
    accounts.push_back(std::move(o));
  }
  json::Json errors = json::Json::array();
  for (const auto& f : r.account_errors) {
    json::Json o = json::Json::object();
    o["email"] = f.email;
    // Left out when there is no stage, unlike prune_error above, which is then null. Here only a
    // failed retention clean-up sets it.
    if (f.stage) o["stage"] = *f.stage;
    o["error"] = f.error;
    errors.push_back(std::move(o));
  }
  json::Json out = json::Json::object();
  out["accounts"] = std::move(accounts);
  out["account_errors"] = std::move(errors);
  out["mailboxes"] = mailboxes_json(r.mailboxes);
  out["new_message_count"] = r.new_message_count;
  out["skipped_blocked_total"] = r.skipped_blocked_total;
  out["skipped_oversized_total"] = r.skipped_oversized_total;
  out["skipped_expired_total"] = r.skipped_expired_total;
  out["skipped_unreadable_total"] = r.skipped_unreadable_total;
  out["pruned_expired_total"] = r.pruned_expired_total;
  return out;
}

MailboxDetail detail_of(const remote::SyncSummary& s) {
  // The values are matched to MailboxDetail by position, so their order must follow its fields;
  // two swapped counters would still compile.
  return MailboxDetail{s.mailbox_name, s.uid_validity,    s.start_uid,         s.end_uid,
                       s.fetched_count, s.run_id,         s.skipped_blocked,   s.skipped_oversized,
                       s.skipped_expired, s.skipped_unreadable};
}

// An account's failure as the job shows it: "TypeName: message", but a full
// disk in the product's own words alone (with the room the sync needed and
// the room there was), also when it is one mailbox's among the pass's.
std::string account_failure_text(const std::exception& e) {
  if (const auto* full = dynamic_cast<const DiskFullError*>(&e)) return full->message();
  if (const auto* failed = dynamic_cast<const remote::MailboxSyncError*>(&e); failed && failed->disk_full()) {
    return failed->message();
  }
  return describe(e);
}

// The synchroniser of one account, built the same way for a job and a follow-up.
struct AccountSync {
  // The service is built on a reference to this client. Members are destroyed in reverse order, so
  // the client has to stay declared first to outlive it.
  std::shared_ptr<AccountRemoteClient> client;
  std::unique_ptr<remote::MailboxSyncService> service;
};

// A blank account from the synchroniser stands for the registry address.
std::string reported_account(const std::string& reported, const AccountEntry& account) {
  return reported.empty() ? account.normalized_email() : reported;
}

// What a pass over a mailbox hands to new-mail notifications: the locations
// that appeared in an inbox through the sync.
void add_inbox_targets(const remote::SyncSummary& summary, const AccountEntry& account,
                       std::vector<NotifyTarget>& out) {
  for (const auto& appeared : summary.appeared) {
    if (appeared.mailbox_role == remote::kRoleInbox && appeared.source == "sync") {
      out.push_back({appeared.artifact_id, reported_account(appeared.account, account)});
    }
  }
}

AccountSync account_sync(ArchiveRuntime& runtime, const AccountEntry& account) {
  AccountSync out;
  out.client = runtime.remote_client(account.normalized_email());
  const auto settings = runtime.settings();
  remote::MailboxSyncOptions options;
  options.batch_size = settings->fetch.batch_size;
  options.max_message_bytes = settings->archive.max_message_bytes();
  // Handed over as a callback, so each call reads the blacklist as it is at that moment. It refers
  // to the runtime, which must outlive the service.
  options.blocked_senders = [&runtime] { return runtime.blacklist().blocked_addresses(); };
  options.retention_days = account.retention_days;
  out.service = std::make_unique<remote::MailboxSyncService>(
      runtime.database(), runtime.archive(), *out.client, runtime.write_lock().native(),
      runtime.sync_activity_lock().native(), std::move(options), runtime.clock());
  return out;
}

}  // namespace

// Eight random bytes give an id of 16 hexadecimal digits.
std::string new_job_id() { return crypto::to_hex(crypto::random_bytes(8)); }

std::string sync_job_payload(const SyncJobState& s) {
  json::Json out = json::Json::object();
  out["job_id"] = s.job_id;
  out["status"] = s.status;
  out["current_account"] = nullable(s.current_account);
  out["current_mailbox"] = nullable(s.current_mailbox);
  out["completed_mailboxes"] = s.completed_mailboxes;
  out["total_mailboxes"] = s.total_mailboxes;
  out["fetched_total"] = s.fetched_total;
  out["skipped_blocked"] = s.skipped_blocked;
  out["skipped_oversized"] = s.skipped_oversized;
  out["skipped_expired"] = s.skipped_expired;
  out["skipped_unreadable"] = s.skipped_unreadable;
  out["error"] = nullable(s.error);
  // Null until sync_accounts has gone through the accounts. It is stored shortly before the final
  // status, so a poller has to go by the status; a job whose accounts all failed carries both an
  // error and a result.
  out["result"] = s.result ? result_json(*s.result) : json::Json(nullptr);
  return internal::payload_text(out);
}

JobManager::JobManager(ArchiveRuntime& runtime) : runtime_(runtime) {}

JobManager::~JobManager() { close(); }

std::shared_ptr<SyncJob> JobManager::sync_job(std::optional<std::string> job_id) const {
  std::lock_guard guard(mutex_);
  // Only the latest sync is kept. Without an id it is returned whatever its state; the id of an
  // earlier job gives null.
  if (!sync_ || (job_id && *job_id != sync_->job_id())) return nullptr;
  return sync_;
}

std::shared_ptr<SyncJob> JobManager::start_sync_job() {
  std::lock_guard guard(mutex_);
  // Tested under the mutex in which close() sets the flag, so no job can start after close() has
  // collected the ones to stop.
  if (closed_) throw RuntimeError("任务管理器已关闭");
  if (sync_ && sync_->running()) throw RuntimeError(kSyncRunningMessage);
  auto job = std::make_shared<SyncJob>(new_job_id());
  sync_ = job;
  // The thread holds a raw pointer: the record owns the thread, so the
  // record outlives it (a shared_ptr here would let the thread destroy itself).
  SyncJob* raw = job.get();
  job->runner_ = tasks::spawn_thread("brevant-sync-job", [this, raw](std::stop_token stop) {
    run_sync(*raw, stop);
  });
  return job;
}

void JobManager::run_sync(SyncJob& job, std::stop_token stop) {
  // The heap's thresholds for a sync's buffers, from its first message on;
  // an idle service that never synced keeps glibc's own.
  heap::keep_for_bursts();
  try {
    // Holds a text only when no account got through its sync whole. With two accounts of which one
    // fails, the job still ends as JOB_SUCCEEDED and the failure is listed in the result.
    const std::optional<std::string> all_failed = sync_accounts(job, stop);
    job.update([&](SyncJobState& s) {
      // A status that is already final is left as it is.
      if (s.status != JOB_RUNNING) return;
      // Every account failed: the job's error is the first account's text as
      // it stands, not wrapped in a second type name.
      s.status = all_failed ? JOB_FAILED : JOB_SUCCEEDED;
      if (all_failed) s.error = *all_failed;
    });
  } catch (const CancelledError&) {
    job.update([](SyncJobState& s) {
      s.status = JOB_CANCELLED;
      // A cancelled job no longer points at an account or mailbox in progress; its counters stay
      // as last reported.
      s.current_account.reset();
      s.current_mailbox.reset();
    });
  } catch (const std::exception& e) {
    // Failures of single accounts are caught in sync_accounts. What arrives here concerns the pass
    // as a whole, such as having no enabled account.
    const std::string text = describe(e);
    job.update([&](SyncJobState& s) {
      s.status = JOB_FAILED;
      s.error = text;
    });
  }
  // A first sync passes every message through buffers that the heap keeps
  // once they are freed.
  heap::release_free();
}

std::optional<std::string> JobManager::sync_accounts(SyncJob& job, std::stop_token stop) {
  // A copy taken once: accounts added, removed or switched off during the pass do not change it.
  std::vector<AccountEntry> accounts = runtime_.account_set().enabled_accounts();
  if (accounts.empty()) throw RuntimeError(kNoEnabledAccountMessage);

  SyncJobResult result;
  std::vector<remote::SyncedIngest> arrivals;
  std::vector<NotifyTarget> inbox_targets;
  // Sums over the accounts already finished: mailboxes, fetched, blocked, oversized, expired and
  // unreadable messages. The progress of the current account is added to them for display.
  std::int64_t C = 0, F = 0, B = 0, O = 0, E = 0, U = 0;
  bool complete = false;  // some account's pass succeeded whole
  for (const AccountEntry& account : accounts) {
    // A stop between two accounts leaves by exception, so the job ends cancelled and without a
    // result.
    tasks::check_cancelled(stop);
    job.update([&](SyncJobState& s) {
      s.current_account = account.email;
      s.completed_mailboxes = C;
    });
    // What the account's synced mailboxes archived goes on to the pipeline,
    // also when another of its mailboxes failed.
    auto forward = [&](const std::vector<remote::SyncSummary>& synced) {
      for (const auto& summary : synced) {
        result.new_message_count += static_cast<std::int64_t>(summary.new_messages.size());
        for (const auto& ingest : summary.new_messages) {
          arrivals.push_back({ingest.artifact_id, ingest.mailbox_role, reported_account(ingest.account, account)});
        }
        add_inbox_targets(summary, account, inbox_targets);
      }
    };
    std::vector<remote::SyncSummary> summaries;
    // Some mailboxes failed, the others were synced: the account is listed
    // with what they archived, and its failure with the others.
    bool partial = false;
    std::int64_t attempted = 0;
    try {
      AccountSync sync = account_sync(runtime_, account);
      summaries = sync.service->sync_all(stop, [&](const remote::SyncProgress& p) {
        job.update([&](SyncJobState& s) {
          s.current_mailbox = p.current_mailbox;
          // Progress counts within the current account only. With C at 3 and two mailboxes done
          // here, the job shows 5; the total likewise grows as further accounts are reached.
          s.completed_mailboxes = C + p.completed_mailboxes;
          s.total_mailboxes = C + p.total_mailboxes;
          s.fetched_total = F + p.fetched_total;
          s.skipped_blocked = B + p.skipped_blocked_total;
          s.skipped_oversized = O + p.skipped_oversized_total;
          s.skipped_expired = E + p.skipped_expired_total;
          s.skipped_unreadable = U + p.skipped_unreadable_total;
        });
      });
    } catch (const CancelledError&) {
      // Passed on ahead of the general handler, which would list the stop as this account's
      // failure and go on to the next one.
      throw;
    } catch (const std::exception& e) {
      const std::string text = account_failure_text(e);
      jobs_logger()->warn("账户 {} 同步失败: {}", account.email, text);
      result.account_errors.push_back({account.email, std::nullopt, text});
      job.update([](SyncJobState& s) { s.current_mailbox.reset(); });
      const auto* failed = dynamic_cast<const remote::MailboxSyncError*>(&e);
      // Any other exception brings no summaries: the account then appears among the errors but not
      // among the accounts, is not pruned and adds nothing to the totals.
      if (!failed) continue;
      summaries = failed->summaries();
      attempted = static_cast<std::int64_t>(failed->failures().size());
      partial = true;
    }
    job.update([](SyncJobState& s) { s.current_mailbox.reset(); });

    AccountOutcome outcome;
    outcome.email = account.email;
    outcome.label = account.label;
    outcome.status = partial ? "partial" : JOB_SUCCEEDED;
    // A pass that failed in part is not pruned, as one that failed whole.
    if (!partial) {
      // Set before the clean-up, so an account whose mail was synced but whose pruning failed
      // still counts as a success for the job, although its own status becomes "partial".
      complete = true;
      try {
        outcome.pruned_expired = prune_expired(account, stop);
        result.pruned_expired_total += outcome.pruned_expired;
      } catch (const CancelledError&) {
        throw;
      } catch (const std::exception& e) {
        const std::string text = describe(e);
        jobs_logger()->warn("账户 {} 保留清理失败: {}", account.email, text);
        outcome.status = "partial";
        outcome.prune_error = text;
        outcome.pruned_expired = 0;
        result.account_errors.push_back({account.email, std::string("retention_prune"), text});
      }
    }

    for (const auto& summary : summaries) {
      outcome.fetched += summary.fetched_count;
      outcome.skipped_blocked += summary.skipped_blocked;
      outcome.skipped_oversized += summary.skipped_oversized;
      outcome.skipped_expired += summary.skipped_expired;
      outcome.skipped_unreadable += summary.skipped_unreadable;
      outcome.mailboxes.push_back(detail_of(summary));
    }
    forward(summaries);
    // Failed mailboxes were dealt with too and count as completed: four synced and one failed add
    // 5.
    C += static_cast<std::int64_t>(summaries.size()) + attempted;
    F += outcome.fetched;
    B += outcome.skipped_blocked;
    O += outcome.skipped_oversized;
    E += outcome.skipped_expired;
    U += outcome.skipped_unreadable;
    // Replaces the figures last reported through progress with the sums over the summaries.
    job.update([&](SyncJobState& s) {
      s.fetched_total = F;
      s.skipped_blocked = B;
      s.skipped_oversized = O;
      s.skipped_expired = E;
      s.skipped_unreadable = U;
    });
    result.skipped_blocked_total += outcome.skipped_blocked;
    result.skipped_oversized_total += outcome.skipped_oversized;
    result.skipped_expired_total += outcome.skipped_expired;
    result.skipped_unreadable_total += outcome.skipped_unreadable;
    // Copied before outcome is moved from on the next line; the result lists the mailboxes both
    // per account and in one flat list.
    result.mailboxes.insert(result.mailboxes.end(), outcome.mailboxes.begin(), outcome.mailboxes.end());
    result.accounts.push_back(std::move(outcome));
  }
  job.update([](SyncJobState& s) {
    s.current_account.reset();
    s.current_mailbox.reset();
  });
  // Classification, notification and enrichment run after the job, one
  // pass of the pipeline per pass over the accounts (reconciliation on).
  std::set<std::pair<Id, std::string>> seen;
  // Leaves one target for each pair of artifact and account: a message that appeared twice for one
  // account is passed on once, one that reached two accounts twice. The account can be
  // dereferenced because add_inbox_targets fills it in.
  std::erase_if(inbox_targets, [&](const NotifyTarget& t) { return !seen.insert({t.artifact_id, *t.account}).second; });
  // Started even when nothing arrived, since the reconciliation it asks for does not depend on new
  // arrivals.
  runtime_.post_sync_pipeline()->spawn(std::move(arrivals), std::nullopt, std::move(inbox_targets), true);
  std::optional<std::string> all_failed;
  // The text is copied out here because result is moved into the job on the next line.
  if (!result.account_errors.empty() && !complete) all_failed = result.account_errors.front().error;
  job.update([&](SyncJobState& s) { s.result = std::move(result); });
  return all_failed;
}

std::int64_t JobManager::prune_expired(const AccountEntry& account, std::stop_token stop) {
  // Zero or a negative number of days switches the clean-up off for the account.
  if (account.retention_days <= 0) return 0;
  const auto today = std::chrono::floor<std::chrono::days>(runtime_.clock().now());
  // Counted in whole UTC days. With 30 days of retention on the 31st, the cut-off is the 1st; the
  // comparison below is strict, so mail of the 1st stays and older mail goes.
  const std::chrono::year_month_day cutoff{today - std::chrono::days(account.retention_days)};
  // The first ten characters are the date. Written as year, month and day with leading zeros,
  // dates compare as text in the order of time.
  const std::string cutoff_text = format_db_time(std::chrono::sys_days(cutoff)).substr(0, 10);
  const std::string address = account.normalized_email();
  auto& database = runtime_.database();
  database.initialize();
  std::int64_t pruned = 0;
  for (;;) {
    tasks::check_cancelled(stop);
    // Taken anew for each batch and released before the yield below, so other writers get a turn
    // in between. A stop is noticed only between batches and leaves the committed ones in place.
    RankedGuard guard(runtime_.write_lock());
    auto conn = database.session();
    auto tx = conn.begin_write();
    struct Location {
      Id entry_id, artifact_id, mailbox_id, epoch_id;
      std::int64_t uid;
    };
    std::vector<Location> batch;
    {
      // The stored form "YYYY-MM-DD HH:MM:SS.ffffff" reads as a date in SQL.
      auto stmt = conn.prepare(
          "SELECT e.id, e.artifact_id, ep.mailbox_id, e.epoch_id, e.imap_uid FROM mailbox_entries e"
          " JOIN mailbox_epochs ep ON ep.id = e.epoch_id JOIN mailboxes mb ON mb.id = ep.mailbox_id"
          " JOIN accounts a ON a.id = mb.account_id"
          " WHERE a.email_address = ? AND e.remote_state = 'active' AND e.internal_date IS NOT NULL"
          " AND e.internal_date <> '' AND date(e.internal_date) < ? LIMIT ?");
      stmt.bind_all(address, cutoff_text, RETENTION_PRUNE_BATCH_SIZE);
      // The rows are copied out, and the statement ends with this block, before the deletes below
      // change the tables it reads.
      for (const auto& row : stmt.rows()) {
        batch.push_back({row.get<Id>(0), row.get<Id>(1), row.get<Id>(2), row.get<Id>(3), row.get<std::int64_t>(4)});
      }
    }
    // Each batch deletes the entries it selected, so the same query finds the next ones until none
    // are left.
    if (batch.empty()) break;
    // Builds a JSON array such as "[7,9]", which json_each turns into rows; one bound value thus
    // carries the ids of the whole batch.
    std::string entries = "[";
    std::vector<Id> artifacts;
    for (const auto& l : batch) {
      // The event is written in the transaction that deletes the entry, so the history and the
      // entries change together or not at all.
      conn.execute(
          "INSERT INTO location_events (artifact_id, mailbox_id, epoch_id, imap_uid, kind, source, created_at)"
          " VALUES (?, ?, ?, ?, 'vanished', 'retention', ?)",
          l.artifact_id, l.mailbox_id, l.epoch_id, l.uid, format_db_time(runtime_.clock().now()));
      if (entries.size() > 1) entries += ',';
      entries += std::to_string(l.entry_id);
      artifacts.push_back(l.artifact_id);
    }
    entries += ']';
    // Mutations refer to entries through source_entry_id, so they go before the entries do.
    conn.execute("DELETE FROM remote_mutations WHERE source_entry_id IN (SELECT value FROM json_each(?))", entries);
    conn.execute("DELETE FROM mailbox_entries WHERE id IN (SELECT value FROM json_each(?))", entries);
    // One artifact can lose several locations in a batch; unique drops only neighbouring repeats
    // and therefore needs the sort.
    std::sort(artifacts.begin(), artifacts.end());
    artifacts.erase(std::unique(artifacts.begin(), artifacts.end()), artifacts.end());
    // Asked after the entries are gone, so that the locations just deleted no longer hold an
    // artifact back.
    auto removal = archive::delete_artifacts_rows(conn, archive::artifact_ids_without_locations(conn, artifacts));
    archive::BlobFileRemoval files(runtime_.database(), runtime_.blob_store(),
                                   archive::keys_of(removal.removable_blobs));
    tx.commit();
    // Finished only after the commit: if the transaction is rolled back instead, its rows must
    // still find their blob files.
    files.finish();
    guard.unlock();
    pruned += static_cast<std::int64_t>(batch.size());
    std::this_thread::yield();
  }
  // Done once after the last batch, and skipped when nothing was pruned.
  if (pruned > 0) runtime_.reset_message_derived_indexes();
  return pruned;
}

void FollowupSignal::set() {
  {
    // The flag changes under the mutex that wait_for tests it with, so a waiter cannot miss it.
    // The notification follows the unlock, so a woken thread does not run into a held lock.
    std::lock_guard guard(mutex_);
    done_ = true;
  }
  ended_.notify_all();
}

bool FollowupSignal::done() const {
  std::lock_guard guard(mutex_);
  return done_;
}

bool FollowupSignal::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock guard(mutex_);
  // Returns at once when the follow-up has already ended, and false when the time runs out first.
  return ended_.wait_for(guard, timeout, [this] { return done_; });
}

bool JobManager::spawn_move_followup(const std::vector<Id>& operations) {
  return start_move_followup(operations) != nullptr;
}

std::shared_ptr<const FollowupSignal> JobManager::start_move_followup(const std::vector<Id>& operations) {
  if (operations.empty()) return nullptr;
  {
    auto& database = runtime_.database();
    database.initialize();
    auto conn = database.session();
    const std::string ids = storage::json_array_of(operations);
    // Checked on the caller's thread, so a request in which no move succeeded costs one query and
    // starts no thread.
    auto any = conn.scalar<std::int64_t>(
        "SELECT COUNT(*) FROM remote_mutations WHERE status = 'succeeded' AND id IN (SELECT value FROM json_each(?))",
        ids);
    if (any.value_or(0) == 0) return nullptr;
  }
  // Taken only after the query, so the mutex is not held during database work. closed_ is tested
  // under it, as in start_sync_job.
  std::lock_guard guard(mutex_);
  if (closed_) return nullptr;
  // Ended follow-ups are cleared before one is added, so the list does not keep growing while the
  // service runs.
  reap_followups();
  auto done = std::make_shared<FollowupSignal>();
  Followup followup;
  followup.done = done;
  // The thread has its own copy of the ids, since the caller's vector may be gone, and shares
  // ownership of the signal with whoever waits on it.
  followup.thread = tasks::spawn_thread("brevant-move-followup", [this, operations, done](std::stop_token stop) {
    try {
      run_followup(operations, stop);
    } catch (const CancelledError&) {
    } catch (const std::exception& e) {
      jobs_logger()->warn("移动后定向同步失败: {}", describe(e));
    }
    // Reached after success, a logged failure and a cancellation alike, so a waiter is released in
    // each of these cases.
    done->set();
  });
  followups_.push_back(std::move(followup));
  return done;
}

void JobManager::run_followup(std::vector<Id> operations, std::stop_token stop) {
  // A set, so ten messages moved to the same mailbox of an account lead to one sync of it.
  std::set<std::pair<std::string, std::string>> destinations;
  {
    auto& database = runtime_.database();
    database.initialize();
    // Session and statement end with this block, so this connection is not held open during the
    // syncs that follow.
    auto conn = database.session();
    const std::string ids = storage::json_array_of(operations);
    // The account is found through the entry the message was moved from; the inner joins leave out
    // an operation whose source entry no longer exists.
    auto stmt = conn.prepare(
        "SELECT a.email_address, rm.destination_mailbox FROM remote_mutations rm"
        " JOIN mailbox_entries e ON e.id = rm.source_entry_id JOIN mailbox_epochs ep ON ep.id = e.epoch_id"
        " JOIN mailboxes mb ON mb.id = ep.mailbox_id JOIN accounts a ON a.id = mb.account_id"
        " WHERE rm.status = 'succeeded' AND rm.id IN (SELECT value FROM json_each(?))");
    stmt.bind(1, ids);
    for (const auto& row : stmt.rows()) destinations.emplace(row.get<std::string>(0), row.get<std::string>(1));
  }
  for (const auto& [address, mailbox] : destinations) {
    tasks::check_cancelled(stop);
    auto account = runtime_.find_account(address);
    // The account may have been removed or switched off since the move.
    if (!account || !account->enabled) continue;
    try {
      AccountSync sync = account_sync(runtime_, *account);
      auto summary = sync.service->sync_named_mailbox(mailbox, stop);
      if (summary) {
        std::vector<NotifyTarget> targets;
        add_inbox_targets(*summary, *account, targets);
        // A destination that is no inbox yields no targets, and the pipeline is not started for
        // it.
        if (!targets.empty()) runtime_.post_sync_pipeline()->spawn({}, std::nullopt, std::move(targets));
      }
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception& e) {
      // Caught per destination, so one that fails does not keep the remaining ones from being
      // synced.
      jobs_logger()->warn("移动后定向同步 {}/{} 失败: {}", address, mailbox, describe(e));
    }
  }
}

// The caller holds mutex_. The signal is set as the thread's last step, so the join waits only for
// the thread to exit; erase returns the next position, which keeps the loop valid.
void JobManager::reap_followups() {
  for (auto it = followups_.begin(); it != followups_.end();) {
    if (it->done->done()) {
      it->thread.join();
      it = followups_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t JobManager::followups_running() const {
  std::lock_guard guard(mutex_);
  std::size_t n = 0;
  // Goes by the signal and not by the length of the list, so a follow-up that has ended but is not
  // yet reaped is not counted.
  for (const auto& f : followups_) n += f.done->done() ? 0 : 1;
  return n;
}

void JobManager::close() {
  std::list<std::shared_ptr<EnrichmentJob>> enrich;
  std::shared_ptr<SyncJob> sync;
  std::shared_ptr<ReparseJob> reparse;
  std::list<Followup> followups;
  {
    std::lock_guard guard(mutex_);
    closed_ = true;
    enrich = enrich_;
    sync = sync_;
    reparse = reparse_;
    // Moved out, since their threads are joined here; the job records are copied as shared
    // pointers and stay available to pollers. From here on no step needs the mutex.
    followups = std::move(followups_);
  }
  // Every stop is asked for before any wait, so a job further down the list
  // cannot finish on its own while an earlier one is awaited: each job
  // running now ends "cancelled". Outside the mutex: stop callbacks may close
  // sockets under their own locks.
  for (auto& job : enrich) job->runner_.request_stop();
  if (sync) sync->runner_.request_stop();
  if (reparse) reparse->runner_.request_stop();
  for (auto& f : followups) f.thread.request_stop();
  // closed() reads this flag and not closed_, so it turns true only once every collected job has
  // been asked to stop.
  stops_requested_ = true;
  auto await = [](std::jthread& thread) {
    // The destructor calls close() again after an explicit call. The threads are then already
    // joined, and joining one twice would throw.
    if (thread.joinable()) thread.join();
  };
  for (auto& job : enrich) await(job->runner_);
  if (sync) await(sync->runner_);
  if (reparse) await(reparse->runner_);
  for (auto& f : followups) await(f.thread);
}

bool JobManager::closed() const { return stops_requested_.load(); }

}  // namespace brevant::app
