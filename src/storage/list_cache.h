#pragma once
// Reuse of whole-set list results (totals, the ordered sort keys behind
// locate and page jumps, and the full-text matches a search's pages test)
// until the archive changes.
//
// Validity: for each archive a long-lived idle connection reads SQLite's
// PRAGMA data_version, which changes whenever any other connection (in this
// process or another) commits to the file. A result is stored under the
// version read *before* the query that produced it started its snapshot, so
// a commit in between only makes the entry unreachable, never stale. The
// token also carries the database instance and generation (a restore starts a
// new one) and the identity of the watching connection, whose counter starts
// afresh when it is reopened. Every commit invalidates, whichever table it
// touched: no writer has to remember to announce its change.
//
// Results are only stored or served for a unit of work without a running
// statement, either outside any transaction (its next statement reads the
// newest state) or in a read transaction that has not read yet (token_for
// starts its snapshot and names exactly the state it reads). A result stored
// under a token is of exactly the state the token names: a reader outside a
// transaction stores only when no commit came between its token and the
// end of its query (unchanged_since).
//
// Carrying across a commit: every write transaction of an archive
// connection is watched by a CommitWatch, which learns from SQLite's
// pre-update hook every row it changes. When all it changed were rows of
// single messages (a message and its own rows: locations, local state,
// sends, parts, analyses, full-text rows; new accounts, mailboxes, epochs,
// drafts; rows no list reads) and it was provably the only commit between
// two readings of the watching connection's version, it is recorded as a
// step from the one version to the other: the messages it added, those whose
// own rows it changed, those whose local state it changed only in some
// flags (read, starred, hidden: local_message_states rows inserted, updated
// or deleted with nothing else of them changed but the time of the change),
// and those whose full-text row it changed. Every list condition reads a
// message's own rows only (and the account, mailbox and epoch rows through
// its locations), so a commit like that changed no other message's
// membership in any selection.
// A kept order (the selection's rows, which are also its members) is
// carried across such steps: the messages the steps added or changed, and
// those whose flags they changed in a flag the selection reads
// (Selection::state_flags), are tested again in the newer state and put in
// or taken out (carry_order). A kept total alone is carried only across
// steps that added messages (tested one by one) and changed flags the
// selection does not read; a match set across any step, its added and
// text-changed messages tested again. A removed message, a changed sent
// time, a mailbox's role, an epoch retired, a table this file does not
// know, another process's commit or a rollback leave no step, so nothing is
// carried past it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/cursor.h"
#include "storage/key_runs.h"
#include "storage/sqlite.h"

namespace brevant::storage {

class ArchiveDatabase;

namespace list_cache {

struct Token {
  std::uint64_t instance = 0;
  std::uint64_t generation = 0;
  std::uint64_t watcher = 0;
  std::int64_t data_version = 0;
  bool operator==(const Token&) const = default;
};

// The rows of a whole selection in list order.
struct OrderedKeys {
  KeyRuns keys;
  // Whether every sent time among them was stored in the one text form
  // (six digits of fraction), in which the text order the list is sorted by
  // is the order of the times: then the keys can be searched and others put
  // in among them, not only counted and indexed.
  bool by_time = false;
};

// A set of ids (a full-text expression's matches): ascending ids, or a
// bitmap from the smallest when that is the smaller form.
class IdSet {
 public:
  explicit IdSet(std::vector<std::int64_t> ascending);
  bool contains(std::int64_t id) const;
  std::size_t size() const noexcept { return size_; }
  // Every id, ascending.
  std::vector<std::int64_t> ids() const;

 private:
  std::size_t size_ = 0;
  std::int64_t first_ = 0;
  std::vector<std::uint64_t> bits_;   // bit (id - first_), when used
  std::vector<std::int64_t> sorted_;  // otherwise
};

// The current token, or none when results must not be cached for this
// session (a statement still running, inside a transaction that has read
// already, or the archive cannot be watched). In a read transaction that has
// not read yet, a commit racing with the start of its snapshot has the
// transaction begun again (a few times at most) rather than left unnamed.
std::optional<Token> token_for(ArchiveDatabase& database, Connection& session);
// Seam for tests: runs inside token_for after each snapshot it starts and
// before it reads the version again (a commit made there races with it).
// An empty function removes it.
void set_snapshot_started_hook(std::function<void()> hook);
// The same for a caller that holds no unit of work of this archive at all:
// whatever it opens next reads at least the state this token names.
std::optional<Token> current_token(ArchiveDatabase& database);

// Whether `token` is still the archive's current one (checked after the
// work, before storing: a restore in between drops the result). For a token
// that names the caller's snapshot (token_for inside a read transaction).
bool still_current(ArchiveDatabase& database, const Token& token);
// The same and no commit since the token was read: a query run outside a
// transaction after the token then read exactly the state it names.
bool unchanged_since(ArchiveDatabase& database, const Token& token);

// The cache key of a selection's condition: FROM text, SQL text and every
// bound value, plus `extra` (for example the sort columns).
// The values of the condition's cut-offs (Condition::cutoffs, "sent within
// the last N days") are written apart, at the key's start: a result kept
// under a key that differs from the one asked for only in them is served
// for it, by every find below, when the archive, in the state the token
// names, holds no message whose sent time lies between each pair of cut-off
// values (one probe of the sent-time index per moved cut-off); the entry
// then remembers the new values. So such a condition's results follow the
// clock exactly, not by being read afresh at every call.
std::string key_of(const Selection& selection, const Condition& where, std::string_view extra = {});

// For holders of their own kept results: the part of `key` that leaves out
// its cut-off values (equal for keys that differ only in them), and whether
// a result read under `token` for the key `kept` holds for `key` (the same
// key, or one that differs only in cut-offs between which no message was
// sent, as above).
std::string_view stable_part(std::string_view key);
bool holds_for(const Token& token, std::string_view kept, std::string_view key);

// `snapshot`, when given, is a unit of work whose read transaction reads
// exactly the state `token` names (token_for inside a read transaction):
// the probe between cut-off values then reads it, and holds whatever was
// committed since. Without one it is read on the watching connection, only
// while no commit has come since the token.
std::optional<std::int64_t> find_total(const Token& token, const std::string& key, Connection* snapshot = nullptr);
void store_total(const Token& token, const std::string& key, std::int64_t total);

std::shared_ptr<const OrderedKeys> find_order(const Token& token, const std::string& key,
                                              Connection* snapshot = nullptr);
void store_order(const Token& token, const std::string& key, std::shared_ptr<const OrderedKeys> keys);

// The matches of one full-text MATCH expression (kept apart from the
// totals and orders, a few at a time).
std::shared_ptr<const IdSet> find_ids(const Token& token, const std::string& expression);
void store_ids(const Token& token, const std::string& expression, std::shared_ptr<const IdSet> ids);

// Carrying kept results to `token` (see the top of this file): the value
// kept under an earlier version of the same watcher, and the ids of the
// messages the recorded steps from there to `token` added, ascending. None
// when nothing is kept for `key`, a step is missing, a step changed an
// existing message's rows or a flag in `state_flags` (StateFlag bits: those
// the selection reads), a step added messages and `test_added` is false, or
// too many messages were added for testing them one by one to pay. With `test_added` the caller's snapshot
// must be the state `token` names (the added messages are tested in it).
// When nothing was added, the kept order too (if there is one): storing
// the total alone would drop it.
struct CarriedTotal {
  std::int64_t total = 0;
  std::vector<std::int64_t> added;
  std::shared_ptr<const OrderedKeys> order;
};
std::optional<CarriedTotal> carry_total(const Token& token, const std::string& key, unsigned state_flags,
                                        bool test_added);
// A match set kept under an earlier state, with the messages added since
// and those whose full-text row changed since (both ascending, to be looked
// up again: a changed one may have left the set). Kept under a newer state,
// the messages added or changed between are all `changed`. With changes to test,
// only for a caller whose snapshot is the state `token` names (`snapshot`).
struct CarriedIds {
  std::shared_ptr<const IdSet> ids;
  std::vector<std::int64_t> added;
  std::vector<std::int64_t> changed;
};
std::optional<CarriedIds> carry_ids(const Token& token, const std::string& expression, bool snapshot);
// A kept order of the selection (or of the same selection with other
// cut-off values), and the messages (ascending) whose membership the steps
// between its state and `token` may have changed: added, with changed rows,
// or with a changed flag in `state_flags`, and those sent between the kept
// and the asked cut-off values. Every other message is a member exactly when
// it is in the kept order. The kept state may also be newer than `token`'s
// (then messages it added may have no row in the caller's state). The
// caller tests `changed` in its snapshot, which must be the state `token`
// names. None when nothing is kept, a step is missing or too many messages
// changed.
struct CarriedOrder {
  std::shared_ptr<const OrderedKeys> order;
  std::vector<std::int64_t> changed;
};
std::optional<CarriedOrder> carry_order(const Token& token, const std::string& key, unsigned state_flags,
                                        Connection* snapshot = nullptr);

// What every commit from `from` to `to` (of one watcher, each a recorded
// step) changed of the rows the thread index reads: the messages they added,
// and the existing ones whose message row, locations or sends they changed
// (each ascending; local state, analyses, parts, text rows and rows no list
// reads may have changed besides). None when a commit between is not
// recorded. Waits for a step being recorded as carry_total does.
struct ThreadChanges {
  std::vector<std::int64_t> added;
  std::vector<std::int64_t> placed;
};
std::optional<ThreadChanges> thread_changes_between(const Token& from, const Token& to);

// Watches one write transaction of the connection it is given, from just
// after its BEGIN IMMEDIATE (nothing written yet) to just after its COMMIT;
// the archive's connections get one for every write transaction
// (ArchiveDatabase installs it as their WriteObserver). Records a step only
// when both calls came in that order and the commit changed only what a step
// describes (see above); a rollback, an exception or any other change
// records nothing. Takes the connection's pre-update hook for its lifetime
// (none may be set already).
class CommitWatch final : public WriteObserver {
 public:
  CommitWatch(ArchiveDatabase& database, Connection& session);
  ~CommitWatch() override;
  CommitWatch(const CommitWatch&) = delete;
  CommitWatch& operator=(const CommitWatch&) = delete;

  void before_commit() override;
  void after_commit() override;

  struct Changes;

 private:
  ArchiveDatabase& database_;
  Connection& session_;
  std::unique_ptr<Changes> changes_;
};

// Has every later write transaction of `session` watched by a CommitWatch
// (the archive's own connections are).
void watch_writes(ArchiveDatabase& database, Connection& session);

// Drops every entry and watching connection (tests, and memory pressure).
void clear();

// Closes the watching connection of one archive and drops its entries. Called
// when the archive closes: a watcher left open would keep the file's last
// close from checkpointing, and a file swapped in meanwhile would then get
// the old write-ahead log replayed onto it. The next token opens a new one.
void release(std::uint64_t instance);

}  // namespace list_cache
}  // namespace brevant::storage
