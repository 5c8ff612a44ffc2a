#pragma once
// The composition root of the single-writer service. One ArchiveRuntime per
// service process owns the archive database handle, the blob store, every
// archive service built over them, the four named locks, the cross-process
// writer lock, and the components built on first use. Routes, jobs and front
// ends reach the archive only through it. It builds and hands out; the logic
// lives in the services.
//
// Construction, in this order: settings, database, blob store, archive
// service, drafts, integrity checker, local message state, blacklist, then the four locks, then
// the writer lock (WriterLockedError when another process holds the root).
// initialize() must succeed before the runtime is published to anyone.
//
// Locks (app/lock_order.h): outbound_delivery_lock, then
// remote_mutation_activity_lock, then sync_activity_lock, then write_lock; an
// activity lock before write_lock and never inside it. Debug builds abort on a
// wrong order taken through RankedGuard. Operations below say which lock the
// caller must hold; those that take a WriteLockHeld refuse a token for
// another mutex.
//
// Components built on first use are built once under one mutex and handed
// out as shared_ptr, so a holder keeps an instance alive while a reload drops
// it from its slot. Each is one lazy getter: jobs(), llm(), thread_index(),
// contact_index(), outbound_service(), remote_client(), group_chat().
// Components still to come (the AI orchestrator `ai`, the remote-move
// service, the cold archive, the analysis service) are added the same way: a
// slot in the private section, a getter built under `slots_mutex_`, and a line
// in close() at its place in the order written there.
//
// Settings are one immutable object behind a shared_ptr; a settings group is
// handed out as an aliasing shared_ptr into it, so "a different group object"
// is a different pointer after every reload_settings().
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "analysis/analysis_service.h"
#include "analysis/contact_index_service.h"
#include "analysis/group_chat/budgets.h"
#include "analysis/orchestrator.h"
#include "analysis/thread_index_service.h"
#include "app/account_registry.h"
#include "archive/backups/backups.h"
#include "archive/cold/cold_archive.h"
#include "archive/removal.h"
#include "app/jobs.h"
#include "app/lock_order.h"
#include "app/remote_client.h"
#include "app/writer_lock.h"
#include "archive/archive_service.h"
#include "archive/blob_store.h"
#include "archive/integrity.h"
#include "archive/mime_part_extractor.h"
#include "core/config/settings.h"
#include "core/llm/gateway.h"
#include "core/notifiers/manager.h"
#include "management/blacklist.h"
#include "management/local_state.h"
#include "management/remote_mutation.h"
#include "outbound/draft_service.h"
#include "outbound/outbound_service.h"
#include "storage/database.h"
#include "storage/mail_query.h"
#include "storage/write_lock.h"
#include "utils/time.h"

namespace brevant::notifiers {
class NotificationManager;
}
namespace brevant::analysis::group_chat {
class GroupChatService;
}

namespace brevant::app {

class PostSyncPipeline;
class PipelineEnricher;

// Texts of the runtime's own refusals (keep byte for byte).
inline constexpr const char* kImapNotConfiguredMessage = "IMAP 尚未配置（accounts.yaml 中没有可用账户）";
inline constexpr const char* kInitCleanupFailedMessage = "档案运行时初始化失败后的清理也失败";

// Seams for tests; the defaults are the production ones.
struct RuntimeOptions {
  // The IMAP client of an account (default: make_imap_account_client).
  RemoteClientFactory remote_client_factory;
  // The SMTP transport of a send (default: AccountSmtpTransport).
  std::function<std::shared_ptr<outbound::SmtpTransport>(const AccountEntry& account, const std::string& password)>
      smtp_factory;
  // What reload_settings() loads (default: config::reload_settings()).
  std::function<std::shared_ptr<const config::Settings>()> settings_loader;
  // The notification manager (default: NotificationManager::from_settings()).
  std::function<std::shared_ptr<notifiers::NotificationManager>()> notification_factory;
  const Clock* clock = nullptr;  // the system clock when null
  // The post-sync pipeline's enrichment (null: none). With a
  // notification_factory the pipeline announces through its manager, else
  // through its own.
  std::shared_ptr<PipelineEnricher> enricher;
  // Longest wait in seconds of a group-chat round for a model-server permit.
  double group_chat_acquire_timeout = analysis::group_chat::GROUP_CHAT_ACQUIRE_TIMEOUT;
  // Group-chat rounds that may wait for a permit at once.
  std::size_t group_chat_max_waiting_rounds = analysis::group_chat::GROUP_CHAT_MAX_WAITING_ROUNDS;
  // Called as each group-chat answer's context assembly begins (tests: a
  // long assembly).
  std::function<void()> group_chat_on_context;
  // The cold-archive service's options (tests: a small scrypt cost, step hooks).
  archive::ColdArchiveOptions cold_archive;
  // The full-text index's idle merge (tests: small steps, a hook per step);
  // its writer_waiting is the runtime's own.
  archive::IdleMergeOptions idle_merge;
  // Where initialize() looks for mail that killed work stored and never
  // published, which walks every blob file: inside it (false), or on a
  // thread of its own that initialize() starts as it returns (true, the
  // service: its first requests do not wait for the walk). close() stops
  // that walk and waits for it.
  bool sweep_unpublished_after_start = false;
  // Tests: runs on that thread before the walk, with its stop token.
  std::function<void(const std::stop_token&)> before_unpublished_sweep;
};

// A query host that keeps the settings it refers to alive.
struct PinnedQueryHost {
  std::shared_ptr<const config::Settings> settings;
  storage::MailQueryHost host;
};

class ArchiveRuntime {
 public:
  // Builds everything and takes the writer lock. WriterLockedError when
  // another process holds the archive root; OSError when the root, the
  // database folder or the lock file cannot be made.
  explicit ArchiveRuntime(std::shared_ptr<const config::Settings> settings, RuntimeOptions options = {});
  ArchiveRuntime(const ArchiveRuntime&) = delete;
  ArchiveRuntime& operator=(const ArchiveRuntime&) = delete;
  // Runs close() when the owner did not; errors are logged.
  ~ArchiveRuntime();

  // Creates, checks or migrates the database, then settles work a crash cut
  // off (sends "sending" and Sent copies "appending" become "unknown", remote
  // moves "running" become "unknown", sync and analysis runs "running" become
  // "failed"), writes the Sent-copy policy into every registered account's
  // row, and removes what killed work left on disk (blob-store temporaries,
  // cold-archive work files, blob files no row names: see
  // RuntimeOptions::sweep_unpublished_after_start) and finishes the file
  // removals of deletions cut off after their commit. On any failure closes the runtime (a cleanup failure is logged) and
  // rethrows the first error; a later initialize() takes the writer lock again
  // and may succeed. No lock held by the caller: nobody else sees the runtime
  // yet.
  void initialize();

  // After a restore swapped the database file; the caller holds all four
  // locks. The four recoveries, the derived indexes reset, the policy applied.
  void after_restore(const storage::WriteLockHeld& write_lock);

  // Loads the settings again and makes them current: the backup keep count
  // follows, the thread index is dropped, the policy is applied. The caller
  // holds write_lock.
  void reload_settings(const storage::WriteLockHeld& write_lock);

  // Applies a changed account registry: the IMAP client of an account no
  // longer enabled, or whose IMAP server, port or password changed, is removed
  // and closed; the outbound service is dropped; the policy is applied. The
  // caller holds write_lock.
  void reload_accounts(const storage::WriteLockHeld& write_lock);

  // Writes archive.sent_copy_policy and archive.sent_mailbox_name into the
  // accounts row of every registry entry (enabled or not), creating missing
  // rows, in one transaction. Idempotent. The caller holds write_lock.
  void apply_account_policy(const storage::WriteLockHeld& write_lock);

  // Deletes everything the archive holds for the account (app/account_purge.h)
  // and answers {deleted_artifacts, deleted_blobs, freed_bytes}; zeros, with
  // the indexes left alone, when it has no account row. A full disk fails
  // it with DiskFullError saying the room its log takes and the room there
  // was before. Takes
  // remote_mutation_activity_lock, sync_activity_lock and write_lock in that
  // order, so a move or a sync of the account running meanwhile ends first;
  // the blob files go after the commit, still under write_lock; the derived
  // indexes are reset after the locks are released. The caller holds none.
  archive::RemovalSummary purge_account(const AccountEntry& entry);

  // Releases everything, in this order: the job manager (its running jobs
  // end "cancelled", follow-ups are cancelled and awaited); the post-sync
  // pipeline (its queued and running runs awaited); the model gateway (only marked when
  // calls are in flight; the last one closes it); the IMAP clients (closed one
  // after another, the map emptied); then always the database (a new generation
  // begins); then always the writer lock. A failure of the first steps is
  // rethrown after the last two ran. A second close() does nothing more.
  void close();
  bool closed() const;

  // --- what the runtime owns ---
  std::shared_ptr<const config::Settings> settings() const;
  storage::ArchiveDatabase& database() noexcept { return database_; }
  archive::BlobStore& blob_store() noexcept { return blob_store_; }
  // Where ranged reads of a part find its layout in its raw blob.
  archive::PartIndexCache& part_indexes() noexcept { return part_indexes_; }
  archive::ArchiveService& archive() noexcept { return archive_; }
  outbound::DraftService& drafts() noexcept { return drafts_; }
  // The blob-store integrity check (its report kept ten minutes); reset
  // after a restore and after a purge removed blobs.
  archive::ArchiveIntegrityChecker& integrity() noexcept { return integrity_; }
  management::LocalMessageStateService& message_state() noexcept { return message_state_; }
  management::BlacklistService& blacklist() noexcept { return blacklist_; }
  const Clock& clock() const noexcept { return clock_; }
  // The list, count and mail-group queries' host: this archive and the
  // current settings.
  PinnedQueryHost query_host();

  RankedMutex& write_lock() noexcept { return write_lock_; }
  RankedMutex& outbound_delivery_lock() noexcept { return outbound_delivery_lock_; }
  RankedMutex& remote_mutation_activity_lock() noexcept { return remote_mutation_activity_lock_; }
  RankedMutex& sync_activity_lock() noexcept { return sync_activity_lock_; }

  // --- built on first use and kept ---
  // The background job slots (app/jobs.h).
  std::shared_ptr<JobManager> jobs();
  // Forwarders to jobs().
  std::shared_ptr<SyncJob> sync_job(std::optional<std::string> job_id = std::nullopt) { return jobs()->sync_job(job_id); }
  std::shared_ptr<SyncJob> start_sync_job() { return jobs()->start_sync_job(); }
  std::shared_ptr<EnrichmentJob> enrich_job(std::optional<std::string> job_id = std::nullopt) {
    return jobs()->enrich_job(job_id);
  }
  std::shared_ptr<EnrichmentJob> start_enrich_job(std::int64_t limit = 50, bool force = false) {
    return jobs()->start_enrich_job(limit, force);
  }
  std::shared_ptr<ReparseJob> reparse_job(std::optional<std::string> job_id = std::nullopt) {
    return jobs()->reparse_job(job_id);
  }
  std::shared_ptr<ReparseJob> start_reparse_job() { return jobs()->start_reparse_job(); }
  // Classification, notification and enrichment after each sync
  // (app/post_sync_pipeline.h).
  std::shared_ptr<PostSyncPipeline> post_sync_pipeline();
  // The model gateway over the current `llm` settings group; a new one (and
  // the old one closed after its last call) once that group is another
  // object, that is after every reload_settings().
  std::shared_ptr<llm::LLMGateway> llm();
  // The gateway's chat probe (cached by the gateway for 60 s); blocks.
  bool llm_available();
  // Drops the cached probe first.
  bool reprobe_llm();
  std::shared_ptr<analysis::ThreadIndexService> thread_index();
  std::shared_ptr<analysis::ContactIndexService> contact_index();
  // The backups under archive.backup_root, keeping archive.backup_keep
  // (followed by reload_settings). Built at construction over the start-up
  // backup root.
  std::shared_ptr<archive::ArchiveBackupService> backups();
  // The cold archive in the folder `cold` of the archive root, with this
  // runtime as its query host and the start-up size limits. Built on first
  // use; building it clears what a crash left in that folder.
  std::shared_ptr<archive::ColdArchiveService> cold_archive();
  // The analysis runs of this archive.
  analysis::AnalysisService& analyses() noexcept { return analyses_; }
  // A prompt-layer client over the current gateway and llm settings, new on
  // every call.
  std::shared_ptr<llm::LMStudioClient> llm_prompt_client();
  // The one AI orchestrator, over getters of this runtime's collaborators.
  std::shared_ptr<analysis::AIOrchestrator> ai();
  // The orchestrator's mail summary and thread analysis (enrichment's items).
  analysis::AnalysisRun summarize_message(storage::Id artifact_id, bool force = false) {
    return ai()->summarize_message(artifact_id, force);
  }
  analysis::AnalysisRun summarize_thread(storage::Id anchor_id, bool force = false,
                                         const std::optional<std::string>& account = std::nullopt) {
    return ai()->summarize_thread(anchor_id, force, account);
  }
  // The orchestrator's layered mail-group summary: generated (the model
  // outside write_lock), or read without generating.
  analysis::AnalysisRun summarize_mail_group(const storage::MailGroup& group, bool force = false);
  std::optional<nlohmann::ordered_json> get_mail_group_summary(const storage::MailGroup& group);
  // The mail-group chat over this archive, write_lock, the current gateway
  // and settings, the thread index and the orchestrator's group summaries.
  std::shared_ptr<analysis::group_chat::GroupChatService> group_chat();
  // Rebuilt after reload_accounts().
  std::shared_ptr<outbound::OutboundService> outbound_service();
  // The banner notifier and, when configured, the push channel; built again
  // after reload_settings() so a changed push group takes effect. Holders
  // keep the instance they were given.
  std::shared_ptr<notifiers::NotificationManager> notifications();
  // A new remote-move service for each call, bound to write_lock and
  // remote_mutation_activity_lock and to the accounts' shared IMAP clients.
  std::unique_ptr<management::RemoteMutationService> remote_mutation_service();
  // The account's shared IMAP client. RuntimeError "IMAP 尚未配置（accounts.yaml
  // 中没有可用账户）" when find_account finds nothing, "账户 {email} 未设置密码
  // （.env 键 {password_env}）" when its password is empty, also after the env
  // file was read for a name the environment lacks (one saved since start).
  std::shared_ptr<AccountRemoteClient> remote_client(std::optional<std::string> account_email);
  // A new, uncached client for that entry and password, built like the shared
  // ones (the login test of a new account).
  std::shared_ptr<AccountRemoteClient> new_remote_client(const AccountEntry& account, const std::string& password) const;

  // --- registry ---
  // accounts.yaml read anew; missing or invalid (with a warning): empty.
  AccountSet account_set() const;
  // With an address: the entry of that normalised address, enabled or not.
  // Without: the first enabled entry.
  std::optional<AccountEntry> find_account(std::optional<std::string> email) const;
  // Normalised addresses of every registered account, enabled or not.
  std::set<std::string> own_addresses() const;

  // --- resolvers handed to the outbound service ---
  // RuntimeError "发件账户未在注册表中: {email}" for an unknown account, "账户
  // {email} 的 SMTP 未配置" without SMTP server or password. Enabled or not is
  // not checked.
  std::shared_ptr<outbound::SmtpTransport> smtp_transport_for(const std::string& account_email);
  // None for an unknown or disabled account, or one without password or IMAP
  // server; else the account's shared IMAP client.
  std::shared_ptr<remote::SentAppender> sent_appender_for(const std::string& account_email);
  // Resets the thread and contact indexes when they were built.
  void reset_message_derived_indexes();

 private:
  struct CachedClient {
    std::shared_ptr<AccountRemoteClient> client;
    std::string imap_server;
    std::int64_t imap_port = 0;
    std::string password;
  };
  void check_write_token(const storage::WriteLockHeld& held);
  void recover_interrupted_work();
  void sweep_interrupted_files();
  // The blob files no row names, a listed backup does not hold and no writer
  // claims; a stop ends the walk where it is.
  void sweep_unpublished_blobs(const std::stop_token& stop);
  archive::RemovalSummary purge_account_now(const AccountEntry& entry);
  void scrub_purged_text(storage::Connection& conn);
  // Leftovers go in two steps. Before write_lock: the unreferenced files
  // (archive::unreferenced_blob_keys) a listed backup does not hold.
  std::vector<std::string> leftover_candidates(std::vector<std::string> unreferenced) const;
  // Under it: those candidates no row, kept copy or live writer names go:
  // (files, bytes).
  std::pair<std::int64_t, std::int64_t> remove_leftover_blobs(std::span<const std::string> candidates,
                                                             const storage::WriteLockHeld& held);
  void apply_account_policy_unlocked();
  void reset_thread_index();
  // Removes the clients `drop` selects (under slots_mutex_), then closes them
  // one after another outside it. Returns the first close failure.
  std::exception_ptr drop_clients(const std::function<bool(const std::string&, const CachedClient&)>& drop);

  RuntimeOptions options_;
  const Clock& clock_;
  mutable std::mutex settings_mutex_;
  std::shared_ptr<const config::Settings> settings_;
  // Fixed at construction for the runtime's life.
  std::filesystem::path archive_root_;

  storage::ArchiveDatabase database_;
  archive::BlobStore blob_store_;
  archive::PartIndexCache part_indexes_;
  archive::ArchiveService archive_;
  outbound::DraftService drafts_;
  archive::ArchiveIntegrityChecker integrity_;
  management::LocalMessageStateService message_state_;
  management::BlacklistService blacklist_;
  analysis::AnalysisService analyses_;

  RankedMutex write_lock_{LockRank::write};
  RankedMutex outbound_delivery_lock_{LockRank::outbound_delivery};
  RankedMutex remote_mutation_activity_lock_{LockRank::remote_mutation_activity};
  RankedMutex sync_activity_lock_{LockRank::sync_activity};

  // Guards the slots and the client map; never held across a build's I/O
  // other than constructing the component itself, never around a close.
  mutable std::mutex slots_mutex_;
  std::shared_ptr<JobManager> jobs_;
  std::shared_ptr<PostSyncPipeline> pipeline_;
  std::shared_ptr<llm::LLMGateway> gateway_;
  std::shared_ptr<const config::LLMConfig> gateway_config_;  // the group it was built with
  std::shared_ptr<analysis::ThreadIndexService> thread_index_;
  std::shared_ptr<analysis::ContactIndexService> contact_index_;
  std::shared_ptr<archive::ArchiveBackupService> backups_;
  std::shared_ptr<archive::ColdArchiveService> cold_archive_;
  std::shared_ptr<analysis::AIOrchestrator> ai_;
  std::shared_ptr<analysis::group_chat::GroupChatService> group_chat_;
  std::shared_ptr<outbound::OutboundService> outbound_;
  std::shared_ptr<notifiers::NotificationManager> notifications_;
  std::map<std::string, CachedClient> remote_clients_;

  mutable std::mutex lifecycle_mutex_;  // initialize / close
  WriterLock writer_lock_;
  bool closed_ = false;
  std::jthread unpublished_sweep_;  // under lifecycle_mutex_
};

}  // namespace brevant::app
