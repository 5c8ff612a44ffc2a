// Times a full first sync of one account into a fresh archive through the real
// path (IMAP, blob store with fsync, ingestion) and prints
//   first sync, batch B: F fetched, A archived in S s: ...
// with messages/s, MB/s, CPU time and peak memory. Figures only.
//
//   bench_sync [--messages N=20000] [--folders K=1] [--batch B=50] [--shape mixed|small|sizes] [--seed S]
//              [--corpus DIR]
//   bench_sync --host H --port P --user U --password-env VAR [--security tls|starttls|plain] [--ca FILE]
//              [--batch B] [--root DIR]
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
// --mbsync (own Dovecot only) also copies the same mailboxes with mbsync
// (Debian isync) into a fresh Maildir, just before each of our syncs, and
// prints its wall time, CPU time and peak memory and our time as a multiple
// of its. --rounds R repeats both R times (each into a fresh folder), for a
// machine shared with other work.
#include <malloc.h>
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
#include <string>
#include <vector>

#include "archive/archive_service.h"
#include "archive/blob_store.h"
#include "remote/imap_archive_client.h"
#include "remote/mailbox_sync.h"
#include "storage/database.h"
#include "storage/full_text_merge.h"
#include "support/corpus.h"
#include "support/dovecot_server.h"
#include "support/temp_dir.h"
#include "utils/bytes.h"
#include "utils/env.h"
#include "utils/files.h"

using namespace brevant;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_sync [--messages N] [--folders K] [--batch B] [--shape mixed|small|sizes] [--seed S]\n"
               "                  [--corpus DIR]\n"
               "       bench_sync --host H --port P --user U --password-env VAR [--security tls|starttls|plain]\n"
               "                  [--ca FILE] [--batch B] [--root DIR]\n"
               "       (own Dovecot) [--mbsync] [--rounds R]\n");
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
    if (peer) std::printf("round %d: first sync / mbsync = %.2f\n", round, secs / peer->seconds);
    {
      const auto before_again = client->commands_sent();
      const auto again_start = std::chrono::steady_clock::now();
      const std::size_t again = sync.sync_all().size();
      const double again_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - again_start).count();
      std::printf("sync with nothing new: %.3f s, IMAP commands: %s\n", again_secs,
                  commands_text(before_again, client->commands_sent(), again).c_str());
    }
    std::fflush(stdout);
  }
  client->close();
  return 0;
}
