/*
 * Fills a test archive with linked rows and builds archive files at older schema versions. The row
 * helpers hand ids on to one another: a location supplies the epoch and an artifact supplies its
 * id, and both must exist before an entry can join them. Building an older archive is separate: it
 * creates the current schema, then takes away what later versions added.
 */
#include "helpers.h"

#include <cstdio>

namespace brevant::storage::test_support {

Location add_location(Connection& conn, const std::string& address, const std::string& mailbox,
                      const std::string& role) {
  Location loc;
  // An address already present reuses its account, so two calls with one address and different
  // mailboxes give two mailboxes under one account. The mailbox and epoch are inserted on each
  // call.
  auto existing = conn.scalar<Id>("SELECT id FROM accounts WHERE email_address = ?", address);
  loc.account_id = existing ? *existing : insert_account(conn, Account{.email_address = address});
  loc.mailbox_id = insert_mailbox(conn, Mailbox{.account_id = loc.account_id, .remote_name = mailbox, .role = role});
  loc.epoch_id = insert_epoch(conn, MailboxEpoch{.mailbox_id = loc.mailbox_id, .uid_validity = "1"});
  return loc;
}

Id add_artifact(Connection& conn, int seed, MessageArtifact fields) {
  char digest[65];
  // Zero-padded hex fills all 64 digits, with the 65th byte for the terminator: seed 26 gives 62
  // zeros and then "1a". Repeating a seed repeats the digest.
  std::snprintf(digest, sizeof digest, "%064x", seed);
  Id blob = insert_blob(conn, Blob{.sha256 = digest,
                                   .relative_key = std::string("sha256/") + digest,
                                   .size = 100 + seed});
  // These overwrite whatever the caller set, so the artifact matches the blob just inserted; a
  // parser version given by the caller is kept.
  fields.raw_blob_id = blob;
  fields.raw_sha256 = digest;
  if (fields.parser_version.empty()) fields.parser_version = "5";
  return insert_artifact(conn, fields);
}

Id add_entry(Connection& conn, Id epoch, Id artifact, std::int64_t uid, const std::string& flags) {
  return insert_entry(conn, MailboxEntry{.epoch_id = epoch, .imap_uid = uid, .artifact_id = artifact,
                                         .flags_json = flags});
}

// A query that yields no value gives -1, which can't be mistaken for a real count of zero.
std::int64_t count(Connection& conn, SqlText sql) { return conn.scalar<std::int64_t>(sql).value_or(-1); }

void make_archive_at_version(const std::filesystem::path& path, std::int64_t version) {
  auto conn = Connection::open(path);
  // SQLite ignores a foreign_keys change inside a transaction, so this must run before
  // begin_write.
  conn.exec("PRAGMA foreign_keys=ON; PRAGMA synchronous=OFF");
  auto tx = conn.begin_write();
  schema::create_all(conn);
  struct Later {
    std::int64_t since;
    SqlText drop;
  };
  static constexpr Later kLater[] = {
      {2, "ALTER TABLE drafts DROP COLUMN in_reply_to; ALTER TABLE drafts DROP COLUMN references_json;"
          "ALTER TABLE draft_versions DROP COLUMN in_reply_to;"
          "ALTER TABLE draft_versions DROP COLUMN references_json;"},
      {4, "ALTER TABLE mailbox_epochs DROP COLUMN baseline_done;"
          "DROP TABLE location_events; DROP TABLE notification_records;"},
      {5, "DROP TABLE blacklist_entries;"},
      {6, "ALTER TABLE message_artifacts DROP COLUMN reply_to_json;"},
      {7, "ALTER TABLE drafts DROP COLUMN signature_id; ALTER TABLE draft_versions DROP COLUMN signature_html;"
          "ALTER TABLE draft_versions DROP COLUMN signature_images_json;"},
      {8, "DROP TABLE group_chat_messages; DROP TABLE group_chats;"},
      {10, "ALTER TABLE drafts DROP COLUMN scheduled_at;"},
      {11, "ALTER TABLE drafts DROP COLUMN quote_text; ALTER TABLE draft_versions DROP COLUMN quote_text;"},
      {12, "ALTER TABLE drafts DROP COLUMN body_html; ALTER TABLE draft_versions DROP COLUMN body_html;"
           "ALTER TABLE draft_versions DROP COLUMN body_images_json;"},
      {13, "ALTER TABLE drafts DROP COLUMN quote_html; ALTER TABLE draft_versions DROP COLUMN quote_html;"},
      {14, "DROP TABLE cloud_attachments;"},
      {15, "ALTER TABLE draft_versions DROP COLUMN brand_footer;"},
      {16, "DROP TABLE push_devices;"},
      {17, "DROP TABLE retired_artifact_ids; ALTER TABLE mailboxes DROP COLUMN object_id;"},
      {18, "ALTER TABLE mailboxes DROP COLUMN remote_wire;"},
  };
  for (const auto& later : kLater) {
    // Version 12 keeps entry 12 and runs 13 to 18.
    if (later.since > version) conn.exec(later.drop);
  }
  // Only version 8 has the table without this column; below 8 the loop has already dropped
  // group_chats, and altering it would fail.
  if (version >= 8 && version < 9) {
    conn.exec("ALTER TABLE group_chats DROP COLUMN is_active");
  }
  // Shares the transaction with the drops, so the stored number and the tables change together.
  conn.execute("UPDATE archive_schema SET version = ? WHERE id = 1", version);
  tx.commit();
}

}  // namespace brevant::storage::test_support
