// The HTTP frame's own cost, with /health as the request: a fresh connection
// per request, requests on kept-alive connections, and fresh requests while
// many clients hold connections open (idle, or trickling one header line a
// second), which must not slow the others down. Prints median and p99.
// Usage: http_frame_bench [requests per client] [clients] [held connections]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/app.h"
#include "api/http_client.h"
#include "api/server.h"
#include "core/config/settings.h"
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

}  // namespace

int main(int argc, char** argv) {
  using namespace brevant;
  for (int i = 1; i < argc; ++i) {
    if (std::atoi(argv[i]) <= 0) {
      std::fprintf(stderr, "usage: http_frame_bench [requests per client] [clients] [held connections]\n");
      return 2;
    }
  }
  const int requests = argc > 1 ? std::atoi(argv[1]) : 500;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  const int held = argc > 3 ? std::atoi(argv[3]) : 200;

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
  return 0;
}
