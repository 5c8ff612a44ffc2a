#pragma once
// A thin RAII layer over the SQLite C API: one Connection per unit of work,
// prepared Statements with typed binds and reads, and Transaction guards.
// SQLite failures surface as DatabaseError (IntegrityError for constraints,
// DatabaseBusyError when the busy time-out ran out).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/condition.h"
#include "storage/errors.h"
#include "storage/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brevant::storage {

class Statement;

// Reads of the current row. Columns are numbered from 0. get<T> supports
// std::int64_t, int, bool, double, std::string, Bytes, UtcTime and
// std::optional of each (NULL gives nullopt; NULL into a non-optional type is
// a DatabaseError). UtcTime reads the stored text in either form.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int column_count() const;
  std::string column_name(int column) const;
  bool is_null(int column) const;
  template <class T>
  T get(int column) const;

  std::int64_t get_int64(int column) const;
  double get_double(int column) const;
  std::string get_text(int column) const;
  // The column's text without a copy (empty for NULL): valid only until the
  // statement steps again or is reset.
  std::string_view get_text_view(int column) const;
  Bytes get_blob(int column) const;
  UtcTime get_time(int column) const;

 private:
  [[noreturn]] void null_error(int column) const;
  sqlite3_stmt* stmt_;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
T Row::get(int column) const {
  if constexpr (detail::is_optional<T>::value) {
    if (is_null(column)) return std::nullopt;
    return get<typename T::value_type>(column);
  } else {
    if (is_null(column)) null_error(column);
    if constexpr (std::is_same_v<T, bool>) {
      return get_int64(column) != 0;
    } else if constexpr (std::is_integral_v<T>) {
      return static_cast<T>(get_int64(column));
    } else if constexpr (std::is_same_v<T, double>) {
      return get_double(column);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return get_text(column);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      return get_blob(column);
    } else if constexpr (std::is_same_v<T, UtcTime>) {
      return get_time(column);
    } else {
      static_assert(sizeof(T) == 0, "unsupported column type");
    }
  }
}

class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(other.db_),
        stmt_(std::exchange(other.stmt_, nullptr)),
        cached_in_use_(std::exchange(other.cached_in_use_, nullptr)),
        open_(std::move(other.open_)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binds parameter `index` (1-based). With `borrowed`, text and blobs are
  // not copied: the value must stay unchanged until the statement is gone.
  Statement& bind(int index, const SqlValue& value, bool borrowed = false);
  template <class T>
  Statement& bind(int index, const T& value) {
    return bind(index, to_sql_value(value));
  }
  // Binds all parameters in order, starting at 1.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 1;
    (bind(index++, args), ...);
    return *this;
  }
  Statement& bind_values(const std::vector<SqlValue>& values, bool borrowed = false);
  int parameter_count() const;

  // Advances to the next row; false once done.
  bool step();
  // Runs to completion, ignoring rows.
  void run();
  // Rewinds for another run; bindings stay.
  void reset();

  // The current row (valid after step() returned true).
  Row row() const { return Row(stmt_); }

  // Iterates the remaining rows: for (const Row& r : stmt.rows()) ...
  class RowRange;
  RowRange rows();

  // First column of the first row, or nullopt when there is no row.
  template <class T>
  std::optional<T> first() {
    if (!step()) return std::nullopt;
    return row().get<T>(0);
  }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* cached_in_use) : db_(db), stmt_(stmt), cached_in_use_(cached_in_use) {}
  // An uncached statement, counted in `open` while it lives.
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<int> open)
      : db_(db), stmt_(stmt), open_(std::move(open)) {
    ++*open_;
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  // Set for a statement borrowed from the connection's cache: destruction
  // resets it and hands it back instead of finalising it.
  bool* cached_in_use_ = nullptr;
  std::shared_ptr<int> open_;
};

class Statement::RowRange {
 public:
  class iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(Statement* s) : stmt_(s) { advance(); }
    const Row& operator*() const { return row_; }
    const Row* operator->() const { return &row_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    friend bool operator==(const iterator& a, const iterator& b) { return a.stmt_ == b.stmt_; }

   private:
    void advance() {
      if (stmt_ && stmt_->step()) {
        row_ = stmt_->row();
      } else {
        stmt_ = nullptr;
      }
    }
    Statement* stmt_ = nullptr;
    Row row_{nullptr};
  };
  explicit RowRange(Statement* s) : stmt_(s) {}
  iterator begin() { return iterator(stmt_); }
  iterator end() { return iterator(); }

 private:
  Statement* stmt_;
};

inline Statement::RowRange Statement::rows() { return RowRange(this); }

class Connection;

// How a write transaction's commit reaches the disk.
enum class CommitSync {
  // The connection's own setting (the archive's synchronous=NORMAL in WAL): a
  // killed process loses nothing committed, a power loss may lose a suffix of
  // the latest commits. Right for work that is redone and deduplicated.
  normal,
  // The write-ahead log is synced before COMMIT returns (synchronous=FULL for
  // this transaction), and with it every commit before this one. For a step
  // recorded before an outside action that must never run twice: the
  // delivery's "sending" mark, and a remote move's claim before MOVE.
  full,
};

// Told of one write transaction of a connection (see
// Connection::observe_writes), from just after its BEGIN IMMEDIATE: right
// before its COMMIT and right after the COMMIT succeeded. A transaction
// rolled back, or whose COMMIT failed, only destroys its observer.
class WriteObserver {
 public:
  virtual ~WriteObserver() = default;
  virtual void before_commit() = 0;
  virtual void after_commit() = 0;
};

// A transaction on one connection: rolled back on destruction unless
// committed. Not nestable.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)),
        restore_sync_(std::exchange(other.restore_sync_, -1)),
        observer_(std::move(other.observer_)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  void commit();
  void rollback();
  bool active() const noexcept { return conn_ != nullptr; }

 private:
  friend class Connection;
  Transaction(Connection* conn, int restore_sync, std::unique_ptr<WriteObserver> observer = nullptr)
      : conn_(conn), restore_sync_(restore_sync), observer_(std::move(observer)) {}
  // Puts the connection's synchronous level back after a synced commit.
  void restore_sync(Connection* conn) noexcept;
  Connection* conn_;
  int restore_sync_ = -1;  // the level to restore, or -1
  std::unique_ptr<WriteObserver> observer_;
};

struct OpenOptions {
  bool create = true;
  bool read_only = false;
  // Applied with sqlite3_busy_timeout before anything else runs.
  int busy_timeout_ms = 120000;
};

class Connection {
 public:
  // Opens (and with `create`, creates) the file. The descriptor is opened
  // close-on-exec by SQLite's unix layer. No pragmas are set here.
  static Connection open(const std::filesystem::path& path, OpenOptions options = {});

  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        cache_(std::move(other.cache_)),
        wal_frames_(std::move(other.wal_frames_)),
        lease_(std::move(other.lease_)),
        cancel_(std::move(other.cancel_)),
        give_back_(std::move(other.give_back_)),
        observe_(std::move(other.observe_)),
        open_statements_(std::move(other.open_statements_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();

  Statement prepare(SqlText sql);
  // A statement built from our own fragments, its parameters bound.
  Statement prepare(const Sql& sql);

  // Like prepare(sql), but keeps the compiled statement for the next call with
  // the same text (writers that run the same INSERT many times). A statement
  // still in use is not shared: a second one is prepared instead.
  Statement prepare_cached(const Sql& sql);
  // The same for a fixed text with its parameters in order.
  template <class... Args>
  Statement prepare_cached(SqlText sql, const Args&... args) {
    Statement statement = prepare_cached_unbound(Sql(sql));
    statement.bind_all(args...);
    return statement;
  }
  // Both with the parameters bound without a copy (large texts are written
  // from where they are): `sql` must outlive the statement.
  Statement prepare_borrowing(const Sql& sql, bool cached);

  // Runs one or more statements without parameters (DDL, pragmas).
  void exec(SqlText sql);
  // Runs one statement with its parameters bound in order.
  template <class... Args>
  void execute(SqlText sql, const Args&... args) {
    prepare(sql).bind_all(args...).run();
  }
  void execute(const Sql& sql) { prepare_borrowing(sql, false).run(); }
  void execute_cached(const Sql& sql) { prepare_borrowing(sql, true).run(); }

  // First column of the first row of a query, or nullopt.
  template <class T, class... Args>
  std::optional<T> scalar(SqlText sql, const Args&... args) {
    auto stmt = prepare(sql);
    stmt.bind_all(args...);
    return stmt.first<T>();
  }
  template <class T>
  std::optional<T> scalar(const Sql& sql) {
    auto stmt = prepare(sql);
    return stmt.first<T>();
  }

  // BEGIN IMMEDIATE: takes the write lock now, so a writer never fails
  // half-way on an upgrade from a read lock.
  [[nodiscard]] Transaction begin_write(CommitSync sync = CommitSync::normal);
  // Every later write transaction of this connection gets an observer from
  // `make` (made right after its BEGIN IMMEDIATE).
  void observe_writes(std::function<std::unique_ptr<WriteObserver>(Connection&)> make) noexcept {
    observe_ = std::move(make);
  }
  // BEGIN (deferred): a consistent read snapshot.
  [[nodiscard]] Transaction begin_read();
  bool in_transaction() const;

  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  sqlite3* handle() const noexcept { return db_; }

  // Kept until the connection is closed, then released: how the archive
  // database counts the connections still open on its file.
  void attach_lease(std::shared_ptr<void> lease) noexcept { lease_ = std::move(lease); }

  // Where closing hands the connection on instead of closing it (a pool of
  // idle connections): once the unit of work has left nothing on it (see
  // reusable()), close() passes it to `give_back`, which takes it or lets it
  // close; either way the hook is spent. Never called for a connection that
  // is not reusable.
  // Until the connection closes or goes back to a pool, its statements
  // fail with CancelledError soon after `stop` is requested (SQLite checks
  // between steps of its program, also inside one long statement), and a
  // wait for a lock another connection holds ends then too.
  void cancel_on(std::stop_token stop);
  void on_close_give_back(std::function<void(Connection&&)> give_back) noexcept {
    give_back_ = std::move(give_back);
  }
  // No transaction open, no statement alive except idle cached ones, and no
  // log hook of defer_checkpoints(): a later unit of work finds it as a new
  // connection, with its compiled schema kept.
  bool reusable() const noexcept;
  // Frees what SQLite can of the connection's page cache.
  void release_memory() noexcept;

  // For a connection that publishes many commits in a row: its commits no
  // longer checkpoint the write-ahead log themselves (which would copy pages
  // and sync files inside the caller's short transaction); the caller runs
  // checkpoint_if_due() after it let go of its locks.
  void defer_checkpoints();
  // A passive checkpoint (never waits for readers or writers) when the log
  // held at least `pages` frames after this connection's last commit.
  // Returns whether one ran.
  bool checkpoint_if_due(int pages = 1000);
  // Whether a checkpoint is due as above, for one to be run elsewhere;
  // counts as taken.
  bool checkpoint_due(int pages = 1000);
  // A passive checkpoint now; busy (another one running) is not an error.
  void checkpoint_passive();

 private:
  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  explicit Connection(sqlite3* db);
  void close() noexcept;
  Statement prepare_unbound(const Sql& sql);
  Statement prepare_cached_unbound(const Sql& sql);
  sqlite3* db_;
  std::unique_ptr<std::unordered_map<std::string, CachedStatement>> cache_;
  // Frames in the log after the last commit, kept by defer_checkpoints()'
  // hook. Boxed so the hook's pointer survives a move of the connection.
  std::unique_ptr<int> wal_frames_;
  std::shared_ptr<void> lease_;
  struct CancelState {
    std::stop_token stop;
    int timeout_ms = 0;  // the busy time-out the connection had
    int waited_ms = 0;   // of the current wait
  };
  std::unique_ptr<CancelState> cancel_;  // what the progress and busy handlers read
  std::function<void(Connection&&)> give_back_;
  std::function<std::unique_ptr<WriteObserver>(Connection&)> observe_;
  // Uncached statements of ours still alive (SQLite's own, such as the
  // full-text index's, are not counted).
  std::shared_ptr<int> open_statements_;
};

// A unit of work of the archive database: its own connection.
using Session = Connection;

// Throws the error type that fits SQLite's result `rc`, naming `what`.
[[noreturn]] void throw_sqlite_error(sqlite3* db, int rc, std::string_view what);

}  // namespace brevant::storage
