#include "app/archive_runtime.h"

#include <utility>

#include "analysis/analysis_recovery.h"
#include "analysis/group_chat/group_chat_service.h"
#include "analysis/message_scope.h"
#include "analysis/thread_summaries.h"
#include "core/config/env_file.h"
#include "app/account_purge.h"
#include "app/post_sync_pipeline.h"
#include "management/remote_move_recovery.h"
#include "outbound/brand_footer.h"
#include "outbound/smtp_transport.h"
#include "remote/mailbox_sync.h"
#include "storage/writers.h"
#include "utils/error.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/tasks.h"

namespace brevant::app {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("app.runtime"); }

const Clock& clock_of(const RuntimeOptions& options) {
  return options.clock ? *options.clock : SystemClock::instance();
}

const std::shared_ptr<const config::Settings>& require_settings(const std::shared_ptr<const config::Settings>& s) {
  if (!s) throw ValueError("ArchiveRuntime needs settings");
  return s;
}

// The folder of signature and body images: beside signatures.yaml (the
// configured registry path, else the archive root's file).
fs::path signature_image_root(const config::Settings& settings) {
  const std::string& configured = settings.signature_registry.path;
  fs::path registry = configured.empty() ? settings.archive.root_resolved() / "signatures.yaml"
                                         : files::expand_user(configured);
  return registry.parent_path() / "signature-images";
}

// The entry of `email`, without one the first enabled entry.
std::optional<AccountEntry> pick_account(const AccountSet& accounts, const std::optional<std::string>& email) {
  return email ? accounts.find(*email) : accounts.first_enabled();
}

// An account the registry does not give: when the file could not be read,
// its reason (what is wrong and where) says more than `missing`.
[[noreturn]] void account_missing(const AccountSet& accounts, const std::string& missing) {
  if (const auto& reason = accounts.unreadable_reason()) throw RuntimeError(*reason);
  throw RuntimeError(missing);
}

}  // namespace

ArchiveRuntime::ArchiveRuntime(std::shared_ptr<const config::Settings> settings, RuntimeOptions options)
    : options_(std::move(options)),
      clock_(clock_of(options_)),
      settings_(require_settings(settings)),
      archive_root_(settings_->archive.root_resolved()),
      database_(settings_->archive.database_path().string(), settings_->archive.max_indexed_text_bytes()),
      blob_store_(settings_->archive.blob_root()),
      archive_(database_, blob_store_, nullptr, clock_),
      drafts_(database_, blob_store_, clock_),
      integrity_(database_, blob_store_,
                 {.sweep =
                      [this](const std::vector<std::string>& unreferenced) {
                        const std::vector<std::string> candidates = leftover_candidates(unreferenced);
                        RankedGuard guard(write_lock_);
                        storage::WriteLockHeld held(guard.unique_lock());
                        return remove_leftover_blobs(candidates, held).first;
                      },
                  .check_database = true}),
      message_state_(database_, clock_),
      blacklist_(database_, clock_),
      analyses_(database_, clock_) {
  writer_lock_ = WriterLock::acquire(archive_root_);
  // Built with the start-up backup root, so its folder exists from the start
  // and a settings change before the first backup cannot move it.
  archive::BackupOptions backup_options;
  backup_options.clock = &clock_;
  backups_ = std::make_shared<archive::ArchiveBackupService>(database_, blob_store_,
                                                             settings_->archive.backup_root_resolved(),
                                                             settings_->archive.backup_keep, std::move(backup_options));
}

ArchiveRuntime::~ArchiveRuntime() {
  try {
    close();
  } catch (const std::exception& e) {
    logger()->error("档案运行时关闭失败: {}", e.what());
  }
}

// --- lifecycle ---------------------------------------------------------------

void ArchiveRuntime::recover_interrupted_work() {
  outbound::OutboundService::recover_interrupted_database(database_);
  management::recover_interrupted_remote_moves(database_, clock_);
  remote::MailboxSyncService::recover_interrupted_database(database_, clock_);
  analysis::recover_interrupted_analysis_runs(database_, clock_);
}

void ArchiveRuntime::initialize() {
  {
    std::lock_guard guard(lifecycle_mutex_);
    if (closed_) {
      // A failed initialize closed the runtime; taking the lock again lets
      // the next attempt succeed once the cause is gone.
      writer_lock_ = WriterLock::acquire(archive_root_);
      closed_ = false;
    }
  }
  try {
    database_.initialize();
    recover_interrupted_work();
    apply_account_policy_unlocked();
    sweep_interrupted_files();
    for (const AccountProblem& problem : account_set().problems()) {
      logger()->warn("账户注册表条目有误，已原样保留，该账户暂停同步与发信: {}", problem.describe());
    }
    // Merges what the last syncs left of the full-text index, also when a
    // stop cut that off, while no writer waits.
    archive::IdleMergeOptions merge = options_.idle_merge;
    merge.writer_waiting = [this] { return write_lock_.waiting() > 0; };
    archive_.start_idle_merge(write_lock_.native(), std::move(merge));
    if (options_.sweep_unpublished_after_start) {
      std::lock_guard guard(lifecycle_mutex_);
      unpublished_sweep_ = tasks::spawn_thread("brevant-sweep", [this](std::stop_token stop) {
        if (options_.before_unpublished_sweep) options_.before_unpublished_sweep(stop);
        // At background priority: the first requests keep the cores.
        tasks::WorkerPool background(1, "brevant-sweep", tasks::ThreadPriority::background);
        background.submit([this, &stop] { sweep_unpublished_blobs(stop); }).get();
      });
    }
  } catch (...) {
    std::exception_ptr first = std::current_exception();
    try {
      close();
    } catch (const std::exception& e) {
      logger()->error("{}: {}", kInitCleanupFailedMessage, e.what());
    }
    std::rethrow_exception(first);
  }
}

// What killed work left on disk, before anyone else writes: blob-store
// temporaries no writer holds, the cold folder's work files, and the file
// removals a deletion had recorded but not finished. (The backup service
// sweeps its own folder when it is built.)
void ArchiveRuntime::sweep_interrupted_files() {
  const std::size_t temporaries = blob_store_.remove_stale_temporaries();
  if (temporaries > 0) logger()->info("已删除中断写入留下的 {} 个临时文件", temporaries);
  try {
    RankedGuard guard(write_lock_);
    (void)archive::finish_interrupted_imports(database_, archive_root_, clock_.now());
  } catch (const std::exception& e) {
    logger()->warn("未能补写中断的冷归档导入: {}", e.what());
  }
  archive::remove_stale_cold_work(archive_root_);
  if (const std::size_t saves = sweep_account_registry(accounts_path(*settings())); saves > 0) {
    logger()->info("已删除中断的账户注册表写入留下的 {} 个临时文件", saves);
  }
  // A password's write killed midway leaves the env file's work file.
  try {
    if (const std::size_t saves = config::sweep_env_file(config::get_env_file_path()); saves > 0) {
      logger()->info("已删除中断的环境文件写入留下的 {} 个临时文件", saves);
    }
  } catch (const std::exception& e) {
    logger()->warn("未能清理环境文件的临时文件: {}", e.what());
  }
  archive::finish_interrupted_removals(database_, blob_store_);
  if (!options_.sweep_unpublished_after_start) sweep_unpublished_blobs({});
}

// The mail a killed sync, import or send had stored and never published.
// Safe beside live writers: a file is listed before the rows are read, and
// one a writer has stored and not yet named is claimed.
void ArchiveRuntime::sweep_unpublished_blobs(const std::stop_token& stop) {
  try {
    const std::vector<std::string> leftovers =
        leftover_candidates(archive::unreferenced_blob_keys(database_, blob_store_, stop));
    if (leftovers.empty() || stop.stop_requested()) return;
    RankedGuard guard(write_lock_);
    storage::WriteLockHeld held(guard.unique_lock());
    const auto [removed, bytes] = remove_leftover_blobs(leftovers, held);
    if (removed > 0) logger()->info("已删除中断的工作留下的 {} 个 Blob 文件（{} 字节）", removed, bytes);
  } catch (const CancelledError&) {
    // Stopped: the next start walks again.
  } catch (const std::exception& e) {
    logger()->warn("未能清理中断的工作留下的 Blob 文件: {}", e.what());
  }
}

// After a purge's commit the account's text is still in the full-text
// index's old segments and in the write-ahead log: merged away (the freed
// pages overwritten, secure_delete is on) and the log folded into the file
// and emptied, so no file of the archive keeps it.
void ArchiveRuntime::scrub_purged_text(storage::Connection& conn) {
  try {
    if (conn.scalar<std::int64_t>("SELECT 1 FROM sqlite_master WHERE name = 'message_fts'")) {
      conn.exec("INSERT INTO message_fts(message_fts) VALUES('optimize')");
    }
  } catch (const Error& e) {
    logger()->warn("清除账户后未能整理全文索引: {}", e.message());
  }
  try {
    auto stmt = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (stmt.step() && stmt.row().get<std::int64_t>(0) != 0) {
      logger()->warn("清除账户后日志未能清空：仍有读取在进行，将在下次检查点时写入");
    }
  } catch (const Error& e) {
    logger()->warn("清除账户后日志未能清空: {}", e.message());
  }
}

std::vector<std::string> ArchiveRuntime::leftover_candidates(std::vector<std::string> unreferenced) const {
  if (unreferenced.empty()) return unreferenced;
  return archive::not_in_backups(std::move(unreferenced), backups_->listed_blob_folders());
}

std::pair<std::int64_t, std::int64_t> ArchiveRuntime::remove_leftover_blobs(std::span<const std::string> candidates,
                                                                            const storage::WriteLockHeld& held) {
  check_write_token(held);
  return archive::remove_unnamed_blob_files(database_, blob_store_, candidates);
}

void ArchiveRuntime::after_restore(const storage::WriteLockHeld& write_lock) {
  check_write_token(write_lock);
  recover_interrupted_work();
  reset_message_derived_indexes();
  integrity_.reset();
  apply_account_policy_unlocked();
  archive_.request_idle_merge();
}

void ArchiveRuntime::reload_settings(const storage::WriteLockHeld& write_lock) {
  check_write_token(write_lock);
  auto fresh = options_.settings_loader ? options_.settings_loader() : config::reload_settings();
  require_settings(fresh);
  {
    std::lock_guard guard(settings_mutex_);
    settings_ = std::move(fresh);
  }
  reset_thread_index();
  {
    std::lock_guard guard(slots_mutex_);
    backups_->set_keep(settings()->archive.backup_keep);
    notifications_.reset();
  }
  apply_account_policy_unlocked();
}

void ArchiveRuntime::reload_accounts(const storage::WriteLockHeld& write_lock) {
  check_write_token(write_lock);
  const AccountSet accounts = account_set();
  std::map<std::string, AccountEntry> enabled;
  for (const auto& entry : accounts.enabled_accounts()) enabled.emplace(entry.normalized_email(), entry);
  // A client of an account that stays enabled but whose connection values
  // changed would keep logging in with the old ones: it goes too.
  std::exception_ptr failure = drop_clients([&](const std::string& address, const CachedClient& cached) {
    auto it = enabled.find(address);
    if (it == enabled.end()) return true;
    const AccountEntry& entry = it->second;
    return entry.imap_server != cached.imap_server || entry.imap_port != cached.imap_port ||
           account_password(entry) != cached.password;
  });
  {
    std::lock_guard guard(slots_mutex_);
    outbound_.reset();
  }
  apply_account_policy_unlocked();
  if (failure) std::rethrow_exception(failure);
}

std::exception_ptr ArchiveRuntime::drop_clients(
    const std::function<bool(const std::string&, const CachedClient&)>& drop) {
  std::vector<std::shared_ptr<AccountRemoteClient>> dropped;
  {
    std::lock_guard guard(slots_mutex_);
    for (auto it = remote_clients_.begin(); it != remote_clients_.end();) {
      if (drop(it->first, it->second)) {
        dropped.push_back(std::move(it->second.client));
        it = remote_clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::exception_ptr first;
  for (auto& client : dropped) {
    try {
      client->close();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  return first;
}

void ArchiveRuntime::close() {
  std::lock_guard guard(lifecycle_mutex_);
  if (closed_) return;
  closed_ = true;
  if (unpublished_sweep_.joinable()) {
    unpublished_sweep_.request_stop();
    unpublished_sweep_.join();
  }
  std::exception_ptr first;
  std::shared_ptr<JobManager> jobs;
  std::shared_ptr<PostSyncPipeline> pipeline;
  std::shared_ptr<llm::LLMGateway> gateway;
  {
    std::lock_guard slots(slots_mutex_);
    jobs = std::move(jobs_);
    pipeline = std::move(pipeline_);
    gateway = std::move(gateway_);
    gateway_config_.reset();
  }
  if (jobs) {
    try {
      jobs->close();
    } catch (...) {
      first = std::current_exception();
    }
  }
  if (pipeline) {
    try {
      pipeline->close();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (gateway) {
    try {
      gateway->close();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  std::exception_ptr clients = drop_clients([](const std::string&, const CachedClient&) { return true; });
  if (!first) first = clients;
  {
    std::lock_guard slots(slots_mutex_);
    outbound_.reset();
  }
  // Its step under way ends first: nothing of it is left on the file.
  archive_.stop_idle_merge();
  try {
    database_.close();
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  writer_lock_.release();
  if (first) std::rethrow_exception(first);
}

bool ArchiveRuntime::closed() const {
  std::lock_guard guard(lifecycle_mutex_);
  return closed_;
}

// --- policy ------------------------------------------------------------------

void ArchiveRuntime::check_write_token(const storage::WriteLockHeld& held) {
  if (held.mutex() != nullptr && held.mutex() != &write_lock_.native()) {
    throw RuntimeError("write_lock token is for another mutex");
  }
}

void ArchiveRuntime::apply_account_policy(const storage::WriteLockHeld& write_lock) {
  check_write_token(write_lock);
  apply_account_policy_unlocked();
}

void ArchiveRuntime::apply_account_policy_unlocked() {
  const auto current = settings();
  const AccountSet accounts = account_set();
  const std::string& policy = current->archive.sent_copy_policy;
  const std::string& mailbox = current->archive.sent_mailbox_name;
  database_.initialize();
  auto conn = database_.session();
  auto tx = conn.begin_write();
  for (const auto& entry : accounts.accounts()) {
    if (!entry.addressable()) continue;
    const std::string address = entry.normalized_email();
    auto id = conn.scalar<storage::Id>("SELECT id FROM accounts WHERE email_address = ?", address);
    if (!id) {
      storage::Account row;
      row.email_address = address;
      id = storage::insert_account(conn, row);
    }
    conn.execute("UPDATE accounts SET sent_copy_policy = ?, sent_mailbox_name = ? WHERE id = ?", policy, mailbox,
                 *id);
  }
  tx.commit();
}

// --- purge ---------------------------------------------------------------------

archive::RemovalSummary ArchiveRuntime::purge_account(const AccountEntry& entry) {
  // A full disk says how much room the purge's log takes and how much there
  // was before it began.
  const files::DiskRoom room(database_.db_path().parent_path(), "清除账户的邮件");
  try {
    return purge_account_now(entry);
  } catch (const DiskFullError&) {
    std::int64_t artifacts = 0;
    try {
      auto conn = database_.session();
      artifacts = conn.scalar<std::int64_t>(
                          "SELECT COUNT(DISTINCT e.artifact_id) FROM mailbox_entries e"
                          " JOIN mailbox_epochs ep ON ep.id = e.epoch_id JOIN mailboxes mb ON mb.id = ep.mailbox_id"
                          " JOIN accounts a ON a.id = mb.account_id WHERE a.email_address = ?",
                          entry.normalized_email())
                      .value_or(0);
    } catch (const std::exception&) {
      artifacts = 0;
    }
    room.full(archive::removal_room_estimate(database_, artifacts));
  }
}

archive::RemovalSummary ArchiveRuntime::purge_account_now(const AccountEntry& entry) {
  const std::string address = entry.normalized_email();
  archive::RemovalSummary summary;
  bool live_changed = false;
  // Files nothing names (mail of the account a cut-off sync stored and never
  // published among them) go with the purge: looked for before the locks.
  database_.initialize();
  const std::vector<std::string> leftovers =
      leftover_candidates(archive::unreferenced_blob_keys(database_, blob_store_));
  {
    RankedGuard remote(remote_mutation_activity_lock_);
    RankedGuard sync(sync_activity_lock_);
    RankedGuard write(write_lock_);
    storage::WriteLockHeld held(write.unique_lock());
    database_.initialize();
    auto conn = database_.session();
    // Deleted content is overwritten, so the free pages keep none of it; the
    // connection goes back to the pool as it came.
    conn.exec("PRAGMA secure_delete=ON");
    struct SecureDeleteOff {
      storage::Connection& conn;
      ~SecureDeleteOff() {
        try {
          conn.exec("PRAGMA secure_delete=OFF");
        } catch (const std::exception&) {
        }
      }
    } secure_off{conn};
    auto tx = conn.begin_write();
    PurgeRows rows = purge_account_rows(conn, address, held);
    // The kept copies lose the account's rows too, also when the live
    // database no longer has them (purged before the copy was made).
    KeptCopiesPurge copies(database_.db_path(), address, held);
    if (!rows.account_found && copies.released_keys().empty()) {
      tx.rollback();
      copies.commit();
      (void)remove_leftover_blobs(leftovers, held);
      return summary;
    }
    std::vector<std::string> keys = archive::keys_of(rows.removal.removable_blobs);
    keys.insert(keys.end(), copies.released_keys().begin(), copies.released_keys().end());
    archive::BlobFileRemoval files(database_, blob_store_, std::move(keys));
    // The copies first: a failure of the live commit after them leaves the
    // account in the archive, to be purged again; never the other way round.
    copies.commit();
    tx.commit();
    live_changed = rows.account_found;
    summary = archive::removal_summary(rows.removal, files.finish());
    if (live_changed) scrub_purged_text(conn);
    try {
      (void)remove_leftover_blobs(leftovers, held);
    } catch (const std::exception& e) {
      logger()->warn("清除账户后未能移除无引用的 Blob 文件: {}", e.what());
    }
  }
  if (live_changed) reset_message_derived_indexes();
  integrity_.reset();
  return summary;
}

// --- owned values --------------------------------------------------------------

std::shared_ptr<const config::Settings> ArchiveRuntime::settings() const {
  std::lock_guard guard(settings_mutex_);
  return settings_;
}

PinnedQueryHost ArchiveRuntime::query_host() {
  auto current = settings();
  const config::Settings& ref = *current;
  return PinnedQueryHost{std::move(current), storage::MailQueryHost{database_, ref, &clock_}};
}

// --- lazy components -----------------------------------------------------------

std::shared_ptr<JobManager> ArchiveRuntime::jobs() {
  std::lock_guard guard(slots_mutex_);
  if (!jobs_) jobs_ = std::make_shared<JobManager>(*this);
  return jobs_;
}

namespace {

// The pipeline's summaries and thread analyses are the orchestrator's own,
// reached through the runtime on each call so a rebuilt orchestrator is used.
class OrchestratorEnricher final : public PipelineEnricher {
 public:
  explicit OrchestratorEnricher(ArchiveRuntime& runtime) : runtime_(runtime) {}
  void summarize_message(storage::Id artifact_id) override { runtime_.ai()->summarize_message(artifact_id); }
  void summarize_thread(storage::Id anchor_id, const std::optional<std::string>& account) override {
    runtime_.ai()->summarize_thread(anchor_id, false, account);
  }

 private:
  ArchiveRuntime& runtime_;
};

}  // namespace

std::shared_ptr<PostSyncPipeline> ArchiveRuntime::post_sync_pipeline() {
  std::lock_guard guard(slots_mutex_);
  if (!pipeline_) {
    auto enricher = options_.enricher ? options_.enricher : std::make_shared<OrchestratorEnricher>(*this);
    pipeline_ = std::make_shared<PostSyncPipeline>(
        *this, PipelineOptions{.manager = options_.notification_factory ? options_.notification_factory() : nullptr,
                               .enricher = std::move(enricher)});
  }
  return pipeline_;
}

std::shared_ptr<llm::LLMGateway> ArchiveRuntime::llm() {
  auto current = settings();
  std::shared_ptr<const config::LLMConfig> group(current, &current->llm);
  std::shared_ptr<llm::LLMGateway> gateway;
  {
    std::lock_guard guard(slots_mutex_);
    if (!gateway_ || gateway_config_ != group) {
      // The replaced gateway is not closed here: work that holds it (a group
      // summary of many batches) keeps calling it, and it closes when the
      // last holder lets go. A settings change never fails running work.
      gateway_ = std::make_shared<llm::LLMGateway>(*group);
      gateway_config_ = group;
    }
    gateway = gateway_;
  }
  return gateway;
}

bool ArchiveRuntime::llm_available() { return llm()->chat_available(); }

bool ArchiveRuntime::reprobe_llm() {
  auto gateway = llm();
  gateway->invalidate_chat_probe();
  return gateway->chat_available();
}

std::shared_ptr<analysis::ThreadIndexService> ArchiveRuntime::thread_index() {
  std::lock_guard guard(slots_mutex_);
  if (!thread_index_) {
    thread_index_ = std::make_shared<analysis::ThreadIndexService>(database_, analysis::list_filter_scope(), [this] {
      return static_cast<int>(settings()->thread.subject_merge_max_span_days);
    });
  }
  return thread_index_;
}

std::shared_ptr<analysis::ContactIndexService> ArchiveRuntime::contact_index() {
  std::lock_guard guard(slots_mutex_);
  if (!contact_index_) {
    contact_index_ = std::make_shared<analysis::ContactIndexService>(database_, analysis::list_filter_scope(),
                                                                     [this] { return own_addresses(); });
  }
  return contact_index_;
}

std::shared_ptr<archive::ArchiveBackupService> ArchiveRuntime::backups() {
  std::lock_guard guard(slots_mutex_);
  return backups_;
}

std::shared_ptr<archive::ColdArchiveService> ArchiveRuntime::cold_archive() {
  auto current = settings();
  std::lock_guard guard(slots_mutex_);
  if (!cold_archive_) {
    auto host = [this] {
      auto pinned = std::make_shared<PinnedQueryHost>(query_host());
      return std::shared_ptr<const storage::MailQueryHost>(pinned, &pinned->host);
    };
    archive::ColdArchiveOptions options = options_.cold_archive;
    if (!options.clock) options.clock = &clock_;
    cold_archive_ = std::make_shared<archive::ColdArchiveService>(
        database_, blob_store_, archive_, archive_root_, std::move(host), current->archive.max_message_bytes(),
        current->archive.cold_import_max_total_bytes(), std::move(options));
  }
  return cold_archive_;
}

std::shared_ptr<notifiers::NotificationManager> ArchiveRuntime::notifications() {
  std::lock_guard guard(slots_mutex_);
  if (!notifications_) {
    notifications_ = options_.notification_factory
                         ? options_.notification_factory()
                         : std::make_shared<notifiers::NotificationManager>(
                               notifiers::NotificationManager::from_settings(*settings()));
  }
  return notifications_;
}

std::shared_ptr<llm::LMStudioClient> ArchiveRuntime::llm_prompt_client() {
  auto gateway = llm();
  return std::make_shared<llm::LMStudioClient>(gateway, gateway->config());
}

std::shared_ptr<analysis::AIOrchestrator> ArchiveRuntime::ai() {
  std::lock_guard guard(slots_mutex_);
  if (!ai_) {
    ai_ = std::make_shared<analysis::AIOrchestrator>(analysis::OrchestratorDeps{
        .settings_getter = [this] { return settings(); },
        .database = database_,
        .analyses = analyses_,
        .write_lock = write_lock_.native(),
        .llm_gateway = [this] { return llm(); },
        .prompt_client = [this] { return llm_prompt_client(); },
        .thread_index = [this] { return thread_index()->get(); },
        .own_addresses = [this] { return own_addresses(); },
        .contact_index = [this] { return contact_index(); },
    });
  }
  return ai_;
}

analysis::AnalysisRun ArchiveRuntime::summarize_mail_group(const storage::MailGroup& group, bool force) {
  return ai()->summarize_mail_group(group, force);
}

std::optional<nlohmann::ordered_json> ArchiveRuntime::get_mail_group_summary(const storage::MailGroup& group) {
  return ai()->get_mail_group_summary(group);
}

std::shared_ptr<analysis::group_chat::GroupChatService> ArchiveRuntime::group_chat() {
  std::lock_guard guard(slots_mutex_);
  if (!group_chat_) {
    analysis::group_chat::GroupChatDeps deps{.database = &database_, .write_lock = &write_lock_.native()};
    deps.llm_settings = [this] { return settings()->llm; };
    deps.llm_gateway = [this] { return llm(); };
    deps.thread_index = [this] { return thread_index()->get(); };
    deps.group_summary = [this](const storage::MailGroup& group) -> std::optional<std::string> {
      auto summary = ai()->get_mail_group_summary(group);
      if (!summary) return std::nullopt;
      return summary->dump();
    };
    deps.fresh_thread_summaries = [this](const std::vector<const analysis::ThreadInfo*>& threads) {
      std::vector<analysis::ThreadInfo> copies;
      copies.reserve(threads.size());
      for (const auto* thread : threads) copies.push_back(*thread);
      const auto fresh = analysis::_fresh_thread_summaries(database_, analyses_, copies);
      std::vector<std::optional<std::string>> texts;
      texts.reserve(threads.size());
      for (const auto* thread : threads) {
        const auto it = fresh.find(analysis::thread_key(*thread));
        texts.push_back(it == fresh.end() ? std::nullopt : std::optional<std::string>(it->second.text));
      }
      return texts;
    };
    deps.output_language = [this] { return settings()->analysis.output_language; };
    deps.clock = &clock_;
    deps.acquire_timeout = options_.group_chat_acquire_timeout;
    deps.max_waiting_rounds = options_.group_chat_max_waiting_rounds;
    deps.on_context = options_.group_chat_on_context;
    group_chat_ = std::make_shared<analysis::group_chat::GroupChatService>(std::move(deps));
  }
  return group_chat_;
}

std::shared_ptr<outbound::OutboundService> ArchiveRuntime::outbound_service() {
  std::lock_guard guard(slots_mutex_);
  if (!outbound_) {
    outbound::OutboundServiceOptions options;
    options.smtp_for = [this](const std::string& email) { return smtp_transport_for(email); };
    options.appender_for = [this](const std::string& email) { return sent_appender_for(email); };
    options.signature_image_root = signature_image_root(*settings());
    options.write_lock = &write_lock_.native();
    options.delivery_lock = &outbound_delivery_lock_.native();
    options.derived_indexes_changed = [this] { reset_message_derived_indexes(); };
    options.brand_footer_provider = [this] { return outbound::brand_footer_text(*settings()); };
    options.clock = &clock_;
    outbound_ = std::make_shared<outbound::OutboundService>(database_, blob_store_, archive_, drafts_,
                                                            std::move(options));
  }
  return outbound_;
}

std::unique_ptr<management::RemoteMutationService> ArchiveRuntime::remote_mutation_service() {
  return std::make_unique<management::RemoteMutationService>(
      database_,
      [this](const std::string& email) -> std::shared_ptr<remote::RemoteMutationClient> { return remote_client(email); },
      &write_lock_.native(), &remote_mutation_activity_lock_.native(), clock_);
}

namespace {

// The command line registers an account by writing the registry and the env
// file directly; the registry is read on every access, the password only
// where the environment lacks it. A name this process has never seen is
// taken from the env file now, as its next settings load would (never over a
// variable already set); a changed value of a known name waits for a restart.
std::string password_loading_new_names(const AccountEntry& account) {
  std::string password = account_password(account);
  if (!password.empty() || account.password_env.empty()) return password;
  try {
    config::load_env_file(config::get_env_file_path());
  } catch (const std::exception& e) {
    logger()->warn("读取环境文件失败: {}", e.what());
  }
  return account_password(account);
}

}  // namespace

std::shared_ptr<AccountRemoteClient> ArchiveRuntime::remote_client(std::optional<std::string> account_email) {
  const AccountSet accounts = account_set();
  auto account = pick_account(accounts, account_email);
  if (!account) account_missing(accounts, kImapNotConfiguredMessage);
  if (account->damaged()) throw RuntimeError(account->problems.front().describe());
  const std::string password = password_loading_new_names(*account);
  const std::string address = account->normalized_email();
  if (password.empty()) {
    throw RuntimeError("账户 " + address + " 未设置密码（.env 键 " + account->password_env + "）");
  }
  // The adapter refuses literals past the archive's own message limit (plus
  // a margin), so a hostile size claim never outgrows what we would store.
  remote::ImapClientOptions imap_options;
  imap_options.max_message_bytes = settings()->archive.max_message_bytes();
  std::lock_guard guard(slots_mutex_);
  if (auto it = remote_clients_.find(address); it != remote_clients_.end()) return it->second.client;
  auto client = options_.remote_client_factory ? options_.remote_client_factory(*account, password)
                                               : make_imap_account_client(*account, password, imap_options);
  remote_clients_.emplace(address, CachedClient{client, account->imap_server, account->imap_port, password});
  return client;
}

std::shared_ptr<AccountRemoteClient> ArchiveRuntime::new_remote_client(const AccountEntry& account,
                                                                     const std::string& password) const {
  return options_.remote_client_factory ? options_.remote_client_factory(account, password)
                                        : make_imap_account_client(account, password);
}

// --- registry --------------------------------------------------------------------

AccountSet ArchiveRuntime::account_set() const { return load_account_set_or_empty(accounts_path(*settings())); }

std::optional<AccountEntry> ArchiveRuntime::find_account(std::optional<std::string> email) const {
  return pick_account(account_set(), email);
}

std::set<std::string> ArchiveRuntime::own_addresses() const {
  const AccountSet accounts = account_set();
  std::set<std::string> out;
  for (const auto& entry : accounts.accounts()) {
    if (entry.addressable()) out.insert(entry.normalized_email());
  }
  return out;
}

// --- resolvers ---------------------------------------------------------------------

std::shared_ptr<outbound::SmtpTransport> ArchiveRuntime::smtp_transport_for(const std::string& account_email) {
  const AccountSet accounts = account_set();
  auto account = accounts.find(account_email);
  if (!account) account_missing(accounts, "发件账户未在注册表中: " + account_email);
  // A wrong security mode is refused by the transport in its own words.
  for (const AccountProblem& problem : account->problems) {
    if (problem.field != "smtp_security") throw RuntimeError(problem.describe());
  }
  const std::string password = account_password(*account);
  const std::string address = account->normalized_email();
  if (account->smtp_server.empty() || password.empty()) {
    throw RuntimeError("账户 " + address + " 的 SMTP 未配置");
  }
  if (options_.smtp_factory) return options_.smtp_factory(*account, password);
  return std::make_shared<outbound::AccountSmtpTransport>(outbound::AccountSmtpOptions{
      .username = address,
      .password = password,
      .hostname = account->smtp_server,
      .port = static_cast<int>(account->smtp_port),
      .security = account->smtp_security,
  });
}

std::shared_ptr<remote::SentAppender> ArchiveRuntime::sent_appender_for(const std::string& account_email) {
  auto account = find_account(account_email);
  if (!account || !account->enabled || account->damaged() || account->imap_server.empty() ||
      account_password(*account).empty()) {
    return nullptr;
  }
  return remote_client(account->normalized_email());
}

void ArchiveRuntime::reset_message_derived_indexes() {
  std::shared_ptr<analysis::ThreadIndexService> threads;
  std::shared_ptr<analysis::ContactIndexService> contacts;
  {
    std::lock_guard guard(slots_mutex_);
    threads = thread_index_;
    contacts = contact_index_;
  }
  if (threads) threads->reset();
  if (contacts) contacts->reset();
}

void ArchiveRuntime::reset_thread_index() {
  std::lock_guard guard(slots_mutex_);
  thread_index_.reset();
}

}  // namespace brevant::app
