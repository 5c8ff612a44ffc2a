#pragma once
// Resident memory of this process, for the benchmarks that print peaks.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace brevant::bench {

// A size field of /proc/self/status ("VmRSS:", "VmHWM:"), in bytes.
inline std::size_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field) + 1, nullptr, 10) * 1024;
  }
  return 0;
}

}  // namespace brevant::bench
