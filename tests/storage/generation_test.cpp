/*
 * Checks what happens to work bound to an archive database when that database is closed and opened
 * again. A context holding a binding is then refused units of work, while an unbound one keeps
 * getting them. The cases follow a binding across threads, pool tasks, a replacement scope and two
 * databases, and end with the counters that close() raises.
 */
#include <gtest/gtest.h>

#include <future>

#include "storage/database.h"
#include "support/temp_dir.h"
#include "utils/tasks.h"

namespace brevant::storage {
namespace {

class Generations : public ::testing::Test {
 protected:
  void SetUp() override { db.initialize(); }
  // Passes only if session() throws ArchiveReplacedError with exactly this text and type name.
  // Another exception type is not caught here and fails the test by escaping.
  void expect_replaced() {
    try {
      (void)db.session();
      ADD_FAILURE() << "session() did not refuse";
    } catch (const ArchiveReplacedError& e) {
      EXPECT_EQ(e.message(), "档案已恢复，请刷新后重新执行此操作");
      EXPECT_STREQ(e.type_name(), "ArchiveReplacedError");
    }
  }
  brevant::test::TempDir dir;
  // Declared after dir because its path comes from dir, and so destroyed before it.
  ArchiveDatabase db{(dir.path() / "archive.sqlite3").string()};
};

TEST_F(Generations, BoundWorkFailsAfterCloseUnboundWorkGoesOn) {
  {
    auto bound = db.bind_operation();
    EXPECT_NO_THROW(db.session());
    db.close();
    db.initialize();
    expect_replaced();
  }
  // Outside the binding the same thread gets units of work again.
  EXPECT_NO_THROW(db.session());
}

TEST_F(Generations, BindingTwiceKeepsTheFirstGeneration) {
  auto first = db.bind_operation();
  db.close();
  db.initialize();
  auto second = db.bind_operation();  // already bound: not rebound
  expect_replaced();
}

TEST_F(Generations, WorkStartedOnOtherThreadsInheritsTheBinding) {
  tasks::WorkerPool pool(2, "gen-test");
  std::promise<void> closed;
  std::shared_future<void> closed_future = closed.get_future().share();
  std::future<void> pooled;
  std::exception_ptr thread_error;
  bool thread_refused = false;
  {
    auto bound = db.bind_operation();
    // Submitted while the binding is held, but kept waiting until the archive has been swapped, so
    // session() runs under the old binding.
    pooled = pool.submit([&, closed_future] {
      closed_future.wait();
      (void)db.session();
    });
    auto thread = tasks::spawn_thread("gen-thread", [&, closed_future](std::stop_token) {
      closed_future.wait();
      try {
        (void)db.session();
      } catch (const ArchiveReplacedError&) {
        thread_refused = true;
      }
    });
    db.close();
    db.initialize();
    // Must follow initialize(): released earlier, a worker could ask for its session before the
    // swap and be let through.
    closed.set_value();
  }
  EXPECT_THROW(pooled.get(), ArchiveReplacedError);
  EXPECT_TRUE(thread_refused);
  // Work started by an unbound context is never refused.
  EXPECT_NO_THROW(pool.submit([&] { (void)db.session(); }).get());
}

TEST_F(Generations, ABindingMadeInATaskStaysInTheTask) {
  tasks::WorkerPool pool(1, "gen-child");
  pool.submit([&] {
        auto bound = db.bind_operation();
        (void)db.session();
      })
      .get();
  db.close();
  db.initialize();
  // The binding was made on the pool's worker; had it leaked to the caller, this call would be
  // refused.
  EXPECT_NO_THROW(db.session());
}

TEST_F(Generations, ReplacementScopeSpansTheSwapAndThenTheContextIsStale) {
  auto bound = db.bind_operation();
  {
    auto replacing = db.replacement_operation();
    db.close();
    // The scope suspends the outer binding, so even between close() and initialize() a session is
    // given out.
    EXPECT_NO_THROW(db.session());
    db.initialize();
    EXPECT_NO_THROW(db.session());
    // Work the restore starts inside the scope is unbound too.
    tasks::WorkerPool pool(1, "gen-restore");
    EXPECT_NO_THROW(pool.submit([&] { (void)db.session(); }).get());
  }
  expect_replaced();
}

TEST_F(Generations, BindingsOfTwoDatabasesAreSeparate) {
  ArchiveDatabase other((dir.path() / "other.sqlite3").string());
  other.initialize();
  auto bound = db.bind_operation();
  auto bound_other = other.bind_operation();
  other.close();
  other.initialize();
  EXPECT_NO_THROW(db.session());
  EXPECT_THROW(other.session(), ArchiveReplacedError);
}

TEST_F(Generations, CloseRaisesTheCacheGeneration) {
  auto token = db.fts_cache_token();
  auto before = db.fts_cache_generation();
  db.close();
  // The token stays with the database object while the generation counts up, so a cache key needs
  // both to notice a close.
  EXPECT_EQ(db.fts_cache_token(), token);
  EXPECT_EQ(db.fts_cache_generation(), before + 1);
  EXPECT_EQ(db.generation(), 1u);
  ArchiveDatabase other((dir.path() / "x.sqlite3").string());
  EXPECT_NE(other.fts_cache_token(), token);
}

}  // namespace
}  // namespace brevant::storage
