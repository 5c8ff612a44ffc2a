/*
 * Holds the schema as constant data: each entry pairs a table's name with the SQL text that
 * creates the table and the text that creates its further indexes. Nothing here runs SQL; a caller
 * walks the array and executes the texts. The tables hang together through foreign keys: blobs
 * hold stored content, message_artifacts refer to them, accounts lead through mailboxes and epochs
 * to mailbox entries, and drafts lead through frozen versions to send attempts. SQLite enforces
 * these links, and their ON DELETE rules, just on connections that have foreign key enforcement
 * switched on.
 */
#pragma once
// Table definitions of the current schema. Each entry creates one table and
// its indexes; tables that migrations create use the same text.
#include <string_view>

#include "storage/value.h"

namespace brevant::storage::ddl {

// One entry of the schema, filled by position in the order name, create, indexes. The last two
// fields share a type, so swapping them still compiles and shows up no earlier than when the SQL
// runs. The entries are string literals, which live as long as the program, so a view of a name
// stays valid and nobody has to free or copy it. A field added here has to be placed after the
// existing ones, or each initializer in the array shifts by one.
struct TableDef {
  // Repeats the table name that stands in the create text; the compiler does not compare the two,
  // so a rename has to change both, along with the index texts and the REFERENCES clauses of other
  // tables. The commit watch in list_cache.cpp also knows tables and some columns by name. A write
  // to a table in none of its lists spoils the watch, so that commit records no step and lists
  // kept from before it cannot be carried over it. A new table that list conditions do not read
  // therefore belongs in kUnreadTables there.
  std::string_view name;
  // A single CREATE TABLE statement without a closing semicolon, so joining it to the index text
  // needs a separator. In SQLite the declared types give an affinity, not a limit: VARCHAR(64)
  // does not refuse 65 characters, and a length rule has to be kept by the writer. An id declared
  // INTEGER with PRIMARY KEY (id) is the row id itself, so an insert that leaves it out gets a
  // number assigned. The CURRENT_TIMESTAMP defaults give UTC text to the second, such as
  // 2024-01-31 08:15:00.
  SqlText create;
  // Index statements separated by semicolons: message_artifacts has three in one string, so the
  // text must go to something that runs a whole script, as sqlite3_prepare compiles just the first
  // statement of what it is given. It has to run after the create text, since an index needs its
  // table. An empty text does not mean a table without indexes: SQLite builds one by itself for
  // each UNIQUE constraint, so a lookup in blobs by sha256 is indexed although its entry lists
  // nothing.
  SqlText indexes;  // may be empty
};

// Tables stand after the ones they refer to, so running the entries from first to last creates
// parents before children; keep that order when adding one. The delete rules work together:
// removing an account cascades to its mailboxes, epochs and entries and to its drafts and their
// versions, but a send attempt restricts the deletion of its draft version, so with enforcement
// on, one such attempt makes the whole account deletion fail. Likewise a blob cannot go while a
// message or draft part names it, whereas a mime part's cache_blob_id is merely set to null.
inline constexpr TableDef kTables[] = {
    {"archive_schema",
     "CREATE TABLE archive_schema (\n"
     "  id INTEGER NOT NULL,\n"
     "  version INTEGER NOT NULL,\n"
     "  created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  PRIMARY KEY (id)\n"
     ")",
     ""},
    {"blobs",
     "CREATE TABLE blobs (\n"
     "  id INTEGER NOT NULL,\n"
     "  sha256 VARCHAR(64) NOT NULL,\n"
     "  relative_key TEXT NOT NULL,\n"
     "  size BIGINT NOT NULL,\n"
     "  state VARCHAR(20) NOT NULL,\n"
     "  created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  verified_at DATETIME,\n"
     "  PRIMARY KEY (id),\n"
     "  UNIQUE (sha256),\n"
     "  UNIQUE (relative_key)\n"
     ")",
     ""},
    {"message_artifacts",
     "CREATE TABLE message_artifacts (\n"
     "  id INTEGER NOT NULL,\n"
     "  raw_blob_id INTEGER NOT NULL,\n"
     "  raw_sha256 VARCHAR(64) NOT NULL,\n"
     "  semantic_fingerprint VARCHAR(64),\n"
     "  rfc_message_id TEXT,\n"
     "  subject TEXT,\n"
     "  from_json TEXT NOT NULL,\n"
     "  to_json TEXT NOT NULL,\n"
     "  cc_json TEXT NOT NULL,\n"
     "  reply_to TEXT,\n"
     "  reply_to_json TEXT,\n"
     "  references_json TEXT NOT NULL,\n"
     "  sent_at DATETIME,\n"
     "  body_text TEXT,\n"
     "  body_html_sanitized TEXT,\n"
     "  parse_status VARCHAR(20) NOT NULL,\n"
     "  parse_error TEXT,\n"
     "  parser_version VARCHAR(32) NOT NULL,\n"
     "  created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  PRIMARY KEY (id),\n"
     "  UNIQUE (raw_blob_id),\n"
     "  UNIQUE (raw_sha256),\n"
     "  FOREIGN KEY(raw_blob_id) REFERENCES blobs (id) ON DELETE RESTRICT\n"
     ")",
     "CREATE INDEX ix_message_artifacts_semantic_fingerprint ON message_artifacts (semantic_fingerprint);\n"
     "CREATE INDEX ix_message_artifacts_rfc_message_id ON message_artifacts (rfc_message_id);\n"
     "CREATE INDEX ix_message_artifacts_sent_at ON message_artifacts (sent_at);"},
    {"mime_parts",
     "CREATE TABLE mime_parts (\n"
     "  id INTEGER NOT NULL,\n"
     "  artifact_id INTEGER NOT NULL,\n"
     "  part_path VARCHAR(100) NOT NULL,\n"
     "  parent_part_path VARCHAR(100),\n"
     "  content_type VARCHAR(255) NOT NULL,\n"
     "  charset VARCHAR(100),\n"
     "  disposition VARCHAR(50),\n"
     "  filename TEXT,\n"
     "  content_id TEXT,\n"
     "  transfer_encoding VARCHAR(50),\n"
     "  encoded_size BIGINT,\n"
     "  decoded_size BIGINT,\n"
     "  decoded_sha256 VARCHAR(64),\n"
     "  is_attachment BOOLEAN NOT NULL,\n"
     "  cache_blob_id INTEGER,\n"
     "  PRIMARY KEY (id),\n"
     "  CONSTRAINT uq_mime_part_artifact_path UNIQUE (artifact_id, part_path),\n"
     "  FOREIGN KEY(artifact_id) REFERENCES message_artifacts (id) ON DELETE CASCADE,\n"
     "  FOREIGN KEY(cache_blob_id) REFERENCES blobs (id) ON DELETE SET NULL\n"
     ")",
     "CREATE INDEX ix_mime_parts_decoded_sha256 ON mime_parts (decoded_sha256);"},
    {"accounts",
     "CREATE TABLE accounts (\n"
     "  id INTEGER NOT NULL,\n"
     "  email_address VARCHAR(320) NOT NULL,\n"
     "  provider VARCHAR(100),\n"
     "  credential_ref TEXT,\n"
     "  sent_copy_policy VARCHAR(20) NOT NULL,\n"
     "  sent_mailbox_name TEXT,\n"
     "  enabled BOOLEAN NOT NULL,\n"
     "  created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  PRIMARY KEY (id),\n"
     "  UNIQUE (email_address)\n"
     ")",
     ""},
    {"mailboxes",
     "CREATE TABLE mailboxes (\n"
     "  id INTEGER NOT NULL,\n"
     "  account_id INTEGER NOT NULL,\n"
     "  remote_name TEXT NOT NULL,\n"
     "  role VARCHAR(30) NOT NULL,\n"
     "  delimiter VARCHAR(10),\n"
     "  selectable BOOLEAN NOT NULL,\n"
     "  object_id TEXT,\n"
     "  remote_wire TEXT,\n"
     "  PRIMARY KEY (id),\n"
     "  CONSTRAINT uq_mailbox_account_name UNIQUE (account_id, remote_name),\n"
     "  FOREIGN KEY(account_id) REFERENCES accounts (id) ON DELETE CASCADE\n"
     ")",
     ""},
    {"mailbox_epochs",
     "CREATE TABLE mailbox_epochs (\n"
     "  id INTEGER NOT NULL,\n"
     "  mailbox_id INTEGER NOT NULL,\n"
     "  uid_validity VARCHAR(64) NOT NULL,\n"
     "  last_fetched_uid BIGINT NOT NULL,\n"
     "  highest_modseq BIGINT,\n"
     "  status VARCHAR(20) NOT NULL,\n"
     "  baseline_done BOOLEAN NOT NULL,\n"
     "  started_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  ended_at DATETIME,\n"
     "  PRIMARY KEY (id),\n"
     "  CONSTRAINT uq_mailbox_uidvalidity UNIQUE (mailbox_id, uid_validity),\n"
     "  FOREIGN KEY(mailbox_id) REFERENCES mailboxes (id) ON DELETE CASCADE\n"
     ")",
     ""},
    {"mailbox_entries",
     "CREATE TABLE mailbox_entries (\n"
     "  id INTEGER NOT NULL,\n"
     "  epoch_id INTEGER NOT NULL,\n"
     "  imap_uid BIGINT NOT NULL,\n"
     "  artifact_id INTEGER NOT NULL,\n"
     "  internal_date DATETIME,\n"
     "  flags_json TEXT NOT NULL,\n"
     "  remote_state VARCHAR(20) NOT NULL,\n"
     "  first_seen_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  last_seen_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  PRIMARY KEY (id),\n"
     "  CONSTRAINT uq_mailbox_epoch_uid UNIQUE (epoch_id, imap_uid),\n"
     "  FOREIGN KEY(epoch_id) REFERENCES mailbox_epochs (id) ON DELETE CASCADE,\n"
     "  FOREIGN KEY(artifact_id) REFERENCES message_artifacts (id) ON DELETE RESTRICT\n"
     ")",
     "CREATE INDEX ix_mailbox_entries_artifact ON mailbox_entries (artifact_id);"},
    {"mailbox_entry_observations",
     "CREATE TABLE mailbox_entry_observations (\n"
     "  id INTEGER NOT NULL,\n"
     "  entry_id INTEGER NOT NULL,\n"
     "  artifact_id INTEGER NOT NULL,\n"
     "  observed_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  PRIMARY KEY (id),\n"
     "  FOREIGN KEY(entry_id) REFERENCES mailbox_entries (id) ON DELETE CASCADE,\n"
     "  FOREIGN KEY(artifact_id) REFERENCES message_artifacts (id) ON DELETE RESTRICT\n"
     ")",
     ""},
    {"location_events",
     "CREATE TABLE location_events (\n"
     "  id INTEGER NOT NULL,\n"
     "  artifact_id INTEGER NOT NULL,\n"
     "  mailbox_id INTEGER NOT NULL,\n"
     "  epoch_id INTEGER NOT NULL,\n"
     "  imap_uid BIGINT NOT NULL,\n"
     "  kind VARCHAR(20) NOT NULL,\n"
     "  source VARCHAR(20) NOT NULL,\n"
     "  created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  PRIMARY KEY (id),\n"
     "  FOREIGN KEY(artifact_id) REFERENCES message_artifacts (id) ON DELETE CASCADE,\n"
     "  FOREIGN KEY(mailbox_id) REFERENCES mailboxes (id) ON DELETE CASCADE,\n"
     "  FOREIGN KEY(epoch_id) REFERENCES mailbox_epochs (id) ON DELETE CASCADE\n"
     ")",
     "CREATE INDEX ix_location_events_artifact ON location_events (artifact_id);"},
    {"local_message_states",
     "CREATE TABLE local_message_states (\n"
     "  artifact_id INTEGER NOT NULL,\n"
     "  is_read BOOLEAN NOT NULL,\n"
     "  is_starred BOOLEAN NOT NULL,\n"
     "  is_hidden BOOLEAN NOT NULL,\n"
     "  updated_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  PRIMARY KEY (artifact_id),\n"
     "  FOREIGN KEY(artifact_id) REFERENCES message_artifacts (id) ON DELETE CASCADE\n"
     ")",
     "CREATE INDEX ix_local_message_states_is_hidden ON local_message_states (is_hidden);"},
    {"notification_records",
     "CREATE TABLE notification_records (\n"
     "  id INTEGER NOT NULL,\n"
     "  artifact_id INTEGER NOT NULL,\n"
     "  notified_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  PRIMARY KEY (id),\n"
     "  UNIQUE (artifact_id),\n"
     "  FOREIGN KEY(artifact_id) REFERENCES message_artifacts (id) ON DELETE CASCADE\n"
     ")",
     ""},
    {"push_devices",
     "CREATE TABLE push_devices (\n"
     "  id INTEGER NOT NULL,\n"
     "  platform VARCHAR(16) NOT NULL,\n"
     "  token VARCHAR(128) NOT NULL,\n"
     "  device_name VARCHAR(120) NOT NULL,\n"
     "  created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  last_seen_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  enabled BOOLEAN NOT NULL,\n"
     "  PRIMARY KEY (id),\n"
     "  UNIQUE (token)\n"
     ")",
     ""},
    {"blacklist_entries",
     "CREATE TABLE blacklist_entries (\n"
     "  address VARCHAR(320) NOT NULL,\n"
     "  display_name TEXT,\n"
     "  created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  PRIMARY KEY (address)\n"
     ")",
     ""},
    {"cloud_attachments",
     "CREATE TABLE cloud_attachments (\n"
     "  id INTEGER NOT NULL,\n"
     "  filename TEXT NOT NULL,\n"
     "  size BIGINT NOT NULL,\n"
     "  sha256 VARCHAR(64) NOT NULL,\n"
     "  remote_path TEXT NOT NULL,\n"
     "  link_url TEXT NOT NULL,\n"
     "  account_email VARCHAR(320),\n"
     "  draft_id INTEGER,\n"
     "  uploaded_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  expires_at DATETIME,\n"
     "  PRIMARY KEY (id)\n"
     ")",
     ""},
    {"remote_mutations",
     "CREATE TABLE remote_mutations (\n"
     "  id INTEGER NOT NULL,\n"
     "  source_entry_id INTEGER NOT NULL,\n"
     "  artifact_id INTEGER NOT NULL,\n"
     "  operation VARCHAR(30) NOT NULL,\n"
     "  destination_mailbox TEXT NOT NULL,\n"
     "  idempotency_key VARCHAR(64) NOT NULL,\n"
     "  status VARCHAR(20) NOT NULL,\n"
     "  error_message TEXT,\n"
     "  created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  started_at DATETIME,\n"
     "  completed_at DATETIME,\n"
     "  PRIMARY KEY (id),\n"
     "  UNIQUE (idempotency_key),\n"
     "  FOREIGN KEY(source_entry_id) REFERENCES mailbox_entries (id) ON DELETE RESTRICT,\n"
     "  FOREIGN KEY(artifact_id) REFERENCES message_artifacts (id) ON DELETE RESTRICT\n"
     ")",
     "CREATE INDEX ix_remote_mutations_status ON remote_mutations (status);"},
    {"analysis_runs",
     "CREATE TABLE analysis_runs (\n"
     "  id INTEGER NOT NULL,\n"
     "  artifact_id INTEGER NOT NULL,\n"
     "  task_type VARCHAR(50) NOT NULL,\n"
     "  provider VARCHAR(100) NOT NULL,\n"
     "  model_name TEXT NOT NULL,\n"
     "  model_revision TEXT NOT NULL,\n"
     "  prompt_version VARCHAR(100) NOT NULL,\n"
     "  input_sha256 VARCHAR(64) NOT NULL,\n"
     "  status VARCHAR(20) NOT NULL,\n"
     "  output_json TEXT,\n"
     "  error_message TEXT,\n"
     "  created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  completed_at DATETIME,\n"
     "  PRIMARY KEY (id),\n"
     "  FOREIGN KEY(artifact_id) REFERENCES message_artifacts (id) ON DELETE CASCADE\n"
     ")",
     "CREATE INDEX ix_analysis_runs_lookup ON analysis_runs (artifact_id, task_type, status, created_at);"},
    {"sync_runs",
     "CREATE TABLE sync_runs (\n"
     "  id INTEGER NOT NULL,\n"
     "  mailbox_id INTEGER NOT NULL,\n"
     "  epoch_id INTEGER NOT NULL,\n"
     "  status VARCHAR(20) NOT NULL,\n"
     "  start_uid BIGINT NOT NULL,\n"
     "  end_uid BIGINT NOT NULL,\n"
     "  fetched_count INTEGER NOT NULL,\n"
     "  error_message TEXT,\n"
     "  started_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  completed_at DATETIME,\n"
     "  PRIMARY KEY (id),\n"
     "  FOREIGN KEY(mailbox_id) REFERENCES mailboxes (id) ON DELETE CASCADE,\n"
     "  FOREIGN KEY(epoch_id) REFERENCES mailbox_epochs (id) ON DELETE CASCADE\n"
     ")",
     "CREATE INDEX ix_sync_runs_mailbox_id ON sync_runs (mailbox_id);"},
    {"drafts",
     "CREATE TABLE drafts (\n"
     "  id INTEGER NOT NULL,\n"
     "  account_id INTEGER NOT NULL,\n"
     "  to_json TEXT NOT NULL,\n"
     "  cc_json TEXT NOT NULL,\n"
     "  bcc_json TEXT NOT NULL,\n"
     "  subject TEXT NOT NULL,\n"
     "  body_text TEXT NOT NULL,\n"
     "  body_html TEXT,\n"
     "  quote_text TEXT,\n"
     "  quote_html TEXT,\n"
     "  signature_text TEXT,\n"
     "  signature_id TEXT,\n"
     "  in_reply_to TEXT,\n"
     "  references_json TEXT,\n"
     "  status VARCHAR(20) NOT NULL,\n"
     "  scheduled_at DATETIME,\n"
     "  current_version INTEGER NOT NULL,\n"
     "  created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  updated_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  PRIMARY KEY (id),\n"
     "  FOREIGN KEY(account_id) REFERENCES accounts (id) ON DELETE CASCADE\n"
     ")",
     ""},
    {"draft_parts",
     "CREATE TABLE draft_parts (\n"
     "  id INTEGER NOT NULL,\n"
     "  draft_id INTEGER NOT NULL,\n"
     "  blob_id INTEGER NOT NULL,\n"
     "  position INTEGER NOT NULL,\n"
     "  filename TEXT NOT NULL,\n"
     "  mime_type VARCHAR(255) NOT NULL,\n"
     "  PRIMARY KEY (id),\n"
     "  CONSTRAINT uq_draft_part_position UNIQUE (draft_id, position),\n"
     "  FOREIGN KEY(draft_id) REFERENCES drafts (id) ON DELETE CASCADE,\n"
     "  FOREIGN KEY(blob_id) REFERENCES blobs (id) ON DELETE RESTRICT\n"
     ")",
     ""},
    {"draft_versions",
     "CREATE TABLE draft_versions (\n"
     "  id INTEGER NOT NULL,\n"
     "  draft_id INTEGER NOT NULL,\n"
     "  version INTEGER NOT NULL,\n"
     "  to_json TEXT NOT NULL,\n"
     "  cc_json TEXT NOT NULL,\n"
     "  bcc_json TEXT NOT NULL,\n"
     "  subject TEXT NOT NULL,\n"
     "  body_text TEXT NOT NULL,\n"
     "  quote_text TEXT,\n"
     "  quote_html TEXT,\n"
     "  signature_snapshot TEXT,\n"
     "  signature_html TEXT,\n"
     "  signature_images_json TEXT,\n"
     "  body_html TEXT,\n"
     "  body_images_json TEXT,\n"
     "  in_reply_to TEXT,\n"
     "  references_json TEXT,\n"
     "  brand_footer TEXT,\n"
     "  frozen_at DATETIME NOT NULL,\n"
     "  PRIMARY KEY (id),\n"
     "  CONSTRAINT uq_draft_version_number UNIQUE (draft_id, version),\n"
     "  FOREIGN KEY(draft_id) REFERENCES drafts (id) ON DELETE CASCADE\n"
     ")",
     ""},
    {"draft_version_parts",
     "CREATE TABLE draft_version_parts (\n"
     "  id INTEGER NOT NULL,\n"
     "  version_id INTEGER NOT NULL,\n"
     "  blob_id INTEGER NOT NULL,\n"
     "  position INTEGER NOT NULL,\n"
     "  filename TEXT NOT NULL,\n"
     "  mime_type VARCHAR(255) NOT NULL,\n"
     "  PRIMARY KEY (id),\n"
     "  CONSTRAINT uq_draft_version_part_position UNIQUE (version_id, position),\n"
     "  FOREIGN KEY(version_id) REFERENCES draft_versions (id) ON DELETE CASCADE,\n"
     "  FOREIGN KEY(blob_id) REFERENCES blobs (id) ON DELETE RESTRICT\n"
     ")",
     ""},
    {"send_attempts",
     "CREATE TABLE send_attempts (\n"
     "  id INTEGER NOT NULL,\n"
     "  draft_version_id INTEGER NOT NULL,\n"
     "  artifact_id INTEGER,\n"
     "  idempotency_key VARCHAR(64) NOT NULL,\n"
     "  client_message_id TEXT NOT NULL,\n"
     "  message_date DATETIME NOT NULL,\n"
     "  envelope_recipients_json TEXT NOT NULL,\n"
     "  status VARCHAR(20) NOT NULL,\n"
     "  sent_copy_status VARCHAR(20) NOT NULL,\n"
     "  smtp_response TEXT,\n"
     "  error_message TEXT,\n"
     "  started_at DATETIME,\n"
     "  accepted_at DATETIME,\n"
     "  completed_at DATETIME,\n"
     "  created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  PRIMARY KEY (id),\n"
     "  UNIQUE (draft_version_id),\n"
     "  UNIQUE (idempotency_key),\n"
     "  UNIQUE (client_message_id),\n"
     "  FOREIGN KEY(draft_version_id) REFERENCES draft_versions (id) ON DELETE RESTRICT,\n"
     "  FOREIGN KEY(artifact_id) REFERENCES message_artifacts (id) ON DELETE RESTRICT\n"
     ")",
     ""},
    {"group_chats",
     "CREATE TABLE group_chats (\n"
     "  id INTEGER NOT NULL,\n"
     "  group_id VARCHAR(200) NOT NULL,\n"
     "  is_active BOOLEAN DEFAULT '1' NOT NULL,\n"
     "  created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  PRIMARY KEY (id)\n"
     ")",
     "CREATE INDEX ix_group_chats_group ON group_chats (group_id);"},
    {"group_chat_messages",
     "CREATE TABLE group_chat_messages (\n"
     "  id INTEGER NOT NULL,\n"
     "  chat_id INTEGER NOT NULL,\n"
     "  role VARCHAR(20) NOT NULL,\n"
     "  content TEXT NOT NULL,\n"
     "  citations_json TEXT,\n"
     "  created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  PRIMARY KEY (id),\n"
     "  FOREIGN KEY(chat_id) REFERENCES group_chats (id) ON DELETE CASCADE\n"
     ")",
     "CREATE INDEX ix_group_chat_messages_chat ON group_chat_messages (chat_id, id);"},
    {"retired_artifact_ids",
     "CREATE TABLE retired_artifact_ids (\n"
     "  artifact_id INTEGER NOT NULL,\n"
     "  raw_sha256 VARCHAR(64) NOT NULL,\n"
     "  retired_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,\n"
     "  PRIMARY KEY (artifact_id)\n"
     ")",
     "CREATE INDEX ix_retired_artifact_ids_raw_sha256 ON retired_artifact_ids (raw_sha256);"},
};

}  // namespace brevant::storage::ddl
