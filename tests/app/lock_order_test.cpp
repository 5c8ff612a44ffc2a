// The runtime's ranked locks: writers take write_lock in the order they ask
// for it, so a thread that lets go and asks again at once (one client's
// flood of writes) waits behind those already waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/lock_order.h"

namespace brevant::app {
namespace {

using namespace std::chrono_literals;

// Waits (generously) until `n` threads are blocked on the lock.
bool await_waiting(const RankedMutex& lock, int n) {
  for (int i = 0; i < 60000 && lock.waiting() < n; ++i) std::this_thread::sleep_for(1ms);
  return lock.waiting() >= n;
}

TEST(RankedMutex, WaitersTakeTheLockInTheOrderTheyAsked) {
  RankedMutex lock(LockRank::write);
  std::mutex record_mutex;
  std::vector<std::string> order;
  const auto record = [&](const std::string& who) {
    std::lock_guard guard(record_mutex);
    order.push_back(who);
  };
  lock.lock();
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "waiter " + std::to_string(i);
    waiters.emplace_back([&, name] {
      RankedGuard guard(lock);
      record(name);
    });
    ASSERT_TRUE(await_waiting(lock, i + 1));
  }
  // The holder lets go and asks again at once, as a flood of writes does.
  lock.unlock();
  {
    RankedGuard again(lock);
    record("holder again");
  }
  waiters.clear();
  EXPECT_EQ(order, (std::vector<std::string>{"waiter 0", "waiter 1", "waiter 2", "holder again"}));
  EXPECT_EQ(lock.waiting(), 0);
}

}  // namespace
}  // namespace brevant::app
