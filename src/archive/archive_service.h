#pragma once
// The single writer of message artifacts. Raw RFC 822 bytes are stored once
// in the blob store under their SHA-256, parsed, and published in one short
// transaction together with, optionally, one observed IMAP location. The same
// bytes seen again only add or refresh a location.
#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "archive/blob_store.h"
#include "archive/mime_parser.h"
#include "storage/database.h"
#include "storage/records.h"
#include "storage/write_lock.h"
#include "utils/bytes.h"
#include "utils/time.h"

namespace brevant::tasks {
class WorkerPool;
}

namespace brevant::archive {

// One observed IMAP location of a message.
struct RemoteMessageLocation {
  std::string account_email;  // trimmed and lower-cased before use
  std::string mailbox_name;   // used exactly as given
  std::string uid_validity;
  std::int64_t imap_uid = 0;  // must be positive
  std::string mailbox_role = "other";
  std::vector<std::string> flags;
  std::optional<UtcTime> internal_date;
  // Source of the "appeared" event: "sync", or "sync_baseline" during a
  // mailbox's first full pass.
  std::string event_source = "sync";
};

// The outcome of one ingestion.
struct IngestResult {
  storage::Id artifact_id = 0;
  std::string raw_sha256;
  std::optional<storage::Id> entry_id;  // absent without a location
  bool artifact_created = false;
  bool entry_created = false;
  std::string parse_status;  // the stored artifact's: "parsed" or "failed"
  bool entry_activated = false;  // created, or reactivated from "gone"
};

// Bytes stored in the blob store and parsed, ready to publish. Made outside
// the write lock.
struct PreparedRaw {
  BlobInfo blob;
  // The stored file right after put_bytes had checked its content.
  std::optional<BlobStamp> blob_stamp;
  std::optional<ParsedMessage> parsed;
  std::optional<std::string> parse_error;  // "TypeName: message"
};

// One message of a batch: its bytes (which must outlive the call) and,
// optionally, where it was seen.
struct IngestItem {
  const Bytes* raw = nullptr;
  std::optional<RemoteMessageLocation> remote;
  // The id the message had when it left (a cold-archive pack's record): a
  // new message takes it when no message has or had it, and an existing one
  // lets it lead to itself (storage::returning_artifact_id).
  storage::Id former_id = 0;
};

struct BatchOptions {
  // Limit on each raw size, as for ingest_raw.
  std::optional<std::int64_t> max_bytes;
  // Work done in one hold of the write lock before it is let go (at least one
  // message per hold), so another writer waits behind a batch only briefly.
  std::chrono::milliseconds hold_budget{20};
  // Text for the full-text index gathered in one hold before it is let go:
  // the index work happens at the end of the hold, after the budget above.
  std::size_t index_text_budget = 64 * 1024;
  // Each hold leaves the full-text index one segment on its newest level
  // (storage/full_text_merge.h). A batch turns SQLite's own merging off
  // (which merges a slice inside every write) and, once that level holds
  // merge_fan_in segments, merges the index itself between holds: one step
  // of about merge_step_pages pages in a hold of its own after each hold.
  // A step takes the level with the most segments, so every level stays
  // near merge_fan_in and the segments of a run of any length stay far
  // below SQLite's limit; the newest level is merged while the run goes
  // (searches meanwhile read each segment), the next ones mostly afterwards,
  // by the idle merge.
  std::int64_t merge_fan_in = 64;
  std::int64_t merge_step_pages = 512;
};

// The idle merge: after batch publishing, the full-text index's levels that
// hold storage::kFullTextAutomerge segments or more, and a merge a batch left
// under way, are merged in steps, on a thread of its own, under the write
// lock when nobody else wants it.
struct IdleMergeOptions {
  // Whether another writer waits for the write lock: no step starts while it
  // says so, so such a writer waits for one step at most. Writers it does not
  // see get the pause after every step.
  std::function<bool()> writer_waiting;
  // Merging starts once no batch has published for this long (a sync's
  // batches follow each other more closely).
  std::chrono::milliseconds quiet{500};
  std::chrono::milliseconds pause{2};
  // A writer that comes while a step runs waits for its end. Merging a large
  // archive's old level, a step of 512 pages took 50 ms at the median (a
  // "mark read" waited 40 ms); of 128, 17 ms, with the merge as long. Fewer
  // pages gain little: a step also seeks into every segment it merges.
  std::int64_t step_pages = 128;
  // Seam for tests: runs after every step, outside the lock.
  std::function<void()> after_step;
};

class ArchiveService;

// A batch whose messages are being stored and parsed on the service's worker
// threads, started before it is published (ArchiveService::prepare_batch).
// Dropped before it was published whole (a stop, a failure), it waits for
// the work already running, skips the rest, and removes the files it stored
// that no row names (under the write lock it was prepared with; the caller
// must not hold that lock then). So nothing a cut-off sync or import fetched
// stays on disk unnamed.
class PreparingBatch {
 public:
  PreparingBatch() = default;
  PreparingBatch(PreparingBatch&&) noexcept = default;
  PreparingBatch& operator=(PreparingBatch&& other) noexcept;
  ~PreparingBatch();

 private:
  friend class ArchiveService;
  struct Stored;
  void drain() noexcept;
  std::vector<std::future<PreparedRaw>> futures_;
  std::shared_ptr<std::atomic<bool>> stop_;
  ArchiveService* service_ = nullptr;
  std::mutex* write_lock_ = nullptr;
  std::shared_ptr<Stored> stored_;  // the keys stored so far, shared with the workers
  bool published_ = false;
};

class ArchiveService {
 public:
  // Without a parser the service makes and keeps its own MimeParser.
  ArchiveService(storage::ArchiveDatabase& database, const BlobStore& blob_store,
                 std::shared_ptr<const MimeParser> parser = nullptr,
                 const Clock& clock = SystemClock::instance());
  ~ArchiveService();
  ArchiveService(const ArchiveService&) = delete;
  ArchiveService& operator=(const ArchiveService&) = delete;

  // Stores, parses (both on the calling thread, outside the lock), then takes
  // `write_lock` to publish. The caller must not hold `write_lock`. When
  // publishing fails, the file stored for it goes again unless a row names it.
  // `max_bytes` limits the raw size (BlobStoreError past it, before any
  // database work). A bad location (UID <= 0, blank account) fails with
  // ValueError before anything is written.
  IngestResult ingest_raw(const Bytes& raw, const std::optional<RemoteMessageLocation>& remote,
                          std::optional<std::int64_t> max_bytes, std::mutex& write_lock);

  // For a caller that already holds the write lock (delivery archives the
  // message it built under it). Storing and parsing then run under the lock.
  IngestResult ingest_raw(const Bytes& raw, const std::optional<RemoteMessageLocation>& remote,
                          std::optional<std::int64_t> max_bytes, const storage::WriteLockHeld& held);

  // Ingests many messages with the same rules and results as calling
  // ingest_raw for each in order. Storing and parsing run on the service's
  // worker threads (at a background priority: they only have to keep ahead
  // of the publishing), several messages at once, outside the lock; publishing
  // follows in the items' order as each becomes ready, on one connection, in
  // short transactions of a few messages each (see BatchOptions). Every
  // location is checked first: a bad one fails with ValueError before
  // anything is written. When a message fails, the ones before it stay
  // published and the error is thrown (the later ones are not published).
  // The caller must not hold `write_lock`.
  std::vector<IngestResult> ingest_batch(std::span<const IngestItem> items, std::mutex& write_lock,
                                         const BatchOptions& options = {});
  // The same in two steps, so that a caller can have the next batch stored
  // and parsed while it publishes this one: prepare_batch checks every
  // location (ValueError before anything is written) and starts the work;
  // ingest_batch then publishes exactly those items (the same span, whose
  // bytes outlive both calls) under the same `write_lock`. Neither touches
  // the database until publishing.
  PreparingBatch prepare_batch(std::span<const IngestItem> items, std::mutex& write_lock,
                               const BatchOptions& options = {});
  std::vector<IngestResult> ingest_batch(std::span<const IngestItem> items, PreparingBatch& preparing,
                                         std::mutex& write_lock, const BatchOptions& options = {});
  // How many threads batches store and parse on (by default the machine's
  // cores, 2 to 8). Only before the first batch.
  void set_batch_workers(std::size_t threads);
  // Where the messages' files go (a caller that states the room they take).
  const BlobStore& blob_store() const noexcept { return blob_store_; }

  // Starts the idle merge over the archive's write lock (a call while it
  // runs does nothing) and asks it to look at the index at once, so a merge
  // cut off by a stop goes on. Every batch asks it again as it ends. Without
  // it, what batches leave unmerged is merged by later writers (SQLite's own
  // merging is back on after each batch).
  void start_idle_merge(std::mutex& write_lock, IdleMergeOptions options = {});
  // Asks the idle merge to look at the index again (after a restore).
  void request_idle_merge();
  // Ends the idle merge after the step under way (before the database
  // closes), until it is started again.
  void stop_idle_merge();
  // Until the idle merge has nothing left to do, or `timeout`: true when it
  // is idle with nothing to merge (a benchmark's or a test's wait).
  bool wait_idle_merge(std::chrono::milliseconds timeout);

  // The two halves of ingest_raw, for callers that want the slow half done
  // before they take the lock themselves. prepare_raw never touches the
  // database; publish re-verifies the blob file and writes one transaction.
  PreparedRaw prepare_raw(const Bytes& raw, std::optional<std::int64_t> max_bytes = std::nullopt) const;
  // `raw` is the same bytes given to prepare_raw (stored again if the file
  // was removed meanwhile).
  // The prepared message is spent (its body moves into the database).
  IngestResult publish(const Bytes& raw, PreparedRaw prepared, const std::optional<RemoteMessageLocation>& remote,
                       const storage::WriteLockHeld& held);

  // The message, or the error text "TypeName: message". Never throws.
  std::pair<std::optional<ParsedMessage>, std::optional<std::string>> parse(const Bytes& raw) const;

  // Rewrites the artifact's derived columns and its MIME part rows inside the
  // caller's transaction (the caller commits). `parsed` must come from this
  // artifact's raw bytes. Returns whether a derived value changed; a new
  // parser version alone is no change.
  bool reparse_artifact(storage::Session& session, const storage::MessageArtifact& artifact,
                        const ParsedMessage& parsed, const storage::WriteLockHeld& held);

  // Marks every active entry of the epoch whose UID the server no longer
  // lists "gone", with a "vanished" event each; returns how many.
  // RuntimeError "同步 epoch 记录不存在" for an unknown epoch.
  std::int64_t reconcile_epoch(storage::Id epoch_id, std::span<const std::int64_t> server_uids,
                               const storage::WriteLockHeld& held, const std::string& source = "sync");

  // Exact texts of the stored JSON columns.
  static std::string addresses_json(const std::vector<ParsedAddress>& addresses);
  static std::string strings_json(const std::vector<std::string>& values);
  // Distinct, sorted by code point.
  static std::string flags_json(const std::vector<std::string>& flags);

 private:
  friend class PreparingBatch;
  struct BoundLocation {
    storage::Id entry_id = 0;
    bool created = false;
    bool activated = false;
  };
  static void validate_location(const RemoteMessageLocation& remote);
  // publish's one transaction, the caller's lock held.
  IngestResult publish_one(const Bytes& raw, PreparedRaw prepared, const std::optional<RemoteMessageLocation>& remote);
  // After a failed or cut-off publication: the files of `keys` no row names
  // (and no writer holds) go. Failures are logged; the start sweeps the rest.
  void remove_unpublished(const std::vector<std::string>& keys, const storage::WriteLockHeld& held) noexcept;
  // Artifact rows of one batch hold, written together before the rows that refer to them.
  struct DeferredArtifacts;
  // Verifies the blob and writes the rows inside the caller's transaction.
  IngestResult publish_in(storage::Session& session, const Bytes& raw, PreparedRaw& prepared,
                          const std::optional<RemoteMessageLocation>& remote, storage::Id former_id, UtcTime now);
  // Its first steps: the blob checks and row, and the artifact found or made
  // (inserted at once, or given its id and kept in `deferred`).
  IngestResult publish_artifact(storage::Session& session, const Bytes& raw, PreparedRaw& prepared,
                                storage::Id former_id, UtcTime now, DeferredArtifacts* deferred);
  // The rest, once the artifact row exists: a new artifact's parts, the location, the seen state.
  void publish_rest(storage::Session& session, const PreparedRaw& prepared,
                    const std::optional<RemoteMessageLocation>& remote, UtcTime now, IngestResult& result);
  tasks::WorkerPool& workers();
  // Checkpoints the log beside batch publishing.
  class LogCheckpointer;
  LogCheckpointer& checkpointer();
  // The full-text merge of batches: merging switched off and back on, the
  // steps between holds, and the idle merge after them.
  class BatchMerging;
  class IdleMerge;
  BoundLocation bind_remote(storage::Session& session, storage::Id artifact_id,
                            const RemoteMessageLocation& remote, UtcTime now);
  void seed_seen_state(storage::Session& session, storage::Id artifact_id,
                       const RemoteMessageLocation& remote);

  storage::ArchiveDatabase& database_;
  const BlobStore& blob_store_;
  std::shared_ptr<const MimeParser> parser_;
  const Clock& clock_;
  // Made at the first batch; its own threads, so a batch started from a
  // shared pool's worker never waits on that pool.
  std::once_flag workers_once_;
  std::size_t worker_count_ = 0;  // 0: chosen at the first batch
  std::unique_ptr<tasks::WorkerPool> workers_;
  std::once_flag checkpointer_once_;
  std::unique_ptr<LogCheckpointer> checkpointer_;  // made at the first checkpoint due
  // Batches publishing now, and when the last one ended (steady clock ticks).
  std::atomic<int> batches_publishing_{0};
  std::atomic<std::chrono::steady_clock::rep> last_batch_end_{0};
  std::mutex idle_merge_mutex_;
  std::shared_ptr<IdleMerge> idle_merge_;  // under idle_merge_mutex_
};

// The messages of the errors raised here (stored in rows: keep byte for byte).
inline constexpr const char* kBlobMetadataMismatchMessage = "数据库 Blob 元数据与内容寻址存储不一致";
inline constexpr const char* kImapUidMessage = "IMAP UID 必须为正整数";
inline constexpr const char* kBlankAccountMessage = "邮箱账户不能为空";
inline constexpr const char* kUnknownEpochMessage = "同步 epoch 记录不存在";

}  // namespace brevant::archive
