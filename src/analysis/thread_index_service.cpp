#include "analysis/thread_index_service.h"

#include "utils/json.h"
#include "utils/log.h"
#include "utils/unicode.h"

namespace brevant::analysis {

namespace {

std::string normalize_address(std::string_view text) {
  std::string trimmed = unicode::python_trim(text);
  return unicode::is_ascii(trimmed) ? unicode::ascii_lower(trimmed) : unicode::to_lower(trimmed);
}

std::vector<std::string> references_from_json(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_array()) return out;
  for (const auto& item : *doc) {
    if (item.is_string() && !item.get_ref<const std::string&>().empty()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::string> addresses_from_json(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_array()) return out;
  for (const auto& item : *doc) {
    if (!item.is_object()) continue;
    auto it = item.find("address");
    if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    out.push_back(normalize_address(it->get_ref<const std::string&>()));
  }
  return out;
}

}  // namespace

std::vector<ThreadRecord> read_thread_records(storage::Connection& conn, const MessageScope& scope) {
  // Accounts of a message: active locations in active epochs outside the
  // transient mailboxes, and the sending draft's account of any send attempt
  // that produced it.
  storage::Sql sql(
      "SELECT m.id, m.rfc_message_id, m.reply_to, m.references_json, m.subject, m.from_json, m.to_json,"
      " m.sent_at, acc.email_address FROM message_artifacts AS m"
      " LEFT JOIN ("
      "SELECT e.artifact_id AS artifact_id, a.email_address AS email_address FROM mailbox_entries AS e"
      " JOIN mailbox_epochs AS ep ON ep.id = e.epoch_id"
      " JOIN mailboxes AS mb ON mb.id = ep.mailbox_id"
      " JOIN accounts AS a ON a.id = mb.account_id"
      " WHERE e.remote_state = 'active' AND ep.status = 'active'"
      " AND mb.role NOT IN ('drafts', 'trash', 'junk')"
      " UNION "
      "SELECT sa.artifact_id, a.email_address FROM send_attempts AS sa"
      " JOIN draft_versions AS dv ON dv.id = sa.draft_version_id"
      " JOIN drafts AS d ON d.id = dv.draft_id"
      " JOIN accounts AS a ON a.id = d.account_id"
      " WHERE sa.artifact_id IS NOT NULL"
      ") AS acc ON acc.artifact_id = m.id WHERE ");
  sql << scope.not_transient_only() << " ORDER BY m.id, acc.email_address";
  auto stmt = conn.prepare(sql);

  std::vector<ThreadRecord> records;
  std::int64_t previous_id = 0;
  for (const auto& row : stmt.rows()) {
    const std::int64_t id = row.get<std::int64_t>(0);
    std::string account = normalize_address(row.get<std::optional<std::string>>(8).value_or(""));
    // Two stored spellings of one address are one account.
    if (id == previous_id && !records.empty() && records.back().account == account) continue;
    if (id == previous_id && !records.empty()) {
      ThreadRecord copy = records.back();
      copy.account = std::move(account);
      records.push_back(std::move(copy));
      continue;
    }
    previous_id = id;
    ThreadRecord r;
    r.artifact_id = id;
    r.message_id = row.get<std::optional<std::string>>(1);
    r.reply_to = row.get<std::optional<std::string>>(2);
    r.references = references_from_json(row.get<std::optional<std::string>>(3));
    r.subject = row.get<std::optional<std::string>>(4);
    r.from_addresses = addresses_from_json(row.get<std::optional<std::string>>(5));
    r.to_addresses = addresses_from_json(row.get<std::optional<std::string>>(6));
    r.sent_at = row.get<std::optional<UtcTime>>(7);
    r.account = std::move(account);
    records.push_back(std::move(r));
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
