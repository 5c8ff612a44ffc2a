// `brevant api serve` under the four attacks a client on the network can
// make: request bodies sent a byte a second, idle sockets up to the
// connection cap, chat streams whose clients stop reading while the model
// writes without end, and a crowd of chat questions waiting for the one
// model permit; each for a while, then all at once. Beside each, four
// well-behaved clients ask /health and a page of the message list in turn:
// their median and p99 latency (a request that fails or takes over 10 s
// counts as 10 s), and the service's resident memory before and at its peak.
// Last, the time SIGTERM takes to end the service while streams and
// questions are under way. Attackers come from 127.0.0.2-9, as other
// machines would; the good clients from 127.0.0.1.
//   http_attacks_bench [seconds per attack=60] [brevant program=this tree's]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "support/attack_service.h"
#include "support/service_process.h"
#include "support/timing.h"

namespace {

using namespace std::chrono_literals;
using brevant::bench::Attack;
using brevant::bench::AttackService;
using brevant::bench::kAttackToken;
using brevant::bench::ms_since;
using brevant::bench::rss_kib;
using brevant::bench::Steady;

// Four well-behaved clients beside the attacks.
struct Bench {
  const AttackService& service;

  // One good request: /health or the first page of the list, fresh each.
  double good_request(bool list) const {
    const auto start = Steady::now();
    brevant::test::HttpAnswer answer =
        list ? brevant::test::api_call(service.port, "GET", "/messages?limit=50", "",
                                       {.token = kAttackToken, .timeout = 10s})
             : brevant::test::http_get(service.port, "/health");
    const double ms = ms_since(start);
    return answer.status == 200 ? std::min(ms, 10000.0) : 10000.0;
  }

  void run(const char* name, const std::vector<Attack>& attacks, int seconds) const {
    const pid_t pid = service.pid;
    const long before = rss_kib(pid);
    std::vector<std::jthread> threads;
    for (const Attack& attack : attacks) threads.emplace_back(attack);
    std::mutex mutex;
    std::vector<double> ms;
    int failures = 0;
    std::atomic<long> peak{before};
    const auto until = Steady::now() + std::chrono::seconds(seconds);
    {
      std::vector<std::jthread> good;
      for (int c = 0; c < 4; ++c) {
        good.emplace_back([&, c] {
          for (int i = 0; Steady::now() < until; ++i) {
            const double one = good_request((c + i) % 2 == 1);
            std::lock_guard lock(mutex);
            ms.push_back(one);
            if (one >= 10000.0) ++failures;
            if (one < 100) std::this_thread::sleep_for(std::chrono::milliseconds(100) - std::chrono::microseconds(static_cast<long>(one * 1000)));
          }
        });
      }
      good.emplace_back([&] {
        while (Steady::now() < until) {
          peak = std::max(peak.load(), rss_kib(pid));
          std::this_thread::sleep_for(250ms);
        }
      });
    }
    for (auto& t : threads) t.request_stop();
    threads.clear();
    const auto f = brevant::bench::figures(ms);
    std::printf("%-34s %7zu %6d %9.1f ms %9.1f ms %9.1f MiB %9.1f MiB %+8.1f MiB\n", name, ms.size(), failures,
                f.median, f.p99, before / 1024.0, peak.load() / 1024.0, (peak.load() - before) / 1024.0);
    std::fflush(stdout);
    std::this_thread::sleep_for(3s);  // let the service settle before the next
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::string program = argc > 2 ? argv[2] : BREVANT_BINARY;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: http_attacks_bench [seconds per attack] [brevant program]\n");
    return 2;
  }
  AttackService service(program);
  Bench bench{service};
  const brevant::bench::Source others = brevant::bench::loopback_range(2, 8);

  std::printf("%s, %d s per attack, 4 good clients\n", program.c_str(), seconds);
  std::printf("%-34s %7s %6s %12s %12s %13s %13s %12s\n", "attack", "reqs", "fails", "p50", "p99", "RSS before",
              "RSS peak", "growth");
  bench.run("none", {}, std::min(seconds, 10));
  bench.run("150 slow bodies", {service.slow_bodies(others)}, seconds);
  bench.run("600 idle sockets", {service.idle_sockets(others, 600, 100ms)}, seconds);
  bench.run("8 streams whose clients stop", {service.silent_readers(others)}, seconds);
  bench.run("60 chat questions, permit held", {service.slow_answer("127.0.0.10"), service.crowd(others)}, seconds);
  bench.run("all four at once",
            {service.slow_bodies(others), service.idle_sockets(others, 600, 100ms), service.silent_readers(others),
             service.slow_answer("127.0.0.10"), service.crowd(others)},
            seconds);

  // SIGTERM while streams and questions run.
  {
    std::vector<std::jthread> threads;
    threads.emplace_back(service.silent_readers(others));
    threads.emplace_back(service.slow_answer("127.0.0.10"));
    threads.emplace_back(service.crowd(others));
    std::this_thread::sleep_for(5s);
    const auto stopping = Steady::now();
    ::kill(service.pid, SIGTERM);
    int status = 0;
    bool exited = false;
    while (ms_since(stopping) < 60000) {
      if (::waitpid(service.pid, &status, WNOHANG) == service.pid) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (exited) {
      std::printf("SIGTERM to exit with streams running: %.0f ms\n", ms_since(stopping));
    } else {
      std::printf("SIGTERM to exit with streams running: still running after 60 s (killed)\n");
      ::kill(service.pid, SIGKILL);
      ::waitpid(service.pid, &status, 0);
    }
    service.pid = -1;
  }
  return 0;
}
