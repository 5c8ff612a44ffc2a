// Times a full first sync of one account into a fresh archive through the real
// path (IMAP, blob store with fsync, ingestion) and prints
//   first sync, batch B: F fetched, A archived in S s: ...
// with messages/s, MB/s, CPU time and peak memory. Figures only.
//
//   bench_sync [--messages N=20000] [--folders K=1] [--batch B=50] [--shape mixed|small|sizes] [--seed S]
//              [--corpus DIR]
//   bench_sync --host H --port P --user U --password-env VAR [--security tls|starttls|plain] [--ca FILE]
//              [--batch B] [--root DIR]
//   either form: [--path both|library|service]
//
// Without --host it starts its own Dovecot over implicit TLS and loads it
// first (not timed): the ".eml" files below --corpus DIR, or N generated
// messages ("sizes", the default: mostly small text with some of 64 and 512
// KB; "mixed" and "small" as in bench/ingest). With --host it syncs the
// account of that server as it is, so the same mailbox can be timed with other
// tools. The password is read from the environment variable named, never from
// the command line. Without --root the archive goes to a temporary folder.
// --folders K spreads the generated messages over INBOX and K-1 more folders.
//
// It prints the IMAP commands the first sync sent per folder, in all and by
// verb (the listing and the login included), then syncs again (nothing new)
// and prints that pass's commands per folder and its time.
//
// After each sync it prints the full-text index's segments per level, then
// waits for the idle merge (as the service runs it after a sync) and prints
// when it ended, after the sync's end, and the segments it left.
//
// It also prints the publishing thread's CPU time (the sync publishes on the
// calling thread, under the write lock) and how long it waited for a core
// (on a shared machine, the part of its wall time that other work took).
//
// Each round times two paths into two fresh archives, one after the other:
// the library's (the synchroniser called directly, as above) and the one a
// user's sync takes (the service's application and runtime on a loopback
// port, POST /api/v2/sync, its job polled to its end, then its post-sync
// pipeline and idle merge awaited), and prints the time and CPU of each and
// their ratio, and the CPU per thread name of both. A path's CPU leaves out
// the benchmark's own threads (its per-thread sampling, and for the service
// the client polling the job), which the service's process does not have.
// --path library|service times one of them only.
//
// --mbsync (own Dovecot only) also copies the same mailboxes with mbsync
// (Debian isync) into a fresh Maildir, just before each of our syncs, and
// prints its wall time, CPU time and peak memory and our time as a multiple
// of its. --rounds R repeats both R times (each into a fresh folder), for a
// machine shared with other work.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/app.h"
#include "api/http_client.h"
#include "api/server.h"
#include "app/archive_runtime.h"
#include "app/post_sync_pipeline.h"
#include "app/remote_client.h"
#include "archive/archive_service.h"
#include "archive/blob_store.h"
#include "remote/imap_archive_client.h"
#include "remote/mailbox_sync.h"
#include "storage/database.h"
#include "storage/full_text_merge.h"
#include "support/archive_fixture.h"
#include "support/corpus.h"
#include "support/dovecot_server.h"
#include "support/imap_runtime.h"
#include "support/temp_dir.h"
#include "utils/bytes.h"
#include "utils/env.h"
#include "utils/files.h"
#include "utils/json.h"

using namespace brevant;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_sync [--messages N] [--folders K] [--batch B] [--shape mixed|small|sizes] [--seed S]\n"
               "                  [--corpus DIR]\n"
               "       bench_sync --host H --port P --user U --password-env VAR [--security tls|starttls|plain]\n"
               "                  [--ca FILE] [--batch B] [--root DIR]\n"
               "       [--path both|library|service] (own Dovecot) [--mbsync] [--rounds R]\n");
  std::exit(2);
}

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void reset_peak_rss() {
  malloc_trim(0);  // give the freed corpus back first
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// VmHWM (the peak since the reset above) when the system has it, else the
// process's lifetime peak.
double peak_rss_mb(const rusage& usage) {
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    }
    std::fclose(f);
    if (kb >= 0) return static_cast<double>(kb) / 1024.0;
  }
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Time the calling thread spent runnable but waiting for a core (Linux's
// scheduler statistics; 0 where there are none).
double runqueue_seconds() {
  std::ifstream in("/proc/thread-self/schedstat");
  long long running = 0, waiting = 0;
  if (!(in >> running >> waiting)) return 0;
  return static_cast<double>(waiting) / 1e9;
}

struct PeerRun {
  double seconds = 0;
  double cpu = 0;
  double peak_mb = 0;
};

// One full copy of every mailbox of `server` by mbsync into a fresh Maildir
// below `dir`, timed from fork to exit; the peak is the child's own.
std::optional<PeerRun> run_mbsync(const test::DovecotServer& server, const fs::path& dir) {
  const fs::path mail = dir / "mail";
  fs::create_directories(mail);
  const fs::path config = dir / "mbsyncrc";
  {
    std::ofstream out(config);
    out << "IMAPAccount bench\nHost " << server.tls_host() << "\nPort " << server.imaps_port() << "\nUser "
        << server.user() << "\nPass \"" << server.password() << "\"\nSSLType IMAPS\nCertificateFile "
        << server.ca_file().string() << "\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath "
        << mail.string() << "/\nInbox " << (mail / "INBOX").string()
        << "\nSubFolders Verbatim\n\nChannel bench\nFar :remote:\nNear :local:\nPatterns *\nCreate Near\n"
           "Sync Pull\nSyncState *\n";
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    const std::string conf = config.string();
    execl("/usr/bin/mbsync", "mbsync", "-q", "-c", conf.c_str(), "bench", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
  PeerRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_sync: mbsync failed (status %d)\n", status);
    return std::nullopt;
  }
  run.cpu = cpu_seconds(usage);
  run.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

// The full-text index's segments: their total, then per level, newest first.
std::string segments_text(storage::ArchiveDatabase& database) {
  auto conn = database.session();
  const auto segments = storage::full_text_segments(conn);
  if (!segments) return "? (a structure record in a form not known here)";
  std::string per_level;
  for (const auto& level : segments->levels) {
    per_level += (per_level.empty() ? "" : " ") + std::to_string(level.segments);
    if (level.merging > 0) per_level += "(" + std::to_string(level.merging) + " merging)";
  }
  return std::to_string(segments->total()) + " (per level, newest first: " + per_level + ")";
}

// The commands sent between two counts, per folder: "12.0 per folder: EXAMINE 1.0, ...".
std::string commands_text(const std::map<std::string, std::uint64_t>& before,
                          const std::map<std::string, std::uint64_t>& after, std::size_t folders) {
  const double per = static_cast<double>(std::max<std::size_t>(folders, 1));
  std::uint64_t total = 0;
  std::string by_verb;
  char buf[96];
  for (const auto& [verb, n] : after) {
    const auto it = before.find(verb);
    const std::uint64_t sent = n - (it == before.end() ? 0 : it->second);
    if (sent == 0) continue;
    total += sent;
    std::snprintf(buf, sizeof buf, "%s%s %.2f", by_verb.empty() ? "" : ", ", verb.c_str(),
                  static_cast<double>(sent) / per);
    by_verb += buf;
  }
  std::snprintf(buf, sizeof buf, "%llu for %zu folder(s), %.2f per folder: ", static_cast<unsigned long long>(total),
                folders, static_cast<double>(total) / per);
  return buf + by_verb;
}

// The generated folders: INBOX, then "Folder 1" and on.
std::string folder_name(int f) { return f == 0 ? "INBOX" : "Folder " + std::to_string(f); }


// CPU seconds per thread name, from /proc/self/task sampled while a path
// runs: a thread that ends between two samples keeps its last figure, so
// the sum may fall a little short of the process's own.
class ThreadCpu {
 public:
  ThreadCpu() {
    sample(base_);
    sampler_ = std::jthread([this](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "cpu-sampler");
      rusage start{};
      getrusage(RUSAGE_THREAD, &start);
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(mutex_);
        sample(seen_);
      }
      rusage end{};
      getrusage(RUSAGE_THREAD, &end);
      own_ = cpu_seconds(end) - cpu_seconds(start);
    });
  }
  // Ends the sampling; the CPU each thread name used since construction,
  // largest first.
  std::vector<std::pair<std::string, double>> finish() {
    sampler_.request_stop();
    sampler_.join();
    sample(seen_);
    std::map<std::string, double> by_name;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& [tid, entry] : seen_) {
      const auto it = base_.find(tid);
      const long long from = it == base_.end() ? 0 : it->second.second;
      if (entry.second > from) by_name[entry.first] += static_cast<double>(entry.second - from) / tick;
    }
    std::vector<std::pair<std::string, double>> out(by_name.begin(), by_name.end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
  }
  // The sampler's own CPU (after finish()).
  double own() const { return own_; }

 private:
  using Seen = std::map<long, std::pair<std::string, long long>>;
  static void sample(Seen& into) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
      std::ifstream in(e.path() / "stat");
      std::string line;
      if (!std::getline(in, line)) continue;
      const auto open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      // After the name: state, then 10 fields, then utime and stime.
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      long long utime = 0, stime = 0;
      for (int i = 0; i < 11 && rest >> field; ++i) {
      }
      if (!(rest >> utime >> stime)) continue;
      into[std::atol(e.path().filename().c_str())] = {line.substr(open + 1, close - open - 1), utime + stime};
    }
  }
  Seen base_, seen_;
  double own_ = 0;
  std::mutex mutex_;
  std::jthread sampler_;
};

std::string threads_text(const std::vector<std::pair<std::string, double>>& threads) {
  std::string out;
  char buf[128];
  for (const auto& [name, cpu] : threads) {
    if (cpu < 0.005) continue;
    std::snprintf(buf, sizeof buf, "%s%s %.2f s", out.empty() ? "" : ", ", name.c_str(), cpu);
    out += buf;
  }
  return out.empty() ? "-" : out;
}

// User and system CPU between two readings.
struct Cpu {
  double user = 0, system = 0;
  double total() const { return user + system; }
};
Cpu cpu_between(const rusage& a, const rusage& b) {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(b.ru_utime) - seconds(a.ru_utime), seconds(b.ru_stime) - seconds(a.ru_stime)};
}
rusage usage_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u;
}

// What one path's first sync took: to its end (the job's end for the
// service), and with what ran after it (the pipeline, the idle merge).
struct PathRun {
  double seconds = 0;
  Cpu cpu;
  double after_seconds = 0;
  Cpu after_cpu;
  std::int64_t archived = 0;
  std::vector<std::pair<std::string, double>> threads;
  // The benchmark's own part of `cpu`: the sampler above, and for the
  // service its client polling the job (the service's process has neither).
  double own = 0;
  double net() const { return cpu.total() - own; }
};

void print_path(const char* name, const PathRun& run) {
  std::printf("%s path: %lld archived in %.3f s, CPU %.2f s (user %.2f, system %.2f; %.2f s of it the benchmark's "
              "own sampling and polling); with what follows it %.3f s more, CPU %.2f s more\n",
              name, static_cast<long long>(run.archived), run.seconds, run.net(), run.cpu.user, run.cpu.system,
              run.own, run.after_seconds, run.after_cpu.total());
  std::printf("%s path, CPU by thread: %s\n", name, threads_text(run.threads).c_str());
}

std::int64_t archived_messages(const fs::path& db_path) {
  storage::ArchiveDatabase database(db_path.string());
  auto conn = database.session();
  return conn.scalar<std::int64_t>("SELECT count(*) FROM message_artifacts").value_or(0);
}

constexpr const char* kServiceToken = "bench-sync-token-0123456789abcdef0123";
constexpr const char* kServicePasswordVariable = "BREVANT_BENCH_SYNC_SERVICE_PW";

// How the service reaches the account: its registry entry and the IMAP
// client options its runtime builds clients with.
struct ServiceAccount {
  std::string user, password, host;
  int port = 0;
  remote::ImapClientOptions options;
};

test::HttpAnswer service_call(int port, const std::string& method, const std::string& target) {
  test::HttpCall call;
  call.method = method;
  call.target = target;
  call.headers = {{"Authorization", std::string("Bearer ") + kServiceToken}};
  return test::http_call(port, call);
}

// The path a user's sync takes: the service's application over a fresh
// archive at `root`, POST /api/v2/sync, the job polled until it ends, then
// its post-sync pipeline and the idle merge awaited.
std::optional<PathRun> run_service(const ServiceAccount& account, const fs::path& root, std::int64_t batch) {
  env::set(kServicePasswordVariable, account.password);
  auto settings = bench::service_settings(root, kServiceToken);
  settings->account_registry.path = (root / "accounts.yaml").string();
  settings->fetch.batch_size = batch;
  fs::create_directories(root);
  std::ofstream(settings->account_registry.path)
      << "accounts:\n  - email: " << account.user << "\n    imap_server: " << account.host
      << "\n    imap_port: " << account.port << "\n    password_env: " << kServicePasswordVariable << "\n";

  api::AppOptions options;
  options.settings = [settings] { return std::shared_ptr<const config::Settings>(settings); };
  options.bind_host = "127.0.0.1";
  options.static_dir = root / "no-web";
  bench::BuiltRuntime built;
  options.runtime_factory = built.factory(account.options);
  auto service = api::create_app(std::move(options));
  api::ServerOptions server_options;
  server_options.port = 0;
  api::HttpServer http(*service, server_options);
  const int port = http.bind();
  std::jthread serving([&] { http.run(); });
  service->start();
  // The runtime built and warmed on the empty archive before the timing.
  if (service_call(port, "GET", "/api/v2/messages?limit=40").status != 200) {
    std::fprintf(stderr, "bench_sync: the service did not answer its first list\n");
    return std::nullopt;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::shared_ptr<app::ArchiveRuntime> runtime = built.get();
  if (!runtime) return std::nullopt;

  PathRun run;
  reset_peak_rss();
  ThreadCpu threads;
  const rusage before = usage_now();
  rusage poll_before{};
  getrusage(RUSAGE_THREAD, &poll_before);
  const auto start = std::chrono::steady_clock::now();
  const auto started = service_call(port, "POST", "/api/v2/sync");
  if (started.status != 202) {
    std::fprintf(stderr, "bench_sync: POST /api/v2/sync answered %d: %s\n", started.status, started.body.c_str());
    return std::nullopt;
  }
  const std::string job = json::Json::parse(started.body)["job_id"].get<std::string>();
  json::Json state;
  for (;;) {
    const auto answer = service_call(port, "GET", "/api/v2/sync/jobs/" + job);
    if (answer.status != 200) {
      std::fprintf(stderr, "bench_sync: the sync job answered %d: %s\n", answer.status, answer.body.c_str());
      return std::nullopt;
    }
    state = json::Json::parse(answer.body);
    if (state["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage poll_after{};
  getrusage(RUSAGE_THREAD, &poll_after);
  const rusage ended = usage_now();
  run.cpu = cpu_between(before, ended);
  run.own = cpu_seconds(poll_after) - cpu_seconds(poll_before);
  if (state["status"] != "succeeded") {
    std::fprintf(stderr, "bench_sync: the sync job ended %s: %s\n", state["status"].get<std::string>().c_str(),
                 state.dump().c_str());
    return std::nullopt;
  }
  runtime->post_sync_pipeline()->wait_pending();
  (void)runtime->archive().wait_idle_merge(std::chrono::minutes(30));
  run.after_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - run.seconds;
  run.after_cpu = cpu_between(ended, usage_now());
  run.threads = threads.finish();
  run.own += threads.own();
  runtime.reset();
  http.stop();
  serving.join();
  service->stop();
  service.reset();
  run.archived = archived_messages(settings->archive.database_path());
  return run;
}
}  // namespace

int main(int argc, char** argv) {
  int messages = 20000;
  int folders = 1;
  std::int64_t batch = 50;
  std::uint64_t seed = 1;
  std::string shape = "sizes", corpus_dir, host, user, password_env, ca, root_arg;
  int port = 0;
  remote::ImapSecurity security = remote::ImapSecurity::tls;
  bool with_mbsync = false;
  int rounds = 1;
  std::string path = "both";
  // The old positional form: bench_sync [messages] [batch].
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    const std::string arg = argv[i];
    if (arg == "--messages") {
      messages = std::atoi(value().c_str());
    } else if (arg == "--folders") {
      folders = std::atoi(value().c_str());
    } else if (arg == "--batch") {
      batch = std::atoll(value().c_str());
    } else if (arg == "--shape") {
      shape = value();
      if (shape != "sizes" && shape != "mixed" && shape != "small") usage();
    } else if (arg == "--seed") {
      seed = std::stoull(value());
    } else if (arg == "--corpus") {
      corpus_dir = value();
    } else if (arg == "--host") {
      host = value();
    } else if (arg == "--port") {
      port = std::atoi(value().c_str());
    } else if (arg == "--user") {
      user = value();
    } else if (arg == "--password-env") {
      password_env = value();
    } else if (arg == "--security") {
      const std::string s = value();
      if (s == "tls") {
        security = remote::ImapSecurity::tls;
      } else if (s == "starttls") {
        security = remote::ImapSecurity::starttls;
      } else if (s == "plain") {
        security = remote::ImapSecurity::plain;
      } else {
        usage();
      }
    } else if (arg == "--ca") {
      ca = value();
    } else if (arg == "--root") {
      root_arg = value();
    } else if (arg == "--mbsync") {
      with_mbsync = true;
    } else if (arg == "--path") {
      path = value();
      if (path != "both" && path != "library" && path != "service") usage();
    } else if (arg == "--rounds") {
      rounds = std::atoi(value().c_str());
    } else if (!arg.empty() && arg[0] != '-' && positional < 2) {
      if (positional++ == 0) {
        messages = std::atoi(arg.c_str());
      } else {
        batch = std::atoll(arg.c_str());
      }
    } else {
      usage();
    }
  }
  if (batch <= 0 || rounds <= 0 || folders <= 0 || (rounds > 1 && !root_arg.empty())) usage();
  if (with_mbsync && (!host.empty() || !fs::exists("/usr/bin/mbsync"))) {
    std::fprintf(stderr, "bench_sync: --mbsync needs /usr/bin/mbsync (Debian isync) and the benchmark's own Dovecot\n");
    return 2;
  }

  std::unique_ptr<test::DovecotServer> server;
  std::unique_ptr<remote::ImapArchiveClient> client;
  ServiceAccount service_account;
  double loaded_bytes = 0;
  if (host.empty()) {
    if (std::string why = test::DovecotServer::unavailable_reason(); !why.empty()) {
      std::fprintf(stderr, "bench_sync: %s\n", why.c_str());
      return 1;
    }
    test::DovecotOptions server_options;
    // mbsync's configuration file takes the password as a quoted string: one
    // without quotes or backslashes needs no escaping there.
    if (with_mbsync) server_options.password = "bench-password-1";
    server = std::make_unique<test::DovecotServer>(server_options);
    std::vector<std::string> raws;
    if (!corpus_dir.empty()) {
      std::vector<fs::path> files;
      for (const auto& e : fs::recursive_directory_iterator(corpus_dir)) {
        if (e.is_regular_file() && e.path().extension() == ".eml") files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) raws.push_back(std::string(files::read_bytes(f).view()));
    } else {
      raws.reserve(static_cast<std::size_t>(messages));
      for (int i = 0; i < messages; ++i) {
        raws.push_back(shape == "sizes" ? bench::sized_message(i)
                                        : bench::corpus_message(bench::corpus_shape(shape), seed, i));
      }
    }
    for (const auto& r : raws) loaded_bytes += static_cast<double>(r.size());
    // Message i goes to folder i mod K.
    for (int f = 0; f < folders; ++f) {
      std::vector<std::string> part;
      for (std::size_t i = static_cast<std::size_t>(f); i < raws.size(); i += static_cast<std::size_t>(folders))
        part.push_back(raws[i]);
      server->write_maildir_messages(folder_name(f), part);
    }
    remote::ImapClientOptions options;
    options.tls.ca_file = server->ca_file().string();
    client = std::make_unique<remote::ImapArchiveClient>(server->user(), server->password(), server->tls_host(),
                                                         server->imaps_port(), options);
    service_account = {server->user(), server->password(), server->tls_host(), server->imaps_port(), options};
    // Dovecot indexes the new Maildir files at the first access: keep that out of the timing.
    std::size_t listed = 0;
    for (int f = 0; f < folders; ++f) listed += client->list_uids(folder_name(f)).size();
    std::printf("loaded %zu messages in %d folder(s), %.1f MB\n", listed, folders, loaded_bytes / 1e6);
  } else {
    if (port <= 0 || user.empty() || password_env.empty()) usage();
    const auto password = env::get(password_env);
    if (!password) {
      std::fprintf(stderr, "bench_sync: the environment variable %s is not set\n", password_env.c_str());
      return 2;
    }
    remote::ImapClientOptions options;
    options.security = security;
    if (!ca.empty()) options.tls.ca_file = ca;
    client = std::make_unique<remote::ImapArchiveClient>(user, *password, host, port, options);
    service_account = {user, *password, host, port, options};
  }

  for (int round = 1; round <= rounds; ++round) {
    std::optional<PeerRun> peer;
    if (with_mbsync) {
      test::TempDir peer_dir;
      peer = run_mbsync(*server, peer_dir.path());
      if (!peer) return 1;
      std::printf("mbsync, round %d: %.3f s, CPU %.2f s, peak RSS %.1f MB\n", round, peer->seconds, peer->cpu,
                  peer->peak_mb);
    }
    std::optional<PathRun> library, service;
    if (path != "service") {
    std::optional<test::TempDir> temp;
    fs::path root;
    if (root_arg.empty()) {
      temp.emplace();
      root = temp->path();
    } else {
      root = root_arg;
      if (fs::exists(root) && !fs::is_empty(root)) {
        std::fprintf(stderr, "%s is not empty: the benchmark needs a fresh archive\n", root.c_str());
        return 2;
      }
    }
    storage::ArchiveDatabase database((root / "archive.db").string());
    archive::BlobStore blobs(root / "blobs");
    archive::ArchiveService archive(database, blobs);
    std::mutex write_lock, activity_lock;
    remote::MailboxSyncService sync(database, archive, *client, write_lock, activity_lock, {.batch_size = batch});
    // As in the service: what the sync leaves of the index's merging is
    // done after it, while nobody else writes.
    archive.start_idle_merge(write_lock);

    // The corpus loaded into the server above was this process's own copy:
    // start the peak over so the figure is the sync's (Linux keeps the peak
    // resident size until told to reset it).
    reset_peak_rss();
    std::optional<ThreadCpu> threads;
    threads.emplace();
    rusage before{}, thread_before{};
    getrusage(RUSAGE_SELF, &before);
    getrusage(RUSAGE_THREAD, &thread_before);
    const double queued_before = runqueue_seconds();
    const auto commands_before = client->commands_sent();
    const auto start = std::chrono::steady_clock::now();
    const std::vector<remote::SyncSummary> summaries = sync.sync_all();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto commands_after = client->commands_sent();
    rusage after{}, thread_after{};
    getrusage(RUSAGE_SELF, &after);
    getrusage(RUSAGE_THREAD, &thread_after);
    const double queued = runqueue_seconds() - queued_before;
    std::int64_t fetched = 0, created = 0;
    for (const auto& s : summaries) {
      fetched += s.fetched_count;
      created += static_cast<std::int64_t>(s.new_messages.size());
    }
    double archived_bytes = 0;
    {
      auto conn = database.session();
      archived_bytes =
          static_cast<double>(conn.scalar<std::int64_t>("SELECT coalesce(sum(size), 0) FROM blobs").value_or(0));
    }
    std::printf("first sync, batch %lld: %lld fetched, %lld archived in %.3f s: %.0f messages/s, %.1f MB/s, "
                "CPU %.2f s, peak RSS %.1f MB\n",
                static_cast<long long>(batch), static_cast<long long>(fetched), static_cast<long long>(created), secs,
                static_cast<double>(fetched) / secs, archived_bytes / 1e6 / secs,
                cpu_seconds(after) - cpu_seconds(before), peak_rss_mb(after));
    std::printf("IMAP commands: %s\n", commands_text(commands_before, commands_after, summaries.size()).c_str());
    std::printf("publishing thread: CPU %.2f s, waited %.2f s for a core, idle %.2f s\n",
                cpu_seconds(thread_after) - cpu_seconds(thread_before), queued,
                secs - (cpu_seconds(thread_after) - cpu_seconds(thread_before)) - queued);
    std::printf("full-text index at the sync's end: %s segments\n", segments_text(database).c_str());
    const bool merged = archive.wait_idle_merge(std::chrono::minutes(30));
    const double merge_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - secs;
    rusage merged_usage{};
    getrusage(RUSAGE_SELF, &merged_usage);
    std::printf("idle merge %s %.3f s after the sync's end (CPU %.2f s, peak RSS %.1f MB): %s segments\n",
                merged ? "done" : "not done", merge_secs, cpu_seconds(merged_usage) - cpu_seconds(after),
                peak_rss_mb(merged_usage), segments_text(database).c_str());
    archive.stop_idle_merge();
    library.emplace();
    library->seconds = secs;
    library->cpu = cpu_between(before, after);
    library->after_seconds = merge_secs;
    library->after_cpu = cpu_between(after, merged_usage);
    library->archived = created;
    library->threads = threads->finish();
    library->own = threads->own();
    if (peer) std::printf("round %d: first sync / mbsync = %.2f\n", round, secs / peer->seconds);
    {
      const auto before_again = client->commands_sent();
      const auto again_start = std::chrono::steady_clock::now();
      const std::size_t again = sync.sync_all().size();
      const double again_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - again_start).count();
      std::printf("sync with nothing new: %.3f s, IMAP commands: %s\n", again_secs,
                  commands_text(before_again, client->commands_sent(), again).c_str());
    }
    }
    if (path != "library") {
      std::optional<test::TempDir> service_temp;
      fs::path service_root;
      if (root_arg.empty()) {
        service_temp.emplace();
        service_root = service_temp->path() / "service";
      } else {
        // Beside the library's archive, never inside it.
        service_root = fs::path(root_arg).concat("-service");
        if (fs::exists(service_root) && !fs::is_empty(service_root)) {
          std::fprintf(stderr, "%s is not empty: the benchmark needs a fresh archive\n", service_root.c_str());
          return 2;
        }
      }
      service = run_service(service_account, service_root, batch);
      if (!service) return 1;
    }
    if (library) print_path("library", *library);
    if (service) print_path("service", *service);
    if (library && service) {
      std::printf("round %d: service / library: time %.2f, CPU %.2f; with what follows: time %.2f, CPU %.2f\n", round,
                  service->seconds / library->seconds, service->net() / library->net(),
                  (service->seconds + service->after_seconds) / (library->seconds + library->after_seconds),
                  (service->net() + service->after_cpu.total()) / (library->net() + library->after_cpu.total()));
    }
    std::fflush(stdout);
  }
  client->close();
  return 0;
}
