/*
 * Carries archive rows between SQL and the rest of the program as plain values, with no methods
 * and no checks of their own. Rows refer to one another by Id, so following a link takes another
 * query. A received message reaches its account from MailboxEntry through MailboxEpoch and
 * Mailbox, and a sent one from SendAttempt through DraftVersion and OutboundDraft. A required
 * reference starts at 0 and has to be set before the row is stored, while a reference that may be
 * absent is optional.
 */
#pragma once
// One plain record per archive table, with the data layer's defaults as member
// initialisers. Columns whose database default is the current time are
// optional here: left empty, the database fills them on insert.
#include <cstdint>
#include <optional>
#include <string>

#include "utils/time.h"

namespace brevant::storage {

using Id = std::int64_t;
using OptTime = std::optional<UtcTime>;
using OptText = std::optional<std::string>;

// A single row with id 1: creation inserts it and migration updates it by that id. The stored
// version decides which steps run, so a file at 16 runs only steps 17 and 18.
struct ArchiveSchema {
  Id id = 1;
  std::int64_t version = 0;
  OptTime created_at;
};

struct Blob {
  Id id = 0;
  std::string sha256;
  std::string relative_key;
  std::int64_t size = 0;
  // This is only the starting text of the field; building a Blob checks no bytes, and verified_at
  // stays empty until it is set.
  std::string state = "verified";
  OptTime created_at;
  OptTime verified_at;
};

// Changing subject, from_json, to_json, cc_json or body_text makes the update trigger, while it is
// installed, delete and rewrite the message's full-text row. The other fields can change without
// touching the index.
struct MessageArtifact {
  Id id = 0;
  Id raw_blob_id = 0;
  std::string raw_sha256;
  OptText semantic_fingerprint;
  OptText rfc_message_id;
  OptText subject;
  std::string from_json = "[]";
  // The index joins this and cc_json with a space into one recipients text, so two empty lists are
  // indexed as "[] []".
  std::string to_json = "[]";
  std::string cc_json = "[]";
  OptText reply_to;
  OptText reply_to_json;
  std::string references_json = "[]";
  OptTime sent_at;
  // Null is indexed as empty text. On insert, a body longer than WRITER_INDEXED_BODY_BYTES gets no
  // full-text row from the trigger, so its writer has to call index_long_body afterwards.
  OptText body_text;
  OptText body_html_sanitized;
  std::string parse_status = "parsed";
  OptText parse_error;
  std::string parser_version;
  OptTime created_at;
};

struct MimePart {
  Id id = 0;
  Id artifact_id = 0;
  // Parts are listed in text order, not numeric order: "1.10" comes before "1.2".
  std::string part_path;
  OptText parent_part_path;
  std::string content_type;
  OptText charset;
  OptText disposition;
  OptText filename;
  OptText content_id;
  OptText transfer_encoding;
  std::optional<std::int64_t> encoded_size;
  std::optional<std::int64_t> decoded_size;
  OptText decoded_sha256;
  bool is_attachment = false;
  std::optional<Id> cache_blob_id;
};

struct Account {
  Id id = 0;
  std::string email_address;
  OptText provider;
  OptText credential_ref;
  std::string sent_copy_policy = "local_only";
  OptText sent_mailbox_name;
  bool enabled = true;
  OptTime created_at;
};

struct Mailbox {
  Id id = 0;
  Id account_id = 0;
  std::string remote_name;
  std::string role = "other";
  OptText delimiter;
  bool selectable = true;
  OptText object_id;  // the server's MAILBOXID (RFC 8474), when it gave one
  // The name's bytes as the server listed them; none for a row stored before
  // they were kept, empty once the folder behind it is another (its
  // MAILBOXID changed) and it was not found under another name.
  OptText remote_wire;
};

struct MailboxEpoch {
  Id id = 0;
  Id mailbox_id = 0;
  std::string uid_validity;
  std::int64_t last_fetched_uid = 0;
  std::optional<std::int64_t> highest_modseq;
  std::string status = "active";
  // Starts false for a new epoch, whereas the version 4 migration sets it to true on the epochs
  // already stored.
  bool baseline_done = false;
  OptTime started_at;
  OptTime ended_at;
};

struct MailboxEntry {
  Id id = 0;
  Id epoch_id = 0;
  std::int64_t imap_uid = 0;
  Id artifact_id = 0;
  OptTime internal_date;
  // JSON text, so a backslash in a flag is stored doubled; a search for the seen flag has to look
  // for two.
  std::string flags_json = "[]";
  // The version 4 migration turns "moved" into "gone", and does the same to "active" entries whose
  // epoch is no longer active.
  std::string remote_state = "active";
  OptTime first_seen_at;
  OptTime last_seen_at;  // now on update
};

struct MailboxEntryObservation {
  Id id = 0;
  Id entry_id = 0;
  Id artifact_id = 0;
  OptTime observed_at;
};

struct LocationEvent {
  Id id = 0;
  Id artifact_id = 0;
  Id mailbox_id = 0;
  Id epoch_id = 0;
  std::int64_t imap_uid = 0;
  std::string kind;    // "appeared" or "vanished"
  std::string source;  // "sync", "sync_baseline", "mutation", "retention", "import"
  OptTime created_at;
};

// Keyed by the message itself, with no id of its own. A message may have no row, which is why
// MessageDetail holds this as an optional.
struct LocalMessageState {
  Id artifact_id = 0;
  bool is_read = false;
  bool is_starred = false;
  bool is_hidden = false;
  OptTime updated_at;  // now on update
};

struct NotificationRecord {
  Id id = 0;
  Id artifact_id = 0;
  OptTime notified_at;
};

struct PushDevice {
  Id id = 0;
  std::string platform = "ios";
  std::string token;
  std::string device_name;
  OptTime created_at;
  OptTime last_seen_at;
  bool enabled = true;
};

struct BlacklistEntry {
  std::string address;
  OptText display_name;
  OptTime created_at;
};

struct CloudAttachment {
  Id id = 0;
  std::string filename;
  std::int64_t size = 0;
  std::string sha256;
  std::string remote_path;
  std::string link_url;
  OptText account_email;
  std::optional<Id> draft_id;
  OptTime uploaded_at;
  OptTime expires_at;
};

struct RemoteMutation {
  Id id = 0;
  Id source_entry_id = 0;
  Id artifact_id = 0;
  std::string operation;
  std::string destination_mailbox;
  std::string idempotency_key;
  std::string status = "queued";
  OptText error_message;
  OptTime created_at;
  OptTime started_at;
  OptTime completed_at;
};

struct AnalysisRun {
  Id id = 0;
  Id artifact_id = 0;
  std::string task_type;
  std::string provider;
  std::string model_name;
  std::string model_revision;
  std::string prompt_version;
  std::string input_sha256;
  std::string status = "running";
  OptText output_json;
  OptText error_message;
  OptTime created_at;
  OptTime completed_at;
};

struct SyncRun {
  Id id = 0;
  Id mailbox_id = 0;
  Id epoch_id = 0;
  std::string status = "running";
  std::int64_t start_uid = 0;
  std::int64_t end_uid = 0;
  std::int64_t fetched_count = 0;
  OptText error_message;
  OptTime started_at;
  OptTime completed_at;
};

// Draft address columns hold JSON arrays of address strings.
struct OutboundDraft {
  Id id = 0;
  Id account_id = 0;
  std::string to_json = "[]";
  std::string cc_json = "[]";
  std::string bcc_json = "[]";
  std::string subject;
  std::string body_text;
  OptText body_html;
  OptText quote_text;
  OptText quote_html;
  OptText signature_text;
  OptText signature_id;
  OptText in_reply_to;
  OptText references_json;
  std::string status = "editing";
  // Null when left empty: the column added by the version 10 step has no default time.
  OptTime scheduled_at;
  std::int64_t current_version = 0;
  OptTime created_at;
  OptTime updated_at;  // now on update
};

struct DraftPart {
  Id id = 0;
  Id draft_id = 0;
  Id blob_id = 0;
  std::int64_t position = 0;
  std::string filename;
  std::string mime_type;
};

struct DraftVersion {
  Id id = 0;
  Id draft_id = 0;
  std::int64_t version = 0;
  // Unlike the draft's lists, the three address fields here start as empty strings, which are not
  // valid JSON, so fill them even when there are no recipients.
  std::string to_json;
  std::string cc_json;
  std::string bcc_json;
  std::string subject;
  std::string body_text;
  OptText quote_text;
  OptText quote_html;
  OptText signature_snapshot;
  OptText signature_html;
  OptText signature_images_json;
  OptText body_html;
  OptText body_images_json;
  OptText in_reply_to;
  OptText references_json;
  OptText brand_footer;
  // Not optional, so the database can't supply the time; whoever creates the version sets it.
  UtcTime frozen_at{};
};

struct DraftVersionPart {
  Id id = 0;
  Id version_id = 0;
  Id blob_id = 0;
  std::int64_t position = 0;
  std::string filename;
  std::string mime_type;
};

struct SendAttempt {
  Id id = 0;
  Id draft_version_id = 0;
  // Empty while no message is linked to the attempt. Several attempts may name the same message,
  // and the detail view takes the newest.
  std::optional<Id> artifact_id;
  std::string idempotency_key;
  std::string client_message_id;
  UtcTime message_date{};
  std::string envelope_recipients_json;
  std::string status = "preparing";
  std::string sent_copy_status = "pending";
  OptText smtp_response;
  OptText error_message;
  OptTime started_at;
  OptTime accepted_at;
  OptTime completed_at;
  OptTime created_at;
};

struct GroupChat {
  Id id = 0;
  std::string group_id;
  bool is_active = true;
  OptTime created_at;
};

struct GroupChatMessage {
  Id id = 0;
  Id chat_id = 0;
  std::string role;
  std::string content;
  OptText citations_json;
  OptTime created_at;
};

}  // namespace brevant::storage
