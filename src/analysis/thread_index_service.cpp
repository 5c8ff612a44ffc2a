#include "analysis/thread_index_service.h"

#include <algorithm>
#include <unordered_map>

#include "analysis/internal/stored_json.h"
#include "analysis/internal/text.h"
#include "storage/mail_query.h"
#include "utils/log.h"

namespace brevant::analysis {

namespace {

// Text columns are read as views into the current row: only what a record
// keeps is copied.
std::optional<std::string_view> text_view(const storage::Row& row, int column) {
  if (row.is_null(column)) return std::nullopt;
  return row.get_text_view(column);
}

std::optional<std::string> text_of(const storage::Row& row, int column) {
  if (row.is_null(column)) return std::nullopt;
  return std::string(row.get_text_view(column));
}

std::vector<std::string> references_from_json(const std::optional<std::string_view>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  bool ok = internal::for_each_string(*text, [&](const std::string& item) {
    if (!item.empty()) out.push_back(item);
  });
  if (!ok) out.clear();
  return out;
}

std::vector<std::string> addresses_from_json(const std::optional<std::string_view>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  bool ok = internal::for_each_name_address(*text, [&](const std::string*, const std::string* address) {
    if (address && !address->empty()) out.push_back(internal::trimmed_lower(*address));
  });
  if (!ok) out.clear();
  return out;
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
  storage::Sql sql(
      "SELECT e.artifact_id, a.email_address FROM mailbox_entries AS e"
      " JOIN mailbox_epochs AS ep ON ep.id = e.epoch_id"
      " JOIN mailboxes AS mb ON mb.id = ep.mailbox_id"
      " JOIN accounts AS a ON a.id = mb.account_id"
      " WHERE e.remote_state = 'active' AND ep.status = 'active' AND ");
  sql << !storage::Condition::in_list("mb.role", transient)
      << " UNION ALL "
         "SELECT sa.artifact_id, a.email_address FROM send_attempts AS sa"
         " JOIN draft_versions AS dv ON dv.id = sa.draft_version_id"
         " JOIN drafts AS d ON d.id = dv.draft_id"
         " JOIN accounts AS a ON a.id = d.account_id"
         " WHERE sa.artifact_id IS NOT NULL";
  auto stmt = conn.prepare(sql);
  // Stored address -> account number; two spellings of one address are one account.
  std::unordered_map<std::string, int> by_stored;
  std::unordered_map<std::string, int> by_normalised;
  std::vector<std::pair<std::int64_t, int>> pairs;
  for (const auto& row : stmt.rows()) {
    std::string stored = row.get<std::optional<std::string>>(1).value_or("");
    auto it = by_stored.find(stored);
    if (it == by_stored.end()) {
      std::string normalised = internal::trimmed_lower(stored);
      auto [n, inserted] = by_normalised.try_emplace(normalised, static_cast<int>(accounts.size()));
      if (inserted) accounts.push_back(std::move(normalised));
      it = by_stored.emplace(std::move(stored), n->second).first;
    }
    pairs.emplace_back(row.get<std::int64_t>(0), it->second);
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

}  // namespace

std::vector<ThreadRecord> read_thread_records(storage::Connection& conn, const MessageScope& scope) {
  std::vector<std::string> accounts;
  const auto held = message_accounts(conn, accounts);

  storage::Sql sql(
      "SELECT m.id, m.rfc_message_id, m.reply_to, m.references_json, m.subject, m.from_json, m.to_json,"
      " m.sent_at FROM message_artifacts AS m WHERE ");
  sql << scope.not_transient_only() << " ORDER BY m.id";
  auto stmt = conn.prepare(sql);

  std::vector<ThreadRecord> records;
  records.reserve(held.size() + 1024);
  auto next = held.begin();
  for (const auto& row : stmt.rows()) {
    ThreadRecord r;
    r.artifact_id = row.get<std::int64_t>(0);
    r.message_id = text_of(row, 1);
    r.reply_to = text_of(row, 2);
    r.references = references_from_json(text_view(row, 3));
    r.subject = text_of(row, 4);
    r.from_addresses = addresses_from_json(text_view(row, 5));
    r.to_addresses = addresses_from_json(text_view(row, 6));
    r.sent_at = internal::stored_time(row, 7);
    // Both sides ascend by artifact id.
    while (next != held.end() && next->first < r.artifact_id) ++next;
    auto last = next;
    while (last != held.end() && last->first == r.artifact_id) ++last;
    if (next == last) {
      records.push_back(std::move(r));  // held by no account
      continue;
    }
    for (auto it = next; it != last; ++it) {
      if (it + 1 == last) {
        r.account = accounts[it->second];
        records.push_back(std::move(r));
      } else {
        ThreadRecord copy = r;
        copy.account = accounts[it->second];
        records.push_back(std::move(copy));
      }
    }
    next = last;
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

std::shared_ptr<const ThreadIndex> ThreadIndexService::get() {
  const ArchiveStamp seen = current_stamp();
  if (auto snap = snapshot_.load(); snap && snap->stamp == seen) return snap->index;

  std::lock_guard lock(rebuild_mutex_);
  if (auto snap = snapshot_.load(); snap && snap->stamp == seen) return snap->index;

  const std::uint64_t resets_before = resets_.load();
  ArchiveStamp stamp;
  std::vector<ThreadRecord> records;
  {
    auto session = database_.session();
    auto tx = session.begin_read();
    stamp = read_archive_stamp(session);
    records = read_thread_records(session, *scope_);
  }
  const int span = span_days_ ? span_days_() : kDefaultSubjectMergeMaxSpanDays;
  auto index = std::make_shared<const ThreadIndex>(build_threads(records, span));
  // A reset during the rebuild means rows may have changed without the stamp
  // showing it: keeping this result would hide that change.
  {
    std::lock_guard publish(publish_mutex_);
    if (resets_.load() == resets_before) {
      snapshot_.store(std::make_shared<const Snapshot>(Snapshot{std::move(stamp), index}));
    }
  }
  log::get("analysis")->debug("thread index rebuilt: {} messages, {} conversations", records.size(),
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
