#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "helpers.h"
#include "storage/database.h"
#include "storage/database_replacement.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "support/wal_sync_probe.h"

namespace brevant::storage {
namespace {

using namespace test_support;
namespace fs = std::filesystem;

constexpr int kBefore = 6;    // artifacts of the archive before the restore
constexpr int kRestored = 3;  // of the restored file, once it was written to

void add_artifacts(ArchiveDatabase& db, int first, int n) {
  auto conn = db.session();
  auto tx = conn.begin_write();
  for (int i = first; i < first + n; ++i) {
    add_artifact(conn, i, {.subject = std::string(3000, static_cast<char>('a' + i % 26))});
  }
  tx.commit();
}

std::int64_t artifacts_of(Connection& conn) { return count(conn, "SELECT count(*) FROM message_artifacts"); }

// What a restore does to the files, as the running archive does it: close,
// swap the staged copy in, initialise it (its switch to WAL goes through a
// rollback journal under the live name), write to it, commit. Runs in a
// child killed just before its n-th file change from the close on. Writes
// 'c' to `said` just before the commit.
[[noreturn]] void restore_in_child(const fs::path& live, const fs::path& staged, const fs::path& rollback,
                                   int kill_at, int said) {
  test::WalSyncProbe probe;
  int left = kill_at;
  bool counting = false;  // from the close on
  auto tick = [&] {
    if (counting && --left == 0) ::kill(::getpid(), SIGKILL);
  };
  probe.before_each_change(tick);
  try {
    DatabaseReplacement replacement(live, [&](std::string_view) { tick(); });
    ArchiveDatabase db(live.string());
    db.initialize();
    counting = true;
    if (!db.close()) ::_exit(2);
    replacement.swap(staged, rollback);
    db.initialize();
    add_artifacts(db, 100, 1);
    if (::write(said, "c", 1) != 1) ::_exit(2);
    replacement.commit();
    add_artifacts(db, 200, 1);
  } catch (...) {
    ::_exit(3);
  }
  ::_exit(0);
}

// A process killed at every file change of a restore in turn: SQLite's
// writes, truncations, syncs and deletions, and the replacement's steps.
// The next start finds the archive as it was until the commit was asked
// for, and one of the two after, whole either way; a restored file kept
// after the roll-back is whole as well. (A hot journal of the restored file
// once stayed under the live name when the roll-back put the previous file
// back, and SQLite played it into that file.)
TEST(DatabaseReplacementKill, AStartAfterAKillAtAnyFileChangeFindsAWholeArchive) {
  test::TempDir dir;
  const fs::path templates = dir / "templates";
  {
    ArchiveDatabase before((templates / "before.db").string());
    before.initialize();
    add_artifacts(before, 1, kBefore);
    ASSERT_TRUE(before.close());
    ArchiveDatabase restored((templates / "restored.db").string());
    restored.initialize();
    add_artifacts(restored, 50, kRestored - 1);
    ASSERT_TRUE(restored.close());
    // A backup's database is one file, out of WAL mode.
    auto conn = Connection::open(templates / "restored.db", {.create = false});
    conn.exec("PRAGMA journal_mode=DELETE");
  }

  bool finished = false;
  for (int kill_at = 1; !finished && kill_at < 1000; ++kill_at) {
    SCOPED_TRACE("killed at file change " + std::to_string(kill_at));
    const fs::path data = dir / ("round-" + std::to_string(kill_at));
    const fs::path live = data / "brevant.db";
    const fs::path staged = data / ".brevant.db.restore-0123456789abcdef0123456789abcdef";
    fs::create_directories(data);
    fs::copy_file(templates / "before.db", live);
    fs::copy_file(templates / "restored.db", staged);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      restore_in_child(live, staged, data / "brevant.db.pre-restore-20261201T080000000000Z-00c0ffee", kill_at,
                       pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    char said = 0;
    const bool commit_asked = ::read(pipe_fds[0], &said, 1) == 1;
    ::close(pipe_fds[0]);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      finished = true;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }

    {
      ArchiveDatabase restarted(live.string());
      ASSERT_NO_THROW(restarted.initialize());
      auto conn = restarted.session();
      EXPECT_EQ(conn.scalar<std::string>("PRAGMA integrity_check"), "ok");
      const std::int64_t artifacts = artifacts_of(conn);
      if (finished) {
        EXPECT_EQ(artifacts, kRestored + 1);
      } else if (commit_asked) {
        EXPECT_TRUE(artifacts == kBefore || artifacts == kRestored || artifacts == kRestored + 1) << artifacts;
      } else {
        EXPECT_EQ(artifacts, kBefore);
      }
      (void)conn.scalar<std::int64_t>("SELECT count(*) FROM message_fts");
    }
    for (const fs::path& copy : kept_database_copies(live)) {
      auto conn = Connection::open(copy, {.create = false});
      EXPECT_EQ(conn.scalar<std::string>("PRAGMA integrity_check"), "ok") << copy.filename();
      const std::int64_t artifacts = artifacts_of(conn);
      EXPECT_TRUE(artifacts == kBefore || artifacts == kRestored - 1 || artifacts == kRestored)
          << copy.filename() << " " << artifacts;
    }
    fs::remove_all(data);
    if (HasFailure()) break;
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace brevant::storage
