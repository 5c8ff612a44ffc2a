/*
 * Builds a ready archive for sync tests and reads back the rows that a sync leaves behind. The
 * constructor creates the schema, service() ties a sync service to the same database, clock and
 * locks, and the readers then query that database. Each reader opens its own session for one call,
 * so it holds no connection between checks.
 */
#include "sync_fixture.h"

#include "storage/sqlite.h"

namespace brevant::test {

SyncArchive::SyncArchive()
    : database((dir / "archive.db").string()),
      blobs(dir / "blobs"),
      clock(*parse_iso("2026-06-15T12:00:00+00:00")),
      archive(database, blobs, nullptr, clock) {
  // The readers query tables that exist only once this has run.
  database.initialize();
}

std::unique_ptr<remote::MailboxSyncService> SyncArchive::service(remote::RemoteArchiveClient& client,
                                                                 remote::MailboxSyncOptions options) {
  // A mutex can't be copied, so services made from one fixture contend for the same two locks.
  return std::make_unique<remote::MailboxSyncService>(database, archive, client, write_lock, activity_lock,
                                                      std::move(options), clock);
}

std::int64_t SyncArchive::count(storage::SqlText sql) {
  auto session = database.session();
  // A query that yields no row gives -1, which a test can't mistake for a real count of 0.
  return session.scalar<std::int64_t>(sql).value_or(-1);
}

RunRow SyncArchive::run(std::int64_t run_id) {
  auto session = database.session();
  auto stmt = session.prepare("SELECT status, start_uid, end_uid, fetched_count, error_message FROM sync_runs WHERE id = ?");
  stmt.bind_all(run_id);
  RunRow r;
  // An unknown id gives a default RunRow: empty status, zero numbers, no error message.
  if (!stmt.step()) return r;
  r.status = stmt.row().get<std::string>(0);
  r.start_uid = stmt.row().get<std::int64_t>(1);
  r.end_uid = stmt.row().get<std::int64_t>(2);
  r.fetched_count = stmt.row().get<std::int64_t>(3);
  r.error_message = stmt.row().get<std::optional<std::string>>(4);
  return r;
}

std::optional<EpochRow> SyncArchive::epoch(const std::string& mailbox, const std::string& uid_validity) {
  auto session = database.session();
  auto stmt = session.prepare(
      "SELECT p.status, p.last_fetched_uid, p.baseline_done, p.ended_at IS NOT NULL FROM mailbox_epochs p\n"
      "JOIN mailboxes m ON m.id = p.mailbox_id WHERE m.remote_name = ? AND p.uid_validity = ?");
  stmt.bind_all(mailbox, uid_validity);
  if (!stmt.step()) return std::nullopt;
  EpochRow e;
  e.status = stmt.row().get<std::string>(0);
  e.last_fetched_uid = stmt.row().get<std::int64_t>(1);
  e.baseline_done = stmt.row().get<bool>(2);
  e.ended = stmt.row().get<bool>(3);
  return e;
}

// Both the epoch and the entry must be active: three active entries in an epoch of another status
// count as 0. An unknown mailbox also gives 0, since COUNT(*) returns a row even when nothing
// matches.
std::int64_t SyncArchive::active_entries(const std::string& mailbox) {
  auto session = database.session();
  return session
      .scalar<std::int64_t>(
          "SELECT COUNT(*) FROM mailbox_entries e JOIN mailbox_epochs p ON p.id = e.epoch_id\n"
          "JOIN mailboxes m ON m.id = p.mailbox_id\n"
          "WHERE m.remote_name = ? AND p.status = 'active' AND e.remote_state = 'active'",
          mailbox)
      .value_or(-1);
}

}  // namespace brevant::test
