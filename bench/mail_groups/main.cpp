// Mail groups as a reader meets them when one of them is "within the last N
// days": the real service on an ephemeral loopback port over a synthetic
// archive, asked one request at a time for the mail-group list (the sidebar's
// counts), that group's first page and a page jump into it, the inbox's first
// page (from which the group claims its mail), and, for comparison, the first
// page of a group without a date condition. Such a group's cut-off moves with
// the clock at every request; the figures show what a request costs while
// nothing is committed, the state a reader meets most of the time.
// Usage: mail_groups_bench [messages] [directory|-] [requests per kind]
// A directory that already holds a filled archive (<dir>/data/brevant.db) is
// reused as it is; "-" or no directory builds one in a temporary folder and
// removes it afterwards. The group file is written afresh at every run.
// Each request opens its own connection, so the figures include the loopback
// connect; /health is that fixed cost.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/app.h"
#include "api/server.h"
#include "core/config/settings.h"
#include "storage/database.h"
#include "storage/mail_group.h"
#include "support/archive_fixture.h"
#include "support/args.h"
#include "support/http_timing.h"
#include "support/timing.h"
#include "utils/files.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kToken = "bench-token-0123456789abcdef0123456789";
constexpr const char* kUsage = "mail_groups_bench [messages] [directory|-] [requests per kind]";

struct Kind {
  const char* name;
  std::string target;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace brevant;
  const auto args = bench::positional_args(argc, argv, kUsage, 3);
  const std::int64_t messages = bench::count_arg(args, 0, 100000, kUsage);
  const std::string dir_arg = args.size() > 1 ? args[1] : "-";
  const auto requests = static_cast<std::size_t>(bench::count_arg(args, 2, 100, kUsage));
  const bool own_dir = dir_arg == "-" || dir_arg.empty();
  const fs::path dir = own_dir ? fs::temp_directory_path() / ("brevant-mail-groups-bench-" + files::random_hex(6))
                               : fs::path(dir_arg);

  auto settings = bench::service_settings(dir, kToken);
  const std::int64_t count = bench::fill_service_archive(*settings, messages);
  // The fixture's mail spans three years ending 2025-01-01: 1000 days back
  // from late 2026 keeps about its last quarter, 3650 days all of it.
  {
    storage::MailGroupSet set;
    set.groups = {
        storage::MailGroup{.group_id = "recent",
                           .name = "Recent",
                           .rules = {storage::GroupRuleSpec{"date", "within_last", {"1000"}}}},
        storage::MailGroup{.group_id = "corp",
                           .name = "Corp",
                           .rules = {storage::GroupRuleSpec{"sender_domain", "contains", {"corp.example.net"}}}},
    };
    storage::save_group_set(settings->mail_groups.path, set);
  }

  api::AppOptions options;
  options.settings = [settings] { return std::shared_ptr<const config::Settings>(settings); };
  options.bind_host = "127.0.0.1";
  options.static_dir = dir / "no-web";
  auto app = api::create_app(std::move(options));
  api::ServerOptions server_options;
  server_options.port = 0;
  server_options.threads = 4;
  api::HttpServer server(*app, server_options);
  const int port = server.bind();
  std::jthread serving([&] { server.run(); });
  app->start();

  const std::vector<Kind> kinds = {
      {"health (baseline)", "/health"},
      {"mail-group list", "/api/v2/mail-groups"},
      {"within-last group, page 1", "/api/v2/messages?limit=50&group=recent"},
      // A jump within the first 5,000 rows reads only those; a deeper one
      // reads the group's whole ordered list, which is kept.
      {"within-last group, jump", "/api/v2/messages/page-cursors?limit=50&group=recent&page=40"},
      {"within-last, deep jump", "/api/v2/messages/page-cursors?limit=50&group=recent&page=200"},
      {"inbox first page", "/api/v2/messages?limit=50&mailbox_role=inbox"},
      {"fixed group, page 1", "/api/v2/messages?limit=50&group=corp"},
  };
  {
    const auto start = bench::Steady::now();
    for (const Kind& kind : kinds) (void)bench::timed_get(port, kind.target, kToken);
    std::printf("warm-up (runtime, indexes, one request of each kind): %.1f ms\n", bench::ms_since(start));
  }
  // Interleaved, so every kind meets the caches as the others leave them.
  std::vector<std::vector<double>> ms(kinds.size());
  for (std::size_t n = 0; n < requests; ++n) {
    for (std::size_t k = 0; k < kinds.size(); ++k) ms[k].push_back(bench::timed_get(port, kinds[k].target, kToken));
  }

  std::printf("\n%lld messages, one client, %zu requests per kind, nothing committed meanwhile\n",
              static_cast<long long>(count), requests);
  std::printf("%-28s %12s %12s\n", "request", "median", "p99");
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const bench::Figures f = bench::figures(ms[k]);
    std::printf("%-28s %9.2f ms %9.2f ms\n", kinds[k].name, f.median, f.p99);
  }

  server.stop();
  serving.join();
  app->stop();
  app.reset();
  if (own_dir) fs::remove_all(dir);
  return 0;
}
