// Start-up of `brevant api serve` on a large archive: time from process start
// to the first /health answer and to the first answered list page (the
// service ready to answer: runtime, database and what the page needs), the
// resident memory then and once the warm-up (runtime, thread and contact
// indexes) has finished and the service idles, and the time SIGTERM takes to
// shut it down. The idle memory is split into its anonymous part (heap,
// thread stacks: what the service itself holds) and its file-backed part
// (the program, its libraries and data files as far as they were touched).
//   service_start_bench [messages=100000] [runs=3] [directory|-]
// A directory that already holds a filled archive root (<dir>/data/brevant.db)
// is reused as it is (a million-message fixture takes minutes to build); "-"
// or none builds one in a temporary folder and removes it afterwards.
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

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

constexpr const char* kUsage = "service_start_bench [messages=100000] [runs=3] [directory|-]";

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
  const auto args = brevant::bench::positional_args(argc, argv, kUsage, 3);
  const std::int64_t messages = brevant::bench::count_arg(args, 0, 100000, kUsage);
  const int runs = static_cast<int>(brevant::bench::count_arg(args, 1, 3, kUsage));
  const std::string root_arg = args.size() > 2 ? args[2] : "-";
  const fs::path dir = fs::temp_directory_path() / ("brevant-start-bench-" + std::to_string(::getpid()));
  const bool own_root = root_arg == "-" || root_arg.empty();
  const fs::path root = own_root ? dir / "archive" : fs::path(root_arg);
  fs::create_directories(root / "data");
  fs::create_directories(dir);

  {
    brevant::storage::ArchiveDatabase db((root / "data" / "brevant.db").string());
    db.initialize();
    const std::int64_t held = brevant::bench::fill_unless_filled(db, messages);
    std::printf("archive: %lld messages\n", static_cast<long long>(held));
  }

  for (int run = 0; run < runs; ++run) {
    const int port = free_port();
    const fs::path err = dir / "err.txt";
    std::vector<std::string> env = {"HOME=" + dir.string(), "PATH=/usr/bin:/bin",
                                    "BREVANT_ENV_FILE=" + (dir / "env").string(),
                                    "BREVANT_ARCHIVE_DATA_ROOT=" + root.string(),
                                    "BREVANT_WEB_STATIC_DIR=" + (dir / "no-web").string()};
    std::vector<std::string> args = {BREVANT_BINARY, "api", "serve", "--port", std::to_string(port)};
    const auto started = Clock::now();
    const pid_t pid = brevant::bench::spawn_with_env(std::move(args), std::move(env), err);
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
  }
  fs::remove_all(dir);
  return 0;
}
