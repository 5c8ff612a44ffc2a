/*
 * Removes one mail account from an open database, then repeats the removal in the kept copies of
 * that database. The row removal works on a connection its caller supplies and neither begins nor
 * commits a transaction. The copies' purge opens each copy, begins a write transaction there and
 * runs the same removal, keeping the copy if the account was found. Nothing in the copies is final
 * until commit(); destroying the object before that rolls them back.
 */
#include "app/account_purge.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "storage/database_replacement.h"
#include "utils/log.h"

namespace brevant::app {

using storage::Id;

namespace {

// Reads column 0 of every row, so the query must select the id first. The list is complete before
// the caller deletes the rows it came from.
std::vector<Id> ids_of(storage::Statement& stmt) {
  std::vector<Id> out;
  for (const auto& row : stmt.rows()) out.push_back(row.get<Id>(0));
  return out;
}

}  // namespace

// The address is compared as given, so it must already be normalized. An unknown one returns with
// account_found false and nothing deleted.
PurgeRows purge_account_rows(storage::Connection& conn, std::string_view normalized_email,
                             const storage::WriteLockHeld&) {
  PurgeRows result;
  auto account_id = conn.scalar<Id>("SELECT id FROM accounts WHERE email_address = ?", std::string(normalized_email));
  if (!account_id) return result;
  result.account_found = true;
  const Id account = *account_id;

  // The account's locations and the messages they name.
  std::vector<Id> candidates = ids_of(conn.prepare(
                                            "SELECT DISTINCT e.artifact_id FROM mailbox_entries e"
                                            " JOIN mailbox_epochs ep ON ep.id = e.epoch_id"
                                            " JOIN mailboxes mb ON mb.id = ep.mailbox_id"
                                            " WHERE mb.account_id = ? ORDER BY e.artifact_id")
                                            .bind_all(account));
  // Goes before the entries, because the subselect finds these rows through them.
  conn.execute(
      "DELETE FROM remote_mutations WHERE source_entry_id IN (SELECT e.id FROM mailbox_entries e"
      " JOIN mailbox_epochs ep ON ep.id = e.epoch_id JOIN mailboxes mb ON mb.id = ep.mailbox_id"
      " WHERE mb.account_id = ?)",
      account);
  conn.execute(
      "DELETE FROM mailbox_entries WHERE id IN (SELECT e.id FROM mailbox_entries e"
      " JOIN mailbox_epochs ep ON ep.id = e.epoch_id JOIN mailboxes mb ON mb.id = ep.mailbox_id"
      " WHERE mb.account_id = ?)",
      account);

  // The drafts and their send history. The messages the sends archived
  // become candidates too: nothing of the account's would name them any more.
  std::vector<Id> sent = ids_of(conn.prepare(
                                      "SELECT DISTINCT sa.artifact_id FROM send_attempts sa"
                                      " JOIN draft_versions v ON v.id = sa.draft_version_id"
                                      " JOIN drafts d ON d.id = v.draft_id"
                                      " WHERE d.account_id = ? AND sa.artifact_id IS NOT NULL")
                                      .bind_all(account));
  candidates.insert(candidates.end(), sent.begin(), sent.end());
  // Read while the draft rows still exist. UNION drops a blob named by both a draft and a version,
  // and ?1 lets one bound value serve both halves.
  std::vector<Id> draft_blobs = ids_of(conn.prepare(
                                             "SELECT p.blob_id FROM draft_parts p JOIN drafts d ON d.id = p.draft_id"
                                             " WHERE d.account_id = ?1"
                                             " UNION SELECT vp.blob_id FROM draft_version_parts vp"
                                             " JOIN draft_versions v ON v.id = vp.version_id"
                                             " JOIN drafts d ON d.id = v.draft_id WHERE d.account_id = ?1")
                                             .bind_all(account));
  // Children go before parents from here to the drafts: each subselect reaches the account through
  // rows that a later statement deletes.
  conn.execute(
      "DELETE FROM send_attempts WHERE draft_version_id IN (SELECT v.id FROM draft_versions v"
      " JOIN drafts d ON d.id = v.draft_id WHERE d.account_id = ?)",
      account);
  conn.execute(
      "DELETE FROM draft_version_parts WHERE version_id IN (SELECT v.id FROM draft_versions v"
      " JOIN drafts d ON d.id = v.draft_id WHERE d.account_id = ?)",
      account);
  conn.execute("DELETE FROM draft_versions WHERE draft_id IN (SELECT id FROM drafts WHERE account_id = ?)", account);
  conn.execute("DELETE FROM draft_parts WHERE draft_id IN (SELECT id FROM drafts WHERE account_id = ?)", account);
  conn.execute("DELETE FROM drafts WHERE account_id = ?", account);

  // A message can be both in a mailbox and in the send history: {3, 7} followed by {7, 5} becomes
  // {3, 5, 7}.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // Asked after the account's entries and send attempts are gone, so its own rows cannot keep a
  // message.
  const auto orphans = archive::artifact_ids_without_locations(conn, candidates);
  result.removal = archive::delete_artifacts_rows(conn, orphans);
  for (auto& pair : archive::release_blobs(conn, draft_blobs)) {
    // A blob may come from both a message and a draft. If the removal lists blob 4 and the drafts
    // release 4 and 9, just 9 is added.
    const bool listed = std::any_of(result.removal.removable_blobs.begin(), result.removal.removable_blobs.end(),
                                    [&](const auto& p) { return p.first == pair.first; });
    if (!listed) result.removal.removable_blobs.push_back(std::move(pair));
  }

  conn.execute("DELETE FROM mailbox_epochs WHERE mailbox_id IN (SELECT id FROM mailboxes WHERE account_id = ?)",
               account);
  conn.execute("DELETE FROM mailboxes WHERE account_id = ?", account);
  conn.execute("DELETE FROM accounts WHERE id = ?", account);
  return result;
}

// tx is declared after conn and so destroyed first, which lets an open transaction roll back while
// its connection still exists.
struct KeptCopiesPurge::Copy {
  explicit Copy(storage::Connection c) : conn(std::move(c)) {}
  storage::Connection conn;
  std::optional<storage::Transaction> tx;
  std::string name;
};

// One failing copy makes the constructor throw, and the transactions already open in earlier
// copies roll back with it.
KeptCopiesPurge::KeptCopiesPurge(const std::filesystem::path& live_database, std::string_view normalized_email,
                                 const storage::WriteLockHeld& write_lock) {
  for (const auto& path : storage::kept_database_copies(live_database)) {
    try {
      auto copy = std::make_unique<Copy>(storage::Connection::open(path, {.create = false}));
      copy->name = path.filename().string();
      copy->conn.exec("PRAGMA foreign_keys=ON");
      // Makes SQLite overwrite deleted content with zeros instead of leaving it in free space.
      copy->conn.exec("PRAGMA secure_delete=ON");
      copy->tx.emplace(copy->conn.begin_write());
      PurgeRows rows = purge_account_rows(copy->conn, normalized_email, write_lock);
      if (!rows.account_found) continue;  // the transaction rolls back: nothing to do there
      // Row ids mean something only within their own copy, so just the keys are collected. A key
      // released by several copies appears once for each.
      for (auto& [id, key] : rows.removal.removable_blobs) released_.push_back(std::move(key));
      copies_.push_back(std::move(copy));
    } catch (const Error& e) {
      throw RuntimeError("无法从保留的数据库副本中清除该账户: " + path.filename().string() + ": " + e.message());
    }
  }
}

// Defined here because destroying the held copies needs the complete Copy type.
KeptCopiesPurge::~KeptCopiesPurge() = default;

// Every copy is committed before any index is touched, so a slow or failing merge cannot hold back
// a deletion.
void KeptCopiesPurge::commit() {
  for (auto& copy : copies_) {
    copy->tx->commit();
    copy->tx.reset();
  }
  for (auto& copy : copies_) {
    try {
      // Deleted rows leave their terms in the index's segments until they
      // are merged: merge them now.
      if (copy->conn.scalar<std::int64_t>("SELECT 1 FROM sqlite_master WHERE name = 'message_fts'")) {
        copy->conn.exec("INSERT INTO message_fts(message_fts) VALUES('optimize')");
      }
    } catch (const Error& e) {
      // Only logged: the rows are already committed by now, and the remaining copies still get
      // their turn.
      log::get("app.purge")->warn("保留的数据库副本 {} 的全文索引未能整理: {}", copy->name, e.message());
    }
  }
}

}  // namespace brevant::app
