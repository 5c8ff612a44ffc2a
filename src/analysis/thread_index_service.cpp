#include "analysis/thread_index_service.h"

#include <algorithm>
#include <unordered_map>

#include "analysis/internal/stored_json.h"
#include "analysis/internal/text.h"
#include "analysis/internal/thread_rows.h"
#include "storage/mail_query.h"
#include "utils/log.h"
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

// (artifact id, account) pairs of every message that some account holds:
// active locations in active epochs outside the transient mailboxes, and the
// sending draft's account of any send attempt that produced it. One pass over
// the locations instead of a lookup per message; sorted by artifact id, each
// account once per message. `accounts` receives the normalised addresses.
std::vector<std::pair<std::int64_t, int>> message_accounts(storage::Connection& conn,
                                                           std::vector<std::string>& accounts) {
  std::vector<std::string> transient(std::begin(storage::TRANSIENT_MAILBOX_ROLES),
                                     std::end(storage::TRANSIENT_MAILBOX_ROLES));
  // The holding epochs first (few), then each one's entries through the
  // (epoch, state, artifact) index: no joins per location.
  storage::Sql epochs_sql(
      "SELECT ep.id, a.email_address FROM mailbox_epochs AS ep"
      " JOIN mailboxes AS mb ON mb.id = ep.mailbox_id"
      " JOIN accounts AS a ON a.id = mb.account_id"
      " WHERE ep.status = 'active' AND ");
  epochs_sql << !storage::Condition::in_list("mb.role", transient);
  std::vector<std::pair<std::int64_t, std::string>> epochs;
  {
    auto stmt = conn.prepare(epochs_sql);
    for (const auto& row : stmt.rows()) {
      epochs.emplace_back(row.get<std::int64_t>(0), row.get<std::optional<std::string>>(1).value_or(""));
    }
  }
  // Stored address -> account number; two spellings of one address are one
  // account.
  std::unordered_map<std::string, int> by_stored;
  std::unordered_map<std::string, int> by_normalised;
  auto account_of = [&](const std::string& stored) {
    auto it = by_stored.find(stored);
    if (it == by_stored.end()) {
      std::string normalised = internal::trimmed_lower(stored);
      auto [n, inserted] = by_normalised.try_emplace(normalised, static_cast<int>(accounts.size()));
      if (inserted) accounts.push_back(std::move(normalised));
      it = by_stored.emplace(stored, n->second).first;
    }
    return it->second;
  };
  std::vector<std::pair<std::int64_t, int>> pairs;
  {
    auto entries = conn.prepare(
        "SELECT e.artifact_id FROM mailbox_entries AS e WHERE e.epoch_id = ? AND e.remote_state = 'active'");
    for (const auto& [epoch, stored] : epochs) {
      const int account = account_of(stored);
      entries.reset();
      entries.bind(1, epoch);
      for (const auto& row : entries.rows()) pairs.emplace_back(row.get<std::int64_t>(0), account);
    }
  }
  {
    auto stmt = conn.prepare(
        "SELECT sa.artifact_id, a.email_address FROM send_attempts AS sa"
        " JOIN draft_versions AS dv ON dv.id = sa.draft_version_id"
        " JOIN drafts AS d ON d.id = dv.draft_id"
        " JOIN accounts AS a ON a.id = d.account_id"
        " WHERE sa.artifact_id IS NOT NULL");
    for (const auto& row : stmt.rows()) {
      pairs.emplace_back(row.get<std::int64_t>(0), account_of(row.get<std::optional<std::string>>(1).value_or("")));
    }
  }
  if (!std::is_sorted(pairs.begin(), pairs.end())) std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

}  // namespace

internal::ThreadRows internal::read_thread_rows(storage::Connection& conn, const MessageScope& scope) {
  std::vector<std::string> accounts;
  const auto held = message_accounts(conn, accounts);

  storage::Sql sql(
      "SELECT m.id, m.rfc_message_id, m.reply_to, m.references_json, m.subject, m.from_json, m.to_json,"
      " m.sent_at FROM message_artifacts AS m WHERE ");
  sql << scope.not_transient_only() << " ORDER BY m.id";
  auto stmt = conn.prepare(sql);

  ThreadRows rows;
  std::vector<std::string_view> account_text;
  for (const std::string& a : accounts) account_text.push_back(rows.text.store(a));
  rows.rows.reserve(held.size() + 1024);
  rows.items.reserve(held.size() * 3 + 1024);
  auto store = [&](const storage::Row& row, int column) -> std::optional<std::string_view> {
    if (row.is_null(column)) return std::nullopt;
    return rows.text.store(row.get_text_view(column));
  };
  auto next = held.begin();
  for (const auto& row : stmt.rows()) {
    ThreadRow r;
    r.artifact_id = row.get<std::int64_t>(0);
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
    if (next == last) rows.rows.push_back(r);  // held by no account
    for (auto it = next; it != last; ++it) {
      r.account = account_text[it->second];
      rows.rows.push_back(r);
    }
    next = last;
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

ThreadIndexService::ThreadIndexService(storage::ArchiveDatabase& database, std::shared_ptr<const MessageScope> scope,
                                       std::function<int()> span_days)
    : database_(database), scope_(std::move(scope)), span_days_(std::move(span_days)) {}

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
  const ArchiveStamp seen = current_stamp();
  if (auto snap = snapshot_.load(); snap && snap->stamp == seen) {
    // A commit the stamp does not see (a local state, a send): the index
    // stands, confirmed under the new token unless a reset came meanwhile.
    if (token && snap->token != token) {
      std::lock_guard publish(publish_mutex_);
      if (snapshot_.load() == snap) {
        snapshot_.store(std::make_shared<const Snapshot>(Snapshot{snap->stamp, snap->index, token}));
      }
    }
    return snap->index;
  }

  std::lock_guard lock(rebuild_mutex_);
  if (auto snap = snapshot_.load(); snap && snap->stamp == seen) return snap->index;

  const std::uint64_t resets_before = resets_.load();
  const auto rebuild_token = current_token();
  ArchiveStamp stamp;
  internal::ThreadRows rows;
  {
    auto session = database_.session();
    auto tx = session.begin_read();
    stamp = read_archive_stamp(session);
    rows = internal::read_thread_rows(session, *scope_);
  }
  const int span = span_days_ ? span_days_() : kDefaultSubjectMergeMaxSpanDays;
  auto index = std::make_shared<const ThreadIndex>(internal::build_threads(rows, span));
  // A reset during the rebuild means rows may have changed without the stamp
  // showing it: keeping this result would hide that change.
  {
    std::lock_guard publish(publish_mutex_);
    if (resets_.load() == resets_before) {
      snapshot_.store(std::make_shared<const Snapshot>(Snapshot{std::move(stamp), index, rebuild_token}));
    }
  }
  log::get("analysis")->debug("thread index rebuilt: {} messages, {} conversations", rows.rows.size(),
                              index->threads().size());
  return index;
}

void ThreadIndexService::reset() {
  // Only the short publish lock: a reset never waits for a rebuild.
  std::lock_guard publish(publish_mutex_);
  resets_.fetch_add(1);
  snapshot_.store(nullptr);
}

}  // namespace brevant::analysis
