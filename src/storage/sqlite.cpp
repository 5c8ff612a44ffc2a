/*
 * Turns SQLite's C calls into objects that clean up after themselves and its failing result codes
 * into typed exceptions. A Connection compiles SQL into Statements, a Statement binds values,
 * steps and lends its current row to a Row, and a Transaction keeps a pointer to the Connection
 * that began it, which must therefore stay in place until the transaction ends. Uncached
 * statements share a counter with their connection, cached ones a flag in its cache. Closing reads
 * both, through reusable(), to choose between handing the connection on and really closing it.
 */
#include "storage/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include "utils/log.h"

namespace brevant::storage {
namespace {

// sqlite3_sql gives the text as it was prepared, placeholders and all, so bound values stay out of
// error messages. The cut counts bytes: a 200-byte statement yields 160 bytes plus the dots.
std::string statement_excerpt(sqlite3_stmt* stmt) {
  const char* sql = stmt ? sqlite3_sql(stmt) : nullptr;
  if (!sql) return {};
  std::string text(sql);
  if (text.size() > 160) text = text.substr(0, 160) + "...";
  return text;
}

// Set by a cancellable connection's busy handler when it gave up its wait
// for a stop; the busy error that follows on the same thread is then a
// cancellation.
thread_local bool t_busy_wait_stopped = false;

// The statement of a full disk goes to the log, never to an answer.
void log_disk_full(const std::string& message) { log::get("storage")->warn("{}", message); }

// The error kind of a result code, with its whole text.
[[noreturn]] void throw_for_code(int rc, const std::string& message) {
  // The low byte is the primary code, the bits above it the detail: a unique violation is 2067,
  // and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      throw IntegrityError(message);
    case SQLITE_BUSY:
    // Reading the mark also clears it, so a later busy error on this thread is not taken for the
    // same stop.
    case SQLITE_LOCKED:
      // The wait for the lock was given up for a stop, not run out.
      if (std::exchange(t_busy_wait_stopped, false)) throw CancelledError();
      throw DatabaseBusyError(message);
    case SQLITE_INTERRUPT:
      // Only a stop token ends statements (Connection::cancel_on).
      throw CancelledError();
    case SQLITE_CORRUPT:
      // Compared with the whole code, since only the extended bits tell a virtual table's damage
      // from any other corruption. Connection::open turns extended codes on for this.
      if (rc == SQLITE_CORRUPT_VTAB) throw FullTextIndexError(message);
      throw DatabaseError(message);
    case SQLITE_FULL:
      // The disk, not the database, is at fault: the caller reports it as
      // any other full disk.
      log_disk_full(message);
      throw DiskFullError(kDiskFullMessage);
    default:
      throw DatabaseError(message);
  }
}

}  // namespace

// sqlite3_errmsg tells of the connection's latest call, so this must run before anything else
// touches `db`. Without a handle or a text, the general wording for `rc` is used.
void throw_sqlite_error(sqlite3* db, int rc, std::string_view what) {
  std::string message(what);
  message.append(": ");
  const char* detail = db ? sqlite3_errmsg(db) : nullptr;
  message.append(detail && *detail ? detail : sqlite3_errstr(rc));
  throw_for_code(rc, message);
}

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(stmt_); }

std::string Row::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "";
}

// Has to be asked before the value is read: once a read has converted the column, SQLite no longer
// defines its type. get<T> keeps that order.
bool Row::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

void Row::null_error(int column) const {
  throw DatabaseError("unexpected NULL in column " + column_name(column));
}

// SQLite reads NULL as 0 here, so get<T> checks for NULL first; a direct caller has to do so
// itself.
std::int64_t Row::get_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Row::get_double(int column) const { return sqlite3_column_double(stmt_, column); }

// The text is fetched before its size because the fetch may convert the value to UTF-8, and the
// size must be that of the converted form. Using the size keeps any zero bytes inside the text.
std::string Row::get_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::string_view Row::get_text_view(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (!text) return {};
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come out empty
// here; is_null() tells them apart.
Bytes Row::get_blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (!data) return {};
  return Bytes(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

UtcTime Row::get_time(int column) const {
  std::string text = get_text(column);
  auto parsed = parse_db_time(text);
  if (!parsed) throw DatabaseError("unreadable stored time in column " + column_name(column) + ": " + text);
  return *parsed;
}

// ---- Statement ----

Statement::~Statement() {
  if (!stmt_) return;
  if (cached_in_use_) {
    // The reset ends any read still open, which would otherwise hold its snapshot. Clearing the
    // bindings drops pointers to borrowed values that may be gone before the statement's next use.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *cached_in_use_ = false;
  } else {
    // The counter is shared, so it can still be lowered when the connection was closed before this
    // statement.
    sqlite3_finalize(stmt_);
    if (open_) --*open_;
  }
}

Statement& Statement::bind(int index, const SqlValue& value, bool borrowed) {
  // SQLITE_TRANSIENT has SQLite copy the bytes before the bind returns, while SQLITE_STATIC keeps
  // only the caller's pointer.
  const auto lifetime = borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT;
  int rc = std::visit(
      [&](const auto& v) -> int {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          return sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return sqlite3_bind_int64(stmt_, index, v);
        } else if constexpr (std::is_same_v<V, double>) {
          return sqlite3_bind_double(stmt_, index, v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), lifetime, SQLITE_UTF8);
        } else {
          return sqlite3_bind_blob64(stmt_, index, v.data(), v.size(), lifetime);
        }
      },
      value);
  if (rc != SQLITE_OK) {
    throw_sqlite_error(db_, rc, "binding parameter " + std::to_string(index) + " of " + statement_excerpt(stmt_));
  }
  return *this;
}

// SQLite runs an unbound parameter as NULL, so without the count check a missing value would be
// stored silently. values[0] goes to parameter 1.
Statement& Statement::bind_values(const std::vector<SqlValue>& values, bool borrowed) {
  if (static_cast<int>(values.size()) != parameter_count()) {
    throw DatabaseError("statement expects " + std::to_string(parameter_count()) + " parameters, got " +
                        std::to_string(values.size()) + ": " + statement_excerpt(stmt_));
  }
  for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i], borrowed);
  return *this;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// Callers must stop at the first false: SQLite rewinds a finished statement by itself, so one more
// step would run it again, an INSERT included.
bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement must be reset before it can run again; keep the error text
  // from the step, which reset would repeat.
  std::string what = "running " + statement_excerpt(stmt_);
  try {
    throw_sqlite_error(db_, rc, what);
  } catch (...) {
    sqlite3_reset(stmt_);
    throw;
  }
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

// ---- Transaction ----

Transaction::~Transaction() {
  // Also reached after a COMMIT that threw, as commit() clears conn_ only once COMMIT has
  // succeeded.
  if (conn_) {
    try {
      rollback();
    } catch (...) {
      // A failed rollback leaves SQLite to roll back when the connection closes.
    }
  }
}

void Transaction::commit() {
  if (!conn_) throw DatabaseError("transaction already finished");
  Connection* conn = conn_;
  // An observer only watches: its failure never stops or fails the commit.
  if (observer_) {
    try {
      observer_->before_commit();
    } catch (...) {
      // Dropping the observer here also means its after_commit() is not called.
      observer_.reset();
    }
  }
  // If this throws, conn_ is still set: the transaction can be committed again or rolled back.
  conn->exec("COMMIT");
  conn_ = nullptr;
  // Has to follow COMMIT, because SQLite refuses to change the synchronous level inside a
  // transaction.
  restore_sync(conn);
  // The data is committed by now, so an exception from the observer is swallowed; passing it on
  // would make the commit look failed.
  if (auto observer = std::move(observer_)) {
    try {
      observer->after_commit();
    } catch (...) {
    }
  }
}

void Transaction::rollback() {
  if (!conn_) return;
  Connection* conn = conn_;
  // SQLite may already have rolled back on its own (for example on a full disk).
  try {
    if (conn->in_transaction()) conn->exec("ROLLBACK");
  } catch (...) {
    // The guard lets go even on failure, so the destructor does not try a second rollback.
    conn_ = nullptr;
    restore_sync(conn);
    throw;
  }
  conn_ = nullptr;
  restore_sync(conn);
  observer_.reset();
}

void Transaction::restore_sync(Connection* conn) noexcept {
  // A level of -1 means begin_write changed nothing. The exchange below puts -1 back, so a level
  // is restored once, and the plain sqlite3_exec reports failure by a code, not by throwing out of
  // a noexcept function.
  if (restore_sync_ < 0) return;
  const std::string pragma = "PRAGMA synchronous=" + std::to_string(std::exchange(restore_sync_, -1));
  (void)sqlite3_exec(conn->handle(), pragma.c_str(), nullptr, nullptr, nullptr);
}

// ---- Connection ----

Connection Connection::open(const std::filesystem::path& path, OpenOptions options) {
  // SQLite takes no lock of its own around this connection, so two threads must not use it at the
  // same time.
  int flags = SQLITE_OPEN_NOMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  // SQLite's allocation statistics take one process-wide mutex on every
  // malloc and free; with several requests parsing and running statements at
  // once they queued on it (half the time of a list page under four clients).
  // Nothing reads those statistics. Only effective before SQLite initialises,
  // which the first open does; a later call changes nothing.
  static const int memstatus_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)memstatus_off;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string what = "opening database " + path.string();
    // A failed open can still leave a handle that holds the error text, so the message is built
    // first and the handle closed after. Closing a null handle does nothing.
    try {
      throw_sqlite_error(db, rc, what);
    } catch (...) {
      sqlite3_close_v2(db);
      throw;
    }
  }
  Connection conn(db);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  return conn;
}

// Cache and counter live on the heap, so what Statements hold of them stays valid when the
// Connection moves. A moved-from Connection has neither, and can only be destroyed or assigned to.
Connection::Connection(sqlite3* db)
    : db_(db),
      cache_(std::make_unique<std::unordered_map<std::string, CachedStatement>>()),
      open_statements_(std::make_shared<int>(0)) {}

bool Connection::reusable() const noexcept {
  if (db_ == nullptr || wal_frames_ || sqlite3_get_autocommit(db_) == 0) return false;
  if (open_statements_ && *open_statements_ != 0) return false;
  if (cache_) {
    for (const auto& [text, entry] : *cache_) {
      if (entry.in_use) return false;
    }
  }
  // Goes through SQLite's own list, which also holds statements the counter and the cache do not
  // know. One stepped but not finished or reset would keep its read open.
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db_, nullptr); stmt != nullptr; stmt = sqlite3_next_stmt(db_, stmt)) {
    if (sqlite3_stmt_busy(stmt)) return false;
  }
  return true;
}

void Connection::release_memory() noexcept {
  if (db_) (void)sqlite3_db_release_memory(db_);
}

void Connection::cancel_on(std::stop_token stop) {
  if (db_ == nullptr) return;
  int timeout_ms = 0;
  // On a repeated call the time-out comes from the earlier state, because the handler installed
  // below has taken the place of SQLite's own time-out by then.
  if (cancel_) {
    timeout_ms = cancel_->timeout_ms;
  } else {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA busy_timeout", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      timeout_ms = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  // Both handlers get a raw pointer to this state, boxed so that it survives a move of the
  // connection. Replacing it frees the old one, so both must be registered anew before another
  // statement runs.
  cancel_ = std::make_unique<CancelState>(CancelState{std::move(stop), timeout_ms, 0});
  // Asked about every 1000 instructions of SQLite's virtual machine. A 1 ends the statement with
  // SQLITE_INTERRUPT, which throw_for_code turns into CancelledError.
  sqlite3_progress_handler(
      db_, 1000, [](void* state) { return static_cast<CancelState*>(state)->stop.stop_requested() ? 1 : 0; },
      cancel_.get());
  // SQLite's own busy time-out sleeps through a stop: the same waits, the
  // stop looked at before each.
  sqlite3_busy_handler(
      db_,
      [](void* data, int count) {
        auto* state = static_cast<CancelState*>(data);
        // SQLite counts the calls of each wait from 0, so this is a new wait: its tally starts
        // over and a mark left by an earlier one goes.
        if (count == 0) {
          state->waited_ms = 0;
          t_busy_wait_stopped = false;
        }
        if (state->stop.stop_requested()) {
          t_busy_wait_stopped = true;
          return 0;
        }
        if (state->waited_ms >= state->timeout_ms) return 0;
        static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
        constexpr int kSteps = static_cast<int>(std::size(kDelays));
        // The last delay is cut to what is left. With a time-out of 10 ms the sleeps are 1, 2, 5
        // and then 2 instead of 10, and the next call gives up. From the twelfth call on, each
        // sleep is at most 100 ms, which bounds how late a stop is noticed.
        const int delay = std::min(kDelays[std::min(count, kSteps - 1)], state->timeout_ms - state->waited_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        state->waited_ms += delay;
        return 1;
      },
      cancel_.get());
}

void Connection::close() noexcept {
  // A connection given back carries no one's stop.
  if (cancel_) {
    // The handlers come off before cancel_ is freed, since they point into it. Setting the
    // time-out also replaces the busy handler.
    if (db_) {
      sqlite3_progress_handler(db_, 0, nullptr, nullptr);
      sqlite3_busy_timeout(db_, cancel_->timeout_ms);
    }
    cancel_.reset();
  }
  if (give_back_) {
    // The hook is taken off first, so the connection handed on does not carry it along.
    auto give_back = std::exchange(give_back_, nullptr);
    if (reusable()) {
      try {
        give_back(std::move(*this));
      } catch (...) {
        // Not taken: closed below.
      }
      // A move empties db_, so null means the connection was taken, its cached statements and
      // lease with it.
      if (db_ == nullptr) return;
    }
  }
  if (cache_) {
    // A cached Statement must be gone before this point, as its handle and its in-use flag both
    // end here.
    for (auto& [text, entry] : *cache_) sqlite3_finalize(entry.stmt);
    cache_->clear();
  }
  // close_v2 defers the close while a statement of ours is still alive.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  lease_.reset();
}

// The connection held so far is closed first, or handed on if it has a hook. A Transaction begun
// on `other` would keep pointing there, so it must be finished before the move.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    wal_frames_ = std::move(other.wal_frames_);
    lease_ = std::move(other.lease_);
    cancel_ = std::move(other.cancel_);
    give_back_ = std::move(other.give_back_);
    observe_ = std::move(other.observe_);
    open_statements_ = std::move(other.open_statements_);
  }
  return *this;
}

Connection::~Connection() { close(); }

// If binding throws, the Statement's destructor still hands the cache entry back.
Statement Connection::prepare_cached(const Sql& sql) {
  Statement statement = prepare_cached_unbound(sql);
  statement.bind_values(sql.params());
  return statement;
}

Statement Connection::prepare_borrowing(const Sql& sql, bool cached) {
  Statement statement = cached ? prepare_cached_unbound(sql) : prepare_unbound(sql);
  statement.bind_values(sql.params(), /*borrowed=*/true);
  return statement;
}

Statement Connection::prepare_cached_unbound(const Sql& sql) {
  // A miss adds an empty entry, compiled below. Entries stay until the connection closes, so texts
  // should be few and fixed, with changing values as parameters. Growth of the map does not move
  // its entries, so the pointer to in_use stays good.
  auto& entry = (*cache_)[sql.text()];
  if (entry.in_use) return prepare_unbound(sql);
  if (!entry.stmt) {
    const auto& text = sql.text();
    int rc = sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT,
                                &entry.stmt, nullptr);
    if (rc != SQLITE_OK) {
      // Without this an empty entry would remain for a text that does not compile. It invalidates
      // `entry`, but `text` belongs to `sql` and can still be used.
      cache_->erase(sql.text());
      throw_sqlite_error(db_, rc, "preparing " + text.substr(0, 160));
    }
  }
  entry.in_use = true;
  return Statement(db_, entry.stmt, &entry.in_use);
}

// Compiles only the first statement in the text and ignores what follows it; exec() runs several.
Statement Connection::prepare(SqlText sql) {
  sqlite3_stmt* stmt = nullptr;
  auto text = sql.view();
  int rc = sqlite3_prepare_v2(db_, text.data(), static_cast<int>(text.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    std::string excerpt(text.substr(0, 160));
    throw_sqlite_error(db_, rc, "preparing " + excerpt);
  }
  return Statement(db_, stmt, open_statements_);
}

Statement Connection::prepare(const Sql& sql) {
  Statement statement = prepare_unbound(sql);
  statement.bind_values(sql.params());
  return statement;
}

Statement Connection::prepare_unbound(const Sql& sql) {
  sqlite3_stmt* stmt = nullptr;
  const auto& text = sql.text();
  int rc = sqlite3_prepare_v2(db_, text.data(), static_cast<int>(text.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    throw_sqlite_error(db_, rc, "preparing " + text.substr(0, 160));
  }
  return Statement(db_, stmt, open_statements_);
}

// Copied because sqlite3_exec needs a terminating zero, which a view does not promise. A failure
// stops at that statement, and outside a transaction the ones before it stay in effect.
void Connection::exec(SqlText sql) {
  std::string text(sql.view());
  char* error = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    std::string what = "running " + text.substr(0, 160);
    what.append(": ");
    what.append(message);
    throw_for_code(rc, what);
  }
}

Transaction Connection::begin_write(CommitSync sync) {
  int restore = -1;
  if (sync == CommitSync::full) {
    // Set outside the transaction; it decides how COMMIT syncs the log.
    restore = scalar<int>("PRAGMA synchronous").value_or(1);
    // SQLite numbers the levels 0 OFF, 1 NORMAL, 2 FULL and 3 EXTRA. From 1 the level goes to FULL
    // and 1 is restored later; 3 is left alone.
    if (restore < 2) {
      exec("PRAGMA synchronous=FULL");
    } else {
      restore = -1;  // already at least FULL
    }
  }
  try {
    exec("BEGIN IMMEDIATE");
  } catch (...) {
    // No Transaction exists yet to restore the level, so it is done here, with a call that cannot
    // replace the error being rethrown.
    if (restore >= 0) (void)sqlite3_exec(db_, ("PRAGMA synchronous=" + std::to_string(restore)).c_str(), nullptr, nullptr, nullptr);
    throw;
  }
  Transaction tx(this, restore);
  if (observe_) tx.observer_ = observe_(*this);  // a failure rolls the transaction back
  return tx;
}

void Connection::defer_checkpoints() {
  if (!wal_frames_) wal_frames_ = std::make_unique<int>(0);
  // SQLite's automatic checkpoint is itself such a hook, and a connection has just one, so
  // registering this one switches it off.
  sqlite3_wal_hook(
      db_,
      [](void* frames, sqlite3*, const char*, int pages) -> int {
        *static_cast<int*>(frames) = pages;
        return SQLITE_OK;
      },
      wal_frames_.get());
}

bool Connection::checkpoint_due(int pages) {
  // The count drops to 0 once taken: after a commit that left 1200 frames, the first call with
  // 1000 answers true and the next false, until another commit reports the log's length.
  if (!wal_frames_ || *wal_frames_ < pages) return false;
  *wal_frames_ = 0;
  return true;
}

bool Connection::checkpoint_if_due(int pages) {
  if (!checkpoint_due(pages)) return false;
  checkpoint_passive();
  return true;
}

void Connection::checkpoint_passive() {
  // Frames that a reader's older snapshot still needs stay in the log without an error, left for a
  // later checkpoint.
  int log = 0, done = 0;
  int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &done);
  // Busy means another checkpoint is running: this one is not needed then.
  if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) throw_sqlite_error(db_, rc, "checkpointing the write-ahead log");
}

// SQLite takes the snapshot at the first read, not at BEGIN, so commits made in between are still
// seen.
Transaction Connection::begin_read() {
  exec("BEGIN");
  return Transaction(this, -1);
}

// SQLite leaves autocommit mode while a transaction is open and returns to it after rolling back
// by itself, which is how rollback() knows there is nothing left to undo.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Rows changed by triggers are not counted, and a statement that is no INSERT, UPDATE or DELETE
// leaves the number as it was.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

}  // namespace brevant::storage
