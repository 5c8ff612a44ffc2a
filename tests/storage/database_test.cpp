#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "storage/database.h"
#include "storage/list_cache.h"
#include "storage/mail_list.h"
#include "storage/writers.h"
#include "support/temp_dir.h"
#include "utils/tasks.h"

namespace brevant::storage {
namespace {

using namespace test_support;
namespace fs = std::filesystem;

class FreshArchive : public ::testing::Test {
 protected:
  void SetUp() override { db.initialize(); }
  brevant::test::TempDir dir;
  ArchiveDatabase db{(dir.path() / "data" / "archive.sqlite3").string()};
};

std::vector<std::string> names_of(Connection& conn, SqlText sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  for (const auto& row : stmt.rows()) out.push_back(row.get<std::string>(0));
  return out;
}

TEST_F(FreshArchive, CreatesTheWholeSchemaAtVersion18) {
  auto conn = db.session();
  auto tables = list_tables(conn);
  for (auto name : archive_table_names()) {
    EXPECT_THAT(tables, ::testing::Contains(std::string(name)));
  }
  EXPECT_EQ(archive_table_names().size(), 26u);
  EXPECT_THAT(tables, ::testing::Contains("message_fts"));
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT version FROM archive_schema WHERE id = 1"), 18);
  EXPECT_THAT(names_of(conn, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
              ::testing::ElementsAre("message_fts_delete", "message_fts_insert", "message_fts_update"));
  auto indexes = names_of(conn, "SELECT name FROM sqlite_master WHERE type = 'index'");
  for (const char* name :
       {"ix_message_artifacts_sent_blob", "ix_analysis_runs_task_status", "ix_message_artifacts_semantic_fingerprint",
        "ix_message_artifacts_rfc_message_id", "ix_message_artifacts_sent_at", "ix_mime_parts_decoded_sha256",
        "ix_local_message_states_is_hidden", "ix_remote_mutations_status", "ix_sync_runs_mailbox_id",
        "ix_mailbox_entries_artifact", "ix_location_events_artifact", "ix_analysis_runs_lookup",
        "ix_group_chats_group", "ix_group_chat_messages_chat", "ix_retired_artifact_ids_raw_sha256"}) {
    EXPECT_THAT(indexes, ::testing::Contains(std::string(name)));
  }
}

// Counts far past what a test waits for, unless a stop ends it; the function
// stop_here() requests the stop when the count reaches 10.
constexpr SqlText kLongCount =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000)"
    " SELECT count(*) FROM c WHERE x != 10 OR stop_here()";

void add_stop_here(Connection& conn, std::stop_source& stop) {
  ASSERT_EQ(sqlite3_create_function(
                conn.handle(), "stop_here", 0, SQLITE_UTF8, &stop,
                [](sqlite3_context* context, int, sqlite3_value**) {
                  static_cast<std::stop_source*>(sqlite3_user_data(context))->request_stop();
                  sqlite3_result_int(context, 1);
                },
                nullptr, nullptr),
            SQLITE_OK);
}

TEST_F(FreshArchive, CancellableWorkEndsItsStatementsOnceStoppedAndOnlyThose) {
  std::stop_source stop;
  {
    const CancellableWork cancellable(stop.get_token());
    auto conn = db.session();
    add_stop_here(conn, stop);
    // Stopped inside the one long statement.
    EXPECT_THROW((void)conn.scalar<std::int64_t>(kLongCount), CancelledError);
    // Work it starts is stopped too.
    auto other = tasks::WorkerPool::shared().submit([&] {
      return db.session().scalar<std::int64_t>(
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000000) SELECT count(*) FROM c");
    });
    EXPECT_THROW((void)other.get(), CancelledError);
  }
  // Outside it, the same database (its pooled connection too) is not.
  auto conn = db.session();
  EXPECT_EQ(conn.scalar<std::int64_t>(
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000) SELECT count(*) FROM c"),
            5000);
  EXPECT_TRUE(stop.stop_requested());
}

TEST_F(FreshArchive, CancellableWorkEndsAWaitForALockAnotherConnectionHolds) {
  // Another process's writer holds the file: a write waits the busy time-out
  // (two minutes) unless a stop ends the wait.
  auto holder = Connection::open(db.db_path(), {.create = false});
  holder.exec("BEGIN IMMEDIATE");
  std::stop_source stop;
  std::jthread stopping([&] { stop.request_stop(); });
  {
    const CancellableWork cancellable(stop.get_token());
    auto conn = db.session();
    EXPECT_THROW(
        {
          auto tx = conn.begin_write();
          tx.commit();
        },
        CancelledError);
  }
  holder.exec("COMMIT");
  // The connection goes back to the pool with its own time-out, and writes.
  auto conn = db.session();
  EXPECT_EQ(conn.scalar<std::int64_t>("PRAGMA busy_timeout"), 120000);
  auto tx = conn.begin_write();
  conn.exec("CREATE TABLE probe (x)");
  tx.commit();
}

TEST(ArchiveDatabaseInit, ConcurrentCallersInitialiseOnce) {
  brevant::test::TempDir dir;
  ArchiveDatabase db((dir.path() / "archive.sqlite3").string());
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      try {
        db.initialize();
      } catch (...) {
        ++failures;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(db.initialized());
  auto conn = db.session();
  EXPECT_EQ(count(conn, "SELECT count(*) FROM archive_schema"), 1);
}

TEST_F(FreshArchive, FileAndDirectoryArePrivate) {
  auto conn = db.session();
  add_artifact(conn, 1);  // makes the -wal and -shm files exist
  // The unit stays open, so close() does not wait for it to end.
  EXPECT_FALSE(db.close(std::chrono::milliseconds(0)));
  db.initialize();
  EXPECT_EQ(test::mode_of(db.db_path()), 0600u);
  EXPECT_EQ(test::mode_of(db.db_path().parent_path()), 0700u);
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path companion = db.db_path().string() + suffix;
    ASSERT_TRUE(fs::exists(companion)) << companion;
    EXPECT_EQ(test::mode_of(companion), 0600u) << companion;
  }
}

TEST_F(FreshArchive, EverySessionHasThePragmas) {
  auto conn = db.session();
  EXPECT_EQ(conn.scalar<std::int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(conn.scalar<std::int64_t>("PRAGMA busy_timeout"), 120000);
  EXPECT_EQ(conn.scalar<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(conn.scalar<std::int64_t>("PRAGMA synchronous"), 1);  // NORMAL
}

TEST_F(FreshArchive, InitializeAgainDoesNothingUntilClose) {
  {
    auto conn = db.session();
    // Break the triggers behind the database's back: only a full
    // initialisation puts them back.
    conn.exec("DROP TRIGGER message_fts_insert");
  }
  db.initialize();
  {
    auto conn = db.session();
    EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'message_fts_insert'"), 0);
  }
  db.close();
  EXPECT_FALSE(db.initialized());
  db.initialize();
  auto conn = db.session();
  EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'message_fts_insert'"), 1);
}

// What a restore does: close, put another archive file at the path, open
// again. The new file's contents must be what is read, whatever connection
// of ours was open before the close (the list cache keeps a watcher).
TEST_F(FreshArchive, FileSwappedUnderAClosedArchiveIsReadAsItIs) {
  const fs::path backup = dir.path() / "backup.sqlite3";
  std::uint64_t first_watcher = 0;
  {
    auto conn = db.session();
    auto token = list_cache::token_for(db, conn);
    ASSERT_TRUE(token.has_value());
    first_watcher = token->watcher;
    add_artifact(conn, 1);
    conn.execute("VACUUM INTO ?", backup.string());
    for (int seed = 2; seed <= 6; ++seed) add_artifact(conn, seed);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM message_artifacts"), 6);
  }
  db.close();
  {
    auto conn = db.session();
    EXPECT_FALSE(list_cache::token_for(db, conn).has_value());  // closed: not watched
  }
  fs::rename(backup, db.db_path());
  db.initialize();
  auto conn = db.session();
  EXPECT_EQ(count(conn, "SELECT count(*) FROM message_artifacts"), 1);
  auto token = list_cache::token_for(db, conn);
  ASSERT_TRUE(token.has_value());  // watched again, by a new connection
  EXPECT_NE(token->watcher, first_watcher);
}

// Units of work reuse connections through the pool, which keeps only
// connections that nothing is left on, and none across a close: a unit held
// over a close and a file swap must not bring the old file's connection back.
TEST_F(FreshArchive, EndedUnitsLeaveTheirConnectionsToTheNextOnesUntilAClose) {
  sqlite3* first = nullptr;
  {
    auto conn = db.session();
    first = conn.handle();
    add_artifact(conn, 1);
  }
  EXPECT_EQ(db.pooled_connections(), 1u);
  {
    auto conn = db.session();
    EXPECT_EQ(conn.handle(), first);
    EXPECT_EQ(db.pooled_connections(), 0u);
    EXPECT_EQ(conn.scalar<std::int64_t>("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM message_artifacts"), 1);
  }
  {
    // Ended with something left on it: an open transaction, a statement
    // still alive, a connection that checkpoints on its own.
    auto in_transaction = db.session();
    in_transaction.exec("BEGIN");
    (void)count(in_transaction, "SELECT count(*) FROM message_artifacts");
    auto deferring = db.session();
    deferring.defer_checkpoints();
    auto busy = db.session();
    auto statement = busy.prepare("SELECT id FROM message_artifacts");
    ASSERT_TRUE(statement.step());
    EXPECT_FALSE(in_transaction.reusable());
    EXPECT_FALSE(deferring.reusable());
    EXPECT_FALSE(busy.reusable());
    EXPECT_EQ(db.pooled_connections(), 0u);
    in_transaction = db.open_connection();  // the old one closes, not pooled
    EXPECT_EQ(db.pooled_connections(), 0u);
  }
  // Only the one whose statement ended before it.
  EXPECT_EQ(db.pooled_connections(), 1u);
  {
    // Never more than a few wait.
    std::vector<Session> many;
    for (int i = 0; i < 10; ++i) many.push_back(db.session());
  }
  EXPECT_EQ(db.pooled_connections(), 4u);
  EXPECT_EQ(db.live_connections(), 5u);  // with the idle one

  const fs::path backup = dir.path() / "backup.sqlite3";
  {
    auto conn = db.session();
    conn.execute("VACUUM INTO ?", backup.string());
    add_artifact(conn, 2);
  }
  auto held = db.session();  // open across the close and the swap
  (void)count(held, "SELECT count(*) FROM message_artifacts");
  EXPECT_FALSE(db.close(std::chrono::milliseconds(0)));
  EXPECT_EQ(db.pooled_connections(), 0u);
  {
    auto while_closed = db.session();
    (void)count(while_closed, "SELECT count(*) FROM message_artifacts");
  }
  EXPECT_EQ(db.pooled_connections(), 0u);  // a closed archive pools nothing
  auto opened_while_closed = db.session();
  fs::rename(backup, db.db_path());
  db.initialize();
  { Session ended = std::move(held); }
  { Session ended = std::move(opened_while_closed); }
  EXPECT_EQ(db.pooled_connections(), 0u);
  EXPECT_EQ(db.live_connections(), 1u);
  auto conn = db.session();
  EXPECT_EQ(count(conn, "SELECT count(*) FROM message_artifacts"), 1);
}

// Descriptors of this process open on the database file or its log and index.
std::vector<std::string> descriptors_of(const fs::path& db_path) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with(db_path.string())) out.push_back(target);
  }
  return out;
}

// An archive dropped without a close (a builder, a staged copy) lets go of
// its files, the list cache's watcher too. Kept open, the watcher held the
// log's shared-memory index for the life of the process; once another process
// had made a new index, this process's later connections to the same file
// kept writing to the old one, and neither process saw the other's commits.
TEST(ArchiveDatabaseLifetime, ADroppedArchiveKeepsNoDescriptorOfItsFiles) {
  brevant::test::TempDir dir;
  const fs::path path = dir.path() / "data" / "archive.sqlite3";
  {
    ArchiveDatabase db(path.string());
    db.initialize();
    auto conn = db.session();
    add_artifact(conn, 1);
    ASSERT_TRUE(list_cache::current_token(db));
    EXPECT_FALSE(descriptors_of(path).empty());
  }
  EXPECT_THAT(descriptors_of(path), ::testing::IsEmpty());
}

// The one artifact whose full-text row matches `text` as one FTS5 string;
// 0 for none, minus the count for several.
Id single_match(Connection& conn, const std::string& text) {
  std::string quoted = fts_phrase(text);
  auto stmt = conn.prepare("SELECT artifact_id FROM message_fts WHERE message_fts MATCH ? ORDER BY rowid");
  stmt.bind_all(quoted);
  Id found = 0;
  int n = 0;
  for (const auto& row : stmt.rows()) {
    found = row.get<Id>(0);
    ++n;
  }
  return n == 1 ? found : (n == 0 ? 0 : -n);
}

TEST_F(FreshArchive, FullTextFindsChineseSubstringAndCcOnlyAddress) {
  auto conn = db.session();
  Id chinese = add_artifact(conn, 1, {.subject = std::string("关于季度预算的通知"), .body_text = std::string("请查收")});
  Id cc = add_artifact(conn, 2,
                       {.subject = std::string("weekly"),
                        .from_json = R"([{"name": "A", "address": "a@example.com"}])",
                        .to_json = R"([{"name": "B", "address": "b@example.com"}])",
                        .cc_json = R"([{"name": "Carol", "address": "carol.only@cc-example.org"}])"});
  add_artifact(conn, 3, {.subject = std::string("unrelated")});
  EXPECT_EQ(single_match(conn, "季度预"), chinese);
  EXPECT_EQ(single_match(conn, "carol.only@cc-example.org"), cc);
  EXPECT_EQ(single_match(conn, "CAROL.ONLY"), cc);  // trigram matching ignores case
  EXPECT_EQ(single_match(conn, "预算案"), 0);
  // Quotes inside the search text stay text.
  EXPECT_EQ(single_match(conn, "\"name\": \"Carol"), cc);
}

TEST_F(FreshArchive, TriggersKeepFullTextInStep) {
  auto conn = db.session();
  Id id = add_artifact(conn, 1, {.subject = std::string("original subject")});
  EXPECT_EQ(single_match(conn, "original"), id);

  conn.execute("UPDATE message_artifacts SET subject = ? WHERE id = ?", "renamed topic", id);
  EXPECT_EQ(single_match(conn, "original"), 0);
  EXPECT_EQ(single_match(conn, "renamed"), id);

  // A column outside the index leaves the row alone: make the row stale by
  // hand, then update parse_status; the stale content must survive.
  conn.execute("UPDATE message_fts SET subject = 'stale marker' WHERE rowid = ?", id);
  conn.execute("UPDATE message_artifacts SET parse_status = 'failed' WHERE id = ?", id);
  EXPECT_EQ(single_match(conn, "stale marker"), id);

  conn.execute("UPDATE message_artifacts SET body_text = 'body words' WHERE id = ?", id);
  EXPECT_EQ(single_match(conn, "stale marker"), 0);
  EXPECT_EQ(single_match(conn, "body words"), id);

  conn.execute("DELETE FROM message_artifacts WHERE id = ?", id);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM message_fts"), 0);
}

// What was found under the full-text table's name at a start.
struct BrokenFullText {
  const char* what;
  SqlText breaks;
};

class FullTextTableThatCannotServe : public ::testing::TestWithParam<BrokenFullText> {};

TEST_P(FullTextTableThatCannotServe, TheArchiveOpensWritesAndSearchesUntilARebuildMakesItAnew) {
  brevant::test::TempDir dir;
  const std::string path = (dir.path() / "archive.sqlite3").string();
  Id before = 0;
  {
    ArchiveDatabase db(path);
    db.initialize();
    auto conn = db.session();
    before = add_artifact(conn, 1, {.subject = std::string("alpha message")});
  }
  {
    auto conn = Connection::open(path, {.create = false});
    conn.exec(GetParam().breaks);
  }
  ArchiveDatabase db(path);
  ASSERT_NO_THROW(db.initialize()) << GetParam().what;
  ASSERT_TRUE(db.full_text_problem()) << GetParam().what;
  EXPECT_FALSE(fts_ready(db));
  Id after = 0;
  {
    auto conn = db.session();
    // Messages are still written (no trigger reaches the table) and removed.
    EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 0);
    after = add_artifact(conn, 2, {.subject = std::string("bravo message")});
    const Id gone = add_artifact(conn, 3, {.subject = std::string("charlie message")});
    conn.execute("DELETE FROM message_artifacts WHERE id = ?", gone);
    // Searches match substrings.
    Sql sql("SELECT m.id FROM message_artifacts m WHERE ");
    sql << *search_text_condition(std::string("bravo"), fts_ready(db));
    EXPECT_EQ(conn.prepare(sql).first<Id>(), after);
  }
  db.rebuild_search_index();
  EXPECT_FALSE(db.full_text_problem());
  EXPECT_TRUE(fts_ready(db));
  {
    auto conn = db.session();
    EXPECT_EQ(single_match(conn, "alpha"), before);
    EXPECT_EQ(single_match(conn, "bravo"), after);
    EXPECT_EQ(single_match(conn, "charlie"), 0);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 3);
    const Id later = add_artifact(conn, 4, {.subject = std::string("delta message")});
    EXPECT_EQ(single_match(conn, "delta"), later);
    EXPECT_EQ(conn.scalar<std::string>("PRAGMA integrity_check"), "ok");
  }
  // And the next start finds it sound.
  db.close();
  db.initialize();
  EXPECT_FALSE(db.full_text_problem());
}

INSTANTIATE_TEST_SUITE_P(
    Breakages, FullTextTableThatCannotServe,
    ::testing::Values(BrokenFullText{"a plain table", "DROP TABLE message_fts; CREATE TABLE message_fts (x TEXT)"},
                      BrokenFullText{"a plain table with the same columns",
                                     "DROP TABLE message_fts; CREATE TABLE message_fts (artifact_id, subject, "
                                     "sender, recipients, body_text); INSERT INTO message_fts VALUES (1, 'x', '', "
                                     "'', '')"},
                      BrokenFullText{"its configuration missing", "DROP TABLE message_fts_config"},
                      BrokenFullText{"its data missing", "DROP TABLE message_fts_data"},
                      BrokenFullText{"its content missing", "DROP TABLE message_fts_content"}));

TEST_F(FreshArchive, InitializationHealsAndFillsTheFullTextTable) {
  Id a = 0, b = 0;
  {
    auto conn = db.session();
    a = add_artifact(conn, 1, {.subject = std::string("alpha message")});
    b = add_artifact(conn, 2, {.subject = std::string("bravo message")});
    // A row whose rowid differs from its artifact id, and a missing row.
    conn.execute("UPDATE message_fts SET artifact_id = 999 WHERE rowid = ?", a);
  }
  db.close();
  db.initialize();
  {
    auto conn = db.session();
    EXPECT_EQ(count(conn, "SELECT count(*) FROM message_fts WHERE rowid != artifact_id"), 0);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM message_fts"), 2);
    EXPECT_EQ(single_match(conn, "alpha"), a);
    conn.execute("DELETE FROM message_fts WHERE rowid = ?", b);
    conn.execute("UPDATE message_fts SET subject = 'outdated' WHERE rowid = ?", a);
  }
  db.close();
  db.initialize();
  {
    auto conn = db.session();
    EXPECT_EQ(single_match(conn, "bravo"), b);     // missing row added
    EXPECT_EQ(single_match(conn, "outdated"), a);  // existing rows are not refreshed
  }
  auto before = db.fts_cache_generation();
  db.rebuild_search_index();
  EXPECT_GT(db.fts_cache_generation(), before);
  auto conn = db.session();
  EXPECT_EQ(single_match(conn, "outdated"), 0);
  EXPECT_EQ(single_match(conn, "alpha"), a);
}

// The index takes a body's first bytes up to the limit, cut back to the
// start of the character the cut would split, while the artifact keeps its
// whole text; every way a row is written (insert, update, a start's fill, a
// rebuild) cuts alike, and a start with another limit writes new rows by it.
TEST(ArchiveFullTextLimit, RowsTakeTheStartOfLongBodiesCutAtACharacter) {
  struct Case {
    std::optional<std::string> body;
    std::string indexed;
  };
  auto times = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // A limit of 16 bytes; the cases put every kind of byte at the cut.
  const std::vector<Case> cases = {
      {"0123456789abcdefXYZ", "0123456789abcdef"},
      {"short", "short"},
      {"abcd" + times("中", 4), "abcd" + times("中", 4)},
      {std::nullopt, ""},
      {times("é", 10), times("é", 8)},
      {"a" + times("é", 10), "a" + times("é", 7)},
      {times("中", 6), times("中", 5)},
      {"a" + times("中", 6), "a" + times("中", 5)},
      {"ab" + times("中", 6), "ab" + times("中", 4)},
      {times("😀", 5), times("😀", 4)},
      {"a" + times("😀", 5), "a" + times("😀", 3)},
      {"ab" + times("😀", 5), "ab" + times("😀", 3)},
      {"abc" + times("😀", 5), "abc" + times("😀", 3)},
  };
  brevant::test::TempDir dir;
  const std::string path = (dir.path() / "data" / "archive.sqlite3").string();
  std::vector<Id> ids;
  auto expect_rows = [&](Connection& conn, const char* when) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(conn.scalar<std::string>("SELECT body_text FROM message_fts WHERE rowid = ?", ids[i]),
                cases[i].indexed)
          << when << " " << i;
      EXPECT_EQ(conn.scalar<std::optional<std::string>>("SELECT body_text FROM message_artifacts WHERE id = ?",
                                                        ids[i]),
                std::optional<std::optional<std::string>>(cases[i].body))
          << when << " " << i;
    }
  };
  {
    ArchiveDatabase db(path, 16);
    db.initialize();
    auto conn = db.session();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      ids.push_back(add_artifact(conn, static_cast<int>(i) + 1, {.body_text = cases[i].body}));
    }
    expect_rows(conn, "insert");
    EXPECT_EQ(single_match(conn, "abcdef"), ids[0]);
    EXPECT_EQ(single_match(conn, "XYZ"), 0);

    conn.execute("UPDATE message_artifacts SET body_text = 'x' WHERE id = ?", ids[4]);
    conn.execute("UPDATE message_artifacts SET body_text = ? WHERE id = ?", *cases[4].body, ids[4]);
    conn.execute("DELETE FROM message_fts WHERE rowid = ?", ids[6]);
  }
  {
    ArchiveDatabase db(path, 16);
    db.initialize();
    auto conn = db.session();
    expect_rows(conn, "update and fill");
    conn.exec("UPDATE message_fts SET body_text = 'stale'");
  }
  {
    ArchiveDatabase db(path, 16);
    db.rebuild_search_index();
    auto conn = db.session();
    expect_rows(conn, "rebuild");
  }
  // Limits that the settings allow, however large, hold as given.
  for (const auto& [limit, indexed] :
       std::vector<std::pair<std::int64_t, std::string>>{{4, "abcd"}, {std::int64_t{1} << 52, "abcdefgh"}}) {
    ArchiveDatabase db(path, limit);
    db.initialize();
    auto conn = db.session();
    const Id later =
        add_artifact(conn, static_cast<int>(100 + indexed.size()), {.body_text = std::string("abcdefgh")});
    EXPECT_EQ(conn.scalar<std::string>("SELECT body_text FROM message_fts WHERE rowid = ?", later), indexed);
  }
}

// A start finds the triggers either as this version writes them (then the
// schema is left as it is: a rewrite makes every open connection prepare its
// statements again) or different (an older or a tampered definition: then
// they are replaced). Missing rows among many present ones are filled, and a
// full-text row of no artifact is left alone.
TEST_F(FreshArchive, StartKeepsMatchingTriggersAndReplacesOthers) {
  const SqlText kTriggers = "SELECT name || ': ' || sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name";
  std::vector<std::string> written;
  std::int64_t schema_version = 0;
  std::vector<Id> ids;
  {
    auto conn = db.session();
    written = names_of(conn, kTriggers);
    schema_version = count(conn, "PRAGMA schema_version");
    for (int i = 0; i < 6; ++i) {
      ids.push_back(add_artifact(conn, i + 1, {.subject = "message number " + std::to_string(i)}));
    }
    for (Id id : {ids[1], ids[4]}) conn.execute("DELETE FROM message_fts WHERE rowid = ?", id);
    conn.exec("INSERT INTO message_fts(rowid, artifact_id, subject) VALUES (5000, 5000, 'no artifact')");
  }
  db.close();
  db.initialize();
  {
    auto conn = db.session();
    EXPECT_EQ(count(conn, "PRAGMA schema_version"), schema_version);
    EXPECT_EQ(names_of(conn, kTriggers), written);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(single_match(conn, "number " + std::to_string(i)), ids[i]) << i;
    EXPECT_EQ(single_match(conn, "no artifact"), 5000);
    // An insert trigger of the same name that writes something else.
    conn.exec("DROP TRIGGER message_fts_insert");
    conn.exec(
        "CREATE TRIGGER message_fts_insert AFTER INSERT ON message_artifacts BEGIN\n"
        "  INSERT INTO message_fts(rowid, artifact_id, subject) VALUES (new.id, new.id, 'wrong');\n"
        "END");
  }
  db.close();
  db.initialize();
  auto conn = db.session();
  EXPECT_EQ(names_of(conn, kTriggers), written);
  const Id added = add_artifact(conn, 7, {.subject = std::string("seventh message")});
  EXPECT_EQ(single_match(conn, "seventh"), added);
  EXPECT_EQ(single_match(conn, "wrong"), 0);
}

TEST_F(FreshArchive, DeleteRulesFollowTheForeignKeys) {
  auto conn = db.session();
  auto loc = add_location(conn);
  Id art = add_artifact(conn, 1);
  Id entry = add_entry(conn, loc.epoch_id, art, 10);
  insert_local_state(conn, {.artifact_id = art, .is_read = true});
  insert_location_event(conn, {.artifact_id = art, .mailbox_id = loc.mailbox_id, .epoch_id = loc.epoch_id,
                               .imap_uid = 10, .kind = "appeared", .source = "sync"});
  insert_mime_part(conn, {.artifact_id = art, .part_path = "0", .content_type = "text/plain"});

  // The location holds the artifact.
  EXPECT_THROW(conn.execute("DELETE FROM message_artifacts WHERE id = ?", art), IntegrityError);
  // The artifact holds its blob.
  EXPECT_THROW(conn.execute("DELETE FROM blobs"), IntegrityError);

  // A remote move holds its source entry.
  conn.execute(
      "INSERT INTO remote_mutations (source_entry_id, artifact_id, operation, destination_mailbox, idempotency_key,"
      " status) VALUES (?, ?, 'move', 'Archive', ?, 'queued')",
      entry, art, std::string(64, 'a'));
  EXPECT_THROW(conn.execute("DELETE FROM mailbox_entries WHERE id = ?", entry), IntegrityError);
  conn.exec("DELETE FROM remote_mutations");

  // Deleting the account takes mailboxes, epochs, entries and events along.
  conn.execute("DELETE FROM accounts WHERE id = ?", loc.account_id);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM mailbox_entries"), 0);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM location_events"), 0);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM mailbox_epochs"), 0);

  // Now the artifact goes, with its parts and local state.
  conn.execute("DELETE FROM message_artifacts WHERE id = ?", art);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM mime_parts"), 0);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM local_message_states"), 0);

  // A blob that only a part's cache column names: the column empties.
  Id art2 = add_artifact(conn, 2);
  Id cache = insert_blob(conn, {.sha256 = std::string(64, 'c'), .relative_key = "k", .size = 1});
  insert_mime_part(conn, {.artifact_id = art2, .part_path = "0", .content_type = "text/plain",
                          .cache_blob_id = cache});
  conn.execute("DELETE FROM blobs WHERE id = ?", cache);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM mime_parts WHERE cache_blob_id IS NULL"), 1);
}

TEST_F(FreshArchive, UniqueConstraintsRefuseDuplicateContent) {
  auto conn = db.session();
  Id art = add_artifact(conn, 1);
  auto original = find_artifact(conn, art);
  ASSERT_TRUE(original);
  Id other_blob = insert_blob(conn, {.sha256 = std::string(64, 'e'), .relative_key = "other", .size = 1});
  // Same raw digest, other blob.
  EXPECT_THROW(insert_artifact(conn, {.raw_blob_id = other_blob, .raw_sha256 = original->raw_sha256,
                                      .parser_version = "5"}),
               IntegrityError);
  // Same blob, other digest.
  EXPECT_THROW(insert_artifact(conn, {.raw_blob_id = original->raw_blob_id, .raw_sha256 = std::string(64, 'f'),
                                      .parser_version = "5"}),
               IntegrityError);
  insert_mime_part(conn, {.artifact_id = art, .part_path = "1", .content_type = "a/b"});
  EXPECT_THROW(insert_mime_part(conn, {.artifact_id = art, .part_path = "1", .content_type = "a/b"}),
               IntegrityError);
}

TEST_F(FreshArchive, WritersSupplyDefaultsAndTimes) {
  auto conn = db.session();
  Id art = add_artifact(conn, 1);
  auto row = find_artifact(conn, art);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->from_json, "[]");
  EXPECT_EQ(row->references_json, "[]");
  EXPECT_EQ(row->parse_status, "parsed");
  ASSERT_TRUE(row->created_at);  // database default, read as a UTC time
  EXPECT_EQ(conn.scalar<std::string>("SELECT state FROM blobs"), "verified");
  // The database default writes whole seconds, without a fraction.
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT length(created_at) FROM message_artifacts"), 19);

  // A time given with +08:00 is stored as its UTC wall clock and reads back
  // as the same instant.
  auto t = parse_db_time("2024-03-01 08:30:00.250000+08:00");
  ASSERT_TRUE(t);
  Id art2 = add_artifact(conn, 2, {.sent_at = *t});
  EXPECT_EQ(conn.scalar<std::string>("SELECT sent_at FROM message_artifacts WHERE id = ?", art2),
            "2024-03-01 00:30:00.250000");
  EXPECT_EQ(find_artifact(conn, art2)->sent_at, t);
  EXPECT_EQ(format_iso(*find_artifact(conn, art2)->sent_at), "2024-03-01T00:30:00.250000+00:00");
}

TEST_F(FreshArchive, UpdatesTouchTheNowOnUpdateColumn) {
  auto conn = db.session();
  auto loc = add_location(conn);
  Id art = add_artifact(conn, 1);
  Id entry = add_entry(conn, loc.epoch_id, art, 5);
  UtcTime now = *parse_db_time("2030-01-02 03:04:05.678901");
  auto changed = update_mailbox_entries()
                     .set("remote_state", "gone")
                     .where(Condition::eq("id", entry))
                     .run(conn, now);
  EXPECT_EQ(changed, 1);
  auto e = find_entry(conn, entry);
  EXPECT_EQ(e->remote_state, "gone");
  EXPECT_EQ(e->last_seen_at, now);

  // An explicit value wins over the automatic one.
  UtcTime explicit_time = *parse_db_time("2001-01-01 00:00:00");
  update_mailbox_entries()
      .set("last_seen_at", format_db_time(explicit_time))
      .where(Condition::eq("id", entry))
      .run(conn, now);
  EXPECT_EQ(find_entry(conn, entry)->last_seen_at, explicit_time);
}

}  // namespace
}  // namespace brevant::storage
