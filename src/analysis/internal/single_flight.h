#pragma once
// One model call per cache key at a time. Two identical requests (a click
// and the post-sync pipeline on the same mail, two tabs, a retried request)
// both miss the store while the first call is still running; without this
// each would ask the model, costing the user the time and the money twice.
//
// The first caller of a key computes; callers of the same key arriving
// meanwhile wait for it and take its value or its error. A caller whose
// computing peer was cancelled computes itself. A forced caller never takes a
// stored value: it waits only for a peer that asked the model.
//
// Callers hold no runtime lock: a waiter blocks until its peer's call ends.
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "utils/error.h"

namespace brevant::analysis::internal {

template <class Value>
class SingleFlight {
 public:
  // `lookup()` gives the stored value, if any (never asked when `force`);
  // `compute()` makes a new one. Errors of either pass to every caller of
  // the flight; a CancelledError only to its own.
  template <class Lookup, class Compute>
  Value run(const std::string& key, bool force, Lookup&& lookup, Compute&& compute) {
    for (;;) {
      if (!force) {
        if (std::optional<Value> stored = lookup()) return std::move(*stored);
      }
      std::shared_ptr<Flight> flight;
      bool lead = false;
      {
        std::unique_lock lock(mutex_);
        auto [it, inserted] = flights_.try_emplace(key);
        if (inserted) it->second = std::make_shared<Flight>();
        flight = it->second;
        lead = inserted;
        if (!lead) {
          ended_.wait(lock, [&] { return flight->ended; });
          if (flight->error) std::rethrow_exception(flight->error);
          if (flight->value && (flight->computed || !force)) return *flight->value;
          continue;  // cancelled, or a stored value a forced caller does not take
        }
      }
      try {
        // Looked up again as the one in flight: a peer may have stored the
        // value between the look-up above and taking the key.
        std::optional<Value> value;
        if (!force) value = lookup();
        const bool computed = !value;
        if (computed) value.emplace(compute());
        end(key, *flight, value, computed, nullptr);
        return std::move(*value);
      } catch (const CancelledError&) {
        end(key, *flight, std::nullopt, false, nullptr);
        throw;
      } catch (...) {
        end(key, *flight, std::nullopt, false, std::current_exception());
        throw;
      }
    }
  }

 private:
  struct Flight {
    bool ended = false;
    bool computed = false;
    std::optional<Value> value;
    std::exception_ptr error;
  };

  void end(const std::string& key, Flight& flight, const std::optional<Value>& value, bool computed,
           std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      flight.ended = true;
      flight.computed = computed;
      flight.value = value;
      flight.error = std::move(error);
      flights_.erase(key);
    }
    ended_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace brevant::analysis::internal
