/*
 * Reads one stored message and what hangs off it: MIME parts, raw blob, newest send attempt, local
 * flags, folder roles and the accounts it belongs to. Every statement is a SELECT. Where a
 * function takes an account, get_artifact and its siblings add in_view's condition to the lookup,
 * so a message outside that account's view gives the same empty answer as one that does not exist.
 * load_message_detail makes that check first and then gathers the rest through the smaller
 * readers. The column lists and the read_ functions are pairs tied by position, and joined rows
 * are decoded by giving each reader the offset where its columns start.
 */
#include "storage/message_detail.h"

#include <algorithm>
#include <set>

#include "storage/database.h"
#include "storage/mail_list.h"
#include "storage/writers.h"
#include "utils/unicode.h"

namespace brevant::storage {

namespace {

// Order matters: read_part reads by position, so a column added, removed or moved here must change
// there too, and in kPartColumnCount.
constexpr SqlText kPartColumns =
    "p.id, p.artifact_id, p.part_path, p.parent_part_path, p.content_type, p.charset, p.disposition, p.filename, "
    "p.content_id, p.transfer_encoding, p.encoded_size, p.decoded_size, p.decoded_sha256, p.is_attachment, "
    "p.cache_blob_id";
// Offset of whatever follows the part columns in a joined row; part_source would decode the wrong
// columns if it differed from the list's length.
constexpr int kPartColumnCount = 15;

// `c` is the index of p.id in the row: 0 when the parts stand alone, higher when other columns are
// selected before them.
MimePart read_part(const Row& row, int c = 0) {
  MimePart p;
  p.id = row.get<Id>(c + 0);
  p.artifact_id = row.get<Id>(c + 1);
  p.part_path = row.get<std::string>(c + 2);
  p.parent_part_path = row.get<OptText>(c + 3);
  p.content_type = row.get<std::string>(c + 4);
  p.charset = row.get<OptText>(c + 5);
  p.disposition = row.get<OptText>(c + 6);
  p.filename = row.get<OptText>(c + 7);
  p.content_id = row.get<OptText>(c + 8);
  p.transfer_encoding = row.get<OptText>(c + 9);
  p.encoded_size = row.get<std::optional<std::int64_t>>(c + 10);
  p.decoded_size = row.get<std::optional<std::int64_t>>(c + 11);
  p.decoded_sha256 = row.get<OptText>(c + 12);
  p.is_attachment = row.get<bool>(c + 13);
  p.cache_blob_id = row.get<std::optional<Id>>(c + 14);
  return p;
}

constexpr SqlText kBlobColumns = "b.id, b.sha256, b.relative_key, b.size, b.state, b.created_at, b.verified_at";

// Fills Blob by position, so kBlobColumns, these offsets and the order of Blob's fields have to
// agree.
Blob read_blob(const Row& row, int c = 0) {
  return Blob{row.get<Id>(c + 0),           row.get<std::string>(c + 1), row.get<std::string>(c + 2),
              row.get<std::int64_t>(c + 3), row.get<std::string>(c + 4), row.get<OptTime>(c + 5),
              row.get<OptTime>(c + 6)};
}

constexpr SqlText kAttemptColumns =
    "sa.id, sa.draft_version_id, sa.artifact_id, sa.idempotency_key, sa.client_message_id, sa.message_date, "
    "sa.envelope_recipients_json, sa.status, sa.sent_copy_status, sa.smtp_response, sa.error_message, "
    "sa.started_at, sa.accepted_at, sa.completed_at, sa.created_at";

// Takes no offset, so the attempt columns must come first in the SELECT. artifact_id and the four
// times after message_date may be null.
SendAttempt read_attempt(const Row& row) {
  SendAttempt s;
  s.id = row.get<Id>(0);
  s.draft_version_id = row.get<Id>(1);
  s.artifact_id = row.get<std::optional<Id>>(2);
  s.idempotency_key = row.get<std::string>(3);
  s.client_message_id = row.get<std::string>(4);
  s.message_date = row.get<UtcTime>(5);
  s.envelope_recipients_json = row.get<std::string>(6);
  s.status = row.get<std::string>(7);
  s.sent_copy_status = row.get<std::string>(8);
  s.smtp_response = row.get<OptText>(9);
  s.error_message = row.get<OptText>(10);
  s.started_at = row.get<OptTime>(11);
  s.accepted_at = row.get<OptTime>(12);
  s.completed_at = row.get<OptTime>(13);
  s.created_at = row.get<OptTime>(14);
  return s;
}

// Trims first, then lowers case, so " AbC " becomes "abc". Account filters compare the result with
// the stored email_address by plain equality.
std::string normalized(std::string_view address) { return unicode::to_lower(unicode::python_trim(address)); }

// The detail form of an account's view: transient mailboxes count.
Condition in_view(const OptAccount& account) {
  // No account means no restriction at all. The condition refers to the message as `m`, so each
  // statement using it must give message_artifacts that alias.
  if (!account) return Condition::always_true();
  return account_scoped_criteria(normalized(*account), /*include_transient=*/true);
}

// Active locations of artifact ?, mailbox alias mb, account alias a.
constexpr SqlText kActiveLocations =
    " FROM mailbox_entries e JOIN mailbox_epochs ep ON ep.id = e.epoch_id "
    "JOIN mailboxes mb ON mb.id = ep.mailbox_id JOIN accounts a ON a.id = mb.account_id "
    "WHERE e.artifact_id = ? AND e.remote_state = 'active' AND ep.status = 'active'";

}  // namespace

// Bound values follow the order of the SQL text: the id is bound before the view condition adds
// its own.
std::optional<MessageArtifact> get_artifact(Session& session, Id artifact_id, const OptAccount& account) {
  Sql sql("SELECT ");
  sql << kArtifactColumns << " FROM message_artifacts m WHERE m.id = ";
  sql.bind(artifact_id);
  sql << " AND " << in_view(account);
  auto stmt = session.prepare(sql);
  if (!stmt.step()) return std::nullopt;
  return artifact_from_row(stmt.row());
}

// Same test as get_artifact without reading the message's columns; false covers both an unknown id
// and a message outside the account's view.
bool artifact_in_scope(Session& session, Id artifact_id, const std::string& account) {
  Sql sql("SELECT 1 FROM message_artifacts m WHERE m.id = ");
  sql.bind(artifact_id);
  sql << " AND " << in_view(account);
  return session.scalar<std::int64_t>(sql).has_value();
}

// A part has no scope of its own: it is in view exactly when the message that owns it is.
bool part_in_scope(Session& session, Id part_id, const std::string& account) {
  Sql sql("SELECT 1 FROM mime_parts p JOIN message_artifacts m ON m.id = p.artifact_id WHERE p.id = ");
  sql.bind(part_id);
  sql << " AND " << in_view(account);
  return session.scalar<std::int64_t>(sql).has_value();
}

// Results follow the order of the given ids. An id with no message is dropped by the join, so the
// result can be shorter than the input, and a repeated id is returned again: 7, 3, 7 gives three
// entries. No account view is applied.
std::vector<MessageArtifact> thread_member_artifacts(Session& session, std::span<const Id> artifact_ids) {
  std::vector<MessageArtifact> out;
  if (artifact_ids.empty()) return out;
  // One query; json_each's key is the position in the given list.
  Sql query("SELECT ");
  query << kArtifactColumns << " FROM json_each(";
  // The whole list travels as a single bound JSON value, so the statement text is the same for any
  // number of ids.
  query.bind(json_array_of(artifact_ids));
  query << ") j JOIN message_artifacts m ON m.id = j.value ORDER BY j.key";
  auto stmt = session.prepare(query);
  for (const Row& row : stmt.rows()) out.push_back(artifact_from_row(row));
  return out;
}

std::vector<MimePart> artifact_parts(Session& session, Id artifact_id) {
  Sql sql("SELECT ");
  sql << kPartColumns << " FROM mime_parts p WHERE p.artifact_id = ";
  sql.bind(artifact_id);
  // The id breaks ties between equal paths, which keeps the order stable from one call to the
  // next.
  sql << " ORDER BY p.part_path, p.id";
  auto stmt = session.prepare(sql);
  std::vector<MimePart> out;
  for (const Row& row : stmt.rows()) out.push_back(read_part(row));
  return out;
}

std::optional<SendAttempt> latest_send_attempt(Session& session, Id artifact_id, const OptAccount& account) {
  Sql sql("SELECT ");
  sql << kAttemptColumns;
  if (account) {
    // The account is the owner of the draft that was sent, not a mailbox holding the message. A
    // message visible to an account but sent from another one therefore has no attempt here.
    sql << " FROM send_attempts sa JOIN draft_versions dv ON dv.id = sa.draft_version_id "
           "JOIN drafts d ON d.id = dv.draft_id JOIN accounts da ON da.id = d.account_id "
           "WHERE sa.artifact_id = ";
    sql.bind(artifact_id);
    sql << " AND da.email_address = ";
    sql.bind(normalized(*account));
  } else {
    sql << " FROM send_attempts sa WHERE sa.artifact_id = ";
    sql.bind(artifact_id);
  }
  // The highest id counts as the latest; the attempt's own times play no part.
  sql << " ORDER BY sa.id DESC LIMIT 1";
  auto stmt = session.prepare(sql);
  if (!stmt.step()) return std::nullopt;
  return read_attempt(stmt.row());
}

std::vector<std::string> active_mailbox_roles(Session& session, Id artifact_id, const OptAccount& account) {
  // DISTINCT folds several folders with one role into a single entry. There is no ORDER BY, so
  // callers cannot rely on the order of the roles.
  Sql sql("SELECT DISTINCT mb.role");
  sql << Sql(kActiveLocations, {artifact_id});
  if (account) {
    sql << " AND a.email_address = ";
    sql.bind(normalized(*account));
  }
  auto stmt = session.prepare(sql);
  std::vector<std::string> out;
  for (const Row& row : stmt.rows()) out.push_back(row.get<std::string>(0));
  return out;
}

// Joins two sources: accounts with an active copy, and accounts whose draft was sent as this
// message, even if no copy is active. Found in b and c and sent from a, it yields a, b, c; the set
// makes the result sorted.
std::vector<std::string> artifact_account_candidates(Session& session, Id artifact_id) {
  Sql sql("SELECT a.email_address");
  sql << Sql(kActiveLocations, {artifact_id})
      << " UNION SELECT da.email_address FROM send_attempts sa "
         "JOIN draft_versions dv ON dv.id = sa.draft_version_id JOIN drafts d ON d.id = dv.draft_id "
         "JOIN accounts da ON da.id = d.account_id WHERE sa.artifact_id = ";
  // Second use of the id: the first placeholder sits inside kActiveLocations, this one in the send
  // half of the UNION.
  sql.bind(artifact_id);
  auto stmt = session.prepare(sql);
  std::set<std::string> found;
  for (const Row& row : stmt.rows()) found.insert(row.get<std::string>(0));
  return {found.begin(), found.end()};
}

std::optional<MessageDetail> load_message_detail(Session& session, Id artifact_id, const OptAccount& account) {
  // The gate for everything below: artifact_parts applies no view itself, so it must not run
  // before this has succeeded.
  auto artifact = get_artifact(session, artifact_id, account);
  if (!artifact) return std::nullopt;
  MessageDetail d;
  d.artifact = std::move(*artifact);
  d.parts = artifact_parts(session, artifact_id);
  d.outbound = latest_send_attempt(session, artifact_id, account);
  {
    auto stmt = session.prepare(
        "SELECT artifact_id, is_read, is_starred, is_hidden, updated_at FROM local_message_states "
        "WHERE artifact_id = ?");
    stmt.bind_all(artifact_id);
    // Without a row for this message, local_state keeps its default value.
    if (stmt.step()) {
      Row r = stmt.row();
      d.local_state = LocalMessageState{r.get<Id>(0), r.get<bool>(1), r.get<bool>(2), r.get<bool>(3),
                                        r.get<OptTime>(4)};
    }
  }
  d.mailbox_roles = active_mailbox_roles(session, artifact_id, account);
  if (account) {
    // With an account given the answer is already known, so the candidates are just that account
    // and no lookup runs.
    d.account_candidates = {normalized(*account)};
  } else {
    d.account_candidates = artifact_account_candidates(session, artifact_id);
  }
  return d;
}

std::optional<std::pair<MessageArtifact, std::vector<MimePart>>> load_artifact_with_parts(Session& session,
                                                                                       Id artifact_id,
                                                                                       const OptAccount& account) {
  auto artifact = get_artifact(session, artifact_id, account);
  if (!artifact) return std::nullopt;
  auto parts = artifact_parts(session, artifact_id);
  return std::make_pair(std::move(*artifact), std::move(parts));
}

std::optional<std::pair<MessageArtifact, Blob>> raw_message_row(Session& session, Id artifact_id,
                                                                const OptAccount& account) {
  Sql sql("SELECT ");
  sql << kArtifactColumns << ", " << kBlobColumns
      << " FROM message_artifacts m JOIN blobs b ON b.id = m.raw_blob_id WHERE m.id = ";
  sql.bind(artifact_id);
  sql << " AND " << in_view(account);
  auto stmt = session.prepare(sql);
  if (!stmt.step()) return std::nullopt;
  Row row = stmt.row();
  // The blob columns start right after the message columns, hence the offset kArtifactColumnCount.
  return std::make_pair(artifact_from_row(row), read_blob(row, kArtifactColumnCount));
}

std::optional<RetiredArtifact> retired_artifact(Session& session, Id artifact_id) {
  // Two kinds of nothing are kept apart: no row means the id was never retired, while a row whose
  // inner SELECT is null means it was retired but no message now has the same raw hash.
  const auto kept = session.scalar<std::optional<Id>>(
      "SELECT (SELECT m.id FROM message_artifacts m WHERE m.raw_sha256 = r.raw_sha256)"
      " FROM retired_artifact_ids r WHERE r.artifact_id = ?",
      artifact_id);
  if (!kept) return std::nullopt;
  return RetiredArtifact{*kept};
}

// Takes no account and applies no view; part_in_scope is the separate test for that.
std::optional<PartSource> part_source(Session& session, Id part_id) {
  Sql sql("SELECT ");
  sql << kPartColumns << ", " << kArtifactColumns << ", " << kBlobColumns
      << " FROM mime_parts p JOIN message_artifacts m ON m.id = p.artifact_id "
         "JOIN blobs b ON b.id = m.raw_blob_id WHERE p.id = ";
  sql.bind(part_id);
  auto stmt = session.prepare(sql);
  if (!stmt.step()) return std::nullopt;
  Row row = stmt.row();
  // Three readers share one row: the part at 0, the message at 15, the blob at 15 plus
  // kArtifactColumnCount.
  return PartSource{read_part(row), artifact_from_row(row, kPartColumnCount),
                    read_blob(row, kPartColumnCount + kArtifactColumnCount)};
}

// The address is bound as given, without normalized(), so it should already be in the stored form.
bool account_email_exists(ArchiveDatabase& database, const std::string& address) {
  Session session = database.session();
  return session.scalar<std::int64_t>("SELECT 1 FROM accounts WHERE email_address = ? LIMIT 1", address)
      .has_value();
}

std::map<Id, std::string> account_emails_by_ids(ArchiveDatabase& database, std::span<const Id> account_ids) {
  std::map<Id, std::string> out;
  std::vector<Id> unique;
  std::set<Id> seen;
  for (Id id : account_ids) {
    // Keeps the first occurrence of each id: 4, 9, 4 becomes 4, 9.
    if (seen.insert(id).second) unique.push_back(id);
  }
  // Returns before a session is opened or an IN list is built from nothing.
  if (unique.empty()) return out;
  Session session = database.session();
  Sql sql("SELECT id, email_address FROM accounts WHERE ");
  sql << Condition::in_list("id", unique);
  auto stmt = session.prepare(sql);
  // Ids without an account are simply absent from the map, so look them up with find rather than
  // assume an entry.
  for (const Row& row : stmt.rows()) out.emplace(row.get<Id>(0), row.get<std::string>(1));
  return out;
}

}  // namespace brevant::storage
