#include "storage/database.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <string>
#include <vector>

#include "storage/database_replacement.h"
#include "storage/fts_trigram.h"
#include "storage/list_cache.h"
#include "utils/files.h"
#include "utils/log.h"

namespace brevant::storage {
namespace {

// The generations the calling context is bound to, per database instance.
struct GenerationBindings {
  std::map<std::uint64_t, std::uint64_t> by_instance;
};

std::atomic<std::uint64_t> next_instance_id{1};

// The stop of the CancellableWork the calling context runs in.
struct WorkStop {
  std::stop_token stop;
};

void cancel_with_context(Connection& conn) {
  if (auto work = context::get<WorkStop>()) conn.cancel_on(work->stop);
}

constexpr const char* kNotArchiveMessage = "目标数据库不是 Brevant 新档案库；请使用独立数据目录";

std::string trim_ascii(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

std::optional<std::int64_t> parse_integer_text(std::string_view raw) {
  std::string text = trim_ascii(raw);
  if (text.empty()) return std::nullopt;
  std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  }
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct StoredVersion {
  std::optional<std::int64_t> value;
  std::string shown;  // how the refusal names it
};

StoredVersion read_version(Connection& conn) {
  auto stmt = conn.prepare("SELECT version, typeof(version) FROM archive_schema WHERE id = 1");
  if (!stmt.step()) return {std::nullopt, "无"};
  auto row = stmt.row();
  std::string type = row.get<std::string>(1);
  if (type == "integer") {
    auto v = row.get<std::int64_t>(0);
    return {v, std::to_string(v)};
  }
  if (type == "null") return {std::nullopt, "无"};
  std::string text = row.get<std::string>(0);
  if (type == "text") {
    if (auto v = parse_integer_text(text)) return {v, std::to_string(*v)};
  }
  return {std::nullopt, text};
}

}  // namespace

CancellableWork::CancellableWork(std::stop_token stop)
    : scope_(context::current()->with<WorkStop>(std::make_shared<const WorkStop>(WorkStop{std::move(stop)}))) {}

OperationBinding::OperationBinding(std::shared_ptr<const context::Snapshot> snapshot) {
  if (snapshot) scope_.emplace(std::move(snapshot));
}

void configure_archive_connection(Connection& conn) {
  conn.exec("PRAGMA foreign_keys=ON");
  conn.exec("PRAGMA busy_timeout=120000");
  conn.exec("PRAGMA journal_mode=WAL");
  conn.exec("PRAGMA synchronous=NORMAL");
  // Before the connection first opens the full-text table.
  install_trigram_tokenizer(conn);
}

struct ArchiveDatabase::LiveConnections {
  std::mutex mutex;
  std::condition_variable ended;  // also told when a swap hold ends
  std::size_t count = 0;
  // A file swap is under way (close_for_swap): nothing opens the path.
  bool swapping = false;
  void wait_unswapped(std::unique_lock<std::mutex>& lock) {
    ended.wait(lock, [this] { return !swapping; });
  }
};

ArchiveDatabase::SwapHold::SwapHold(std::shared_ptr<LiveConnections> live, bool whole)
    : live_(std::move(live)), whole_(whole) {}

ArchiveDatabase::SwapHold::~SwapHold() {
  std::lock_guard lock(live_->mutex);
  live_->swapping = false;
  live_->ended.notify_all();
}

// Enough for the requests served at once; past it a connection closes.
constexpr std::size_t kPooledConnections = 4;

struct ArchiveDatabase::Pool {
  std::mutex mutex;
  std::uint64_t epoch = 0;
  // Initialised and not closed since: only then do connections return.
  bool open = false;
  std::vector<Connection> idle;
};

ArchiveDatabase::ArchiveDatabase(std::string_view db_path, std::int64_t max_indexed_text_bytes)
    : db_path_(files::expand_user(db_path)),
      max_indexed_text_bytes_(max_indexed_text_bytes),
      instance_id_(next_instance_id.fetch_add(1)) {
  live_ = std::make_shared<LiveConnections>();
  pool_ = std::make_shared<Pool>();
  auto dir = db_path_.parent_path();
  if (!dir.empty()) files::ensure_private_dir(dir);
}

// The pooled connections close before the idle one, which stays the last.
ArchiveDatabase::~ArchiveDatabase() {
  // The list cache's watcher is process-wide: left open it would hold the
  // file, and the shared-memory index of its log, for the life of the
  // process. A later connection of this process to the same file shares
  // that index even after another process has made a new one, and then
  // neither sees the other's commits.
  list_cache::release(instance_id_);
  drain_pool(false);
}

void ArchiveDatabase::drain_pool(std::optional<bool> open) {
  std::vector<Connection> idle;
  {
    std::lock_guard lock(pool_->mutex);
    ++pool_->epoch;
    if (open) pool_->open = *open;
    idle.swap(pool_->idle);
  }
  // Closed here, outside the lock.
}

std::size_t ArchiveDatabase::pooled_connections() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->idle.size();
}

Session ArchiveDatabase::open_connection() const {
  // Counted before it opens, under the same lock as the swap's flag: a swap
  // that found no connection open finds none opening either.
  {
    std::unique_lock lock(live_->mutex);
    live_->wait_unswapped(lock);
    ++live_->count;
  }
  std::shared_ptr<void> lease(live_.get(), [live = live_](void*) {
    std::lock_guard lock(live->mutex);
    --live->count;
    live->ended.notify_all();
  });
  auto conn = Connection::open(db_path_);
  conn.attach_lease(std::move(lease));
  configure_archive_connection(conn);
  // Every write transaction is watched, so that kept list results follow
  // the commits they can follow (list_cache.h), whoever wrote.
  list_cache::watch_writes(*const_cast<ArchiveDatabase*>(this), conn);
  return conn;
}

std::size_t ArchiveDatabase::live_connections() const {
  std::lock_guard lock(live_->mutex);
  return live_->count;
}

bool ArchiveDatabase::wait_for_connections(std::chrono::milliseconds wait, bool then_swap) const {
  std::unique_lock lock(live_->mutex);
  const bool idle = live_->ended.wait_for(lock, wait, [this] { return live_->count == 0; });
  // Flagged as the last one ends, so that none opens between: a unit that
  // holds one connection and asks for another before that gets it.
  if (then_swap) live_->swapping = true;
  return idle;
}

std::optional<MigrationProgress> ArchiveDatabase::migration_progress() const {
  std::lock_guard guard(migration_mutex_);
  return migration_;
}

void ArchiveDatabase::publish_migration(const MigrationProgress& progress) {
  {
    std::lock_guard guard(migration_mutex_);
    migration_ = progress;
  }
  if (migration_hook_) migration_hook_(progress);
}

void ArchiveDatabase::initialize() {
  if (initialized_.load()) return;
  std::lock_guard lock(init_mutex_);
  if (initialized_.load()) return;
  initialize_locked();
}

void ArchiveDatabase::initialize_locked() {
  // A caller that waited for a swap's close initialises the file swapped in.
  {
    std::unique_lock lock(live_->mutex);
    live_->wait_unswapped(lock);
  }
  // Once per instance, before anything could create a new file in place of
  // one that a killed restore left under another name.
  if (!recovered_) {
    recover_interrupted_replacement(db_path_);
    recovered_ = true;
  }
  // A new file starts private, so its -wal and -shm companions (which SQLite
  // creates with the database file's mode) are never readable by others.
  // When that fails, opening below reports the problem.
  std::error_code exists_ec;
  if (!std::filesystem::exists(db_path_, exists_ec)) {
    int fd = ::open(db_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }

  // A file of some other program is refused before the journal mode is set,
  // since switching to WAL would rewrite its header.
  {
    auto probe = Connection::open(db_path_, {.create = false});
    probe.exec("PRAGMA foreign_keys=ON");
    probe.exec("PRAGMA busy_timeout=120000");
    auto tables = list_tables(probe);
    if (!tables.empty() && std::find(tables.begin(), tables.end(), "archive_schema") == tables.end()) {
      throw IncompatibleArchiveSchemaError(kNotArchiveMessage);
    }
  }

  auto conn = open_connection();
  // Whatever ends the initialisation ends the migration's progress with it.
  struct MigrationEnd {
    ArchiveDatabase& database;
    ~MigrationEnd() {
      std::lock_guard guard(database.migration_mutex_);
      database.migration_.reset();
    }
  } migration_end{*this};
  // A migration cut short rolls back whole; the next start runs it again.
  cancel_with_context(conn);
  auto tx = conn.begin_write();
  auto tables = list_tables(conn);
  if (tables.empty()) {
    schema::create_all(conn);
  } else {
    if (std::find(tables.begin(), tables.end(), "archive_schema") == tables.end()) {
      throw IncompatibleArchiveSchemaError(kNotArchiveMessage);
    }
    auto version = read_version(conn);
    if (!version.value || *version.value < MIN_SUPPORTED_ARCHIVE_SCHEMA_VERSION ||
        *version.value > ARCHIVE_SCHEMA_VERSION) {
      throw IncompatibleArchiveSchemaError("不支持的档案 schema: " + version.shown +
                                           "; 当前版本: " + std::to_string(ARCHIVE_SCHEMA_VERSION));
    }
    if (*version.value < ARCHIVE_SCHEMA_VERSION) {
      log::get("storage")->info("migrating archive schema from version {} to {}", *version.value,
                                ARCHIVE_SCHEMA_VERSION);
      const std::int64_t from = *version.value;
      publish_migration(MigrationProgress{from, ARCHIVE_SCHEMA_VERSION, 0, ARCHIVE_SCHEMA_VERSION - from});
      schema::migrate(conn, from, tables, [&](std::int64_t reached) {
        publish_migration(MigrationProgress{from, ARCHIVE_SCHEMA_VERSION, reached - from, ARCHIVE_SCHEMA_VERSION - from});
      });
      tables = list_tables(conn);
    }
    std::vector<std::string> missing;
    for (auto name : archive_table_names()) {
      if (std::find(tables.begin(), tables.end(), name) == tables.end()) missing.emplace_back(name);
    }
    if (!missing.empty()) {
      std::sort(missing.begin(), missing.end());
      std::string joined;
      for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) joined.append(", ");
        joined.append(missing[i]);
      }
      throw IncompatibleArchiveSchemaError("档案数据库结构不完整，缺少表: " + joined);
    }
  }
  std::optional<std::string> full_text = schema::setup_full_text_or_leave_it(conn, max_indexed_text_bytes_);
  schema::create_derived_indexes(conn);
  tx.commit();
  if (full_text) {
    log::get("storage")->warn("全文索引表不可用，搜索改用逐字匹配，新邮件暂不进入索引；重建搜索索引可以修复: {}",
                              *full_text);
  }
  {
    std::lock_guard guard(full_text_mutex_);
    full_text_problem_ = std::move(full_text);
  }
  restrict_permissions();
  // Reading the schema joins the log's shared index; the connection then sits
  // idle until close().
  keeper_.reset();
  keeper_.emplace(open_connection());
  (void)keeper_->scalar<std::int64_t>("SELECT count(*) FROM sqlite_master");
  initialized_.store(true);
  drain_pool(true);
}

void ArchiveDatabase::restrict_permissions() const {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto dir = db_path_.parent_path();
  if (!dir.empty()) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  const auto file_mode = fs::perms::owner_read | fs::perms::owner_write;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path path = db_path_.string() + suffix;
    std::error_code exists_ec;
    if (!fs::exists(path, exists_ec)) continue;
    fs::permissions(path, file_mode, fs::perm_options::replace, ec);
  }
}

Session ArchiveDatabase::session() {
  if (auto bindings = context::get<GenerationBindings>()) {
    auto it = bindings->by_instance.find(instance_id_);
    if (it != bindings->by_instance.end() && it->second != generation_.load()) {
      throw ArchiveReplacedError(kArchiveReplacedMessage);
    }
  }
  std::optional<Connection> conn;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(pool_->mutex);
    // A closed database pools nothing: what opens now may be on a file that
    // a restore is about to replace.
    if (!pool_->open) {
      Connection fresh = open_connection();
      cancel_with_context(fresh);
      return fresh;
    }
    // Read before the open below: a close in between changes the epoch, and
    // the connection then closes when its unit ends.
    epoch = pool_->epoch;
    if (!pool_->idle.empty()) {
      conn.emplace(std::move(pool_->idle.back()));
      pool_->idle.pop_back();
    }
  }
  if (!conn) conn.emplace(open_connection());
  cancel_with_context(*conn);
  conn->on_close_give_back([weak = std::weak_ptr<Pool>(pool_), epoch](Connection&& ended) {
    auto pool = weak.lock();
    if (!pool) return;
    ended.release_memory();
    std::lock_guard lock(pool->mutex);
    if (!pool->open || pool->epoch != epoch || pool->idle.size() >= kPooledConnections) return;
    pool->idle.push_back(std::move(ended));
  });
  return std::move(*conn);
}

OperationBinding ArchiveDatabase::bind_operation() {
  auto current = context::get<GenerationBindings>();
  if (current && current->by_instance.count(instance_id_)) return OperationBinding(nullptr);
  auto next = std::make_shared<GenerationBindings>();
  if (current) *next = *current;
  next->by_instance[instance_id_] = generation_.load();
  return OperationBinding(context::current()->with<GenerationBindings>(std::move(next)));
}

ReplacementScope ArchiveDatabase::replacement_operation() {
  auto current = context::get<GenerationBindings>();
  std::shared_ptr<const GenerationBindings> next;
  if (current && current->by_instance.count(instance_id_)) {
    auto copy = std::make_shared<GenerationBindings>(*current);
    copy->by_instance.erase(instance_id_);
    if (!copy->by_instance.empty()) next = std::move(copy);
  } else {
    next = current;
  }
  return ReplacementScope(context::current()->with<GenerationBindings>(std::move(next)));
}

bool ArchiveDatabase::close(std::chrono::milliseconds wait) {
  std::lock_guard lock(init_mutex_);
  return close_locked(wait, /*then_swap=*/false);
}

ArchiveDatabase::SwapHold ArchiveDatabase::close_for_swap(std::chrono::milliseconds wait) {
  // Flagged inside the lock: an initialize() waiting for it would otherwise
  // open the old file again right after the close.
  std::lock_guard lock(init_mutex_);
  const bool whole = close_locked(wait, /*then_swap=*/true);
  return SwapHold(live_, whole);
}

bool ArchiveDatabase::close_locked(std::chrono::milliseconds wait, bool then_swap) {
  generation_.fetch_add(1);
  fts_cache_generation_.fetch_add(1);
  // Units of work still open close their connections when they end; only
  // the pooled ones and the idle one are ours.
  drain_pool(false);
  keeper_.reset();
  initialized_.store(false);
  // The list cache's watcher never checkpoints when it closes, so it goes
  // first. Then the units still open are waited for: one that holds a read
  // snapshot keeps committed frames from being folded into the file, and a
  // file swapped in while closed must not find our old log beside it.
  list_cache::release(instance_id_);
  const bool idle = wait_for_connections(wait, then_swap);
  if (!idle) {
    log::get("storage")->warn("archive close: {} connection(s) still open", live_connections());
  }
  std::error_code exists_ec;
  if (!std::filesystem::exists(db_path_, exists_ec)) return idle;
  try {
    auto conn = Connection::open(db_path_, {.create = false, .busy_timeout_ms = 5000});
    auto stmt = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (stmt.step() && stmt.row().get<std::int64_t>(0) != 0) {
      log::get("storage")->warn("archive close: checkpoint blocked by a reader");
      return false;
    }
  } catch (const Error& e) {
    log::get("storage")->warn("archive close: checkpoint skipped: {}", e.what());
    return false;
  }
  return idle;
}

void ArchiveDatabase::rebuild_search_index() {
  initialize();
  fts_cache_generation_.fetch_add(1);
  {
    auto conn = session();
    auto tx = conn.begin_write();
    schema::refill_full_text(conn, max_indexed_text_bytes_);
    tx.commit();
  }
  {
    std::lock_guard guard(full_text_mutex_);
    full_text_problem_.reset();
  }
  // The table may have been made anew: no pooled connection keeps the old one.
  drain_pool(std::nullopt);
  fts_cache_generation_.fetch_add(1);
}

std::optional<std::string> ArchiveDatabase::full_text_problem() const {
  std::lock_guard guard(full_text_mutex_);
  return full_text_problem_;
}

void ArchiveDatabase::note_full_text_problem(std::string why) {
  {
    std::lock_guard guard(full_text_mutex_);
    if (full_text_problem_) return;
    full_text_problem_ = why;
  }
  fts_cache_generation_.fetch_add(1);
  log::get("storage")->warn("全文索引表出错，搜索改用逐字匹配，新邮件暂不进入索引；重建搜索索引可以修复: {}", why);
}

std::vector<std::string> ArchiveDatabase::file_problems(bool full) {
  initialize();
  std::vector<std::string> problems;
  try {
    auto conn = session();
    auto stmt = full ? conn.prepare("PRAGMA integrity_check(20)") : conn.prepare("PRAGMA quick_check(20)");
    for (const auto& row : stmt.rows()) {
      std::string finding = row.get<std::optional<std::string>>(0).value_or("");
      if (finding != "ok") problems.push_back(std::move(finding));
    }
  } catch (const DatabaseBusyError&) {
    throw;
  } catch (const DatabaseError& e) {
    log::get("storage.database")->warn("数据库完整性检查未能读完: {}", e.what());
    problems.clear();
    problems.emplace_back("数据库文件无法读完，已损坏");
  }
  return problems;
}

}  // namespace brevant::storage
