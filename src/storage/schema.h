#pragma once
// The archive's table definitions, schema version and migrations.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"

namespace brevant::storage {

inline constexpr std::int64_t ARCHIVE_SCHEMA_VERSION = 18;
inline constexpr std::int64_t MIN_SUPPORTED_ARCHIVE_SCHEMA_VERSION = 1;
// Bytes of a message's decoded text the search index takes unless the
// archive settings say otherwise (8 MiB).
inline constexpr std::int64_t DEFAULT_MAX_INDEXED_TEXT_BYTES = 8 * 1048576;
// Bodies up to this many bytes are indexed by the insert trigger, a longer
// one by its writer (schema::index_long_body) once the row is in.
inline constexpr std::int64_t WRITER_INDEXED_BODY_BYTES = 1048576;

// The 26 tables of the schema, in creation order (parents first).
std::span<const std::string_view> archive_table_names();

// Names of the existing tables, SQLite's internal ones left out.
std::vector<std::string> list_tables(Connection& conn);

namespace schema {

// Creates every table and index of the current schema and the version row.
// Runs inside the caller's transaction.
void create_all(Connection& conn);

// Creates one table of the current schema (with its indexes) when missing.
void create_table_if_missing(Connection& conn, std::string_view table);

// Runs the migration steps above `from_version` (inside the caller's
// transaction). `tables_before` is the table list taken before migrating.
// Every step checks before it changes, so a rerun after an interruption adds
// nothing twice. Sets the version row to the current version at the end.
// `reached`, when given, is called with each version whose step has run.
void migrate(Connection& conn, std::int64_t from_version, const std::vector<std::string>& tables_before,
             const std::function<void(std::int64_t reached)>& reached = {});

// The full-text table, its triggers (made anew when they are not the ones
// for `max_indexed_text_bytes`), self-heal of mismatched rowids and the fill
// of missing rows. Each row takes at most the first `max_indexed_text_bytes`
// of its artifact's body text; a changed limit holds for rows written from
// then on.
void setup_full_text(Connection& conn, std::int64_t max_indexed_text_bytes);

// setup_full_text, inside a savepoint of the caller's transaction. When the
// table cannot serve (another kind of table under its name, a part of it
// missing), its work is undone and the triggers go, so messages are still
// written without it: answers SQLite's text then, nullopt when all is set.
std::optional<std::string> setup_full_text_or_leave_it(Connection& conn, std::int64_t max_indexed_text_bytes);

// Makes the full-text table anew and fills it from every artifact: whatever
// stands under its name and its parts' names goes first (a part missing or
// garbled blocks included), then the table, its triggers and its rows.
void refill_full_text(Connection& conn, std::int64_t max_indexed_text_bytes);

// Runs `write`, a change of message_artifacts, inside a savepoint of the
// caller's transaction. When it fails on a database error (not a busy
// database, not a constraint) while the full-text triggers are in place,
// the triggers go in the same transaction and it runs once more, so a
// broken index never keeps mail out of the archive: then answers the
// index's error text, and the index is left out of step until a rebuild.
// Nullopt when the write went through with the index. When the second run
// fails too, the fault is the write's own: the savepoint is undone (the
// triggers with it) and that error propagates. A failure that ended the
// caller's whole transaction (the index fails some writes only as they
// commit) takes the triggers away in a transaction of their own and throws
// FullTextIndexError: the caller's transaction, run again, goes through.
std::optional<std::string> write_past_full_text(Connection& conn, const std::function<void()>& write);

// The full-text row of the artifact `artifact_id` just inserted, when its
// body (`body`, the text the row holds) is longer than
// WRITER_INDEXED_BODY_BYTES and the insert trigger in the file is this
// version's: its first bytes up to the trigger's limit, cut as the trigger
// cuts. Run after the insert statement has ended, so the row's record is
// gone by then. Does nothing for a shorter body, or while the triggers are
// away (the index set aside). `body` is lent to the statement and is back
// when it returns or throws.
void index_long_body(Connection& conn, std::int64_t artifact_id, std::string& body);

// Whether the three triggers that keep the full-text table in step exist.
bool full_text_triggers_present(Connection& conn);

// Derived indexes outside the schema version.
void create_derived_indexes(Connection& conn);

bool column_exists(Connection& conn, std::string_view table, std::string_view column);

}  // namespace schema
}  // namespace brevant::storage
