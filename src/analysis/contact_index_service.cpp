/*
 * Reads a scope's messages into compact rows and keeps one built contact index per scope key,
 * reused while the archive stamp and the user's own addresses stay the same. A lookup first reads
 * the current stamp and answers from the cache on a match; otherwise one thread at a time reads
 * the rows, builds the index and publishes it. One mutex serializes rebuilds and the other guards
 * the cache for moments only, so scopes already cached can be served during a rebuild. Where both
 * are needed, the rebuild mutex is taken first.
 */
#include "analysis/contact_index_service.h"

#include "analysis/internal/contact_rows.h"
#include "analysis/internal/stored_json.h"
#include "utils/log.h"
#include "utils/unicode.h"

namespace brevant::analysis {

// Strings in the result are views into its own arena and address lists are ranges into its one
// address array, so neither may be used after the ContactRows is gone. An empty account key adds
// no account condition; expected_rows only sizes the reservations.
internal::ContactRows internal::read_contact_rows(storage::Connection& conn, const MessageScope& scope,
                                                 const std::string& account_key, std::size_t expected_rows) {
  storage::Sql sql("SELECT m.id, m.sent_at, m.subject, m.from_json, m.to_json, m.cc_json"
                   " FROM message_artifacts AS m WHERE ");
  // Combined as conditions, not as text: a rule may be a bare "a OR b".
  storage::Condition where = scope.not_transient_only();
  if (!account_key.empty()) where = where && scope.account_scoped(account_key);
  sql << where << " ORDER BY m.id";
  auto stmt = conn.prepare(sql);
  ContactRows rows;
  // About four addresses a message; more only grows the array.
  rows.rows.reserve(expected_rows);
  rows.addresses.reserve(expected_rows * 4);
  // Text columns are read as views into the current row: only what a row
  // keeps is copied, into the arena.
  auto text = [](const storage::Row& row, int column) {
    return row.is_null(column) ? std::string_view() : row.get_text_view(column);
  };
  for (const auto& row : stmt.rows()) {
    ContactRow& r = rows.rows.emplace_back();
    r.artifact_id = row.get<std::int64_t>(0);
    r.sent_at = internal::stored_time(row, 1);
    if (!row.is_null(2)) r.subject = rows.text.store(row.get_text_view(2));
    // With 10 addresses already stored, two senders and three recipients give from 10 to 12 and to
    // 12 to 15, ends exclusive. Cc addresses extend the same range as To, so both count as
    // recipients. An unreadable list adds nothing and leaves an empty range.
    r.from_begin = static_cast<std::uint32_t>(rows.addresses.size());
    append_contact_addresses(text(row, 3), rows);
    r.from_end = r.to_begin = static_cast<std::uint32_t>(rows.addresses.size());
    append_contact_addresses(text(row, 4), rows);
    append_contact_addresses(text(row, 5), rows);
    r.to_end = static_cast<std::uint32_t>(rows.addresses.size());
  }
  return rows;
}

std::vector<ContactRecord> read_contact_records(storage::Connection& conn, const MessageScope& scope,
                                                const std::string& account_key) {
  const internal::ContactRows rows = internal::read_contact_rows(conn, scope, account_key);
  std::vector<ContactRecord> records;
  records.reserve(rows.rows.size());
  auto list = [&](std::uint32_t begin, std::uint32_t end) {
    std::vector<ContactAddress> out;
    for (const internal::ContactRowAddress& a : rows.list(begin, end)) {
      ContactAddress& entry = out.emplace_back();
      if (a.name) entry.name = std::string(*a.name);
      entry.address = std::string(a.address);
    }
    return out;
  };
  for (const internal::ContactRow& row : rows.rows) {
    ContactRecord& r = records.emplace_back();
    r.artifact_id = row.artifact_id;
    r.sent_at = row.sent_at;
    if (row.subject) r.subject = std::string(*row.subject);
    r.from_entries = list(row.from_begin, row.from_end);
    r.to_entries = list(row.to_begin, row.to_end);
  }
  return records;
}

ContactIndexService::ContactIndexService(storage::ArchiveDatabase& database, std::shared_ptr<const MessageScope> scope,
                                         std::function<std::set<std::string>()> own_addresses)
    : database_(database), scope_(std::move(scope)), own_addresses_(std::move(own_addresses)) {}

std::shared_ptr<const ContactIndexService::Cached> ContactIndexService::cached(const std::string& key) {
  std::lock_guard lock(cache_mutex_);
  auto it = cache_.find(key);
  return it == cache_.end() ? nullptr : it->second;
}

std::shared_ptr<const ContactIndex> ContactIndexService::get(std::optional<std::string_view> account) {
  const std::string key = account ? unicode::to_lower(unicode::python_trim(*account)) : std::string();
  const std::set<std::string> own = own_addresses_ ? own_addresses_() : std::set<std::string>{};
  // This short read ends before the rebuild lock is awaited, so a waiting thread holds no session
  // from it.
  ArchiveStamp seen;
  {
    auto session = database_.session();
    auto tx = session.begin_read();
    seen = read_archive_stamp(session);
  }
  // Own addresses get no entry in an index, so a change in that set outdates it even when the
  // stamp is equal.
  auto fresh = [&](const std::shared_ptr<const Cached>& c) { return c && c->stamp == seen && c->own == own; };
  if (auto c = cached(key); fresh(c)) return c->index;

  std::lock_guard lock(rebuild_mutex_);
  // A thread that waited here may find the index just built by the previous holder and skip its
  // own rebuild.
  if (auto c = cached(key); fresh(c)) return c->index;

  std::uint64_t resets_before;
  {
    std::lock_guard state(cache_mutex_);
    resets_before = resets_;
  }
  ArchiveStamp stamp;
  internal::ContactRows rows;
  {
    auto session = database_.session();
    auto tx = session.begin_read();
    // The stamp is read again in the transaction that reads the rows, so it describes exactly
    // those rows; mail may have arrived since the first look.
    stamp = read_archive_stamp(session);
    rows = internal::read_contact_rows(session, *scope_, key, static_cast<std::size_t>(stamp.artifact_count));
  }
  auto index = std::make_shared<const ContactIndex>(internal::build_contacts(rows, own));
  {
    std::lock_guard state(cache_mutex_);
    // If reset() ran since the count was taken, the index goes to this caller but is not cached.
    if (resets_ == resets_before) cache_[key] = std::make_shared<const Cached>(Cached{std::move(stamp), own, index});
  }
  log::get("analysis")->debug("contact index rebuilt: {} messages, {} contacts", rows.rows.size(),
                              index->entries().size());
  return index;
}

void ContactIndexService::reset() {
  std::lock_guard state(cache_mutex_);
  ++resets_;
  cache_.clear();
}

}  // namespace brevant::analysis
