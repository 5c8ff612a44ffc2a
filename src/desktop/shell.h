#pragma once
// The desktop shell: one native window on the web interface of the local
// service. It picks its mode (a remote server, a running service of this
// archive, or a service embedded in this process), writes its own log,
// opens the window through the window toolkit with the native menu and the
// page bridge, watches every page load (a page that neither loads nor fails
// in time gets the failure page; in local mode the failure page retries by
// itself once the service answers), turns every quit request into a
// window close, and on every way out stops the sync scheduler (at most 5 s)
// and then the embedded service (at most 7 s), whose shutdown closes the
// archive runtime. Everything here but the start hook, the watchdog and the
// bridge calls runs on the main thread, the one that calls run_shell.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "desktop/bridge.h"
#include "desktop/supervisor.h"

namespace brevant::notifiers {
class NativeNotificationBridge;
}

namespace brevant::desktop {

class WindowToolkit;

inline constexpr std::chrono::seconds UI_LOAD_WATCHDOG_TIMEOUT{10};
inline constexpr std::chrono::seconds REMOTE_LOAD_TIMEOUT{30};
// The failure page of local mode asks the service whether it answers after
// this pause, doubling each time up to five times it.
inline constexpr std::chrono::seconds LOAD_RETRY_PAUSE{1};
inline constexpr const char* WINDOW_FRAME_AUTOSAVE_NAME = "BrevantMainWindow";
inline constexpr std::uint64_t LOG_MAX_BYTES = 5242880;
inline constexpr int LOG_BACKUP_COUNT = 2;

struct ShellOptions {
  int port = 0;  // 0: the api port setting
  std::string remote_url;
  std::string remote_token;
  bool remote_allow_http = false;
};

// What the shell runs locally: a joined service or an embedded one with its
// scheduler. The stops are called once each, scheduler first.
class LocalBackend {
 public:
  virtual ~LocalBackend() = default;
  virtual ServerDecision decision() const = 0;
  // The port served: the decision's, or the one an embedded server bound
  // after a retry.
  virtual int port() const = 0;
  virtual std::string base_url() const = 0;
  // The page; `app_frame` marks it for a frameless window ("frame=app").
  virtual std::string ui_url(bool app_frame) const = 0;
  virtual void stop_scheduler() = 0;
  virtual void stop_server() = 0;
};

using LocalStarter = std::function<std::unique_ptr<LocalBackend>(
    int preferred, std::function<void()> on_sync_finished, const std::filesystem::path& log_file)>;

struct ShellEnvironment {
  // Nothing: this platform has no desktop shell.
  WindowToolkit* toolkit = nullptr;
  SettingsSource settings;  // default: config::get_settings
  LocalStarter start_local;  // default: the supervisor's local service
  ProcessStarter start_process;  // default: default_process_starter()
  std::shared_ptr<notifiers::NativeNotificationBridge> notifications;  // default: the native one
  // How long a navigation of the page may take, locally and remotely.
  std::chrono::milliseconds watchdog_timeout = UI_LOAD_WATCHDOG_TIMEOUT;
  std::chrono::milliseconds remote_load_timeout = REMOTE_LOAD_TIMEOUT;
  std::chrono::milliseconds retry_pause = LOAD_RETRY_PAUSE;
  // Whether a brevant service answers on the port; default: probe_brevant.
  std::function<bool(int port)> probe_service;
  std::ostream* error_stream = nullptr;  // default: std::cerr
  // Sees the bridge once it exists (tests).
  std::function<void(const std::shared_ptr<DesktopBridge>&)> on_bridge;
};

// Nothing when the shell returned normally (the caller then ends the
// process at once); a status when it asked to end with one of its own.
struct ShellOutcome {
  std::optional<int> exit_status;
};

// The whole shell. Errors that end it (the embedded service could not
// start, no window) are thrown after the cleanup has run.
ShellOutcome run_shell(const ShellOptions& options, ShellEnvironment environment);

// Ends the process after the shell returned without a status of its own: the
// logs and standard streams flushed, then `_exit`, because detached threads
// (bridge calls, a stop that timed out) may still run and static destructors
// must not run under them.
[[noreturn]] void end_after_shell();

// The log folder (0700) and desktop.log (0600) in the per-user state
// directory; every logger writes there (and to standard error when that is
// a terminal), rotating at 5 MiB with 2 copies. Returns the file's path.
std::filesystem::path configure_logging();

// The window toolkit of this platform's shell; nothing where there is none
// (everywhere but macOS, whose backend this build does not carry).
std::unique_ptr<WindowToolkit> platform_window_toolkit();

}  // namespace brevant::desktop
