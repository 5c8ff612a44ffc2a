/*
 * Counts the locks each thread holds by rank and aborts the process when a thread takes one out of
 * rising rank order.
 */
#include "app/lock_order.h"

#include <cstdio>
#include <cstdlib>

namespace brevant::app {

const char* lock_name(LockRank rank) noexcept {
  switch (rank) {
    case LockRank::outbound_delivery:
      return "outbound_delivery_lock";
    case LockRank::remote_mutation_activity:
      return "remote_mutation_activity_lock";
    case LockRank::sync_activity:
      return "sync_activity_lock";
    case LockRank::write:
      return "write_lock";
  }
  return "unknown lock";
}

namespace lock_order {
namespace {
// Count per rank (index = rank); a count above one is itself a fault.
thread_local int held_counts[5] = {0, 0, 0, 0, 0};
}  // namespace

void enter(LockRank rank) noexcept {
  if constexpr (!kLockOrderChecked) return;
  const int r = static_cast<int>(rank);
  // Starts at the rank itself, so a second entry of the same rank aborts too: with 2 held,
  // entering 1 or 2 aborts, 3 passes.
  for (int higher = r; higher <= 4; ++higher) {
    if (held_counts[higher] > 0) {
      std::fprintf(stderr, "lock order violated: taking %s while holding %s\n", lock_name(rank),
                   lock_name(static_cast<LockRank>(higher)));
      std::fflush(stderr);
      std::abort();
    }
  }
  ++held_counts[r];
}

void leave(LockRank rank) noexcept {
  if constexpr (!kLockOrderChecked) return;
  int& count = held_counts[static_cast<int>(rank)];
  // Stops at zero, since a negative count would hide a later enter from the checks.
  if (count > 0) --count;
}

// Speaks for the calling thread only; with checking compiled out, false says nothing about the
// lock.
bool holds(LockRank rank) noexcept {
  if constexpr (!kLockOrderChecked) return false;
  return held_counts[static_cast<int>(rank)] > 0;
}

}  // namespace lock_order
}  // namespace brevant::app
