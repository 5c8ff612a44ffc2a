/*
 * Covers work handed to other threads: which context and priority it runs with, how a cancelled
 * caller waits for it, and in what order it runs. Work enters through submit and comes back as a
 * future, read directly or through await_completion with a stop token. Context is bound by a scope
 * object and looked up by type.
 */
#include "utils/tasks.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>

#include "utils/log.h"

namespace brevant::tasks {
namespace {

using namespace std::chrono_literals;

struct Binding {
  int generation;
};

TEST(Tasks, PoolAndThreadsInheritTheStartersContext) {
  context::ValueScope<Binding> bound(std::make_shared<const Binding>(Binding{7}));
  WorkerPool pool(2);
  // A missing binding gives -1, so it fails the comparison instead of dereferencing null.
  auto seen = pool.submit([] { return context::get<Binding>() ? context::get<Binding>()->generation : -1; });
  EXPECT_EQ(seen.get(), 7);
  std::atomic<int> in_thread{-1};
  {
    // The check after the block relies on t's destructor waiting for the thread to finish.
    auto t = spawn_thread("ctx-test", [&](std::stop_token) {
      auto b = context::get<Binding>();
      in_thread = b ? b->generation : -1;
    });
  }
  EXPECT_EQ(in_thread.load(), 7);
}

#if defined(__linux__)
// A background pool's threads give way to the others; a normal one's do not.
TEST(Tasks, BackgroundPoolThreadsRunAtALowerPriority) {
  // Linux keeps a nice value for each thread, so the thread id is asked for. A larger value means
  // a lower priority.
  auto nice_here = [] { return getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
  const int own = nice_here();
  // 19 is the highest nice value, so no thread could show a greater one.
  if (own >= 19) GTEST_SKIP() << "this process already runs at the lowest priority";
  WorkerPool background(2, "bg-test", ThreadPriority::background);
  WorkerPool normal(1, "normal-test");
  for (int i = 0; i < 2; ++i) EXPECT_GT(background.submit(nice_here).get(), own);
  EXPECT_EQ(normal.submit(nice_here).get(), own);
  EXPECT_EQ(nice_here(), own);  // the starter keeps its own
}
#endif

TEST(Tasks, ContextScopeRestoresPrevious) {
  EXPECT_FALSE(context::get<Binding>());
  {
    context::ValueScope<Binding> bound(std::make_shared<const Binding>(Binding{1}));
    EXPECT_EQ(context::get<Binding>()->generation, 1);
  }
  EXPECT_FALSE(context::get<Binding>());
}

TEST(AwaitCompletion, WithoutCancellationReturnsOrRethrows) {
  WorkerPool pool(1);
  std::stop_source caller;
  EXPECT_EQ(await_completion(pool.submit([] { return 3; }), caller.get_token(), "t"), 3);
  EXPECT_THROW(await_completion(pool.submit([]() -> int { throw ValueError("bad"); }),
                                caller.get_token(), "t"),
               ValueError);
}

TEST(AwaitCompletion, CancellationWaitsForTheWorkThenRaisesOnce) {
  WorkerPool pool(1);
  std::stop_source caller;
  std::atomic<bool> finished{false};
  auto task = pool.submit([&] {
    std::this_thread::sleep_for(100ms);
    // Set only after the sleep: a wait that returned early would leave it false.
    finished = true;
  });
  auto canceller = std::jthread([&] {
    caller.request_stop();
    caller.request_stop();  // a second cancellation is absorbed
  });
  // Joining first makes sure the stop is already requested when await_completion begins.
  canceller.join();
  EXPECT_THROW(await_completion(std::move(task), caller.get_token(), "backup"), CancelledError);
  EXPECT_TRUE(finished.load());
}

TEST(AwaitCompletion, FailureAfterCancellationIsLoggedWithLabel) {
  std::ostringstream captured;
  log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
  WorkerPool pool(1);
  std::stop_source caller;
  // Stopped before the task is even submitted, so its error can only come after the cancellation.
  // The caller then gets CancelledError, and the OSError shows only in the log.
  caller.request_stop();
  auto task = pool.submit([] { throw OSError("disk full"); });
  EXPECT_THROW(await_completion(std::move(task), caller.get_token(), "备份创建"), CancelledError);
  // The sink writes into the local stream, so it must be replaced before that stream goes away.
  log::reset_sink();
  EXPECT_NE(captured.str().find("备份创建 在调用方取消后仍执行失败"), std::string::npos);
  EXPECT_NE(captured.str().find("OSError: disk full"), std::string::npos);
}

TEST(SerialExecutor, RunsInSubmissionOrder) {
  SerialExecutor serial("serial-test");
  std::vector<int> order;
  std::vector<std::future<void>> done;
  // The tasks append without a lock, which is sound only because the executor runs them one at a
  // time.
  for (int i = 0; i < 20; ++i) done.push_back(serial.submit([&order, i] { order.push_back(i); }));
  for (auto& f : done) f.get();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace brevant::tasks
