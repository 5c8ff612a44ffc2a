#pragma once
// Wall-clock timing shared by the benchmarks.
#include <algorithm>
#include <chrono>
#include <functional>

namespace brevant::bench {

using Steady = std::chrono::steady_clock;

inline double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Best of a few runs, in milliseconds.
inline double best_of(int runs, const std::function<void()>& work) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    auto start = Steady::now();
    work();
    best = std::min(best, ms_since(start));
  }
  return best;
}

}  // namespace brevant::bench
