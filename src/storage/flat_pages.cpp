#include "storage/flat_pages.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "storage/list_cache.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/unicode.h"

namespace brevant::storage {

namespace {

constexpr SqlText kMessageOrder = " ORDER BY m.sent_at DESC, m.id DESC";
constexpr SqlText kAttachmentOrder = " ORDER BY m.sent_at DESC, p.id DESC";
constexpr SqlText kAttachmentColumns = "p.id, p.part_path, p.content_type, p.filename, p.decoded_size, p.decoded_sha256, ";
constexpr int kAttachmentColumnCount = 6;

Sql select_from(SqlText columns, const Selection& selection) {
  Sql sql("SELECT ");
  sql << columns << " FROM " << selection.from << " WHERE " << selection.where;
  return sql;
}

Sql select_whole(SqlText columns, const Selection& selection) {
  Sql sql("SELECT ");
  sql << columns << " FROM " << selection.from << " WHERE " << selection.whole_set_where();
  return sql;
}

// How many messages, in list order after the cursor, a page tries with the
// per-row form before it falls back to the whole-set form. The per-row form
// costs a few microseconds per message it looks at and wins when matches are
// dense; when they are sparse (a small account, an empty mailbox role, few
// unread messages) it would walk the whole archive, while the whole-set form
// costs about the same whatever it finds. Matches a little too sparse for it
// get one wider window first (see page_under).
std::atomic<std::int64_t> row_form_window{ListTuning{}.row_form_window};
// Up to this many messages before a target (or up to a page boundary), a
// locate or page jump reads only those rows instead of the whole list.
std::atomic<std::int64_t> shallow_rows{ListTuning{}.shallow_rows};

// Totals and ordered keys of one selection share a cache entry.
constexpr std::string_view kMessageSortKey = "m.sent_at,m.id";

// The first `max_rows` rows of a message selection in list order (all rows
// without a bound). A complete read is kept in the cache until the archive
// changes, and a kept one answers any bound.
struct OrderedRead {
  std::shared_ptr<const list_cache::OrderedKeys> keys;
  bool complete = false;
};

// A cache token and whether it names the session's own snapshot (taken by
// token_for inside a read transaction that had not read yet) rather than
// only the state its next statement would start from.
struct CacheToken {
  std::optional<list_cache::Token> token;
  bool snapshot = false;
  explicit operator bool() const { return token.has_value(); }
  const list_cache::Token& operator*() const { return *token; }
};

CacheToken token_of(Session& session, const Selection& selection) {
  if (!selection.database) return {};
  CacheToken out{list_cache::token_for(*selection.database, session), false};
  out.snapshot = out.token && session.in_transaction();
  return out;
}

// Whether a result read under `token` may be stored: of exactly the state
// the token names, and the archive still the same.
bool storable(const Selection& selection, const CacheToken& token) {
  if (!token) return false;
  return token.snapshot ? list_cache::still_current(*selection.database, *token)
                        : list_cache::unchanged_since(*selection.database, *token);
}

struct CacheSlot {
  CacheToken token;
  std::string key;
};

CacheSlot cache_slot(const CacheToken& token, const Selection& selection) {
  CacheSlot slot;
  slot.token = token;
  if (slot.token) slot.key = list_cache::key_of(selection, selection.whole_set_where(), kMessageSortKey);
  return slot;
}

// The (sent time, id) key in columns c and c + 1; `canonical` cleared when
// the time is not stored in the one text form ("YYYY-MM-DD HH:MM:SS.ffffff").
TimeKey read_key(const Row& r, int c, bool& canonical) {
  TimeKey key{std::nullopt, r.get<std::int64_t>(c + 1)};
  if (r.is_null(c)) return key;
  const std::string_view text = r.get_text_view(c);
  canonical = canonical && text.size() == 26 && text[10] == ' ' && text[19] == '.';
  key.sent_at = parse_db_time(text);
  if (!key.sent_at) throw DatabaseError("unreadable stored time in column " + r.column_name(c));
  return key;
}

std::vector<std::int64_t> members_among(Session& session, const Selection& selection, const CacheToken& token,
                                        const std::vector<std::int64_t>& ids);

// A kept order carried across commits that changed the messages `changed`:
// each one's key taken out where it stood and put in again where it belongs
// when the selection holds it now (tested in this snapshot). None when the
// kept keys cannot be searched. A changed message without a row in this
// snapshot was added after it (an order kept for a newer state) or added by
// a commit and rolled back to a savepoint inside it (a removed message
// leaves no step): taken out wherever it stands.
std::shared_ptr<const list_cache::OrderedKeys> patched_order(Session& session, const Selection& selection,
                                                             const CacheToken& token,
                                                             const list_cache::OrderedKeys& kept,
                                                             const std::vector<std::int64_t>& changed) {
  if (!kept.by_time) return nullptr;
  bool canonical = true;
  std::vector<TimeKey> out;
  {
    Sql sql("SELECT m.sent_at, m.id FROM message_artifacts m WHERE ");
    sql << Condition::in_list("m.id", changed);
    auto stmt = session.prepare(sql);
    for (const Row& r : stmt.rows()) out.push_back(read_key(r, 0, canonical));
  }
  if (!canonical) return nullptr;
  std::vector<std::int64_t> absent;
  if (out.size() != changed.size()) {
    std::vector<std::int64_t> present;
    for (const TimeKey& k : out) present.push_back(k.id);
    std::sort(present.begin(), present.end());
    std::set_difference(changed.begin(), changed.end(), present.begin(), present.end(), std::back_inserter(absent));
  }
  const std::vector<std::int64_t> members = members_among(session, selection, token, changed);
  std::vector<TimeKey> in;
  for (const TimeKey& k : out) {
    if (std::binary_search(members.begin(), members.end(), k.id)) in.push_back(k);
  }
  std::sort(out.begin(), out.end(), list_precedes);
  std::sort(in.begin(), in.end(), list_precedes);
  auto next = std::make_shared<list_cache::OrderedKeys>();
  next->by_time = true;
  next->keys = kept.keys.patched(in, out, absent);
  return next;
}

// The selection's whole order kept for the slot's state, or carried to it
// across the commits since one was kept (list_cache.h): the messages they
// changed are tested again in this snapshot.
std::shared_ptr<const list_cache::OrderedKeys> kept_order(Session& session, const Selection& selection,
                                                          const CacheSlot& slot) {
  if (!slot.token) return nullptr;
  Connection* snapshot = slot.token.snapshot ? &session : nullptr;
  if (auto hit = list_cache::find_order(*slot.token, slot.key, snapshot)) return hit;
  auto carried = list_cache::carry_order(*slot.token, slot.key, selection.state_flags, snapshot);
  if (!carried) return nullptr;
  std::shared_ptr<const list_cache::OrderedKeys> order = carried->order;
  if (!carried->changed.empty()) {
    // Tested in the state the token names; and only a selection whose rows
    // each depend on their own message leaves the others as they were.
    if (!slot.token.snapshot || !selection.per_message) return nullptr;
    order = patched_order(session, selection, slot.token, *carried->order, carried->changed);
    if (!order) return nullptr;
  }
  if (storable(selection, slot.token)) list_cache::store_order(*slot.token, slot.key, order);
  return order;
}

OrderedRead ordered_keys(Session& session, const Selection& selection, const CacheSlot& slot,
                         std::optional<std::int64_t> max_rows = std::nullopt) {
  if (auto hit = kept_order(session, selection, slot)) return {hit, true};
  std::vector<TimeKey> read;
  bool canonical = true;
  if (selection.left_out && !max_rows) {
    // A view that keeps most of the archive: every message in list order
    // (the sent-time index alone, no lookups), less the few it leaves out.
    std::vector<std::int64_t> out;
    {
      Sql sql("SELECT * FROM (");
      sql << *selection.left_out << ") ORDER BY 1";
      auto stmt = session.prepare(sql);
      for (const Row& r : stmt.rows()) out.push_back(r.get<std::int64_t>(0));
    }
    const list_cache::IdSet left_out(std::move(out));
    Sql sql("SELECT m.sent_at, m.id FROM message_artifacts m");
    sql << kMessageOrder;
    auto stmt = session.prepare(sql);
    for (const Row& r : stmt.rows()) {
      if (!left_out.contains(r.get<std::int64_t>(1))) read.push_back(read_key(r, 0, canonical));
    }
  } else if (!max_rows) {
    // The counting form, in whatever order the rows come (led by its
    // smallest set where it has one, else the table or the index its
    // counting source names, in its own order):
    // visiting every message in list order instead costs a lookup into the
    // wide message rows per message. Sorted here when every time is in the
    // stored form (its text order is then the order of the times).
    Sql sql("SELECT m.sent_at, m.id FROM ");
    sql << selection.count_source() << " WHERE " << selection.count_where();
    {
      auto stmt = session.prepare(sql);
      for (const Row& r : stmt.rows()) read.push_back(read_key(r, 0, canonical));
    }
    if (canonical) {
      std::sort(read.begin(), read.end(), list_precedes);
    } else {
      read.clear();
      sql << kMessageOrder;
      auto stmt = session.prepare(sql);
      for (const Row& r : stmt.rows()) read.push_back(read_key(r, 0, canonical));
    }
  } else {
    Sql sql = select_whole("m.sent_at, m.id", selection);
    sql << kMessageOrder << " LIMIT ";
    sql.bind(*max_rows);
    auto stmt = session.prepare(sql);
    for (const Row& r : stmt.rows()) read.push_back(read_key(r, 0, canonical));
  }
  log::get("storage")->debug("list order read afresh: {} rows", read.size());
  const bool complete = !max_rows || static_cast<std::int64_t>(read.size()) < *max_rows;
  auto keys = std::make_shared<list_cache::OrderedKeys>();
  keys->keys = KeyRuns(std::move(read));
  keys->by_time = canonical;
  if (complete && storable(selection, slot.token)) {
    list_cache::store_order(*slot.token, slot.key, keys);
  }
  return {keys, complete};
}

bool is_message_order(SqlText sent_column, SqlText id_column) {
  return sent_column.view() == "m.sent_at" && id_column.view() == "m.id";
}

std::vector<std::int64_t> ids_of(const std::vector<MessageRow>& rows) {
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

std::optional<json::Json> parse_json(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> text_or_none(const json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

MessageRow read_message_row(const Row& row, int c) {
  MessageRow m;
  m.id = row.get<std::int64_t>(c);
  m.raw_sha256 = row.get<std::string>(c + 1);
  m.rfc_message_id = row.get<std::optional<std::string>>(c + 2);
  m.subject = row.get<std::optional<std::string>>(c + 3);
  m.from_json = row.get<std::optional<std::string>>(c + 4).value_or("[]");
  m.to_json = row.get<std::optional<std::string>>(c + 5).value_or("[]");
  m.cc_json = row.get<std::optional<std::string>>(c + 6).value_or("[]");
  m.sent_at = row.get<std::optional<UtcTime>>(c + 7);
  m.body_text = row.get<std::optional<std::string>>(c + 8);
  m.parse_status = row.get<std::string>(c + 9);
  return m;
}

namespace {

// Which of `ids` (ascending) the full-text expression matches. Added
// messages have the newest ids, so the index reads only the ends of its
// lists between the smallest and the largest.
std::vector<std::int64_t> matches_among(Session& session, const std::string& expression,
                                        const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> out;
  if (ids.empty()) return out;
  auto stmt = session.prepare_cached(
      "SELECT rowid FROM message_fts WHERE message_fts MATCH ? AND rowid BETWEEN ? AND ? ORDER BY rowid", expression,
      ids.front(), ids.back());
  for (const Row& r : stmt.rows()) {
    const auto id = r.get<std::int64_t>(0);
    if (std::binary_search(ids.begin(), ids.end(), id)) out.push_back(id);
  }
  return out;
}

// The matches of each expression of the selection's match window form, kept
// under `token` until the archive changes: a search's next page, its next
// keystroke's repeat or its total's page reads them once.
std::vector<std::shared_ptr<const list_cache::IdSet>> match_sets(Session& session, const Selection& selection,
                                                                 const CacheToken& token) {
  std::vector<std::shared_ptr<const list_cache::IdSet>> sets;
  for (const std::string& expression : selection.match_window->expressions) {
    std::shared_ptr<const list_cache::IdSet> set;
    if (token) set = list_cache::find_ids(*token, expression);
    // Matches kept before commits that added messages or changed others:
    // the added ones and those whose text changed are looked up in this
    // snapshot, the rest stays as it was (no other message's text changed).
    if (!set && token) {
      if (auto carried = list_cache::carry_ids(*token, expression, token.snapshot)) {
        std::vector<std::int64_t> ids = carried->ids->ids();
        if (!carried->changed.empty()) {
          std::erase_if(ids, [&](std::int64_t id) {
            return std::binary_search(carried->changed.begin(), carried->changed.end(), id);
          });
        }
        std::vector<std::int64_t> tested = carried->added;
        tested.insert(tested.end(), carried->changed.begin(), carried->changed.end());
        std::sort(tested.begin(), tested.end());
        const std::vector<std::int64_t> found = matches_among(session, expression, tested);
        const auto middle = static_cast<std::ptrdiff_t>(ids.size());
        ids.insert(ids.end(), found.begin(), found.end());
        std::inplace_merge(ids.begin(), ids.begin() + middle, ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        set = std::make_shared<const list_cache::IdSet>(std::move(ids));
        if (storable(selection, token)) list_cache::store_ids(*token, expression, set);
      }
    }
    if (!set) {
      std::vector<std::int64_t> ids;
      {
        auto stmt = session.prepare(Sql("SELECT rowid FROM message_fts WHERE message_fts MATCH ? ORDER BY rowid",
                                        {expression}));
        for (const Row& r : stmt.rows()) ids.push_back(r.get<std::int64_t>(0));
      }
      log::get("storage")->debug("full-text matches read afresh: {} ids", ids.size());
      set = std::make_shared<const list_cache::IdSet>(std::move(ids));
      if (storable(selection, token)) list_cache::store_ids(*token, expression, set);
    }
    sets.push_back(std::move(set));
  }
  return sets;
}


// Which of the messages `ids` (ascending) the selection holds, ascending,
// each tested by the row form (a search's sets given as their matches among
// them, from the match sets its page reads next).
std::vector<std::int64_t> members_among(Session& session, const Selection& selection, const CacheToken& token,
                                        const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> out;
  if (ids.empty()) return out;
  Condition where = selection.where;
  if (selection.match_window) {
    std::vector<std::vector<std::int64_t>> matches;
    for (const auto& set : match_sets(session, selection, token)) {
      auto& found = matches.emplace_back();
      for (std::int64_t id : ids) {
        if (set->contains(id)) found.push_back(id);
      }
    }
    where = selection.match_window->where(matches);
  }
  Sql sql("SELECT m.id FROM ");
  sql << selection.from << " WHERE " << (Condition::in_list("m.id", ids) && where) << " ORDER BY m.id";
  auto stmt = session.prepare(sql);
  for (const Row& r : stmt.rows()) out.push_back(r.get<std::int64_t>(0));
  return out;
}

std::int64_t total_under(Session& session, const Selection& selection, const CacheToken& token) {
  std::string key;
  if (token) {
    const CacheSlot slot = cache_slot(token, selection);
    key = slot.key;
    if (auto hit = list_cache::find_total(*token, key, token.snapshot ? &session : nullptr)) return *hit;
    // A kept order, carried across the commits since.
    if (auto order = kept_order(session, selection, slot)) return static_cast<std::int64_t>(order->keys.size());
    // A total kept before commits that only added messages or changed flags
    // the view does not read: only the added ones are tested, in this
    // snapshot.
    if (auto carried = list_cache::carry_total(*token, key, selection.state_flags,
                                               token.snapshot && selection.per_message)) {
      const auto total =
          carried->total + static_cast<std::int64_t>(members_among(session, selection, token, carried->added).size());
      if (storable(selection, token)) {
        if (carried->order) list_cache::store_order(*token, key, carried->order);
        list_cache::store_total(*token, key, total);
      }
      return total;
    }
    // Read afresh, the whole order rather than a count: later commits then
    // only test the messages they change (kept_order).
    if (selection.per_message) return static_cast<std::int64_t>(ordered_keys(session, selection, slot).keys->keys.size());
  }
  Sql sql(selection.left_out ? SqlText("SELECT (SELECT count(*) FROM ") : SqlText("SELECT count(*) FROM "));
  if (selection.left_out) {
    sql << selection.from << ") - (SELECT count(*) FROM (" << *selection.left_out << "))";
  } else {
    sql << selection.count_source() << " WHERE " << selection.count_where();
  }
  const std::int64_t total = session.scalar<std::int64_t>(sql).value_or(0);
  log::get("storage")->debug("list total counted afresh: {}", total);
  if (storable(selection, token)) list_cache::store_total(*token, key, total);
  return total;
}

}  // namespace

namespace {

// The token of a snapshot begun here (`snapshot`, when it is ours). A commit
// while the snapshot started leaves it unnamed; with commits every few
// milliseconds (a sync) a new snapshot is begun, a few times at most.
CacheToken snapshot_token(Session& session, const Selection& selection, std::optional<Transaction>& snapshot) {
  CacheToken token = token_of(session, selection);
  for (int again = 0; again < 3 && !token && snapshot && selection.database; ++again) {
    snapshot->commit();
    snapshot.emplace(session.begin_read());
    token = token_of(session, selection);
  }
  return token;
}

}  // namespace

std::int64_t statement_total(Session& session, const Selection& selection) {
  return total_under(session, selection, token_of(session, selection));
}

namespace {

// The n-th row's place (1-based) and the cursor chain to its page, from the
// rows in list order (at least the n - 1 before it).
template <class Keys>
LocateResult located_at(std::int64_t n, const Keys& keys, int limit) {
  LocateResult out;
  out.page = (n - 1) / limit + 1;
  out.index_in_page = (n - 1) % limit;
  out.cursors.push_back(std::nullopt);
  for (std::int64_t b = limit; b < n; b += limit) out.cursors.push_back(encode_time_cursor(keys[b - 1]));
  return out;
}

std::vector<MessageRow> page_rows(Session& session, const Sql& sql) {
  std::vector<MessageRow> rows;
  auto stmt = session.prepare(sql);
  for (const Row& r : stmt.rows()) rows.push_back(read_message_row(r));
  return rows;
}

}  // namespace


void set_list_tuning(const ListTuning& tuning) {
  const ListTuning defaults;
  row_form_window.store(tuning.row_form_window > 0 ? tuning.row_form_window : defaults.row_form_window);
  shallow_rows.store(tuning.shallow_rows > 0 ? tuning.shallow_rows : defaults.shallow_rows);
}

namespace {

// The page cut from a kept order: the rows after the cursor, read by id.
// None when a row is gone (the order is of another state than the session
// reads).
std::optional<FlatMailPage> page_of_order(Session& session, const list_cache::OrderedKeys& order,
                                          const std::optional<TimeKey>& before, int limit) {
  const auto& keys = order.keys;
  // The rows at or before the cursor lead the list.
  auto first = before ? std::partition_point(keys.begin(), keys.end(),
                                             [&](const TimeKey& k) { return !list_precedes(*before, k); })
                      : keys.begin();
  const auto wanted = static_cast<std::size_t>(limit) + 1;
  const auto last = first + static_cast<std::ptrdiff_t>(std::min<std::size_t>(wanted, keys.end() - first));
  std::vector<std::int64_t> ids;
  for (auto it = first; it != last; ++it) ids.push_back(it->id);
  FlatMailPage page;
  if (!ids.empty()) {
    Sql sql("SELECT ");
    sql << kMessageRowColumns << " FROM message_artifacts m WHERE " << Condition::in_list("m.id", ids);
    std::unordered_map<std::int64_t, MessageRow> by_id;
    for (MessageRow& row : page_rows(session, sql)) by_id.emplace(row.id, std::move(row));
    if (by_id.size() != ids.size()) return std::nullopt;
    for (std::int64_t id : ids) page.rows.push_back(std::move(by_id.at(id)));
  }
  if (page.rows.size() > static_cast<std::size_t>(limit)) {
    page.rows.resize(static_cast<std::size_t>(limit));
    if (!page.rows.empty()) page.next_cursor = encode_time_cursor(page.rows.back().sent_at, page.rows.back().id);
  }
  page.items = message_summaries(session, page.rows);
  return page;
}

FlatMailPage page_under(Session& session, const Selection& selection, const std::optional<TimeKey>& before, int limit,
                        const CacheToken& token) {
  // A kept (or carried) order holds the page: its rows in order, whatever
  // the view, however sparse its members.
  if (token && selection.per_message) {
    if (auto order = kept_order(session, selection, cache_slot(token, selection)); order && order->by_time) {
      if (auto page = page_of_order(session, *order, before, limit)) return std::move(*page);
    }
  }
  const Selection scoped = before ? time_keyset(selection, "m.sent_at", "m.id", *before) : selection;
  const std::int64_t wanted = std::int64_t{limit} + 1;
  FlatMailPage page;
  bool done = false;
  if (scoped.whole_set) {
    // With full-text sets the window's own rows are read and only their
    // matches are handed to the row form, instead of every match of the
    // archive (collected into a temporary set by each query).
    std::vector<std::shared_ptr<const list_cache::IdSet>> sets;
    if (selection.match_window) sets = match_sets(session, selection, token);
    // The K-th message in list order after the cursor, whatever the filter,
    // bounds the per-row scan; the page is complete when enough messages up
    // to it match, or when fewer than K messages were left.
    std::int64_t window = row_form_window.load();
    // A rare term: its few matches lead the query (a row lookup each, then a
    // sort), where a window would hold too few of them and the whole-set form
    // would walk the archive's time index to its end (at a million messages
    // 95 ms for 11 matches). Given every match, the form holds for every row,
    // and the leading set is implied by the search, so no row changes.
    std::size_t matches = 0;
    for (const auto& set : sets) matches += set->size();
    if (selection.match_window && matches <= static_cast<std::size_t>(window) * 4) {
      std::vector<std::vector<std::int64_t>> all;
      std::vector<std::int64_t> any;
      for (const auto& set : sets) {
        all.push_back(set->ids());
        any.insert(any.end(), all.back().begin(), all.back().end());
      }
      Condition where = Condition::in_list("m.id", any) && selection.match_window->where(all);
      if (before) where = where && time_keyset_condition("m.sent_at", "m.id", *before);
      Sql sql("SELECT ");
      sql << kMessageRowColumns << " FROM " << scoped.from << " WHERE " << where << kMessageOrder << " LIMIT ";
      sql.bind(wanted);
      page.rows = page_rows(session, sql);
      done = true;
    }
    for (int attempt = 0; attempt < 2 && !done; ++attempt) {
      std::optional<TimeKey> bound;
      Condition where = scoped.where;
      // The archive's messages in list order after the cursor, up to the
      // window's last (the rest of the statement as given).
      auto in_list_order = [&](SqlText limit) {
        Sql rows("SELECT w.sent_at, w.id FROM message_artifacts w");
        if (before) rows << " WHERE " << time_keyset_condition("w.sent_at", "w.id", *before);
        rows << " ORDER BY w.sent_at DESC, w.id DESC " << limit;
        return rows;
      };
      if (selection.match_window) {
        Sql rows = in_list_order("LIMIT ");
        rows.bind(window);
        std::vector<std::vector<std::int64_t>> matches(sets.size());
        std::int64_t seen = 0;
        {
          auto stmt = session.prepare(rows);
          for (const Row& r : stmt.rows()) {
            const auto id = r.get<std::int64_t>(1);
            for (std::size_t k = 0; k < sets.size(); ++k) {
              if (sets[k]->contains(id)) matches[k].push_back(id);
            }
            if (++seen == window) bound = TimeKey{r.get<std::optional<UtcTime>>(0), id};
          }
        }
        where = selection.match_window->where(matches);
        if (before) where = where && time_keyset_condition("m.sent_at", "m.id", *before);
      } else {
        Sql edge = in_list_order("LIMIT 1 OFFSET ");
        edge.bind(window - 1);
        auto stmt = session.prepare(edge);
        if (stmt.step()) {
          const Row r = stmt.row();
          bound = TimeKey{r.get<std::optional<UtcTime>>(0), r.get<std::int64_t>(1)};
        }
      }
      // "Not after the bound" is exact: the keyset condition is never NULL.
      // The bound's time as a range of its own, which that condition implies,
      // lets the scan stop at the bound: otherwise a window that does not
      // fill the page walks (and filters) the whole rest of the archive.
      if (bound) {
        if (bound->sent_at) {
          where = where && Condition::compare("m.sent_at", Compare::ge, format_db_time(*bound->sent_at));
        }
        where = where && !time_keyset_condition("m.sent_at", "m.id", *bound);
      }
      Sql sql("SELECT ");
      sql << kMessageRowColumns << " FROM " << scoped.from << " WHERE " << where << kMessageOrder << " LIMIT ";
      sql.bind(wanted);
      page.rows = page_rows(session, sql);
      const auto found = static_cast<std::int64_t>(page.rows.size());
      done = !bound || found >= wanted;
      // Matches nearly dense enough for the window (a search within the
      // inbox finds 40 of the 51 rows a page of 50 asks for): one wider
      // window sized from their density, with room to spare, instead of the
      // whole-set form, whose cost grows with the archive (at a million
      // messages more than ten times that of the wider window). Sparser
      // matches go to the whole-set form at once.
      if (done || found * 4 < wanted) break;
      window = std::min(window * 4, (window * wanted * 3 + found * 2 - 1) / (found * 2));
    }
  }
  if (!done) {
    Sql sql = scoped.whole_set ? select_whole(kMessageRowColumns, scoped) : select_from(kMessageRowColumns, scoped);
    sql << kMessageOrder << " LIMIT ";
    sql.bind(wanted);
    page.rows = page_rows(session, sql);
  }
  if (page.rows.size() > static_cast<std::size_t>(limit)) {
    page.rows.resize(static_cast<std::size_t>(limit));
    if (!page.rows.empty()) page.next_cursor = encode_time_cursor(page.rows.back().sent_at, page.rows.back().id);
  }
  page.items = message_summaries(session, page.rows);
  return page;
}

}  // namespace

FlatListPage flat_list_page(Session& session, const Selection& selection, const std::optional<TimeKey>& before,
                            int limit) {
  std::optional<Transaction> snapshot;
  if (!session.in_transaction()) snapshot.emplace(session.begin_read());
  // One token for both: once the total has read, the snapshot's state can no
  // longer be named, and the page would find nothing kept.
  const auto token = snapshot_token(session, selection, snapshot);
  FlatListPage out;
  out.total = total_under(session, selection, token);
  out.page = page_under(session, selection, before, limit, token);
  if (snapshot) snapshot->commit();
  return out;
}

namespace {

std::optional<LocateResult> locate_under(Session& session, const Selection& selection, std::int64_t artifact_id,
                                         int limit, const CacheToken& token) {
  if (selection.database) {
    const CacheSlot slot = cache_slot(token, selection);
    if (slot.token) {
      if (auto hit = kept_order(session, selection, slot)) {
        // The numbering is the position in the kept list.
        const auto& keys = hit->keys;
        auto it = std::find_if(keys.begin(), keys.end(), [&](const TimeKey& k) { return k.id == artifact_id; });
        if (it == keys.end()) return std::nullopt;
        return located_at((it - keys.begin()) + 1, keys, limit);
      }
    }
    // Without a kept list: for a message near the top (the usual case after
    // a notification) only the rows before it are read; deeper down the
    // whole ordered list is read once and kept for the next locate or jump.
    // The target's stored sent time bounds the rows before it exactly as
    // ORDER BY compares it.
    Sql target("SELECT m.sent_at FROM message_artifacts m WHERE m.id = ");
    target.bind(artifact_id);
    target << " AND " << (selection.where && Condition::always_true());
    std::optional<std::string> sent;
    {
      auto stmt = session.prepare(target);
      if (!stmt.step()) return std::nullopt;
      sent = stmt.row().get<std::optional<std::string>>(0);
    }
    Condition before = sent ? Condition::sql("m.sent_at >= ?", {*sent}) &&
                                  Condition::sql("(m.sent_at > ? OR (m.sent_at = ? AND m.id > ?))",
                                                 {*sent, *sent, artifact_id})
                            : Condition::sql("(m.sent_at IS NOT NULL OR m.id > ?)", {artifact_id});
    const std::int64_t shallow_limit = shallow_rows.load();
    Sql depth("SELECT count(*) FROM (SELECT 1 FROM message_artifacts m WHERE ");
    depth << before << " LIMIT ";
    depth.bind(shallow_limit + 1);
    depth << ")";
    std::vector<TimeKey> keys;
    if (session.scalar<std::int64_t>(depth).value_or(0) <= shallow_limit) {
      Sql sql("SELECT m.sent_at, m.id FROM message_artifacts m WHERE ");
      sql << (before && selection.whole_set_where()) << kMessageOrder;
      auto stmt = session.prepare(sql);
      for (const Row& r : stmt.rows()) keys.push_back(TimeKey{r.get<std::optional<UtcTime>>(0), r.get<std::int64_t>(1)});
    } else {
      const OrderedRead read = ordered_keys(session, selection, slot);
      const auto& all = read.keys->keys;
      auto it = std::find_if(all.begin(), all.end(), [&](const TimeKey& k) { return k.id == artifact_id; });
      // The target matched a moment ago; a commit in between may have
      // moved it out of the view.
      if (it == all.end()) return std::nullopt;
      keys.assign(all.begin(), it);
    }
    return located_at(static_cast<std::int64_t>(keys.size()) + 1, keys, limit);
  }
  return std::nullopt;
}

}  // namespace

std::optional<LocateResult> flat_locate(Session& session, const Selection& selection, std::int64_t artifact_id,
                                        int limit) {
  if (selection.database) {
    // One snapshot: what is kept for it, carried to it, and the rows read.
    std::optional<Transaction> snapshot;
    if (!session.in_transaction()) snapshot.emplace(session.begin_read());
    auto located = locate_under(session, selection, artifact_id, limit, snapshot_token(session, selection, snapshot));
    if (snapshot) snapshot->commit();
    return located;
  }
  // One numbering in the list's own order; the boundary rows before the
  // target give the chain.
  Sql sql("WITH numbered AS (SELECT m.sent_at AS s, m.id AS i, "
          "ROW_NUMBER() OVER (ORDER BY m.sent_at DESC, m.id DESC) AS n FROM ");
  sql << selection.from << " WHERE " << selection.whole_set_where() << "), target AS (SELECT n FROM numbered WHERE i = ";
  sql.bind(artifact_id);
  sql << ") SELECT target.n, b.s, b.i FROM target LEFT JOIN numbered b ON b.n % ";
  sql.bind(std::int64_t{limit});
  sql << " = 0 AND b.n < target.n ORDER BY b.n";
  auto stmt = session.prepare(sql);
  std::optional<LocateResult> out;
  for (const Row& r : stmt.rows()) {
    if (!out) {
      const std::int64_t n = r.get<std::int64_t>(0);
      out.emplace();
      out->page = (n - 1) / limit + 1;
      out->index_in_page = (n - 1) % limit;
      out->cursors.push_back(std::nullopt);
    }
    if (!r.is_null(2)) out->cursors.push_back(encode_time_cursor(r.get<std::optional<UtcTime>>(1), r.get<std::int64_t>(2)));
  }
  return out;
}

namespace {

// Shared by the message and attachment page jumps: the sort columns are
// ours, the numbering is the list's own order.
std::vector<std::optional<std::string>> page_cursors(Session& session, const Selection& selection, Sql numbered,
                                                     int limit, std::int64_t page) {
  if (page < 1) page = 1;
  if (page > MAX_PAGE_NUMBER) page = MAX_PAGE_NUMBER;
  Sql sql("SELECT s, i FROM (");
  sql << numbered << " FROM " << selection.from << " WHERE " << selection.whole_set_where() << ") WHERE n % ";
  sql.bind(std::int64_t{limit});
  sql << " = 0 AND n <= ";
  sql.bind((page - 1) * limit);
  sql << " AND n < total ORDER BY n";
  std::vector<std::optional<std::string>> chain{std::nullopt};
  auto stmt = session.prepare(sql);
  for (const Row& r : stmt.rows()) chain.push_back(encode_time_cursor(r.get<std::optional<UtcTime>>(0), r.get<std::int64_t>(1)));
  return chain;
}

}  // namespace

std::vector<std::optional<std::string>> flat_page_cursors(Session& session, const Selection& selection,
                                                          SqlText sent_column, SqlText id_column, int limit,
                                                          std::int64_t page) {
  if (selection.database && is_message_order(sent_column, id_column)) {
    if (page < 1) page = 1;
    if (page > MAX_PAGE_NUMBER) page = MAX_PAGE_NUMBER;
    std::optional<Transaction> snapshot;
    if (!session.in_transaction()) snapshot.emplace(session.begin_read());
    const CacheSlot slot = cache_slot(snapshot_token(session, selection, snapshot), selection);
    // Rows up to the last boundary the chain may need, and one more to tell
    // whether that boundary still has a page after it. A selection whose
    // kept order later commits carry reads the whole of it: the next jump
    // after a commit then costs the commit's messages, not the rows again.
    const std::int64_t needed = (page - 1) * limit + 1;
    const bool shallow = needed <= shallow_rows.load() && !selection.per_message;
    const OrderedRead read = ordered_keys(session, selection, slot, shallow ? std::optional(needed) : std::nullopt);
    if (snapshot) snapshot->commit();
    const auto& keys = read.keys->keys;
    const auto rows = static_cast<std::int64_t>(keys.size());
    std::vector<std::optional<std::string>> chain{std::nullopt};
    for (std::int64_t r = limit; r <= (page - 1) * limit && r < rows; r += limit) {
      chain.push_back(encode_time_cursor(keys[r - 1]));
    }
    return chain;
  }
  Sql numbered("SELECT ");
  numbered << sent_column << " AS s, " << id_column << " AS i, ROW_NUMBER() OVER (ORDER BY " << sent_column
           << " DESC, " << id_column << " DESC) AS n, COUNT(*) OVER () AS total";
  return page_cursors(session, selection, numbered, limit, page);
}

namespace {

// The keys' ids (each once), ascending: through one bit per id of their
// range when that is not much wider than their number (a sort of a million
// ids takes tens of milliseconds, a pass over their bits one or two).
std::vector<std::int64_t> ascending(const KeyRuns& keys) {
  std::vector<std::int64_t> ids;
  ids.reserve(keys.size());
  if (keys.empty()) return ids;
  std::int64_t low = std::numeric_limits<std::int64_t>::max();
  std::int64_t high = std::numeric_limits<std::int64_t>::min();
  keys.for_each_id([&](std::int64_t id) {
    low = std::min(low, id);
    high = std::max(high, id);
  });
  const auto first = static_cast<std::uint64_t>(low);
  const std::uint64_t span = static_cast<std::uint64_t>(high) - first;
  if (span / 64 > keys.size() * 4) {
    keys.for_each_id([&](std::int64_t id) { ids.push_back(id); });
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<std::uint64_t> bits(static_cast<std::size_t>(span / 64 + 1), 0);
  keys.for_each_id([&](std::int64_t id) {
    const std::uint64_t bit = static_cast<std::uint64_t>(id) - first;
    bits[bit / 64] |= std::uint64_t{1} << (bit % 64);
  });
  for (std::size_t w = 0; w < bits.size(); ++w) {
    for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
      ids.push_back(static_cast<std::int64_t>(first + w * 64 + static_cast<std::uint64_t>(std::countr_zero(word))));
    }
  }
  return ids;
}

// The ids of a kept order, ascending, kept beside it for the last few orders
// asked (a conversation page asks for every partition's at each request).
class SortedIds {
 public:
  std::shared_ptr<const std::vector<std::int64_t>> of(const std::shared_ptr<const list_cache::OrderedKeys>& order) {
    {
      std::lock_guard lock(mutex_);
      std::erase_if(kept_, [](const Kept& k) { return k.order.expired(); });
      for (const Kept& k : kept_) {
        if (k.order.lock() == order) return k.ids;
      }
    }
    auto ids = std::make_shared<std::vector<std::int64_t>>(ascending(order->keys));
    std::lock_guard lock(mutex_);
    kept_.push_front(Kept{order, ids});
    if (kept_.size() > kMax) kept_.pop_back();
    return ids;
  }

 private:
  static constexpr std::size_t kMax = 8;
  struct Kept {
    std::weak_ptr<const list_cache::OrderedKeys> order;
    std::shared_ptr<const std::vector<std::int64_t>> ids;
  };
  std::mutex mutex_;
  std::deque<Kept> kept_;
};

SortedIds& sorted_ids() {
  static SortedIds ids;
  return ids;
}

}  // namespace

std::shared_ptr<const std::vector<std::int64_t>> kept_member_ids(Session& session, const Selection& selection) {
  if (!selection.database || !selection.per_message) return nullptr;
  std::optional<Transaction> snapshot;
  if (!session.in_transaction()) snapshot.emplace(session.begin_read());
  const CacheSlot slot = cache_slot(snapshot_token(session, selection, snapshot), selection);
  if (!slot.token) return nullptr;
  const OrderedRead read = ordered_keys(session, selection, slot);
  if (snapshot) snapshot->commit();
  return sorted_ids().of(read.keys);
}

std::set<std::int64_t> matching_ids(Session& session, const Selection& selection) {
  std::set<std::int64_t> ids;
  auto stmt = session.prepare(select_whole("m.id", selection));
  for (const Row& r : stmt.rows()) ids.insert(r.get<std::int64_t>(0));
  return ids;
}

std::map<std::int64_t, Classification> latest_classifications(Session& session, const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, Classification> out;
  if (ids.empty()) return out;
  // Ordered by "+r.id": ordered by the plain id, SQLite would rather walk
  // every succeeded classification of the archive in the (task, status, id)
  // index than look up the page's few messages in the (artifact, task,
  // status) one.
  Sql sql("SELECT r.artifact_id, r.output_json FROM analysis_runs r WHERE ");
  sql << Condition::in_list("r.artifact_id", ids)
      << " AND r.task_type = 'classification' AND r.status = 'succeeded' ORDER BY +r.id";
  auto stmt = session.prepare(sql);
  for (const Row& r : stmt.rows()) {
    auto text = r.get<std::optional<std::string>>(1);
    if (!text) continue;
    auto value = parse_json(*text);
    if (!value || !value->is_object()) continue;
    auto category = text_or_none(*value, "category");
    if (!category || category->empty()) continue;
    Classification c;
    c.category = category;
    if (auto it = value->find("confidence"); it != value->end() && it->is_number()) c.confidence = it->get<double>();
    c.match_type = text_or_none(*value, "match_type");
    out[r.get<std::int64_t>(0)] = std::move(c);
  }
  return out;
}

std::vector<MessageSummary> message_summaries(Session& session, const std::vector<MessageRow>& rows) {
  std::vector<MessageSummary> out;
  if (rows.empty()) return out;
  const std::vector<std::int64_t> ids = ids_of(rows);

  std::unordered_map<std::int64_t, std::int64_t> attachments;
  {
    Sql sql("SELECT artifact_id, count(*) FROM mime_parts WHERE ");
    sql << Condition::in_list("artifact_id", ids) << " AND is_attachment = 1 AND content_id IS NULL GROUP BY artifact_id";
    auto stmt = session.prepare(sql);
    for (const Row& r : stmt.rows()) attachments[r.get<std::int64_t>(0)] = r.get<std::int64_t>(1);
  }
  std::unordered_map<std::int64_t, MessageStateFlags> states;
  {
    Sql sql("SELECT artifact_id, is_read, is_starred, is_hidden FROM local_message_states WHERE ");
    sql << Condition::in_list("artifact_id", ids);
    auto stmt = session.prepare(sql);
    for (const Row& r : stmt.rows()) {
      states[r.get<std::int64_t>(0)] = MessageStateFlags{r.get<bool>(1), r.get<bool>(2), r.get<bool>(3)};
    }
  }
  const auto classifications = latest_classifications(session, ids);

  out.reserve(rows.size());
  for (const auto& m : rows) {
    MessageSummary s;
    s.id = m.id;
    s.raw_sha256 = m.raw_sha256;
    s.message_id = m.rfc_message_id;
    s.subject = m.subject && !m.subject->empty() ? *m.subject : std::string(kNoSubject);
    s.from = address_list(m.from_json);
    s.to = address_list(m.to_json);
    s.cc = address_list(m.cc_json);
    if (m.sent_at) s.sent_at = format_iso(*m.sent_at);
    s.preview = m.body_text ? unicode::truncate(*m.body_text, kPreviewChars) : std::string();
    s.parse_status = m.parse_status;
    if (auto it = attachments.find(m.id); it != attachments.end()) s.attachment_count = it->second;
    if (auto it = classifications.find(m.id); it != classifications.end()) s.classification = it->second;
    if (auto it = states.find(m.id); it != states.end()) s.state = it->second;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Condition> attachment_part_conditions(const std::optional<std::string>& q) {
  std::vector<Condition> parts{Condition::sql("p.is_attachment = 1"), Condition::is_not_null("p.filename"),
                               Condition::is_null("p.content_id")};
  if (q) {
    std::string term = unicode::python_trim(*q);
    if (!term.empty()) parts.push_back(escaped_like("p.filename", term));
  }
  return parts;
}

Selection attachment_flat_statement(const Condition& message_condition, const std::vector<Condition>& part_conditions) {
  std::vector<Condition> all{message_condition};
  all.insert(all.end(), part_conditions.begin(), part_conditions.end());
  return Selection{"mime_parts p JOIN message_artifacts m ON m.id = p.artifact_id", Condition::all_of(std::move(all))};
}

AttachmentPage attachment_flat_page(Session& session, const Selection& selection, const std::optional<TimeKey>& before,
                                    int limit) {
  const Selection scoped = before ? time_keyset(selection, "m.sent_at", "p.id", *before) : selection;
  Sql sql("SELECT ");
  sql << kAttachmentColumns << kMessageRowColumns << " FROM " << scoped.from << " WHERE " << scoped.where
      << kAttachmentOrder << " LIMIT ";
  sql.bind(std::int64_t{limit} + 1);
  AttachmentPage page;
  auto stmt = session.prepare(sql);
  for (const Row& r : stmt.rows()) {
    AttachmentRow a;
    a.part_id = r.get<std::int64_t>(0);
    a.part_path = r.get<std::string>(1);
    a.content_type = r.get<std::string>(2);
    a.filename = r.get<std::optional<std::string>>(3);
    a.decoded_size = r.get<std::optional<std::int64_t>>(4);
    a.decoded_sha256 = r.get<std::optional<std::string>>(5);
    a.message = read_message_row(r, kAttachmentColumnCount);
    page.rows.push_back(std::move(a));
  }
  if (page.rows.size() > static_cast<std::size_t>(limit)) {
    page.rows.resize(static_cast<std::size_t>(limit));
    if (!page.rows.empty()) {
      const auto& last = page.rows.back();
      page.next_cursor = encode_time_cursor(last.message.sent_at, last.part_id);
    }
  }
  return page;
}

std::vector<std::string> reference_ids(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto value = parse_json(*text);
  if (!value || !value->is_array()) return out;
  for (const auto& item : *value) {
    if (item.is_string() && !item.get<std::string>().empty()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::string> address_values(std::string_view text) {
  std::vector<std::string> out;
  auto value = parse_json(text);
  if (!value || !value->is_array()) return out;
  for (const auto& item : *value) {
    if (!item.is_object()) continue;
    auto address = text_or_none(item, "address");
    if (!address) continue;
    std::string trimmed = unicode::python_trim(*address);
    if (!trimmed.empty()) out.push_back(unicode::to_lower(trimmed));
  }
  return out;
}

std::vector<AddressValue> address_list(std::string_view text) {
  std::vector<AddressValue> out;
  auto value = parse_json(text);
  if (!value || !value->is_array()) return out;
  for (const auto& item : *value) {
    if (!item.is_object()) continue;
    out.push_back(AddressValue{text_or_none(item, "name"), text_or_none(item, "address")});
  }
  return out;
}

}  // namespace brevant::storage
