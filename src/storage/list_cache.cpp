#include "storage/list_cache.h"

#include <sqlite3.h>

// The pre-update hook, which Debian's library is built with; its header
// declares it only under SQLITE_ENABLE_PREUPDATE_HOOK, which a unity build
// may have included without. The same declarations, so they agree with the
// header's wherever both are seen.
extern "C" {
void* sqlite3_preupdate_hook(sqlite3* db,
                             void (*xPreUpdate)(void* pCtx, sqlite3* db, int op, char const* zDb, char const* zName,
                                                sqlite3_int64 iKey1, sqlite3_int64 iKey2),
                             void*);
int sqlite3_preupdate_old(sqlite3*, int, sqlite3_value**);
int sqlite3_preupdate_new(sqlite3*, int, sqlite3_value**);
int sqlite3_preupdate_count(sqlite3*);
}

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <tuple>
#include <utility>

#include "storage/database.h"

namespace brevant::storage::list_cache {
namespace {

// Enough for the views a user flips between (a conversation page keeps one
// per account); an ordered key list of 100,000 messages takes about 2.4 MB,
// and all of them together at most this much (the least recently used go
// first).
constexpr std::size_t kMaxEntries = 32;
constexpr std::size_t kMaxOrderBytes = std::size_t{96} << 20;
// Watching connections kept open; an archive whose watcher was dropped gets
// a new one (and a new watcher id, so its old entries never match).
constexpr std::size_t kMaxWatchers = 4;
// Full-text match sets: the searches of the last few keystrokes; one of a
// million-message archive takes at most 125 KB.
constexpr std::size_t kMaxIdSets = 4;
// Recorded steps of commits that only added messages (a first sync commits
// a few messages every few milliseconds), and the most added messages a
// carried result tests one by one (a few microseconds each) before a fresh
// count is the cheaper answer.
constexpr std::size_t kMaxSteps = 2048;
constexpr std::size_t kMaxCarried = 2000;
// How long a reader waits for the step of a commit that has just committed
// (its watch takes a few microseconds to record it, but on a busy machine
// the committing thread may wait for a core far longer) before reading
// afresh, which costs hundreds of milliseconds at a million messages.
constexpr std::chrono::milliseconds kStepWait{100};

struct Watcher {
  std::uint64_t instance = 0;
  std::uint64_t generation = 0;
  std::uint64_t id = 0;
  Connection conn;
};

struct Entry {
  Token token;
  std::string key;
  std::optional<std::int64_t> total;
  std::shared_ptr<const OrderedKeys> order;
};

struct IdEntry {
  Token token;
  std::string expression;
  std::shared_ptr<const IdSet> ids;
};

// A commit from version `from` to the next version `to` of one watcher
// that changed nothing but rows of single messages (and rows no list reads):
// the messages it added, those whose own rows it changed, those whose local
// state it changed only in some flags, and those whose full-text row it
// changed (each list ascending, none of them among the added).
using StepKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t>;  // instance, generation, watcher, from
struct Step {
  std::int64_t to = 0;
  std::vector<std::int64_t> added;
  std::vector<std::int64_t> touched;
  std::vector<std::pair<std::int64_t, unsigned>> flagged;  // StateFlag bits
  std::vector<std::int64_t> text;
  // Existing messages whose rows the thread index reads changed (their
  // message row, locations or sends), ascending.
  std::vector<std::int64_t> placed;
};

struct State {
  std::mutex mutex;
  std::list<Watcher> watchers;  // most recently used first
  std::list<Entry> entries;     // most recently used first
  std::list<IdEntry> id_sets;   // most recently used first
  std::map<StepKey, Step> steps;
  std::deque<StepKey> step_order;  // oldest first
  // Watched commits between their last look before committing and their
  // step (or none); `stepped` tells a reader waiting for one.
  std::set<StepKey> pending;
  std::condition_variable stepped;
  std::uint64_t next_watcher = 1;
};

State& state() {
  static State s;
  return s;
}

// Ascending and without repeats.
void sort_unique(std::vector<std::int64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

bool statement_running(sqlite3* db) {
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr); stmt != nullptr; stmt = sqlite3_next_stmt(db, stmt)) {
    if (sqlite3_stmt_busy(stmt)) return true;
  }
  return false;
}

// A key's cut-off values (see key_of) and the rest of it.
struct SplitKey {
  std::vector<std::string_view> cutoffs;
  std::string_view stable;
};

// Keys with cut-offs start with this mark, their values (each as its length,
// ':' and the value) and the mark again; other keys start with a FROM text
// of ours, never with the mark.
constexpr char kCutoffMark = '\x1d';

SplitKey split_key(std::string_view key) {
  if (key.empty() || key.front() != kCutoffMark) return {{}, key};
  SplitKey out;
  std::size_t pos = 1;
  while (pos < key.size() && key[pos] != kCutoffMark) {
    std::size_t length = 0;
    while (pos < key.size() && key[pos] >= '0' && key[pos] <= '9') {
      length = length * 10 + static_cast<std::size_t>(key[pos++] - '0');
    }
    if (pos >= key.size() || key[pos] != ':' || key.size() - pos - 1 < length) return {{}, key};
    out.cutoffs.push_back(key.substr(pos + 1, length));
    pos += 1 + length;
  }
  if (pos >= key.size()) return {{}, key};
  out.stable = key.substr(pos + 1);
  return out;
}

// The messages (ascending) whose sent time lies between each kept cut-off
// value and the asked one, in the state `token` names (compared exactly as
// a condition compares them: "sent_at >= value"; a message without a sent
// time compares the same way with any value): the only ones whose
// membership the moved cut-offs can change. None when they are more than
// `limit`, or the state cannot be read. Read on the token's own watching
// connection between two reads of the version, both of which must be the
// token's, so the probe reads that very state. Called under the state's
// mutex.
// When the caller's own unit of work reads that state (`snapshot`, see
// find_order), the probe runs there instead: while commits keep coming (a
// reader beside a sync, or beside other readers marking mail read) the
// watcher has usually moved on already, and a reader with a snapshot can
// still be served.
std::optional<std::vector<std::int64_t>> messages_between(State& s, const Token& token, const SplitKey& kept,
                                                          const SplitKey& asked, std::size_t limit,
                                                          Connection* snapshot) {
  if (kept.cutoffs.size() != asked.cutoffs.size()) return std::nullopt;
  Connection* conn = snapshot;
  if (conn == nullptr) {
    auto w = std::find_if(s.watchers.begin(), s.watchers.end(), [&](const Watcher& x) {
      return x.instance == token.instance && x.generation == token.generation && x.id == token.watcher;
    });
    if (w == s.watchers.end()) return std::nullopt;
    conn = &w->conn;
  }
  try {
    auto version = [&] { return conn->scalar<std::int64_t>("PRAGMA data_version"); };
    if (snapshot == nullptr && version() != token.data_version) return std::nullopt;
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < kept.cutoffs.size(); ++i) {
      if (kept.cutoffs[i] == asked.cutoffs[i]) continue;
      const auto [low, high] = std::minmax(kept.cutoffs[i], asked.cutoffs[i]);
      // One range of ix_message_artifacts_sent_blob.
      auto found = conn->prepare_cached("SELECT id FROM message_artifacts WHERE sent_at >= ? AND sent_at < ? LIMIT ?",
                                        std::string(low), std::string(high), static_cast<std::int64_t>(limit) + 1);
      for (const Row& r : found.rows()) ids.push_back(r.get<std::int64_t>(0));
      if (ids.size() > limit) return std::nullopt;
    }
    if (snapshot == nullptr && version() != token.data_version) return std::nullopt;
    sort_unique(ids);
    return ids;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Whether no message at all lies between them.
bool no_message_between(State& s, const Token& token, const SplitKey& kept, const SplitKey& asked,
                        Connection* snapshot) {
  const auto between = messages_between(s, token, kept, asked, 0, snapshot);
  return between && between->empty();
}

std::list<Entry>::iterator find_entry(State& s, const Token& token, const std::string& key,
                                      Connection* snapshot = nullptr) {
  for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
    if (it->token == token && it->key == key) {
      s.entries.splice(s.entries.begin(), s.entries, it);
      return s.entries.begin();
    }
  }
  // The same selection kept with other cut-off values: it holds for these
  // when no message was sent between, and then remembers them.
  const SplitKey asked = split_key(key);
  if (asked.cutoffs.empty()) return s.entries.end();
  for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
    if (!(it->token == token)) continue;
    const SplitKey kept = split_key(it->key);
    if (kept.stable != asked.stable || !no_message_between(s, token, kept, asked, snapshot)) continue;
    it->key = key;
    s.entries.splice(s.entries.begin(), s.entries, it);
    return s.entries.begin();
  }
  return s.entries.end();
}

bool same_watcher(const Token& a, const Token& b) {
  return a.instance == b.instance && a.generation == b.generation && a.watcher == b.watcher;
}

bool same_watcher(const StepKey& a, const StepKey& b) {
  return std::get<0>(a) == std::get<0>(b) && std::get<1>(a) == std::get<1>(b) && std::get<2>(a) == std::get<2>(b);
}

// A commit that starts the log afresh shows the watcher two versions: the
// log's fresh start first, whose state is still the one before the commit
// (everything was copied back into the file), then the commit. A reader that
// began in between holds that first version, at which no step begins or
// ends. The recorded step it lies inside, if any.
std::map<StepKey, Step>::const_iterator step_around(const State& s, const StepKey& key) {
  auto it = s.steps.lower_bound(key);
  if (it == s.steps.begin()) return s.steps.end();
  --it;
  if (!same_watcher(it->first, key) || it->second.to <= std::get<3>(key)) return s.steps.end();
  return it;
}

// Whether a watched commit that began before `key`'s version is about to
// record its step (a reader inside its fresh start waits for it).
bool pending_before(const State& s, const StepKey& key) {
  auto it = s.pending.upper_bound(key);
  return it != s.pending.begin() && same_watcher(*std::prev(it), key);
}

// The recorded steps from `from` to `to`, in order, or none when one is
// missing (`pending` set when a watched commit is about to record it). A
// version inside a step, at a commit's fresh start of the log, stands for
// the state the step begins from.
std::optional<std::vector<const Step*>> steps_between(const State& s, const Token& from, const Token& to,
                                                      bool* pending = nullptr) {
  if (!same_watcher(from, to) || from.data_version > to.data_version) return std::nullopt;
  std::vector<const Step*> steps;
  std::int64_t version = from.data_version;
  while (version != to.data_version) {
    const StepKey key{from.instance, from.generation, from.watcher, version};
    auto it = s.steps.find(key);
    if (it == s.steps.end() && version == from.data_version) it = step_around(s, key);
    if (it == s.steps.end()) {
      if (pending && (s.pending.count(key) != 0 || (version == from.data_version && pending_before(s, key)))) {
        *pending = true;
      }
      return std::nullopt;
    }
    // Versions only grow; a step past the target never leads back to it,
    // unless the target is that step's fresh start, still its first state.
    if (it->second.to <= version) return std::nullopt;
    if (it->second.to > to.data_version) {
      if (it->first != key) return std::nullopt;
      return steps;
    }
    steps.push_back(&it->second);
    version = it->second.to;
  }
  return steps;
}

// The messages whose membership in a selection reading the flags
// `state_flags` the steps may have changed (every added and touched one,
// and those flagged in a flag it reads), ascending; none when they are more
// than `limit`.
std::optional<std::vector<std::int64_t>> changed_by(const std::vector<const Step*>& steps, unsigned state_flags,
                                                    std::size_t limit) {
  std::vector<std::int64_t> out;
  for (const Step* step : steps) {
    out.insert(out.end(), step->added.begin(), step->added.end());
    out.insert(out.end(), step->touched.begin(), step->touched.end());
    for (const auto& [id, flags] : step->flagged) {
      if ((flags & state_flags) != 0) out.push_back(id);
    }
    if (out.size() > limit * 2) return std::nullopt;
  }
  sort_unique(out);
  if (out.size() > limit) return std::nullopt;
  return out;
}

// Whether a result kept under `kept` should go when one is stored for
// `token` with the same (`same_key`) or another key. Results of another
// watcher or generation never match again; of the same key only the newest
// stays; of another key an older one stays (until the cache is full), as it
// may still be carried (its steps may not all be recorded yet).
bool outlived(const Token& kept, const Token& token, bool same_key) {
  if (kept.instance != token.instance || kept == token) return false;
  if (!same_watcher(kept, token)) return true;
  return same_key;
}

// The entry to store into, or none when a newer state's result of the same
// key is kept already (a reader on an older snapshot must not replace it).
Entry* entry_for(State& s, const Token& token, const std::string& key) {
  auto it = find_entry(s, token, key);
  if (it != s.entries.end()) return &*it;
  for (const Entry& e : s.entries) {
    if (e.key == key && same_watcher(e.token, token) && e.token.data_version > token.data_version) return nullptr;
  }
  // Keys that differ only in cut-off values name one selection here.
  const SplitKey asked = split_key(key);
  s.entries.remove_if([&](const Entry& e) {
    const bool same_selection = split_key(e.key).stable == asked.stable;
    // One of this state whose cut-offs no longer hold for the asked ones.
    if (same_selection && e.token == token && !asked.cutoffs.empty()) return true;
    return outlived(e.token, token, same_selection);
  });
  s.entries.push_front(Entry{token, key, std::nullopt, nullptr});
  while (s.entries.size() > kMaxEntries) s.entries.pop_back();
  return &s.entries.front();
}

void append_value(std::string& out, const SqlValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "n;"; }
    void operator()(std::int64_t v) const { out += "i" + std::to_string(v) + ";"; }
    void operator()(double v) const {
      char buf[40];
      std::snprintf(buf, sizeof buf, "d%.17g;", v);
      out += buf;
    }
    void operator()(const std::string& v) const {
      out += "t" + std::to_string(v.size()) + ":";
      out += v;
    }
    void operator()(const Bytes& v) const {
      out += "b" + std::to_string(v.size()) + ":";
      out.append(v.data(), v.size());
    }
  };
  std::visit(Visitor{out}, value);
}

}  // namespace

IdSet::IdSet(std::vector<std::int64_t> ascending) : size_(ascending.size()) {
  if (ascending.empty()) return;
  first_ = ascending.front();
  // Compared in unsigned arithmetic: ids may span more than an int64_t.
  const auto span = static_cast<std::uint64_t>(ascending.back()) - static_cast<std::uint64_t>(first_);
  if (span / 64 < ascending.size()) {
    bits_.assign(span / 64 + 1, 0);
    for (std::int64_t id : ascending) {
      const auto bit = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(first_);
      bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
  } else {
    sorted_ = std::move(ascending);
  }
}

bool IdSet::contains(std::int64_t id) const {
  if (bits_.empty()) return std::binary_search(sorted_.begin(), sorted_.end(), id);
  if (id < first_) return false;
  const auto bit = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(first_);
  return bit / 64 < bits_.size() && (bits_[bit / 64] >> (bit % 64) & 1) != 0;
}

std::vector<std::int64_t> IdSet::ids() const {
  if (bits_.empty()) return sorted_;
  std::vector<std::int64_t> out;
  out.reserve(size_);
  for (std::size_t w = 0; w < bits_.size(); ++w) {
    for (std::uint64_t word = bits_[w]; word != 0; word &= word - 1) {
      const auto bit = static_cast<std::uint64_t>(w) * 64 + static_cast<std::uint64_t>(std::countr_zero(word));
      out.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(first_) + bit));
    }
  }
  return out;
}

namespace {

std::mutex hook_mutex;
std::function<void()> snapshot_started_hook;
std::atomic<bool> have_snapshot_started_hook{false};

void snapshot_started() {
  if (!have_snapshot_started_hook.load(std::memory_order_relaxed)) return;
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = snapshot_started_hook;
  }
  if (hook) hook();
}

}  // namespace

void set_snapshot_started_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  have_snapshot_started_hook = static_cast<bool>(hook);
  snapshot_started_hook = std::move(hook);
}

std::optional<Token> token_for(ArchiveDatabase& database, Connection& session) {
  sqlite3* db = session.handle();
  if (db == nullptr || statement_running(db)) return std::nullopt;
  // Outside a transaction the next statement starts a new snapshot.
  if (sqlite3_get_autocommit(db) != 0) return current_token(database);
  // A deferred BEGIN that has read nothing yet: its snapshot starts now,
  // between two reads of the version. When both agree no commit came in
  // between, so the token names exactly the state the whole transaction
  // reads, and a total or order served under it agrees with the transaction's
  // own pages. When a commit came in between, the transaction (which has
  // read or written nothing else, in no schema) is ended and begun again: a
  // caller left without a token reads its whole view afresh, and while mail
  // is moved or synced commits come every few milliseconds.
  if (sqlite3_txn_state(db, nullptr) != SQLITE_TXN_NONE) return std::nullopt;
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) session.exec("ROLLBACK; BEGIN");
    auto before = current_token(database);
    if (!before) return std::nullopt;
    (void)session.scalar<std::int64_t>("SELECT count(*) FROM (SELECT 1 FROM sqlite_schema LIMIT 1)");
    if (sqlite3_txn_state(db, "main") != SQLITE_TXN_READ) return std::nullopt;
    snapshot_started();
    auto after = current_token(database);
    if (!after) return std::nullopt;
    if (*after == *before) return before;
  }
  return std::nullopt;
}

std::optional<Token> current_token(ArchiveDatabase& database) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // A closed archive is not watched: close() has released its watcher and
  // none may open again before the next initialize. Checked under the lock:
  // close() clears the flag before it releases under this lock, so either we
  // see it cleared, or its release comes after us and drops what we open.
  if (!database.initialized()) return std::nullopt;
  const std::uint64_t instance = database.fts_cache_token();
  const std::uint64_t generation = database.generation();
  auto it = s.watchers.begin();
  while (it != s.watchers.end() && it->instance != instance) ++it;
  try {
    if (it != s.watchers.end() && it->generation != generation) {
      s.watchers.erase(it);
      it = s.watchers.end();
    }
    if (it == s.watchers.end()) {
      // Read-only and never checkpointing on close: after a restore this may
      // be the last connection to a file that is no longer at its path, and
      // such a close would otherwise checkpoint and delete the write-ahead
      // log and index found at that path, which by then are the new file's.
      Watcher w{instance, generation, s.next_watcher++,
                Connection::open(database.db_path(), {.create = false, .read_only = true, .busy_timeout_ms = 5000})};
      if (sqlite3_db_config(w.conn.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
        return std::nullopt;
      }
      // A restore that began while we opened may have left us on the old
      // file: only a generation unchanged across the open is trusted.
      if (database.generation() != generation) return std::nullopt;
      s.watchers.push_front(std::move(w));
      while (s.watchers.size() > kMaxWatchers) s.watchers.pop_back();
      it = s.watchers.begin();
    } else {
      s.watchers.splice(s.watchers.begin(), s.watchers, it);
      it = s.watchers.begin();
    }
    auto version = it->conn.scalar<std::int64_t>("PRAGMA data_version");
    if (!version) return std::nullopt;
    return Token{instance, generation, it->id, *version};
  } catch (const Error&) {
    // An archive we cannot watch is simply not cached.
    return std::nullopt;
  }
}

bool still_current(ArchiveDatabase& database, const Token& token) {
  return database.fts_cache_token() == token.instance && database.generation() == token.generation;
}

bool unchanged_since(ArchiveDatabase& database, const Token& token) {
  if (!still_current(database, token)) return false;
  const auto now = current_token(database);
  return now && *now == token;
}

std::string key_of(const Selection& selection, const Condition& where, std::string_view extra) {
  std::string key(selection.from.view());
  key += '\x1f';
  key += extra;
  key += '\x1f';
  key += where.text();
  key += '\x1f';
  // Cut-off values go to the head; their places in the key say only that a
  // cut-off stands there.
  std::string head;
  const auto& params = where.params();
  const auto& cutoffs = where.cutoffs();
  auto next = cutoffs.begin();
  for (std::size_t i = 0; i < params.size(); ++i) {
    const bool cutoff = next != cutoffs.end() && *next == i;
    if (cutoff) ++next;
    const auto* value = cutoff ? std::get_if<std::string>(&params[i]) : nullptr;
    if (value == nullptr) {
      append_value(key, params[i]);
      continue;
    }
    head += std::to_string(value->size()) + ':' + *value;
    key += "c;";
  }
  if (head.empty()) return key;
  return kCutoffMark + head + kCutoffMark + key;
}

std::string_view stable_part(std::string_view key) { return split_key(key).stable; }

bool holds_for(const Token& token, std::string_view kept, std::string_view key) {
  if (kept == key) return true;
  const SplitKey was = split_key(kept);
  const SplitKey asked = split_key(key);
  if (asked.cutoffs.empty() || was.stable != asked.stable) return false;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return no_message_between(s, token, was, asked, nullptr);
}

std::optional<std::int64_t> find_total(const Token& token, const std::string& key, Connection* snapshot) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = find_entry(s, token, key, snapshot);
  if (it == s.entries.end()) return std::nullopt;
  if (it->total) return it->total;
  if (it->order) return static_cast<std::int64_t>(it->order->keys.size());
  return std::nullopt;
}

void store_total(const Token& token, const std::string& key, std::int64_t total) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (Entry* e = entry_for(s, token, key)) e->total = total;
}

std::shared_ptr<const OrderedKeys> find_order(const Token& token, const std::string& key, Connection* snapshot) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = find_entry(s, token, key, snapshot);
  return it == s.entries.end() ? nullptr : it->order;
}

void store_order(const Token& token, const std::string& key, std::shared_ptr<const OrderedKeys> keys) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  Entry* e = entry_for(s, token, key);
  if (!e) return;
  e->total = static_cast<std::int64_t>(keys->keys.size());
  e->order = std::move(keys);
  std::size_t bytes = 0;
  for (auto it = s.entries.begin(); it != s.entries.end();) {
    bytes += it->order ? it->order->keys.size() * KeyRuns::bytes_per_key() : 0;
    // The newest (just stored) always stays.
    it = bytes > kMaxOrderBytes && it != s.entries.begin() ? s.entries.erase(it) : std::next(it);
  }
}

std::shared_ptr<const IdSet> find_ids(const Token& token, const std::string& expression) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  for (auto it = s.id_sets.begin(); it != s.id_sets.end(); ++it) {
    if (it->token == token && it->expression == expression) {
      s.id_sets.splice(s.id_sets.begin(), s.id_sets, it);
      return it->ids;
    }
  }
  return nullptr;
}

void store_ids(const Token& token, const std::string& expression, std::shared_ptr<const IdSet> ids) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  for (const IdEntry& e : s.id_sets) {
    if (e.expression == expression && same_watcher(e.token, token) && e.token.data_version > token.data_version) {
      return;
    }
  }
  s.id_sets.remove_if([&](const IdEntry& e) {
    return (e.token == token && e.expression == expression) || outlived(e.token, token, e.expression == expression);
  });
  s.id_sets.push_front(IdEntry{token, expression, std::move(ids)});
  while (s.id_sets.size() > kMaxIdSets) s.id_sets.pop_back();
}

namespace {

// Runs `scan` over the kept results under the state's mutex until it finds
// one to carry; while a watched commit is about to record the step it
// needs, waits for it (at most kStepWait) and scans again. A result kept
// for the caller's own state is carried over no steps: while it waited,
// another reader may have carried the same result over the same step and
// stored it, replacing the older one it was waiting to carry.
template <class Scan>
auto carry(Scan scan) -> decltype(scan(std::declval<State&>(), std::declval<bool&>())) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  const auto deadline = std::chrono::steady_clock::now() + kStepWait;
  for (;;) {
    bool pending = false;
    if (auto found = scan(s, pending)) return found;
    if (!pending || s.stepped.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

}  // namespace

std::optional<CarriedTotal> carry_total(const Token& token, const std::string& key, unsigned state_flags,
                                        bool test_added) {
  return carry([&](State& s, bool& pending) -> std::optional<CarriedTotal> {
    for (const Entry& e : s.entries) {
      if (e.key != key || (!e.total && !e.order)) continue;
      const auto steps = steps_between(s, e.token, token, &pending);
      if (!steps) continue;
      // A count alone tells nothing of the messages a step changed: only
      // added ones (tested one by one) and flags the view does not read.
      std::vector<std::int64_t> added;
      bool carried = true;
      for (const Step* step : *steps) {
        carried = carried && step->touched.empty() && (test_added || step->added.empty());
        for (const auto& [id, flags] : step->flagged) carried = carried && (flags & state_flags) == 0;
        added.insert(added.end(), step->added.begin(), step->added.end());
      }
      if (!carried || added.size() > kMaxCarried) continue;
      sort_unique(added);
      const auto order = added.empty() ? e.order : nullptr;
      return CarriedTotal{e.total ? *e.total : static_cast<std::int64_t>(e.order->keys.size()), std::move(added),
                          order};
    }
    return std::nullopt;
  });
}

std::optional<CarriedIds> carry_ids(const Token& token, const std::string& expression, bool snapshot) {
  return carry([&](State& s, bool& pending) -> std::optional<CarriedIds> {
    for (const IdEntry& e : s.id_sets) {
      if (e.expression != expression) continue;
      // Kept for a newer state (another reader stored first): carried back,
      // the messages added since the caller's state tested again as changed
      // ones (they have no row there, so they leave the set).
      const bool newer = e.token.data_version > token.data_version;
      const auto steps = newer ? steps_between(s, token, e.token, &pending) : steps_between(s, e.token, token, &pending);
      if (!steps) continue;
      // A message's matches are of its full-text row alone, whatever its
      // flags, places or other rows.
      CarriedIds out{e.ids, {}, {}};
      for (const Step* step : *steps) {
        auto& added = newer ? out.changed : out.added;
        added.insert(added.end(), step->added.begin(), step->added.end());
        out.changed.insert(out.changed.end(), step->text.begin(), step->text.end());
      }
      if ((!snapshot && !(out.added.empty() && out.changed.empty())) ||
          out.added.size() + out.changed.size() > kMaxCarried) {
        continue;
      }
      sort_unique(out.added);
      sort_unique(out.changed);
      return out;
    }
    return std::nullopt;
  });
}

std::optional<ThreadChanges> thread_changes_between(const Token& from, const Token& to) {
  if (from == to) return ThreadChanges{};
  return carry([&](State& s, bool& pending) -> std::optional<ThreadChanges> {
    const auto steps = steps_between(s, from, to, &pending);
    if (!steps) return std::nullopt;
    ThreadChanges out;
    for (const Step* step : *steps) {
      out.added.insert(out.added.end(), step->added.begin(), step->added.end());
      out.placed.insert(out.placed.end(), step->placed.begin(), step->placed.end());
    }
    sort_unique(out.added);
    sort_unique(out.placed);
    // A message added and then placed elsewhere is simply added.
    std::erase_if(out.placed, [&](std::int64_t id) { return std::binary_search(out.added.begin(), out.added.end(), id); });
    return out;
  });
}

std::optional<CarriedOrder> carry_order(const Token& token, const std::string& key, unsigned state_flags,
                                        Connection* snapshot) {
  const SplitKey asked = split_key(key);
  return carry([&](State& s, bool& pending) -> std::optional<CarriedOrder> {
    for (const Entry& e : s.entries) {
      if (!e.order) continue;
      const SplitKey kept = split_key(e.key);
      if (kept.stable != asked.stable) continue;
      // An order kept for a newer state than the caller's (another reader
      // began after it and stored first) is carried back the same way: the
      // steps between name every message whose membership differs.
      const bool newer = e.token.data_version > token.data_version;
      const auto steps = newer ? steps_between(s, token, e.token, &pending) : steps_between(s, e.token, token, &pending);
      if (!steps) continue;
      auto changed = changed_by(*steps, state_flags, kMaxCarried);
      if (!changed) continue;
      // Kept with other cut-off values: the messages sent between the two
      // are tested again too.
      if (e.key != key) {
        auto between = messages_between(s, token, kept, asked, kMaxCarried, snapshot);
        if (!between) continue;
        changed->insert(changed->end(), between->begin(), between->end());
        sort_unique(*changed);
        if (changed->size() > kMaxCarried) continue;
      }
      return CarriedOrder{e.order, std::move(*changed)};
    }
    return std::nullopt;
  });
}

namespace {

StepKey step_key(const Token& from) { return StepKey{from.instance, from.generation, from.watcher, from.data_version}; }

void begin_step(const Token& from) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.pending.insert(step_key(from));
}

// Ends what begin_step began, recording the step when there is one.
void end_step(const Token& from, std::optional<Step> step) {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    const StepKey key = step_key(from);
    s.pending.erase(key);
    if (step && s.steps.emplace(key, std::move(*step)).second) {
      s.step_order.push_back(key);
      while (s.step_order.size() > kMaxSteps) {
        s.steps.erase(s.step_order.front());
        s.step_order.pop_front();
      }
    }
  }
  s.stepped.notify_all();
}

}  // namespace

// What a watch reads of the schema (named: CommitWatch::Changes holds it).
namespace watched {

// Tables whose rows belong to one message through the column artifact_id:
// a change there changes only that message (every list condition reaches
// them through it). Whether threading reads them (the thread index then
// has to look again).
struct MessageRowTable {
  const char* name;
  bool threads;
};
constexpr MessageRowTable kMessageRowTables[] = {{"mailbox_entries", true},  {"send_attempts", true},
                                                 {"location_events", true},  {"mime_parts", false},
                                                 {"analysis_runs", false},   {"mailbox_entry_observations", false}};
// A message's local state: one row per message (none reads as every flag
// clear). A change of its flags alone is recorded as such; the time of the
// change is read by no list condition.
constexpr std::string_view kStateTable = "local_message_states";
struct StateColumn {
  const char* name;
  unsigned flag;  // 0: not a flag
};
constexpr StateColumn kStateColumns[] = {{"artifact_id", 0},
                                         {"updated_at", 0},
                                         {"is_read", kStateRead},
                                         {"is_starred", kStateStarred},
                                         {"is_hidden", kStateHidden}};
// Rows list conditions reach through a message's locations or sends, with
// the columns they read of them besides the row id: a new row changes no
// message until a location or send names it, a change of other columns (a
// mailbox's sync cursor, a draft's text) none at all; a removed row, or a
// change of these columns, may change any message.
constexpr std::size_t kReferenceColumns = 3;
struct ReferenceTable {
  const char* name;
  const char* columns[kReferenceColumns];
};
constexpr ReferenceTable kReferenceTables[] = {
    {"accounts", {"email_address", "email_address", "email_address"}},
    {"mailboxes", {"account_id", "role", "remote_name"}},  // renamed on the server: the mailbox filter reads the name
    {"mailbox_epochs", {"mailbox_id", "status", "status"}},
    {"drafts", {"account_id", "account_id", "account_id"}},
    {"draft_versions", {"draft_id", "draft_id", "draft_id"}},
};
// Rows no list condition reads: message files, sync and notification
// bookkeeping, remote moves (their effect on a message is its locations),
// the blacklist, devices, cloud links, chats, draft parts, and the full-text
// index's segments and settings, which follow its rows (whose row ids are
// the messages').
constexpr std::string_view kUnreadTables[] = {
    "blobs",          "sync_runs",          "notification_records", "remote_mutations",
    "push_devices",   "blacklist_entries",  "cloud_attachments",    "group_chats",
    "group_chat_messages", "draft_parts",   "draft_version_parts",  "message_fts_data",
    "message_fts_idx", "message_fts_config"};
// The message table's sent time: a kept order sorts on it, so a change of it
// is not followed.
constexpr const char* kSentColumn = "sent_at";
// More changed messages than this in one commit record nothing: carrying
// them would cost more than reading afresh (a search-index rebuild, a
// re-derivation of every message).
constexpr std::size_t kMaxRecorded = 50000;

// Where those columns are in this archive's tables (read once per archive
// state: a migration may have added columns).
struct Columns {
  std::uint64_t instance = 0;
  std::uint64_t generation = 0;
  int artifact[std::size(kMessageRowTables)] = {};
  int reference[std::size(kReferenceTables)][kReferenceColumns] = {};
  int state[std::size(kStateColumns)] = {};  // in the order of kStateColumns
  int sent = 0;                              // of message_artifacts
};

std::optional<Columns> columns_of(ArchiveDatabase& database, Connection& session) {
  static std::mutex mutex;
  static std::optional<Columns> known;
  const std::uint64_t instance = database.fts_cache_token();
  const std::uint64_t generation = database.generation();
  {
    std::lock_guard lock(mutex);
    if (known && known->instance == instance && known->generation == generation) return known;
  }
  Columns c{instance, generation};
  auto column = [&](const char* table, const char* name) {
    return session.scalar<std::int64_t>("SELECT cid FROM pragma_table_info(?) WHERE name = ?", std::string(table),
                                        std::string(name));
  };
  for (std::size_t t = 0; t < std::size(kMessageRowTables); ++t) {
    auto cid = column(kMessageRowTables[t].name, "artifact_id");
    if (!cid) return std::nullopt;
    c.artifact[t] = static_cast<int>(*cid);
  }
  for (std::size_t t = 0; t < std::size(kReferenceTables); ++t) {
    for (std::size_t k = 0; k < kReferenceColumns; ++k) {
      auto cid = column(kReferenceTables[t].name, kReferenceTables[t].columns[k]);
      if (!cid) return std::nullopt;
      c.reference[t][k] = static_cast<int>(*cid);
    }
  }
  for (std::size_t k = 0; k < std::size(kStateColumns); ++k) {
    auto cid = column(kStateTable.data(), kStateColumns[k].name);
    if (!cid) return std::nullopt;
    c.state[k] = static_cast<int>(*cid);
  }
  auto sent = column("message_artifacts", kSentColumn);
  if (!sent) return std::nullopt;
  c.sent = static_cast<int>(*sent);
  std::lock_guard lock(mutex);
  known = c;
  return c;
}

bool same_value(sqlite3_value* a, sqlite3_value* b) {
  if (a == nullptr || b == nullptr) return false;
  const int type = sqlite3_value_type(a);
  if (type != sqlite3_value_type(b)) return false;
  switch (type) {
    case SQLITE_NULL:
      return true;
    case SQLITE_INTEGER:
      return sqlite3_value_int64(a) == sqlite3_value_int64(b);
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const int n = sqlite3_value_bytes(a);
      if (n != sqlite3_value_bytes(b)) return false;
      const void* x = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(a)) : sqlite3_value_blob(a);
      const void* y = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(b)) : sqlite3_value_blob(b);
      return n == 0 || std::memcmp(x, y, static_cast<std::size_t>(n)) == 0;
    }
    default:
      return false;
  }
}

// A flag's stored value that reads as no row would: clear.
bool clear_flag(sqlite3_value* value) {
  return value != nullptr && sqlite3_value_type(value) == SQLITE_INTEGER && sqlite3_value_int64(value) == 0;
}

}  // namespace watched

using namespace watched;

struct CommitWatch::Changes {
  bool hooked = false;
  bool spoiled = false;
  std::vector<std::int64_t> added;    // messages inserted
  std::vector<std::int64_t> touched;  // messages whose own rows changed
  // Messages whose state changed only in these flags (StateFlag bits).
  std::vector<std::pair<std::int64_t, unsigned>> flagged;
  std::vector<std::int64_t> text;    // messages whose full-text row changed
  std::vector<std::int64_t> placed;  // messages whose rows the thread index reads changed
  std::size_t recorded = 0;
  Columns columns;
  std::optional<std::int64_t> own_version;
  // The watcher's version as the transaction began (nothing written yet),
  // and as it is about to commit.
  std::optional<Token> start;
  std::optional<Token> before;
  bool pending = false;  // begin_step(*before) not yet ended

  // Too many changes to be worth following: record nothing, look at
  // nothing more.
  bool counted() {
    if (++recorded <= kMaxRecorded) return true;
    spoil();
    return false;
  }
  void touch(std::int64_t id) {
    if (counted()) touched.push_back(id);
  }
  void touch(sqlite3_value* value) {
    if (value == nullptr) return spoil();
    const int type = sqlite3_value_type(value);
    if (type == SQLITE_NULL) return;  // a row of no message (a send attempt without one)
    if (type != SQLITE_INTEGER) return spoil();
    touch(sqlite3_value_int64(value));
  }
  void spoil() { spoiled = true; }

  // Whether the columns `cids` hold the same values before and after an
  // update of the row.
  static bool unchanged(sqlite3* db, std::span<const int> cids) {
    for (int column : cids) {
      sqlite3_value* before = nullptr;
      sqlite3_value* after = nullptr;
      if (sqlite3_preupdate_old(db, column, &before) != SQLITE_OK ||
          sqlite3_preupdate_new(db, column, &after) != SQLITE_OK || !same_value(before, after)) {
        return false;
      }
    }
    return true;
  }

  // A state row inserted, updated or deleted: which flags of its message
  // now read otherwise (an inserted or deleted row against no row). Any
  // other change of it counts as a change of the message.
  void state_change(sqlite3* db, int op) {
    sqlite3_value* old_id = nullptr;
    sqlite3_value* new_id = nullptr;
    const int artifact = columns.state[0];
    if (op != SQLITE_INSERT && sqlite3_preupdate_old(db, artifact, &old_id) != SQLITE_OK) return spoil();
    if (op != SQLITE_DELETE && sqlite3_preupdate_new(db, artifact, &new_id) != SQLITE_OK) return spoil();
    if (op == SQLITE_UPDATE && !same_value(old_id, new_id)) {
      touch(old_id);
      return touch(new_id);
    }
    sqlite3_value* id = op == SQLITE_INSERT ? new_id : old_id;
    if (id == nullptr || sqlite3_value_type(id) != SQLITE_INTEGER) return spoil();
    unsigned flags = 0;
    const int count = sqlite3_preupdate_count(db);
    for (int column = 0; column < count; ++column) {
      const auto* known = std::find(std::begin(columns.state), std::end(columns.state), column);
      const StateColumn* meaning =
          known == std::end(columns.state) ? nullptr : &kStateColumns[known - std::begin(columns.state)];
      if (meaning != nullptr && meaning->flag == 0) continue;  // the message's id, the change's time
      sqlite3_value* before = nullptr;
      sqlite3_value* after = nullptr;
      if (op != SQLITE_INSERT && sqlite3_preupdate_old(db, column, &before) != SQLITE_OK) return spoil();
      if (op != SQLITE_DELETE && sqlite3_preupdate_new(db, column, &after) != SQLITE_OK) return spoil();
      const bool changed = op == SQLITE_UPDATE   ? !same_value(before, after)
                           : op == SQLITE_INSERT ? !clear_flag(after)
                                                 : !clear_flag(before);
      if (!changed) continue;
      if (meaning == nullptr) return touch(id);  // a column no list condition is known to ignore
      flags |= meaning->flag;
    }
    if (flags != 0 && counted()) flagged.emplace_back(sqlite3_value_int64(id), flags);
  }

  static void on_change(void* self, sqlite3* db, int op, const char* schema, const char* table, sqlite3_int64 old_key,
                        sqlite3_int64 new_key) {
    auto& c = *static_cast<Changes*>(self);
    if (c.spoiled) return;
    if (std::strcmp(schema, "main") != 0) return c.spoil();
    const std::string_view name(table);
    if (std::find(std::begin(kUnreadTables), std::end(kUnreadTables), name) != std::end(kUnreadTables)) return;
    if (name == kStateTable) return c.state_change(db, op);
    if (name == "message_artifacts") {
      if (op == SQLITE_INSERT) {
        if (c.counted()) c.added.push_back(new_key);
        return;
      }
      // A removed message leaves a kept order without the key it sorted
      // on, and so does a changed sent time.
      const int sent = c.columns.sent;
      if (op != SQLITE_UPDATE || old_key != new_key || !unchanged(db, std::span<const int>(&sent, 1))) {
        return c.spoil();
      }
      c.touch(old_key);
      if (c.counted()) c.placed.push_back(old_key);
      return;
    }
    if (name == "message_fts_content" || name == "message_fts_docsize") {
      for (const auto key : {op != SQLITE_INSERT ? old_key : new_key, op != SQLITE_DELETE ? new_key : old_key}) {
        c.touch(key);
        if (c.counted()) c.text.push_back(key);
      }
      return;
    }
    for (std::size_t t = 0; t < std::size(kReferenceTables); ++t) {
      if (name != kReferenceTables[t].name) continue;
      if (op == SQLITE_INSERT) return;
      if (op != SQLITE_UPDATE || old_key != new_key || !unchanged(db, c.columns.reference[t])) return c.spoil();
      return;
    }
    for (std::size_t t = 0; t < std::size(kMessageRowTables); ++t) {
      if (name != kMessageRowTables[t].name) continue;
      for (const bool old_row : {true, false}) {
        if (op == (old_row ? SQLITE_INSERT : SQLITE_DELETE)) continue;
        sqlite3_value* value = nullptr;
        const int cid = c.columns.artifact[t];
        if ((old_row ? sqlite3_preupdate_old(db, cid, &value) : sqlite3_preupdate_new(db, cid, &value)) != SQLITE_OK) {
          return c.spoil();
        }
        c.touch(value);
        if (kMessageRowTables[t].threads && value != nullptr && sqlite3_value_type(value) == SQLITE_INTEGER &&
            c.counted()) {
          c.placed.push_back(sqlite3_value_int64(value));
        }
      }
      return;
    }
    c.spoil();  // any other table: what it means to a list is not known here
  }

  // The step this commit makes, its lists as Step says.
  Step step(std::int64_t to) {
    Step out;
    out.to = to;
    sort_unique(added);
    auto is_added = [&](std::int64_t id) { return std::binary_search(added.begin(), added.end(), id); };
    // The added messages are tested in the new state, rows, text, flags and all.
    std::erase_if(touched, is_added);
    std::erase_if(text, is_added);
    std::erase_if(placed, is_added);
    sort_unique(touched);
    sort_unique(text);
    sort_unique(placed);
    std::sort(flagged.begin(), flagged.end());
    for (const auto& [id, flags] : flagged) {
      if (is_added(id) || std::binary_search(touched.begin(), touched.end(), id)) continue;
      if (!out.flagged.empty() && out.flagged.back().first == id) {
        out.flagged.back().second |= flags;
      } else {
        out.flagged.emplace_back(id, flags);
      }
    }
    out.added = std::move(added);
    out.touched = std::move(touched);
    out.text = std::move(text);
    out.placed = std::move(placed);
    return out;
  }
};

CommitWatch::CommitWatch(ArchiveDatabase& database, Connection& session)
    : database_(database), session_(session), changes_(std::make_unique<Changes>()) {
  sqlite3* db = session_.handle();
  if (db == nullptr || sqlite3_txn_state(db, "main") != SQLITE_TXN_WRITE) return;
  try {
    auto columns = columns_of(database_, session_);
    if (!columns) return;
    changes_->columns = *columns;
  } catch (const Error&) {
    return;
  }
  (void)sqlite3_preupdate_hook(db, &Changes::on_change, changes_.get());
  changes_->hooked = true;
  // Read while this transaction holds the write lock and has written
  // nothing: no commit of anyone can come between this state and its own.
  changes_->start = current_token(database_);
}

CommitWatch::~CommitWatch() {
  if (changes_->hooked) (void)sqlite3_preupdate_hook(session_.handle(), nullptr, nullptr);
  if (changes_->pending) end_step(*changes_->before, std::nullopt);
}

void CommitWatch::before_commit() {
  Changes& c = *changes_;
  if (!c.hooked || c.spoiled || sqlite3_txn_state(session_.handle(), "main") != SQLITE_TXN_WRITE) return c.spoil();
  try {
    // Both inside the write transaction, so no commit of anyone can come
    // between them and this one's: the watcher's version names the state
    // this transaction commits onto, and the connection's own version tells
    // (after the commit) whether anyone else has committed since.
    c.own_version = session_.scalar<std::int64_t>("PRAGMA data_version");
    c.before = current_token(database_);
  } catch (const Error&) {
    c.spoil();
    return;
  }
  // A transaction that spilled its pages before committing may have started
  // the log afresh on the way (when everything in it was copied back): the
  // watcher then sees a new version with nothing committed, as no one else
  // can commit while this transaction holds the write lock. An empty step
  // to it, so results kept before this transaction are carried past it.
  if (c.start && c.before && same_watcher(*c.start, *c.before) && c.start->data_version < c.before->data_version) {
    end_step(*c.start, Step{.to = c.before->data_version});
  }
  // Readers that meet the version after this commit before its step is
  // recorded wait for it.
  if (c.before && c.own_version) {
    begin_step(*c.before);
    c.pending = true;
  }
}

void CommitWatch::after_commit() {
  Changes& c = *changes_;
  sqlite3* db = session_.handle();
  if (c.hooked) {
    (void)sqlite3_preupdate_hook(db, nullptr, nullptr);
    c.hooked = false;
  }
  if (!c.pending) return;
  c.pending = false;
  std::optional<Step> step;
  if (!c.spoiled && sqlite3_get_autocommit(db) != 0) {
    try {
      // The watcher's version first, then the connection's own: when that is
      // still the one read inside the transaction, no other connection (of
      // this process or another) committed between this commit and the
      // watcher's reading, so the watcher names the state right after it.
      const auto after = current_token(database_);
      const auto own_after = after ? session_.scalar<std::int64_t>("PRAGMA data_version") : std::nullopt;
      if (after && own_after == c.own_version && same_watcher(*c.before, *after) &&
          after->data_version != c.before->data_version) {
        step = c.step(after->data_version);
      }
    } catch (const Error&) {
    }
  }
  end_step(*c.before, std::move(step));
}

void watch_writes(ArchiveDatabase& database, Connection& session) {
  session.observe_writes([&database](Connection& c) { return std::make_unique<CommitWatch>(database, c); });
}

void clear() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.entries.clear();
  s.id_sets.clear();
  s.watchers.clear();
  s.steps.clear();
  s.step_order.clear();
}

void release(std::uint64_t instance) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.watchers.remove_if([&](const Watcher& w) { return w.instance == instance; });
  s.entries.remove_if([&](const Entry& e) { return e.token.instance == instance; });
  s.id_sets.remove_if([&](const IdEntry& e) { return e.token.instance == instance; });
  for (auto it = s.steps.begin(); it != s.steps.end();) {
    it = std::get<0>(it->first) == instance ? s.steps.erase(it) : std::next(it);
  }
  std::erase_if(s.step_order, [&](const StepKey& k) { return std::get<0>(k) == instance; });
}

}  // namespace brevant::storage::list_cache
