#pragma once
// The runtime's four named locks and their one acquisition order:
//
//   outbound_delivery_lock  (rank 1)   one whole send, manual or scheduled
//   remote_mutation_activity_lock (2)  one whole remote move
//   sync_activity_lock      (rank 3)   one account's sync pass, one follow-up sync
//   write_lock              (rank 4)   short database write transactions
//
// A thread may only take a lock of a higher rank than every lock it already
// holds: an activity lock before write_lock, never inside it, and several
// only in the order above (the restore takes all four). None is recursive.
//
// In builds without NDEBUG (the sanitizer tree) every acquisition through
// RankedMutex or RankedGuard checks a thread-local record of held ranks and
// aborts on a wrong order, naming both locks, instead of deadlocking some day
// under load. Services written against `std::mutex&` receive native(); their
// own acquisitions follow the same order by construction (activity lock
// first, then short write phases) but are not checked.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace brevant::app {

enum class LockRank : int {
  outbound_delivery = 1,
  remote_mutation_activity = 2,
  sync_activity = 3,
  write = 4,
};

// "outbound_delivery_lock", ...
const char* lock_name(LockRank rank) noexcept;

#ifndef NDEBUG
inline constexpr bool kLockOrderChecked = true;
#else
inline constexpr bool kLockOrderChecked = false;
#endif

namespace lock_order {
// Records `rank` as held by this thread; aborts when a lock of the same or a
// higher rank is held already. No-ops without the check.
void enter(LockRank rank) noexcept;
void leave(LockRank rank) noexcept;
// Whether this thread holds a lock of that rank (always false unchecked).
bool holds(LockRank rank) noexcept;
}  // namespace lock_order

// A std::mutex with a rank. BasicLockable: std::unique_lock<RankedMutex> works.
class RankedMutex {
 public:
  explicit RankedMutex(LockRank rank) noexcept : rank_(rank) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock() {
    lock_order::enter(rank_);
    lock_counted();
  }
  bool try_lock() {
    lock_order::enter(rank_);
    if (mutex_.try_lock()) return true;
    lock_order::leave(rank_);
    return false;
  }
  void unlock() {
    mutex_.unlock();
    lock_order::leave(rank_);
  }

  LockRank rank() const noexcept { return rank_; }
  // The plain mutex, for services that take `std::mutex&` (outside the check).
  std::mutex& native() noexcept { return mutex_; }
  // Threads blocked in lock() or RankedGuard right now (not those locking
  // native()): background work that can wait steps aside while any are.
  int waiting() const noexcept { return waiting_.load(std::memory_order_acquire); }

 private:
  friend class RankedGuard;
  // Taken in the order of asking: std::mutex lets the thread that has just
  // let go take it again before a woken waiter runs, so one client's flood
  // of writes would hold the others off. A thread that finds the lock free
  // and nobody waiting takes it at once.
  void lock_counted() {
    if (waiting_.load(std::memory_order_acquire) == 0 && mutex_.try_lock()) return;
    std::unique_lock turn(turn_mutex_);
    const std::uint64_t ticket = next_ticket_++;
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    turn_changed_.wait(turn, [&] { return serving_ == ticket; });
    turn.unlock();
    mutex_.lock();
    turn.lock();
    ++serving_;
    turn.unlock();
    turn_changed_.notify_all();
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
  }

  LockRank rank_;
  std::mutex mutex_;
  std::atomic<int> waiting_{0};
  // The queue of lock_counted(): tickets in the order of asking.
  std::mutex turn_mutex_;
  std::condition_variable turn_changed_;
  std::uint64_t next_ticket_ = 0;  // under turn_mutex_
  std::uint64_t serving_ = 0;      // under turn_mutex_
};

// Holds a RankedMutex for its scope, checked. unique_lock() feeds the
// services' lock tokens: storage::WriteLockHeld held(guard.unique_lock()).
class [[nodiscard]] RankedGuard {
 public:
  explicit RankedGuard(RankedMutex& mutex) : rank_(mutex.rank()) {
    lock_order::enter(rank_);
    mutex.lock_counted();
    lock_ = std::unique_lock<std::mutex>(mutex.native(), std::adopt_lock);
  }
  RankedGuard(const RankedGuard&) = delete;
  RankedGuard& operator=(const RankedGuard&) = delete;
  ~RankedGuard() {
    if (lock_.owns_lock()) {
      lock_.unlock();
      lock_order::leave(rank_);
    }
  }
  const std::unique_lock<std::mutex>& unique_lock() const noexcept { return lock_; }
  // Releases early (before work that must run outside the lock).
  void unlock() {
    lock_.unlock();
    lock_order::leave(rank_);
  }

 private:
  LockRank rank_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace brevant::app
