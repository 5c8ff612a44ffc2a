/*
 * Exercises the SQLite wrapper against a real database file: values going in and out, statement
 * reuse, transactions, and the mapping of SQLite failures to exception types. Each test works on
 * the small table t made by the fixture. The last test opens a whole ArchiveDatabase instead and
 * inspects the process's own descriptors through /proc, so it depends on Linux.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "storage/database.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "utils/error.h"

namespace brevant::storage {
namespace {

namespace fs = std::filesystem;

class Sqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    conn.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BLOB, ts DATETIME)");
  }
  // Declared before conn because members are built in order and destroyed in reverse: the
  // directory exists when the file is opened, and the connection closes before the directory goes.
  brevant::test::TempDir dir;
  Connection conn = Connection::open(dir.path() / "t.sqlite3");
};

TEST_F(Sqlite, TypedValuesRoundTrip) {
  UtcTime t = *parse_db_time("2024-05-06 07:08:09.123456");
  std::string text_with_nul("a\0b", 3);
  Bytes blob(std::string("\x00\xff\x10", 3));
  // The integer is -(2^53 + 1), which a double cannot hold exactly, so a detour through floating
  // point would change it. The text has a NUL in the middle and would come back shorter if its
  // length were not passed along.
  conn.execute("INSERT INTO t (i, r, s, b, ts) VALUES (?, ?, ?, ?, ?)", std::int64_t{-9007199254740993}, 2.5,
               text_with_nul, blob, t);
  auto stmt = conn.prepare("SELECT i, r, s, b, ts, NULL, typeof(ts) FROM t");
  ASSERT_TRUE(stmt.step());
  auto row = stmt.row();
  EXPECT_EQ(row.get<std::int64_t>(0), -9007199254740993);
  EXPECT_EQ(row.get<double>(1), 2.5);
  EXPECT_EQ(row.get<std::string>(2), text_with_nul);
  EXPECT_EQ(row.get<Bytes>(3), blob);
  EXPECT_EQ(row.get<UtcTime>(4), t);
  EXPECT_EQ(row.get<std::optional<std::string>>(5), std::nullopt);
  EXPECT_EQ(row.get<std::string>(6), "text");
  // Column 5 is NULL. Reading it as an optional gives nullopt, but as a plain integer it throws
  // instead of yielding 0.
  EXPECT_THROW(row.get<std::int64_t>(5), DatabaseError);
  EXPECT_FALSE(stmt.step());
}

TEST_F(Sqlite, TimesAreStoredWithSixDigitsAndReadInEitherForm) {
  conn.execute("INSERT INTO t (ts) VALUES (?)", *parse_db_time("2024-01-01 00:00:00"));
  EXPECT_EQ(conn.scalar<std::string>("SELECT ts FROM t"), "2024-01-01 00:00:00.000000");
  // Rows written by plain SQL or older writers: no fraction, or an offset.
  for (const char* stored : {"2024-01-01 00:00:00", "2024-01-01 08:00:00+08:00"}) {
    // 08:00 at +08:00 is 00:00 UTC, so both spellings must give the same instant.
    EXPECT_EQ(conn.scalar<UtcTime>("SELECT ?", std::string(stored)), *parse_db_time("2024-01-01 00:00:00"));
  }
  EXPECT_THROW(conn.scalar<UtcTime>("SELECT 'not a time'"), DatabaseError);
}

TEST_F(Sqlite, RowsIterateAndBindingsResetForReuse) {
  auto insert = conn.prepare("INSERT INTO t (i) VALUES (?)");
  for (int i = 0; i < 5; ++i) {
    // Parameters count from 1, while the columns read by row.get count from 0.
    insert.bind(1, i);
    insert.run();
    // SQLite rejects new bindings on a statement that has been stepped and not reset.
    insert.reset();
  }
  auto stmt = conn.prepare("SELECT i FROM t WHERE i >= ? ORDER BY i");
  stmt.bind_all(2);
  std::vector<int> seen;
  for (const auto& row : stmt.rows()) seen.push_back(row.get<int>(0));
  EXPECT_EQ(seen, (std::vector<int>{2, 3, 4}));
}

TEST_F(Sqlite, CachedStatementsAreReusedAndNeverShared) {
  for (int i = 0; i < 3; ++i) {
    conn.execute_cached(Sql("INSERT INTO t (i, s) VALUES (?, ?)", {std::int64_t{i}, std::string("x")}));
  }
  // While one cached reader is open, the same text gets a statement of its own.
  Sql select("SELECT i FROM t WHERE s = ? ORDER BY i", {std::string("x")});
  auto outer = conn.prepare_cached(select);
  std::vector<std::int64_t> pairs;
  for (const auto& row : outer.rows()) {
    auto inner = conn.prepare_cached(select);
    // The inner reader starts afresh each time and yields 0, so rows 0, 1 and 2 give 0, 10 and 20.
    // A shared statement would have its cursor moved by the inner read and break the outer loop.
    pairs.push_back(row.get<std::int64_t>(0) * 10 + inner.first<std::int64_t>().value_or(-1));
  }
  EXPECT_EQ(pairs, (std::vector<std::int64_t>{0, 10, 20}));
  // Bindings do not leak from one use to the next.
  auto count = conn.prepare_cached(Sql("SELECT count(*) FROM t WHERE i > ?", {std::int64_t{0}}));
  // Of the values 0, 1 and 2, two are above 0.
  EXPECT_EQ(count.first<std::int64_t>(), 2);
}

// A database that cannot grow is a full disk, whether the statement was
// prepared or run as plain text.
TEST_F(Sqlite, AFullDatabaseIsADiskFullErrorOnEveryPath) {
  conn.exec("PRAGMA max_page_count = 8");
  const auto fill = [&](auto&& insert) {
    try {
      // A thousand rows of 4000 characters far exceed eight pages at any page size SQLite allows,
      // so the loop ends by the error and not by its count.
      for (int i = 0; i < 1000; ++i) insert();
    } catch (const DiskFullError& e) {
      // rfind with position 0 tests for a prefix, so further detail may follow the fixed message.
      EXPECT_EQ(std::string(e.what()).rfind(kDiskFullMessage, 0), 0u) << e.what();
      return true;
    }
    return false;
  };
  EXPECT_TRUE(fill([&] { conn.execute("INSERT INTO t (s) VALUES (printf('%.4000c', 'x'))"); }));
  EXPECT_TRUE(fill([&] { conn.exec("INSERT INTO t (s) VALUES (printf('%.4000c', 'y'))"); }));
}

TEST_F(Sqlite, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = conn.begin_write();
    conn.execute("INSERT INTO t (i) VALUES (1)");
  }
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT count(*) FROM t"), 0);
  {
    auto tx = conn.begin_write();
    conn.execute("INSERT INTO t (i) VALUES (1)");
    tx.commit();
  }
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT count(*) FROM t"), 1);
  // An exception inside the transaction leaves nothing behind.
  try {
    auto tx = conn.begin_write();
    conn.execute("INSERT INTO t (i) VALUES (2)");
    // Id 1 belongs to the row committed above. The insert before this one succeeded, so the
    // unchanged count proves that it was rolled back too.
    conn.execute("INSERT INTO t (id) VALUES (1)");  // duplicate key
    tx.commit();
  } catch (const IntegrityError&) {
  }
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT count(*) FROM t"), 1);
}

TEST_F(Sqlite, ErrorsCarryKindAndSqliteText) {
  try {
    conn.prepare("SELECT nope FROM t");
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_NE(e.message().find("no such column: nope"), std::string::npos) << e.message();
  }
  conn.exec("CREATE TABLE u (x TEXT NOT NULL UNIQUE)");
  conn.execute("INSERT INTO u VALUES (?)", "a");
  try {
    conn.execute("INSERT INTO u VALUES (?)", "a");
    FAIL();
  } catch (const IntegrityError& e) {
    EXPECT_NE(e.message().find("UNIQUE constraint failed: u.x"), std::string::npos) << e.message();
  }
  // Parameter count mismatches are refused before running.
  EXPECT_THROW(conn.execute(Sql("INSERT INTO u VALUES (?, ?)").bind(std::string("x"))), DatabaseError);
}

TEST_F(Sqlite, AWriterWaitsForTheBusyTimeoutThenFails) {
  // The short timeout keeps the test quick. tx holds the write lock until the test ends, so
  // waiting longer would not help.
  auto other = Connection::open(dir.path() / "t.sqlite3", {.busy_timeout_ms = 50});
  auto tx = conn.begin_write();
  EXPECT_THROW(other.begin_write(), DatabaseBusyError);
}

TEST_F(Sqlite, DatabaseDescriptorsAreCloseOnExec) {
  ArchiveDatabase db((dir.path() / "a.sqlite3").string());
  db.initialize();
  auto session = db.session();
  session.exec("CREATE TABLE IF NOT EXISTS probe (x); INSERT INTO probe VALUES (1);");
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec);
    // Matching on part of the name also picks up side files such as a.sqlite3-wal. Links that
    // vanish during the scan are skipped.
    if (ec || target.string().find("a.sqlite3") == std::string::npos) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    std::string flags;
    while (info >> key) {
      if (key == "flags:") {
        info >> flags;
        break;
      }
    }
    ASSERT_FALSE(flags.empty());
    // The kernel prints these flags in octal, hence base 8; the mask is the close-on-exec bit.
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000u, 0u) << target;
    ++found;
  }
  // Without this, a scan that matched no descriptor would pass unnoticed.
  EXPECT_GE(found, 1);
}

}  // namespace
}  // namespace brevant::storage
