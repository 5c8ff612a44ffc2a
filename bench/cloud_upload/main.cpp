// Peak resident memory of `brevant api serve` during one cloud-attachment
// upload, per size and store: a file generated on the fly goes in 1 MiB
// pieces through POST /api/v2/cloud-attachments to Apache's mod_dav and to
// the S3 stand-in. The service's peak is reset before every upload, so each
// line shows how far that upload alone raised it; flat memory means the
// figure stays put as the size grows.
//   cloud_upload_bench [megabytes=100] [megabytes=500] ...
// Exits 1 when an upload is not stored, 77 when a peer cannot run here.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "support/args.h"
#include "support/service_process.h"
#include "support/child_process.h"
#include "support/storage_servers.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace brevant::test;

namespace {

constexpr const char* kUsage = "cloud_upload_bench [megabytes=100] [megabytes=500] ...";
constexpr const char* kToken = "bench-token-0123456789abcdef0123456789";

long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

// Sets the process's peak (VmHWM) back to its current resident size.
bool reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

class Service {
 public:
  Service(const fs::path& dir, const std::vector<std::string>& settings) : dir_(dir) {
    fs::create_directories(dir / "spool");
    write_file(dir / "env", "");
    port_ = free_loopback_port();
    std::vector<std::string> env = {"HOME=" + dir.string(), "PATH=/usr/bin:/bin",
                                    "TMPDIR=" + (dir / "spool").string(),
                                    "BREVANT_ENV_FILE=" + (dir / "env").string(),
                                    "BREVANT_ARCHIVE_DATA_ROOT=" + (dir / "archive").string(),
                                    "BREVANT_WEB_STATIC_DIR=" + (dir / "no-web").string(),
                                    "BREVANT_DNS_SERVERS=127.0.0.1:" + std::to_string(free_loopback_port()),
                                    std::string("BREVANT_API_TOKEN=") + kToken};
    env.insert(env.end(), settings.begin(), settings.end());
    std::vector<std::string> args = {BREVANT_BINARY, "api", "serve", "--host", "127.0.0.1", "--port",
                                     std::to_string(port_)};
    const fs::path log = dir / "service.log";
    pid_ = brevant::bench::spawn_with_env(std::move(args), std::move(env), log);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      if (http_get(port_, "/health").status == 200) {
        // Let the start-up warm-up settle before the first figure.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "the service did not start:\n%s\n", read_file(log).c_str());
    std::exit(1);
  }
  ~Service() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  fs::path spool() const { return dir_ / "spool"; }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Uploads `megabytes` and prints one line; answers the stored row's link.
std::string measure(const Service& service, const char* store, std::int64_t megabytes) {
  const std::uint64_t size = static_cast<std::uint64_t>(megabytes) * 1000 * 1000;
  const bool peak_reset = reset_peak(service.pid());
  const long before = status_kib(service.pid(), "VmRSS");
  const auto start = Clock::now();
  auto up = upload_generated_file(service.port(), "/api/v2/cloud-attachments", kToken, "bench.bin", size,
                                  std::size_t(1) << 20, std::chrono::seconds(3600));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak = status_kib(service.pid(), "VmHWM");
  const long after = status_kib(service.pid(), "VmRSS");
  std::size_t leftovers = 0;
  for (const auto& e : fs::directory_iterator(service.spool())) (void)e, ++leftovers;
  std::printf("%-6s %6lld MB: HTTP %d in %.1f s (%.0f MB/s); RSS before %.1f MiB, %s %.1f MiB (growth %+.1f MiB), "
              "after %.1f MiB; spool files left %zu\n",
              store, static_cast<long long>(megabytes), up.answer.status, seconds, megabytes / seconds,
              before / 1024.0, peak_reset ? "peak" : "peak since start", peak / 1024.0, (peak - before) / 1024.0,
              after / 1024.0, leftovers);
  std::fflush(stdout);
  if (up.answer.status != 201) std::fprintf(stderr, "%s\n", up.answer.raw.substr(0, 2000).c_str());
  const auto at = up.answer.body.find("\"link_url\":\"");
  if (at == std::string::npos) return "";
  const auto from = at + 12;
  return up.answer.body.substr(from, up.answer.body.find('"', from) - from);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = brevant::bench::positional_args(argc, argv, kUsage, 8);
  std::vector<std::int64_t> sizes;
  for (std::size_t i = 0; i < args.size(); ++i) sizes.push_back(brevant::bench::count_arg(args, i, 0, kUsage));
  if (sizes.empty()) sizes = {100, 500};
  for (const std::string& why : {WebDavServer::unavailable_reason(), S3Server::unavailable_reason()}) {
    if (!why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 77;  // skipped: a peer cannot run here
    }
  }
  TempDir dir;
  bool failed = false;
  {
    WebDavServer dav("bench-user", "bench-secret");
    Service service(dir / "dav-service",
                    {"CLOUD_ATTACHMENT_PROTOCOL=webdav", "CLOUD_ATTACHMENT_WEBDAV_URL=" + dav.url("/basic/"),
                     "BREVANT_WEBDAV_USERNAME=bench-user", "BREVANT_WEBDAV_PASSWORD=bench-secret"});
    std::printf("service idle RSS %.1f MiB\n", status_kib(service.pid(), "VmRSS") / 1024.0);
    for (const auto megabytes : sizes) {
      const std::string link = measure(service, "webdav", megabytes);
      failed = failed || link.empty();
      // Each stored copy goes at once: the disk holds one at a time.
      if (!link.empty()) fs::remove(dav.document_root() / "basic" / link.substr(dav.url("/basic/").size()));
    }
  }
  {
    S3Server s3("AKIABENCH", "bench-s3-secret");
    Service service(dir / "s3-service",
                    {"CLOUD_ATTACHMENT_PROTOCOL=s3", "CLOUD_ATTACHMENT_S3_ENDPOINT=" + s3.endpoint(),
                     "CLOUD_ATTACHMENT_S3_BUCKET=data", "BREVANT_S3_ACCESS_KEY=AKIABENCH",
                     "BREVANT_S3_SECRET_KEY=bench-s3-secret"});
    for (const auto megabytes : sizes) {
      const std::string link = measure(service, "s3", megabytes);
      failed = failed || link.empty();
      const std::string root = s3.endpoint() + "/data/";
      if (link.rfind(root, 0) == 0) fs::remove(s3.object_path("data", link.substr(root.size())));
    }
  }
  return failed ? 1 : 0;
}
