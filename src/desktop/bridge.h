#pragma once
// The seam between the desktop window's page and the shell in the local
// modes. The page posts bridge calls ({method, args}) to the script handler
// "brevant"; the toolkit delivers them on the main thread, and each is
// handed to a worker thread of its own. Calls return nothing: every answer
// goes back as the page event "brevant-bridge-result". The shell talks to
// the page only through plain scripts that dispatch a window event or set
// the location hash, built here from fixed names; the only variable parts
// are integers, JSON with non-ASCII escaped, or percent-encoded text.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/menu.h"
#include "utils/json.h"

namespace brevant::desktop {

class WindowToolkit;

inline constexpr const char* BRIDGE_HANDLER = "brevant";
inline constexpr const char* SYNC_FINISHED_EVENT = "archive-sync-finished";
inline constexpr const char* BRIDGE_RESULT_EVENT = "brevant-bridge-result";

// `window.dispatchEvent(new Event('<name>'));` for a name of letters,
// digits, "-" and "_" (ValueError otherwise).
std::string event_script(std::string_view name);
// A CustomEvent whose detail is `detail` as JSON with non-ASCII escaped.
std::string custom_event_script(std::string_view name, const json::Json& detail);
// The three statements of a notification deep link: "archive-account-selected"
// with {account} (null when empty), the hash "#/archive?id=<id>&acct=<enc>",
// then "archive-deep-linked".
std::string deep_link_script(std::int64_t artifact_id, const std::string& account);

// Starts a command from an argument list and does not wait for it; false
// when it could not be started.
using ProcessStarter = std::function<bool(const std::vector<std::string>& argv)>;
// posix_spawnp with standard streams on /dev/null; the child is reaped on a
// background thread.
ProcessStarter default_process_starter();

// What the platform's file manager gets: `open_command` opens a folder or
// file (the menu's data folder and log file); `reveal_command` shows a path.
// Only a plain folder (a directory that is no symbolic link and no
// application bundle) is opened as such; anything else is shown selected in
// its folder, never opened, so an application cannot be launched this way.
std::vector<std::string> open_command(const std::filesystem::path& path);
std::vector<std::string> reveal_command(const std::filesystem::path& path);
bool is_plain_folder(const std::filesystem::path& path);

// "~" or "~/..." with the home folder.
std::filesystem::path expand_user(std::string_view path);

// The process-wide values the menu and the bridge read, set once before the
// window loop starts (never in remote mode).
struct MenuDependencies {
  std::filesystem::path data_root;
  std::filesystem::path log_file;
  std::string base_url;
};

// Whether the page has finished a navigation, for the watchdog and the
// pending deep link; a failed navigation takes it back.
class PageLoadState {
 public:
  void set();
  void clear();
  bool is_set() const;
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool loaded_ = false;
};

class DesktopBridge : public std::enable_shared_from_this<DesktopBridge> {
 public:
  DesktopBridge(WindowToolkit& toolkit, ProcessStarter starter = default_process_starter());

  // Set by the shell before the loop starts. `rebuild_menu` runs on the
  // main thread with the merged labels.
  void set_menu_dependencies(std::optional<MenuDependencies> deps);
  std::optional<MenuDependencies> menu_dependencies() const;
  void set_menu_rebuilder(std::function<void(const MergedLabels&)> rebuild_menu);

  // Main thread: parses one script message and runs the call on a worker.
  void handle_message(const std::string& body);
  // The call itself, on the calling (worker) thread; unknown methods and
  // bad messages are logged and dropped.
  void dispatch(const std::string& method, const json::Json& args);

  void begin_window_drag();
  void apply_menu_labels(const std::string& lang, const json::Json& labels);
  void pick_directory(const json::Json& request_id, const std::string& start_directory);
  void reveal_directory(const json::Json& request_id, const std::string& path);
  void reveal_path(const json::Json& request_id, const std::string& path);
  void save_attachments(const json::Json& request_id, const std::string& directory, const json::Json& items);

  // Script channel into the page: posted to the main thread, never blocks.
  void evaluate(const std::string& script, const std::string& context,
                std::function<void(bool ok)> completion = {});
  void emit_bridge_event(const json::Json& payload);
  void notify_sync_finished();

  // Notification clicks: the newest undelivered one is kept until a page
  // that has loaded takes it.
  void open_mail_from_notification(std::int64_t artifact_id, std::optional<std::string> account);
  void deliver_pending_notification();
  struct Pending {
    std::int64_t artifact_id;
    std::string account;
    bool operator==(const Pending&) const = default;
  };
  std::optional<Pending> pending_notification() const;

  PageLoadState& page_load() { return page_load_; }
  // Main thread, after each finished navigation.
  void page_loaded();
  // Main thread, after a failed one: what is shown now is no page of the
  // service, so a click waiting for delivery waits for the next load.
  void page_failed();

 private:
  WindowToolkit& toolkit_;
  ProcessStarter starter_;
  PageLoadState page_load_;
  mutable std::mutex mu_;
  std::optional<MenuDependencies> deps_;
  std::function<void(const MergedLabels&)> rebuild_menu_;
  std::optional<Pending> pending_;  // under mu_
  bool delivering_ = false;          // under mu_: one deep link in flight at a time
};

}  // namespace brevant::desktop
