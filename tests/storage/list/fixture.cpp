/*
 * Builds small mail archives in a temporary directory so the list tests can query real rows.
 * Messages, mailboxes, locations and send attempts are separate rows that a test joins by passing
 * ids along: a mailbox call yields an epoch id, an added message yields an artifact id, and
 * placing links the two. The writes share one connection and two counters, which keep digests and
 * uids distinct within an archive.
 */
#include "fixture.h"

#include <cstdio>

#include "utils/json.h"

namespace brevant::storage::list_test {

std::string address_json(const std::vector<Addr>& list) {
  json::Json out = json::Json::array();
  for (const auto& a : list) out.push_back(json::Json{{"name", a.name}, {"address", a.address}});
  return json::dump_stored(out);
}

UtcTime at(int day, int second) {
  // Times count from one fixed instant, so at(1) is 86400 seconds after at(0). The day is widened
  // to 64 bits before the multiplication.
  return from_unix_seconds(std::int64_t{1700000000} + std::int64_t{day} * 86400 + second);
}

Archive::Archive()
    : db_((dir_.path() / "archive.sqlite3").string()), conn_([this]() -> Connection {
        // Members are built in declaration order, so dir_ and db_ exist by now; initialize() must
        // run before the session that conn_ keeps is taken.
        db_.initialize();
        return db_.session();
      }()) {
  conn_.exec("PRAGMA synchronous=OFF");
}

Id Archive::add(const Msg& msg) {
  ++seed_;
  char digest[65];
  // The counter fills 64 hex digits, so the first message gets 63 zeros and a 1, and no two
  // messages share a digest.
  std::snprintf(digest, sizeof digest, "%064x", seed_);
  Id blob = insert_blob(conn_, Blob{.sha256 = digest, .relative_key = std::string("sha256/") + digest, .size = 10});
  MessageArtifact a;
  a.raw_blob_id = blob;
  a.raw_sha256 = digest;
  a.subject = msg.subject;
  a.from_json = address_json(msg.from);
  a.to_json = address_json(msg.to);
  a.cc_json = address_json(msg.cc);
  a.sent_at = msg.sent_at;
  a.body_text = msg.body;
  a.parser_version = "5";
  return insert_artifact(conn_, a);
}

Id Archive::mailbox(const std::string& account, const std::string& role, const std::string& name) {
  // An address seen before reuses its account row, so several mailboxes can belong to one account.
  auto existing = conn_.scalar<Id>("SELECT id FROM accounts WHERE email_address = ?", account);
  Id account_id = existing ? *existing : insert_account(conn_, Account{.email_address = account});
  Id mailbox_id = insert_mailbox(conn_, Mailbox{.account_id = account_id,
                                                .remote_name = name.empty() ? role : name, .role = role});
  return insert_epoch(conn_, MailboxEpoch{.mailbox_id = mailbox_id, .uid_validity = "1"});
}

void Archive::place(Id epoch, Id artifact) {
  insert_entry(conn_, MailboxEntry{.epoch_id = epoch, .imap_uid = ++uid_, .artifact_id = artifact});
}

void Archive::state(Id artifact, bool read, bool starred, bool hidden) {
  insert_local_state(conn_, LocalMessageState{.artifact_id = artifact, .is_read = read, .is_starred = starred,
                                              .is_hidden = hidden});
}

void Archive::send_attempt(const std::string& account, Id artifact, const std::string& status) {
  auto existing = conn_.scalar<Id>("SELECT id FROM accounts WHERE email_address = ?", account);
  Id account_id = existing ? *existing : insert_account(conn_, Account{.email_address = account});
  conn_.execute(
      "INSERT INTO drafts (account_id, to_json, cc_json, bcc_json, subject, body_text, status, current_version) "
      "VALUES (?, '[]', '[]', '[]', 's', 'b', 'sent', 1)",
      account_id);
  Id draft = conn_.last_insert_rowid();
  conn_.execute(
      "INSERT INTO draft_versions (draft_id, version, to_json, cc_json, bcc_json, subject, body_text, frozen_at) "
      "VALUES (?, 1, '[]', '[]', '[]', 's', 'b', '2024-01-01 00:00:00.000000')",
      draft);
  Id version = conn_.last_insert_rowid();
  // Each call creates its own draft and version, so repeated sends of one message get different
  // keys: version 2 gives "k2" and "k2@local".
  std::string key = "k" + std::to_string(version);
  conn_.execute(
      "INSERT INTO send_attempts (draft_version_id, artifact_id, idempotency_key, client_message_id, message_date, "
      "envelope_recipients_json, status, sent_copy_status) VALUES (?, ?, ?, ?, '2024-01-01 00:00:00.000000', '[]', ?, "
      "'pending')",
      version, artifact, key, key + "@local", status);
}

}  // namespace brevant::storage::list_test
