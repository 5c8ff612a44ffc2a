/*
 * Builds small archives in a temporary directory for tests to read. The ids chain the calls:
 * mailbox returns an epoch id, place puts a message into that epoch and returns an entry id, and
 * vanish takes that entry. sent_by needs only an account address and a message. Each method opens
 * its own session, and two counters supply unique digests and uids.
 */
#include "archive_fixture.h"

#include <cstdio>

namespace brevant::analysis::test_support {

using storage::Id;

// dir_ is declared before db_, so the directory exists when the path is formed and outlives the
// database object.
Archive::Archive()
    : db_(std::make_unique<storage::ArchiveDatabase>((dir_ / "archive.sqlite3").string())),
      scope_(list_filter_scope()) {
  db_->initialize();
}

// Finds or creates, so repeated calls with one address give one account and tests need no separate
// setup step.
Id Archive::account_id(const std::string& address) {
  auto conn = db_->session();
  if (auto id = conn.scalar<Id>("SELECT id FROM accounts WHERE email_address = ?", address)) return *id;
  return storage::insert_account(conn, storage::Account{.email_address = address});
}

Id Archive::mailbox(const std::string& account, const std::string& name, const std::string& role) {
  Id acc = account_id(account);
  auto conn = db_->session();
  Id mb = storage::insert_mailbox(conn, storage::Mailbox{.account_id = acc, .remote_name = name, .role = role});
  // The epoch id is returned, not the mailbox id, because place() works on epochs and finds the
  // mailbox from there.
  return storage::insert_epoch(conn, storage::MailboxEpoch{.mailbox_id = mb, .uid_validity = "1"});
}

// Fills in the blob id, digest and parser version over whatever the caller set; the other fields
// are stored as given.
Id Archive::message(storage::MessageArtifact fields) {
  auto conn = db_->session();
  char digest[65];
  // 64 hex digits and the final zero byte fill the 65 characters. The digest is a padded counter,
  // not a hash: the first message gets 63 zeros and a 1, in every new archive alike.
  std::snprintf(digest, sizeof digest, "%064x", ++seed_);
  // The blob comes first, since the message refers to its id. Only the row is written here, no
  // file.
  Id blob = storage::insert_blob(conn, storage::Blob{.sha256 = digest, .relative_key = std::string("sha256/") + digest,
                                                     .size = 100});
  fields.raw_blob_id = blob;
  fields.raw_sha256 = digest;
  fields.parser_version = "5";
  return storage::insert_artifact(conn, fields);
}

Id Archive::place(Id epoch, Id artifact) {
  // The entry and its event are written in one transaction, so neither exists without the other.
  auto conn = db_->session();
  auto tx = conn.begin_write();
  // The epoch has to exist; the empty result of a failed lookup must not be dereferenced.
  Id mailbox = *conn.scalar<Id>("SELECT mailbox_id FROM mailbox_epochs WHERE id = ?", epoch);
  // Counts on across all epochs, so no uid repeats within an archive.
  const std::int64_t uid = ++uid_;
  Id entry = storage::insert_entry(conn, storage::MailboxEntry{.epoch_id = epoch, .imap_uid = uid, .artifact_id = artifact});
  storage::insert_location_event(conn, storage::LocationEvent{.artifact_id = artifact, .mailbox_id = mailbox,
                                                              .epoch_id = epoch, .imap_uid = uid, .kind = "appeared",
                                                              .source = "sync"});
  tx.commit();
  return entry;
}

void Archive::vanish(Id entry) {
  auto conn = db_->session();
  auto tx = conn.begin_write();
  auto e = storage::find_entry(conn, entry);
  Id mailbox = *conn.scalar<Id>("SELECT mailbox_id FROM mailbox_epochs WHERE id = ?", e->epoch_id);
  // The row stays and only its state changes. The event below repeats the entry's epoch and uid
  // and so matches its "appeared" event.
  conn.execute("UPDATE mailbox_entries SET remote_state = 'gone' WHERE id = ?", entry);
  storage::insert_location_event(conn, storage::LocationEvent{.artifact_id = e->artifact_id, .mailbox_id = mailbox,
                                                              .epoch_id = e->epoch_id, .imap_uid = e->imap_uid,
                                                              .kind = "vanished", .source = "sync"});
  tx.commit();
}

// Writes the chain from account to draft, draft version and send attempt, each row needing the id
// of the one before.
void Archive::sent_by(const std::string& account, Id artifact) {
  Id acc = account_id(account);
  auto conn = db_->session();
  auto tx = conn.begin_write();
  Id draft = storage::Insert("drafts")
                 .set("account_id", acc)
                 .set("to_json", std::string("[]"))
                 .set("cc_json", std::string("[]"))
                 .set("bcc_json", std::string("[]"))
                 .set("subject", std::string("s"))
                 .set("body_text", std::string("b"))
                 .set("status", std::string("sent"))
                 .set("current_version", std::int64_t{1})
                 .run(conn);
  Id version = storage::Insert("draft_versions")
                   .set("draft_id", draft)
                   .set("version", std::int64_t{1})
                   .set("to_json", std::string("[]"))
                   .set("cc_json", std::string("[]"))
                   .set("bcc_json", std::string("[]"))
                   .set("subject", std::string("s"))
                   .set("body_text", std::string("b"))
                   .set("frozen_at", format_db_time(UtcTime{}))
                   .run(conn);
  // Messages 1 and 27 both give 64 times "b"; the id appended below is what keeps their keys
  // distinct.
  const std::string key(64, static_cast<char>('a' + (artifact % 26)));
  storage::Insert("send_attempts")
      .set("draft_version_id", version)
      .set("artifact_id", artifact)
      .set("idempotency_key", key + std::to_string(artifact))
      .set("client_message_id", "<sent" + std::to_string(artifact) + "@local>")
      .set("message_date", format_db_time(UtcTime{}))
      .set("envelope_recipients_json", std::string("[]"))
      .set("status", std::string("complete"))
      .set("sent_copy_status", std::string("local_only"))
      .run(conn);
  tx.commit();
}

// Names and addresses are put into the JSON unescaped, so they must hold no quotes or backslashes.
// An empty list gives "[]".
std::string address_list(std::initializer_list<std::pair<const char*, const char*>> items) {
  std::string out = "[";
  for (const auto& [name, address] : items) {
    // A length above 1 means that something follows the opening bracket, so a comma is due.
    if (out.size() > 1) out += ", ";
    out += std::string("{\"name\": \"") + name + "\", \"address\": \"" + address + "\"}";
  }
  return out + "]";
}

}  // namespace brevant::analysis::test_support
