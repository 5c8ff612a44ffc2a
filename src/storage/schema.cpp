#include "storage/schema.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "storage/condition.h"
#include "storage/full_text_merge.h"
#include "storage/internal/ddl.h"

namespace brevant::storage {
namespace {

constexpr auto kTableNames = [] {
  std::array<std::string_view, std::size(ddl::kTables)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = ddl::kTables[i].name;
  return names;
}();
static_assert(kTableNames.size() == 26);

bool has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool table_exists(Connection& conn, std::string_view table) {
  return conn
      .scalar<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", table)
      .has_value();
}

// One column added by a migration step.
struct AddColumn {
  std::int64_t below;  // runs when the stored version is below this
  std::string_view table;
  std::string_view column;
  SqlText alter;
};

constexpr AddColumn kAddedColumns[] = {
    {2, "drafts", "in_reply_to", "ALTER TABLE drafts ADD COLUMN in_reply_to TEXT"},
    {2, "drafts", "references_json", "ALTER TABLE drafts ADD COLUMN references_json TEXT"},
    {2, "draft_versions", "in_reply_to", "ALTER TABLE draft_versions ADD COLUMN in_reply_to TEXT"},
    {2, "draft_versions", "references_json", "ALTER TABLE draft_versions ADD COLUMN references_json TEXT"},
    {4, "mailbox_epochs", "baseline_done",
     "ALTER TABLE mailbox_epochs ADD COLUMN baseline_done BOOLEAN NOT NULL DEFAULT 0"},
    {6, "message_artifacts", "reply_to_json", "ALTER TABLE message_artifacts ADD COLUMN reply_to_json TEXT"},
    {7, "drafts", "signature_id", "ALTER TABLE drafts ADD COLUMN signature_id TEXT"},
    {7, "draft_versions", "signature_html", "ALTER TABLE draft_versions ADD COLUMN signature_html TEXT"},
    {7, "draft_versions", "signature_images_json",
     "ALTER TABLE draft_versions ADD COLUMN signature_images_json TEXT"},
    {9, "group_chats", "is_active", "ALTER TABLE group_chats ADD COLUMN is_active BOOLEAN NOT NULL DEFAULT 1"},
    {10, "drafts", "scheduled_at", "ALTER TABLE drafts ADD COLUMN scheduled_at DATETIME"},
    {11, "drafts", "quote_text", "ALTER TABLE drafts ADD COLUMN quote_text TEXT"},
    {11, "draft_versions", "quote_text", "ALTER TABLE draft_versions ADD COLUMN quote_text TEXT"},
    {12, "drafts", "body_html", "ALTER TABLE drafts ADD COLUMN body_html TEXT"},
    {12, "draft_versions", "body_html", "ALTER TABLE draft_versions ADD COLUMN body_html TEXT"},
    {12, "draft_versions", "body_images_json", "ALTER TABLE draft_versions ADD COLUMN body_images_json TEXT"},
    {13, "drafts", "quote_html", "ALTER TABLE drafts ADD COLUMN quote_html TEXT"},
    {13, "draft_versions", "quote_html", "ALTER TABLE draft_versions ADD COLUMN quote_html TEXT"},
    {15, "draft_versions", "brand_footer", "ALTER TABLE draft_versions ADD COLUMN brand_footer TEXT"},
    // The server's MAILBOXID (RFC 8474): a folder renamed while no sync
    // watched is still known by it.
    {17, "mailboxes", "object_id", "ALTER TABLE mailboxes ADD COLUMN object_id TEXT"},
    // The name exactly as the server listed it: a mailbox is that folder,
    // whatever text its name reads as. Rows from before have none and are
    // bound by their name at the next listing.
    {18, "mailboxes", "remote_wire", "ALTER TABLE mailboxes ADD COLUMN remote_wire TEXT"},
};

void add_columns_of_step(Connection& conn, std::int64_t below, const std::vector<std::string>& tables_before,
                         bool only_preexisting) {
  for (const auto& add : kAddedColumns) {
    if (add.below != below) continue;
    if (only_preexisting && !has(tables_before, add.table)) continue;
    if (!table_exists(conn, add.table)) continue;
    if (schema::column_exists(conn, add.table, add.column)) continue;
    conn.exec(add.alter);
  }
}

constexpr SqlText kCreateFts =
    "CREATE VIRTUAL TABLE IF NOT EXISTS message_fts USING fts5("
    "artifact_id UNINDEXED, subject, sender, recipients, body_text, tokenize='trigram')";

constexpr SqlText kFtsInsertHead =
    "INSERT INTO message_fts(rowid, artifact_id, subject, sender, recipients, body_text)\n";

// The columns of an artifact's full-text row before its body, from the row
// alias `r` (new or m).
#define BREVANT_FTS_COLUMNS(r)                                                          \
  #r ".id, " #r ".id, COALESCE(" #r ".subject, ''), COALESCE(" #r ".from_json, ''), " \
  "COALESCE(" #r ".to_json, '') || ' ' || COALESCE(" #r ".cc_json, ''), "

// The body text the index takes: its first `limit` bytes, cut back to the
// start of the character the cut would split, so a body that a large message
// decodes to costs the index (and the transaction that writes it) a bounded
// amount. `body` is the body column as a blob, which substr counts in bytes
// (and answers NULL for an empty one).
Sql indexed_body(SqlText body, std::int64_t limit) {
  // substr reads its positions as 32-bit integers; no value SQLite stores is
  // longer than 1 GiB, so a larger limit cuts nothing.
  limit = std::clamp<std::int64_t>(limit, 4, std::int64_t{1} << 30);
  Sql sql("COALESCE(CAST(substr(");
  sql << body << ", 1, ";
  sql.literal(limit) << " - CASE WHEN substr(" << body << ", ";
  sql.literal(limit + 1) << ", 1) NOT BETWEEN x'80' AND x'BF' THEN 0 WHEN substr(" << body << ", ";
  sql.literal(limit) << ", 1) NOT BETWEEN x'80' AND x'BF' THEN 1 WHEN substr(" << body << ", ";
  sql.literal(limit - 1) << ", 1) NOT BETWEEN x'80' AND x'BF' THEN 2 ELSE 3 END) AS TEXT), '')";
  return sql;
}

// The three triggers that keep the full-text rows in step.
constexpr std::string_view kFtsTriggerNames[] = {"message_fts_insert", "message_fts_update", "message_fts_delete"};

// Each as the exact statement text SQLite keeps in its schema, so a start can
// tell that the ones in the file are already these. The insert trigger leaves
// a body longer than WRITER_INDEXED_BODY_BYTES to its writer
// (index_long_body): inside the trigger the inserting statement still holds
// the whole row's record, so the index's own copies of the text (some 30 MB
// for 8 MiB of it) came on top of the message, its text and that record.
std::array<Sql, 3> fts_triggers(std::int64_t limit) {
  const Sql body = indexed_body("CAST(COALESCE(new.body_text, '') AS BLOB)", limit);
  Sql insert(
      "CREATE TRIGGER message_fts_insert AFTER INSERT ON message_artifacts\n"
      "  WHEN COALESCE(length(CAST(new.body_text AS BLOB)), 0) <= ");
  insert.literal(WRITER_INDEXED_BODY_BYTES) << " BEGIN\n  ";
  insert << kFtsInsertHead << "  VALUES (" BREVANT_FTS_COLUMNS(new) << body << ");\nEND";
  Sql update(
      "CREATE TRIGGER message_fts_update AFTER UPDATE OF subject, from_json, to_json, cc_json, body_text\n"
      "  ON message_artifacts BEGIN\n"
      "  DELETE FROM message_fts WHERE rowid = old.id;\n  ");
  update << kFtsInsertHead << "  VALUES (" BREVANT_FTS_COLUMNS(new) << body << ");\nEND";
  Sql remove(
      "CREATE TRIGGER message_fts_delete AFTER DELETE ON message_artifacts BEGIN\n"
      "  DELETE FROM message_fts WHERE rowid = old.id;\n"
      "END");
  return {std::move(insert), std::move(update), std::move(remove)};
}

// The full-text rows of every artifact (m).
Sql fts_fill(std::int64_t limit) {
  Sql sql(kFtsInsertHead);
  sql << "SELECT " BREVANT_FTS_COLUMNS(m) << indexed_body("CAST(COALESCE(m.body_text, '') AS BLOB)", limit)
      << "\nFROM message_artifacts m";
  return sql;
}

// The full-text row of artifact `?2` from the stored row, its body from `?1`.
Sql fts_row_of_body(std::int64_t limit) {
  Sql sql(kFtsInsertHead);
  sql << "SELECT " BREVANT_FTS_COLUMNS(m) << indexed_body("CAST(?1 AS BLOB)", limit)
      << "\nFROM message_artifacts m WHERE m.id = ?2";
  return sql;
}

#undef BREVANT_FTS_COLUMNS

// The limit the stored insert trigger cuts bodies at, when it is the trigger
// this version writes (then it leaves long bodies to their writers).
std::optional<std::int64_t> insert_trigger_limit(Connection& conn) {
  const auto sql = conn.scalar<std::string>(
      "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'message_fts_insert'");
  if (!sql) return std::nullopt;
  constexpr std::string_view kBefore = "AS BLOB), 1, ";
  const std::size_t at = sql->find(kBefore);
  if (at == std::string::npos) return std::nullopt;
  std::int64_t limit = 0;
  const char* digits = sql->data() + at + kBefore.size();
  const auto [end, ec] = std::from_chars(digits, sql->data() + sql->size(), limit);
  if (ec != std::errc() || end == digits) return std::nullopt;
  // Read back only when the whole text is ours for it.
  if (fts_triggers(limit)[0].text() != *sql) return std::nullopt;
  return limit;
}

}  // namespace

std::span<const std::string_view> archive_table_names() { return kTableNames; }

std::vector<std::string> list_tables(Connection& conn) {
  std::vector<std::string> names;
  auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
  for (const auto& row : stmt.rows()) names.push_back(row.get<std::string>(0));
  return names;
}

namespace schema {

bool column_exists(Connection& conn, std::string_view table, std::string_view column) {
  return conn.scalar<std::int64_t>("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", table, column).has_value();
}

void create_table_if_missing(Connection& conn, std::string_view table) {
  for (const auto& def : ddl::kTables) {
    if (def.name != table) continue;
    if (table_exists(conn, table)) return;
    conn.exec(def.create);
    if (!def.indexes.view().empty()) conn.exec(def.indexes);
    return;
  }
  throw DatabaseError("unknown archive table: " + std::string(table));
}

void create_all(Connection& conn) {
  for (const auto& def : ddl::kTables) {
    conn.exec(def.create);
    if (!def.indexes.view().empty()) conn.exec(def.indexes);
  }
  conn.execute("INSERT INTO archive_schema (id, version) VALUES (1, ?)", ARCHIVE_SCHEMA_VERSION);
}

void migrate(Connection& conn, std::int64_t from, const std::vector<std::string>& tables_before,
             const std::function<void(std::int64_t reached)>& reached) {
  auto done = [&](std::int64_t step) {
    if (from < step && reached) reached(step);
  };
  if (from < 2) add_columns_of_step(conn, 2, tables_before, false);
  done(2);
  if (from < 3 && table_exists(conn, "mailbox_entries") && table_exists(conn, "local_message_states")) {
    // Entries flagged \Seen: the JSON text spells the backslash as two.
    conn.exec(
        "INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden)\n"
        "SELECT DISTINCT e.artifact_id, 1, 0, 0 FROM mailbox_entries e\n"
        "WHERE instr(lower(e.flags_json), '\\\\seen') > 0\n"
        "  AND NOT EXISTS (SELECT 1 FROM local_message_states s WHERE s.artifact_id = e.artifact_id)");
  }
  done(3);
  if (from < 4) {
    if (table_exists(conn, "mailbox_epochs")) {
      add_columns_of_step(conn, 4, tables_before, false);
      conn.exec("UPDATE mailbox_epochs SET baseline_done = 1 WHERE baseline_done = 0");
    }
    if (table_exists(conn, "mailbox_entries")) {
      conn.exec("UPDATE mailbox_entries SET remote_state = 'gone' WHERE remote_state = 'moved'");
      if (table_exists(conn, "mailbox_epochs")) {
        conn.exec(
            "UPDATE mailbox_entries SET remote_state = 'gone'\n"
            "WHERE remote_state = 'active' AND EXISTS (\n"
            "  SELECT 1 FROM mailbox_epochs p WHERE p.id = mailbox_entries.epoch_id AND p.status != 'active')");
      }
    }
    create_table_if_missing(conn, "location_events");
    create_table_if_missing(conn, "notification_records");
  }
  done(4);
  if (from < 5) create_table_if_missing(conn, "blacklist_entries");
  done(5);
  if (from < 6) add_columns_of_step(conn, 6, tables_before, false);
  done(6);
  if (from < 7) add_columns_of_step(conn, 7, tables_before, false);
  done(7);
  if (from < 8) {
    create_table_if_missing(conn, "group_chats");
    create_table_if_missing(conn, "group_chat_messages");
  }
  done(8);
  if (from < 9 && has(tables_before, "group_chats")) {
    add_columns_of_step(conn, 9, tables_before, true);
    conn.exec("UPDATE group_chats SET is_active = 1 WHERE is_active IS NOT 1");
  }
  done(9);
  for (std::int64_t step : {10, 11, 12, 13}) {
    if (from < step) add_columns_of_step(conn, step, tables_before, false);
    done(step);
  }
  if (from < 14) create_table_if_missing(conn, "cloud_attachments");
  done(14);
  if (from < 15) add_columns_of_step(conn, 15, tables_before, false);
  done(15);
  if (from < 16) create_table_if_missing(conn, "push_devices");
  done(16);
  if (from < 17) {
    create_table_if_missing(conn, "retired_artifact_ids");
    add_columns_of_step(conn, 17, tables_before, false);
  }
  done(17);
  if (from < 18) add_columns_of_step(conn, 18, tables_before, false);
  done(18);
  conn.execute("UPDATE archive_schema SET version = ? WHERE id = 1", ARCHIVE_SCHEMA_VERSION);
}

namespace {

// Runs `step` inside a savepoint of the caller's transaction. A database
// error (a busy one aside, which the whole transaction answers) undoes the
// step and is answered with its text; nullopt when the step went through.
template <class F>
std::optional<std::string> in_savepoint(Connection& conn, F&& step) {
  conn.exec("SAVEPOINT full_text_step");
  try {
    step();
    conn.exec("RELEASE full_text_step");
    return std::nullopt;
  } catch (const DatabaseBusyError&) {
    throw;
  } catch (const DatabaseError& e) {
    conn.exec("ROLLBACK TO full_text_step");
    conn.exec("RELEASE full_text_step");
    return e.message();
  }
}

// Drops the three triggers, so that messages are written without the table.
void drop_fts_triggers(Connection& conn) {
  conn.exec(
      "DROP TRIGGER IF EXISTS message_fts_insert; DROP TRIGGER IF EXISTS message_fts_update;\n"
      "DROP TRIGGER IF EXISTS message_fts_delete");
}

// The three triggers dropped and `triggers` made in their place.
void replace_fts_triggers(Connection& conn, const std::array<Sql, 3>& triggers) {
  drop_fts_triggers(conn);
  for (const auto& trigger : triggers) conn.execute(trigger);
}

// Drops and creates the triggers unless the file holds exactly these: a
// schema change makes every open connection prepare its statements again.
void ensure_fts_triggers(Connection& conn, std::int64_t limit) {
  const auto triggers = fts_triggers(limit);
  bool current = true;
  for (std::size_t i = 0; i < triggers.size() && current; ++i) {
    auto sql = conn.scalar<std::string>("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?",
                                        kFtsTriggerNames[i]);
    current = sql && *sql == triggers[i].text();
  }
  if (!current) replace_fts_triggers(conn, triggers);
}

}  // namespace

void setup_full_text(Connection& conn, std::int64_t max_indexed_text_bytes) {
  conn.exec(kCreateFts);
  ensure_fts_triggers(conn, max_indexed_text_bytes);
  // First, so that a fill below merges as it goes: a batch stopped half-way
  // (a kill) leaves the table not merging by itself.
  write_full_text_merge_settings(conn);
  // One pass over the full-text rows answers both checks: whether any row's
  // rowid differs from its artifact id (then every row goes), and which
  // rowids exist. The artifact ids come from an index, and the ones without
  // a row are filled one by one. Probing the full-text table per artifact
  // instead costs several times as much on a large archive. The pass reads
  // the table's own copy of its rows, first column only: a scan of the
  // full-text table reads every column of every row, all the indexed text of
  // the archive, on every start.
  std::vector<std::int64_t> indexed;
  bool mismatch = false;
  {
    // Any use of the table reads its settings and structure: a table that
    // cannot serve fails here, as a scan of it would.
    (void)conn.scalar<std::int64_t>("SELECT count(*) FROM message_fts WHERE rowid = 0");
    auto stmt = table_exists(conn, "message_fts_content")
                    ? conn.prepare("SELECT id, id IS NOT CAST(c0 AS INTEGER) FROM message_fts_content")
                    : conn.prepare("SELECT rowid, rowid IS NOT CAST(artifact_id AS INTEGER) FROM message_fts");
    while (stmt.step()) {
      auto row = stmt.row();
      if (row.get<std::int64_t>(1) != 0) {
        mismatch = true;
        break;
      }
      indexed.push_back(row.get<std::int64_t>(0));
    }
  }
  if (mismatch) {
    conn.exec("DELETE FROM message_fts");
    indexed.clear();
  }
  if (indexed.empty()) {
    conn.execute(fts_fill(max_indexed_text_bytes));
  } else {
    std::vector<std::int64_t> artifacts;
    auto ids = conn.prepare("SELECT id FROM message_artifacts");
    for (const auto& row : ids.rows()) artifacts.push_back(row.get<std::int64_t>(0));
    std::sort(indexed.begin(), indexed.end());
    std::sort(artifacts.begin(), artifacts.end());
    std::vector<std::int64_t> missing;
    std::set_difference(artifacts.begin(), artifacts.end(), indexed.begin(), indexed.end(),
                        std::back_inserter(missing));
    if (!missing.empty()) {
      Sql fill = fts_fill(max_indexed_text_bytes);
      fill << " WHERE m.id = ";
      for (std::int64_t id : missing) {
        Sql one = fill;
        conn.prepare_cached(one.bind(id)).run();
      }
    }
  }
}

std::optional<std::string> setup_full_text_or_leave_it(Connection& conn, std::int64_t max_indexed_text_bytes) {
  std::optional<std::string> problem = in_savepoint(conn, [&] { setup_full_text(conn, max_indexed_text_bytes); });
  if (problem) drop_fts_triggers(conn);
  return problem;
}

namespace {

constexpr SqlText kFtsParts[] = {
    "DROP TABLE IF EXISTS message_fts_data",    "DROP TABLE IF EXISTS message_fts_idx",
    "DROP TABLE IF EXISTS message_fts_content", "DROP TABLE IF EXISTS message_fts_docsize",
    "DROP TABLE IF EXISTS message_fts_config",
};

// Whatever stands under the table's name goes, then its parts. A full-text
// table missing a part cannot be dropped (SQLite opens it first), so its
// schema row is taken out directly and every connection reads the schema
// again.
void drop_full_text(Connection& conn) {
  if (in_savepoint(conn, [&] { conn.exec("DROP TABLE IF EXISTS message_fts"); })) {
    const std::int64_t version = conn.scalar<std::int64_t>("PRAGMA schema_version").value_or(0);
    conn.exec("PRAGMA writable_schema=ON");
    try {
      conn.exec("DELETE FROM sqlite_schema WHERE type = 'table' AND name = 'message_fts'");
    } catch (...) {
      conn.exec("PRAGMA writable_schema=OFF");
      throw;
    }
    conn.exec("PRAGMA writable_schema=OFF");
    // A number of our own (a pragma takes no parameter).
    const std::string bump = "PRAGMA schema_version=" + std::to_string(version + 1);
    if (const int rc = sqlite3_exec(conn.handle(), bump.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
      throw_sqlite_error(conn.handle(), rc, "running PRAGMA schema_version");
    }
  }
  for (const auto& part : kFtsParts) conn.exec(part);
}

}  // namespace

void refill_full_text(Connection& conn, std::int64_t max_indexed_text_bytes) {
  // Emptying the table in place reads its blocks (and merges them as it
  // refills), so a garbled one failed the rebuild meant to mend it.
  drop_full_text(conn);
  conn.exec(kCreateFts);
  replace_fts_triggers(conn, fts_triggers(max_indexed_text_bytes));
  write_full_text_merge_settings(conn);
  conn.execute(fts_fill(max_indexed_text_bytes));
}

void index_long_body(Connection& conn, std::int64_t artifact_id, std::string& body) {
  if (static_cast<std::int64_t>(body.size()) <= WRITER_INDEXED_BODY_BYTES) return;
  // No trigger of ours: the index is set aside (or an older version's
  // trigger wrote the row already).
  const std::optional<std::int64_t> limit = insert_trigger_limit(conn);
  if (!limit || !full_text_triggers_present(conn)) return;
  // The body is lent to the statement and bound where it lies.
  Sql sql = fts_row_of_body(*limit);
  auto& params = sql.mutable_params();
  params.emplace_back(std::move(body));
  params.emplace_back(artifact_id);
  try {
    conn.execute(sql);
  } catch (...) {
    body = std::move(std::get<std::string>(params[0]));
    throw;
  }
  body = std::move(std::get<std::string>(params[0]));
}

bool full_text_triggers_present(Connection& conn) {
  return conn
             .prepare_cached(
                 "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"
                 " AND name IN ('message_fts_insert', 'message_fts_update', 'message_fts_delete')")
             .first<std::int64_t>()
             .value_or(0) == 3;
}

std::optional<std::string> write_past_full_text(Connection& conn, const std::function<void()>& write) {
  // Unless the failure ended the whole transaction (a busy or full disk may).
  const auto undo = [&] {
    if (!conn.in_transaction()) return;
    conn.prepare_cached("ROLLBACK TO artifact_write").run();
    conn.prepare_cached("RELEASE artifact_write").run();
  };
  conn.prepare_cached("SAVEPOINT artifact_write").run();
  std::string why;
  try {
    write();
    conn.prepare_cached("RELEASE artifact_write").run();
    return std::nullopt;
  } catch (const DatabaseBusyError&) {
    undo();
    throw;
  } catch (const IntegrityError&) {
    undo();
    throw;
  } catch (const DatabaseError& e) {
    if (!conn.in_transaction()) {
      // The index fails some writes only as the transaction commits its
      // part (a part of it missing), and SQLite then ends the whole
      // transaction: the triggers go in one of their own, and the caller
      // runs its transaction again.
      if (!full_text_triggers_present(conn)) throw;
      conn.exec("BEGIN IMMEDIATE");
      try {
        drop_fts_triggers(conn);
        conn.exec("COMMIT");
      } catch (...) {
        conn.exec("ROLLBACK");
        throw;
      }
      throw FullTextIndexError(e.message());
    }
    conn.prepare_cached("ROLLBACK TO artifact_write").run();
    if (!full_text_triggers_present(conn)) {
      conn.prepare_cached("RELEASE artifact_write").run();
      throw;
    }
    why = e.message();
  } catch (...) {
    undo();
    throw;
  }
  try {
    drop_fts_triggers(conn);
    write();
  } catch (...) {
    undo();
    throw;
  }
  conn.prepare_cached("RELEASE artifact_write").run();
  return why;
}

void create_derived_indexes(Connection& conn) {
  conn.exec(
      "CREATE INDEX IF NOT EXISTS ix_message_artifacts_sent_blob ON message_artifacts (sent_at, raw_blob_id);\n"
      "CREATE INDEX IF NOT EXISTS ix_analysis_runs_task_status ON analysis_runs (task_type, status, id);\n"
      // The list filter's location rules: per message (pages test each row
      // in list order) and per mailbox epoch (totals collect a mailbox's
      // messages at once); both cover the columns the rules read, so no
      // entry row is fetched.
      "CREATE INDEX IF NOT EXISTS ix_mailbox_entries_artifact_state ON mailbox_entries "
      "(artifact_id, remote_state, epoch_id);\n"
      "CREATE INDEX IF NOT EXISTS ix_mailbox_entries_epoch_state ON mailbox_entries "
      "(epoch_id, remote_state, artifact_id);\n"
      // Whether a message was sent from here: without it every list row
      // scanned all send attempts.
      "CREATE INDEX IF NOT EXISTS ix_send_attempts_artifact ON send_attempts (artifact_id, status);");
}

}  // namespace schema
}  // namespace brevant::storage
