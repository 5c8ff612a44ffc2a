#include <signal.h>

#include "runtime_fixture.h"
#include "support/temp_dir.h"

namespace brevant::app::test_runtime {
namespace {

namespace fs = std::filesystem;

using WriterLockTest = RuntimeTest;

TEST_F(WriterLockTest, RuntimesOfOneProcessShareTheLockUntilTheLastCloses) {
  auto first = make_runtime();
  auto second = make_runtime();  // no refusal inside one process
  EXPECT_EQ(WriterLock::holders(fs::canonical(lock_file())), 2);
  EXPECT_FALSE(lock_is_free(lock_file()));

  first->close();
  EXPECT_FALSE(lock_is_free(lock_file()));
  first->close();  // a second close takes no second share away
  EXPECT_FALSE(lock_is_free(lock_file()));

  second->close();
  EXPECT_TRUE(lock_is_free(lock_file()));
  // Never written, never deleted, private.
  EXPECT_TRUE(fs::exists(lock_file()));
  EXPECT_EQ(fs::file_size(lock_file()), 0u);
  EXPECT_EQ(test::mode_of(lock_file()), 0600u);
}

TEST_F(WriterLockTest, ReleasingALockNotHeldChangesNothing) {
  auto runtime = make_runtime();
  WriterLock never;
  never.release();
  WriterLock moved = WriterLock::acquire(root());
  WriterLock target = std::move(moved);
  moved.release();  // the moved-from share is empty
  EXPECT_EQ(WriterLock::holders(fs::canonical(lock_file())), 2);
  target.release();
  EXPECT_EQ(WriterLock::holders(fs::canonical(lock_file())), 1);
  EXPECT_FALSE(lock_is_free(lock_file()));
}

TEST_F(WriterLockTest, AnotherProcessIsRefusedWithTheRootInTheMessage) {
  auto runtime = make_runtime();
  ProbeResult refused = run_probe(root());
  EXPECT_EQ(refused.exit_code, 3) << refused.output;
  EXPECT_EQ(refused.output, writer_locked_message(fs::canonical(root())) + "\n");

  runtime->close();
  ProbeResult taken = run_probe(root());
  EXPECT_EQ(taken.exit_code, 0) << taken.output;
}

TEST_F(WriterLockTest, AKilledHolderLeavesNoStaleLock) {
  HoldingProbe holder(root(), /*with_child=*/false);
  try {
    make_runtime();
    FAIL() << "built while another process holds the root";
  } catch (const WriterLockedError& e) {
    EXPECT_EQ(e.message(), writer_locked_message(fs::canonical(root())));
  }
  holder.kill_hard();
  // The lock file left behind does not block the next start.
  EXPECT_NO_THROW(make_runtime());
}

TEST_F(WriterLockTest, AChildStartedByTheHolderDoesNotKeepTheLock) {
  HoldingProbe holder(root(), /*with_child=*/true);
  ASSERT_GT(holder.child_pid(), 0);
  holder.kill_hard();
  // The child (fork + exec) is still running; had it inherited the locked
  // descriptor, the lock would outlive the service.
  ASSERT_EQ(::kill(holder.child_pid(), 0), 0) << "the child should still run";
  EXPECT_TRUE(lock_is_free(lock_file()));
  EXPECT_NO_THROW(make_runtime());
}

}  // namespace
}  // namespace brevant::app::test_runtime
