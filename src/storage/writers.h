#pragma once
// Typed writers of archive rows. Every column the data layer defaults is
// written from the record (its member initialisers carry the defaults);
// creation times left empty take the database's CURRENT_TIMESTAMP. Updates of
// tables with a "now on update" column go through Update, which sets that
// column unless the caller does.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/condition.h"
#include "storage/records.h"
#include "storage/sqlite.h"

namespace brevant::storage {

// INSERT INTO <table> (<columns>) VALUES (?...), built from our own names.
class Insert {
 public:
  explicit Insert(SqlText table) : table_(table) {}
  Insert& set(SqlText column, SqlValue value);
  // Only when present; an absent value leaves the column to its database default.
  Insert& set_if(SqlText column, const std::optional<UtcTime>& value);
  // Runs it and returns the new row's rowid. On an expiring insert the values
  // move into the statement (a message body is not copied again).
  Id run(Connection& conn) const&;
  Id run(Connection& conn) &&;
  // Runs rows of one table as few multi-row statements: consecutive rows with
  // the same columns share one. A full-text trigger then indexes them in one
  // go instead of flushing its pending terms once per statement. The rows'
  // values are lent to the statements, not copied, and are back in the rows
  // when it returns or throws.
  static void run_all(Connection& conn, std::span<Insert> rows);
  // The value set for `column`, or null when none was.
  SqlValue* value_of(SqlText column);

 private:
  SqlText table_;
  std::vector<SqlText> columns_;
  std::vector<SqlValue> values_;
};

// UPDATE <table> SET ... WHERE <condition>; with a touch column ("now on
// update"), that column is set to `now` unless set explicitly.
class Update {
 public:
  Update(SqlText table, std::optional<SqlText> touch_column) : table_(table), touch_(touch_column) {}
  Update& set(SqlText column, SqlValue value);
  Update& where(Condition condition);
  // Returns the number of rows changed. Refuses to run without a condition.
  std::int64_t run(Connection& conn, UtcTime now) const;

 private:
  SqlText table_;
  std::optional<SqlText> touch_;
  std::vector<SqlText> columns_;
  std::vector<SqlValue> values_;
  std::optional<Condition> where_;
};

// Updates of the tables whose rows carry a "now on update" column.
Update update_mailbox_entries();       // last_seen_at
Update update_local_message_states();  // updated_at
Update update_drafts();                // updated_at

// Inserts returning the new id (the record's own id is ignored, but see
// insert_artifact).
Id insert_blob(Connection& conn, const Blob& row);
// By value: a moved-in row's body text is written without another copy.
// The new message takes the row's id when it has one (a returning message's,
// see returning_artifact_id, which claim_artifact_id takes back from the
// retired ones), else next_artifact_id().
Id insert_artifact(Connection& conn, MessageArtifact row);
// The artifact insert with the record's own id, for insert_artifacts.
Insert artifact_insert_with_id(MessageArtifact row);
// Runs artifact inserts (artifact_insert_with_id) as Insert::run_all does,
// then writes the full-text rows of the bodies the insert trigger leaves to
// their writer (schema::index_long_body). The values are back in the rows
// when it returns or throws.
void insert_artifacts(Connection& conn, std::span<Insert> rows);

// Message ids that a cold-archive deletion took out of the archive, each
// with the digest of the message's bytes. A retired id is never given to
// other bytes: the same bytes take it back when they return, and until then
// it leads to whatever message holds them.
void retire_artifact_id(Connection& conn, Id artifact_id, const std::string& raw_sha256, UtcTime now);
// One above every message id given so far, the retired ones included.
Id next_artifact_id(Connection& conn);
// A retired id given back to its message: no longer retired.
void claim_artifact_id(Connection& conn, Id artifact_id);
// The id a new message of these bytes takes back: the one retired for them
// (`former` first when it is one of those, else the latest retired); else
// `former` when it is above 0 and no message has or had it. 0 for none.
Id returning_artifact_id(Connection& conn, const std::string& raw_sha256, Id former);
// Marks `former` as leading to the message of these bytes when no message
// has or had that id (the bytes came back under another one).
void forward_artifact_id(Connection& conn, Id former, const std::string& raw_sha256, UtcTime now);
Id insert_mime_part(Connection& conn, const MimePart& row);
Id insert_account(Connection& conn, const Account& row);
Id insert_mailbox(Connection& conn, const Mailbox& row);
Id insert_epoch(Connection& conn, const MailboxEpoch& row);
Id insert_entry(Connection& conn, const MailboxEntry& row);
Id insert_observation(Connection& conn, const MailboxEntryObservation& row);
Id insert_location_event(Connection& conn, const LocationEvent& row);
// Keyed by artifact id; returns it.
Id insert_local_state(Connection& conn, const LocalMessageState& row);

// Reads of the rows above by id (nullopt when missing).
std::optional<Blob> find_blob(Connection& conn, Id id);
std::optional<MessageArtifact> find_artifact(Connection& conn, Id id);
// Every artifact column, from the table aliased `m`, in the order
// artifact_from_row reads them from `first_column` on.
inline constexpr SqlText kArtifactColumns =
    "m.id, m.raw_blob_id, m.raw_sha256, m.semantic_fingerprint, m.rfc_message_id, m.subject, m.from_json, "
    "m.to_json, m.cc_json, m.reply_to, m.reply_to_json, m.references_json, m.sent_at, m.body_text, "
    "m.body_html_sanitized, m.parse_status, m.parse_error, m.parser_version, m.created_at";
inline constexpr int kArtifactColumnCount = 19;
MessageArtifact artifact_from_row(const Row& row, int first_column = 0);
std::optional<MailboxEntry> find_entry(Connection& conn, Id id);

}  // namespace brevant::storage
