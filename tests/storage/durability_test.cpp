#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "helpers.h"
#include "storage/database.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "support/wal_sync_probe.h"

namespace brevant::storage {
namespace {

using namespace test_support;
namespace fs = std::filesystem;

class Durability : public ::testing::Test {
 protected:
  brevant::test::WalSyncProbe probe;  // before the database opens anything
  brevant::test::TempDir dir;
  ArchiveDatabase db{(dir.path() / "archive.sqlite3").string()};
  void SetUp() override { db.initialize(); }
};

TEST_F(Durability, ASyncedCommitPutsItselfAndEveryEarlierCommitOnDisk) {
  auto conn = db.session();
  {
    auto tx = conn.begin_write();
    add_artifact(conn, 1);
    tx.commit();
  }
  // The ordinary commit may sit in the page cache: a power loss may take it.
  EXPECT_TRUE(probe.unsynced());
  {
    auto tx = conn.begin_write(CommitSync::full);
    add_artifact(conn, 2);
    tx.commit();
  }
  EXPECT_FALSE(probe.unsynced());
  // The connection is back at the archive's level for the next commit.
  EXPECT_EQ(conn.scalar<std::int64_t>("PRAGMA synchronous"), 1);
  {
    auto tx = conn.begin_write();
    add_artifact(conn, 3);
    tx.commit();
  }
  EXPECT_TRUE(probe.unsynced());
}

TEST_F(Durability, ARolledBackSyncedTransactionAlsoRestoresTheLevel) {
  auto conn = db.session();
  {
    auto tx = conn.begin_write(CommitSync::full);
    add_artifact(conn, 1);
  }
  EXPECT_EQ(conn.scalar<std::int64_t>("PRAGMA synchronous"), 1);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM message_artifacts"), 0);
}

// A unit closing its connection neither checkpoints nor deletes the log (that
// cost fell on every unit inside the write lock); closing the database does,
// so the file alone then holds everything.
TEST_F(Durability, UnitsLeaveTheLogInPlaceAndCloseLeavesAWholeFile) {
  for (int i = 1; i <= 3; ++i) {
    auto conn = db.session();
    add_artifact(conn, i);
  }
  const fs::path wal = db.db_path().string() + "-wal";
  ASSERT_TRUE(fs::exists(wal));
  EXPECT_GT(fs::file_size(wal), 0u);

  db.close();
  EXPECT_FALSE(fs::exists(wal));
  const fs::path copy = dir.path() / "copy.sqlite3";
  fs::copy_file(db.db_path(), copy);
  auto alone = Connection::open(copy);
  EXPECT_EQ(count(alone, "SELECT count(*) FROM message_artifacts"), 3);
}

TEST_F(Durability, DeferredCheckpointsRunOnlyWhenAskedAndDue) {
  auto conn = db.session();
  conn.defer_checkpoints();
  const auto file_size = [&] { return fs::file_size(db.db_path()); };
  conn.exec("CREATE TABLE filler (v TEXT)");
  conn.checkpoint_if_due(0);
  const auto before = file_size();
  // Well past SQLite's automatic threshold of 1000 pages.
  const std::string text(3000, 'x');
  for (int i = 0; i < 2000; ++i) {
    auto tx = conn.begin_write();
    conn.execute("INSERT INTO filler (v) VALUES (?)", text + std::to_string(i));
    tx.commit();
  }
  EXPECT_EQ(file_size(), before);  // nothing copied into the file yet
  EXPECT_FALSE(conn.checkpoint_if_due(1'000'000));
  EXPECT_TRUE(conn.checkpoint_if_due());
  EXPECT_GT(file_size(), before + 2000u * 3000u);
  EXPECT_FALSE(conn.checkpoint_if_due());  // nothing new since
}

}  // namespace
}  // namespace brevant::storage
