/*
 * Starts a child with posix_spawn, collects its output through a pipe and reaps it, all against
 * one deadline. The run goes through three stages: set up and spawn, read until end of file or
 * time-out, then poll for the exit and kill the child if time is up. Failures before the child
 * exists come back as an outcome with started still false.
 */
#include "core/notifiers/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace brevant::notifiers {

namespace {

using Clock = std::chrono::steady_clock;

// The regular-file test is needed because directories usually pass the X_OK check too.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// An exit with 3 gives 3, and death by signal 15 gives 128 + 15 = 143.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::optional<std::string> find_on_path(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // An empty entry means the current directory: "/a::/b" tries /a, then ".", then /b. The <= lets
  // a trailing colon yield its empty last entry.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

ProcessOutcome PosixProcessRunner::run(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds timeout) {
  ProcessOutcome outcome;
  if (argv.empty()) return outcome;
  auto program = find_on_path(argv[0]);
  if (!program) return outcome;

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copies that dup2 makes as 1 and
  // 2 do not carry the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return outcome;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // Its own process group, so a time-out also ends whatever it started.
  posix_spawnattr_setpgroup(&attr, 0);
  // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
  // child.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, args.data(), environ);
  // The parent's write end is closed along with this cleanup, since read reports end of file only
  // once every copy of it is gone.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return outcome;
  }
  outcome.started = true;

  // Reading and waiting share this deadline: with 15000 ms, 14000 spent reading leave 1000 for the
  // exit.
  const auto deadline = Clock::now() + timeout;
  auto remaining_ms = [&]() -> int {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  };

  bool open = true;
  char buffer[4096];
  while (open) {
    int wait_ms = remaining_ms();
    if (wait_ms == 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      open = false;
    } else if (n == 0) {
      open = false;
    } else if (outcome.output.size() < kMaxCapturedOutput) {
      outcome.output.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n),
                                                          kMaxCapturedOutput - outcome.output.size()));
    }
  }
  ::close(fds[0]);

  // The child may close its output and still run: wait for it until the deadline.
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      outcome.exit_code = decode_status(status);
      return outcome;
    }
    // The status cannot be had, so exit_code stays -1 and timed_out stays false.
    if (done < 0 && errno != EINTR) return outcome;
    if (remaining_ms() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, remaining_ms())));
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // Reaping comes after the kills, because the pid cannot be reused until then.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.timed_out = true;
  return outcome;
}

}  // namespace brevant::notifiers
