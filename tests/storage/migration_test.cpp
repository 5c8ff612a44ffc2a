/*
 * Upgrades archive files through ArchiveDatabase::initialize and checks what is kept, added or
 * refused. Most tests build a file with make_archive_at_version, alter it over a plain connection,
 * start the database on it, and then reopen the file to see the result. Setup connections live in
 * inner blocks so that they are gone before the database starts on the same file. Refusals are
 * compared as whole message texts, and the progress tests drive the database object directly to
 * watch its callback.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "helpers.h"
#include "storage/database.h"
#include "support/temp_dir.h"

namespace brevant::storage {
namespace {

using namespace test_support;

// GoogleTest builds a new fixture for each test, so tests do not see one another's files. A test
// that loops over several archives reuses the one path and has to remove the file itself between
// rounds.
class Migration : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir.path() / "archive.sqlite3"; }
  // Opens the file without ArchiveDatabase, so no migration or version check runs. That lets a
  // test damage an archive beforehand or read exactly what a start left in it.
  Connection raw() {
    auto conn = Connection::open(path());
    // Both settings belong to the connection and are not stored in the file. SQLite usually leaves
    // foreign keys off, so they are switched on to make the fixture rows obey them;
    // synchronous=OFF only saves disk flushes on throwaway files.
    conn.exec("PRAGMA foreign_keys=ON; PRAGMA synchronous=OFF");
    return conn;
  }
  // Refusal text of initialize, or "" when it succeeded.
  std::string initialize_error() {
    // The object lives for one call, so calling this twice acts as two separate starts on the same
    // file.
    ArchiveDatabase db(path().string());
    try {
      db.initialize();
    } catch (const IncompatibleArchiveSchemaError& e) {
      // Only a schema refusal is turned into text. Another kind of exception passes through and
      // fails the test instead of looking like a refusal.
      EXPECT_FALSE(db.initialized());
      return e.message();
    }
    return "";
  }
  // Sorting by type and name makes two dumps comparable as plain strings. Row contents and the
  // version number are not part of it, so tests that care about those read them separately.
  std::string schema_dump() {
    auto conn = raw();
    std::string out;
    auto stmt = conn.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
    for (const auto& row : stmt.rows()) {
      // The sql column is NULL for the indexes SQLite creates itself for UNIQUE and PRIMARY KEY
      // constraints, hence the optional read.
      out += row.get<std::string>(1) + "|" + row.get<std::optional<std::string>>(2).value_or("") + "\n";
    }
    return out;
  }
  brevant::test::TempDir dir;
};

// A version 3 archive: two epochs (one superseded), entries active, moved and
// active-in-a-superseded-epoch, a draft and a version row.
void fill_version3(Connection& conn) {
  // Parents are inserted before children because raw() enforces foreign keys. The fixed ids
  // matter: entries 1 and 2 sit in the active epoch 2, while entry 3 sits in the superseded epoch
  // 1, and the tests look rows up by these numbers. The rows are also loaded into a version 2
  // archive, so only columns that exist there can be used.
  conn.exec(
      "INSERT INTO accounts (id, email_address, sent_copy_policy, enabled) VALUES (1, 'me@example.com', 'local_only', 1);"
      "INSERT INTO mailboxes (id, account_id, remote_name, role, selectable) VALUES (1, 1, 'INBOX', 'inbox', 1);"
      "INSERT INTO mailbox_epochs (id, mailbox_id, uid_validity, last_fetched_uid, status)"
      "  VALUES (1, 1, '100', 9, 'superseded'), (2, 1, '200', 3, 'active');"
      "INSERT INTO blobs (id, sha256, relative_key, size, state) VALUES"
      "  (1, 'a1', 'k1', 1, 'verified'), (2, 'a2', 'k2', 1, 'verified'), (3, 'a3', 'k3', 1, 'verified');"
      "INSERT INTO message_artifacts (id, raw_blob_id, raw_sha256, subject, from_json, to_json, cc_json,"
      "  references_json, parse_status, parser_version) VALUES"
      "  (1, 1, 'a1', 'kept subject', '[]', '[]', '[]', '[]', 'parsed', '4'),"
      "  (2, 2, 'a2', 'second', '[]', '[]', '[]', '[]', 'parsed', '4'),"
      "  (3, 3, 'a3', 'third', '[]', '[]', '[]', '[]', 'parsed', '4');"
      "INSERT INTO mailbox_entries (id, epoch_id, imap_uid, artifact_id, flags_json, remote_state) VALUES"
      "  (1, 2, 1, 1, '[]', 'active'),"
      "  (2, 2, 2, 2, '[]', 'moved'),"
      "  (3, 1, 7, 3, '[]', 'active');"
      "INSERT INTO drafts (id, account_id, to_json, cc_json, bcc_json, subject, body_text, status, current_version)"
      "  VALUES (1, 1, '[]', '[]', '[]', 'draft subject', 'draft body', 'editing', 0);");
}

TEST_F(Migration, Version3MigratesWithDataKept) {
  make_archive_at_version(path(), 3);
  {
    auto conn = raw();
    fill_version3(conn);
  }
  EXPECT_EQ(initialize_error(), "");
  auto conn = raw();
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT version FROM archive_schema"), 18);
  // Both epochs count as having their baseline, the superseded one included.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM mailbox_epochs WHERE baseline_done = 1"), 2);
  EXPECT_EQ(conn.scalar<std::string>("SELECT remote_state FROM mailbox_entries WHERE id = 1"), "active");
  // The old state 'moved' is rewritten to 'gone'.
  EXPECT_EQ(conn.scalar<std::string>("SELECT remote_state FROM mailbox_entries WHERE id = 2"), "gone");
  // Entry 3 was 'active' itself, but its epoch 1 is superseded, so it ends as 'gone' too. Entry 1
  // differs only in its epoch and stays active.
  EXPECT_EQ(conn.scalar<std::string>("SELECT remote_state FROM mailbox_entries WHERE id = 3"), "gone");
  // Columns that the upgrade has to bring to tables, checked by name only.
  for (auto [table, column] : std::initializer_list<std::pair<const char*, const char*>>{
           {"message_artifacts", "reply_to_json"}, {"drafts", "signature_id"}, {"drafts", "scheduled_at"},
           {"drafts", "quote_text"}, {"drafts", "body_html"}, {"drafts", "quote_html"},
           {"draft_versions", "signature_html"}, {"draft_versions", "signature_images_json"},
           {"draft_versions", "body_images_json"}, {"draft_versions", "brand_footer"},
           {"group_chats", "is_active"}, {"mailboxes", "object_id"}}) {
    EXPECT_TRUE(schema::column_exists(conn, table, column)) << table << "." << column;
  }
  auto tables = list_tables(conn);
  for (auto name : archive_table_names()) EXPECT_THAT(tables, ::testing::Contains(std::string(name)));
  EXPECT_EQ(conn.scalar<std::string>("SELECT subject FROM drafts WHERE id = 1"), "draft subject");
  // Old artifacts enter the full-text index.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM message_fts WHERE message_fts MATCH '\"kept subject\"'"), 1);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM message_artifacts"), 3);

  // A rerun changes nothing.
  auto before = schema_dump();
  EXPECT_EQ(initialize_error(), "");
  EXPECT_EQ(schema_dump(), before);
}

TEST_F(Migration, Version2BackfillsReadStateOncePerArtifact) {
  make_archive_at_version(path(), 2);
  {
    auto conn = raw();
    fill_version3(conn);
    // Four backslashes in the C++ source become two in the SQL text, which JSON reads as one, so
    // the stored flag is \Seen. Entry 4 spells it \SEEN and gives artifact 1 a second seen entry.
    conn.exec(
        "INSERT INTO blobs (id, sha256, relative_key, size, state) VALUES (4, 'a4', 'k4', 1, 'verified');"
        "INSERT INTO message_artifacts (id, raw_blob_id, raw_sha256, from_json, to_json, cc_json, references_json,"
        "  parse_status, parser_version) VALUES (4, 4, 'a4', '[]', '[]', '[]', '[]', 'parsed', '4');"
        // Artifact 1: seen in two entries. Artifact 2: already has a state row.
        // Artifact 4: flags without \\Seen.
        "UPDATE mailbox_entries SET flags_json = '[\"\\\\Seen\"]' WHERE id IN (1, 2);"
        "INSERT INTO mailbox_entries (id, epoch_id, imap_uid, artifact_id, flags_json, remote_state)"
        "  VALUES (4, 2, 4, 1, '[\"\\\\Flagged\", \"\\\\SEEN\"]', 'active'),"
        "         (5, 2, 5, 4, '[\"\\\\Flagged\"]', 'active');"
        "INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) VALUES (2, 0, 1, 0);");
  }
  EXPECT_EQ(initialize_error(), "");
  auto conn = raw();
  // Entries 1 and 4 both mark artifact 1 as seen, yet they must produce a single state row.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM local_message_states WHERE artifact_id = 1 AND is_read = 1"
                        " AND is_starred = 0 AND is_hidden = 0"),
            1);
  // Entry 2 is flagged seen, but artifact 2 already had a row saying unread and starred. The
  // user's own state wins over the backfill.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM local_message_states WHERE artifact_id = 2 AND is_read = 0"
                        " AND is_starred = 1"),
            1);
  // Only artifacts 1 and 2 have rows. Artifact 3 has no flags and artifact 4 only \Flagged, so
  // neither gets one.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM local_message_states"), 2);
  EXPECT_TRUE(schema::column_exists(conn, "drafts", "in_reply_to"));
}

TEST_F(Migration, InterruptedMigrationFinishes) {
  // A version 3 archive on which a first run had already added columns and
  // created tables of later steps before it stopped short of the version row.
  make_archive_at_version(path(), 3);
  {
    auto conn = raw();
    fill_version3(conn);
    conn.exec(
        "ALTER TABLE mailbox_epochs ADD COLUMN baseline_done BOOLEAN NOT NULL DEFAULT 0;"
        "ALTER TABLE message_artifacts ADD COLUMN reply_to_json TEXT;"
        "ALTER TABLE drafts ADD COLUMN scheduled_at DATETIME;"
        "CREATE TABLE location_events (id INTEGER NOT NULL PRIMARY KEY, artifact_id INTEGER NOT NULL,"
        " mailbox_id INTEGER NOT NULL, epoch_id INTEGER NOT NULL, imap_uid BIGINT NOT NULL,"
        " kind VARCHAR(20) NOT NULL, source VARCHAR(20) NOT NULL,"
        " created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL);"
        "INSERT INTO location_events (artifact_id, mailbox_id, epoch_id, imap_uid, kind, source)"
        " VALUES (1, 1, 2, 1, 'appeared', 'sync');"
        // A chat table as an earlier build made it, without is_active.
        "CREATE TABLE group_chats (id INTEGER NOT NULL, group_id VARCHAR(200) NOT NULL,"
        " created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL, PRIMARY KEY (id));"
        "INSERT INTO group_chats (id, group_id) VALUES (1, 'g1');");
  }
  EXPECT_EQ(initialize_error(), "");
  auto conn = raw();
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT version FROM archive_schema"), 18);
  // The column already existed here with its default of 0, so the values must be filled in even
  // when there is no column left to add.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM mailbox_epochs WHERE baseline_done = 1"), 2);
  // The row written by the first run is still there, and the second run adds none beside it.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM location_events"), 1);
  // The table was already present without this column, so creating it only when absent would not
  // be enough. The existing chat comes out as active.
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT is_active FROM group_chats WHERE id = 1"), 1);
  EXPECT_TRUE(schema::column_exists(conn, "draft_versions", "quote_text"));
  EXPECT_TRUE(schema::column_exists(conn, "draft_versions", "brand_footer"));
  auto tables = list_tables(conn);
  for (auto name : archive_table_names()) EXPECT_THAT(tables, ::testing::Contains(std::string(name)));
}

TEST_F(Migration, EveryOlderVersionReachesTheCurrentSchema) {
  // After migrating, each version's archive has the same columns as a new one.
  auto columns_of = [](Connection& conn) {
    // Columns are sorted by name because ALTER TABLE appends them at the end, so an upgraded table
    // may hold them in another order than a new one. Types and defaults are not compared.
    std::string out;
    for (auto table : archive_table_names()) {
      auto stmt = conn.prepare("SELECT name FROM pragma_table_info(?) ORDER BY name");
      stmt.bind_all(table);
      for (const auto& row : stmt.rows()) out += std::string(table) + "." + row.get<std::string>(0) + "\n";
    }
    return out;
  };
  std::string expected;
  {
    ArchiveDatabase fresh((dir.path() / "fresh.sqlite3").string());
    fresh.initialize();
    auto conn = fresh.session();
    expected = columns_of(conn);
  }
  // The range includes 18 itself, the case with no step to run. Removing the file is harmless in
  // the first round, when none exists yet.
  for (std::int64_t version = 1; version <= 18; ++version) {
    std::filesystem::remove(path());
    make_archive_at_version(path(), version);
    ASSERT_EQ(initialize_error(), "") << version;
    auto conn = raw();
    EXPECT_EQ(columns_of(conn), expected) << "from version " << version;
  }
}

TEST_F(Migration, RefusesAFileThatIsNotAnArchiveAndLeavesItAlone) {
  {
    auto conn = raw();
    conn.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes (body) VALUES ('keep');");
  }
  EXPECT_EQ(initialize_error(), "目标数据库不是 Brevant 新档案库；请使用独立数据目录");
  // A -wal file beside the database would show that the start had begun working on it before
  // refusing.
  EXPECT_FALSE(std::filesystem::exists(path().string() + "-wal"));
  auto conn = raw();
  // ElementsAre demands an exact match, so even one added archive table would fail.
  EXPECT_THAT(list_tables(conn), ::testing::ElementsAre("notes"));
  EXPECT_EQ(conn.scalar<std::string>("SELECT body FROM notes"), "keep");
  // Write-ahead mode is recorded in the database file and would be seen by this new connection.
  // Still reading "delete" shows that the refusal came before any such switch.
  EXPECT_EQ(conn.scalar<std::string>("PRAGMA journal_mode"), "delete");
}

TEST_F(Migration, RefusesUnsupportedVersions) {
  struct Case {
    SqlText setup;
    std::string message;
  };
  // The cases are one version too new, one below the oldest, a value that is no number, and no
  // usable row at all. In the last case the row still holds 18 but under id 2, and the message
  // reports the version as 无 (none).
  const Case cases[] = {
      {"UPDATE archive_schema SET version = 19", "不支持的档案 schema: 19; 当前版本: 18"},
      {"UPDATE archive_schema SET version = 0", "不支持的档案 schema: 0; 当前版本: 18"},
      {"UPDATE archive_schema SET version = 'abc'", "不支持的档案 schema: abc; 当前版本: 18"},
      {"UPDATE archive_schema SET id = 2", "不支持的档案 schema: 无; 当前版本: 18"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path());
    // Starting from a current archive makes the one statement in setup the only reason for a
    // refusal.
    make_archive_at_version(path(), 18);
    {
      auto conn = raw();
      conn.exec(c.setup);
    }
    EXPECT_EQ(initialize_error(), c.message) << c.setup.view();
  }
}

TEST_F(Migration, VersionStoredAsTextCountsAsNumber) {
  make_archive_at_version(path(), 18);
  {
    auto conn = raw();
    // Written by a tool that declared the column without a type.
    conn.exec(
        "DROP TABLE archive_schema;"
        "CREATE TABLE archive_schema (id INTEGER PRIMARY KEY, version, created_at DATETIME);"
        "INSERT INTO archive_schema (id, version) VALUES (1, '18');");
    ASSERT_EQ(conn.scalar<std::string>("SELECT typeof(version) FROM archive_schema"), "text");
  }
  EXPECT_EQ(initialize_error(), "");
}

TEST_F(Migration, RefusesMissingTablesNamedInOrder) {
  make_archive_at_version(path(), 18);
  {
    auto conn = raw();
    // Dropped in the opposite order to the one in the message, so the listed order cannot come
    // from the order of the drops.
    conn.exec("DROP TABLE sync_runs; DROP TABLE blacklist_entries;");
  }
  EXPECT_EQ(initialize_error(), "档案数据库结构不完整，缺少表: blacklist_entries, sync_runs");
}

TEST_F(Migration, ARefusalAfterMigratingRollsBackTheMigration) {
  make_archive_at_version(path(), 3);
  {
    auto conn = raw();
    // The steps from version 3 onward do not bring this table back, so the refusal comes only
    // after they have run. The unchanged schema and the version 3 checked below show that their
    // work was undone.
    conn.exec("DROP TABLE sync_runs");
  }
  auto before = schema_dump();
  EXPECT_EQ(initialize_error(), "档案数据库结构不完整，缺少表: sync_runs");
  EXPECT_EQ(schema_dump(), before);
  auto conn = raw();
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT version FROM archive_schema"), 3);
}

// A migration publishes each step it has run, and no progress once it ends:
// committed, or failed and rolled back (then the next start runs it again).
TEST_F(Migration, PublishesItsProgressWhileItRunsAndNoneOnceItEnds) {
  // With the current version at 18, these starts need 17, 9 and 1 steps: a long run, a middle one
  // and the shortest possible.
  for (std::int64_t from : {std::int64_t{1}, std::int64_t{9}, ARCHIVE_SCHEMA_VERSION - 1}) {
    SCOPED_TRACE(from);
    std::filesystem::remove(path());
    make_archive_at_version(path(), from);
    const std::int64_t total = ARCHIVE_SCHEMA_VERSION - from;
    {
      ArchiveDatabase db(path().string());
      EXPECT_FALSE(db.migration_progress());
      db.on_migration_step([&](const MigrationProgress& progress) {
        EXPECT_EQ(db.migration_progress()->steps_done, progress.steps_done);
        // Throwing from the callback stands for a failure after the first step. Starting from 17
        // that is also the last step, so the test shows that even a fully run migration is not
        // committed until its callback returns.
        if (progress.steps_done == 1) throw DatabaseError("held back");
      });
      EXPECT_THROW(db.initialize(), DatabaseError);
      EXPECT_FALSE(db.initialized());
      EXPECT_FALSE(db.migration_progress());
    }
    // The version is still the old one, so the second database below runs the whole migration
    // again.
    EXPECT_EQ(raw().scalar<std::int64_t>("SELECT version FROM archive_schema"), from);

    ArchiveDatabase db(path().string());
    std::vector<std::int64_t> done;
    db.on_migration_step([&](const MigrationProgress& progress) {
      EXPECT_EQ(progress.from_version, from);
      EXPECT_EQ(progress.to_version, ARCHIVE_SCHEMA_VERSION);
      EXPECT_EQ(progress.steps_total, total);
      auto published = db.migration_progress();
      EXPECT_TRUE(published && published->steps_done == progress.steps_done);
      done.push_back(progress.steps_done);
    });
    db.initialize();
    std::vector<std::int64_t> expected;
    // The callback is first called with 0 steps done and then after each step, so 9 steps from
    // version 9 give ten calls, 0 to 9.
    for (std::int64_t step = 0; step <= total; ++step) expected.push_back(step);
    EXPECT_EQ(done, expected);
    EXPECT_FALSE(db.migration_progress());
    db.close();
  }
}

// A current file migrates nothing and publishes nothing.
TEST_F(Migration, ACurrentFilePublishesNoProgress) {
  // The first round creates the file and the second opens an existing one; neither counts as a
  // migration.
  for (int start = 0; start < 2; ++start) {
    ArchiveDatabase db(path().string());
    int calls = 0;
    db.on_migration_step([&](const MigrationProgress&) { ++calls; });
    db.initialize();
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(db.migration_progress());
    db.close();
  }
}

}  // namespace
}  // namespace brevant::storage
