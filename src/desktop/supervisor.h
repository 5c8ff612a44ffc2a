#pragma once
// The desktop shell's local service: join a service already serving the same
// archive (on a socket of our own user), else embed one on its own thread on
// the first free port; and the scheduler that triggers syncs of an embedded
// service.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/sinks/sink.h>

#include "core/config/settings.h"
#include "utils/json.h"

namespace brevant::desktop {

inline constexpr const char* LOOPBACK_HOST = "127.0.0.1";
inline constexpr int PORT_SCAN_SPAN = 50;
inline constexpr std::chrono::milliseconds PORT_CHECK_TIMEOUT{200};
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{500};
inline constexpr std::chrono::seconds START_TIMEOUT{15};
inline constexpr std::chrono::seconds STOP_TIMEOUT{7};
inline constexpr int EMBEDDED_START_ATTEMPTS = 3;

// The desktop log file's sink for the embedded service: rotating at 5 MiB
// with 2 backups, lines "time level logger message". The shell's own
// handler appends to the same file.
std::shared_ptr<spdlog::sinks::sink> server_file_log_sink(const std::filesystem::path& log_file);

using SettingsSource = std::function<std::shared_ptr<const config::Settings>()>;

// Who owns the socket listening on a loopback port. The bootstrap answer
// (and its instance id) is handed to any local caller, so another user could
// squat the port while our service is down: a listener known to be another
// user's is never joined. Nothing (cannot tell on this system) leaves the
// decision to the instance identity alone.
class SocketOwnerCheck {
 public:
  virtual ~SocketOwnerCheck() = default;
  virtual std::optional<bool> listener_is_ours(int port) const = 0;
};

// From the kernel's socket tables tcp and tcp6 (in /proc/net): every
// listening socket on the port belongs to this process's effective user (and
// there is at least one). Where neither table can be read (no /proc, as on
// macOS) it cannot tell.
class ProcNetOwnerCheck final : public SocketOwnerCheck {
 public:
  explicit ProcNetOwnerCheck(std::filesystem::path tables = "/proc/net") : tables_(std::move(tables)) {}
  std::optional<bool> listener_is_ours(int port) const override;

 private:
  std::filesystem::path tables_;
};

struct SupervisorOptions {
  std::string host = LOOPBACK_HOST;
  SettingsSource settings;                     // default: config::get_settings
  const SocketOwnerCheck* owner_check = nullptr;  // default: ProcNetOwnerCheck
  std::chrono::milliseconds probe_timeout = PROBE_TIMEOUT;
};

// A TCP connection to host:port succeeds within 0.2 s.
bool port_in_use(const std::string& host, int port);
// One of the ports the web engine refuses to connect to (the "bad ports" of
// the WHATWG Fetch standard, 10080 among them), whatever answers there.
bool engine_blocks_port(int port);
// The first free port of preferred..preferred+49 (never above 65535) that
// the web engine does not block, else one the system chooses.
int find_free_port(int preferred, const std::string& host = LOOPBACK_HOST);
// The bootstrap answer when it is a JSON object with "app" "brevant".
std::optional<json::Json> probe_brevant(int port, const std::string& host = LOOPBACK_HOST,
                                        std::chrono::milliseconds timeout = PROBE_TIMEOUT);
// The answer's instance_id equals that of the local archive root (compared
// in constant time); never when the root has no identity file.
bool identity_matches(const json::Json& info, const std::filesystem::path& archive_root);

struct ServerDecision {
  enum class Mode { embedded, client } mode = Mode::embedded;
  int port = 0;
  bool remote_requires_token = false;
  // Embedded elsewhere because the preferred port was taken: which program
  // holds it (its PID and command line, where this user may see them).
  std::string holder;
  // The preferred port is one the web engine blocks: never used, even free.
  bool preferred_blocked = false;
};

ServerDecision pick_server_mode(int preferred, const SupervisorOptions& options = {});

// The service on a thread of its own.
class EmbeddedServer {
 public:
  explicit EmbeddedServer(int port, SupervisorOptions options = {});
  ~EmbeddedServer();
  EmbeddedServer(const EmbeddedServer&) = delete;
  EmbeddedServer& operator=(const EmbeddedServer&) = delete;

  // RuntimeError when the server thread died (bind failure, application
  // failure), TimeoutError after `timeout` without the start.
  void start(std::chrono::milliseconds timeout = START_TIMEOUT);
  // Once: stops the server and waits up to `timeout` for its thread.
  void stop(std::chrono::milliseconds timeout = STOP_TIMEOUT);

  int port() const noexcept { return port_; }
  std::string base_url() const;
  // The page with the bootstrap token; `app_frame` adds "frame=app" for a
  // frameless window.
  std::string ui_url(bool app_frame = true) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_;
  std::string host_;
  std::string bootstrap_token_;
  std::function<void()> starter_;
  std::jthread thread_;
  bool stopped_ = false;
};

// Started on `preferred`; a dead start is retried on the next free port, up
// to `attempts` times.
std::unique_ptr<EmbeddedServer> start_embedded_server(int preferred, const SupervisorOptions& options = {},
                                                      int attempts = EMBEDDED_START_ATTEMPTS);

struct SchedulerOptions {
  std::string host = LOOPBACK_HOST;
  std::chrono::milliseconds first_delay{2500};
  std::chrono::milliseconds min_interval{30000};
  std::chrono::milliseconds poll_interval{1000};
  std::function<void()> on_sync_finished;
  SettingsSource settings;  // default: config::get_settings
};

// Triggers a sync of the embedded service after the first delay, then every
// max(min_interval, fetch.interval) after the previous job ended, and calls
// `on_sync_finished` when a job it started has succeeded or failed.
class SyncScheduler {
 public:
  SyncScheduler(int port, SchedulerOptions options = {});
  ~SyncScheduler();
  SyncScheduler(const SyncScheduler&) = delete;
  SyncScheduler& operator=(const SyncScheduler&) = delete;
  void start();
  void stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::jthread thread_;
  bool started_ = false;
};

// What the shell runs: a joined service (no server, no scheduler), or an
// embedded one with its scheduler. Stopping ends the scheduler, then the
// server.
struct LocalService {
  ServerDecision decision;
  std::unique_ptr<EmbeddedServer> server;
  std::unique_ptr<SyncScheduler> scheduler;
  void stop();
  ~LocalService() { stop(); }
};

std::unique_ptr<LocalService> start_local_service(int preferred, const SupervisorOptions& options = {},
                                                  SchedulerOptions scheduler = {});

}  // namespace brevant::desktop
