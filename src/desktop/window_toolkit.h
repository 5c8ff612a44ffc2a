#pragma once
// The window toolkit the desktop shell draws with: one native window holding
// a web view, its menu bar, dialogs and the main-thread queue. The shell
// knows only this interface; a GTK/WebKitGTK backend lives in its own
// library, and the tests drive a fake.
//
// Threads: `post`, `on_main_thread`, `has_window` and `alert` may be called
// from any thread (the watchdog and the bridge calls ask whether the window
// is still there); everything else only on the main thread, the one that
// calls `run`.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/downloads.h"

namespace brevant::desktop {

struct WindowOptions {
  std::string title = "brevant";
  std::string url;
  int width = 1280;
  int height = 860;
  int min_width = 1000;
  int min_height = 640;
  // The page fills the window, title bar included, where the toolkit can
  // keep the window's buttons over it; a standard frame otherwise.
  bool frameless = false;
  // The name under which the page posts bridge calls; empty: no bridge.
  std::string script_handler;
};

// One entry of a rendered menu.
struct MenuEntry {
  enum class Kind { item, separator, services };
  Kind kind = Kind::item;
  std::string label;
  std::string key_equivalent;          // one character; empty for none
  std::vector<std::string> modifiers;  // "cmd", "shift", "alt", "ctrl"
  // A standard action of the platform ("copy:", "terminate:", ...) handled by
  // the toolkit itself; empty: the item reports `tag` to the menu callback.
  std::string standard_action;
  int tag = -1;
};

struct RenderedMenu {
  std::string title;
  bool window_menu = false;
  std::vector<MenuEntry> entries;
};

class WindowToolkit {
 public:
  using ScriptDone = std::function<void(bool ok, const std::string& error)>;
  using CookiesDone = std::function<void(std::optional<std::vector<Cookie>>)>;

  virtual ~WindowToolkit() = default;

  // Whether the toolkit can run in this process (its libraries, a display).
  virtual bool load() = 0;
  // After a failed load: what keeps it from running here, in the user's
  // words ("" when it cannot tell: its components are missing).
  virtual std::string load_problem() const = 0;
  // Downloads started by the page ask where to save each file.
  virtual void allow_downloads() = 0;
  // Before `run`. False when no window could be made.
  virtual bool create_window(const WindowOptions& options) = 0;
  // Any thread: whether the window still exists.
  virtual bool has_window() = 0;
  // Whether a frameless window keeps the window's buttons over the page
  // (WindowOptions::frameless); where it cannot, the window keeps its frame.
  virtual bool supports_frameless() const = 0;
  // Called on the main thread when a navigation of the page starts, with its
  // address; never for a page of the shell's own (`load_html`).
  virtual void on_page_started(std::function<void(const std::string& url)> handler) = 0;
  // Called on the main thread after each finished navigation of the page. A
  // navigation that failed, and a page of the shell's own, are never
  // reported here.
  virtual void on_page_loaded(std::function<void()> handler) = 0;
  // Called on the main thread when a navigation failed (the address, and why),
  // also when the web engine refused to make it (a port it blocks); not for
  // one replaced by another navigation or turned into a download. The
  // toolkit shows no error page of its own: the handler decides.
  virtual void on_page_failed(std::function<void(const std::string& url, const std::string& error)> handler) = 0;
  // Called on the main thread, with its address, when a started navigation
  // ended without a page and without a failure: replaced by another, or
  // turned into a download (the page shown before stays).
  virtual void on_page_abandoned(std::function<void(const std::string& url)> handler) = 0;
  // Called on the main thread with the JSON text of each script message.
  virtual void on_script_message(std::function<void(const std::string& body)> handler) = 0;
  // Called on the main thread for a quit request of the system or the
  // toolkit (a terminate signal, the application's quit action).
  virtual void on_quit_request(std::function<void()> handler) = 0;

  // Runs the window loop until the last window has been destroyed (or
  // `stop_loop`). `start_hook` runs once, on a thread of its own, when the
  // loop starts.
  virtual void run(std::function<void()> start_hook) = 0;
  // Queues work for the main thread, first in first out; false when the
  // loop can no longer take work.
  virtual bool post(std::function<void()> work) = 0;
  virtual bool on_main_thread() = 0;

  virtual bool load_url(const std::string& url) = 0;
  // Shows a page of the shell's own, from its HTML text; links in it
  // navigate like the page's own.
  virtual bool load_html(const std::string& html) = 0;
  // Evaluates plain statements in the page; never blocks; `done` runs later
  // on the main thread.
  virtual void evaluate(const std::string& script, ScriptDone done) = 0;
  // Every cookie of the web view's store, HttpOnly ones included; nothing
  // when they cannot be read.
  virtual void cookies(CookiesDone done) = 0;
  // A modal folder chooser that may create folders; nothing when cancelled.
  virtual std::optional<std::filesystem::path> choose_folder(
      const std::optional<std::filesystem::path>& start) = 0;
  // Replaces the whole menu bar; items without a standard action call
  // `on_invoke` with their tag.
  virtual bool set_menu_bar(const std::vector<RenderedMenu>& menus, std::function<void(int tag)> on_invoke) = 0;
  // Starts moving the window with the pointer whose button is down.
  virtual bool begin_window_drag() = 0;
  // The window's remembered geometry under `name`: restore (and keep saving
  // it from now on), or save now.
  virtual bool restore_frame(const std::string& name) = 0;
  virtual bool save_frame(const std::string& name) = 0;
  // Destroys every window, which ends `run` the normal way.
  virtual bool destroy_windows() = 0;
  virtual void stop_loop() = 0;

  // A modal message that also works before `run`; false when it could not
  // be shown (the caller logs it).
  virtual bool alert(const std::string& title, const std::string& message) = 0;
};

}  // namespace brevant::desktop
