#pragma once
// The sync daemon: a small background process that asks the local service to
// synchronise every account once at start and then every `fetch` interval
// (read once; never below 30 s), through the same sync route as every other
// front end. It never opens the archive. What it did is in three files of the
// per-user state directory: daemon.pid (its process id, no newline, created
// exclusively, 0600), daemon.status (the latest status document, published
// atomically, 0600) and logs/daemon.log ("[YYYY-MM-DD HH:MM:SS] [LEVEL] msg",
// rolled into daemon.log.1 before it would pass 5 MiB, 0600).
//
// Scheduled runs never overlap (one that falls due while the previous is
// still going is skipped) and runs missed while the process could not act are
// not made up one after another. The first run is made directly, outside the
// schedule. Every failure of a run is logged and stored; only a stop ends the
// daemon. A process id read from a file goes to kill and ps only when it is
// an integer above 0 (0 and negative numbers address process groups).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "clients/archive_api_client.h"
#include "core/config/settings.h"
#include "utils/json.h"

namespace brevant::daemon {

inline constexpr std::int64_t DAEMON_LOG_MAX_BYTES = 5242880;
inline constexpr double DAEMON_STOP_TIMEOUT_SECONDS = 10;
inline constexpr double DAEMON_STOP_POLL_SECONDS = 0.1;

// The schedule's time, so tests can run it without waiting.
class ScheduleClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~ScheduleClock() = default;
  virtual TimePoint now() = 0;
  // Returns at `deadline` or earlier when `stopped` turns true (checked
  // whenever `wake` is notified).
  virtual void wait_until(TimePoint deadline, std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                          const std::function<bool()>& stopped) = 0;
};

struct DaemonOptions {
  std::optional<std::filesystem::path> state_dir;        // default: ~/.brevant
  std::shared_ptr<const config::Settings> settings;      // default: get_settings()
  std::shared_ptr<ScheduleClock> clock;                  // default: the steady clock
  std::ostream* echo = nullptr;                          // default: standard output
  double poll_interval = 1.0;                            // sync_and_wait's polling
  double sync_timeout = 600;                             // sync_and_wait's limit
};

// An integer above 0, digits only (after trimming); nullopt otherwise.
std::optional<pid_t> parse_pid(std::string_view text);

// Whether `pid` is a running daemon of this program that this user may
// signal: its command line holds "brevant" and " daemon start".
bool is_brevant_daemon(pid_t pid);

class DaemonService {
 public:
  explicit DaemonService(DaemonOptions options = {});
  ~DaemonService();
  DaemonService(const DaemonService&) = delete;
  DaemonService& operator=(const DaemonService&) = delete;

  // Claims the PID file (RuntimeError "brevant 守护进程已在运行 (PID: {pid})"),
  // schedules the runs, handles SIGTERM and SIGINT, makes the first run, and
  // blocks until stop() (from a signal or another thread).
  void start();
  // Ends the schedule without waiting for a run in progress and records
  // "stopped". The PID file stays: stop_daemon removes it.
  void stop();
  bool running() const noexcept { return running_.load(); }

  // One run: a sync through the service, awaited; its outcome logged and stored.
  void fetch_and_process();
  void log(const std::string& message, std::string_view level = "INFO");
  void update_status(const std::string& status, json::Json fields);
  void write_pid();

  // The status document; {"status": "stopped", "message": "进程已终止"} when
  // the process it names is no daemon any more; nullopt without a readable one.
  std::optional<json::Json> get_status() const;
  // True when a daemon was stopped, false when none ran. RuntimeError when it
  // cannot be signalled, TimeoutError when it outlives `timeout`; the PID
  // file stays in both cases.
  bool stop_daemon(double timeout = DAEMON_STOP_TIMEOUT_SECONDS, double poll = DAEMON_STOP_POLL_SECONDS);

  // The interval of the schedule in seconds (the settings' fetch.interval).
  std::int64_t interval_seconds() const noexcept { return interval_; }
  const std::filesystem::path& pid_file() const noexcept { return pid_file_; }
  const std::filesystem::path& status_file() const noexcept { return status_file_; }
  const std::filesystem::path& log_file() const noexcept { return log_file_; }

 private:
  void schedule_loop(std::stop_token stop);
  void remove_pid_file_if(pid_t pid);

  DaemonOptions options_;
  std::shared_ptr<const config::Settings> settings_;
  std::shared_ptr<ScheduleClock> clock_;
  std::unique_ptr<clients::ArchiveApiClient> client_;
  std::int64_t interval_ = 300;
  std::filesystem::path state_dir_, pid_file_, status_file_, log_file_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_pending_{false};
  std::atomic<bool> stopped_{false};  // status writes of late runs are dropped
  std::atomic<bool> scheduled_run_busy_{false};
  // Ends the wait of a run in progress when the daemon stops.
  std::stop_source run_stop_;
  std::mutex log_mutex_;
  std::mutex status_mutex_;
  std::mutex schedule_mutex_;
  std::condition_variable schedule_wake_;
  bool schedule_stopped_ = false;
  std::jthread scheduler_;
  std::jthread scheduled_run_;
};

// Makes a DaemonService, runs it in the foreground until it is stopped, and
// stops it on the way out if it still runs.
void run_daemon(DaemonOptions options = {});

// Starts `executable` (default: this program) with "daemon start --foreground"
// in a new session, standard input and output on /dev/null and standard error
// appended to logs/daemon.log; answers its process id at once.
pid_t start_daemon_background(std::optional<std::filesystem::path> executable = std::nullopt,
                              std::optional<std::filesystem::path> state_dir = std::nullopt);

}  // namespace brevant::daemon
