#include "analysis/thread_index_service.h"

#include <algorithm>
#include <future>
#include <iterator>
#include <map>
#include <thread>
#include <unordered_map>

#include "analysis/internal/stored_json.h"
#include "analysis/internal/text.h"
#include "analysis/internal/thread_rows.h"
#include "storage/mail_query.h"
#include "utils/log.h"
#include "utils/tasks.h"
#include "utils/unicode.h"

namespace brevant::analysis {

namespace {

using internal::ThreadRow;
using internal::ThreadRows;

// Text columns are read as views into the current row: only what a record
// keeps is copied.
std::optional<std::string_view> text_view(const storage::Row& row, int column) {
  if (row.is_null(column)) return std::nullopt;
  return row.get_text_view(column);
}

// A JSON list into rows.items; the range it took, empty when the text is
// absent or unreadable.
template <class Walk>
void read_list(internal::ThreadRows& rows, const std::optional<std::string_view>& text, std::uint32_t& begin,
               std::uint32_t& end, Walk&& walk) {
  begin = end = static_cast<std::uint32_t>(rows.items.size());
  if (!text) return;
  if (!walk(*text)) {
    rows.items.resize(begin);
    return;
  }
  end = static_cast<std::uint32_t>(rows.items.size());
}

// The conditions under which an entry or a send attempt makes its account
// hold the message.
constexpr storage::SqlText kHoldingEntries =
    " FROM mailbox_entries AS e"
    " JOIN mailbox_epochs AS ep ON ep.id = e.epoch_id"
    " JOIN mailboxes AS mb ON mb.id = ep.mailbox_id"
    " JOIN accounts AS a ON a.id = mb.account_id"
    " WHERE e.remote_state = 'active' AND ep.status = 'active' AND ";
constexpr storage::SqlText kSendingAccounts =
    " FROM send_attempts AS sa"
    " JOIN draft_versions AS dv ON dv.id = sa.draft_version_id"
    " JOIN drafts AS d ON d.id = dv.draft_id"
    " JOIN accounts AS a ON a.id = d.account_id"
    " WHERE sa.artifact_id IS NOT NULL";

storage::Condition outside_transient_mailboxes() {
  std::vector<std::string> transient(std::begin(storage::TRANSIENT_MAILBOX_ROLES),
                                     std::end(storage::TRANSIENT_MAILBOX_ROLES));
  return !storage::Condition::in_list("mb.role", transient);
}

bool wanted(const std::vector<std::string>* accounts, const std::string& normalised) {
  return !accounts || std::find(accounts->begin(), accounts->end(), normalised) != accounts->end();
}

// (artifact id, account) pairs of every message that some account holds
// (only those of `only` when given): active locations in active epochs
// outside the transient mailboxes, and the sending draft's account of any
// send attempt that produced it. One pass over the locations instead of a
// lookup per message; sorted by artifact id, each account once per message.
// `accounts` receives the normalised addresses.
std::vector<std::pair<std::int64_t, int>> message_accounts(storage::Connection& conn,
                                                           std::vector<std::string>& accounts,
                                                           const std::vector<std::string>* only,
                                                           const std::vector<std::int64_t>* ids = nullptr) {
  // The holding epochs first (few), then each one's entries through the
  // (epoch, state, artifact) index: no joins per location.
  storage::Sql epochs_sql(
      "SELECT ep.id, a.email_address FROM mailbox_epochs AS ep"
      " JOIN mailboxes AS mb ON mb.id = ep.mailbox_id"
      " JOIN accounts AS a ON a.id = mb.account_id"
      " WHERE ep.status = 'active' AND ");
  epochs_sql << outside_transient_mailboxes();
  std::vector<std::pair<std::int64_t, std::string>> epochs;
  if (!ids) {
    auto stmt = conn.prepare(epochs_sql);
    for (const auto& row : stmt.rows()) {
      epochs.emplace_back(row.get<std::int64_t>(0), row.get<std::optional<std::string>>(1).value_or(""));
    }
  }
  // Stored address -> account number; two spellings of one address are one
  // account. -1: an account left out.
  std::unordered_map<std::string, int> by_stored;
  std::unordered_map<std::string, int> by_normalised;
  auto account_of = [&](const std::string& stored) {
    auto it = by_stored.find(stored);
    if (it == by_stored.end()) {
      std::string normalised = internal::trimmed_lower(stored);
      int number = -1;
      if (wanted(only, normalised)) {
        auto [n, inserted] = by_normalised.try_emplace(normalised, static_cast<int>(accounts.size()));
        if (inserted) accounts.push_back(std::move(normalised));
        number = n->second;
      }
      it = by_stored.emplace(stored, number).first;
    }
    return it->second;
  };
  std::vector<std::pair<std::int64_t, int>> pairs;
  if (ids) {
    // A few messages: their own locations and sends, through the artifact indexes.
    storage::Sql sql("SELECT e.artifact_id, a.email_address");
    sql << kHoldingEntries << (outside_transient_mailboxes() && storage::Condition::in_list("e.artifact_id", *ids))
        << " UNION ALL SELECT sa.artifact_id, a.email_address" << kSendingAccounts << " AND "
        << storage::Condition::in_list("sa.artifact_id", *ids);
    auto stmt = conn.prepare(sql);
    for (const auto& row : stmt.rows()) {
      const int account = account_of(row.get<std::optional<std::string>>(1).value_or(""));
      if (account >= 0) pairs.emplace_back(row.get<std::int64_t>(0), account);
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return pairs;
  }
  {
    auto entries = conn.prepare(
        "SELECT e.artifact_id FROM mailbox_entries AS e WHERE e.epoch_id = ? AND e.remote_state = 'active'");
    for (const auto& [epoch, stored] : epochs) {
      const int account = account_of(stored);
      if (account < 0) continue;
      entries.reset();
      entries.bind(1, epoch);
      for (const auto& row : entries.rows()) pairs.emplace_back(row.get<std::int64_t>(0), account);
    }
  }
  {
    storage::Sql sql("SELECT sa.artifact_id, a.email_address");
    sql << kSendingAccounts;
    auto stmt = conn.prepare(sql);
    for (const auto& row : stmt.rows()) {
      const int account = account_of(row.get<std::optional<std::string>>(1).value_or(""));
      if (account >= 0) pairs.emplace_back(row.get<std::int64_t>(0), account);
    }
  }
  if (!std::is_sorted(pairs.begin(), pairs.end())) std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

// Which of `ids` some account holds, ascending.
std::vector<std::int64_t> held_by_any(storage::Connection& conn, const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> held;
  if (ids.empty()) return held;
  storage::Sql sql("SELECT e.artifact_id");
  sql << kHoldingEntries << (outside_transient_mailboxes() && storage::Condition::in_list("e.artifact_id", ids))
      << " UNION SELECT sa.artifact_id" << kSendingAccounts << " AND "
      << storage::Condition::in_list("sa.artifact_id", ids);
  auto stmt = conn.prepare(sql);
  for (const auto& row : stmt.rows()) held.push_back(row.get<std::int64_t>(0));
  std::sort(held.begin(), held.end());
  return held;
}

// The stamp after commits that were each followed, from the one before:
// they removed no message (a removed one leaves no step), so the count
// grows by the added ones; the rest is cheap to read.
ArchiveStamp followed_stamp(storage::Connection& conn, const ArchiveStamp& before, std::size_t added) {
  ArchiveStamp stamp = read_archive_stamp(conn, /*count=*/false);
  stamp.artifact_count = before.artifact_count + static_cast<std::int64_t>(added);
  return stamp;
}

std::int64_t read_max_entry_id(storage::Connection& conn) {
  return conn.scalar<std::int64_t>("SELECT coalesce(max(id), 0) FROM mailbox_entries").value_or(0);
}

// Whether the mailboxes now are those of before with others added after
// them (a new mailbox holds nothing yet, and where its role matters, for
// the locations placed in it, those locations show as changes of their
// own). A role changed or a mailbox gone is not.
bool mailboxes_only_added(const std::string& before, const std::string& now) {
  if (before.empty() || now == before) return true;
  return now.size() > before.size() && now.starts_with(before) && now[before.size()] == ';';
}

// Whether the stamps only grew since the snapshot: no mailbox gone or its
// role changed, and no id that went back.
bool only_grew(const ThreadIndexService::Snapshot& before, const ArchiveStamp& now, std::int64_t max_entry_id) {
  const ArchiveStamp& old = before.stamp;
  return mailboxes_only_added(old.mailbox_roles, now.mailbox_roles) && now.max_artifact_id >= old.max_artifact_id &&
         now.max_location_event_id >= old.max_location_event_id && max_entry_id >= before.max_entry_id;
}

// The partitions whose rows may differ from the snapshot's, read in the
// transaction that read `now`: the accounts of new locations, of location
// events (every change of a location's state records one) and of new
// messages' locations and sends, and always the messages of no account (its
// candidates: its old members, new messages and those whose location
// changed). None when the stamps show a change that cannot be pinned to
// accounts (a mailbox gone or its role changed, a removed message), or ids
// that went back.
std::optional<internal::ThreadRowsFilter> changed_partitions(storage::Connection& conn,
                                                             const ThreadIndexService::Snapshot& before,
                                                             const ArchiveStamp& now, std::int64_t max_entry_id) {
  const ArchiveStamp& old = before.stamp;
  if (!only_grew(before, now, max_entry_id)) return std::nullopt;
  internal::ThreadRowsFilter filter;
  {
    auto stmt = conn.prepare("SELECT id FROM message_artifacts WHERE id > ?");
    stmt.bind(1, old.max_artifact_id);
    for (const auto& row : stmt.rows()) filter.unheld_candidates.push_back(row.get<std::int64_t>(0));
  }
  // Only added messages: any removed one changes the count otherwise.
  if (now.artifact_count != old.artifact_count + static_cast<std::int64_t>(filter.unheld_candidates.size())) {
    return std::nullopt;
  }
  {
    auto stmt = conn.prepare("SELECT artifact_id FROM location_events WHERE id > ?");
    stmt.bind(1, old.max_location_event_id);
    for (const auto& row : stmt.rows()) filter.unheld_candidates.push_back(row.get<std::int64_t>(0));
  }
  const ThreadIndex& index = *before.index;
  for (std::size_t p = 0; p < index.partition_count(); ++p) {
    if (!index.partition_name(p).empty()) continue;
    for (std::size_t pos = 0; pos < index.size(); ++pos) {
      if (index.partition_of(pos) != p) continue;
      for (std::int64_t id : index.members_of(pos)) filter.unheld_candidates.push_back(id);
    }
  }
  std::vector<std::string> stored;
  auto collect = [&](storage::SqlText sql, std::int64_t after) {
    auto stmt = conn.prepare(sql);
    stmt.bind(1, after);
    for (const auto& row : stmt.rows()) stored.push_back(row.get<std::optional<std::string>>(0).value_or(""));
  };
  collect("SELECT DISTINCT a.email_address FROM location_events AS le"
          " JOIN mailboxes AS mb ON mb.id = le.mailbox_id JOIN accounts AS a ON a.id = mb.account_id"
          " WHERE le.id > ?",
          old.max_location_event_id);
  collect("SELECT DISTINCT a.email_address FROM mailbox_entries AS e"
          " JOIN mailbox_epochs AS ep ON ep.id = e.epoch_id JOIN mailboxes AS mb ON mb.id = ep.mailbox_id"
          " JOIN accounts AS a ON a.id = mb.account_id WHERE e.id > ?",
          before.max_entry_id);
  collect("SELECT DISTINCT a.email_address FROM mailbox_entries AS e"
          " JOIN mailbox_epochs AS ep ON ep.id = e.epoch_id JOIN mailboxes AS mb ON mb.id = ep.mailbox_id"
          " JOIN accounts AS a ON a.id = mb.account_id WHERE e.artifact_id > ?",
          old.max_artifact_id);
  collect("SELECT DISTINCT a.email_address FROM send_attempts AS sa"
          " JOIN draft_versions AS dv ON dv.id = sa.draft_version_id JOIN drafts AS d ON d.id = dv.draft_id"
          " JOIN accounts AS a ON a.id = d.account_id WHERE sa.artifact_id > ?",
          old.max_artifact_id);
  for (const std::string& address : stored) {
    std::string normalised = internal::trimmed_lower(address);
    if (!wanted(&filter.accounts, normalised)) filter.accounts.push_back(std::move(normalised));
  }
  return filter;
}

// The messages added since the snapshot (ascending), when that is all that
// changed the stamps: no message removed, no mailbox or role changed, and
// every location added or changed since belongs to an added message. None
// otherwise.
std::optional<std::vector<std::int64_t>> added_messages(storage::Connection& conn,
                                                        const ThreadIndexService::Snapshot& before,
                                                        const ArchiveStamp& now, std::int64_t max_entry_id) {
  const ArchiveStamp& old = before.stamp;
  if (!only_grew(before, now, max_entry_id)) return std::nullopt;
  std::vector<std::int64_t> ids;
  {
    auto stmt = conn.prepare("SELECT id FROM message_artifacts WHERE id > ? ORDER BY id");
    stmt.bind(1, old.max_artifact_id);
    for (const auto& row : stmt.rows()) ids.push_back(row.get<std::int64_t>(0));
  }
  if (ids.empty() || now.artifact_count != old.artifact_count + static_cast<std::int64_t>(ids.size())) {
    return std::nullopt;
  }
  const auto touched_earlier = conn.scalar<std::int64_t>(
      // Unary + keeps the artifact indexes out: the new rows are a short
      // range at the end of each table.
      "SELECT EXISTS (SELECT 1 FROM location_events WHERE id > ? AND +artifact_id <= ?)"
      " OR EXISTS (SELECT 1 FROM mailbox_entries WHERE id > ? AND +artifact_id <= ?)",
      old.max_location_event_id, old.max_artifact_id, before.max_entry_id, old.max_artifact_id);
  if (touched_earlier.value_or(1) != 0) return std::nullopt;
  return ids;
}

}  // namespace

namespace {

// What every part of one read shares: the (artifact, account) pairs of the
// held messages, the accounts' texts (in the arena of the rows returned),
// and with a filter, the messages of no account it asks for.
struct RowSource {
  const MessageScope& scope;
  const internal::ThreadRowsFilter* only = nullptr;
  std::vector<std::pair<std::int64_t, int>> held;
  std::vector<std::string_view> account_text;
  std::vector<std::int64_t> unheld;
  // Without a filter, where the scope names them: the messages it leaves
  // out. Each part of a read then scans its range without testing the scope
  // on every row (a set the scope's subqueries would build again per part).
  std::optional<storage::list_cache::IdSet> left_out;
};

RowSource row_source(storage::Connection& conn, const MessageScope& scope, const internal::ThreadRowsFilter* only,
                     internal::ThreadRows& rows) {
  RowSource source{scope, only};
  std::vector<std::string> accounts;
  const bool by_ids = only && only->by_ids;
  source.held = message_accounts(conn, accounts, only && !by_ids ? &only->accounts : nullptr,
                                 by_ids ? &only->ids : nullptr);
  for (const std::string& a : accounts) source.account_text.push_back(rows.text.store(a));

  // With a filter: the messages of its accounts and those of its candidates
  // that nobody holds; or those of its ids that nobody holds.
  if (by_ids) {
    std::vector<std::int64_t> taken;
    for (const auto& pair : source.held) {
      if (taken.empty() || taken.back() != pair.first) taken.push_back(pair.first);
    }
    std::set_difference(only->ids.begin(), only->ids.end(), taken.begin(), taken.end(),
                        std::back_inserter(source.unheld));
  } else if (only) {
    std::vector<std::int64_t> candidates = only->unheld_candidates;
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    const std::vector<std::int64_t> taken = held_by_any(conn, candidates);
    std::set_difference(candidates.begin(), candidates.end(), taken.begin(), taken.end(),
                        std::back_inserter(source.unheld));
  } else if (auto left_out = scope.left_out(conn)) {
    source.left_out.emplace(std::move(*left_out));
  }
  return source;
}

// The rows of the messages with ids in [range.first, range.second) (all
// without a range), ascending by artifact id, appended to `rows`.
void read_rows(storage::Connection& conn, const RowSource& source, internal::ThreadRows& rows,
               std::optional<std::pair<std::int64_t, std::int64_t>> range = std::nullopt) {
  const internal::ThreadRowsFilter* only = source.only;
  storage::Sql sql(
      "SELECT m.id, m.rfc_message_id, m.reply_to, m.references_json, m.subject, m.from_json, m.to_json,"
      " m.sent_at FROM message_artifacts AS m WHERE ");
  // A filter asks for few rows: the scope checked on each.
  storage::Condition in_scope = only              ? source.scope.not_transient_only_per_row()
                                : source.left_out ? storage::Condition::always_true()
                                                  : source.scope.not_transient_only();
  if (only) {
    std::vector<std::int64_t> ids;
    ids.reserve(source.held.size() + source.unheld.size());
    for (const auto& pair : source.held) {
      if (ids.empty() || ids.back() != pair.first) ids.push_back(pair.first);
    }
    ids.insert(ids.end(), source.unheld.begin(), source.unheld.end());
    in_scope = storage::Condition::in_list("m.id", ids) && in_scope;
  }
  if (range) {
    in_scope = storage::Condition::compare("m.id", storage::Compare::ge, range->first) &&
               storage::Condition::compare("m.id", storage::Compare::lt, range->second) && in_scope;
  }
  sql << in_scope << " ORDER BY m.id";
  auto stmt = conn.prepare(sql);

  const auto& held = source.held;
  auto held_from = [&](std::int64_t id) {
    return std::lower_bound(held.begin(), held.end(), id, [](const auto& pair, std::int64_t v) { return pair.first < v; });
  };
  auto next = range ? held_from(range->first) : held.begin();
  const auto expected = static_cast<std::size_t>((range ? held_from(range->second) : held.end()) - next);
  rows.rows.reserve(rows.rows.size() + expected + 1024);
  rows.items.reserve(rows.items.size() + expected * 3 + 1024);
  auto store = [&](const storage::Row& row, int column) -> std::optional<std::string_view> {
    if (row.is_null(column)) return std::nullopt;
    return rows.text.store(row.get_text_view(column));
  };
  for (const auto& row : stmt.rows()) {
    ThreadRow r;
    r.artifact_id = row.get<std::int64_t>(0);
    if (source.left_out && source.left_out->contains(r.artifact_id)) continue;
    r.message_id = store(row, 1);
    r.reply_to = store(row, 2);
    read_list(rows, text_view(row, 3), r.references_begin, r.references_end, [&](std::string_view text) {
      return internal::for_each_string(text, [&](const std::string& item) {
        if (!item.empty()) rows.items.push_back(rows.text.store(item));
      });
    });
    r.subject = store(row, 4);
    auto addresses = [&](std::string_view text) {
      return internal::for_each_name_address(text, [&](const std::string*, const std::string* address) {
        if (!address || address->empty()) return;
        // ASCII is trimmed and lowered straight into the arena.
        if (unicode::is_ascii(*address)) {
          rows.items.push_back(rows.text.store_ascii_lowered(internal::trimmed_ascii(*address)));
        } else {
          rows.items.push_back(rows.text.store(internal::trimmed_lower(*address)));
        }
      });
    };
    read_list(rows, text_view(row, 5), r.from_begin, r.from_end, addresses);
    read_list(rows, text_view(row, 6), r.to_begin, r.to_end, addresses);
    r.sent_at = internal::stored_time(row, 7);
    // Both sides ascend by artifact id; copies for several accounts share
    // the text and lists.
    while (next != held.end() && next->first < r.artifact_id) ++next;
    auto last = next;
    while (last != held.end() && last->first == r.artifact_id) ++last;
    // Held by no account; with a filter, only the rows it asks for.
    if (next == last && (!only || std::binary_search(source.unheld.begin(), source.unheld.end(), r.artifact_id))) {
      rows.rows.push_back(r);
    }
    for (auto it = next; it != last; ++it) {
      r.account = source.account_text[it->second];
      rows.rows.push_back(r);
    }
    next = last;
  }
}

}  // namespace

internal::ThreadRows internal::read_thread_rows(storage::Connection& conn, const MessageScope& scope,
                                                const ThreadRowsFilter* only) {
  ThreadRows rows;
  const RowSource source = row_source(conn, scope, only, rows);
  read_rows(conn, source, rows);
  return rows;
}

internal::ThreadRows internal::read_thread_rows(storage::ArchiveDatabase& database, storage::Connection& conn,
                                                const storage::list_cache::Token& token, const MessageScope& scope,
                                                std::size_t rows_per_part) {
  ThreadRows rows;
  const RowSource source = row_source(conn, scope, nullptr, rows);
  const std::size_t parts = std::min<std::size_t>(
      {std::max(1u, std::thread::hardware_concurrency()), 8, source.held.size() / std::max<std::size_t>(rows_per_part, 1) + 1});
  std::int64_t first = 0, last = 0;
  {
    auto stmt = conn.prepare("SELECT coalesce(min(id), 0), coalesce(max(id), 0) FROM message_artifacts");
    if (stmt.step()) {
      first = stmt.row().get<std::int64_t>(0);
      last = stmt.row().get<std::int64_t>(1) + 1;
    }
  }
  if (parts < 2 || last - first < static_cast<std::int64_t>(parts)) {
    read_rows(conn, source, rows);
    return rows;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  const std::int64_t width = (last - first + static_cast<std::int64_t>(parts) - 1) / static_cast<std::int64_t>(parts);
  for (std::int64_t from = first; from < last; from += width) ranges.emplace_back(from, std::min(from + width, last));
  // The first range goes straight into `rows`, on `conn`; so does any range
  // whose connection could not have the state `conn` reads.
  std::vector<ThreadRows> read(ranges.size());
  std::vector<char> done(ranges.size(), 0);
  {
    tasks::WorkerPool pool(ranges.size() - 1, "brevant-threads");
    std::vector<std::future<bool>> others;
    for (std::size_t k = 1; k < ranges.size(); ++k) {
      others.push_back(pool.submit([&, k] {
        auto session = database.session();
        auto tx = session.begin_read();
        const auto mine = storage::list_cache::token_for(database, session);
        if (!mine) return false;
        // A later state serves when the commits since changed nothing this
        // read sees (the full-text index's idle merge commits often at start).
        if (!(*mine == token)) {
          const auto changes = storage::list_cache::thread_changes_between(token, *mine);
          if (!changes || !changes->added.empty() || !changes->placed.empty()) return false;
        }
        read_rows(session, source, read[k], ranges[k]);
        return true;
      }));
    }
    std::exception_ptr failure;
    try {
      read_rows(conn, source, rows, ranges[0]);
    } catch (...) {
      failure = std::current_exception();
    }
    for (std::size_t k = 1; k < ranges.size(); ++k) {
      try {
        done[k] = others[k - 1].get();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }
  for (std::size_t k = 1; k < ranges.size(); ++k) {
    if (!done[k]) read_rows(conn, source, read[k], ranges[k]);
  }
  std::size_t total = rows.rows.size(), items = rows.items.size();
  for (const ThreadRows& part : read) {
    total += part.rows.size();
    items += part.items.size();
  }
  rows.rows.reserve(total);
  rows.items.reserve(items);
  for (ThreadRows& part : read) {
    const auto offset = static_cast<std::uint32_t>(rows.items.size());
    rows.items.insert(rows.items.end(), part.items.begin(), part.items.end());
    for (ThreadRow row : part.rows) {
      for (std::uint32_t* at : {&row.references_begin, &row.references_end, &row.from_begin, &row.from_end,
                                &row.to_begin, &row.to_end}) {
        *at += offset;
      }
      rows.rows.push_back(row);
    }
    rows.text.absorb(std::move(part.text));
    part = ThreadRows();
  }
  return rows;
}

std::vector<ThreadRecord> read_thread_records(storage::Connection& conn, const MessageScope& scope) {
  const ThreadRows rows = internal::read_thread_rows(conn, scope);
  std::vector<ThreadRecord> records;
  records.reserve(rows.rows.size());
  auto strings = [&](std::uint32_t begin, std::uint32_t end) {
    std::vector<std::string> out;
    for (std::string_view item : rows.list(begin, end)) out.emplace_back(item);
    return out;
  };
  auto text = [](const std::optional<std::string_view>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return std::string(*v);
  };
  for (const ThreadRow& row : rows.rows) {
    ThreadRecord& r = records.emplace_back();
    r.artifact_id = row.artifact_id;
    r.message_id = text(row.message_id);
    r.reply_to = text(row.reply_to);
    r.references = strings(row.references_begin, row.references_end);
    r.subject = text(row.subject);
    r.from_addresses = strings(row.from_begin, row.from_end);
    r.to_addresses = strings(row.to_begin, row.to_end);
    r.sent_at = row.sent_at;
    r.account = std::string(row.account);
  }
  return records;
}

struct ThreadIndexService::Links {
  std::map<std::string, internal::PartitionLinks> by_account;
  std::uint64_t index_serial = 0;

  bool empty() const { return by_account.empty(); }
  void clear() { by_account.clear(); }
  bool contains(const std::string& account) const { return by_account.contains(account); }
  internal::PartitionLinks& at(const std::string& account) { return by_account.find(account)->second; }
};

ThreadIndexService::ThreadIndexService(storage::ArchiveDatabase& database, std::shared_ptr<const MessageScope> scope,
                                       std::function<int()> span_days)
    : database_(database), scope_(std::move(scope)), span_days_(std::move(span_days)),
      links_(std::make_unique<Links>()) {}

ThreadIndexService::~ThreadIndexService() = default;

ArchiveStamp ThreadIndexService::current_stamp() {
  auto session = database_.session();
  auto tx = session.begin_read();
  return read_archive_stamp(session);
}

std::optional<storage::list_cache::Token> ThreadIndexService::current_token() {
  // No session of our own: opening one costs more than the check saves.
  return storage::list_cache::current_token(database_);
}

std::shared_ptr<const ThreadIndex> ThreadIndexService::get() {
  // The token is read before the stamp: a commit in between changes the
  // next token, so a snapshot confirmed under this one is checked again.
  const auto token = current_token();
  if (auto snap = snapshot_.load(); snap && token && snap->token == token) return snap->index;
  // A rebuild that starts reading after this point reads at least every
  // commit this call (and the caller's own earlier reads) could see: its
  // index serves this call as well as one built for this very state.
  std::uint64_t needed = reads_started_.load() + 1;
  std::optional<ArchiveStamp> seen;
  // The commits since its token, when each was followed (list_cache.h):
  // with none of the rows threading reads changed (a message marked read or
  // starred, an analysis stored) the index stands, confirmed without
  // reading the stamp; else the rebuild follows what they changed.
  const auto snap = snapshot_.load();
  const auto changes = snap && token && snap->token
                           ? storage::list_cache::thread_changes_between(*snap->token, *token)
                           : std::nullopt;
  if (changes && changes->added.empty() && changes->placed.empty()) {
    confirm(snap, *token);
    return snap->index;
  }
  if (!changes) {
    seen = current_stamp();
    needed = reads_started_.load() + 1;
    if (auto now = snapshot_.load(); now && now->stamp == *seen) {
      // A commit the stamp does not see (a local state, a send): the index
      // stands, confirmed under the new token.
      if (token && now->token != token) confirm(now, *token);
      return now->index;
    }
  }

  std::unique_lock lock(rebuild_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    waits_.fetch_add(1);
    lock.lock();
  }
  // Whoever held the lock may have built what this call needs: one rebuild
  // serves every caller that was waiting for it.
  if (auto now = snapshot_.load();
      now && ((seen && now->stamp == *seen) || (token && now->token == token) || now->read_serial >= needed)) {
    return now->index;
  }
  return rebuild(lock);
}

void ThreadIndexService::confirm(const std::shared_ptr<const Snapshot>& snap, const storage::list_cache::Token& token) {
  // Unless a reset or a rebuild came meanwhile.
  std::lock_guard publish(publish_mutex_);
  if (snapshot_.load() != snap) return;
  auto confirmed = std::make_shared<Snapshot>(*snap);
  confirmed->token = token;
  snapshot_.store(std::move(confirmed));
}

ThreadIndexService::Refresh ThreadIndexService::last_refresh() const { return last_refresh_.load(); }

std::shared_ptr<const ThreadIndex> ThreadIndexService::rebuild(const std::unique_lock<std::mutex>&) {
  const std::uint64_t resets_before = resets_.load();
  const auto before = snapshot_.load();
  const bool have_before = before && before->index;
  // The links describe the partitions of the index they were kept with.
  if (!have_before || links_->index_serial != before->index->serial()) links_->clear();
  const auto rebuild_token = current_token();
  const std::uint64_t read_serial = reads_started_.fetch_add(1) + 1;
  ArchiveStamp stamp;
  std::int64_t max_entry_id = 0;
  internal::ThreadRows rows;
  std::optional<internal::ThreadRowsFilter> changed;
  std::vector<std::string> patched;
  std::vector<const ThreadInfo*> given_up;
  Refresh kind = Refresh::full;
  std::optional<storage::list_cache::Token> token = rebuild_token;
  try {
    {
      auto session = database_.session();
      auto tx = session.begin_read();
      // The state this snapshot reads, when it can be named: from the
      // snapshot's state to it every commit may have been followed, and the
      // rebuild then follows what they changed instead of reading the stamp
      // (whose count walks an index of every message).
      const auto named = storage::list_cache::token_for(database_, session);
      const auto changes = have_before && before->token && named && !links_->empty()
                               ? storage::list_cache::thread_changes_between(*before->token, *named)
                               : std::nullopt;
      if (named) token = named;
      if (changes) {
        stamp = followed_stamp(session, before->stamp, changes->added.size());
        max_entry_id = read_max_entry_id(session);
        if (follow(session, *before, changes->added, changes->placed, rows, patched, given_up)) kind = Refresh::added;
      }
      if (kind != Refresh::added) {
        stamp = read_archive_stamp(session);
        max_entry_id = read_max_entry_id(session);
      }
      if (kind != Refresh::added && have_before && !links_->empty()) {
        if (add_messages(session, *before, stamp, max_entry_id, rows, patched, given_up)) kind = Refresh::added;
      }
      if (kind != Refresh::added && have_before) {
        changed = changed_partitions(session, *before, stamp, max_entry_id);
        if (changed) {
          rows = internal::read_thread_rows(session, *scope_, &*changed);
          kind = Refresh::accounts;
        }
      }
      if (kind == Refresh::full) {
        rows = named ? internal::read_thread_rows(database_, session, *named, *scope_)
                     : internal::read_thread_rows(session, *scope_);
      }
    }
    const int span = span_days_ ? span_days_() : kDefaultSubjectMergeMaxSpanDays;
    // Another span changes every partition.
    if (kind != Refresh::full && span != before->span_days) {
      kind = Refresh::full;
      changed.reset();
      token = rebuild_token;
      auto session = database_.session();
      auto tx = session.begin_read();
      stamp = read_archive_stamp(session);
      max_entry_id = read_max_entry_id(session);
      rows = internal::read_thread_rows(session, *scope_);
    }
    last_rows_read_.store(rows.rows.size());
    std::shared_ptr<const ThreadIndex> index;
    if (kind == Refresh::added) {
      index = std::make_shared<const ThreadIndex>(
          internal::follow_threads(rows, span, before->index, patched, given_up));
    } else if (kind == Refresh::accounts) {
      std::vector<std::string> rethreaded = changed->accounts;
      rethreaded.emplace_back();  // the messages of no account
      index = std::make_shared<const ThreadIndex>(internal::rebuild_threads(rows, span, *before->index, rethreaded));
      // The re-threaded partitions' links, from every row they now hold.
      std::map<std::string_view, std::vector<const internal::ThreadRow*>> by_account;
      for (const std::string& account : rethreaded) by_account[account];
      for (const internal::ThreadRow& row : rows.rows) by_account[row.account].push_back(&row);
      for (const auto& [account, partition_rows] : by_account) {
        internal::PartitionLinks links;
        links.add(rows, partition_rows);
        links_->by_account.insert_or_assign(std::string(account), std::move(links));
      }
    } else {
      links_->clear();
      index = std::make_shared<const ThreadIndex>(internal::build_threads(rows, span));
    }
    last_refresh_.store(kind);
    // A reset during the rebuild means rows may have changed without the
    // stamp showing it: keeping this result would hide that change.
    bool kept = false;
    {
      std::lock_guard publish(publish_mutex_);
      if (resets_.load() == resets_before) {
        snapshot_.store(std::make_shared<const Snapshot>(
            Snapshot{std::move(stamp), index, token, span, max_entry_id, read_serial}));
        kept = true;
      }
    }
    if (kept) {
      links_->index_serial = index->serial();
    } else {
      links_->clear();
    }
    log::get("analysis")->debug("thread index {}: {} messages read, {} conversations",
                                kind == Refresh::added      ? "given the added mail"
                                : kind == Refresh::accounts ? "rebuilt for the changed accounts"
                                                            : "rebuilt",
                                rows.rows.size(), index->size());
    return index;
  } catch (...) {
    // Links half advanced match no index.
    links_->clear();
    throw;
  }
}

bool ThreadIndexService::add_messages(storage::Connection& conn, const Snapshot& before, const ArchiveStamp& now,
                                      std::int64_t max_entry_id, internal::ThreadRows& rows,
                                      std::vector<std::string>& patched, std::vector<const ThreadInfo*>& given_up) {
  const auto added = added_messages(conn, before, now, max_entry_id);
  if (!added) return false;
  return follow(conn, before, *added, {}, rows, patched, given_up);
}

bool ThreadIndexService::follow(storage::Connection& conn, const Snapshot& before,
                                const std::vector<std::int64_t>& added, const std::vector<std::int64_t>& placed,
                                internal::ThreadRows& rows, std::vector<std::string>& patched,
                                std::vector<const ThreadInfo*>& given_up) {
  const ThreadIndex& index = *before.index;
  std::vector<std::int64_t> changed = added;
  changed.insert(changed.end(), placed.begin(), placed.end());
  std::sort(changed.begin(), changed.end());
  internal::ThreadRowsFilter only;
  only.by_ids = true;
  only.ids = changed;
  const internal::ThreadRows fresh = internal::read_thread_rows(conn, *scope_, &only);
  // Per partition: the rows it now holds of the changed messages, and the
  // messages of its own conversations that it may hold no longer.
  std::map<std::string, std::vector<const internal::ThreadRow*>> held;
  std::map<std::string, std::vector<std::int64_t>> seeds;
  for (const internal::ThreadRow& row : fresh.rows) {
    held[std::string(row.account)].push_back(&row);
    seeds[std::string(row.account)].push_back(row.artifact_id);
  }
  for (std::int64_t id : placed) {
    for (std::size_t p = 0; p < index.partition_count(); ++p) {
      const std::string& name = index.partition_name(p);
      if (index.thread_of(id, name)) seeds[name].push_back(id);
    }
  }
  for (const auto& entry : seeds) {
    if (!links_->contains(entry.first)) return false;
  }
  // From here on the links advance: any way out but success clears them.
  std::map<std::string, std::vector<std::int64_t>> rethread;
  std::vector<std::int64_t> wanted;
  for (auto& [account, ids] : seeds) {
    internal::PartitionLinks& links = links_->at(account);
    if (auto it = held.find(account); it != held.end()) links.add(fresh, it->second);
    std::vector<std::int64_t> closure = links.closure(ids);
    wanted.insert(wanted.end(), closure.begin(), closure.end());
    rethread.emplace(account, std::move(closure));
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // The mail of those components, in one read; only each partition's own
  // rows of its own components are kept (a message that left a partition
  // stays in its links, and is simply not among its rows now).
  only.ids = std::move(wanted);
  internal::ThreadRows all = internal::read_thread_rows(conn, *scope_, &only);
  for (const auto& [account, ids] : rethread) {
    for (std::int64_t id : ids) {
      const ThreadInfo* t = index.thread_of(id, account);
      if (!t || std::find(given_up.begin(), given_up.end(), t) != given_up.end()) continue;
      // Each conversation given up is re-threaded whole (the closure holds
      // every member), else the links do not describe the index.
      for (std::int64_t member : t->member_ids()) {
        if (!std::binary_search(ids.begin(), ids.end(), member)) {
          links_->clear();
          return false;
        }
      }
      given_up.push_back(t);
    }
    patched.push_back(account);
  }
  std::erase_if(all.rows, [&](const internal::ThreadRow& row) {
    auto it = rethread.find(std::string(row.account));
    return it == rethread.end() || !std::binary_search(it->second.begin(), it->second.end(), row.artifact_id);
  });
  rows = std::move(all);
  return true;
}

void ThreadIndexService::reset() {
  // Only the short publish lock: a reset never waits for a rebuild.
  std::lock_guard publish(publish_mutex_);
  resets_.fetch_add(1);
  snapshot_.store(nullptr);
}

}  // namespace brevant::analysis
