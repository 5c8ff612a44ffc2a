#include "archive/archive_service.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <future>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "archive/removal.h"
#include "storage/full_text_merge.h"
#include "storage/writers.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/tasks.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/unicode.h"

namespace brevant::archive {

using storage::Id;
using storage::Session;
using storage::to_sql_value;

namespace {

std::string normalized_account(const std::string& email) { return unicode::to_lower(unicode::trim(email)); }

bool has_seen_flag(const std::vector<std::string>& flags) {
  for (const auto& flag : flags) {
    if (unicode::ascii_iequals(flag, "\\Seen")) return true;
  }
  return false;
}

storage::MimePart part_row(Id artifact_id, const ParsedPart& p) {
  storage::MimePart row;
  row.artifact_id = artifact_id;
  row.part_path = p.part_path;
  row.parent_part_path = p.parent_part_path;
  row.content_type = p.content_type;
  row.charset = p.charset;
  row.disposition = p.disposition;
  row.filename = p.filename;
  row.content_id = p.content_id;
  row.transfer_encoding = p.transfer_encoding;
  row.encoded_size = p.encoded_size;
  row.decoded_size = p.decoded_size;
  row.decoded_sha256 = p.decoded_sha256;
  row.is_attachment = p.is_attachment;
  return row;
}

void insert_parts(Session& session, Id artifact_id, const ParsedMessage& parsed) {
  for (const auto& part : parsed.parts) storage::insert_mime_part(session, part_row(artifact_id, part));
}

// The derived columns of a successful parse, as stored.
struct DerivedColumns {
  std::optional<std::string> semantic_fingerprint;
  std::optional<std::string> rfc_message_id;
  std::optional<std::string> subject;
  std::string from_json;
  std::string to_json;
  std::string cc_json;
  std::optional<std::string> reply_to;
  std::optional<std::string> reply_to_json;
  std::string references_json;
  std::optional<UtcTime> sent_at;
  // The body text is not here: ingestion moves it from the parsed message.
};

DerivedColumns derive(const ParsedMessage& m) {
  DerivedColumns d;
  d.semantic_fingerprint = m.semantic_fingerprint;
  d.rfc_message_id = m.rfc_message_id;
  d.subject = m.subject;
  d.from_json = ArchiveService::addresses_json(m.from_addresses);
  d.to_json = ArchiveService::addresses_json(m.to_addresses);
  d.cc_json = ArchiveService::addresses_json(m.cc_addresses);
  d.reply_to = m.reply_to;
  if (!m.reply_to_addresses.empty()) d.reply_to_json = ArchiveService::addresses_json(m.reply_to_addresses);
  d.references_json = ArchiveService::strings_json(m.references);
  d.sent_at = m.sent_at;
  return d;
}

}  // namespace

ArchiveService::ArchiveService(storage::ArchiveDatabase& database, const BlobStore& blob_store,
                               std::shared_ptr<const MimeParser> parser, const Clock& clock)
    : database_(database),
      blob_store_(blob_store),
      parser_(parser ? std::move(parser) : std::make_shared<const MimeParser>()),
      clock_(clock) {}

ArchiveService::~ArchiveService() { stop_idle_merge(); }

std::string ArchiveService::addresses_json(const std::vector<ParsedAddress>& addresses) {
  json::Json array = json::Json::array();
  for (const auto& a : addresses) {
    json::Json item = json::Json::object();
    item["name"] = a.name;
    item["address"] = a.address;
    array.push_back(std::move(item));
  }
  return json::dump_stored(array);
}

std::string ArchiveService::strings_json(const std::vector<std::string>& values) {
  json::Json array = json::Json::array();
  for (const auto& v : values) array.push_back(v);
  return json::dump_stored(array);
}

std::string ArchiveService::flags_json(const std::vector<std::string>& flags) {
  // std::string compares bytes as unsigned, and UTF-8 byte order is code point order.
  std::set<std::string> distinct(flags.begin(), flags.end());
  return strings_json(std::vector<std::string>(distinct.begin(), distinct.end()));
}

std::pair<std::optional<ParsedMessage>, std::optional<std::string>> ArchiveService::parse(const Bytes& raw) const {
  try {
    return {parser_->parse(raw), std::nullopt};
  } catch (const Error& e) {
    return {std::nullopt, e.describe()};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("RuntimeError: ") + e.what()};
  }
}

void ArchiveService::validate_location(const RemoteMessageLocation& remote) {
  if (remote.imap_uid <= 0) throw ValueError(kImapUidMessage);
  if (normalized_account(remote.account_email).empty()) throw ValueError(kBlankAccountMessage);
}

PreparedRaw ArchiveService::prepare_raw(const Bytes& raw, std::optional<std::int64_t> max_bytes) const {
  PreparedRaw prepared;
  prepared.blob = blob_store_.put_bytes(raw, max_bytes);
  prepared.blob_stamp = blob_store_.stamp(prepared.blob);
  auto [parsed, error] = parse(raw);
  prepared.parsed = std::move(parsed);
  prepared.parse_error = std::move(error);
  return prepared;
}

IngestResult ArchiveService::ingest_raw(const Bytes& raw, const std::optional<RemoteMessageLocation>& remote,
                                        std::optional<std::int64_t> max_bytes, std::mutex& write_lock) {
  // Bad input fails before a file is written.
  if (remote) validate_location(*remote);
  database_.initialize();
  PreparedRaw prepared = prepare_raw(raw, max_bytes);
  std::unique_lock lock(write_lock);
  storage::WriteLockHeld held(lock);
  return publish(raw, std::move(prepared), remote, held);
}

IngestResult ArchiveService::ingest_raw(const Bytes& raw, const std::optional<RemoteMessageLocation>& remote,
                                        std::optional<std::int64_t> max_bytes, const storage::WriteLockHeld& held) {
  if (remote) validate_location(*remote);
  database_.initialize();
  return publish(raw, prepare_raw(raw, max_bytes), remote, held);
}

IngestResult ArchiveService::publish(const Bytes& raw, PreparedRaw prepared,
                                     const std::optional<RemoteMessageLocation>& remote,
                                     const storage::WriteLockHeld& held) {
  const std::string key = prepared.blob.relative_key;
  try {
    // Handed on by value: the claim of a record moved in is gone before the
    // file is looked at below.
    return publish_one(raw, std::move(prepared), remote);
  } catch (...) {
    remove_unpublished({key}, held);
    throw;
  }
}

void ArchiveService::remove_unpublished(const std::vector<std::string>& keys,
                                        const storage::WriteLockHeld&) noexcept {
  if (keys.empty()) return;
  try {
    remove_unnamed_blob_files(database_, blob_store_, keys);
  } catch (const std::exception& e) {
    log::get("archive.ingest")->warn("未能移除未发布的 Blob 文件，下次启动时清理: {}", e.what());
  }
}

IngestResult ArchiveService::publish_one(const Bytes& raw, PreparedRaw prepared,
                                         const std::optional<RemoteMessageLocation>& remote) {
  database_.initialize();
  const UtcTime now = clock_.now();
  Session session = database_.session();
  for (bool again = false;; again = true) {
    try {
      auto tx = session.begin_write();
      IngestResult result = publish_in(session, raw, prepared, remote, 0, now);
      tx.commit();
      return result;
    } catch (const storage::FullTextIndexError&) {
      // The index ended the transaction and is set aside now: once more without it.
      if (again || !database_.full_text_problem()) throw;
    }
  }
}

tasks::WorkerPool& ArchiveService::workers() {
  std::call_once(workers_once_, [this] {
    const std::size_t n =
        worker_count_ ? worker_count_ : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
    // Publishing is the one thread a batch waits on; the workers only keep a
    // batch ahead of it. On a busy machine (a burst of parsing, a build
    // beside the sync) they give way: at the same priority, 8 workers on 4
    // cores kept the publishing thread off its core for 2-5 s of a 5,000-
    // message ingest in half the runs, about 0.5-1 s with this.
    workers_ = std::make_unique<tasks::WorkerPool>(n, "ingest", tasks::ThreadPriority::background);
  });
  return *workers_;
}

void ArchiveService::set_batch_workers(std::size_t threads) {
  if (workers_) throw RuntimeError("batch workers are already running");
  worker_count_ = std::max<std::size_t>(1, threads);
}

// Copies the log into the database file beside the publishing, on a
// connection of its own, so the publishing thread only appends to the log.
// Its thread starts with the first checkpoint that is due and lives as long
// as the service, so a batch never waits for a checkpoint to end; the
// connection is opened for each checkpoint, so none stays open in between.
class ArchiveService::LogCheckpointer {
 public:
  explicit LogCheckpointer(storage::ArchiveDatabase& database) : database_(database) {}
  void request() {
    std::lock_guard guard(mutex_);
    due_ = true;
    if (!thread_.joinable()) {
      thread_ = tasks::spawn_thread("brevant-ckpt", [this](std::stop_token stop) { run(stop); });
    } else {
      wake_.notify_one();
    }
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (wake_.wait(lock, stop, [this] { return due_; })) {
      due_ = false;
      lock.unlock();
      try {
        Session session = database_.session();
        session.checkpoint_passive();
      } catch (const std::exception& e) {
        // The next checkpoint, or the close, copies what is left.
        log::get("archive")->warn("checkpoint beside ingestion failed: {}", e.what());
      }
      lock.lock();
    }
  }

  storage::ArchiveDatabase& database_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool due_ = false;
  std::jthread thread_;  // last: joined before the members it uses go
};

ArchiveService::LogCheckpointer& ArchiveService::checkpointer() {
  std::call_once(checkpointer_once_, [this] { checkpointer_ = std::make_unique<LogCheckpointer>(database_); });
  return *checkpointer_;
}

namespace {

// The mutex hands nothing over: released and taken again at once, it would
// let a waiting writer (a user's "mark read") in only by chance, behind many
// holds. A short pause lets the writer woken by the release take it first, so
// it waits for one hold at most. The pause spins: a sleep of 200 us came back
// after about a millisecond on a busy machine (the thread had to win a core
// again), about a second over the thousand holds of a first sync, spent by
// the thread all publishing waits on. It yields while it spins, so a woken
// writer sharing this core runs.
void let_a_waiting_writer_in() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
  while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// A change of message_artifacts that a broken search index never stops: the
// index's failure is the index's (storage::schema::write_past_full_text).
void write_artifacts(storage::ArchiveDatabase& database, Session& session, const std::function<void()>& write) {
  try {
    if (auto why = storage::schema::write_past_full_text(session, write)) {
      database.note_full_text_problem(std::move(*why));
    }
  } catch (const storage::FullTextIndexError& e) {
    if (!storage::schema::full_text_triggers_present(session)) database.note_full_text_problem(e.message());
    throw;
  }
}

// Whether `e` from work on the search index alone is that index's failure,
// noted so that nothing touches the index until it is rebuilt. A busy
// database is the archive's and propagates.
bool full_text_failed(storage::ArchiveDatabase& database, const storage::DatabaseError& e) {
  if (dynamic_cast<const storage::DatabaseBusyError*>(&e) != nullptr) return false;
  database.note_full_text_problem(e.message());
  return true;
}

// A write transaction that changes nothing a list reads (the index's
// segments, its settings); the archive's connections watch every write
// transaction, so kept list results are carried across it.
template <class F>
void unseen_commit(Session& session, F&& write) {
  auto tx = session.begin_write();
  write();
  tx.commit();
}

}  // namespace

// A batch's part in the full-text merge. It counts as publishing for its
// whole length (the idle merge keeps away), switches SQLite's own merging off
// in every hold before anything is indexed (once is not enough: another
// batch ending, or a hold rolled back, may have left it on) and merges the
// index itself between holds; the last batch to end switches SQLite's
// merging on again, so that single writers merge as before and a batch that
// failed leaves nothing switched off. The settings are the table's
// configuration, which no list reads. An index whose segments cannot be read
// here is left to SQLite's merging throughout.
class ArchiveService::BatchMerging {
 public:
  BatchMerging(ArchiveService& service, Session& session, std::mutex& write_lock)
      : service_(service), session_(session), write_lock_(write_lock), known_(segments().has_value()) {
    ++service_.batches_publishing_;
  }
  BatchMerging(const BatchMerging&) = delete;
  BatchMerging& operator=(const BatchMerging&) = delete;
  ~BatchMerging() { finish(); }

  // Inside a hold's transaction, before it indexes anything.
  void hold_begins(const storage::WriteLockHeld&) {
    if (!known_ || service_.database_.full_text_problem()) return;
    try {
      if (storage::full_text_automerge(session_) != 0) storage::set_full_text_automerge(session_, 0);
    } catch (const storage::DatabaseError& e) {
      if (!full_text_failed(service_.database_, e)) throw;
    }
  }

  // After a hold, outside the lock: one step in a hold of its own once the
  // newest level is full, until its merge (or the largest level's) is done.
  // True when it took one.
  bool step_if_due(const BatchOptions& options) {
    const auto now = known_ ? segments() : std::nullopt;
    if (!now || now->newest() < options.merge_fan_in) return false;
    try {
      std::unique_lock lock(write_lock_);
      unseen_commit(session_, [&] {
        storage::merge_full_text_step(session_, options.merge_step_pages, options.merge_fan_in);
      });
    } catch (const storage::DatabaseError& e) {
      // Garbled blocks: the batch goes on without merging.
      if (!full_text_failed(service_.database_, e)) throw;
      return false;
    }
    if (session_.checkpoint_due()) service_.checkpointer().request();
    return true;
  }

  void finish() noexcept {
    if (finished_) return;
    finished_ = true;
    service_.last_batch_end_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    // Checked again under the lock: a batch starting meanwhile switches it
    // off in its first hold, under the lock too.
    if (--service_.batches_publishing_ == 0) {
      try {
        std::unique_lock lock(write_lock_);
        if (service_.batches_publishing_.load() == 0 && !service_.database_.full_text_problem()) {
          unseen_commit(session_, [&] { storage::write_full_text_merge_settings(session_); });
        }
      } catch (const std::exception& e) {
        // The next batch's end or the archive's next start switches it on.
        log::get("archive")->warn("full-text merging not switched on again after a batch: {}", e.what());
      }
    }
    service_.request_idle_merge();
  }

 private:
  // Nullopt also for a table that cannot serve: then nothing here touches it.
  std::optional<storage::FullTextSegments> segments() {
    if (service_.database_.full_text_problem()) return std::nullopt;
    try {
      return storage::full_text_segments(session_);
    } catch (const storage::DatabaseBusyError&) {
      throw;
    } catch (const storage::DatabaseError&) {
      return std::nullopt;
    }
  }

  ArchiveService& service_;
  Session& session_;
  std::mutex& write_lock_;
  const bool known_;
  bool finished_ = false;
};

class ArchiveService::IdleMerge {
 public:
  IdleMerge(ArchiveService& service, std::mutex& write_lock, IdleMergeOptions options)
      : service_(service), write_lock_(write_lock), options_(std::move(options)) {
    // Never bound to a database generation: a restore does not end it.
    context::Scope unbound(std::make_shared<context::Snapshot>());
    thread_ = tasks::spawn_thread("brevant-ftsmerge", [this](std::stop_token stop) { run(stop); });
  }
  ~IdleMerge() { stop(); }

  void request() {
    std::lock_guard guard(mutex_);
    requested_ = true;
    wake_.notify_all();
  }
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, timeout, [this] { return !requested_ && !busy_; });
    return !requested_ && !busy_ && settled_;
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (wake_.wait(lock, stop, [this] { return requested_; })) {
      requested_ = false;
      busy_ = true;
      lock.unlock();
      bool settled = false;
      try {
        settled = merge(stop);
      } catch (const std::exception& e) {
        // The next batch asks again.
        log::get("archive")->warn("idle full-text merge stopped: {}", e.what());
      }
      lock.lock();
      busy_ = false;
      settled_ = settled;
      idle_.notify_all();
    }
  }

  // Steps until no level holds kFullTextAutomerge segments and no merge is
  // under way (a batch's step may have begun one, which SQLite would
  // otherwise go on with inside later writes); false when stopped. The index
  // is read only under the write lock: a restore holds it while it closes
  // the database and swaps the file.
  bool merge(std::stop_token stop) {
    const auto pause = [&](std::chrono::milliseconds d) {
      std::unique_lock lock(mutex_);
      return !wake_.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
    };
    const auto writer_waits = [&] { return options_.writer_waiting && options_.writer_waiting(); };
    while (!stop.stop_requested()) {
      const auto since = std::chrono::steady_clock::now().time_since_epoch() -
                         std::chrono::steady_clock::duration(service_.last_batch_end_.load());
      if (service_.batches_publishing_.load() > 0 || since < options_.quiet) {
        if (!pause(std::min(options_.quiet, std::chrono::milliseconds(50)))) return false;
        continue;
      }
      bool merged = false;
      {
        std::unique_lock lock(write_lock_, std::defer_lock);
        if (writer_waits() || !lock.try_lock() || service_.batches_publishing_.load() > 0 || writer_waits()) {
          if (lock.owns_lock()) lock.unlock();
          if (!pause(options_.pause)) return false;
          continue;
        }
        if (!service_.database_.initialized() || service_.database_.full_text_problem()) return true;
        Session session = service_.database_.session();
        const auto segments = storage::full_text_segments(session);
        // A structure not known here is left to SQLite's own merging.
        if (!segments || (segments->largest() < storage::kFullTextAutomerge && !segments->merging())) return true;
        unseen_commit(session,
                      [&] { merged = storage::merge_full_text_step(session, options_.step_pages); });
      }
      if (options_.after_step) options_.after_step();
      if (!merged) return true;
      if (!pause(options_.pause)) return false;
    }
    return false;
  }

  ArchiveService& service_;
  std::mutex& write_lock_;
  const IdleMergeOptions options_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  bool requested_ = false;
  bool busy_ = false;
  bool settled_ = false;
  std::jthread thread_;  // last: joined before the members it uses go
};

void ArchiveService::start_idle_merge(std::mutex& write_lock, IdleMergeOptions options) {
  {
    std::lock_guard guard(idle_merge_mutex_);
    if (idle_merge_) return;
    idle_merge_ = std::make_shared<IdleMerge>(*this, write_lock, std::move(options));
  }
  request_idle_merge();
}

void ArchiveService::request_idle_merge() {
  std::lock_guard guard(idle_merge_mutex_);
  if (idle_merge_) idle_merge_->request();
}

void ArchiveService::stop_idle_merge() {
  std::shared_ptr<IdleMerge> merge;
  {
    std::lock_guard guard(idle_merge_mutex_);
    merge = std::move(idle_merge_);
  }
  // Joined outside the mutex (a batch ending meanwhile asks for it).
  if (merge) merge->stop();
}

bool ArchiveService::wait_idle_merge(std::chrono::milliseconds timeout) {
  std::shared_ptr<IdleMerge> merge;
  {
    std::lock_guard guard(idle_merge_mutex_);
    merge = idle_merge_;
  }
  return merge != nullptr && merge->wait(timeout);
}

// Each statement that writes the full-text table through its trigger flushes
// the index's pending terms into a new segment as it ends, so artifacts
// inserted one statement each make a segment per message and keep the index
// merging. A batch hold gives its new artifacts their ids first (under the
// write lock this connection is the only writer), inserts them in one
// statement, and only then writes the rows that refer to them.
struct ArchiveService::DeferredArtifacts {
  std::vector<storage::Insert> rows;
  // raw SHA-256 -> (id, parse status) of the rows above, for a repeat in the same hold.
  std::unordered_map<std::string, std::pair<Id, std::string>> by_sha;
  std::vector<std::string> shas;
  std::vector<Id> ids;
  std::vector<PreparedRaw*> owners;  // whose body each row holds
  Id next_id = 0;
  std::size_t index_text = 0;

  struct Mark {
    std::size_t rows;
    std::size_t index_text;
    Id next_id;
  };
  Mark mark() const { return {rows.size(), index_text, next_id}; }
  void undo(const Mark& m) {
    while (rows.size() > m.rows) {
      by_sha.erase(shas.back());
      shas.pop_back();
      ids.pop_back();
      owners.pop_back();
      rows.pop_back();
    }
    index_text = m.index_text;
    next_id = m.next_id;
  }
  bool holds(Id id) const { return std::find(ids.begin(), ids.end(), id) != ids.end(); }
  // The row's own id when it has one (a returning message's), else the next.
  Id add(Session& session, storage::MessageArtifact row, PreparedRaw& owner) {
    if (next_id == 0) next_id = storage::next_artifact_id(session);
    if (row.id == 0) {
      row.id = next_id++;
    } else {
      storage::claim_artifact_id(session, row.id);
      next_id = std::max(next_id, row.id + 1);
    }
    index_text += (row.subject ? row.subject->size() : 0) + row.from_json.size() + row.to_json.size() +
                  row.cc_json.size() + (row.body_text ? row.body_text->size() : 0);
    by_sha.emplace(row.raw_sha256, std::make_pair(row.id, row.parse_status));
    shas.push_back(row.raw_sha256);
    ids.push_back(row.id);
    owners.push_back(&owner);
    const Id id = row.id;
    rows.push_back(storage::artifact_insert_with_id(std::move(row)));
    return id;
  }
  void write(storage::ArchiveDatabase& database, Session& session) {
    write_artifacts(database, session, [&] { storage::insert_artifacts(session, rows); });
  }
  // The bodies back to the parsed messages they came from, to publish them again.
  void hand_back() {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      storage::SqlValue* body = rows[i].value_of("body_text");
      if (body == nullptr || owners[i]->parsed == std::nullopt) continue;
      if (auto* text = std::get_if<std::string>(body)) owners[i]->parsed->body_text = std::move(*text);
    }
  }
};

struct PreparingBatch::Stored {
  std::mutex mutex;
  std::vector<std::string> keys;
};

// Queued work refers to the caller's items: it must end before they go.
void PreparingBatch::drain() noexcept {
  if (stop_) stop_->store(true);
  // Each result is taken out and dropped here, with its claim on its file:
  // the worker that made it may hold the shared state a moment longer, so a
  // claim left in it could outlive the look at the files below.
  for (auto& f : futures_) {
    if (!f.valid()) continue;
    try {
      (void)f.get();
    } catch (...) {
    }
  }
  futures_.clear();
  stop_.reset();
  std::vector<std::string> keys;
  if (stored_) {
    std::lock_guard guard(stored_->mutex);
    keys.swap(stored_->keys);
  }
  stored_.reset();
  if (!published_ && !keys.empty() && service_ && write_lock_) {
    try {
      std::unique_lock lock(*write_lock_);
      storage::WriteLockHeld held(lock);
      service_->remove_unpublished(keys, held);
    } catch (const std::exception& e) {
      log::get("archive.ingest")->warn("未能移除未发布的 Blob 文件，下次启动时清理: {}", e.what());
    }
  }
}

PreparingBatch& PreparingBatch::operator=(PreparingBatch&& other) noexcept {
  if (this != &other) {
    drain();
    futures_ = std::move(other.futures_);
    stop_ = std::move(other.stop_);
    service_ = other.service_;
    write_lock_ = other.write_lock_;
    stored_ = std::move(other.stored_);
    published_ = other.published_;
    other.futures_.clear();
  }
  return *this;
}

PreparingBatch::~PreparingBatch() { drain(); }

PreparingBatch ArchiveService::prepare_batch(std::span<const IngestItem> items, std::mutex& write_lock,
                                             const BatchOptions& options) {
  for (const auto& item : items) {
    if (!item.raw) throw ValueError("ingest item without bytes");
    if (item.remote) validate_location(*item.remote);
  }
  PreparingBatch batch;
  if (items.empty()) return batch;
  // Stop preparing what will not be published once something failed.
  batch.stop_ = std::make_shared<std::atomic<bool>>(false);
  batch.service_ = this;
  batch.write_lock_ = &write_lock;
  batch.stored_ = std::make_shared<PreparingBatch::Stored>();
  batch.futures_.reserve(items.size());
  tasks::WorkerPool& pool = workers();
  for (const auto& item : items) {
    batch.futures_.push_back(
        pool.submit([this, raw = item.raw, max = options.max_bytes, stop = batch.stop_, stored = batch.stored_] {
          if (stop->load()) throw CancelledError();
          PreparedRaw prepared = prepare_raw(*raw, max);
          std::lock_guard guard(stored->mutex);
          stored->keys.push_back(prepared.blob.relative_key);
          return prepared;
        }));
  }
  return batch;
}

std::vector<IngestResult> ArchiveService::ingest_batch(std::span<const IngestItem> items, std::mutex& write_lock,
                                                       const BatchOptions& options) {
  PreparingBatch preparing = prepare_batch(items, write_lock, options);
  return ingest_batch(items, preparing, write_lock, options);
}

namespace {

// A hold whose text is large would fill the batch's larger cache (see
// ingest_batch) with that text's own pages, held beside the message: such a
// hold writes through SQLite's default cache, and the larger one is set
// again after it.
constexpr storage::SqlText kBatchCacheSize = "PRAGMA cache_size=-32768";
constexpr storage::SqlText kDefaultCacheSize = "PRAGMA cache_size=-2000";
constexpr std::size_t kLargeHoldText = 1024 * 1024;

class HoldCache {
 public:
  explicit HoldCache(Session& session) : session_(session) {}
  HoldCache(const HoldCache&) = delete;
  HoldCache& operator=(const HoldCache&) = delete;
  ~HoldCache() {
    if (!engaged_) return;
    try {
      session_.exec(kBatchCacheSize);
    } catch (const std::exception&) {
      // Only slower holds follow.
    }
  }
  void engage_if(bool large) {
    if (!large || engaged_) return;
    // Shrinking the cache frees the pages past its new size.
    session_.exec(kDefaultCacheSize);
    engaged_ = true;
  }

 private:
  Session& session_;
  bool engaged_ = false;
};

}  // namespace

std::vector<IngestResult> ArchiveService::ingest_batch(std::span<const IngestItem> items, PreparingBatch& preparing,
                                                       std::mutex& write_lock, const BatchOptions& options) {
  std::vector<IngestResult> results;
  if (items.empty()) return results;
  if (preparing.futures_.size() != items.size()) throw RuntimeError("ingest batch published with other items");
  database_.initialize();
  results.reserve(items.size());
  std::vector<std::future<PreparedRaw>>& prepared = preparing.futures_;
  // Whatever way this ends, nothing queued is stored any more.
  struct StopRest {
    std::atomic<bool>& stop;
    ~StopRest() { stop.store(true); }
  } stop_rest{*preparing.stop_};

  Session session = database_.session();
  session.defer_checkpoints();
  // The batch's connection is its own (one that defers checkpoints closes
  // when the batch ends). SQLite's default cache of 2 MB is smaller than one
  // hold of large messages: pages written early in a hold were written to the
  // log before it committed, and every hold and merge step read the index's
  // and tables' pages back from the file. 32 MB keeps them.
  session.exec(kBatchCacheSize);
  BatchMerging merging(*this, session, write_lock);
  std::size_t next = 0;
  while (next < items.size()) {
    PreparedRaw first = prepared[next].get();  // waits outside the lock; rethrows a failed prepare
    std::exception_ptr error;
    {
      std::unique_lock lock(write_lock);
      storage::WriteLockHeld held(lock);
      const auto started = std::chrono::steady_clock::now();
      const UtcTime now = clock_.now();
      const std::size_t hold_start = next;
      const std::size_t results_start = results.size();
      // Kept for the hold: its rows are written after the last message is taken.
      std::vector<PreparedRaw> taken;
      // The rows point into `taken`: room for the hold's messages up front.
      taken.reserve(items.size() - next);
      taken.push_back(std::move(first));
      DeferredArtifacts deferred;
      HoldCache small_cache(session);
      try {
        auto tx = session.begin_write();
        merging.hold_begins(held);
        for (;;) {
          const DeferredArtifacts::Mark mark = deferred.mark();
          // A failed message leaves the ones before it in this transaction.
          // Publishing runs the same few statements for every message: kept
          // compiled on the connection, each costs a lookup instead of a parse.
          session.prepare_cached("SAVEPOINT ingest_item").run();
          try {
            results.push_back(
                publish_artifact(session, *items[next].raw, taken.back(), items[next].former_id, now, &deferred));
            session.prepare_cached("RELEASE ingest_item").run();
          } catch (...) {
            error = std::current_exception();
            session.exec("ROLLBACK TO ingest_item");
            session.exec("RELEASE ingest_item");
            deferred.undo(mark);
            taken.pop_back();
            break;
          }
          ++next;
          if (next == items.size() || std::chrono::steady_clock::now() - started >= options.hold_budget ||
              deferred.index_text >= options.index_text_budget) {
            break;
          }
          // Only what is ready now; a message still being parsed waits for the next hold.
          if (prepared[next].wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
          try {
            taken.push_back(prepared[next].get());
          } catch (...) {
            error = std::current_exception();
            break;
          }
        }
        small_cache.engage_if(deferred.index_text >= kLargeHoldText);
        deferred.write(database_, session);
        for (std::size_t i = 0; i < taken.size(); ++i) {
          publish_rest(session, taken[i], items[hold_start + i].remote, now, results[results_start + i]);
        }
        tx.commit();
      } catch (...) {
        // A step after the messages' own checks failed, so nothing of this
        // hold was kept. Publish its messages again one by one, as single
        // ingestion does: only the failing one fails, those before it stay.
        deferred.hand_back();
        results.resize(results_start);
        next = hold_start;
        auto tx = session.begin_write();
        merging.hold_begins(held);
        for (PreparedRaw& item : taken) {
          session.prepare_cached("SAVEPOINT ingest_item").run();
          try {
            results.push_back(
                publish_in(session, *items[next].raw, item, items[next].remote, items[next].former_id, now));
            session.prepare_cached("RELEASE ingest_item").run();
          } catch (...) {
            error = std::current_exception();
            session.exec("ROLLBACK TO ingest_item");
            session.exec("RELEASE ingest_item");
            break;
          }
          ++next;
        }
        tx.commit();
      }
    }
    if (error) std::rethrow_exception(error);
    // A passive checkpoint blocks no reader and no writer.
    if (session.checkpoint_due()) checkpointer().request();
    if (next < items.size()) let_a_waiting_writer_in();
    if (merging.step_if_due(options) && next < items.size()) let_a_waiting_writer_in();
  }
  merging.finish();
  preparing.published_ = true;
  return results;
}

IngestResult ArchiveService::publish_in(Session& session, const Bytes& raw, PreparedRaw& prepared,
                                        const std::optional<RemoteMessageLocation>& remote, storage::Id former_id,
                                        UtcTime now) {
  IngestResult result = publish_artifact(session, raw, prepared, former_id, now, nullptr);
  publish_rest(session, prepared, remote, now, result);
  return result;
}

IngestResult ArchiveService::publish_artifact(Session& session, const Bytes& raw, PreparedRaw& prepared,
                                              storage::Id former_id, UtcTime now, DeferredArtifacts* deferred) {
  const BlobInfo& blob = prepared.blob;
  // Blob files are removed only under the write lock, so once verified here
  // the file stays until this transaction commits. The file put_bytes checked
  // and stamped, still there with the same stamp, is not read again: hashing
  // every message a second time under the lock cost the publishing thread
  // about a tenth of its time.
  const bool unchanged = prepared.blob_stamp && blob_store_.stamp(blob) == prepared.blob_stamp;
  if (!unchanged && !blob_store_.verify(blob.relative_key, blob.sha256, blob.size)) {
    BlobInfo again = blob_store_.put_bytes(raw);
    if (again.sha256 != blob.sha256) throw RuntimeError(kBlobMetadataMismatchMessage);
  }

  Id blob_id = 0;
  {
    auto stmt = session.prepare_cached("SELECT id, relative_key, size FROM blobs WHERE sha256 = ?", blob.sha256);
    if (stmt.step()) {
      auto row = stmt.row();
      if (row.get<std::string>(1) != blob.relative_key || row.get<std::int64_t>(2) != blob.size) {
        throw RuntimeError(kBlobMetadataMismatchMessage);
      }
      blob_id = row.get<Id>(0);
    }
  }
  if (blob_id == 0) {
    storage::Blob row;
    row.sha256 = blob.sha256;
    row.relative_key = blob.relative_key;
    row.size = blob.size;
    row.state = "verified";
    row.verified_at = now;
    blob_id = storage::insert_blob(session, row);
  }

  IngestResult result;
  result.raw_sha256 = blob.sha256;
  if (deferred) {
    if (auto it = deferred->by_sha.find(blob.sha256); it != deferred->by_sha.end()) {
      result.artifact_id = it->second.first;
      result.parse_status = it->second.second;
    }
  }
  if (result.artifact_id == 0) {
    auto stmt =
        session.prepare_cached("SELECT id, parse_status FROM message_artifacts WHERE raw_sha256 = ?", blob.sha256);
    if (stmt.step()) {
      result.artifact_id = stmt.row().get<Id>(0);
      result.parse_status = stmt.row().get<std::string>(1);
    }
  }
  // A message back from a cold archive keeps the id its links and citations
  // name.
  auto free_here = [&](Id id) { return id != 0 && !(deferred && deferred->holds(id)); };
  if (result.artifact_id != 0 && former_id != result.artifact_id && free_here(former_id)) {
    storage::forward_artifact_id(session, former_id, blob.sha256, now);
  }
  if (result.artifact_id == 0) {
    storage::MessageArtifact row;
    if (const Id back = storage::returning_artifact_id(session, blob.sha256, former_id); free_here(back)) {
      row.id = back;
    }
    row.raw_blob_id = blob_id;
    row.raw_sha256 = blob.sha256;
    if (prepared.parsed) {
      ParsedMessage& m = *prepared.parsed;
      // The body moves from the parsed message into the row and on into the
      // statement, never copied (a batch hands it back should it publish
      // the message again).
      DerivedColumns d = derive(m);
      row.semantic_fingerprint = std::move(d.semantic_fingerprint);
      row.rfc_message_id = std::move(d.rfc_message_id);
      row.subject = std::move(d.subject);
      row.from_json = std::move(d.from_json);
      row.to_json = std::move(d.to_json);
      row.cc_json = std::move(d.cc_json);
      row.reply_to = std::move(d.reply_to);
      row.reply_to_json = std::move(d.reply_to_json);
      row.references_json = std::move(d.references_json);
      row.sent_at = d.sent_at;
      row.body_text = std::move(m.body_text);
      m.body_text.reset();
      row.parse_status = "parsed";
      row.parser_version = m.parser_version;
    } else {
      row.parse_status = "failed";
      row.parse_error = prepared.parse_error.value_or("RuntimeError: parse failed");
      row.parser_version = std::string(PARSER_VERSION);
    }
    result.artifact_created = true;
    result.parse_status = row.parse_status;
    if (deferred) {
      result.artifact_id = deferred->add(session, std::move(row), prepared);
    } else {
      if (row.id == 0) {
        row.id = storage::next_artifact_id(session);
      } else {
        storage::claim_artifact_id(session, row.id);
      }
      result.artifact_id = row.id;
      // Lent to the statement, so a second run without the index has them.
      storage::Insert insert = storage::artifact_insert_with_id(std::move(row));
      try {
        write_artifacts(database_, session, [&] { storage::insert_artifacts(session, std::span(&insert, 1)); });
      } catch (...) {
        // The body back to the parsed message, to publish it again.
        storage::SqlValue* body = insert.value_of("body_text");
        std::string* text = body != nullptr ? std::get_if<std::string>(body) : nullptr;
        if (text != nullptr && prepared.parsed) prepared.parsed->body_text = std::move(*text);
        throw;
      }
    }
  }
  return result;
}

void ArchiveService::publish_rest(Session& session, const PreparedRaw& prepared,
                                  const std::optional<RemoteMessageLocation>& remote, UtcTime now,
                                  IngestResult& result) {
  if (result.artifact_created && prepared.parsed) insert_parts(session, result.artifact_id, *prepared.parsed);

  if (remote) {
    BoundLocation bound = bind_remote(session, result.artifact_id, *remote, now);
    result.entry_id = bound.entry_id;
    result.entry_created = bound.created;
    result.entry_activated = bound.activated;
    seed_seen_state(session, result.artifact_id, *remote);
  }
}

ArchiveService::BoundLocation ArchiveService::bind_remote(Session& session, Id artifact_id,
                                                          const RemoteMessageLocation& remote, UtcTime now) {
  validate_location(remote);
  const std::string email = normalized_account(remote.account_email);

  Id account_id =
      session.prepare_cached("SELECT id FROM accounts WHERE email_address = ?", email).first<Id>().value_or(0);
  if (account_id == 0) {
    storage::Account row;
    row.email_address = email;
    account_id = storage::insert_account(session, row);
  }

  Id mailbox_id = 0;
  {
    auto stmt = session.prepare_cached("SELECT id, role FROM mailboxes WHERE account_id = ? AND remote_name = ?",
                                       account_id, remote.mailbox_name);
    if (stmt.step()) {
      mailbox_id = stmt.row().get<Id>(0);
      const std::string role = stmt.row().get<std::string>(1);
      // A mailbox gains a role once; it never trades one real role for another here.
      if (role == "other" && remote.mailbox_role != "other") {
        session.execute("UPDATE mailboxes SET role = ? WHERE id = ?", remote.mailbox_role, mailbox_id);
      }
    }
  }
  if (mailbox_id == 0) {
    storage::Mailbox row;
    row.account_id = account_id;
    row.remote_name = remote.mailbox_name;
    row.role = remote.mailbox_role;
    mailbox_id = storage::insert_mailbox(session, row);
  }

  Id epoch_id = session
                    .prepare_cached("SELECT id FROM mailbox_epochs WHERE mailbox_id = ? AND uid_validity = ?",
                                    mailbox_id, remote.uid_validity)
                    .first<Id>()
                    .value_or(0);
  if (epoch_id == 0) {
    storage::MailboxEpoch row;
    row.mailbox_id = mailbox_id;
    row.uid_validity = remote.uid_validity;
    epoch_id = storage::insert_epoch(session, row);
  }

  const std::string flags = flags_json(remote.flags);
  auto appeared = [&] {
    storage::LocationEvent event;
    event.artifact_id = artifact_id;
    event.mailbox_id = mailbox_id;
    event.epoch_id = epoch_id;
    event.imap_uid = remote.imap_uid;
    event.kind = "appeared";
    event.source = remote.event_source;
    storage::insert_location_event(session, event);
  };

  BoundLocation bound;
  Id existing_artifact = 0;
  std::string state;
  {
    auto stmt = session.prepare_cached(
        "SELECT id, artifact_id, remote_state FROM mailbox_entries WHERE epoch_id = ? AND imap_uid = ?", epoch_id,
        remote.imap_uid);
    if (stmt.step()) {
      bound.entry_id = stmt.row().get<Id>(0);
      existing_artifact = stmt.row().get<Id>(1);
      state = stmt.row().get<std::string>(2);
    }
  }
  if (bound.entry_id == 0) {
    storage::MailboxEntry row;
    row.epoch_id = epoch_id;
    row.imap_uid = remote.imap_uid;
    row.artifact_id = artifact_id;
    row.internal_date = remote.internal_date;
    row.flags_json = flags;
    row.remote_state = "active";
    row.last_seen_at = now;
    bound.entry_id = storage::insert_entry(session, row);
    storage::MailboxEntryObservation observation;
    observation.entry_id = bound.entry_id;
    observation.artifact_id = artifact_id;
    storage::insert_observation(session, observation);
    appeared();
    bound.created = true;
    bound.activated = true;
    return bound;
  }

  const bool was_active = state == "active";
  auto update = storage::update_mailbox_entries();
  update.set("flags_json", flags).set("remote_state", std::string("active")).set("last_seen_at", to_sql_value(now));
  if (remote.internal_date) update.set("internal_date", to_sql_value(*remote.internal_date));
  if (existing_artifact != artifact_id) update.set("artifact_id", artifact_id);
  update.where(storage::Condition::eq("id", bound.entry_id));
  update.run(session, now);
  if (existing_artifact != artifact_id) {
    // The server now holds other bytes under this UID: the switch is recorded
    // as an observation, not as an arrival.
    storage::MailboxEntryObservation observation;
    observation.entry_id = bound.entry_id;
    observation.artifact_id = artifact_id;
    storage::insert_observation(session, observation);
  }
  if (!was_active) appeared();
  bound.activated = !was_active;
  return bound;
}

void ArchiveService::seed_seen_state(Session& session, Id artifact_id, const RemoteMessageLocation& remote) {
  if (!has_seen_flag(remote.flags)) return;
  if (session.prepare_cached("SELECT 1 FROM local_message_states WHERE artifact_id = ?", artifact_id)
          .first<std::int64_t>()) {
    return;
  }
  storage::LocalMessageState row;
  row.artifact_id = artifact_id;
  row.is_read = true;
  storage::insert_local_state(session, row);
}

bool ArchiveService::reparse_artifact(Session& session, const storage::MessageArtifact& artifact,
                                      const ParsedMessage& parsed, const storage::WriteLockHeld&) {
  const DerivedColumns d = derive(parsed);
  const bool changed = artifact.subject != d.subject || artifact.body_text != parsed.body_text ||
                       artifact.from_json != d.from_json || artifact.to_json != d.to_json ||
                       artifact.cc_json != d.cc_json || artifact.reply_to != d.reply_to ||
                       artifact.reply_to_json != d.reply_to_json || artifact.references_json != d.references_json ||
                       artifact.rfc_message_id != d.rfc_message_id ||
                       artifact.semantic_fingerprint != d.semantic_fingerprint || artifact.sent_at != d.sent_at;

  storage::Update update("message_artifacts", std::nullopt);
  update.set("subject", to_sql_value(d.subject))
      .set("body_text", to_sql_value(parsed.body_text))
      .set("from_json", d.from_json)
      .set("to_json", d.to_json)
      .set("cc_json", d.cc_json)
      .set("reply_to", to_sql_value(d.reply_to))
      .set("reply_to_json", to_sql_value(d.reply_to_json))
      .set("references_json", d.references_json)
      .set("rfc_message_id", to_sql_value(d.rfc_message_id))
      .set("semantic_fingerprint", to_sql_value(d.semantic_fingerprint))
      .set("sent_at", to_sql_value(d.sent_at))
      .set("parser_version", parsed.parser_version)
      .where(storage::Condition::eq("id", artifact.id));
  write_artifacts(database_, session, [&] { update.run(session, clock_.now()); });

  session.execute("DELETE FROM mime_parts WHERE artifact_id = ?", artifact.id);
  insert_parts(session, artifact.id, parsed);
  return changed;
}

std::int64_t ArchiveService::reconcile_epoch(Id epoch_id, std::span<const std::int64_t> server_uids,
                                             const storage::WriteLockHeld&, const std::string& source) {
  database_.initialize();
  Session session = database_.session();
  auto tx = session.begin_write();
  auto mailbox_id = session.scalar<Id>("SELECT mailbox_id FROM mailbox_epochs WHERE id = ?", epoch_id);
  if (!mailbox_id) throw RuntimeError(kUnknownEpochMessage);

  const std::unordered_set<std::int64_t> listed(server_uids.begin(), server_uids.end());
  struct Vanished {
    Id entry_id;
    Id artifact_id;
    std::int64_t uid;
  };
  std::vector<Vanished> vanished;
  {
    auto stmt = session.prepare(
        "SELECT id, artifact_id, imap_uid FROM mailbox_entries WHERE epoch_id = ? AND remote_state = 'active' "
        "ORDER BY imap_uid");
    stmt.bind_all(epoch_id);
    for (const auto& row : stmt.rows()) {
      const auto uid = row.get<std::int64_t>(2);
      if (!listed.contains(uid)) vanished.push_back({row.get<Id>(0), row.get<Id>(1), uid});
    }
  }
  const UtcTime now = clock_.now();
  for (const auto& v : vanished) {
    storage::update_mailbox_entries()
        .set("remote_state", std::string("gone"))
        .where(storage::Condition::eq("id", v.entry_id))
        .run(session, now);
    storage::LocationEvent event;
    event.artifact_id = v.artifact_id;
    event.mailbox_id = *mailbox_id;
    event.epoch_id = epoch_id;
    event.imap_uid = v.uid;
    event.kind = "vanished";
    event.source = source;
    storage::insert_location_event(session, event);
  }
  tx.commit();
  return static_cast<std::int64_t>(vanished.size());
}

}  // namespace brevant::archive
