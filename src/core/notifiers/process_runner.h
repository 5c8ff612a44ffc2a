#pragma once
// Runs one short-lived child process for a notifier: an argument vector (never
// a shell), standard output and error captured together, killed when it runs
// out of time. Behind an interface so tests can see what would be run.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brevant::notifiers {

struct ProcessOutcome {
  bool started = false;    // false: the program could not be started
  bool timed_out = false;  // killed (with its process group) at the time-out
  int exit_code = -1;      // valid when started and not timed out; 128+N for signal N
  std::string output;      // stdout and stderr, at most kMaxCapturedOutput bytes
};

inline constexpr std::size_t kMaxCapturedOutput = 64 * 1024;

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // argv[0] is looked up on the search path. Never throws.
  virtual ProcessOutcome run(const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeout) = 0;
};

class PosixProcessRunner final : public ProcessRunner {
 public:
  ProcessOutcome run(const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout) override;
};

// The executable file `name` resolves to on PATH (or `name` itself when it
// holds a slash and is executable), or nullopt.
std::optional<std::string> find_on_path(const std::string& name);

}  // namespace brevant::notifiers
