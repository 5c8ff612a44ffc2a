#include "storage/list_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>

#include "storage/database.h"

namespace brevant::storage::list_cache {
namespace {

// Enough for the views a user flips between; an ordered key list of 100,000
// messages takes about 2.4 MB.
constexpr std::size_t kMaxEntries = 8;
// Watching connections kept open; an archive whose watcher was dropped gets
// a new one (and a new watcher id, so its old entries never match).
constexpr std::size_t kMaxWatchers = 4;
// Full-text match sets: the searches of the last few keystrokes; one of a
// million-message archive takes at most 125 KB.
constexpr std::size_t kMaxIdSets = 4;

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

struct State {
  std::mutex mutex;
  std::list<Watcher> watchers;  // most recently used first
  std::list<Entry> entries;     // most recently used first
  std::list<IdEntry> id_sets;   // most recently used first
  std::uint64_t next_watcher = 1;
};

State& state() {
  static State s;
  return s;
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

// Whether the archive, in the state `token` names, holds no message whose
// sent time lies between each kept cut-off value and the asked one (compared
// exactly as a condition compares them: "sent_at >= value"; a message
// without a sent time compares the same way with any value). Read on the
// token's own watching connection between two reads of the version, both of
// which must be the token's, so the probe reads that very state. Called
// under the state's mutex.
bool no_message_between(State& s, const Token& token, const SplitKey& kept, const SplitKey& asked) {
  if (kept.cutoffs.size() != asked.cutoffs.size()) return false;
  auto w = std::find_if(s.watchers.begin(), s.watchers.end(), [&](const Watcher& x) {
    return x.instance == token.instance && x.generation == token.generation && x.id == token.watcher;
  });
  if (w == s.watchers.end()) return false;
  try {
    auto version = [&] { return w->conn.scalar<std::int64_t>("PRAGMA data_version"); };
    if (version() != token.data_version) return false;
    for (std::size_t i = 0; i < kept.cutoffs.size(); ++i) {
      if (kept.cutoffs[i] == asked.cutoffs[i]) continue;
      const auto [low, high] = std::minmax(kept.cutoffs[i], asked.cutoffs[i]);
      // One descent of ix_message_artifacts_sent_blob.
      auto found = w->conn.prepare_cached(
          "SELECT EXISTS (SELECT 1 FROM message_artifacts WHERE sent_at >= ? AND sent_at < ?)", std::string(low),
          std::string(high));
      if (found.first<std::int64_t>().value_or(1) != 0) return false;
    }
    return version() == token.data_version;
  } catch (const Error&) {
    return false;
  }
}

std::list<Entry>::iterator find_entry(State& s, const Token& token, const std::string& key) {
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
    if (kept.stable != asked.stable || !no_message_between(s, token, kept, asked)) continue;
    it->key = key;
    s.entries.splice(s.entries.begin(), s.entries, it);
    return s.entries.begin();
  }
  return s.entries.end();
}

Entry& entry_for(State& s, const Token& token, const std::string& key) {
  auto it = find_entry(s, token, key);
  if (it != s.entries.end()) return *it;
  // Entries of an older token of the same archive can never match again.
  s.entries.remove_if([&](const Entry& e) { return e.token.instance == token.instance && !(e.token == token); });
  // Nor can one of the same selection whose cut-offs no longer hold.
  if (const SplitKey asked = split_key(key); !asked.cutoffs.empty()) {
    s.entries.remove_if([&](const Entry& e) { return e.token == token && split_key(e.key).stable == asked.stable; });
  }
  s.entries.push_front(Entry{token, key, std::nullopt, nullptr});
  while (s.entries.size() > kMaxEntries) s.entries.pop_back();
  return s.entries.front();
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

std::optional<Token> token_for(ArchiveDatabase& database, Connection& session) {
  sqlite3* db = session.handle();
  if (db == nullptr || statement_running(db)) return std::nullopt;
  // Outside a transaction the next statement starts a new snapshot.
  if (sqlite3_get_autocommit(db) != 0) return current_token(database);
  // A deferred BEGIN that has read nothing yet: its snapshot starts now,
  // between two reads of the version. When both agree no commit came in
  // between, so the token names exactly the state the whole transaction
  // reads, and a total or order served under it agrees with the transaction's
  // own pages.
  if (sqlite3_txn_state(db, "main") != SQLITE_TXN_NONE) return std::nullopt;
  auto before = current_token(database);
  if (!before) return std::nullopt;
  (void)session.scalar<std::int64_t>("SELECT count(*) FROM (SELECT 1 FROM sqlite_schema LIMIT 1)");
  if (sqlite3_txn_state(db, "main") != SQLITE_TXN_READ) return std::nullopt;
  auto after = current_token(database);
  if (!after || !(*after == *before)) return std::nullopt;
  return before;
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
  return no_message_between(s, token, was, asked);
}

std::optional<std::int64_t> find_total(const Token& token, const std::string& key) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = find_entry(s, token, key);
  if (it == s.entries.end()) return std::nullopt;
  if (it->total) return it->total;
  if (it->order) return static_cast<std::int64_t>(it->order->keys.size());
  return std::nullopt;
}

void store_total(const Token& token, const std::string& key, std::int64_t total) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  entry_for(s, token, key).total = total;
}

std::shared_ptr<const OrderedKeys> find_order(const Token& token, const std::string& key) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = find_entry(s, token, key);
  return it == s.entries.end() ? nullptr : it->order;
}

void store_order(const Token& token, const std::string& key, std::shared_ptr<const OrderedKeys> keys) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  Entry& e = entry_for(s, token, key);
  e.total = static_cast<std::int64_t>(keys->keys.size());
  e.order = std::move(keys);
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
  s.id_sets.remove_if([&](const IdEntry& e) {
    return e.token.instance == token.instance && (!(e.token == token) || e.expression == expression);
  });
  s.id_sets.push_front(IdEntry{token, expression, std::move(ids)});
  while (s.id_sets.size() > kMaxIdSets) s.id_sets.pop_back();
}

void clear() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.entries.clear();
  s.id_sets.clear();
  s.watchers.clear();
}

void release(std::uint64_t instance) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.watchers.remove_if([&](const Watcher& w) { return w.instance == instance; });
  s.entries.remove_if([&](const Entry& e) { return e.token.instance == instance; });
  s.id_sets.remove_if([&](const IdEntry& e) { return e.token.instance == instance; });
}

}  // namespace brevant::storage::list_cache
