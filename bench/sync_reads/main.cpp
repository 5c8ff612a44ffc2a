// Reading while a first sync runs: the real service (application, routes,
// runtime, its sync job) on a loopback port over a synthetic archive, and a
// Dovecot over implicit TLS holding the sync benchmark's mailbox of N
// messages. Several clients ask for the first list page and a 3-character
// search in turn, first while the service idles, then while the sync job
// that POST /api/v2/sync starts copies the whole mailbox in. Prints median
// and p99 of both request kinds in both phases side by side, and the sync's
// duration and when the full-text index's idle merge ended after it; then each
// kind asked once right after a commit of one message (while that merge runs).
// Figures only.
// Usage: sync_reads_bench [messages=5000] [archive messages=100000] [clients=2]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/app.h"
#include "api/http_client.h"
#include "api/server.h"
#include "app/archive_runtime.h"
#include "app/remote_client.h"
#include "core/config/settings.h"
#include "storage/database.h"
#include "storage/writers.h"
#include "support/archive_fixture.h"
#include "support/args.h"
#include "support/corpus.h"
#include "support/dovecot_server.h"
#include "support/http_timing.h"
#include "support/imap_runtime.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "utils/crypto.h"
#include "utils/env.h"
#include "utils/json.h"
#include "utils/url.h"

namespace {

namespace fs = std::filesystem;
using namespace brevant;
using bench::figures;
using bench::Figures;
using bench::ms_since;
using bench::Steady;

constexpr const char* kToken = "bench-token-0123456789abcdef0123456789";
constexpr const char* kPasswordVariable = "BREVANT_BENCH_SYNC_READS_PW";
constexpr const char* kUsage = "sync_reads_bench [messages=5000] [archive messages=100000] [clients=2]";
constexpr int kCommitRounds = 40;

test::HttpAnswer call_api(int port, const std::string& method, const std::string& target) {
  test::HttpCall call;
  call.method = method;
  call.target = target;
  call.headers = {{"Authorization", std::string("Bearer ") + kToken}};
  return test::http_call(port, call);
}

struct Samples {
  std::vector<double> first_page, search;
};

// The clients ask in turn until `done` is set, or for `rounds` requests of
// each kind when it is not given.
Samples read_while(int port, int clients, const std::string& search_target, const std::atomic<bool>* done,
                   std::size_t rounds) {
  Samples all;
  std::mutex mutex;
  {
    std::vector<std::jthread> workers;
    for (int c = 0; c < clients; ++c) {
      workers.emplace_back([&, c] {
        Samples mine;
        for (std::size_t n = 0; done ? !done->load() : n < rounds; ++n) {
          const bool page = (n + static_cast<std::size_t>(c)) % 2 == 0;
          const double ms = bench::timed_get(port, page ? "/api/v2/messages?limit=40" : search_target, kToken);
          (page ? mine.first_page : mine.search).push_back(ms);
        }
        std::lock_guard lock(mutex);
        all.first_page.insert(all.first_page.end(), mine.first_page.begin(), mine.first_page.end());
        all.search.insert(all.search.end(), mine.search.begin(), mine.search.end());
      });
    }
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = bench::positional_args(argc, argv, kUsage, 3);
  const int messages = static_cast<int>(bench::count_arg(args, 0, 5000, kUsage));
  const std::int64_t archive_messages = bench::count_arg(args, 1, 100000, kUsage);
  const int clients = static_cast<int>(bench::count_arg(args, 2, 2, kUsage));
  if (std::string why = test::DovecotServer::unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "sync_reads_bench: %s\n", why.c_str());
    return 1;
  }

  test::DovecotServer server;
  {
    std::vector<std::string> raws;
    raws.reserve(static_cast<std::size_t>(messages));
    for (int i = 0; i < messages; ++i) raws.push_back(bench::sized_message(i));
    server.write_maildir_messages("INBOX", raws);
  }
  env::set(kPasswordVariable, server.password());

  test::TempDir temp;
  const fs::path dir = temp.path();
  auto settings = bench::service_settings(dir, kToken);
  settings->account_registry.path = (dir / "accounts.yaml").string();
  std::ofstream(settings->account_registry.path)
      << "accounts:\n  - email: " << server.user() << "\n    imap_server: " << server.tls_host()
      << "\n    imap_port: " << server.imaps_port() << "\n    password_env: " << kPasswordVariable << "\n";

  const std::int64_t count = bench::fill_service_archive(*settings, archive_messages);

  api::AppOptions options;
  options.settings = [settings] { return std::shared_ptr<const config::Settings>(settings); };
  options.bind_host = "127.0.0.1";
  options.static_dir = dir / "no-web";
  // The runtime the service built, to wait for its idle merge after the sync.
  remote::ImapClientOptions client;
  client.tls.ca_file = server.ca_file().string();
  bench::BuiltRuntime built;
  options.runtime_factory = built.factory(client);
  auto app = api::create_app(std::move(options));
  api::ServerOptions server_options;
  server_options.port = 0;
  server_options.threads = static_cast<std::size_t>(std::max(8, clients * 2));
  api::HttpServer http(*app, server_options);
  const int port = http.bind();
  std::jthread serving([&] { http.run(); });
  app->start();

  const std::string search = "/api/v2/messages?limit=40&q=" + url::percent_encode(bench::kFixtureChineseTerm);
  // The runtime, the indexes and each route once, then the idle figures.
  (void)bench::timed_get(port, "/api/v2/messages?limit=40", kToken);
  (void)bench::timed_get(port, search, kToken);
  const Samples idle = read_while(port, clients, search, nullptr, 200);

  const auto started = call_api(port, "POST", "/api/v2/sync");
  if (started.status != 202) {
    std::fprintf(stderr, "POST /api/v2/sync answered %d: %s\n", started.status, started.body.c_str());
    return 1;
  }
  const std::string job = json::Json::parse(started.body)["job_id"].get<std::string>();
  const auto sync_start = Steady::now();
  std::atomic<bool> done{false};
  json::Json result;
  std::jthread poller([&] {
    while (true) {
      const auto answer = call_api(port, "GET", "/api/v2/sync/jobs/" + job);
      if (answer.status != 200) {
        std::fprintf(stderr, "sync job answered %d: %s\n", answer.status, answer.body.c_str());
        std::exit(1);
      }
      result = json::Json::parse(answer.body);
      if (result["status"] != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    done = true;
  });
  const Samples during = read_while(port, clients, search, &done, 0);
  poller.join();
  const double sync_ms = ms_since(sync_start);
  // The full-text merge the sync left runs beside the reads below.
  double merged_ms = -1;
  std::jthread merge_watch([&] {
    std::shared_ptr<app::ArchiveRuntime> runtime = built.get();
    if (runtime && runtime->archive().wait_idle_merge(std::chrono::minutes(10))) merged_ms = ms_since(sync_start) - sync_ms;
  });

  std::int64_t after = 0;
  {
    storage::ArchiveDatabase db(settings->archive.database_path().string());
    auto conn = db.session();
    after = conn.scalar<std::int64_t>("SELECT count(*) FROM message_artifacts").value_or(0);
  }
  // Right after a commit: one new message in the synced INBOX, then one
  // first page and one search, in turn.
  Samples fresh;
  {
    storage::ArchiveDatabase db(settings->archive.database_path().string());
    const auto epoch = [&] {
      auto conn = db.session();
      return conn
          .scalar<storage::Id>(
              "SELECT ep.id FROM mailbox_epochs AS ep JOIN mailboxes AS mb ON mb.id = ep.mailbox_id"
              " JOIN accounts AS a ON a.id = mb.account_id WHERE lower(a.email_address) = lower(?) AND mb.role = 'inbox'"
              " AND ep.status = 'active'",
              server.user())
          .value_or(0);
    }();
    for (int round = 0; epoch && round < kCommitRounds; ++round) {
      {
        auto conn = db.session();
        auto tx = conn.begin_write();
        const std::string tag = "after-commit-" + std::to_string(round);
        const std::string sha = crypto::sha256_hex(tag);
        const auto blob = storage::insert_blob(conn, storage::Blob{.sha256 = sha, .relative_key = "sha256/" + sha,
                                                                   .size = 100});
        storage::MessageArtifact m;
        m.raw_blob_id = blob;
        m.raw_sha256 = sha;
        m.parser_version = "5";
        m.rfc_message_id = "<" + tag + "@example.com>";
        m.subject = "Re: " + tag;
        m.from_json = R"([{"name": "N", "address": "n@example.com"}])";
        m.to_json = "[]";
        m.sent_at = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
        const auto artifact = storage::insert_artifact(conn, m);
        const auto mailbox = conn.scalar<storage::Id>("SELECT mailbox_id FROM mailbox_epochs WHERE id = ?", epoch);
        const std::int64_t uid = 1'000'000 + round;
        storage::insert_entry(conn, storage::MailboxEntry{.epoch_id = epoch, .imap_uid = uid, .artifact_id = artifact});
        storage::insert_location_event(conn, storage::LocationEvent{.artifact_id = artifact, .mailbox_id = *mailbox,
                                                                    .epoch_id = epoch, .imap_uid = uid,
                                                                    .kind = "appeared", .source = "sync"});
        tx.commit();
      }
      const bool page = round % 2 == 0;
      (page ? fresh.first_page : fresh.search)
          .push_back(bench::timed_get(port, page ? "/api/v2/messages?limit=40" : search, kToken));
    }
  }
  merge_watch.join();
  std::printf("first sync of %d messages (job %s) in %.1f s: archive %lld -> %lld messages, %d clients\n", messages,
              result["status"].get<std::string>().c_str(), sync_ms / 1000, static_cast<long long>(count),
              static_cast<long long>(after), clients);
  if (merged_ms >= 0) {
    std::printf("the full-text index's idle merge ended %.1f s after the sync job\n", merged_ms / 1000);
  } else {
    std::printf("the full-text index's idle merge did not end\n");
  }
  std::printf("%-22s %10s %12s %12s %12s %12s   %s\n", "request", "requests", "idle median", "idle p99",
              "sync median", "sync p99", "aim");
  auto line = [](const char* name, const std::vector<double>& a, const std::vector<double>& b) {
    const Figures i = figures(a), s = figures(b);
    std::printf("%-22s %4zu/%-5zu %9.2f ms %9.2f ms %9.2f ms %9.2f ms   p99 <= 100 ms while syncing\n", name,
                a.size(), b.size(), i.median, i.p99, s.median, s.p99);
  };
  line("first page", idle.first_page, during.first_page);
  line("search, 3 characters", idle.search, during.search);
  const Figures page = figures(fresh.first_page), found = figures(fresh.search);
  std::printf("right after a commit (%zu each): first page median %.2f ms, p99 %.2f ms; search median %.2f ms, "
              "p99 %.2f ms\n",
              fresh.first_page.size(), page.median, page.p99, found.median, found.p99);

  http.stop();
  serving.join();
  app->stop();
  app.reset();
  return 0;
}
