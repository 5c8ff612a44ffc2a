/*
 * Turns records of the mail archive into parameterised INSERT and UPDATE statements, reads some of
 * them back by id, and decides which id a message gets. Insert and Update collect column names and
 * values in two parallel vectors; their run methods write the names into the SQL text and bind the
 * values in the same order. The row writers are thin lists of columns on top of Insert. Message
 * rows take a longer path: insert_artifact settles the id against the live and the retired ids,
 * then either runs the insert directly or, for a long body, goes through insert_artifacts, which
 * also writes the full-text entry.
 */
#include "storage/writers.h"

#include <algorithm>

#include "storage/schema.h"

namespace brevant::storage {

// Appends to both vectors, so index i in columns_ and in values_ always means the same column. The
// other methods rely on that pairing.
Insert& Insert::set(SqlText column, SqlValue value) {
  columns_.push_back(column);
  values_.push_back(std::move(value));
  return *this;
}

// An absent time adds no column at all, because an explicit NULL would override the database
// default. Rows with and without the time therefore have different column lists, and run_all does
// not put them in one statement.
Insert& Insert::set_if(SqlText column, const std::optional<UtcTime>& value) {
  if (value) set(column, format_db_time(*value));
  return *this;
}

// Copies the whole Insert and runs the copy as an rvalue, so this object keeps its values and can
// run again.
Id Insert::run(Connection& conn) const& { return Insert(*this).run(conn); }

// Moves the values out, so the Insert should not be run again afterwards. The SQL text depends
// only on the table and the column names, never on the values, which lets execute_cached see the
// same text for rows of the same shape.
Id Insert::run(Connection& conn) && {
  Sql sql("INSERT INTO ");
  sql << table_ << " (";
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) sql << ", ";
    sql << columns_[i];
  }
  sql << ") VALUES (";
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (i > 0) sql << ", ";
    sql.bind(std::move(values_[i]));
  }
  sql << ")";
  conn.execute_cached(sql);
  // Has to be read before another insert on this connection replaces it.
  return conn.last_insert_rowid();
}

// Works through the span group by group, keeping the row order; an empty span runs nothing. Each
// group is a statement of its own and no transaction is opened here, so groups that ran before a
// failing one are not undone by this method.
void Insert::run_all(Connection& conn, std::span<Insert> rows) {
  // Well under SQLite's limit of 32766 bound values per statement.
  constexpr std::size_t kMaxValues = 16000;
  std::size_t begin = 0;
  while (begin < rows.size()) {
    const Insert& head = rows[begin];
    // Rows of a group have equal column lists, so the head's count holds for them all. The minimum
    // of 1 keeps the size test below meaningful for a row without values.
    const std::size_t per_row = std::max<std::size_t>(1, head.values_.size());
    std::size_t end = begin + 1;
    // Extends the group while one more row still fits and has the same table and the same columns
    // in the same order. With 19 values per row, 842 rows bind 15998 values and an 843rd would
    // make 16017, so the group ends at 842. Only neighbours are compared: shapes A A B A give
    // three statements. The head row is taken without a size test, so each pass advances.
    while (end < rows.size() && (end - begin + 1) * per_row <= kMaxValues && rows[end].table_.view() == head.table_.view() &&
           std::equal(rows[end].columns_.begin(), rows[end].columns_.end(), head.columns_.begin(),
                      head.columns_.end(), [](SqlText a, SqlText b) { return a.view() == b.view(); })) {
      ++end;
    }
    Sql sql("INSERT INTO ");
    sql << head.table_ << " (";
    for (std::size_t i = 0; i < head.columns_.size(); ++i) {
      if (i > 0) sql << ", ";
      sql << head.columns_[i];
    }
    sql << ") VALUES ";
    for (std::size_t r = begin; r < end; ++r) {
      if (r > begin) sql << ", ";
      sql << "(";
      for (std::size_t i = 0; i < rows[r].values_.size(); ++i) {
        if (i > 0) sql << ", ";
        sql.bind(std::move(rows[r].values_[i]));
      }
      sql << ")";
    }
    // Walks the rows in the order they were bound, so k meets each parameter at its own place:
    // with two rows of three values, the last value of the second row is parameter 5. Binding
    // anything else into this statement would shift the values into wrong columns.
    auto give_back = [&] {
      auto& lent = sql.mutable_params();
      std::size_t k = 0;
      for (std::size_t r = begin; r < end; ++r) {
        for (auto& value : rows[r].values_) value = std::move(lent[k++]);
      }
    };
    // The values must return on failure too, since the caller still owns the rows and may read or
    // retry them.
    try {
      conn.execute(sql);
    } catch (...) {
      give_back();
      throw;
    }
    give_back();
    begin = end;
  }
}

// Finds the first match by name. The pointer leads into values_, so a later set() may invalidate
// it.
SqlValue* Insert::value_of(SqlText column) {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].view() == column.view()) return &values_[i];
  }
  return nullptr;
}

Update& Update::set(SqlText column, SqlValue value) {
  columns_.push_back(column);
  values_.push_back(std::move(value));
  return *this;
}

// Replaces an earlier condition; the two are not combined.
Update& Update::where(Condition condition) {
  where_ = std::move(condition);
  return *this;
}

// Placeholders are bound in text order: the set columns, then the touch column, then the
// condition's own. The stored values are not moved out, so the same Update can run more than once.
std::int64_t Update::run(Connection& conn, UtcTime now) const {
  // Without a WHERE clause the statement would change every row of the table.
  if (!where_) throw DatabaseError("update without a condition");
  Sql sql("UPDATE ");
  sql << table_ << " SET ";
  bool touched = false;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) sql << ", ";
    sql << columns_[i] << " = ";
    sql.bind(values_[i]);
    if (touch_ && columns_[i].view() == touch_->view()) touched = true;
  }
  // Adds the touch column unless the loop saw it among the set ones, so it is never assigned twice
  // by this step. Setting remote_state on mailbox_entries gives "SET remote_state = ?,
  // last_seen_at = ?"; setting nothing gives "SET last_seen_at = ?", which is why the comma
  // depends on columns_.
  if (touch_ && !touched) {
    if (!columns_.empty()) sql << ", ";
    sql << *touch_ << " = ";
    sql.bind(format_db_time(now));
  }
  // With neither a set column nor a touch column the SET list would be empty, which is not valid
  // SQL.
  if (columns_.empty() && !touch_) throw DatabaseError("update without columns");
  sql << " WHERE " << *where_;
  conn.execute_cached(sql);
  // SQLite counts the rows the condition matched, including those whose new values equal the old
  // ones.
  return conn.changes();
}

Update update_mailbox_entries() { return Update("mailbox_entries", SqlText("last_seen_at")); }
Update update_local_message_states() { return Update("local_message_states", SqlText("updated_at")); }
Update update_drafts() { return Update("drafts", SqlText("updated_at")); }

// An empty created_at is left to the database, while an empty verified_at is written as NULL. As
// set() returns an lvalue reference, the chain ends in the copying run(); the other row writers
// built this way do the same.
Id insert_blob(Connection& conn, const Blob& r) {
  return Insert("blobs")
      .set("sha256", r.sha256)
      .set("relative_key", r.relative_key)
      .set("size", r.size)
      .set("state", r.state)
      .set_if("created_at", r.created_at)
      .set("verified_at", to_sql_value(r.verified_at))
      .run(conn);
}

namespace {

// Moves the text fields out of the record, so a large body is not copied and `r` must not be used
// for its texts afterwards. Without with_id the id column is left out and SQLite assigns one.
Insert artifact_insert(MessageArtifact&& r, bool with_id) {
  Insert insert("message_artifacts");
  if (with_id) insert.set("id", r.id);
  insert
      .set("raw_blob_id", r.raw_blob_id)
      .set("raw_sha256", std::move(r.raw_sha256))
      .set("semantic_fingerprint", to_sql_value(std::move(r.semantic_fingerprint)))
      .set("rfc_message_id", to_sql_value(std::move(r.rfc_message_id)))
      .set("subject", to_sql_value(std::move(r.subject)))
      .set("from_json", std::move(r.from_json))
      .set("to_json", std::move(r.to_json))
      .set("cc_json", std::move(r.cc_json))
      .set("reply_to", to_sql_value(std::move(r.reply_to)))
      .set("reply_to_json", to_sql_value(std::move(r.reply_to_json)))
      .set("references_json", std::move(r.references_json))
      .set("sent_at", to_sql_value(r.sent_at))
      .set("body_text", to_sql_value(std::move(r.body_text)))
      .set("body_html_sanitized", to_sql_value(std::move(r.body_html_sanitized)))
      .set("parse_status", std::move(r.parse_status))
      .set("parse_error", to_sql_value(std::move(r.parse_error)))
      .set("parser_version", std::move(r.parser_version))
      .set_if("created_at", r.created_at);
  return insert;
}

}  // namespace

Id insert_artifact(Connection& conn, MessageArtifact r) {
  // An id of 0 means the message has none yet. Any other id is first removed from the retired
  // ones, so that it is not live and retired at once.
  if (r.id == 0) {
    r.id = next_artifact_id(conn);
  } else {
    claim_artifact_id(conn, r.id);
  }
  // Bodies up to the limit, counted in bytes and including the limit itself, take the plain
  // insert. Longer ones need the extra indexing step in insert_artifacts.
  if (!r.body_text || static_cast<std::int64_t>(r.body_text->size()) <= WRITER_INDEXED_BODY_BYTES) {
    return artifact_insert(std::move(r), true).run(conn);
  }
  // Kept apart because the record is moved from next and insert_artifacts returns no id.
  const Id id = r.id;
  Insert insert = artifact_insert(std::move(r), true);
  insert_artifacts(conn, std::span(&insert, 1));
  return id;
}

Insert artifact_insert_with_id(MessageArtifact r) { return artifact_insert(std::move(r), true); }

// Indexing comes after the inserts and reads the bodies from the rows, which works because run_all
// has handed the values back by then. A NULL body is skipped; no length is tested here. Each row
// with a body must carry its id, as those from artifact_insert_with_id do.
void insert_artifacts(Connection& conn, std::span<Insert> rows) {
  Insert::run_all(conn, rows);
  for (Insert& row : rows) {
    SqlValue* body = row.value_of("body_text");
    std::string* text = body != nullptr ? std::get_if<std::string>(body) : nullptr;
    if (text != nullptr) schema::index_long_body(conn, std::get<std::int64_t>(*row.value_of("id")), *text);
  }
}

// Retiring an id again replaces its digest and time, whereas forward_artifact_id leaves an
// existing row alone.
void retire_artifact_id(Connection& conn, Id artifact_id, const std::string& raw_sha256, UtcTime now) {
  conn.prepare_cached(
          "INSERT OR REPLACE INTO retired_artifact_ids (artifact_id, raw_sha256, retired_at) VALUES (?, ?, ?)",
          artifact_id, raw_sha256, now)
      .run();
}

// With 40 the highest live id and 57 the highest retired one the result is 58; with both tables
// empty it is 1. The inner COALESCEs matter because SQLite's two-argument max() is NULL when
// either side is. Nothing is reserved: a second call before the insert returns the same id.
Id next_artifact_id(Connection& conn) {
  // Both maxima come from the end of a primary key.
  return conn
             .prepare_cached("SELECT max(COALESCE((SELECT max(id) FROM message_artifacts), 0),"
                             " COALESCE((SELECT max(artifact_id) FROM retired_artifact_ids), 0))")
             .first<Id>()
             .value_or(0) +
         1;
}

// Deletes nothing when the id was not retired, so insert_artifact can call it for any id it is
// given.
void claim_artifact_id(Connection& conn, Id artifact_id) {
  conn.prepare_cached("DELETE FROM retired_artifact_ids WHERE artifact_id = ?", artifact_id).run();
}

// Only looks the id up; the retired row stays until insert_artifact claims it.
Id returning_artifact_id(Connection& conn, const std::string& raw_sha256, Id former) {
  // The comparison in ORDER BY is 1 for `former` and 0 for other ids, so `former` sorts first if
  // it was retired for these bytes. With 9 and the later retired 12 stored for the digest, former
  // 9 gives 9 and former 0 gives 12.
  if (auto retired = conn.prepare_cached("SELECT artifact_id FROM retired_artifact_ids WHERE raw_sha256 = ?"
                                         " ORDER BY artifact_id = ? DESC, retired_at DESC, artifact_id DESC LIMIT 1",
                                         raw_sha256, former)
                         .first<Id>()) {
    return *retired;
  }
  if (former <= 0) return 0;
  // A retired row found here belongs to other bytes, since the query above found none for this
  // digest. No result counts as used, so that an id in doubt is not given out.
  const bool used = conn.prepare_cached("SELECT EXISTS (SELECT 1 FROM message_artifacts WHERE id = ?)"
                                        " OR EXISTS (SELECT 1 FROM retired_artifact_ids WHERE artifact_id = ?)",
                                        former, former)
                        .first<bool>()
                        .value_or(true);
  return used ? 0 : former;
}

// One statement does both checks: NOT EXISTS rules out a live message with that id, and OR IGNORE
// keeps a row already retired under it, digest included. Afterwards returning_artifact_id finds
// `former` by this digest.
void forward_artifact_id(Connection& conn, Id former, const std::string& raw_sha256, UtcTime now) {
  if (former <= 0) return;
  conn.prepare_cached(
          "INSERT OR IGNORE INTO retired_artifact_ids (artifact_id, raw_sha256, retired_at)"
          " SELECT ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM message_artifacts WHERE id = ?)",
          former, raw_sha256, now, former)
      .run();
}

// No column is conditional, so the SQL text is the same for every part; absent optional fields are
// bound as NULL.
Id insert_mime_part(Connection& conn, const MimePart& r) {
  return Insert("mime_parts")
      .set("artifact_id", r.artifact_id)
      .set("part_path", r.part_path)
      .set("parent_part_path", to_sql_value(r.parent_part_path))
      .set("content_type", r.content_type)
      .set("charset", to_sql_value(r.charset))
      .set("disposition", to_sql_value(r.disposition))
      .set("filename", to_sql_value(r.filename))
      .set("content_id", to_sql_value(r.content_id))
      .set("transfer_encoding", to_sql_value(r.transfer_encoding))
      .set("encoded_size", to_sql_value(r.encoded_size))
      .set("decoded_size", to_sql_value(r.decoded_size))
      .set("decoded_sha256", to_sql_value(r.decoded_sha256))
      .set("is_attachment", to_sql_value(r.is_attachment))
      .set("cache_blob_id", to_sql_value(r.cache_blob_id))
      .run(conn);
}

Id insert_account(Connection& conn, const Account& r) {
  return Insert("accounts")
      .set("email_address", r.email_address)
      .set("provider", to_sql_value(r.provider))
      .set("credential_ref", to_sql_value(r.credential_ref))
      .set("sent_copy_policy", r.sent_copy_policy)
      .set("sent_mailbox_name", to_sql_value(r.sent_mailbox_name))
      .set("enabled", to_sql_value(r.enabled))
      .set_if("created_at", r.created_at)
      .run(conn);
}

Id insert_mailbox(Connection& conn, const Mailbox& r) {
  return Insert("mailboxes")
      .set("account_id", r.account_id)
      .set("remote_name", r.remote_name)
      .set("role", r.role)
      .set("delimiter", to_sql_value(r.delimiter))
      .set("selectable", to_sql_value(r.selectable))
      .set("object_id", to_sql_value(r.object_id))
      .set("remote_wire", to_sql_value(r.remote_wire))
      .run(conn);
}

// An empty started_at is left to the database, but an empty ended_at is stored as NULL.
Id insert_epoch(Connection& conn, const MailboxEpoch& r) {
  return Insert("mailbox_epochs")
      .set("mailbox_id", r.mailbox_id)
      .set("uid_validity", r.uid_validity)
      .set("last_fetched_uid", r.last_fetched_uid)
      .set("highest_modseq", to_sql_value(r.highest_modseq))
      .set("status", r.status)
      .set("baseline_done", to_sql_value(r.baseline_done))
      .set_if("started_at", r.started_at)
      .set("ended_at", to_sql_value(r.ended_at))
      .run(conn);
}

// Each of the two seen times may be left out independently, so the statement can have four
// different column lists.
Id insert_entry(Connection& conn, const MailboxEntry& r) {
  return Insert("mailbox_entries")
      .set("epoch_id", r.epoch_id)
      .set("imap_uid", r.imap_uid)
      .set("artifact_id", r.artifact_id)
      .set("internal_date", to_sql_value(r.internal_date))
      .set("flags_json", r.flags_json)
      .set("remote_state", r.remote_state)
      .set_if("first_seen_at", r.first_seen_at)
      .set_if("last_seen_at", r.last_seen_at)
      .run(conn);
}

Id insert_observation(Connection& conn, const MailboxEntryObservation& r) {
  return Insert("mailbox_entry_observations")
      .set("entry_id", r.entry_id)
      .set("artifact_id", r.artifact_id)
      .set_if("observed_at", r.observed_at)
      .run(conn);
}

Id insert_location_event(Connection& conn, const LocationEvent& r) {
  return Insert("location_events")
      .set("artifact_id", r.artifact_id)
      .set("mailbox_id", r.mailbox_id)
      .set("epoch_id", r.epoch_id)
      .set("imap_uid", r.imap_uid)
      .set("kind", r.kind)
      .set("source", r.source)
      .set_if("created_at", r.created_at)
      .run(conn);
}

Id insert_local_state(Connection& conn, const LocalMessageState& r) {
  Insert("local_message_states")
      .set("artifact_id", r.artifact_id)
      .set("is_read", to_sql_value(r.is_read))
      .set("is_starred", to_sql_value(r.is_starred))
      .set("is_hidden", to_sql_value(r.is_hidden))
      .set_if("updated_at", r.updated_at)
      .run(conn);
  // The key is the artifact id the caller supplied, so the rowid from run() is not used.
  return r.artifact_id;
}

// The indexes follow the SELECT list, and the braces fill Blob in the order of its members, so a
// change to one has to be matched in the other.
std::optional<Blob> find_blob(Connection& conn, Id id) {
  auto stmt = conn.prepare(
      "SELECT id, sha256, relative_key, size, state, created_at, verified_at FROM blobs WHERE id = ?");
  stmt.bind_all(id);
  if (!stmt.step()) return std::nullopt;
  auto row = stmt.row();
  return Blob{row.get<Id>(0),           row.get<std::string>(1), row.get<std::string>(2),
              row.get<std::int64_t>(3), row.get<std::string>(4), row.get<OptTime>(5),
              row.get<OptTime>(6)};
}

// Reads 19 consecutive columns starting at `c`, which lets a query put other columns in front.
// With c = 2 the id is at 2, created_at at 20, and the next free column is 21. The offsets must
// stay in step with kArtifactColumns and kArtifactColumnCount.
MessageArtifact artifact_from_row(const Row& row, int c) {
  MessageArtifact a;
  a.id = row.get<Id>(c + 0);
  a.raw_blob_id = row.get<Id>(c + 1);
  a.raw_sha256 = row.get<std::string>(c + 2);
  a.semantic_fingerprint = row.get<OptText>(c + 3);
  a.rfc_message_id = row.get<OptText>(c + 4);
  a.subject = row.get<OptText>(c + 5);
  a.from_json = row.get<std::string>(c + 6);
  a.to_json = row.get<std::string>(c + 7);
  a.cc_json = row.get<std::string>(c + 8);
  a.reply_to = row.get<OptText>(c + 9);
  a.reply_to_json = row.get<OptText>(c + 10);
  a.references_json = row.get<std::string>(c + 11);
  a.sent_at = row.get<OptTime>(c + 12);
  a.body_text = row.get<OptText>(c + 13);
  a.body_html_sanitized = row.get<OptText>(c + 14);
  a.parse_status = row.get<std::string>(c + 15);
  a.parse_error = row.get<OptText>(c + 16);
  a.parser_version = row.get<std::string>(c + 17);
  a.created_at = row.get<OptTime>(c + 18);
  return a;
}

std::optional<MessageArtifact> find_artifact(Connection& conn, Id id) {
  Sql sql("SELECT ");
  // The alias m is required, as the names in kArtifactColumns are qualified with it.
  sql << kArtifactColumns << " FROM message_artifacts m WHERE m.id = ";
  sql.bind(id);
  auto stmt = conn.prepare(sql);
  if (!stmt.step()) return std::nullopt;
  return artifact_from_row(stmt.row());
}

// The numbers passed to get() are positions in the SELECT list above them, so a new column is best
// added at its end.
std::optional<MailboxEntry> find_entry(Connection& conn, Id id) {
  auto stmt = conn.prepare(
      "SELECT id, epoch_id, imap_uid, artifact_id, internal_date, flags_json, remote_state, first_seen_at,"
      " last_seen_at FROM mailbox_entries WHERE id = ?");
  stmt.bind_all(id);
  if (!stmt.step()) return std::nullopt;
  auto row = stmt.row();
  MailboxEntry e;
  e.id = row.get<Id>(0);
  e.epoch_id = row.get<Id>(1);
  e.imap_uid = row.get<std::int64_t>(2);
  e.artifact_id = row.get<Id>(3);
  e.internal_date = row.get<OptTime>(4);
  e.flags_json = row.get<std::string>(5);
  e.remote_state = row.get<std::string>(6);
  e.first_seen_at = row.get<OptTime>(7);
  e.last_seen_at = row.get<OptTime>(8);
  return e;
}

}  // namespace brevant::storage
