/*
 * Starts, watches and stops child processes for the test servers. A PreparedExec builds the
 * argument arrays before fork(), spawn_logged forks and execs it with output going to a log, and
 * wait_until_ready polls until the child is usable or gone. stop_child ends and reaps it. The
 * caller's pid variable ties these together: -1 means there is no child left to wait for or
 * signal. free_loopback_port probes for a port but does not hold it, so callers must be ready to
 * retry with another.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"
#include "utils/env.h"

namespace brevant::test {

using namespace std::chrono_literals;

PreparedExec::PreparedExec(std::vector<std::string> argv, std::optional<std::vector<std::string>> env)
    : argv_(std::move(argv)), own_env_(env.has_value()) {
  if (env) env_ = std::move(*env);
  // The pointers lead into the strings held by argv_ and env_, so they are taken only after both
  // vectors have their final contents. A copy would still point into the original's strings, which
  // is why copying is deleted.
  for (auto& a : argv_) argv_ptrs_.push_back(a.data());
  argv_ptrs_.push_back(nullptr);
  for (auto& v : env_) env_ptrs_.push_back(v.data());
  env_ptrs_.push_back(nullptr);
}

void PreparedExec::exec() const noexcept {
  if (own_env_) {
    ::execve(argv_ptrs_[0], argv_ptrs_.data(), env_ptrs_.data());
  } else {
    ::execv(argv_ptrs_[0], argv_ptrs_.data());
  }
  ::_exit(127);
}

pid_t spawn_logged(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  const PreparedExec program(argv);
  // Made before fork() so that the child needs no allocation to open its log.
  const std::string log_path = log.string();
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    int null = ::open("/dev/null", O_RDONLY);
    int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    program.exec();
  }
  return pid;
}

void run_tool(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  pid_t pid = spawn_logged(argv, log);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal counts as failed too. The message uses argv[1], so argv needs at
  // least one argument after the program.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + read_file(log));
}

ChildStart wait_until_ready(pid_t& pid, const std::function<bool()>& ready,
                            std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG makes this a poll. A match has also reaped the child, so pid becomes -1 and a later
    // stop_child does nothing instead of signalling a reused pid.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return ChildStart::exited;
    }
    if (ready()) return ChildStart::ready;
    std::this_thread::sleep_for(20ms);
  }
  return ChildStart::timed_out;
}

namespace {

// The first port the system hands out for outgoing connections, 0 when
// unknown.
int ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return in >> low ? low : 0;
}

// The port bound on 127.0.0.1 (0 asks the system for one), 0 when taken.
int bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  int bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    // With port 0 the system fills in its choice, which getsockname reads back.
    bound = ntohs(addr.sin_port);
  }
  ::close(fd);
  return bound;
}

}  // namespace

// Candidates come from below the range outgoing connections take their own
// ports from: a port picked there may become a connection's before its
// server binds it, and on a busy machine that happens.
int free_loopback_port() {
  static const int low = ephemeral_low();
  // Too narrow a range below the limit, or an unknown one (0), goes straight to the system's
  // choice.
  if (low > 12000) {
    static std::mutex mutex;
    static std::minstd_rand random(static_cast<unsigned>(::getpid()) ^
                                   static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int i = 0; i < 100; ++i) {
      int candidate = 0;
      {
        std::lock_guard lock(mutex);
        // With low = 32768 the remainder is 0 to 22767, giving ports 10000 to 32767.
        candidate = 10000 + static_cast<int>(random() % static_cast<unsigned>(low - 10000));
      }
      if (const int port = bindable(candidate)) return port;
    }
  }
  if (const int port = bindable(0)) return port;
  throw std::runtime_error("no free loopback port");
}

bool running_in_ci() {
  auto ci = env::get("CI");
  return ci && !ci->empty() && *ci != "0" && *ci != "false";
}

void stop_child(pid_t& pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means the child was already reaped elsewhere, which counts as stopped.
    if (r == pid || (r < 0 && errno == ECHILD)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid = -1;
}

}  // namespace brevant::test
