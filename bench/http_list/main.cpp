// The message routes as a reader meets them: the real service (application,
// middleware, routes, runtime) on an ephemeral loopback port over a synthetic
// archive, asked by several concurrent clients for the first list page, a
// 3-character search, a 2-character Chinese search, a search for a term with
// a handful of matches, a conversation page and
// message details, beside /health as the fixed cost of a request (connect,
// middleware, answer). Prints median and p99 per request kind: "warm" with the
// list result caches as repeated requests leave them, "cold" with them
// emptied before each request, as after any commit to the archive.
// Usage: http_list_bench [messages] [directory|-] [requests per kind] [clients]
// A directory that already holds a filled archive (<dir>/data/brevant.db) is
// reused as it is, so repeated runs skip the fixture build; "-" or no
// directory builds one in a temporary folder and removes it afterwards.
// BREVANT_BENCH_ONLY=<text> keeps the request kinds whose name contains it
// (for profiling one of them); BREVANT_BENCH_COLD=0 leaves out the cold
// runs (at a million messages they take minutes, and a profile of the warm
// state wants none of them).
// Each request opens its own connection ("Connection: close"), so the
// figures include the loopback connect.
// Last, one client as a user who marks a message read or unread, or stars
// it, through the route the web page uses, then goes back to a list: per
// list kind, rounds of (the list once to keep its results, the state change,
// the timed list), printing median and p99 of the list right after the
// change, and of the change itself. Each round's message is first set to
// the other value (untimed), so every timed change changes a flag. BREVANT_BENCH_STATE_ROUNDS sets the
// rounds per kind (default a tenth of the requests, at least 3; 0 leaves
// these runs out).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/args.h"
#include "analysis/conversation_pages.h"
#include "api/app.h"
#include "api/http_client.h"
#include "api/server.h"
#include "core/config/settings.h"
#include "storage/database.h"
#include "storage/list_cache.h"
#include "support/archive_fixture.h"
#include "support/http_timing.h"
#include "support/timing.h"
#include "utils/env.h"
#include "utils/files.h"

namespace {

namespace fs = std::filesystem;
using brevant::bench::figures;
using brevant::bench::Figures;
using brevant::bench::ms_since;
using brevant::bench::Steady;

constexpr const char* kToken = "bench-token-0123456789abcdef0123456789";

std::string percent_encoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

struct Kind {
  std::string name;
  std::string aim;                               // printed beside the figures
  std::function<std::string(std::size_t)> target;  // the n-th request's target
  bool list = true;                              // uses the list caches
};


}  // namespace

constexpr const char* kUsage = "http_list_bench [messages] [directory|-] [requests per kind] [clients]";

int main(int argc, char** argv) {
  using namespace brevant;
  const auto args = bench::positional_args(argc, argv, kUsage, 4);
  const std::int64_t messages = bench::count_arg(args, 0, 100000, kUsage);
  const std::string dir_arg = args.size() > 1 ? args[1] : "-";
  const std::size_t requests = static_cast<std::size_t>(bench::count_arg(args, 2, 300, kUsage));
  const int clients = static_cast<int>(bench::count_arg(args, 3, 4, kUsage));
  const bool own_dir = dir_arg == "-" || dir_arg.empty();
  const fs::path dir = own_dir ? fs::temp_directory_path() / ("brevant-http-list-bench-" + files::random_hex(6))
                               : fs::path(dir_arg);

  auto settings = bench::service_settings(dir, kToken);
  const std::int64_t count = bench::fill_service_archive(*settings, messages);

  api::AppOptions options;
  options.settings = [settings] { return std::shared_ptr<const config::Settings>(settings); };
  options.bind_host = "127.0.0.1";
  options.static_dir = dir / "no-web";
  auto app = api::create_app(std::move(options));
  api::ServerOptions server_options;
  server_options.port = 0;
  server_options.threads = static_cast<std::size_t>(std::max(8, clients * 2));
  api::HttpServer server(*app, server_options);
  const int port = server.bind();
  std::jthread serving([&] { server.run(); });
  app->start();

  std::mt19937_64 rng(7);
  std::vector<std::int64_t> detail_ids(requests);
  for (auto& id : detail_ids) id = 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(count));
  const std::string three = percent_encoded(bench::kFixtureChineseTerm);
  const std::string two = percent_encoded("季度");
  const std::string rare = percent_encoded("#12345");
  std::vector<Kind> kinds = {
      {"health (baseline)", "", [](std::size_t) { return std::string("/health"); }, false},
      {"first page", "< 10 ms median", [](std::size_t) { return std::string("/api/v2/messages?limit=40"); }},
      {"search, 3 characters", "", [&](std::size_t) { return "/api/v2/messages?limit=40&q=" + three; }},
      {"search, 2 Chinese chars", "< 50 ms median", [&](std::size_t) { return "/api/v2/messages?limit=40&q=" + two; }},
      // A term with a handful of matches (one subject number's prefix).
      {"search, rare term", "", [&](std::size_t) { return "/api/v2/messages?limit=40&q=" + rare; }},
      {"conversation page", "", [](std::size_t) { return std::string("/api/v2/messages?limit=40&grouping=thread"); }},
      // The inbox view and a search typed there, as the web interface asks
      // (its pages hold 50).
      {"inbox first page", "", [](std::size_t) { return std::string("/api/v2/messages?limit=50&mailbox_role=inbox"); }},
      {"inbox search, 3 chars", "",
       [&](std::size_t) { return "/api/v2/messages?limit=50&mailbox_role=inbox&q=" + three; }},
      {"detail", "< 10 ms median",
       [&](std::size_t n) { return "/api/v2/messages/" + std::to_string(detail_ids[n % detail_ids.size()]); }, false},
  };

  if (auto only = env::get("BREVANT_BENCH_ONLY"); only && !only->empty()) {
    std::erase_if(kinds, [&](const Kind& kind) { return kind.name.find(*only) == std::string::npos; });
  }

  // Warm-up: the runtime, the thread index and each route once.
  {
    auto start = Steady::now();
    for (const Kind& kind : kinds) (void)brevant::bench::timed_get(port, kind.target(0), kToken);
    std::printf("warm-up (runtime, indexes, one request of each kind): %.1f ms\n", ms_since(start));
  }

  // Cold: one client, caches emptied before each request.
  const bool with_cold = env::get("BREVANT_BENCH_COLD").value_or("1") != "0";
  const std::size_t cold_requests = with_cold ? std::max<std::size_t>(3, requests / 10) : 0;
  std::vector<Figures> cold(kinds.size());
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    if (!kinds[k].list) continue;
    std::vector<double> ms;
    for (std::size_t n = 0; n < cold_requests; ++n) {
      storage::list_cache::clear();
      analysis::clear_conversation_cache();
      ms.push_back(brevant::bench::timed_get(port, kinds[k].target(n), kToken));
    }
    cold[k] = figures(ms);
  }

  // The cold runs left only the last kind's results cached: one request of
  // each kind first, so the warm figures are the steady state, not the
  // cache's refill (that cost is the cold column).
  for (const Kind& kind : kinds) (void)brevant::bench::timed_get(port, kind.target(0), kToken);

  // Warm: every client works through the same interleaved schedule of all
  // kinds, starting at its own offset, so the kinds overlap in time.
  std::vector<std::pair<std::size_t, std::size_t>> schedule;  // (kind, n)
  for (std::size_t n = 0; n < requests; ++n) {
    for (std::size_t k = 0; k < kinds.size(); ++k) schedule.emplace_back(k, n);
  }
  std::shuffle(schedule.begin(), schedule.end(), rng);
  std::vector<std::vector<double>> warm(kinds.size());
  std::mutex warm_mutex;
  std::atomic<std::size_t> next{0};
  auto wall = Steady::now();
  {
    std::vector<std::jthread> workers;
    for (int c = 0; c < clients; ++c) {
      workers.emplace_back([&] {
        std::vector<std::vector<double>> mine(kinds.size());
        for (std::size_t i = next++; i < schedule.size(); i = next++) {
          auto [k, n] = schedule[i];
          mine[k].push_back(brevant::bench::timed_get(port, kinds[k].target(n), kToken));
        }
        std::lock_guard lock(warm_mutex);
        for (std::size_t k = 0; k < kinds.size(); ++k) warm[k].insert(warm[k].end(), mine[k].begin(), mine[k].end());
      });
    }
  }
  const double wall_ms = ms_since(wall);

  std::printf("\n%lld messages, %d concurrent clients, %zu requests per kind (cold: %zu, one client)\n",
              static_cast<long long>(count), clients, requests, cold_requests);
  std::printf("%-26s %12s %12s %12s %12s   %s\n", "request", "warm median", "warm p99", "cold median", "cold p99",
              "aim");
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    Figures w = figures(warm[k]);
    if (kinds[k].list && with_cold) {
      std::printf("%-26s %9.2f ms %9.2f ms %9.2f ms %9.2f ms   %s\n", kinds[k].name.c_str(), w.median, w.p99,
                  cold[k].median, cold[k].p99, kinds[k].aim.c_str());
    } else {
      std::printf("%-26s %9.2f ms %9.2f ms %12s %12s   %s\n", kinds[k].name.c_str(), w.median, w.p99, "-", "-",
                  kinds[k].aim.c_str());
    }
  }
  std::printf("%zu warm requests in %.0f ms (%.0f requests/s)\n", schedule.size(), wall_ms,
              schedule.size() * 1000.0 / wall_ms);

  const std::size_t state_rounds = static_cast<std::size_t>(
      std::stoll(env::get("BREVANT_BENCH_STATE_ROUNDS").value_or(std::to_string(std::max<std::size_t>(3, requests / 10)))));
  if (state_rounds > 0) {
    std::vector<Kind> after_change = {
        {"first page", "< 10 ms (100k), < 20 ms (1M)", [](std::size_t) { return std::string("/api/v2/messages?limit=40"); }},
        {"search, 3 characters", "< 15 ms", [&](std::size_t) { return "/api/v2/messages?limit=40&q=" + three; }},
        // Deep enough to read (and keep) the whole ordered list.
        {"page jump (page 200)", "",
         [](std::size_t) { return std::string("/api/v2/messages/page-cursors?limit=50&page=200"); }},
        {"inbox first page", "", [](std::size_t) { return std::string("/api/v2/messages?limit=50&mailbox_role=inbox"); }},
        {"inbox search, 3 chars", "",
         [&](std::size_t) { return "/api/v2/messages?limit=50&mailbox_role=inbox&q=" + three; }},
        // Reads the read flag itself: counted afresh after a read change,
        // not after a star change; the two apart.
        {"unread group, read change", "",
         [](std::size_t) { return std::string("/api/v2/messages?limit=50&group=unread"); }},
        {"unread group, star change", "",
         [](std::size_t) { return std::string("/api/v2/messages?limit=50&group=unread"); }},
    };
    // Which changes each kind alternates: 0 all four, 1 read only, 2 star only.
    auto changes_of = [](const Kind& kind) {
      if (kind.name.find("read change") != std::string::npos) return 1;
      if (kind.name.find("star change") != std::string::npos) return 2;
      return 0;
    };
    if (auto only = env::get("BREVANT_BENCH_ONLY"); only && !only->empty()) {
      std::erase_if(after_change, [&](const Kind& kind) { return kind.name.find(*only) == std::string::npos; });
    }
    // Read, unread, starred, not starred, in turn, each on another message;
    // each after the opposite.
    const char* changes[] = {R"({"is_read": true})", R"({"is_read": false})", R"({"is_starred": true})",
                             R"({"is_starred": false})"};
    const char* opposites[] = {R"({"is_read": false})", R"({"is_read": true})", R"({"is_starred": false})",
                               R"({"is_starred": true})"};
    std::vector<double> change_ms;
    std::printf("\nafter a read/star change (PATCH /api/v2/messages/{id}/state), one client, %zu rounds per kind\n",
                state_rounds);
    std::printf("%-26s %12s %12s   %s\n", "request", "median", "p99", "aim");
    std::size_t turn = 0;
    for (const Kind& kind : after_change) {
      std::vector<double> ms;
      const int which = changes_of(kind);
      for (std::size_t n = 0; n < state_rounds; ++n, ++turn) {
        if (which != 0 && (turn % std::size(changes) < 2) != (which == 1)) turn += 2;
        const std::int64_t id = 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(count));
        const std::string route = "/messages/" + std::to_string(id) + "/state";
        auto change = [&](const char* body) {
          const auto answer = test::api_call(port, "PATCH", route, body, {.token = kToken});
          if (answer.status != 200) {
            std::fprintf(stderr, "PATCH %s answered %d: %s\n", route.c_str(), answer.status,
                         answer.body.substr(0, 400).c_str());
            std::exit(1);
          }
        };
        change(opposites[turn % std::size(opposites)]);
        (void)brevant::bench::timed_get(port, kind.target(n), kToken);
        const auto start = Steady::now();
        change(changes[turn % std::size(changes)]);
        change_ms.push_back(ms_since(start));
        ms.push_back(brevant::bench::timed_get(port, kind.target(n), kToken));
      }
      Figures f = figures(ms);
      std::printf("%-26s %9.2f ms %9.2f ms   %s\n", kind.name.c_str(), f.median, f.p99, kind.aim.c_str());
    }
    Figures f = figures(change_ms);
    std::printf("%-26s %9.2f ms %9.2f ms\n", "the state change itself", f.median, f.p99);
  }

  server.stop();
  serving.join();
  app->stop();
  app.reset();
  if (own_dir) fs::remove_all(dir);
  return 0;
}
