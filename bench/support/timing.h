#pragma once
// Wall-clock timing shared by the benchmarks.
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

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

// Median and 99th percentile of timings in milliseconds.
struct Figures {
  double median = 0;
  double p99 = 0;
};

inline Figures figures(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  const std::size_t n = ms.size();
  const double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  const std::size_t rank = std::max<std::size_t>(1, (n * 99 + 99) / 100);
  return {median, ms[std::min(n, rank) - 1]};
}

}  // namespace brevant::bench
