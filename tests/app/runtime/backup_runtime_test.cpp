/*
 * Checks the runtime's backups from the outside: when an automatic backup is due, which settings
 * follow a reload, and what a restore does to work already under way. Each test builds an
 * initialised runtime on the same hand-moved clock, makes backups through it and looks at the
 * service's list or at the folders on disk.
 */
#include "app/auto_backup.h"
#include "app/restore_workflow.h"

#include "runtime_fixture.h"

namespace brevant::app::test_runtime {
namespace {

class AutoBackupTest : public RuntimeTest {
 protected:
  std::shared_ptr<ArchiveRuntime> runtime() {
    auto opts = options();
    // The runtime keeps to the fixture's clock, so advancing clock_ ages its backups without
    // waiting.
    opts.clock = &clock_;
    auto built = std::make_shared<ArchiveRuntime>(settings_, opts);
    built->initialize();
    return built;
  }
  ManualClock clock_{parse_db_time("2026-12-01 08:00:00").value()};
};

TEST_F(AutoBackupTest, CreatesOnlyWhenEnabledBuiltAndTheNewestBackupIsADayOld) {
  auto rt = runtime();
  EXPECT_FALSE(auto_backup_once(rt, /*enabled=*/false));
  EXPECT_FALSE(auto_backup_once(nullptr, /*enabled=*/true));
  EXPECT_TRUE(rt->backups()->list().empty());

  // A manual backup counts as fresh just as an automatic one.
  const std::string manual = rt->backups()->create(&rt->write_lock().native()).backup_id;
  clock_.advance(std::chrono::hours(2));
  EXPECT_FALSE(auto_backup_once(rt, true));
  // 2 + 23 makes the manual backup 25 hours old, past the day that 2 hours did not reach. The call
  // after that is refused again, because the backup just made is now the newest.
  clock_.advance(std::chrono::hours(23));
  const auto created = auto_backup_once(rt, true);
  ASSERT_TRUE(created);
  const auto listed = rt->backups()->list();
  ASSERT_EQ(listed.size(), 2u);
  // The list puts the newest backup first.
  EXPECT_EQ(listed[0].backup_id, *created);
  EXPECT_EQ(listed[1].backup_id, manual);
  EXPECT_FALSE(auto_backup_once(rt, true));
}

TEST_F(AutoBackupTest, KeepCountFollowsReloadedSettings) {
  settings_->archive.backup_keep = 1;
  auto rt = runtime();
  EXPECT_EQ(rt->backups()->keep(), 1);
  settings_->archive.backup_keep = 5;
  {
    std::unique_lock lock(rt->write_lock().native());
    rt->reload_settings(storage::WriteLockHeld(lock));
  }
  EXPECT_EQ(rt->backups()->keep(), 5);
}

TEST_F(AutoBackupTest, BackupFolderIsMadeAtStartAndKeptAcrossASettingsReload) {
  const auto first = dir_.path() / "backups-first";
  const auto second = dir_.path() / "backups-second";
  settings_->archive.backup_root = first.string();
  auto rt = runtime();
  EXPECT_TRUE(std::filesystem::is_directory(first));
  settings_->archive.backup_root = second.string();
  {
    // A reload takes proof that the write lock is held. The block releases the lock before
    // create() is handed the same mutex.
    std::unique_lock lock(rt->write_lock().native());
    rt->reload_settings(storage::WriteLockHeld(lock));
  }
  const std::string id = rt->backups()->create(&rt->write_lock().native()).backup_id;
  // The new root is not even created: the folder is fixed when the runtime starts, unlike the keep
  // count, which follows a reload.
  EXPECT_FALSE(std::filesystem::exists(second));
  EXPECT_FALSE(std::filesystem::is_empty(first)) << id;
}

TEST_F(AutoBackupTest, RestoreEndsTheGenerationOfWorkBoundBeforeIt) {
  auto rt = runtime();
  const std::string id = rt->backups()->create(&rt->write_lock().native()).backup_id;
  // The binding has to exist before the restore. It ties this thread's work to the archive as it
  // was, so opening a session afterwards throws instead of mixing old work with the restored data.
  auto binding = rt->database().bind_operation();
  const archive::ArchiveRestoreResult result = restore_from_backup(*rt, id);
  EXPECT_EQ(result.backup_id, id);
  EXPECT_TRUE(result.rollback_database);
  EXPECT_THROW((void)rt->database().session(), storage::ArchiveReplacedError);
}

}  // namespace
}  // namespace brevant::app::test_runtime
