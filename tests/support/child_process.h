#pragma once
// Lifetime of the peer servers the tests start (Dovecot, the SMTP server):
// wait until a child is ready, stop it by its own pid.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brevant::test {

enum class ChildStart { ready, exited, timed_out };

// A program to exec in a child, its argument and environment arrays made
// before fork(). Once a process with other threads (a service under test, a
// worker pool) has forked, its child may only make async-signal-safe calls
// until it execs: an allocation there can wait for ever on a lock that
// another thread held at the fork.
class PreparedExec {
 public:
  // argv[0] a full path; without `env` the child keeps this process's.
  explicit PreparedExec(std::vector<std::string> argv, std::optional<std::vector<std::string>> env = std::nullopt);
  PreparedExec(const PreparedExec&) = delete;
  PreparedExec& operator=(const PreparedExec&) = delete;
  // In the child: the exec, or _exit(127) when it fails. Async-signal-safe.
  [[noreturn]] void exec() const noexcept;

 private:
  std::vector<std::string> argv_;
  std::vector<std::string> env_;
  std::vector<char*> argv_ptrs_;
  std::vector<char*> env_ptrs_;
  bool own_env_ = false;
};

// Starts argv (argv[0] a full path) with standard input on /dev/null and
// both output streams appended to `log`; answers its pid. The child gets
// SIGTERM when the starting thread's process dies, so a crashed test leaves
// no server behind.
pid_t spawn_logged(const std::vector<std::string>& argv, const std::filesystem::path& log);

// Runs argv to its end like spawn_logged; throws std::runtime_error with the
// log when it does not exit 0 (a setup tool such as openssl).
void run_tool(const std::vector<std::string>& argv, const std::filesystem::path& log);

// Polls `ready` until it answers true, the child `pid` exits (pid becomes -1)
// or `limit` passes.
ChildStart wait_until_ready(pid_t& pid, const std::function<bool()>& ready,
                            std::chrono::milliseconds limit);

// A loopback TCP port that was free a moment ago, outside the range the
// system takes outgoing connections' ports from.
int free_loopback_port();

// CI=... set to anything but empty, "0" or "false".
bool running_in_ci();

// SIGTERM, then SIGKILL once `grace` has passed; reaps the child and sets pid to -1.
void stop_child(pid_t& pid, std::chrono::milliseconds grace);

}  // namespace brevant::test
