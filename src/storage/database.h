#pragma once
// The archive's SQLite file: creation, checks and migration, the full-text
// index, and one connection per unit of work guarded by the database
// generation that a backup restore ends.
//
// A unit's connection, once it ends with nothing left on it, waits in a small
// pool for the next unit instead of closing, so a request does not open the
// file and compile the schema afresh. Only connections opened while the
// database was initialised go there, and only until it closes: close() empties
// the pool before it waits for the units still open, and a connection handed
// out before a close (or before the initialisation after one) is closed when
// its unit ends. So none outlives a close onto a file swapped in meanwhile,
// and none holds the old file open past its last checkpoint. Pooled
// connections hold no transaction and give back their page cache.
//
// While initialised, the database keeps one idle connection of its own open
// (never in a transaction). A unit's connection therefore never closes as the
// last one, which in WAL mode would checkpoint the log, sync the files and
// delete the log at the end of every unit (inside the caller's write lock),
// and the next unit would rebuild the log's index from the file. The log is
// checkpointed when it grows past SQLite's threshold instead, and once more
// when close() lets go of the idle connection, so a file at rest is whole.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "storage/errors.h"
#include "storage/schema.h"
#include "storage/sqlite.h"
#include "utils/context.h"

namespace brevant::storage {

class ArchiveDatabase;

// Binds the calling thread's context to the database's current generation for
// the scope's lifetime (a no-op when the context is bound already: a bound
// context keeps its first generation). Work started through utils/tasks.h
// inside the scope inherits the binding.
class [[nodiscard]] OperationBinding {
 public:
  OperationBinding(const OperationBinding&) = delete;
  OperationBinding& operator=(const OperationBinding&) = delete;

 private:
  friend class ArchiveDatabase;
  explicit OperationBinding(std::shared_ptr<const context::Snapshot> snapshot);
  std::optional<context::Scope> scope_;
};

// Unbinds the calling context from this database for the scope's lifetime, so
// work inside may span a change of generation; the previous binding returns on
// leaving. Only the restore workflow uses it.
class [[nodiscard]] ReplacementScope {
 public:
  ReplacementScope(const ReplacementScope&) = delete;
  ReplacementScope& operator=(const ReplacementScope&) = delete;

 private:
  friend class ArchiveDatabase;
  explicit ReplacementScope(std::shared_ptr<const context::Snapshot> snapshot) : scope_(std::move(snapshot)) {}
  context::Scope scope_;
};

// While it lives, the units of work the calling context opens (and those of
// work it starts through utils/tasks.h) end their statements with
// CancelledError once `stop` is requested, inside a long one too. The
// service's warm-up runs in one, so a stop does not wait for its reads.
class [[nodiscard]] CancellableWork {
 public:
  explicit CancellableWork(std::stop_token stop);
  CancellableWork(const CancellableWork&) = delete;
  CancellableWork& operator=(const CancellableWork&) = delete;

 private:
  context::Scope scope_;
};

// How far a migration at initialisation has come: the version it started
// from, the one it ends at, and the steps run of the steps to run.
struct MigrationProgress {
  std::int64_t from_version = 0;
  std::int64_t to_version = 0;
  std::int64_t steps_done = 0;
  std::int64_t steps_total = 0;
};

class ArchiveDatabase {
 public:
  // Creates the file's directory when missing (mode 0700; missing parents
  // with the default mode). Opens no connection yet. The search index takes
  // at most the first `max_indexed_text_bytes` of each message's body text.
  explicit ArchiveDatabase(std::string_view db_path,
                           std::int64_t max_indexed_text_bytes = DEFAULT_MAX_INDEXED_TEXT_BYTES);
  ArchiveDatabase(const ArchiveDatabase&) = delete;
  ArchiveDatabase& operator=(const ArchiveDatabase&) = delete;
  ~ArchiveDatabase();

  const std::filesystem::path& db_path() const noexcept { return db_path_; }

  // Creates, checks and migrates; after a success, later calls return at once
  // until close(). Throws IncompatibleArchiveSchemaError for a file that is not
  // a usable archive (the database then stays uninitialised). The first call
  // of an instance first settles what a killed restore left beside the file
  // (storage/database_replacement.h).
  void initialize();
  bool initialized() const noexcept { return initialized_.load(); }
  // While an initialize() migrates the file: how far it has come. Nullopt
  // before and after, whether the migration committed or failed.
  std::optional<MigrationProgress> migration_progress() const;
  // Called after each migration step with the progress published (tests hold
  // a step back with it); set before initialize().
  void on_migration_step(std::function<void(const MigrationProgress&)> hook) { migration_hook_ = std::move(hook); }

  // A unit of work: its own connection, set up with the four pragmas, new or
  // from the pool. Throws ArchiveReplacedError when the calling context is
  // bound to an earlier generation.
  Session session();

  OperationBinding bind_operation();
  ReplacementScope replacement_operation();

  // Starts a new generation and clears the initialised flag; closes the idle
  // connection; waits up to `wait` for the units of work still open on the
  // file to end; then folds the log into the file and empties it. True when
  // the file is whole on its own: no connection was left open and the
  // checkpoint reported no busy frames (or there is no file). A unit opened
  // on this thread must have ended first, or close() waits out `wait`.
  bool close(std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  // The registry of open connections: each holds a lease that counts down
  // when it closes.
  struct LiveConnections;

 public:
  // While it lives, a swap of the file at the database's path is under way:
  // session() and initialize() wait for it to end instead of opening the
  // path. A connection opened on the old file and closed after the swap, as
  // the last one on that file, would delete the log and index found at the
  // path, by then the new file's; an initialisation would make the old file
  // the archive again.
  class [[nodiscard]] SwapHold {
   public:
    SwapHold(const SwapHold&) = delete;
    SwapHold& operator=(const SwapHold&) = delete;
    ~SwapHold();
    // What the close answered (see close()).
    bool whole() const noexcept { return whole_; }

   private:
    friend class ArchiveDatabase;
    SwapHold(std::shared_ptr<LiveConnections> live, bool whole);
    std::shared_ptr<LiveConnections> live_;
    bool whole_;
  };
  // close(), holding off every new connection from the moment the last one
  // open ends: the caller ends the hold once the file at the path is the one
  // to stay.
  SwapHold close_for_swap(std::chrono::milliseconds wait);

  // Connections opened through session() or open_connection() and not yet
  // closed, the idle one and the pooled ones included.
  std::size_t live_connections() const;
  // Connections waiting in the pool.
  std::size_t pooled_connections() const;

  // Initialises, then empties message_fts and fills it again from every
  // artifact in one transaction; a table that cannot serve is made anew.
  void rebuild_search_index();
  // Why the full-text table cannot serve: found so by the last
  // initialisation (a table of another kind under its name, a part of it
  // missing), or noted since (a write or a search it failed). Then its
  // triggers are gone, or go at the next write it fails, so messages are
  // written without it, and searches match substrings, until
  // rebuild_search_index makes it anew. Nullopt while it serves.
  std::optional<std::string> full_text_problem() const;
  // Records that the full-text table failed while the archive is open (the
  // first reason is kept); the readiness probe answers false from then on.
  void note_full_text_problem(std::string why);

  // SQLite's own check of the file, read-only, beside every other unit of
  // work: the quick one (pages and b-trees, not whether each index matches
  // its table) unless `full`. Empty when the file is sound, else SQLite's
  // findings, at most 20; a file too damaged to be read through gives one
  // finding of its own.
  std::vector<std::string> file_problems(bool full);

  std::uint64_t generation() const noexcept { return generation_.load(); }
  // Identity and change counter for caches of the full-text probe.
  std::uint64_t fts_cache_token() const noexcept { return instance_id_; }
  std::uint64_t fts_cache_generation() const noexcept { return fts_cache_generation_.load(); }

  // A connection with the pragmas set, without the generation check.
  Session open_connection() const;

 private:
  void initialize_locked();
  void publish_migration(const MigrationProgress& progress);
  bool close_locked(std::chrono::milliseconds wait, bool then_swap);
  void restrict_permissions() const;
  bool wait_for_connections(std::chrono::milliseconds wait, bool then_swap) const;

  std::shared_ptr<LiveConnections> live_;
  // The idle connections between units of work; its epoch changes at every
  // close and initialisation, and only connections of the current one return.
  struct Pool;
  std::shared_ptr<Pool> pool_;
  // Empties the pool for a new epoch; `open` as given, else unchanged.
  void drain_pool(std::optional<bool> open);

  std::filesystem::path db_path_;
  std::int64_t max_indexed_text_bytes_;
  std::uint64_t instance_id_;
  std::mutex init_mutex_;
  // The idle connection; only opened and closed under init_mutex_.
  std::optional<Connection> keeper_;
  std::atomic<bool> initialized_{false};
  bool recovered_ = false;  // under init_mutex_
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> fts_cache_generation_{0};
  mutable std::mutex migration_mutex_;
  std::optional<MigrationProgress> migration_;  // under migration_mutex_
  std::function<void(const MigrationProgress&)> migration_hook_;
  mutable std::mutex full_text_mutex_;
  std::optional<std::string> full_text_problem_;  // under full_text_mutex_
};

// Sets the pragmas of every archive connection, outside any transaction:
// foreign_keys=ON, busy_timeout=120000, journal_mode=WAL, synchronous=NORMAL.
void configure_archive_connection(Connection& conn);

}  // namespace brevant::storage
