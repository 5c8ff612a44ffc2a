#include "mcp_server/server.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>

#include "clients/service_identity.h"
#include "core/config/env_file.h"
#include "core/config/settings.h"
#include "mcp_catalog/catalog.h"
#include "mcp_server/stdio_server.h"
#include "mcp_server/tools.h"
#include "utils/env.h"
#include "utils/unicode.h"
#include "utils/version.h"

namespace brevant::mcp_server {

namespace {

std::mutex stderr_mutex;

// A whole number from the launch environment, or the default; anything else
// stops the server with a line saying which variable is wrong.
std::optional<std::int64_t> launch_number(const char* name, std::int64_t fallback) {
  auto value = env::get(name);
  if (!value || value->empty()) return fallback;
  std::int64_t number = 0;
  auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), number);
  if (ec != std::errc() || ptr != value->data() + value->size() || number <= 0) {
    diagnostic(std::string(name) + " 必须是正整数: " + *value);
    return std::nullopt;
  }
  return number;
}

std::string base_url(const config::Settings& settings) {
  auto base = env::get("BREVANT_MCP_API_BASE");
  if (base && !base->empty()) return *base;
  std::string host = settings.api.host;
  // A bare IPv6 address needs its brackets to form a URL.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(settings.api.port);
}

// A tool call's client checks on each call that brevant is what answers;
// the start-up probe is that check itself.
clients::ArchiveApiClient make_client(double timeout, std::optional<double> connect_timeout = std::nullopt,
                                      std::stop_token stop = {}, std::shared_ptr<clients::RequestGate> gate = nullptr,
                                      bool check_identity = true) {
  auto settings = config::get_settings();
  clients::ApiClientOptions options;
  options.token = settings->api.token;
  options.timeout = timeout;
  options.connect_timeout = connect_timeout;
  options.stop = std::move(stop);
  options.gate = std::move(gate);
  options.check_identity = check_identity;
  return clients::ArchiveApiClient(base_url(*settings), options);
}

// What answers at the service's address.
struct ServiceProbe {
  enum class Kind { brevant, absent, foreign } kind;
  std::string reason;  // the client's text, for absent and foreign
};

ServiceProbe probe_service(double timeout) {
  try {
    const json::Json answer = make_client(timeout, std::min(timeout, 2.0), {}, nullptr, false).get("/api/v1/bootstrap");
    if (answer.is_object() && answer.value("app", json::Json()) == "brevant") return {ServiceProbe::Kind::brevant, ""};
    return {ServiceProbe::Kind::foreign, "/api/v1/bootstrap 的回答不是 brevant 的"};
  } catch (const clients::ArchiveApiError& e) {
    if (e.message() == clients::kNoConnection) return {ServiceProbe::Kind::absent, e.message()};
    return {ServiceProbe::Kind::foreign, e.message()};
  }
}

// Another program answers where the service should: which one, when this
// machine can tell.
std::string foreign_text(const ServiceProbe& found) {
  return clients::foreign_service_text(base_url(*config::get_settings()), found.reason);
}

bool probe(double timeout) {
  const ServiceProbe found = probe_service(timeout);
  if (found.kind == ServiceProbe::Kind::brevant) return true;
  diagnostic("服务探测失败: " + (found.kind == ServiceProbe::Kind::foreign ? foreign_text(found) : found.reason));
  return false;
}

constexpr std::uintmax_t kSpawnLogMaxBytes = 5242880;
constexpr auto kSpawnWait = std::chrono::seconds(45);

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A service started by spawn_service: its pid and where its output began in
// the spawn log.
struct Spawned {
  pid_t pid = -1;
  std::filesystem::path log;
  std::uintmax_t log_start = 0;
};

// Starts `brevant api serve` detached: a session of its own, input from
// /dev/null, output appended to the spawn log, and no other descriptor of
// ours, so the agent's pipes reach end of input when we exit. A double fork
// leaves no child of ours behind; the service outlives this process. The
// middle process reports the service's pid so that its exit can be noticed.
std::optional<Spawned> spawn_service() {
  namespace fs = std::filesystem;
  Spawned spawned;
  try {
    fs::path logs = config::user_state_dir() / "logs";
    std::error_code ignored;
    fs::create_directories(logs, ignored);
    ::chmod(logs.c_str(), 0700);
    fs::path log = logs / "mcp-spawn.log";
    if (fs::is_regular_file(log, ignored) && fs::file_size(log, ignored) >= kSpawnLogMaxBytes) {
      fs::path older = logs / "mcp-spawn.log.1";
      fs::remove(older, ignored);
      fs::rename(log, older);
      ::chmod(older.c_str(), 0600);
    }
    int log_fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log_fd < 0) throw OSError(errno_text(log.c_str()));
    ::fchmod(log_fd, 0600);
    struct stat st {};
    spawned.log = log;
    spawned.log_start = ::fstat(log_fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int report[2];
    if (null_fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
      int saved = errno;
      ::close(log_fd);
      if (null_fd >= 0) ::close(null_fd);
      errno = saved;
      throw OSError(errno_text("pipe"));
    }
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv = {self.data(), const_cast<char*>("api"), const_cast<char*>("serve"), nullptr};
    // Reports on the pipe, 8 bytes each (atomic): {kReportPid, pid} from the
    // middle process, {kReportExecErrno, errno} from the service when exec fails.
    constexpr int kReportPid = 1, kReportExecErrno = 2;
    pid_t middle = ::fork();
    if (middle == 0) {
      // Only async-signal-safe calls from here on.
      ::setsid();
      pid_t service = ::fork();
      if (service > 0) {
        const int message[2] = {kReportPid, static_cast<int>(service)};
        [[maybe_unused]] auto n = ::write(report[1], message, sizeof message);
      }
      if (service != 0) ::_exit(service < 0 ? 1 : 0);
      ::dup2(null_fd, 0);
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
      if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::execv(self.c_str(), argv.data());
      const int message[2] = {kReportExecErrno, errno};
      [[maybe_unused]] auto n = ::write(report[1], message, sizeof message);
      ::_exit(127);
    }
    ::close(report[1]);
    ::close(log_fd);
    ::close(null_fd);
    if (middle < 0) {
      ::close(report[0]);
      throw OSError(errno_text("fork"));
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // Until end of file: the service's copy closes at its exec.
    int exec_errno = 0;
    for (;;) {
      int message[2] = {0, 0};
      const ssize_t n = ::read(report[0], message, sizeof message);
      if (n < 0 && errno == EINTR) continue;
      if (n != static_cast<ssize_t>(sizeof message)) break;
      if (message[0] == kReportPid) spawned.pid = message[1];
      if (message[0] == kReportExecErrno) exec_errno = message[1];
    }
    ::close(report[0]);
    if (exec_errno != 0) {
      errno = exec_errno;
      throw OSError(errno_text(self.c_str()));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw OSError("fork failed");
  } catch (const std::exception& e) {
    diagnostic(std::string("自动拉起服务失败: ") + e.what());
    return std::nullopt;
  }
  diagnostic("已拉起单写服务，等待就绪…");
  return spawned;
}

// Watches a process that is not our child: a pidfd turns readable when it
// exits (also before anyone reaps it); where there is none, whether the pid
// is still there.
class ExitWatch {
 public:
  explicit ExitWatch(pid_t pid) : pid_(pid) {
    if (pid_ <= 0) return;
    fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd_ < 0 && errno == ESRCH) gone_ = true;  // exited and reaped already
  }
  ~ExitWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  // Waits up to `limit` for the exit; whether it has happened.
  bool exited_within(std::chrono::milliseconds limit) {
    if (gone_ || pid_ <= 0) return gone_;
    if (fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      int n;
      while ((n = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
      }
      gone_ = n == 1;
      return gone_;
    }
    std::this_thread::sleep_for(limit);
    gone_ = ::kill(pid_, 0) != 0 && errno == ESRCH;
    return gone_;
  }

 private:
  pid_t pid_;
  int fd_ = -1;
  bool gone_ = false;
};

// Why the spawned service ended: the last line it wrote into the spawn log
// (its "Error: ..." line), bounded.
std::string exit_reason(const Spawned& spawned) {
  std::ifstream in(spawned.log, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(spawned.log_start));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string last;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) last = std::move(line);
    start = end + 1;
  }
  if (last.empty()) return "未留下输出（见 " + spawned.log.string() + "）";
  constexpr std::size_t kMaxReasonBytes = 400;
  if (last.size() > kMaxReasonBytes) {
    std::size_t cut = kMaxReasonBytes;
    while (cut > 0 && (static_cast<unsigned char>(last[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    last = last.substr(0, cut) + "…";
  }
  return last;
}

// Probes at once and then after every second until the service answers or
// the wait is over; a service that exits meanwhile (its port taken by
// another program, its settings refused) ends the wait at once with its
// reason. False only in that case.
bool wait_for_service(const Spawned& spawned) {
  ExitWatch watch(spawned.pid);
  auto deadline = std::chrono::steady_clock::now() + kSpawnWait;
  for (;;) {
    if (probe(2)) return true;
    if (watch.exited_within(std::chrono::milliseconds(0))) break;
    if (std::chrono::steady_clock::now() + std::chrono::seconds(1) >= deadline) {
      diagnostic("服务在 45s 内未就绪；工具调用将持续报连接错误");
      return true;
    }
    if (watch.exited_within(std::chrono::seconds(1))) break;
  }
  // It may have answered just before it went.
  if (probe(2)) return true;
  diagnostic("自动拉起的单写服务已退出: " + exit_reason(spawned));
  return false;
}

}  // namespace

void diagnostic(const std::string& message) {
  std::lock_guard lock(stderr_mutex);
  std::string line = "[brevant-mcp] " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int run_mcp_server() {
  // The agent closing our output must end writes with an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Read before the settings load the per-user file: only the launch
  // environment sets these.
  auto body_max = launch_number("BREVANT_MCP_BODY_MAX_CHARS", 20000);
  auto attachment_max = launch_number("BREVANT_MCP_ATTACHMENT_MAX_BYTES", 33554432);
  if (!body_max || !attachment_max) return 2;

  std::shared_ptr<const config::Settings> settings;
  try {
    settings = config::get_settings();
  } catch (const Error& e) {
    diagnostic(e.message());
    return 2;
  }
  auto whitelist = mcp_catalog::resolve_whitelist(settings->mcp.tools, diagnostic);
  if (whitelist && whitelist->empty()) {
    diagnostic("BREVANT_MCP_TOOLS 显式白名单未命中任何已知工具；为避免错误放开全部工具，MCP 服务拒绝启动");
    return 2;
  }

  auto context = std::make_shared<ToolContext>();
  context->body_max_chars = *body_max;
  context->attachment_max_bytes = *attachment_max;
  context->files_dir = config::user_state_dir() / "mcp-files";
  auto gate = std::make_shared<clients::RequestGate>(kMaxServiceConnections);
  context->client = [gate](double timeout, std::stop_token stop) {
    return make_client(timeout, std::nullopt, std::move(stop), gate);
  };
  std::vector<Tool> tools = archive_tools(context);
  if (whitelist && *whitelist != mcp_catalog::all_tools()) {
    std::vector<Tool> kept;
    std::set<std::string> removed;
    for (auto& tool : tools) {
      if (whitelist->count(tool.name))
        kept.push_back(std::move(tool));
      else
        removed.insert(tool.name);
    }
    for (const auto& name : removed) diagnostic("工具白名单已移除: " + name);
    tools = std::move(kept);
  }

  try {
    const ServiceProbe found = probe_service(5);
    if (found.kind == ServiceProbe::Kind::foreign) {
      // Its port is taken: a service spawned now could not listen there.
      diagnostic(foreign_text(found) + "；工具调用会失败，直到 brevant 服务在该地址运行");
    } else if (found.kind == ServiceProbe::Kind::absent) {
      diagnostic("服务探测失败: " + found.reason);
      const bool auto_spawn = config::get_settings()->mcp.auto_spawn;
      bool reachable = false;
      if (auto_spawn) {
        if (auto spawned = spawn_service()) reachable = wait_for_service(*spawned);
      }
      if (!reachable) {
        diagnostic(std::string("单写服务未运行（工具调用会报连接错误）。请先 `brevant ui` 或 `brevant api serve`") +
                   (auto_spawn ? "" : "，或设 BREVANT_MCP_AUTO_SPAWN=1 自动拉起"));
      }
    }
  } catch (const std::exception& e) {
    // A base URL the client refuses: every call will say so; serve anyway.
    diagnostic(std::string("服务探测失败: ") + e.what());
  }

  ServerIdentity identity{
      "brevant", "Brevant 邮件档案", VERSION,
      std::string("Query and manage the local Brevant mail archive (immutable personal email archive). Tools hit the "
                  "single-writer local service over HTTP; every tool error carries the service's message. ") +
          std::string(mcp_catalog::INJECTION_NOTE)};
  serve_stdio(STDIN_FILENO, STDOUT_FILENO, std::move(tools), std::move(identity));
  return 0;
}

}  // namespace brevant::mcp_server
