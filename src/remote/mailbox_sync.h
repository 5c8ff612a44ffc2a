#pragma once
// Copies one account's IMAP mailboxes into the archive in ascending UID order.
// Each mailbox keeps one durable cursor per UIDVALIDITY (an epoch); every
// attempt is a sync run row; each batch's cursor is committed before the next
// fetch, so a pass can be stopped and resumed without loss or duplicates.
//
// Locks: the account's activity lock is held for a whole call; the write lock
// only for the short transactions (ingestion takes it itself). No network
// call ever runs under the write lock.
//
// Overlap: while one batch is stored, parsed and published, the next one is
// fetched (on the service's own fetch thread, never more than one batch
// ahead). The cursor of a batch is committed before any message of the next
// batch is published, and before the batch after that is requested.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "archive/archive_service.h"
#include "remote/ports.h"
#include "remote/types.h"
#include "storage/database.h"
#include "storage/records.h"
#include "utils/error.h"
#include "utils/time.h"

namespace brevant::tasks {
class SerialExecutor;
}

namespace brevant::remote {

// UIDVALIDITY of the mailbox changed while a run was reading it.
BREVANT_ERROR_KIND(MailboxEpochChangedError, RuntimeError);

// Texts stored in sync_runs.error_message (keep byte for byte).
inline constexpr const char* kSyncCancelledMessage = "同步任务被取消";
inline constexpr const char* kSyncInterruptedMessage = "进程在同步期间中断";
inline constexpr const char* kBadUidBatchMessage = "IMAP 客户端返回了无序、重复或回退的 UID 批次";
inline constexpr const char* kCursorBackwardsMessage = "禁止回退 IMAP UID 游标";
inline constexpr const char* kSyncStateMissingMessage = "同步状态记录不存在";
inline constexpr const char* kSyncRunMissingMessage = "同步运行记录不存在";
// A run that kept its cursor before a UID the server listed but did not
// return ends "succeeded" with this note in error_message ({} the batch's
// unreadable UIDs, "4,9"); the notes of the runs before it tell how many runs
// in a row a UID was unreadable.
inline constexpr const char* kUnreadableHeldMessage = "IMAP 服务器未返回 UID {}，游标停在其前，下次同步重试";
// Runs in a row a UID must be unreadable before the cursor passes it.
inline constexpr int kUnreadableRunsBeforePass = 3;

// A message whose artifact this run created.
struct SyncedIngest {
  storage::Id artifact_id = 0;
  std::string mailbox_role;
  std::string account;
  friend bool operator==(const SyncedIngest&, const SyncedIngest&) = default;
};

// A location that became active in this run (newly bound or back from gone).
struct AppearedLocation {
  storage::Id artifact_id = 0;
  std::string mailbox_role;
  std::string source;  // "sync" or "sync_baseline"
  std::string account;
  friend bool operator==(const AppearedLocation&, const AppearedLocation&) = default;
};

struct SyncSummary {
  std::string mailbox_name;
  std::string uid_validity;
  std::int64_t start_uid = 0;
  std::int64_t end_uid = 0;
  std::int64_t fetched_count = 0;
  std::int64_t run_id = 0;
  std::vector<SyncedIngest> new_messages;
  std::vector<AppearedLocation> appeared;
  std::int64_t gone_count = 0;
  std::int64_t skipped_blocked = 0;
  std::int64_t skipped_oversized = 0;
  std::int64_t skipped_expired = 0;
  // UIDs the server listed but returned no data for (expunged meanwhile or
  // unreadable) in kUnreadableRunsBeforePass runs in a row, below a UID it
  // did deliver: passed by the cursor in this run, never fetched again.
  std::int64_t skipped_unreadable = 0;
  // The UID this run kept its cursor before (unreadable, retried next run;
  // or one that may not exist, with nothing delivered above it), and every
  // such UID from it on.
  std::optional<std::int64_t> held_before_uid;
  std::vector<std::int64_t> held_uids;
};

// One mailbox of a pass that failed: its name and "TypeName: message" (a
// full disk: its message alone, which says so in the product's own words).
struct MailboxFailure {
  std::string mailbox_name;
  std::string error;
};

// A pass in which some mailboxes failed. The others were synced (or, once the
// account could not be reached any more or the archive was replaced, the pass
// ended there); their summaries travel with the error, so that the mail they
// archived still reaches the caller. The message names every failed mailbox.
class MailboxSyncError final : public RuntimeError {
 public:
  MailboxSyncError(std::vector<SyncSummary> summaries, std::vector<MailboxFailure> failures, std::int64_t not_synced,
                   bool disk_full = false);
  const char* type_name() const noexcept override { return "MailboxSyncError"; }
  const std::vector<SyncSummary>& summaries() const { return summaries_; }
  const std::vector<MailboxFailure>& failures() const { return failures_; }
  // Whether a mailbox failed for a full disk: the message is then the
  // account's failure as it stands, in the product's own words (with the
  // room the sync needed and the room there was), not under a type name.
  bool disk_full() const noexcept { return disk_full_; }

 private:
  std::vector<SyncSummary> summaries_;
  std::vector<MailboxFailure> failures_;
  bool disk_full_ = false;
};

// What the progress callback receives: before each mailbox, while it is
// fetched (as the server delivers each message, and after each batch), and
// once after the last (current_mailbox empty, completed == total). Totals add
// up the mailboxes already finished in this pass; while a mailbox is fetched,
// fetched_total also counts what the server has delivered of it so far. It
// may be called from the thread that fetches.
struct SyncProgress {
  std::optional<std::string> current_mailbox;
  std::int64_t completed_mailboxes = 0;
  std::int64_t total_mailboxes = 0;
  std::int64_t fetched_total = 0;
  std::int64_t skipped_blocked_total = 0;
  std::int64_t skipped_oversized_total = 0;
  std::int64_t skipped_expired_total = 0;
  std::int64_t skipped_unreadable_total = 0;
};
using SyncProgressCallback = std::function<void(const SyncProgress&)>;

// Lower-case sender addresses whose mail is not archived; called once per run.
using BlockedSendersGetter = std::function<std::set<std::string>()>;

struct MailboxSyncOptions {
  std::int64_t batch_size = 50;                    // > 0: "batch_size 必须为正整数"
  std::optional<std::int64_t> max_message_bytes;   // > 0 when set: "max_message_bytes 必须为正整数"
  BlockedSendersGetter blocked_senders;            // empty: nothing blocked
  std::int64_t retention_days = 0;                 // >= 0: "retention_days 不能为负数"; 0 keeps all
};

class MailboxSyncService {
 public:
  // ValueError for bad options, before anything else. `write_lock` is the
  // runtime's write lock, `activity_lock` the account's sync activity lock;
  // every reference must outlive the service.
  MailboxSyncService(storage::ArchiveDatabase& database, archive::ArchiveService& archive,
                     RemoteArchiveClient& remote, std::mutex& write_lock, std::mutex& activity_lock,
                     MailboxSyncOptions options = {}, const Clock& clock = SystemClock::instance());
  ~MailboxSyncService();
  MailboxSyncService(const MailboxSyncService&) = delete;
  MailboxSyncService& operator=(const MailboxSyncService&) = delete;

  // Every selectable mailbox in LIST order. The listing is complete, so it
  // first settles the archive's mailboxes of the account with it (below). A
  // mailbox that fails does not keep the later ones from being synced: the
  // pass goes on and then throws MailboxSyncError naming it. An account that
  // cannot be reached (connect or login failed) or an archive replaced
  // meanwhile ends the pass at once: MailboxSyncError when something came
  // before, else that error itself. A mailbox's full disk is a DiskFullError
  // saying the room the writing under way took and the room there was
  // before it.
  std::vector<SyncSummary> sync_all(std::stop_token stop = {}, const SyncProgressCallback& progress = {});
  SyncSummary sync_mailbox(const RemoteMailboxInfo& mailbox, std::stop_token stop = {});
  // None when no selectable mailbox of exactly that name is listed now. The
  // listing settles the account's mailboxes as in sync_all.
  std::optional<SyncSummary> sync_named_mailbox(const std::string& name, std::stop_token stop = {});

  // Start-up: every run still "running" becomes "failed" with
  // "进程在同步期间中断". Returns how many.
  static std::int64_t recover_interrupted_database(storage::ArchiveDatabase& database,
                                                   const Clock& clock = SystemClock::instance());

  // Sender addresses of a raw message (From headers of the header section,
  // trimmed, lower-cased); none when anything fails to parse.
  static std::vector<std::string> sender_addresses(const Bytes& raw);

 private:
  struct RunStart;
  // `delivered` hears how many messages the server has delivered in this run
  // (may be called from the fetch thread).
  SyncSummary sync_mailbox_locked(const RemoteMailboxInfo& mailbox, std::stop_token stop,
                                  const std::function<void(std::int64_t)>& delivered = {});
  // The same, filling `summary` as it goes: what a run that fails midway
  // archived is there all the same.
  void sync_mailbox_locked(const RemoteMailboxInfo& mailbox, std::stop_token stop,
                           const std::function<void(std::int64_t)>& delivered, SyncSummary& summary);
  RunStart start_run(const RemoteMailboxInfo& mailbox, const RemoteMailboxState& state,
                     const storage::WriteLockHeld& held);
  // The account's mailboxes as the server lists them now, the client first
  // told the ids the archive keeps of them (so that a rename made while no
  // sync ran is followed).
  std::vector<RemoteMailboxInfo> discover(std::stop_token stop);
  // Settles the account's stored mailboxes with a complete listing. A
  // listed folder is the mailbox first read from its listed bytes and takes
  // that mailbox's name (`listed` is given the archive's names; a new
  // folder's name is one no stored mailbox holds). A mailbox renamed on the
  // server (same MAILBOXID and UIDVALIDITY, stored in mailboxes.object_id
  // and its active epoch) takes its new bytes and name with its epochs;
  // bytes the listing gives another MAILBOXID than the archive knows leave
  // their mailbox first (as a selection would find). Every listed one takes the listing's role, delimiter and selectability;
  // one no longer listed, or listed not selectable, gives up its active
  // epochs as for a new UIDVALIDITY (its locations gone, with "vanished"
  // events), so that no list, filter or move finds it, and their cursors go
  // back to the start: listed again, the mailbox is read from its first UID
  // by its next run. A listing without INBOX is not taken as complete:
  // nothing is given up. A full disk meanwhile is said with the room a
  // sync's own rows take and the room there was.
  void settle_listing(std::vector<RemoteMailboxInfo>& listed);
  void settle_listing_rows(std::vector<RemoteMailboxInfo>& listed);
  // After a whole pass: a mailbox whose bytes another folder took (another
  // MAILBOXID) and that no listed folder turned out to be gives up its
  // locations as one no longer listed.
  void give_up_detached();
  // Whether `error` (from syncing `mailbox`) came because the folder left
  // the server since the listing: a refusal by the server, and a listing
  // now without its bytes.
  bool gone_meanwhile(const RemoteMailboxInfo& mailbox, const std::exception& error, std::stop_token stop);
  void advance_cursor(storage::Id epoch_id, storage::Id run_id, std::int64_t cursor, std::int64_t fetched_count,
                      const storage::WriteLockHeld& held);
  void finish_run(storage::Id run_id, const std::string& status, const std::optional<std::string>& error,
                  bool only_if_running, const storage::WriteLockHeld& held);

  storage::ArchiveDatabase& database_;
  archive::ArchiveService& archive_;
  RemoteArchiveClient& remote_;
  std::mutex& write_lock_;
  std::mutex& activity_lock_;
  MailboxSyncOptions options_;
  const Clock& clock_;
  std::string account_;  // the remote's address, trimmed and lower-cased
  tasks::SerialExecutor& fetcher();
  std::once_flag fetcher_once_;
  std::unique_ptr<tasks::SerialExecutor> fetcher_;  // made at the first fetch
};

}  // namespace brevant::remote
