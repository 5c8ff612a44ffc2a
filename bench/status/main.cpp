// Builds a synthetic archive and prints how long the aggregate numbers take:
// the status overview (with and without the inbox claim of a user group),
// the category distribution over one classification run per message, the
// monthly storage, the share-card numbers and each sidebar count; then the
// three status routes as a client meets them, through the real service on a
// loopback port (goal for GET /status: under 200 ms warm at 100,000
// messages). Any answer but 200 ends the benchmark.
// Usage: status_bench [messages] [directory] [requests per route]
// A directory that already holds a filled archive (<dir>/data/brevant.db) is
// reused as it is.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/app.h"
#include "api/http_client.h"
#include "api/server.h"
#include "support/args.h"
#include "core/config/settings.h"
#include "storage/archive_status.h"
#include "storage/database.h"
#include "storage/mail_list.h"
#include "support/archive_fixture.h"
#include "support/http_timing.h"
#include "support/timing.h"
#include "utils/files.h"

namespace {

using brevant::bench::Steady;
using brevant::bench::ms_since;
using brevant::bench::best_of;

constexpr const char* kToken = "bench-token-0123456789abcdef0123456789";


// The routes over HTTP: the first request (runtime, thread index, model
// probe), then the median and the slowest of `requests` warm ones.
void time_routes(const brevant::config::Settings& base, int requests) {
  using namespace brevant;
  auto settings = std::make_shared<config::Settings>(base);
  settings->api.token = kToken;
  api::AppOptions options;
  options.settings = [settings] { return std::shared_ptr<const config::Settings>(settings); };
  options.bind_host = "127.0.0.1";
  options.static_dir = std::filesystem::path(settings->archive.data_root) / "no-web";
  auto app = api::create_app(std::move(options));
  api::ServerOptions server_options;
  server_options.port = 0;
  api::HttpServer server(*app, server_options);
  const int port = server.bind();
  std::jthread serving([&] { server.run(); });
  // After a commit the overview reads everything again: time that too, with
  // a starred flag toggled (and toggled back) before each request.
  {
    brevant::storage::ArchiveDatabase writer(settings->archive.database_path().string());
    auto toggle = [&] {
      auto session = writer.session();
      session.exec(
          "INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) VALUES (1, 0, 1, 0) "
          "ON CONFLICT (artifact_id) DO UPDATE SET is_starred = 1 - is_starred");
    };
    (void)brevant::bench::timed_get(port, "/api/v2/status", kToken);
    std::vector<double> ms;
    for (int i = 0; i < std::max(2, requests / 4); ++i) {
      toggle();
      ms.push_back(brevant::bench::timed_get(port, "/api/v2/status", kToken));
    }
    if (ms.size() % 2) toggle();  // leave the flag as it was
    std::sort(ms.begin(), ms.end());
    std::printf("GET %-24s after a commit: median %8.2f ms  slowest %8.2f ms\n", "status", ms[ms.size() / 2],
                ms.back());
  }
  for (const char* route : {"/api/v2/status", "/api/v2/storage/monthly", "/api/v2/stats/share-card"}) {
    const double first = brevant::bench::timed_get(port, route, kToken);
    std::vector<double> ms;
    for (int i = 0; i < requests; ++i) ms.push_back(brevant::bench::timed_get(port, route, kToken));
    std::sort(ms.begin(), ms.end());
    std::printf("GET %-24s first %8.2f ms  warm median %8.2f ms  slowest %8.2f ms%s\n", route + 7, first,
                ms[ms.size() / 2], ms.back(), std::string(route) == "/api/v2/status" ? "  (goal < 200 ms warm)" : "");
  }
  server.stop();
}

}  // namespace

constexpr const char* kUsage = "status_bench [messages] [directory|-] [requests]";

int main(int argc, char** argv) {
  using namespace brevant;
  using namespace brevant::storage;
  namespace fs = std::filesystem;
  const auto args = bench::positional_args(argc, argv, kUsage, 3);
  std::int64_t messages = bench::count_arg(args, 0, 100000, kUsage);
  const bool own_dir = args.size() < 2 || args[1] == "-";
  const int requests = static_cast<int>(bench::count_arg(args, 2, 20, kUsage));
  fs::path dir =
      own_dir ? fs::temp_directory_path() / ("brevant-status-bench-" + files::random_hex(6)) : fs::path(argv[2]);
  fs::create_directories(dir);
  config::Settings settings;
  settings.archive.data_root = dir.string();
  settings.archive.backup_root = (dir / "backups").string();
  settings.mail_groups.path = (dir / "mail-groups.yaml").string();
  fs::create_directories(settings.archive.database_path().parent_path());
  {
    ArchiveDatabase db(settings.archive.database_path().string());
    db.initialize();
    {
      Session s = db.session();
      bench::fill_unless_filled(db, messages);
      // One classification run per message, a tenth of them with a broken
      // output, so the distribution walks as many rows as messages.
      if (s.scalar<std::int64_t>("SELECT count(*) FROM analysis_runs").value_or(0) == 0) {
        s.exec(
            "INSERT INTO analysis_runs (artifact_id, task_type, provider, model_name, model_revision, prompt_version, "
            "input_sha256, status, output_json) SELECT id, 'classification', 'p', 'm', 'r', 'v1', 'x', 'succeeded', "
            "CASE WHEN id % 10 = 0 THEN '{broken' ELSE '{\"category\": \"c' || (id % 7) || '\"}' END "
            "FROM message_artifacts");
      }
    }

    MailGroup group{.group_id = "bench",
                    .name = "bench",
                    .rules = {GroupRuleSpec{"sender_domain", "contains", {"example.com"}}}};
    MailGroupSet set;
    set.groups = {group};
    save_group_set(settings.mail_groups.path, set);
    MailQueryHost host{db, settings};
    Session session = db.session();
    std::string account = *session.scalar<std::string>("SELECT email_address FROM accounts ORDER BY id LIMIT 1");

    ArchiveStatusCounts counts;
    double plain = best_of(3, [&] { counts = load_status_counts(session, std::nullopt); });
    double claimed = best_of(3, [&] { counts = load_status_counts(session, inbox_exclusion_filter(host)); });
    std::printf("status overview          %8.2f ms  (with group claim %8.2f ms)  messages %lld, incoming %lld, "
                "unread %lld, sent %lld\n",
                plain, claimed, static_cast<long long>(counts.messages), static_cast<long long>(counts.incoming),
                static_cast<long long>(counts.unread), static_cast<long long>(counts.sent));

    std::size_t buckets = 0;
    double breakdown = best_of(3, [&] {
      buckets = classification_breakdown(classification_run_rows(session), counts.messages).size();
    });
    std::printf("category distribution    %8.2f ms  (%zu buckets)\n", breakdown, buckets);

    std::size_t months = 0;
    double monthly = best_of(3, [&] { months = monthly_storage(session).months.size(); });
    std::printf("monthly storage          %8.2f ms  (%zu months)\n", monthly, months);

    double share = best_of(3, [&] { (void)shareable_stats(session); });
    std::printf("share-card numbers       %8.2f ms\n", share);

    GroupCount g;
    double group_all = best_of(3, [&] { g = count_group_messages(host, group); });
    double group_one = best_of(3, [&] { (void)count_group_messages(host, group, account); });
    std::printf("group count              %8.2f ms  (one account %8.2f ms)  total %lld, unread %lld\n", group_all,
                group_one, static_cast<long long>(g.total), static_cast<long long>(g.unread));
    double starred = best_of(3, [&] { g = count_starred_messages(host); });
    std::printf("starred count            %8.2f ms  total %lld\n", starred, static_cast<long long>(g.total));
    std::int64_t unread = 0;
    double unread_ms = best_of(3, [&] { unread = count_unread_inbox(host); });
    std::printf("unread inbox             %8.2f ms  %lld\n", unread_ms, static_cast<long long>(unread));
    std::size_t senders = 0;
    double by_sender = best_of(3, [&] { senders = unread_inbox_by_sender(host).size(); });
    std::printf("unread by sender         %8.2f ms  (%zu senders)\n", by_sender, senders);
  }
  time_routes(settings, requests);
  if (own_dir) fs::remove_all(dir);
  return 0;
}
