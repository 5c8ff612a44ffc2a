/*
 * Turns a mail selection into pages of conversations: selection_ids reads the matching message ids
 * as a sorted set, thread_matching_ids_by_account arranges such sets by partition of the thread
 * index, and page_core walks the index in display order to pick rows, the total and the next
 * cursor. thread_page and attachment_thread_page then add what their rows need from the database.
 * thread_page_cursors and thread_locate instead list every matching conversation, to work out
 * where pages begin. Entries hold plain pointers into the index and the matched sets, so the
 * caller must keep both alive while it uses them. Id sets and counts are kept in three
 * process-wide caches, each behind its own mutex.
 */
#include "analysis/conversation_pages.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "storage/list_cache.h"
#include "storage/mail_query.h"
#include "utils/error.h"
#include "utils/unicode.h"

namespace brevant::analysis {

using storage::Condition;
using storage::Row;
using storage::Selection;
using storage::Session;
using storage::Sql;
using storage::SqlText;

namespace {

// Kept id sets, each valid for the token it was read under. A changed
// archive makes every entry unreachable; the oldest entries go first when
// the cache is full.
class IdSetCache {
 public:
  // A key stored under another token is a miss, the same as an unknown key. The shared pointer
  // keeps the set alive for the caller even if the entry is evicted meanwhile.
  std::shared_ptr<const IdSet> find(const storage::list_cache::Token& token, const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !(it->second.token == token)) return nullptr;
    return it->second.ids;
  }
  void store(const storage::list_cache::Token& token, const std::string& key, std::shared_ptr<const IdSet> ids) {
    std::lock_guard lock(mutex_);
    // Room is made only for a new key; replacing a present one does not grow the map. Entries
    // under other tokens go first: with 32 entries, 5 of them under an older token, those 5 are
    // dropped and no current one is lost.
    if (entries_.size() >= kMaxEntries && !entries_.count(key)) {
      for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->second.token == token ? std::next(it) : entries_.erase(it);
      }
      if (entries_.size() >= kMaxEntries) {
        // The serial is given at store time and find does not renew it, so the entry stored
        // longest ago goes, however often it was read.
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const auto& a, const auto& b) { return a.second.serial < b.second.serial; });
        entries_.erase(oldest);
      }
    }
    // Replacing an entry also gives it a new serial, so it counts as the newest again.
    entries_[key] = Entry{token, std::move(ids), ++serial_};
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  static constexpr std::size_t kMaxEntries = 32;
  struct Entry {
    storage::list_cache::Token token;
    std::shared_ptr<const IdSet> ids;
    std::uint64_t serial = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t serial_ = 0;
};

// Built on first use and shared by the whole process; the language makes that first construction
// thread-safe, and the class's mutex guards later use.
IdSetCache& id_cache() {
  static IdSetCache cache;
  return cache;
}

// Gives an account the form that partition names and ThreadInfo::account() are compared in; a
// spelling that differs only in case or outer blanks must find the same partition.
std::string normalized(std::string_view account) { return unicode::to_lower(unicode::python_trim(account)); }

std::int64_t matching_count(const ThreadInfo& thread, const IdSet& matched) {
  std::int64_t n = 0;
  for (std::int64_t id : thread.member_ids()) n += contains(matched, id) ? 1 : 0;
  return n;
}

// Rows report the nameless partition's empty account as absent instead of as an empty string.
std::optional<std::string> account_or_none(std::string_view account) {
  if (account.empty()) return std::nullopt;
  return std::string(account);
}

// The list items of the page's representatives, by id.
std::unordered_map<std::int64_t, storage::MessageSummary> summaries_of(Session& session,
                                                                       const std::vector<std::int64_t>& ids) {
  // An id whose message is no longer in the table gets no entry here; fill_common handles that
  // gap.
  std::unordered_map<std::int64_t, storage::MessageSummary> out;
  if (ids.empty()) return out;
  Sql sql("SELECT ");
  sql << storage::kMessageRowColumns << " FROM message_artifacts m WHERE " << Condition::in_list("m.id", ids);
  std::vector<storage::MessageRow> rows;
  auto stmt = session.prepare(sql);
  for (const Row& r : stmt.rows()) rows.push_back(storage::read_message_row(r));
  for (storage::MessageSummary& s : storage::message_summaries(session, rows)) out.emplace(s.id, std::move(s));
  return out;
}

// Membership in a sorted id set as one bit per id of its range: a walk over
// every member of every conversation asks it once per member, and a bit
// lookup in a few kilobytes beats a bisection of the whole set. Falls back to
// the bisection for a set too sparse for its range.
class IdBits {
 public:
  IdBits() = default;
  // Keeps a pointer to the set for the bisection fallback, so the set must outlive this object.
  explicit IdBits(const IdSet& set) : set_(&set) {
    if (set.empty()) return;
    // Subtracted as unsigned, since the distance between two signed ids may not fit a signed
    // value. For ids from 10 to 200 the range is 191, which takes (191 + 63) / 64 = 3 words; id
    // 200 has offset 190 and lands in word 2, bit 62.
    const std::uint64_t range = static_cast<std::uint64_t>(set.back()) - static_cast<std::uint64_t>(set.front()) + 1;
    // Bits are used only if they need about one word per id or less. 100 ids over a range of 6400
    // give 100 words and are stored as bits; over 6464 it would be 101, and the object stays with
    // the bisection.
    if (range / 64 > set.size()) return;
    first_ = set.front();
    words_.assign(static_cast<std::size_t>((range + 63) / 64), 0);
    for (std::int64_t id : set) {
      const auto offset = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(first_);
      words_[offset / 64] |= std::uint64_t{1} << (offset % 64);
    }
  }
  bool contains(std::int64_t id) const {
    // No words means a default-constructed object, which contains nothing, or an empty or sparse
    // set, which is bisected.
    if (words_.empty()) return set_ && analysis::contains(*set_, id);
    // Must come before the unsigned subtraction, which would wrap round for an id below the first.
    if (id < first_) return false;
    const auto offset = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(first_);
    if (offset / 64 >= words_.size()) return false;
    return (words_[offset / 64] >> (offset % 64)) & 1;
  }

 private:
  const IdSet* set_ = nullptr;
  std::int64_t first_ = 0;
  std::vector<std::uint64_t> words_;
};

// What both page kinds share. The entries point into the index and matched sets given to
// page_core, and total covers all matching conversations, not just those after the cursor.
struct PageCore {
  std::vector<ThreadEntry> page;
  std::vector<std::int64_t> representatives;  // parallel to page
  std::unordered_map<std::int64_t, storage::MessageSummary> summaries;
  std::optional<std::string> next_cursor;
  std::int64_t total = 0;
};

// How many conversations have a matching member, kept for the last few
// (index, matched sets) pairs: counting walks every member of every
// conversation, while a page reads only up to its last row. The entry holds
// the sets it was counted for, so their addresses identify them while kept.
class MatchingCounts {
 public:
  // The sets are compared by pointer, not by content: equal ids in a newly read set are a miss and
  // get counted again.
  std::optional<std::int64_t> find(const ThreadIndex& index, const std::vector<std::shared_ptr<const IdSet>>& sets) {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.index == index.serial() && e.sets == sets) return e.count;
    }
    return std::nullopt;
  }
  // Keeps the latest 8 results in order of storing. Two threads that miss together both store, and
  // the second entry merely takes up a slot.
  void store(const ThreadIndex& index, std::vector<std::shared_ptr<const IdSet>> sets, std::int64_t count) {
    std::lock_guard lock(mutex_);
    entries_.push_front(Entry{index.serial(), std::move(sets), count});
    if (entries_.size() > kMaxEntries) entries_.pop_back();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  static constexpr std::size_t kMaxEntries = 8;
  struct Entry {
    std::uint64_t index = 0;
    std::vector<std::shared_ptr<const IdSet>> sets;  // per partition, null where nothing matches
    std::int64_t count = 0;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

MatchingCounts& matching_counts() {
  static MatchingCounts counts;
  return counts;
}

// The partitions' matched sets in partition order (null where none matches).
std::vector<std::shared_ptr<const IdSet>> partition_sets(const ThreadIndex& index, const MatchedSets& matched) {
  std::vector<std::shared_ptr<const IdSet>> sets(index.partition_count());
  for (std::size_t p = 0; p < sets.size(); ++p) {
    auto it = matched.find(index.partition_name(p));
    // An empty set is treated like a missing one, so the walks can skip all conversations of that
    // partition without looking at a member.
    if (it != matched.end() && it->second && !it->second->empty()) sets[p] = it->second;
  }
  return sets;
}

bool has_match(const ThreadInfo& thread, const IdSet* set) {
  if (!set) return false;
  return std::any_of(thread.member_ids().begin(), thread.member_ids().end(),
                     [&](std::int64_t id) { return contains(*set, id); });
}

// How many conversations of a whole index have a matching member, for the
// sets of its partitions.
std::int64_t count_matching(const ThreadIndex& whole, const std::vector<std::shared_ptr<const IdSet>>& sets) {
  // One bit table per partition is built up front, because the loop below may ask it once for
  // every member in the index.
  std::vector<IdBits> bits(sets.size());
  for (std::size_t p = 0; p < sets.size(); ++p) {
    if (sets[p]) bits[p] = IdBits(*sets[p]);
  }
  std::int64_t n = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const std::size_t p = whole.partition_of(i);
    if (!sets[p]) continue;
    const auto members = whole.members_of(i);
    n += std::any_of(members.begin(), members.end(), [&](std::int64_t id) { return bits[p].contains(id); }) ? 1 : 0;
  }
  return n;
}

// Appends the ids in exactly one of two ascending sets (null for none) to
// `out`; false as soon as they are more than `cap`.
bool symmetric_difference(const IdSet* a, const IdSet* b, std::size_t cap, std::vector<std::int64_t>& out) {
  // The same set object, or null on both sides, cannot differ, so an unchanged partition costs
  // nothing.
  if (a == b) return true;
  static const IdSet none;
  const IdSet& x = a ? *a : none;
  const IdSet& y = b ? *b : none;
  const std::size_t larger = std::max(x.size(), y.size());
  // The difference is at least as large as the gap in sizes: 5000 ids against 100 differ in 4900
  // or more, which exceeds a cap of 4096 without a walk.
  if (larger - std::min(x.size(), y.size()) > cap) return false;
  std::size_t i = 0, j = 0, found = 0;
  while (i < x.size() || j < y.size()) {
    // A merge of two ascending lists. For {1, 3, 5} and {3, 4} it appends 1, steps over the common
    // 3, then appends 4 and 5. Unsorted or repeated ids would give wrong differences.
    if (j == y.size() || (i < x.size() && x[i] < y[j])) {
      out.push_back(x[i++]);
    } else if (i == x.size() || y[j] < x[i]) {
      out.push_back(y[j++]);
    } else {
      ++i;
      ++j;
      continue;
    }
    // On false `out` holds only part of the difference, so the caller must discard it.
    if (++found > cap) return false;
  }
  return true;
}

// Matching counts over the whole index a layered one lies on, for the last
// few matched sets of each. After a commit the matched sets differ from
// kept ones in a few messages (a read flag, a new arrival) and the index is
// the same base with another patch: only the base's conversations holding a
// message in or out of a set are tested again, instead of every member of
// every conversation. Sets too far apart are counted afresh.
class BaseCounts {
 public:
  using Sets = std::vector<std::shared_ptr<const IdSet>>;

  // Tries an exact hit, then a count carried over from a kept entry, then a full walk. The mutex
  // is held only to read and to store, so a slow count does not block other threads, though two of
  // them may do the same count.
  std::int64_t get(const ThreadIndex& base, const Sets& sets) {
    std::vector<Entry> candidates;
    {
      std::lock_guard lock(mutex_);
      for (const Entry& e : entries_) {
        if (e.index != base.serial()) continue;
        if (e.sets == sets) return e.count;
        // Copied so that the work after the lock is released does not depend on the deque; the
        // copy's shared pointers keep its sets alive even if the entry is pushed out.
        candidates.push_back(e);
      }
    }
    std::optional<std::int64_t> count;
    // Newest entries come first, so the nearest earlier state is normally tried first; one too far
    // away yields nothing and the next is tried.
    for (const Entry& e : candidates) {
      if ((count = carried(base, e, sets))) break;
    }
    if (!count) count = count_matching(base, sets);
    std::lock_guard lock(mutex_);
    entries_.push_front(Entry{base.serial(), sets, *count});
    if (entries_.size() > kMaxEntries) entries_.pop_back();
    return *count;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  static constexpr std::size_t kMaxEntries = 8;
  // More changed messages than this cost about as much as a walk.
  static constexpr std::size_t kMaxChanged = 4096;
  struct Entry {
    std::uint64_t index = 0;
    Sets sets;  // per partition of the base, null where nothing matches
    std::int64_t count = 0;
  };

  // Derives the count for `sets` from a kept count by testing only conversations that hold a
  // changed message. Gives nothing when the partitions do not line up or too many messages
  // changed.
  static std::optional<std::int64_t> carried(const ThreadIndex& base, const Entry& kept, const Sets& sets) {
    if (kept.sets.size() != sets.size()) return std::nullopt;
    std::vector<std::pair<const ThreadInfo*, std::size_t>> touched;
    std::vector<std::int64_t> changed;
    // One allowance for all partitions together: 3000 changes in the first leave 1096 for the
    // second. Each difference is capped by what is left, so the subtraction cannot go below zero.
    std::size_t budget = kMaxChanged;
    for (std::size_t p = 0; p < sets.size(); ++p) {
      changed.clear();
      if (!symmetric_difference(kept.sets[p].get(), sets[p].get(), budget, changed)) return std::nullopt;
      budget -= changed.size();
      const std::string& name = base.partition_name(p);
      for (std::int64_t id : changed) {
        // A changed message that this index does not thread, such as one that arrived later,
        // cannot alter its count and is passed over.
        if (const ThreadInfo* t = base.thread_of(id, name)) touched.emplace_back(t, p);
      }
    }
    // A conversation with several changed messages is listed once for each; sorting and removing
    // repeats makes it count once below.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    std::int64_t count = kept.count;
    for (const auto& [thread, p] : touched) {
      // Adds the state now minus the state then. A conversation that lost its only match gives 0 -
      // 1 = -1, so a kept count of 10 becomes 9; one that lost a match but has another gives 1 - 1
      // = 0.
      count += (has_match(*thread, sets[p].get()) ? 1 : 0) - (has_match(*thread, kept.sets[p].get()) ? 1 : 0);
    }
    return count;
  }

  std::mutex mutex_;
  std::deque<Entry> entries_;
};

BaseCounts& base_counts() {
  static BaseCounts counts;
  return counts;
}

// The conversations with a matching member: of a layered index, those of
// its base (carried, see BaseCounts) less the matching ones it gave up,
// plus the matching ones threaded since.
std::int64_t matching_total(const ThreadIndex& index, const MatchedSets& matched) {
  const ThreadIndex* base = index.base();
  if (!base) return base_counts().get(index, partition_sets(index, matched));
  // Partition numbers belong to one index, so the sets are laid out separately for the base and,
  // further down, for the fresh part.
  const auto base_sets = partition_sets(*base, matched);
  std::int64_t total = base_counts().get(*base, base_sets);
  for (std::uint32_t place : index.given_up_places()) {
    // The base count includes these conversations under the same current sets, so taking off those
    // that match now cancels them exactly. With 120 in the base, 2 matching ones given up and 3
    // matching fresh ones, the total is 120 - 2 + 3 = 121.
    if (has_match(base->at(place), base_sets[base->partition_of(place)].get())) --total;
  }
  // Relies on a layered index having a fresh part whenever it has a base.
  const ThreadIndex& fresh = *index.fresh();
  const auto fresh_sets = partition_sets(fresh, matched);
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    total += has_match(fresh.at(i), fresh_sets[fresh.partition_of(i)].get()) ? 1 : 0;
  }
  return total;
}

PageCore page_core(Session& session, const ThreadIndex& index, const MatchedSets& matched,
                   const std::optional<storage::ThreadKey>& before, int limit) {
  PageCore core;
  const auto sets = partition_sets(index, matched);
  if (auto kept = matching_counts().find(index, sets)) {
    core.total = *kept;
  } else {
    // Counted without regard to the cursor, so every page of a listing reports the same total.
    core.total = matching_total(index, matched);
    matching_counts().store(index, sets, core.total);
  }
  // The page walks the conversations in display order up to its last row,
  // testing membership only after the cursor: the same entries, in the same
  // order, as a walk over every matching conversation.
  const std::size_t page_size = static_cast<std::size_t>(std::max(limit, 0));
  // Runs to one more than the page size, only to learn whether a further page exists. With a limit
  // of 50 the 51st match ends the walk without being added, and the cursor is made from the 50th.
  std::size_t visible = 0;
  for (std::size_t i = 0; i < index.size() && visible <= page_size; ++i) {
    const IdSet* set = sets[index.partition_of(i)].get();
    if (!set) continue;
    const ThreadInfo& thread = index.at(i);
    if (before && !thread_after(thread, *before)) continue;
    const auto members = thread.member_ids();
    if (std::none_of(members.begin(), members.end(), [&](std::int64_t id) { return contains(*set, id); })) continue;
    ++visible;
    // The set stays valid after the local `sets` is gone, because the caller's `matched` shares
    // ownership of it.
    if (core.page.size() < page_size) core.page.push_back({&thread, set});
  }
  // Reached past the last conversation or with a limit of zero or less: the total is still
  // returned, but no cursor, and the summary query is not run.
  if (core.page.empty()) return core;
  for (const ThreadEntry& e : core.page) core.representatives.push_back(latest_matching_member(*e.thread, *e.matched));
  core.summaries = summaries_of(session, core.representatives);
  if (visible > page_size) core.next_cursor = thread_cursor_of(*core.page.back().thread);
  return core;
}

// Ids of the given messages that are read (one query).
std::unordered_set<std::int64_t> read_ids(Session& session, const std::vector<std::int64_t>& ids) {
  std::unordered_set<std::int64_t> out;
  if (ids.empty()) return out;
  // A message without a state row is not returned, so thread_page takes it as unread.
  Sql sql("SELECT st.artifact_id FROM local_message_states st WHERE st.is_read = 1 AND ");
  sql << Condition::in_list("st.artifact_id", ids);
  auto stmt = session.prepare(sql);
  for (const Row& r : stmt.rows()) out.insert(r.get<std::int64_t>(0));
  return out;
}

// Fills the fields both row types share. count covers all members of the conversation, view_count
// only the matching ones. The representative must be the one chosen for this entry, since the
// row's subject comes from it.
template <class RowT>
void fill_common(RowT& row, const ThreadEntry& e, std::int64_t representative, PageCore& core) {
  const ThreadInfo& t = *e.thread;
  row.thread_id = t.thread_id();
  row.thread_key = storage::encode_thread_key(t.account(), t.thread_id());
  row.account = account_or_none(t.account());
  row.count = static_cast<std::int64_t>(t.count());
  row.view_count = matching_count(t, *e.matched);
  auto it = core.summaries.find(representative);
  if (it != core.summaries.end()) {
    row.latest = it->second;
  } else {
    row.latest.id = representative;  // removed since the index was built
    row.latest.subject = std::string(storage::kNoSubject);
  }
  row.subject = row.latest.subject;
}

// Element k is the cursor that opens page k + 1, and the first is empty as page 1 needs none. With
// a limit of 20 and 2 boundaries the cursors come from entries 19 and 39, the last rows of pages 1
// and 2. Callers must keep boundaries * limit within the number of entries.
std::vector<std::optional<std::string>> chain_to(const std::vector<ThreadEntry>& entries, std::int64_t boundaries,
                                                 int limit) {
  std::vector<std::optional<std::string>> chain{std::nullopt};
  for (std::int64_t k = 1; k <= boundaries; ++k) {
    chain.push_back(thread_cursor_of(*entries[static_cast<std::size_t>(k * limit - 1)].thread));
  }
  return chain;
}

}  // namespace

// Bisects, so the set must be ascending; selection_ids sorts the sets it reads.
bool contains(const IdSet& set, std::int64_t id) { return std::binary_search(set.begin(), set.end(), id); }

std::shared_ptr<const IdSet> selection_ids(Session& session, const Selection& selection) {
  // Those of its kept order, which later commits carry (the flat list's).
  if (auto kept = storage::kept_member_ids(session, selection)) return kept;
  std::optional<storage::list_cache::Token> token;
  std::string key;
  if (selection.database) {
    // Taken before the query and checked again after it, so a set read while the archive changed
    // is not cached. Without a database or a token the ids are simply read each time.
    token = storage::list_cache::token_for(*selection.database, session);
    if (token) {
      key = storage::list_cache::key_of(selection, selection.whole_set_where(), "ids");
      if (auto hit = id_cache().find(*token, key)) return hit;
    }
  }
  auto ids = std::make_shared<IdSet>();
  Sql sql("SELECT m.id FROM ");
  sql << selection.count_source() << " WHERE " << selection.whole_set_where();
  auto stmt = session.prepare(sql);
  for (const Row& r : stmt.rows()) ids->push_back(r.get<std::int64_t>(0));
  // contains, IdBits and symmetric_difference depend on ascending order, and the last also on each
  // id occurring once.
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  // If the token has gone stale the caller still gets the ids; they are just not kept for others.
  if (token && storage::list_cache::still_current(*selection.database, *token)) id_cache().store(*token, key, ids);
  return ids;
}

MatchedSets thread_matching_ids_by_account(Session& session, const ThreadIndex& index, const Selection& statement,
                                           const std::optional<std::string>& account,
                                           const StatementForAccount& statement_for_account) {
  MatchedSets out;
  // With a named account the statement is used as it stands and only that partition gets a set;
  // other partitions then count as having no match.
  if (account) {
    out.emplace(normalized(*account), selection_ids(session, statement));
    return out;
  }
  for (std::size_t p = 0; p < index.partition_count(); ++p) {
    const std::string& name = index.partition_name(p);
    if (name.empty()) {
      out.emplace(name, selection_ids(session, statement));
    } else {
      // A named partition needs its own statement. Using the general one instead could match
      // messages outside that account, so a missing callback is an error.
      if (!statement_for_account) throw RuntimeError(kMissingAccountStatementMessage);
      out.emplace(name, selection_ids(session, statement_for_account(name)));
    }
  }
  return out;
}

// Walks the whole index and keeps its display order, which the page arithmetic of
// thread_page_cursors and thread_locate relies on. The returned entries point into `index` and
// `matched`.
std::vector<ThreadEntry> matching_thread_entries(const ThreadIndex& index, const MatchedSets& matched) {
  std::vector<ThreadEntry> out;
  const auto sets = partition_sets(index, matched);
  std::vector<IdBits> bits(sets.size());
  for (std::size_t p = 0; p < sets.size(); ++p) {
    if (sets[p]) bits[p] = IdBits(*sets[p]);
  }
  for (std::size_t i = 0; i < index.size(); ++i) {
    const std::size_t p = index.partition_of(i);
    if (!sets[p]) continue;
    for (std::int64_t id : index.members_of(i)) {
      if (bits[p].contains(id)) {
        out.push_back({&index.at(i), sets[p].get()});
        break;
      }
    }
  }
  return out;
}

// Later members overwrite earlier ones, so the result is the last match in member order, and any
// match with a sent time beats those without. If members 4 (dated) and 9 (undated) match, the
// result is 4.
std::int64_t latest_matching_member(const ThreadInfo& thread, const IdSet& matched) {
  std::optional<std::int64_t> dated, undated;
  for (std::size_t i = 0; i < thread.member_ids().size(); ++i) {
    std::int64_t id = thread.member_ids()[i];
    if (!contains(matched, id)) continue;
    if (thread.member_sent(i)) {
      dated = id;
    } else {
      undated = id;
    }
  }
  if (dated) return *dated;
  if (undated) return *undated;
  // Entries taken from page_core or matching_thread_entries have at least one match and do not get
  // here.
  throw RuntimeError("会话没有匹配的成员");
}

// Tells whether a conversation comes strictly after the cursor in display order: newest last time
// first, undated last, ties by descending id, then by ascending account. For a key of 10:00, id
// 40, account a, a conversation at 10:00 follows with id 39, or with id 40 and account b, but not
// with id 40 and account a. A key without an account treats equal ids as not after.
bool thread_after(const ThreadInfo& thread, const storage::ThreadKey& key) {
  const std::optional<UtcTime> t = thread.last_sent();
  const std::int64_t l = thread.last_id();
  auto account_after = [&] { return key.account && thread.account() > *key.account; };
  if (!key.sent_at) return !t && (l < key.id || (l == key.id && account_after()));
  if (!t) return true;
  if (*t < *key.sent_at) return true;
  if (*t > *key.sent_at) return false;
  if (l < key.id) return true;
  return l == key.id && account_after();
}

// Carries the three values thread_after compares, so a page that starts from this cursor leaves
// out this conversation and begins with the next.
std::string thread_cursor_of(const ThreadInfo& thread) {
  return storage::encode_thread_cursor(thread.last_sent(), thread.last_id(), thread.account());
}

ConversationPage thread_page(Session& session, const ThreadIndex& index, const MatchedSets& matched,
                             const std::optional<storage::ThreadKey>& before, int limit) {
  PageCore core = page_core(session, index, matched, before, limit);
  ConversationPage page;
  page.total = core.total;
  if (core.page.empty()) return page;
  std::vector<std::int64_t> members;
  // Members of all rows are gathered first so that one query gives the read state of the entire
  // page.
  for (const ThreadEntry& e : core.page) members.insert(members.end(), e.thread->member_ids().begin(), e.thread->member_ids().end());
  const std::unordered_set<std::int64_t> read = read_ids(session, members);
  for (std::size_t i = 0; i < core.page.size(); ++i) {
    const ThreadEntry& e = core.page[i];
    ConversationRow row;
    fill_common(row, e, core.representatives[i], core);
    row.message_ids.assign(e.thread->member_ids().begin(), e.thread->member_ids().end());
    // Looks at every member, so a row may be unread because of a message that the selection itself
    // does not match.
    row.has_unread = std::any_of(row.message_ids.begin(), row.message_ids.end(),
                                 [&](std::int64_t id) { return !read.count(id); });
    page.items.push_back(std::move(row));
  }
  page.next_cursor = std::move(core.next_cursor);
  return page;
}

// Limits a selection to messages with a part meeting the conditions, stated in two equivalent
// ways: a correlated EXISTS tested per message for `where`, and an IN over the parts table for
// reading the whole set, as selection_ids does.
Selection with_attachment_presence(const Selection& selection, const std::vector<Condition>& part_conditions) {
  std::vector<Condition> row{Condition::sql("p.artifact_id = m.id")};
  row.insert(row.end(), part_conditions.begin(), part_conditions.end());
  Condition has_part = Condition::exists("SELECT 1 FROM mime_parts p", Condition::all_of(std::move(row)));
  // In SQLite the unary plus keeps this term from driving an index lookup on m.id, while the
  // comparison itself stays the same.
  Condition part_set =
      Condition::in_select("+m.id", "SELECT p.artifact_id FROM mime_parts p", Condition::all_of(part_conditions));
  Selection out{selection.from, selection.where && has_part};
  out.whole_set = selection.whole_set_where() && part_set;
  // Must be carried over, or selection_ids would have no token and would read the ids anew on each
  // call.
  out.database = selection.database;
  return out;
}

AttachmentConversationPage attachment_thread_page(Session& session, const ThreadIndex& index,
                                                  const MatchedSets& matched,
                                                  const std::vector<Condition>& part_conditions,
                                                  const std::optional<storage::ThreadKey>& before, int limit) {
  PageCore core = page_core(session, index, matched, before, limit);
  AttachmentConversationPage page;
  page.total = core.total;
  if (core.page.empty()) return page;

  std::vector<std::int64_t> members;
  for (const ThreadEntry& e : core.page) {
    for (std::int64_t id : e.thread->member_ids()) {
      // Only matching members contribute attachments. Each entry on the page has at least one, so
      // the id list is not empty.
      if (contains(*e.matched, id)) members.push_back(id);
    }
  }
  // One query for the listed parts of every matching member of the page.
  std::vector<Condition> where{Condition::in_list("m.id", members)};
  where.insert(where.end(), part_conditions.begin(), part_conditions.end());
  Sql sql(
      "SELECT m.id, m.subject, m.from_json, m.sent_at, p.id, p.part_path, p.filename, p.content_type, "
      "p.decoded_size, p.decoded_sha256 FROM mime_parts p JOIN message_artifacts m ON m.id = p.artifact_id WHERE ");
  sql << Condition::all_of(std::move(where)) << " ORDER BY m.sent_at DESC, m.id DESC, p.id ASC";
  std::unordered_map<std::int64_t, ThreadAttachmentMessage> by_message;
  // SQLite sorts NULL below every time, so descending order puts the
  // messages without a sent time last, by descending id.
  std::vector<std::int64_t> message_order;
  auto stmt = session.prepare(sql);
  for (const Row& r : stmt.rows()) {
    std::int64_t id = r.get<std::int64_t>(0);
    // The query gives one row per part. The first row of a message fills its header and records
    // its place in message_order, since the map keeps no order; later rows only add attachments.
    auto [it, fresh] = by_message.try_emplace(id);
    ThreadAttachmentMessage& m = it->second;
    if (fresh) {
      message_order.push_back(id);
      m.id = id;
      m.subject = r.get<std::optional<std::string>>(1);
      m.from = storage::address_list(r.get_text_view(2));
      if (auto sent = r.get<std::optional<UtcTime>>(3)) m.sent_at = format_iso(*sent);
    }
    m.attachments.push_back(ThreadAttachment{r.get<std::int64_t>(4), r.get<std::string>(5),
                                             r.get<std::optional<std::string>>(6), r.get<std::string>(7),
                                             r.get<std::optional<std::int64_t>>(8),
                                             r.get<std::optional<std::string>>(9)});
  }
  for (std::size_t i = 0; i < core.page.size(); ++i) {
    const ThreadEntry& e = core.page[i];
    AttachmentConversationRow row;
    fill_common(row, e, core.representatives[i], core);
    std::unordered_set<std::int64_t> own(e.thread->member_ids().begin(), e.thread->member_ids().end());
    for (std::int64_t id : message_order) {
      // The query covered the page as a whole, so each message is checked against this
      // conversation's members and its own partition's matches.
      if (!own.count(id) || !contains(*e.matched, id)) continue;
      const ThreadAttachmentMessage& m = by_message[id];
      row.attachment_count += static_cast<std::int64_t>(m.attachments.size());
      // An attachment of unknown size is counted but adds no bytes, so the sum may be lower than
      // the real size.
      for (const ThreadAttachment& a : m.attachments) row.attachment_bytes += a.size.value_or(0);
      row.messages.push_back(m);
    }
    page.items.push_back(std::move(row));
  }
  page.next_cursor = std::move(core.next_cursor);
  return page;
}

std::vector<std::optional<std::string>> thread_page_cursors(const ThreadIndex& index, const MatchedSets& matched,
                                                            int limit, std::int64_t page) {
  std::vector<ThreadEntry> entries = matching_thread_entries(index, matched);
  const std::int64_t n = static_cast<std::int64_t>(entries.size());
  // Number of full pages before the last one; `limit` must be positive. 45 entries at 20 per page
  // give 44 / 20 = 2, so asking for page 5 still yields the 3 cursors up to page 3. The floor of 0
  // covers an empty list with a limit of 1, where -1 / 1 is -1.
  const std::int64_t last = std::max<std::int64_t>((n - 1) / limit, 0);
  const std::int64_t boundaries = std::min(std::max<std::int64_t>(page - 1, 0), last);
  return chain_to(entries, boundaries, limit);
}

// Finds the page that shows the conversation holding a message. The message only has to be a
// member; another member may be the match. Without an account the first such conversation in
// display order is taken.
std::optional<ThreadLocateResult> thread_locate(const ThreadIndex& index, const MatchedSets& matched,
                                                std::int64_t artifact_id, const std::optional<std::string>& account,
                                                int limit) {
  std::vector<ThreadEntry> entries = matching_thread_entries(index, matched);
  const std::optional<std::string> wanted = account ? std::optional(normalized(*account)) : std::nullopt;
  for (std::size_t p = 0; p < entries.size(); ++p) {
    const ThreadInfo& t = *entries[p].thread;
    if (wanted && t.account() != *wanted) continue;
    if (std::find(t.member_ids().begin(), t.member_ids().end(), artifact_id) == t.member_ids().end()) continue;
    ThreadLocateResult r;
    const std::int64_t position = static_cast<std::int64_t>(p);
    // Entry 47, counted from zero, at 20 per page is on page 3 at index 7. The chain then has 3
    // elements, and its last one opens that page.
    r.page = position / limit + 1;
    r.index_in_page = position % limit;
    r.cursors = chain_to(entries, position / limit, limit);
    r.thread_id = t.thread_id();
    r.account = t.account();
    r.representative = latest_matching_member(t, *entries[p].matched);
    return r;
  }
  return std::nullopt;
}

// Applies only when grouping by thread with a mailbox role given; a transient role is then refused
// with status 422, and any other combination passes.
void reject_unthreaded_mailbox(std::string_view grouping, const std::optional<std::string>& mailbox_role) {
  if (grouping != "thread" || !mailbox_role) return;
  for (std::string_view role : storage::TRANSIENT_MAILBOX_ROLES) {
    if (*mailbox_role == role) {
      throw storage::MailQueryError(422, kTransientMailboxUnsupportedCode, kTransientMailboxUnsupportedMessage);
    }
  }
}

// The caches are emptied one after another, not in one step, so a request still running may store
// a result again afterwards. Sets already handed out stay valid through their shared pointers.
void clear_conversation_cache() {
  id_cache().clear();
  matching_counts().clear();
  base_counts().clear();
}

}  // namespace brevant::analysis
