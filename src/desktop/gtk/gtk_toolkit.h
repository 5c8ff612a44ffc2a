#pragma once
// The window toolkit on GTK 3 with WebKitGTK 4.1. WebKitGTK delivers script
// messages and every callback on the GTK main loop's thread; posting goes
// through GLib idle sources, which run first in first out. A terminate or
// interrupt signal becomes a quit request, so it takes the shell's orderly
// way out.
#include <atomic>
#include <memory>
#include <thread>

#include "desktop/window_toolkit.h"

namespace brevant::desktop::gtk {

class GtkToolkit : public WindowToolkit {
 public:
  GtkToolkit();
  ~GtkToolkit() override;

  bool load() override;
  std::string load_problem() const override;
  void allow_downloads() override;
  bool create_window(const WindowOptions& options) override;
  bool has_window() override;
  bool supports_frameless() const override;
  void on_page_started(std::function<void(const std::string& url)> handler) override;
  void on_page_loaded(std::function<void()> handler) override;
  void on_page_failed(std::function<void(const std::string& url, const std::string& error)> handler) override;
  void on_page_abandoned(std::function<void(const std::string& url)> handler) override;
  void on_script_message(std::function<void(const std::string& body)> handler) override;
  void on_quit_request(std::function<void()> handler) override;
  void run(std::function<void()> start_hook) override;
  bool post(std::function<void()> work) override;
  bool on_main_thread() override;
  bool load_url(const std::string& url) override;
  bool load_html(const std::string& html) override;
  void evaluate(const std::string& script, ScriptDone done) override;
  void cookies(CookiesDone done) override;
  std::optional<std::filesystem::path> choose_folder(const std::optional<std::filesystem::path>& start) override;
  bool set_menu_bar(const std::vector<RenderedMenu>& menus, std::function<void(int tag)> on_invoke) override;
  bool begin_window_drag() override;
  bool restore_frame(const std::string& name) override;
  bool save_frame(const std::string& name) override;
  bool destroy_windows() override;
  void stop_loop() override;
  bool alert(const std::string& title, const std::string& message) override;

  // Main thread. The value of a script's last expression as text (nothing
  // on failure); for checks from outside the page.
  void evaluate_text(const std::string& script, std::function<void(std::optional<std::string>)> done);
  // Main thread. Activates the first menu item labelled `label`, exactly as
  // a click would; false when there is none.
  bool activate_menu_item(const std::string& label);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevant::desktop::gtk
