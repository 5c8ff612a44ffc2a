#pragma once
// One timed GET against the service, for benchmarks that compile in the API
// tests' loopback client (tests/api/http_client.cpp).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/http_client.h"
#include "support/timing.h"

namespace brevant::bench {

// Its time in milliseconds. Any answer but 200 ends the benchmark, so a
// broken route is never timed as a fast one.
inline double timed_get(int port, const std::string& target, const std::string& token) {
  const auto start = Steady::now();
  const auto answer = brevant::test::http_get(port, target, {{"X-Brevant-Token", token}});
  const double ms = ms_since(start);
  if (answer.status != 200) {
    std::fprintf(stderr, "GET %s answered %d: %s\n", target.c_str(), answer.status, answer.body.substr(0, 400).c_str());
    std::exit(1);
  }
  return ms;
}

}  // namespace brevant::bench
