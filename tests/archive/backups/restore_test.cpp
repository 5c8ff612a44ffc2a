#include <future>
#include <optional>
#include <stop_token>
#include <thread>

#include "archive/integrity.h"
#include "backup_fixture.h"
#include "storage/database_replacement.h"
#include "storage/sqlite.h"
#include "utils/crypto.h"

namespace brevant::archive::test_backups {
namespace {

class RestoreTest : public BackupTest {
 protected:
  ArchiveRestoreResult restore(const std::string& id) {
    std::unique_lock lock(archive_.write_lock());
    storage::WriteLockHeld held(lock);
    auto scope = archive_.database().replacement_operation();
    return backups().restore(id, held);
  }
  std::int64_t count_in(const fs::path& db, storage::SqlText sql) {
    auto conn = storage::Connection::open(db, {.create = false});
    return conn.scalar<std::int64_t>(sql).value_or(-1);
  }
  fs::path live() const { return archive_root() / "data" / "brevant.db"; }
  std::vector<std::string> data_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(archive_root() / "data")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::int64_t subjects(const std::string& subject) {
    auto conn = archive_.database().session();
    return conn.scalar<std::int64_t>("SELECT COUNT(*) FROM message_artifacts WHERE subject = ?", subject).value();
  }
  // The backup's snapshot names a blob it does not carry: the backup
  // verifies, the restored archive does not.
  void reference_missing_blob(const std::string& id) {
    const fs::path snapshot = backup_root() / id / "archive.db";
    {
      auto conn = storage::Connection::open(snapshot, {.create = false});
      const std::string digest = crypto::sha256_hex("nowhere");
      conn.execute("INSERT INTO blobs (sha256, relative_key, size, state) VALUES (?, ?, 7, 'stored')", digest,
                   archive::BlobStore::key_for_digest(digest));
    }
    json::Json manifest = manifest_of(id);
    manifest["database"]["sha256"] = crypto::sha256_hex(test::read_file(snapshot));
    manifest["database"]["size"] = static_cast<std::int64_t>(fs::file_size(snapshot));
    write_manifest(id, manifest);
  }
  // Blob files that a database file names and the store lacks.
  std::int64_t missing_blobs_of(const fs::path& db) {
    auto conn = storage::Connection::open(db, {.create = false});
    std::int64_t missing = 0;
    auto keys = conn.prepare("SELECT relative_key FROM blobs");
    for (const auto& row : keys.rows()) {
      if (!fs::exists(archive_.blobs().root() / row.get<std::string>(0))) ++missing;
    }
    return missing;
  }
  std::vector<fs::path> copies(const std::string& kind) {
    std::vector<fs::path> out;
    for (const auto& copy : storage::kept_database_copies(live())) {
      if (copy.filename().string().rfind("brevant.db." + kind + "-", 0) == 0) out.push_back(copy);
    }
    return out;
  }
  void schedule_a_draft() {
    auto conn = archive_.database().session();
    conn.execute(
        "INSERT INTO drafts (account_id, to_json, cc_json, bcc_json, subject, body_text, status, current_version, "
        "scheduled_at) VALUES ((SELECT id FROM accounts LIMIT 1), '[]', '[]', '[]', 's', 'b', 'scheduled', 1, "
        "'2026-12-02 00:00:00.000000')");
  }
};

TEST_F(RestoreTest, BringsBackTheArchiveAsItWasAndKeepsThePreviousFile) {
  ingest_corpus();
  schedule_a_draft();
  const std::int64_t messages = live_count("message_artifacts");
  const std::string id = backups().create(&archive_.write_lock()).backup_id;
  const std::string later_key = add_message("later");
  ASSERT_EQ(subjects("later"), 1);

  const ArchiveRestoreResult result = restore(id);
  EXPECT_EQ(result.backup_id, id);
  EXPECT_EQ(result.blob_count, live_count("blobs"));
  EXPECT_EQ(live_count("message_artifacts"), messages);
  EXPECT_EQ(subjects("later"), 0);
  {
    auto conn = archive_.database().session();
    EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(*) FROM drafts WHERE scheduled_at IS NOT NULL"), 0);
    EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(*) FROM drafts"), 1);
  }
  // The rollback copy holds the later message, whose blob therefore stays.
  ASSERT_TRUE(result.rollback_database);
  const fs::path rollback = *result.rollback_database;
  EXPECT_EQ(rollback.parent_path(), fs::canonical(live().parent_path()));
  EXPECT_EQ(rollback.filename().string().rfind("brevant.db.pre-restore-", 0), 0u);
  EXPECT_EQ(test::mode_of(rollback), 0600u);
  EXPECT_EQ(count_in(rollback, "SELECT COUNT(*) FROM message_artifacts WHERE subject = 'later'"), 1);
  EXPECT_TRUE(fs::exists(archive_.blobs().resolve(later_key)));
  EXPECT_TRUE(fs::exists(backup_root() / id / VERIFIED_MARKER));
  // No staged copy is left behind.
  for (const auto& name : data_entries()) EXPECT_EQ(name.find(".restore-"), std::string::npos) << name;

  // Rolling back is restoring the kept file: the later message returns.
  archive_.database().close();
  fs::remove(live());
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(live().string() + suffix);
  fs::copy_file(rollback, live());
  EXPECT_EQ(subjects("later"), 1);
}

TEST_F(RestoreTest, AMissingBlobAfterTheSwapRollsBack) {
  add_message("first");
  const std::string id = backups().create(&archive_.write_lock()).backup_id;
  add_message("later");
  reference_missing_blob(id);

  EXPECT_EQ(backup_error_of([&] { restore(id); }), "恢复后完整性校验失败: 缺失 1, 损坏 0");
  EXPECT_EQ(subjects("later"), 1);
  EXPECT_EQ(subjects("first"), 1);
  int failed = 0;
  for (const auto& name : data_entries()) {
    EXPECT_EQ(name.find(".restore-"), std::string::npos) << name;
    EXPECT_EQ(name.find(".pre-restore-"), std::string::npos) << name;
    if (name.rfind("brevant.db.failed-restore-", 0) == 0 && name.size() == 26 + 32) {
      ++failed;
      EXPECT_EQ(count_in(archive_root() / "data" / name, "SELECT COUNT(*) FROM blobs"), 2);
    }
  }
  EXPECT_EQ(failed, 1);
}

TEST_F(RestoreTest, AFailedVerificationChangesNothing) {
  add_message("first");
  const std::string id = backups().create(&archive_.write_lock()).backup_id;
  add_message("later");
  fs::remove(backup_blob_files(id).front());
  EXPECT_EQ(backup_error_of([&] { restore(id); }).rfind("备份文件不存在: ", 0), 0u);
  EXPECT_EQ(subjects("later"), 1);
  EXPECT_EQ(data_entries(), (std::vector<std::string>{"brevant.db", "brevant.db-shm", "brevant.db-wal"}));
}

// A stop ends a restore at its next step: before the commit the live
// archive stays as it was (put back once swapped), after it the restore is
// done and says so.
TEST_F(RestoreTest, AStopBeforeTheCommitLeavesTheArchiveAsItWas) {
  add_message("first");
  {
    // A database file of several copy chunks: a stop inside its copy ends it
    // at the next chunk.
    auto conn = archive_.database().session();
    conn.exec("CREATE TABLE filler (b BLOB)");
    for (int i = 0; i < 9; ++i) conn.exec("INSERT INTO filler VALUES (randomblob(1048576))");
  }
  const std::string id = backups().create(&archive_.write_lock()).backup_id;
  add_message("later");
  struct Case {
    const char* step;
    bool restored;
  };
  for (const Case& c : {Case{"copying", false}, Case{"staged", false}, Case{"closed", false}, Case{"checked", true}}) {
    SCOPED_TRACE(c.step);
    std::stop_source stop;
    BackupOptions options;
    int copied_chunks = 0;
    options.on_restore_step = [&](std::string_view step) {
      if (step == "copying") ++copied_chunks;
      if (step == c.step) stop.request_stop();
    };
    service_ = service(3, std::move(options));
    std::optional<ArchiveRestoreResult> result;
    try {
      std::unique_lock lock(archive_.write_lock());
      storage::WriteLockHeld held(lock);
      auto scope = archive_.database().replacement_operation();
      result = backups().restore(id, held, stop.get_token());
    } catch (const CancelledError&) {
    }
    EXPECT_TRUE(stop.stop_requested());
    if (c.step == std::string_view("copying")) EXPECT_EQ(copied_chunks, 1);
    EXPECT_EQ(result.has_value(), c.restored);
    EXPECT_EQ(subjects("later"), c.restored ? 0 : 1);
    EXPECT_EQ(subjects("first"), 1);
    for (const auto& name : data_entries()) EXPECT_EQ(name.find(".restore-"), std::string::npos) << name;
    auto conn = archive_.database().session();
    EXPECT_EQ(conn.scalar<std::string>("PRAGMA integrity_check"), "ok");
  }
}

// A reader still inside its snapshot when the restore closes the database
// keeps the log from being folded in, longer than the checkpoint's own busy
// wait (5 s); the restore waits for the reader, so the rollback copy holds
// every commit and the restored file never meets the old log.
TEST_F(RestoreTest, AReaderHoldingAConnectionDuringRestoreLosesNothing) {
  add_message("first");
  const std::string id = backups().create(&archive_.write_lock()).backup_id;

  std::promise<void> reading;
  std::thread reader([&] {
    auto conn = archive_.database().session();
    auto tx = conn.begin_read();
    (void)conn.scalar<std::int64_t>("SELECT COUNT(*) FROM message_artifacts");
    reading.set_value();
    std::this_thread::sleep_for(std::chrono::seconds(7));
  });
  reading.get_future().wait();
  for (int i = 0; i < 20; ++i) add_message("after the reader began " + std::to_string(i));

  const ArchiveRestoreResult result = restore(id);
  reader.join();
  ASSERT_TRUE(result.rollback_database);
  EXPECT_EQ(count_in(*result.rollback_database, "SELECT COUNT(*) FROM message_artifacts"), 21);
  EXPECT_EQ(live_count("message_artifacts"), 1);
  auto conn = archive_.database().session();
  EXPECT_EQ(conn.scalar<std::string>("PRAGMA integrity_check"), "ok");
}

// Requests that come while the restore has the database closed (the web
// page polls through it) wait for the swap and then read the restored file.
// One that initialised the database then used to open the old file again:
// the restore's own initialisation found it open, it checked the old file,
// and every later write went to the file kept as the rollback copy.
TEST_F(RestoreTest, ARequestWhileTheDatabaseIsClosedWaitsAndReadsTheRestoredArchive) {
  add_message("first");
  const std::string id = backups().create(&archive_.write_lock()).backup_id;
  add_message("later");

  const auto later_in = [&](bool initialise_first) {
    if (initialise_first) archive_.database().initialize();
    return subjects("later");
  };
  std::vector<std::future<std::int64_t>> requests;
  BackupOptions options;
  options.on_restore_step = [&](std::string_view step) {
    if (step != "closed") return;
    for (bool initialise_first : {true, false}) {
      requests.push_back(std::async(std::launch::async, later_in, initialise_first));
      // Long enough for a request that does not wait to finish.
      (void)requests.back().wait_for(std::chrono::milliseconds(500));
    }
  };
  service_ = service(3, std::move(options));

  const ArchiveRestoreResult result = restore(id);
  for (auto& request : requests) EXPECT_EQ(request.get(), 0);
  EXPECT_EQ(subjects("later"), 0);
  add_message("after the restore");
  EXPECT_EQ(count_in(live(), "SELECT COUNT(*) FROM message_artifacts WHERE subject = 'after the restore'"), 1);
  ASSERT_TRUE(result.rollback_database);
  EXPECT_EQ(count_in(*result.rollback_database, "SELECT COUNT(*) FROM message_artifacts"), 2);
  auto conn = archive_.database().session();
  EXPECT_EQ(conn.scalar<std::string>("PRAGMA integrity_check"), "ok");
}

// Each restore spares the blobs of every kept copy, not only its own: the
// second restore used to remove the blobs of mail that only the first
// pre-restore copy still held.
TEST_F(RestoreTest, TwoRestoresInARowKeepEveryBlobEitherCopyNames) {
  add_message("first");
  const std::string id = backups().create(&archive_.write_lock()).backup_id;
  const std::string second = add_message("second");
  restore(id);
  const std::string third = add_message("third");
  restore(id);
  EXPECT_EQ(subjects("second") + subjects("third"), 0);
  ASSERT_EQ(copies("pre-restore").size(), 2u);
  EXPECT_TRUE(fs::exists(archive_.blobs().resolve(second)));
  EXPECT_TRUE(fs::exists(archive_.blobs().resolve(third)));
  for (const auto& copy : copies("pre-restore")) EXPECT_EQ(missing_blobs_of(copy), 0) << copy;
}

// A failed-restore copy is kept as well, and keeps its blobs, also once the
// pre-restore copies are gone (removed by hand).
TEST_F(RestoreTest, AFailedRestoreCopyKeepsItsBlobs) {
  add_message("first");
  const std::string plain = backups().create(&archive_.write_lock()).backup_id;
  clock_.advance(std::chrono::hours(1));
  const std::string extra = add_message("extra");
  const std::string damaged = backups().create(&archive_.write_lock()).backup_id;
  reference_missing_blob(damaged);
  restore(plain);
  EXPECT_EQ(backup_error_of([&] { restore(damaged); }), "恢复后完整性校验失败: 缺失 1, 损坏 0");
  ASSERT_EQ(copies("failed-restore").size(), 1u);
  for (const auto& copy : copies("pre-restore")) fs::remove(copy);
  restore(plain);
  EXPECT_EQ(subjects("extra"), 0);
  EXPECT_TRUE(fs::exists(archive_.blobs().resolve(extra)));
  EXPECT_EQ(missing_blobs_of(copies("failed-restore").front()), 1);  // only the blob it never had
}

// A restore process killed at each of its steps, then a start. Until the
// restore has committed the archive is the one before it; after, the
// restored one; never missing or empty, with no leftover but kept copies.
// The natural retry afterwards loses no blob that any kept copy names.
struct KillCase {
  const char* step;
  bool damaged_backup;  // the restored file fails its check: the roll-back runs
  bool restored;        // the start finds the restored archive
  std::size_t pre_restore;
  std::size_t failed_restore;
  friend void PrintTo(const KillCase& c, std::ostream* os) { *os << c.step; }
};

class RestoreKillTest : public RestoreTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(RestoreKillTest, AStartAfterTheKillFindsAWholeArchive) {
  const KillCase& c = GetParam();
  add_message("first");
  const std::string id = backups().create(&archive_.write_lock()).backup_id;
  if (c.damaged_backup) reference_missing_blob(id);
  const std::string later = add_message("later");
  archive_.database().close();
  ASSERT_TRUE(run_probe_until({"restore", archive_root().string(), backup_root().string(), id, c.step},
                              std::string("at ") + c.step));

  {
    storage::ArchiveDatabase restarted(live().string());
    restarted.initialize();
    auto conn = restarted.session();
    EXPECT_EQ(conn.scalar<std::string>("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(*) FROM message_artifacts WHERE subject = 'first'"), 1);
    EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(*) FROM message_artifacts WHERE subject = 'later'"),
              c.restored ? 0 : 1);
    archive::ArchiveIntegrityChecker checker(restarted, archive_.blobs());
    EXPECT_TRUE(checker.check(/*force=*/true).ok());
  }
  EXPECT_EQ(test::mode_of(live()), 0600u);
  for (const auto& name : data_entries()) {
    EXPECT_EQ(name.find(".restore-"), std::string::npos) << name;
    EXPECT_EQ(name.find("journal"), std::string::npos) << name;
  }
  EXPECT_EQ(copies("pre-restore").size(), c.pre_restore);
  EXPECT_EQ(copies("failed-restore").size(), c.failed_restore);
  EXPECT_TRUE(fs::exists(archive_.blobs().resolve(later)));

  if (c.damaged_backup) return;
  restore(id);
  EXPECT_EQ(subjects("later"), 0);
  EXPECT_TRUE(fs::exists(archive_.blobs().resolve(later)));
  for (const auto& copy : copies("pre-restore")) EXPECT_EQ(missing_blobs_of(copy), 0) << copy;
}

// An earlier version renamed the live file away before renaming the staged
// copy in; killed between the two, the next start created an empty archive
// beside the pre-restore copy. Now the start puts that copy back.
TEST_F(RestoreTest, AStartPutsBackAPreRestoreCopyWhenTheDatabaseIsMissing) {
  const fs::path data = archive_root() / "data";
  const fs::path older = data / "brevant.db.pre-restore-20261130T080000000000Z-0badcafe";
  const fs::path newer = data / "brevant.db.pre-restore-20261201T080000000000Z-00c0ffee";
  add_message("first");
  archive_.database().close();
  fs::copy_file(live(), older);
  add_message("second");
  archive_.database().close();
  fs::rename(live(), newer);
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(live().string() + suffix);
  test::write_file(data / ".brevant.db.restore-0123456789abcdef0123456789abcdef", "staged");

  storage::ArchiveDatabase restarted(live().string());
  restarted.initialize();
  auto conn = restarted.session();
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(*) FROM message_artifacts"), 2);
  EXPECT_EQ(copies("pre-restore"), std::vector<fs::path>{older});
  for (const auto& name : data_entries()) EXPECT_EQ(name.find(".restore-"), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, RestoreKillTest,
                         ::testing::Values(KillCase{"staged", false, false, 0, 0},
                                           KillCase{"closed", false, false, 0, 0},
                                           KillCase{"journal", false, false, 0, 0},
                                           KillCase{"linked", false, false, 0, 0},
                                           KillCase{"swapped", false, false, 0, 1},
                                           KillCase{"checked", false, false, 0, 1},
                                           KillCase{"committed", false, true, 1, 0},
                                           KillCase{"failed-linked", true, false, 0, 1}),
                         [](const auto& info) {
                           std::string name = info.param.step;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace brevant::archive::test_backups
