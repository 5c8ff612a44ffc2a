// The message routes as a reader meets them: the real service (application,
// middleware, routes, runtime) on an ephemeral loopback port over a synthetic
// archive, with two mail groups ("recent", within the last N days, claims
// the newest quarter of the archive from the inbox; "corp", a sender domain)
// and one mail account of the benchmark's own (an IMAP server kept in
// memory, bench_account.h) that the service syncs and moves mail in.
// Usage: http_list_bench [messages] [directory|-] [requests per kind] [clients]
// A directory that already holds a filled archive (<dir>/data/brevant.db) is
// reused as it is, so repeated runs skip the fixture build; "-" or no
// directory builds one in a temporary folder and removes it afterwards.
// Each request opens its own connection ("Connection: close"), so the
// figures include the loopback connect; /health is that fixed cost.
//
// Three parts, each printing median and p99 per request kind:
// 1. Warm: several clients ask for every kind in an interleaved schedule
//    while nothing is committed.
// 2. Cold, one client: "after a commit" times the first request after a
//    commit made through the service, the commits taking turns: a read
//    change, a star change, a hide, new mail by a sync, a move to the Trash
//    and its follow-up sync, a commit the list views never read (a
//    blacklist entry); "emptied" times a request with every kept result
//    dropped first (what a commit the service cannot follow costs: a restore,
//    another process).
// 3. After a user action: for each action (mark read, mark unread, star,
//    hide, move to the Trash, new mail arriving by sync) and each list view
//    (inbox, "unread", "starred", a user group, a search, page jumps), the
//    clients each take a message from the view's first page (the Trash move:
//    one of the account's own), set it to the other state untimed, read the
//    view once, make the change, and time the view right after it; new mail
//    is delivered and synced once per round, then every client times the
//    view. Each change is undone untimed afterwards.
// BREVANT_BENCH_ONLY=<text> keeps the request kinds and views whose name
// contains it, BREVANT_BENCH_ACTIONS=<text> the actions; BREVANT_BENCH_COLD=0 leaves out part 2 and
// BREVANT_BENCH_ACTION_ROUNDS=0 part 3 (rounds per client and cell;
// default a twentieth of the requests, at least 2);
// BREVANT_BENCH_LOG_LEVEL=debug shows what the service reads afresh.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "analysis/conversation_pages.h"
#include "api/app.h"
#include "api/http_client.h"
#include "api/server.h"
#include "app/archive_runtime.h"
#include "core/config/settings.h"
#include "http_list/bench_account.h"
#include "storage/database.h"
#include "storage/list_cache.h"
#include "storage/mail_group.h"
#include "support/archive_fixture.h"
#include "support/args.h"
#include "support/http_timing.h"
#include "support/timing.h"
#include "utils/env.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/url.h"

namespace {

namespace fs = std::filesystem;
using namespace brevant;
using bench::figures;
using bench::Figures;
using bench::ms_since;
using bench::Steady;

constexpr const char* kToken = "bench-token-0123456789abcdef0123456789";
constexpr const char* kUsage = "http_list_bench [messages] [directory|-] [requests per kind] [clients]";
constexpr const char* kAccount = "bench@example.test";
constexpr const char* kPasswordVariable = "BREVANT_BENCH_HTTP_LIST_PW";
// The seed mail of the benchmark's account, synced in at the start: the
// Trash moves take these.
constexpr int kAccountMessages = 48;

std::string encoded(const std::string& text) { return url::percent_encode(text); }

// Any answer outside 2xx ends the benchmark.
json::Json call(int port, const std::string& method, const std::string& target, const std::string& body = "",
                std::vector<std::pair<std::string, std::string>> extra = {}) {
  test::ApiCall options;
  options.token = kToken;
  options.extra = std::move(extra);
  options.timeout = std::chrono::seconds(120);
  const auto answer = test::api_call(port, method, target, body, options);
  if (answer.status < 200 || answer.status >= 300) {
    std::fprintf(stderr, "%s %s answered %d: %s\n", method.c_str(), target.c_str(), answer.status,
                 answer.body.substr(0, 400).c_str());
    std::exit(1);
  }
  return answer.body.empty() ? json::Json() : json::Json::parse(answer.body);
}

// Starts a sync and waits for its end (the benchmark starts one at a time).
void sync_now(int port) {
  const std::string id = call(port, "POST", "/sync")["job_id"].get<std::string>();
  json::Json state;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state = call(port, "GET", "/sync/jobs/" + id);
  } while (state["status"] == "running");
  if (state["status"] != "succeeded") {
    std::fprintf(stderr, "sync job ended: %s\n", state.dump().substr(0, 400).c_str());
    std::exit(1);
  }
}

// The ids on the first page of a view (of the default view for a page
// jump), by its target under /api/v2.
std::vector<std::int64_t> first_page_ids(int port, const std::string& target) {
  const std::string view = target.find("/page-cursors") != std::string::npos ? "/api/v2/messages?limit=50" : target;
  const json::Json page = call(port, "GET", view.substr(std::string_view("/api/v2").size()));
  std::vector<std::int64_t> ids;
  for (const auto& item : page["items"]) ids.push_back(item["id"].get<std::int64_t>());
  return ids;
}

// The account's messages in its views (all in its INBOX between the
// moves: each goes back after its round).
std::vector<std::int64_t> account_ids(int port) {
  const json::Json page = call(port, "GET", "/messages?limit=200&visibility=all&account=" + encoded(kAccount));
  std::vector<std::int64_t> ids;
  for (const auto& item : page["items"]) ids.push_back(item["id"].get<std::int64_t>());
  return ids;
}

void set_state(int port, std::int64_t id, const std::string& body) {
  (void)call(port, "PATCH", "/messages/" + std::to_string(id) + "/state", body);
}

void move(int port, std::int64_t id, const std::string& role) {
  const json::Json op = call(port, "POST", "/messages/" + std::to_string(id) + "/remote-moves",
                             R"({"target_role": ")" + role + R"("})",
                             {{"X-Brevant-Confirm", "move_v2_message:" + std::to_string(id) + ":" + role}});
  if (op["status"] != "succeeded") {
    std::fprintf(stderr, "move of %lld to %s ended %s\n", static_cast<long long>(id), role.c_str(), op.dump().c_str());
    std::exit(1);
  }
}

struct Kind {
  std::string name;
  std::function<std::string(std::size_t)> target;  // the n-th request's target
  bool list = true;                                // a list route (kept results)
};

bool wanted(const std::string& name, const char* variable = "BREVANT_BENCH_ONLY") {
  const auto only = env::get(variable);
  return !only || only->empty() || name.find(*only) != std::string::npos;
}


}  // namespace

int main(int argc, char** argv) {
  const auto args = bench::positional_args(argc, argv, kUsage, 4);
  const std::int64_t messages = bench::count_arg(args, 0, 100000, kUsage);
  const std::string dir_arg = args.size() > 1 ? args[1] : "-";
  const std::size_t requests = static_cast<std::size_t>(bench::count_arg(args, 2, 300, kUsage));
  const int clients = static_cast<int>(bench::count_arg(args, 3, 4, kUsage));
  const bool own_dir = dir_arg == "-" || dir_arg.empty();
  const fs::path dir = own_dir ? fs::temp_directory_path() / ("brevant-http-list-bench-" + files::random_hex(6))
                               : fs::path(dir_arg);
  if (auto level = env::get("BREVANT_BENCH_LOG_LEVEL")) log::set_level(*level);

  auto settings = bench::service_settings(dir, kToken);
  settings->api.allow_dangerous_tools = true;  // the move route
  fs::create_directories(dir);
  settings->account_registry.path = (dir / "accounts.yaml").string();
  std::ofstream(settings->account_registry.path)
      << "accounts:\n  - email: " << kAccount << "\n    imap_server: imap.bench.invalid\n    imap_port: 993\n"
      << "    password_env: " << kPasswordVariable << "\n";
  env::set(kPasswordVariable, "bench-password");
  const std::int64_t count = bench::fill_service_archive(*settings, messages);

  // The fixture's mail ends 2025-01-01; "recent" reaches back to 2024-04-01,
  // the newest quarter of it (and everything the account syncs).
  {
    using namespace std::chrono;
    const auto today = floor<days>(system_clock::now());
    const auto since = sys_days(year(2024) / April / 1);
    const auto window = std::max<std::int64_t>(1, (today - since).count());
    storage::MailGroupSet set;
    set.groups = {
        storage::MailGroup{.group_id = "recent",
                           .name = "Recent",
                           .rules = {storage::GroupRuleSpec{"date", "within_last", {std::to_string(window)}}}},
        storage::MailGroup{.group_id = "corp",
                           .name = "Corp",
                           .rules = {storage::GroupRuleSpec{"sender_domain", "contains", {"corp.example.net"}}}},
    };
    storage::save_group_set(settings->mail_groups.path, set);
  }

  auto boxes = std::make_shared<bench::BenchMailboxes>();
  for (int i = 0; i < kAccountMessages; ++i) (void)boxes->deliver(bench::kFixtureChineseTerm + std::string("算 seed"));

  api::AppOptions options;
  options.settings = [settings] { return std::shared_ptr<const config::Settings>(settings); };
  options.bind_host = "127.0.0.1";
  options.static_dir = dir / "no-web";
  options.runtime_factory = [boxes](std::shared_ptr<const config::Settings> s) {
    app::RuntimeOptions runtime;
    runtime.remote_client_factory = [boxes](const app::AccountEntry& account, const std::string&) {
      return std::make_shared<bench::BenchAccountClient>(account.email, boxes);
    };
    return std::make_shared<app::ArchiveRuntime>(std::move(s), std::move(runtime));
  };
  auto app = api::create_app(std::move(options));
  api::ServerOptions server_options;
  server_options.port = 0;
  server_options.threads = static_cast<std::size_t>(std::max(8, clients * 2));
  api::HttpServer server(*app, server_options);
  const int port = server.bind();
  std::jthread serving([&] { server.run(); });
  app->start();

  {
    const auto start = Steady::now();
    sync_now(port);
    std::printf("the account's %d messages synced in %.0f ms\n", kAccountMessages, ms_since(start));
  }

  std::mt19937_64 rng(7);
  std::vector<std::int64_t> detail_ids(requests);
  for (auto& id : detail_ids) id = 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(count));
  const std::string three = encoded(bench::kFixtureChineseTerm);
  const std::string two = encoded("季度");
  const std::string rare = encoded("#12345");
  auto fixed = [](std::string target) { return [target](std::size_t) { return target; }; };
  std::vector<Kind> kinds = {
      {"health (baseline)", fixed("/health"), false},
      {"first page", fixed("/api/v2/messages?limit=40")},
      {"search, 3 characters", fixed("/api/v2/messages?limit=40&q=" + three)},
      {"search, 2 Chinese chars", fixed("/api/v2/messages?limit=40&q=" + two)},
      // A term with a handful of matches (one subject number's prefix).
      {"search, rare term", fixed("/api/v2/messages?limit=40&q=" + rare)},
      {"conversation page", fixed("/api/v2/messages?limit=40&grouping=thread")},
      // The views of the web page (its pages hold 50).
      {"inbox first page", fixed("/api/v2/messages?limit=50&mailbox_role=inbox")},
      {"inbox search, 3 chars", fixed("/api/v2/messages?limit=50&mailbox_role=inbox&q=" + three)},
      {"unread group", fixed("/api/v2/messages?limit=50&group=unread")},
      {"starred group", fixed("/api/v2/messages?limit=50&group=starred")},
      {"user group", fixed("/api/v2/messages?limit=50&group=corp")},
      {"within-N-days group", fixed("/api/v2/messages?limit=50&group=recent")},
      {"page jump (page 20)", fixed("/api/v2/messages/page-cursors?limit=50&page=20")},
      {"page jump (page 200)", fixed("/api/v2/messages/page-cursors?limit=50&page=200")},
      {"detail",
       [&](std::size_t n) { return "/api/v2/messages/" + std::to_string(detail_ids[n % detail_ids.size()]); }, false},
  };
  std::erase_if(kinds, [](const Kind& k) { return !wanted(k.name); });

  {
    // At a million messages the first requests wait for the indexes longer
    // than the timed requests' time-out.
    auto start = Steady::now();
    for (const Kind& kind : kinds) {
      test::HttpCall first;
      first.target = kind.target(0);
      first.headers = {{"X-Brevant-Token", kToken}};
      if (test::http_call(port, first, "127.0.0.1", std::chrono::seconds(600)).status != 200) {
        std::fprintf(stderr, "GET %s failed\n", first.target.c_str());
        return 1;
      }
    }
    std::printf("warm-up (runtime, indexes, one request of each kind): %.1f ms\n", ms_since(start));
  }

  // Part 1: warm.
  std::vector<std::pair<std::size_t, std::size_t>> schedule;  // (kind, n)
  for (std::size_t n = 0; n < requests; ++n) {
    for (std::size_t k = 0; k < kinds.size(); ++k) schedule.emplace_back(k, n);
  }
  std::shuffle(schedule.begin(), schedule.end(), rng);
  std::vector<std::vector<double>> warm(kinds.size());
  std::mutex warm_mutex;
  std::atomic<std::size_t> next{0};
  const auto wall = Steady::now();
  {
    std::vector<std::jthread> workers;
    for (int c = 0; c < clients; ++c) {
      workers.emplace_back([&] {
        std::vector<std::vector<double>> mine(kinds.size());
        for (std::size_t i = next++; i < schedule.size(); i = next++) {
          auto [k, n] = schedule[i];
          mine[k].push_back(bench::timed_get(port, kinds[k].target(n), kToken));
        }
        std::lock_guard lock(warm_mutex);
        for (std::size_t k = 0; k < kinds.size(); ++k) warm[k].insert(warm[k].end(), mine[k].begin(), mine[k].end());
      });
    }
  }
  const double wall_ms = ms_since(wall);

  // Part 2: cold.
  const bool with_cold = env::get("BREVANT_BENCH_COLD").value_or("1") != "0";
  const std::size_t cold_requests = with_cold ? std::max<std::size_t>(6, requests / 10) : 0;
  std::vector<std::vector<double>> after_commit(kinds.size()), emptied(kinds.size());
  if (with_cold) {
    std::vector<std::int64_t> account_inbox = account_ids(port);
    std::size_t turn = 0;
    // One commit of the next kind, through the service.
    auto commit = [&] {
      const std::int64_t id = 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(count));
      switch (turn++ % 6) {
        case 0: set_state(port, id, turn % 12 < 6 ? R"({"is_read": true})" : R"({"is_read": false})"); break;
        case 1: set_state(port, id, turn % 12 < 6 ? R"({"is_starred": true})" : R"({"is_starred": false})"); break;
        case 2: set_state(port, id, turn % 12 < 6 ? R"({"is_hidden": true})" : R"({"is_hidden": false})"); break;
        case 3:
          (void)boxes->deliver("季度预算 cold");
          sync_now(port);
          break;
        case 4: {
          const std::int64_t moved = account_inbox[turn % account_inbox.size()];
          move(port, moved, "trash");
          move(port, moved, "inbox");
          break;
        }
        default: {
          const std::string address = "cold" + std::to_string(turn) + "@blocked.example";
          (void)call(port, "POST", "/blacklist", R"({"address": ")" + address + R"("})");
          (void)call(port, "DELETE", "/blacklist/" + encoded(address));
        }
      }
    };
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      if (!kinds[k].list) continue;
      for (std::size_t n = 0; n < cold_requests; ++n) {
        (void)bench::timed_get(port, kinds[k].target(n), kToken);
        commit();
        after_commit[k].push_back(bench::timed_get(port, kinds[k].target(n), kToken));
      }
    }
    // Last: emptying the list caches also drops what the thread index
    // follows commits with (it then reads the archive's stamp once more).
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      if (!kinds[k].list) continue;
      for (std::size_t n = 0; n < cold_requests; ++n) {
        storage::list_cache::clear();
        analysis::clear_conversation_cache();
        emptied[k].push_back(bench::timed_get(port, kinds[k].target(n), kToken));
      }
    }
  }

  std::printf("\n%lld messages, %d concurrent clients, %zu requests per kind (cold: %zu, one client)\n",
              static_cast<long long>(count), clients, requests, cold_requests);
  std::printf("%-26s %12s %12s | %12s %12s | %12s %12s\n", "", "warm", "", "after a", "commit", "emptied", "");
  std::printf("%-26s %12s %12s | %12s %12s | %12s %12s\n", "request", "median", "p99", "median", "p99", "median", "p99");
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const Figures w = figures(warm[k]);
    std::printf("%-26s %9.2f ms %9.2f ms", kinds[k].name.c_str(), w.median, w.p99);
    if (kinds[k].list && with_cold) {
      const Figures a = figures(after_commit[k]);
      const Figures e = figures(emptied[k]);
      std::printf(" | %9.2f ms %9.2f ms | %9.2f ms %9.2f ms\n", a.median, a.p99, e.median, e.p99);
    } else {
      std::printf(" | %12s %12s | %12s %12s\n", "-", "-", "-", "-");
    }
  }
  std::printf("%zu warm requests in %.0f ms (%.0f requests/s)\n", schedule.size(), wall_ms,
              schedule.size() * 1000.0 / wall_ms);

  // Part 3: right after a user action.
  const std::size_t rounds = static_cast<std::size_t>(std::stoll(
      env::get("BREVANT_BENCH_ACTION_ROUNDS").value_or(std::to_string(std::max<std::size_t>(2, requests / 20)))));
  if (rounds > 0) {
    struct View {
      std::string name;
      std::string target;
    };
    std::vector<View> views = {
        {"inbox", "/api/v2/messages?limit=50&mailbox_role=inbox"},
        {"unread", "/api/v2/messages?limit=50&group=unread"},
        {"starred", "/api/v2/messages?limit=50&group=starred"},
        {"user group", "/api/v2/messages?limit=50&group=corp"},
        {"search, 3 chars", "/api/v2/messages?limit=50&q=" + three},
        {"page jump (20)", "/api/v2/messages/page-cursors?limit=50&page=20"},
        {"page jump (200)", "/api/v2/messages/page-cursors?limit=50&page=200"},
    };
    struct Action {
      std::string name;
      std::string prepare, change;  // state bodies; empty for the moves and new mail
    };
    std::vector<Action> actions = {
        {"mark read", R"({"is_read": false})", R"({"is_read": true})"},
        {"mark unread", R"({"is_read": true})", R"({"is_read": false})"},
        {"star", R"({"is_starred": false})", R"({"is_starred": true})"},
        {"hide", R"({"is_hidden": false})", R"({"is_hidden": true})"},
        {"move to Trash", "", ""},
        {"new mail by sync", "", ""},
    };
    std::erase_if(views, [](const View& v) { return !wanted(v.name); });
    std::erase_if(actions, [](const Action& a) { return !wanted(a.name, "BREVANT_BENCH_ACTIONS"); });
    std::printf("\nright after a user action: %d clients, %zu rounds each per cell; median / p99 of the view, ms\n",
                clients, rounds);
    std::printf("%-18s", "action");
    for (const View& v : views) std::printf(" %17s", v.name.c_str());
    std::printf(" %17s\n", "the action");
    std::vector<std::int64_t> account_inbox = account_ids(port);
    std::size_t next_account = 0;
    std::mutex account_mutex;
    for (const Action& action : actions) {
      std::printf("%-18s", action.name.c_str());
      std::fflush(stdout);
      std::vector<double> action_ms;
      std::mutex action_mutex;
      for (const View& view : views) {
        std::vector<double> ms;
        std::mutex ms_mutex;
        if (action.name == "new mail by sync") {
          // One delivery and sync per round, then every client at once.
          std::barrier sync_point(clients);
          std::vector<std::jthread> workers;
          for (int c = 0; c < clients; ++c) {
            workers.emplace_back([&, c] {
              for (std::size_t r = 0; r < rounds; ++r) {
                (void)bench::timed_get(port, view.target, kToken);
                sync_point.arrive_and_wait();
                if (c == 0) {
                  const auto start = Steady::now();
                  (void)boxes->deliver("季度预算 new");
                  sync_now(port);
                  std::lock_guard lock(action_mutex);
                  action_ms.push_back(ms_since(start));
                }
                sync_point.arrive_and_wait();
                const double t = bench::timed_get(port, view.target, kToken);
                std::lock_guard lock(ms_mutex);
                ms.push_back(t);
              }
            });
          }
        } else {
          std::vector<std::jthread> workers;
          for (int c = 0; c < clients; ++c) {
            workers.emplace_back([&, c] {
              for (std::size_t r = 0; r < rounds; ++r) {
                std::int64_t id = 0;
                if (action.change.empty()) {
                  std::lock_guard lock(account_mutex);
                  id = account_inbox[next_account++ % account_inbox.size()];
                } else {
                  const auto ids = first_page_ids(port, view.target);
                  const auto fallback = ids.empty() ? first_page_ids(port, "/api/v2/messages?limit=50") : ids;
                  id = fallback[(static_cast<std::size_t>(c) + r * static_cast<std::size_t>(clients)) %
                                fallback.size()];
                  set_state(port, id, action.prepare);
                }
                (void)bench::timed_get(port, view.target, kToken);
                const auto start = Steady::now();
                if (action.change.empty()) {
                  move(port, id, "trash");
                } else {
                  set_state(port, id, action.change);
                }
                const double changed = ms_since(start);
                const double t = bench::timed_get(port, view.target, kToken);
                if (action.change.empty()) {
                  move(port, id, "inbox");
                } else {
                  set_state(port, id, action.prepare);
                }
                {
                  std::lock_guard lock(ms_mutex);
                  ms.push_back(t);
                }
                std::lock_guard lock(action_mutex);
                action_ms.push_back(changed);
              }
            });
          }
        }
        const Figures f = figures(ms);
        std::printf(" %7.1f / %7.1f", f.median, f.p99);
        std::fflush(stdout);
      }
      const Figures f = figures(action_ms);
      std::printf(" %7.1f / %7.1f\n", f.median, f.p99);
    }
  }

  server.stop();
  serving.join();
  app->stop();
  app.reset();
  if (own_dir) fs::remove_all(dir);
  return 0;
}
