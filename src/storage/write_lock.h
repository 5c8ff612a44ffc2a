#pragma once
// Proof, in a signature, that the caller holds the runtime's write_lock.
// Services that write take a `const WriteLockHeld&` and never lock anything
// themselves; the token can only be made from a guard that holds a mutex, so
// "forgot the lock" does not compile and "passed an unlocked guard" throws.
#include <mutex>

#include "utils/error.h"

namespace brevant::storage {

class WriteLockHeld {
 public:
  explicit WriteLockHeld(const std::unique_lock<std::mutex>& lock) : mutex_(lock.mutex()) {
    if (!lock.owns_lock()) throw RuntimeError("write_lock is not held");
  }
  // A lock_guard always holds its mutex, but does not say which one.
  explicit WriteLockHeld(const std::lock_guard<std::mutex>&) {}
  explicit WriteLockHeld(const std::scoped_lock<std::mutex>&) {}

  WriteLockHeld(const WriteLockHeld&) = delete;
  WriteLockHeld& operator=(const WriteLockHeld&) = delete;

  // The mutex held, when the guard told us (unique_lock); lets the runtime
  // check that the token is for its own write_lock.
  const std::mutex* mutex() const noexcept { return mutex_; }

 private:
  const std::mutex* mutex_ = nullptr;
};

}  // namespace brevant::storage
