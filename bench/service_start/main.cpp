// Start-up of `brevant api serve` on a large archive: time from process start
// to the first /health answer and to the first answered list page (the
// service ready to answer: runtime, database and what the page needs), the
// resident memory then and once the warm-up (runtime, thread and contact
// indexes) has finished and the service idles, and the time SIGTERM takes to
// shut it down, once idle and, in a second start, as soon as /health answers
// (the warm-up under way). The idle memory is split into its anonymous part (heap,
// thread stacks: what the service itself holds) and its file-backed part
// (the program, its libraries and data files as far as they were touched).
//   service_start_bench [messages=100000] [runs=3] [directory|-] [rows|small|mixed] [wide=0]
// A directory that already holds a filled archive root (<dir>/data/brevant.db)
// is reused as it is (a million-message fixture takes minutes to build); "-"
// or none builds one in a temporary folder and removes it afterwards.
// "rows" (the default) fills it with the row-only fixture; "small" or
// "mixed" ingests that many messages of the generated corpus (real MIME,
// through ingestion, as a sync stores them). `wide` adds that many received
// messages each to 5,000 addresses with a 20,000-word Subject, the shape
// whose headers hold a product of recipients and subject words.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/args.h"
#include "support/service_process.h"
#include "support/archive_fixture.h"
#include "support/corpus.h"
#include "archive/archive_service.h"
#include "archive/blob_store.h"
#include "storage/database.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using brevant::bench::free_port;
using brevant::bench::rss_kib;

// One GET on loopback (trusted without a token); whether it answered 200.
bool get_ok(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ok = n > 12 && std::string(buffer, static_cast<std::size_t>(n)).rfind("HTTP/1.1 200", 0) == 0;
  }
  ::close(fd);
  return ok;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The resident parts of another process from /proc/<pid>/status, in KiB:
// anonymous, file-backed, shared memory (-1 each when it is gone).
struct RssParts {
  long anon = -1, file = -1, shmem = -1;
};

RssParts rss_parts(pid_t pid) {
  RssParts parts;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  auto field = [&](const char* name, long& out) {
    const std::size_t n = std::char_traits<char>::length(name);
    if (line.compare(0, n, name) == 0) out = std::strtol(line.c_str() + n, nullptr, 10);
  };
  while (std::getline(in, line)) {
    field("RssAnon:", parts.anon);
    field("RssFile:", parts.file);
    field("RssShmem:", parts.shmem);
  }
  return parts;
}

brevant::archive::RemoteMessageLocation inbox_location(std::int64_t uid) {
  brevant::archive::RemoteMessageLocation location;
  location.account_email = "owner@bench.example";
  location.mailbox_name = "INBOX";
  location.uid_validity = "1";
  location.imap_uid = uid;
  location.mailbox_role = "inbox";
  return location;
}

// One received message to 5,000 addresses whose Subject holds 20,000 words
// (folded), about half a megabyte of header.
std::string wide_message(int index) {
  std::string to = "To: ";
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) to += ",\r\n ";
    to += "Person " + std::to_string(i) + " <person" + std::to_string(i) + "@wide" + std::to_string(i % 50) +
          ".example>";
  }
  std::string subject = "Subject: ";
  static const char* const kWords[] = {"quarterly", "budget", "review", "planning", "launch", "status",
                                       "meeting", "summary", "roadmap", "delivery", "invoice", "contract"};
  for (int i = 0; i < 20000; ++i) {
    subject += kWords[(i * 7 + index) % 12];
    subject += (i % 12 == 11) ? "\r\n " : " ";
  }
  subject += "w" + std::to_string(index);
  return "From: Sender " + std::to_string(index) + " <sender" + std::to_string(index) + "@wide.example>\r\n" + to +
         "\r\n" + subject + "\r\nDate: Mon, 01 Jun 2026 10:00:00 +0000\r\nMessage-ID: <wide" +
         std::to_string(index) + "@wide.example>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "\r\nHello all.\r\n";
}

// Ingests `raws` (built on demand by `make`) into the archive at `root`, in
// batches, as an INBOX of one account from `first_uid` on.
template <class Make>
void ingest_messages(const fs::path& root, std::int64_t count, std::int64_t first_uid, Make make) {
  brevant::storage::ArchiveDatabase database((root / "data" / "brevant.db").string());
  brevant::archive::BlobStore blobs(root / "store" / "blobs");
  brevant::archive::ArchiveService service(database, blobs);
  database.initialize();
  std::mutex write_lock;
  constexpr std::int64_t kBatch = 200;
  for (std::int64_t start = 0; start < count; start += kBatch) {
    std::vector<brevant::Bytes> raws;
    std::vector<brevant::archive::IngestItem> items;
    for (std::int64_t i = start; i < std::min(count, start + kBatch); ++i) raws.emplace_back(make(i));
    for (std::size_t k = 0; k < raws.size(); ++k) {
      items.push_back({&raws[k], inbox_location(first_uid + start + static_cast<std::int64_t>(k))});
    }
    (void)service.ingest_batch(items, write_lock);
  }
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

constexpr const char* kUsage =
    "service_start_bench [messages=100000] [runs=3] [directory|-] [rows|small|mixed] [wide=0]";

// Milliseconds from `started` until `ready` first holds, checked every
// `step_ms`; -1 when it has not by `limit_ms`.
template <class Ready>
double first_time(Clock::time_point started, double limit_ms, int step_ms, Ready ready) {
  while (ms_since(started) < limit_ms) {
    if (ready()) return ms_since(started);
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  return -1;
}

int main(int argc, char** argv) {
  const auto args = brevant::bench::positional_args(argc, argv, kUsage, 5);
  const std::int64_t messages = brevant::bench::count_arg(args, 0, 100000, kUsage);
  const int runs = static_cast<int>(brevant::bench::count_arg(args, 1, 3, kUsage));
  const std::string root_arg = args.size() > 2 ? args[2] : "-";
  const std::string fill = args.size() > 3 ? args[3] : "rows";
  if (fill != "rows" && fill != "small" && fill != "mixed") brevant::bench::exit_with_usage(kUsage, 2);
  const std::int64_t wide = args.size() > 4 && args[4] != "0" ? brevant::bench::count_arg(args, 4, 0, kUsage) : 0;
  const fs::path dir = fs::temp_directory_path() / ("brevant-start-bench-" + std::to_string(::getpid()));
  const bool own_root = root_arg == "-" || root_arg.empty();
  const fs::path root = own_root ? dir / "archive" : fs::path(root_arg);
  fs::create_directories(root / "data");
  fs::create_directories(dir);

  std::int64_t held = 0;
  {
    brevant::storage::ArchiveDatabase db((root / "data" / "brevant.db").string());
    db.initialize();
    if (fill == "rows") {
      held = brevant::bench::fill_unless_filled(db, messages);
    } else {
      auto conn = db.session();
      held = conn.scalar<std::int64_t>("SELECT COUNT(*) FROM message_artifacts").value_or(0);
    }
  }
  if (fill != "rows" && held == 0) {
    const auto shape = brevant::bench::corpus_shape(fill);
    const auto started = Clock::now();
    ingest_messages(root, messages, 1, [&](std::int64_t i) { return brevant::bench::corpus_message(shape, 7, i); });
    held = messages;
    std::printf("ingested %lld %s corpus messages in %.1f s\n", static_cast<long long>(messages), fill.c_str(),
                ms_since(started) / 1000);
  }
  if (wide > 0) {
    ingest_messages(root, wide, 10'000'000, [](std::int64_t i) { return wide_message(static_cast<int>(i)); });
    std::printf("added %lld messages to 5,000 addresses with a 20,000-word Subject\n", static_cast<long long>(wide));
  }
  std::printf("archive: %lld messages (%s)%s\n", static_cast<long long>(held), fill.c_str(),
              wide > 0 ? (" + " + std::to_string(wide) + " wide").c_str() : "");

  for (int run = 0; run < runs; ++run) {
    const int port = free_port();
    const fs::path err = dir / "err.txt";
    std::vector<std::string> env = {"HOME=" + dir.string(), "PATH=/usr/bin:/bin",
                                    "BREVANT_ENV_FILE=" + (dir / "env").string(),
                                    "BREVANT_ARCHIVE_DATA_ROOT=" + root.string(),
                                    "BREVANT_WEB_STATIC_DIR=" + (dir / "no-web").string()};
    std::vector<std::string> args = {BREVANT_BINARY, "api", "serve", "--port", std::to_string(port)};
    const auto started = Clock::now();
    const pid_t pid = brevant::bench::spawn_with_env(args, env, err);
    const double health_ms = first_time(started, 60000, 2, [&] { return get_ok(port, "/health"); });
    const long rss_health = rss_kib(pid);
    // The first list page as the web page asks for it: answered once the
    // runtime and what the page reads are there (it waits for them, it is
    // not refused meanwhile).
    const double ready_ms =
        first_time(started, 120000, 2, [&] { return get_ok(port, "/api/v2/messages?limit=50"); });
    const long rss_ready = rss_kib(pid);
    // The warm-up logs when it has built the runtime and both indexes.
    const double warm_ms =
        first_time(started, 120000, 20, [&] { return read_all(err).find("预热") != std::string::npos; });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long rss_idle = rss_kib(pid);
    const RssParts idle = rss_parts(pid);
    const auto stopping = Clock::now();
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::printf(
        "run %d: first /health %.1f ms (RSS %.1f MiB); first list page %.1f ms (RSS %.1f MiB); warm-up done %.0f ms, "
        "idle RSS %.1f MiB (anonymous %.1f, files %.1f, shared %.1f); SIGTERM to exit %.1f ms (status %d)\n",
        run + 1, health_ms, rss_health / 1024.0, ready_ms, rss_ready / 1024.0, warm_ms, rss_idle / 1024.0,
        idle.anon / 1024.0, idle.file / 1024.0, idle.shmem / 1024.0, ms_since(stopping),
        WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::fflush(stdout);

    // A stop at the first instant it can be asked for over HTTP: the
    // warm-up (runtime, migration, indexes) is then still running.
    const pid_t early = brevant::bench::spawn_with_env(std::move(args), std::move(env), err);
    const auto early_started = Clock::now();
    const double early_health_ms = first_time(early_started, 60000, 2, [&] { return get_ok(port, "/health"); });
    const auto early_stopping = Clock::now();
    ::kill(early, SIGTERM);
    int early_status = 0;
    ::waitpid(early, &early_status, 0);
    const double early_exit_ms = ms_since(early_stopping);
    const bool warmed = read_all(err).find("预热完成") != std::string::npos;
    std::printf("run %d: SIGTERM during the warm-up (at first /health, %.1f ms) to exit %.1f ms (status %d%s)\n",
                run + 1, early_health_ms, early_exit_ms, WIFEXITED(early_status) ? WEXITSTATUS(early_status) : -1,
                warmed ? "; the warm-up had finished first" : "");
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
