// The HTTP frame's own cost, with /health as the request: a fresh connection
// per request, requests on kept-alive connections, and fresh requests while
// many clients hold connections open (idle, or trickling one header line a
// second), which must not slow the others down. Prints median and p99.
// Then two `brevant api serve` on the same cores, one attacked and one left
// alone as the control, under each attack alone and all at once, first from
// 127.0.0.1 (the address the page, the MCP server and scripts share with the
// good clients), then from 40 others (127.0.0.2-41): 150 bodies a byte a
// second, 150 bodies a quarter above the rate floor, 150 logins declaring
// 1 MiB sent at 320 KiB/s, 700 idle sockets, 60 chat questions while a slow
// answer holds the model permit, and 16 kept-alive connections writing a
// draft back to back. Beside each, four good clients from 127.0.0.1 ask a
// page of the message list, a search, a message's detail and a draft write
// in turn, each every 0.5 s with a 2 s limit, on both services at once:
// their p50, p99, slowest and failures (no 200 within the limit; counted as
// the limit in the percentiles) on each, the attacked p99 as a multiple of
// the control's, and the connections per second the attackers opened.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/app.h"
#include "api/http_client.h"
#include "api/server.h"
#include "core/config/settings.h"
#include "support/args.h"
#include "support/attack_service.h"
#include "support/timing.h"
#include "utils/files.h"

namespace {

namespace fs = std::filesystem;
using brevant::bench::figures;
using brevant::bench::Figures;
using brevant::bench::ms_since;
using brevant::bench::Steady;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

double fresh_health(int port) {
  const auto start = Steady::now();
  if (brevant::test::http_get(port, "/health").status != 200) fail("/health did not answer 200");
  return ms_since(start);
}

// One answer on a kept-alive connection: the head, then Content-Length bytes.
// The service closes a connection after a number of requests (it says so in
// the answer): then the next request opens a new one.
double kept_health(int port, int& fd, std::string& pending) {
  const auto start = Steady::now();
  if (!brevant::test::send_all(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) fail("send failed");
  char buffer[4096];
  for (;;) {
    const std::size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::size_t at = pending.find("Content-Length: ");
      const std::size_t length = at < end ? std::stoul(pending.substr(at + 16)) : 0;
      if (pending.size() >= end + 4 + length) {
        if (pending.rfind("HTTP/1.1 200", 0) != 0) fail("/health did not answer 200");
        const bool closing = pending.substr(0, end).find("Connection: close") != std::string::npos;
        pending.erase(0, end + 4 + length);
        const double ms = ms_since(start);
        if (closing) {
          ::close(fd);
          fd = brevant::test::http_connect(port);
          pending.clear();
        }
        return ms;
      }
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) fail("kept-alive connection closed");
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

void print(const char* name, const std::vector<double>& ms, double wall_ms) {
  const Figures f = figures(ms);
  std::printf("%-44s %9.3f ms %9.3f ms %9.0f req/s\n", name, f.median, f.p99, ms.size() * 1000.0 / wall_ms);
}

std::vector<double> run_clients(int clients, int requests, const std::function<double(int)>& one, double& wall_ms) {
  std::vector<std::vector<double>> all(static_cast<std::size_t>(clients));
  const auto wall = Steady::now();
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < requests; ++i) all[static_cast<std::size_t>(c)].push_back(one(c));
      });
    }
  }
  wall_ms = ms_since(wall);
  std::vector<double> ms;
  for (auto& v : all) ms.insert(ms.end(), v.begin(), v.end());
  return ms;
}

// What the good clients met on one service: each request's time (a failure
// counted as the limit) and the failures.
struct GoodRound {
  std::vector<double> ms;
  int failures = 0;
};

// Four good clients from 127.0.0.1 on `service` until `until`: a page of
// the message list, a search, a message's detail and a draft write, in
// turn, each every 0.5 s with a 2 s limit.
GoodRound good_clients(const brevant::bench::AttackService& service, brevant::bench::Steady::time_point until) {
  using namespace std::chrono_literals;
  constexpr double kLimitMs = 2000;
  std::mutex mutex;
  GoodRound round;
  std::vector<std::jthread> good;
  for (int c = 0; c < 4; ++c) {
    good.emplace_back([&, c] {
      for (int i = 0; Steady::now() < until; ++i) {
        const auto start = Steady::now();
        brevant::test::HttpCall call;
        call.headers = {{"X-Brevant-Token", brevant::bench::kAttackToken}};
        switch ((c + i) % 4) {
          case 0: call.target = "/api/v2/messages?limit=50"; break;
          case 1: call.target = "/api/v2/messages?limit=20&q=message"; break;
          case 2: call.target = "/api/v2/messages/" + std::to_string(service.message_id); break;
          default:
            call.method = "PATCH";
            call.target = "/api/v2/drafts/" + std::to_string(service.good_draft);
            call.headers.emplace_back("Content-Type", "application/json");
            call.body = R"({"subject":"Good"})";
        }
        const int status = brevant::test::http_call(service.port, call, "127.0.0.1", 2s).status;
        const double one = ms_since(start);
        {
          std::lock_guard lock(mutex);
          const bool failed = status != 200 || one >= kLimitMs;
          // The first failure of a round is named, so a failing kind of request is seen.
          if (failed && round.failures == 0) {
            std::fprintf(stderr, "first failure: %s %s -> %d after %.0f ms\n", call.method.c_str(), call.target.c_str(),
                         status, one);
          }
          round.ms.push_back(failed ? kLimitMs : one);
          if (failed) ++round.failures;
        }
        std::this_thread::sleep_until(start + 500ms);
      }
    });
  }
  good.clear();
  return round;
}

// `attacks` on `attacked` for `seconds`, with the same good clients on it
// and, at the same time on the same cores, on the unattacked `control`.
void beside(const brevant::bench::AttackService& attacked, const brevant::bench::AttackService& control,
            const char* name, const char* from, const std::vector<brevant::bench::Attack>& attacks, int seconds) {
  using namespace std::chrono_literals;
  std::vector<std::jthread> attackers;
  for (const auto& attack : attacks) attackers.emplace_back(attack);
  std::this_thread::sleep_for(std::chrono::seconds(std::min(seconds, 3)));  // let them fill what they can
  const std::uint64_t opened = brevant::bench::attack_connections.load();
  const auto started = Steady::now();
  const auto until = started + std::chrono::seconds(seconds);
  GoodRound on_control;
  std::jthread controlled([&] { on_control = good_clients(control, until); });
  const GoodRound on_attacked = good_clients(attacked, until);
  controlled.join();
  const double per_second = (brevant::bench::attack_connections.load() - opened) * 1000.0 / ms_since(started);
  for (auto& t : attackers) t.request_stop();
  attackers.clear();
  const Figures a = figures(on_attacked.ms);
  const Figures c = figures(on_control.ms);
  std::printf("%-24s %-13s %5zu %5d %8.1f %8.1f %8.1f | %5zu %5d %8.1f %8.1f | %5.2f %9.0f\n", name, from,
              on_attacked.ms.size(), on_attacked.failures, a.median, a.p99,
              *std::max_element(on_attacked.ms.begin(), on_attacked.ms.end()), on_control.ms.size(),
              on_control.failures, c.median, c.p99, c.p99 > 0 ? a.p99 / c.p99 : 0.0, per_second);
  std::fflush(stdout);
  std::this_thread::sleep_for(3s);  // let the service settle before the next
}

void attack_matrix(const std::string& program, int seconds, const std::string& only) {
  using namespace std::chrono_literals;
  using brevant::bench::AttackService;
  AttackService attacked(program);
  AttackService control(program);
  std::printf("\n%s, %d s per attack; 4 good clients from 127.0.0.1 (list, search, detail, draft write; 2 s limit) "
              "on the attacked service and, at the same time, on an unattacked control\n",
              program.c_str(), seconds);
  std::printf("%-24s %-13s %5s %5s %8s %8s %8s | %5s %5s %8s %8s | %5s %9s\n", "attack", "from", "reqs", "fails",
              "p50 ms", "p99 ms", "max ms", "reqs", "fails", "p50 ms", "p99 ms", "p99 x", "attacks/s");
  const auto wanted = [&](std::string_view name) { return only.empty() || name.find(only) != std::string_view::npos; };
  if (wanted("none")) beside(attacked, control, "none", "", {}, std::min(seconds, 10));
  struct From {
    const char* name;
    brevant::bench::Source source;
  };
  const From sources[] = {{"127.0.0.1", [](std::size_t) { return std::string("127.0.0.1"); }},
                          {"127.0.0.2-41", brevant::bench::loopback_range(2, 40)}};
  for (const From& from : sources) {
    const std::string first = from.source(0);
    struct Row {
      const char* name;
      std::vector<brevant::bench::Attack> attacks;
    };
    const Row rows[] = {
        {"150 slow bodies", {attacked.slow_bodies(from.source)}},
        {"150 rate-floor bodies", {attacked.floor_bodies(from.source)}},
        {"150 full-pace logins", {attacked.login_bodies(from.source)}},
        {"700 idle sockets", {attacked.idle_sockets(from.source, 700, 10ms)}},
        {"60 chat questions", {attacked.slow_answer(first), attacked.crowd(from.source)}},
        {"16 writers flooding", {attacked.write_flood(from.source)}},
        {"all at once",
         {attacked.slow_bodies(from.source), attacked.floor_bodies(from.source), attacked.login_bodies(from.source),
          attacked.idle_sockets(from.source, 700, 10ms), attacked.slow_answer(first), attacked.crowd(from.source)}},
    };
    for (const Row& row : rows) {
      if (wanted(row.name)) beside(attacked, control, row.name, from.name, row.attacks, seconds);
    }
  }
}

constexpr const char* kUsage =
    "http_frame_bench [requests per client=500] [clients=8] [held connections=200] [seconds per attack=60] "
    "[brevant program=this tree's] [only the attacks whose name holds this]";

}  // namespace

int main(int argc, char** argv) {
  using namespace brevant;
  const auto args = bench::positional_args(argc, argv, kUsage, 6);
  const int requests = static_cast<int>(bench::count_arg(args, 0, 500, kUsage));
  const int clients = static_cast<int>(bench::count_arg(args, 1, 8, kUsage));
  const int held = static_cast<int>(bench::count_arg(args, 2, 200, kUsage));
  const int seconds = static_cast<int>(bench::count_arg(args, 3, 60, kUsage));
  const std::string program = args.size() > 4 && !args[4].empty() ? args[4] : BREVANT_BINARY;
  const std::string only = args.size() > 5 ? args[5] : "";

  const fs::path dir = fs::temp_directory_path() / ("brevant-http-frame-bench-" + files::random_hex(6));
  auto settings = std::make_shared<config::Settings>();
  settings->archive.data_root = dir.string();
  settings->archive.backup_root = (dir / "backups").string();
  api::AppOptions options;
  options.settings = [settings] { return std::shared_ptr<const config::Settings>(settings); };
  options.bind_host = "127.0.0.1";
  options.static_dir = dir / "no-web";
  auto app = api::create_app(std::move(options));
  api::HttpServer server(*app, api::ServerOptions{});
  const int port = server.bind();
  std::jthread serving([&] { server.run(); });
  (void)fresh_health(port);

  std::printf("%d clients, %d requests each\n", clients, requests);
  std::printf("%-44s %12s %12s %15s\n", "request", "median", "p99", "throughput");
  double wall = 0;
  auto fresh = run_clients(clients, requests, [&](int) { return fresh_health(port); }, wall);
  print("fresh connection per request", fresh, wall);

  std::vector<int> kept(static_cast<std::size_t>(clients));
  std::vector<std::string> pending(static_cast<std::size_t>(clients));
  for (auto& fd : kept) fd = brevant::test::http_connect(port);
  auto reused = run_clients(
      clients, requests,
      [&](int c) { return kept_health(port, kept[static_cast<std::size_t>(c)], pending[static_cast<std::size_t>(c)]); },
      wall);
  print("kept-alive connection", reused, wall);
  for (int fd : kept) ::close(fd);

  // Held connections: half idle, half trickling a header line a second.
  std::vector<int> holders;
  for (int i = 0; i < held; ++i) {
    const int fd = brevant::test::http_connect(port);
    if (fd < 0) fail("connect failed");
    if (i % 2 == 1) (void)brevant::test::send_all(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    holders.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::jthread trickler([&] {
    while (!done) {
      for (std::size_t i = 1; i < holders.size(); i += 2) (void)brevant::test::send_all(holders[i], "X-Slow: 1\r\n");
      for (int t = 0; t < 10 && !done; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto crowded = run_clients(clients, requests, [&](int) { return fresh_health(port); }, wall);
  done = true;
  trickler.join();
  const std::string label = "fresh, beside " + std::to_string(held) + " idle or trickling";
  print(label.c_str(), crowded, wall);
  for (int fd : holders) ::close(fd);

  server.stop();
  serving.join();
  app->stop();
  app.reset();
  fs::remove_all(dir);

  attack_matrix(program, seconds, only);
  return 0;
}
