#pragma once
// A window toolkit that records what the shell asks of it. Its loop runs
// posted work on the thread that calls run() (or on a thread of its own with
// start_loop_thread()) until the window is destroyed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "desktop/window_toolkit.h"

namespace brevant::desktop::test {

class FakeToolkit : public WindowToolkit {
 public:
  // Set by the test before use.
  bool loadable = true;
  std::string problem;  // what load_problem answers
  bool alerts_shown = true;
  bool window_possible = true;
  std::atomic<bool> evaluations_succeed{true};
  bool auto_load = true;  // the page "loads" as soon as the loop runs
  bool menu_possible = true;
  bool frameless_possible = true;  // as on macOS; GTK keeps the frame
  std::optional<std::filesystem::path> folder_answer;
  std::vector<Cookie> cookie_jar;
  // Runs on the loop thread once the loop has started.
  std::function<void(FakeToolkit&)> scenario;

  ~FakeToolkit() override { stop_loop_thread(); }

  bool load() override { return loadable && (accepting_ = true); }
  std::string load_problem() const override { return problem; }
  void allow_downloads() override { downloads = true; }
  bool create_window(const WindowOptions& options) override {
    if (!window_possible) return false;
    window = options;
    loads.push_back(options.url);
    window_alive_ = true;
    return true;
  }
  bool has_window() override { return window_alive_; }
  bool supports_frameless() const override { return frameless_possible; }
  void on_page_started(std::function<void(const std::string&)> handler) override { page_started = std::move(handler); }
  void on_page_loaded(std::function<void()> handler) override { page_loaded = std::move(handler); }
  void on_page_failed(std::function<void(const std::string&, const std::string&)> handler) override {
    page_failed = std::move(handler);
  }
  void on_page_abandoned(std::function<void(const std::string&)> handler) override {
    page_abandoned = std::move(handler);
  }
  void on_script_message(std::function<void(const std::string&)> handler) override {
    script_message = std::move(handler);
  }
  void on_quit_request(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    quit_request = std::move(handler);
    cv_.notify_all();
  }

  void run(std::function<void()> start_hook) override {
    main_ = std::this_thread::get_id();
    std::thread hook;
    if (start_hook) hook = std::thread(start_hook);
    if (auto_load) post([this] {
      if (page_loaded) page_loaded();
    });
    if (scenario) post([this] { scenario(*this); });
    loop();
    accepting_ = false;
    // The hook never waits for the loop; joined, it cannot outlive the
    // test process's static objects (the loggers) when the window closes
    // at once.
    if (hook.joinable()) hook.join();
  }
  bool post(std::function<void()> work) override {
    if (!accepting_) return false;
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
    cv_.notify_all();
    return true;
  }
  bool on_main_thread() override { return std::this_thread::get_id() == main_; }
  bool load_url(const std::string& url) override {
    std::lock_guard lock(mu_);
    loads.push_back(url);
    cv_.notify_all();
    return true;
  }
  bool load_html(const std::string& html) override {
    std::lock_guard lock(mu_);
    pages.push_back(html);
    cv_.notify_all();
    return true;
  }
  void evaluate(const std::string& script, ScriptDone done) override {
    // The outcome is the one set when the script was taken: a test that
    // changes it after seeing the script counted must not change this one.
    bool ok = false;
    {
      std::lock_guard lock(mu_);
      scripts.push_back(script);
      ok = evaluations_succeed.load();
      cv_.notify_all();
    }
    if (done) done(ok, ok ? "" : "refused");
  }
  void cookies(CookiesDone done) override { done(cookie_jar); }
  std::optional<std::filesystem::path> choose_folder(const std::optional<std::filesystem::path>& start) override {
    folder_starts.push_back(start);
    return folder_answer;
  }
  bool set_menu_bar(const std::vector<RenderedMenu>& menus, std::function<void(int)> on_invoke) override {
    if (!menu_possible) return false;
    std::lock_guard lock(mu_);
    menu = menus;
    invoke = std::move(on_invoke);
    ++menu_installs;
    cv_.notify_all();
    return true;
  }
  bool begin_window_drag() override { return ++drags > 0; }
  bool restore_frame(const std::string&) override { return true; }
  bool save_frame(const std::string& name) override {
    saved_frames.push_back(name);
    return true;
  }
  bool destroy_windows() override {
    window_alive_ = false;
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
    return true;
  }
  void stop_loop() override { destroy_windows(); }
  bool alert(const std::string& title, const std::string& message) override {
    alerts.push_back(title + ": " + message);
    return alerts_shown;
  }

  // The loop on a thread of its own, for tests that call the bridge directly.
  void start_loop_thread() {
    accepting_ = true;
    window_alive_ = true;
    loop_thread_ = std::thread([this] {
      main_ = std::this_thread::get_id();
      loop();
    });
  }
  void stop_loop_thread() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      cv_.notify_all();
    }
    if (loop_thread_.joinable()) loop_thread_.join();
  }

  // Waits until `ready` holds (checked under the lock) or 10 s pass.
  template <class Pred>
  bool wait_until(Pred ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ready(); });
  }
  std::vector<std::string> scripts_copy() {
    std::lock_guard lock(mu_);
    return scripts;
  }

  WindowOptions window;
  bool downloads = false;
  std::vector<std::string> loads;
  std::vector<std::string> pages;  // the shell's own pages, by load_html
  std::vector<std::string> scripts;
  std::vector<std::string> alerts;
  std::vector<std::string> saved_frames;
  std::vector<std::optional<std::filesystem::path>> folder_starts;
  std::vector<RenderedMenu> menu;
  std::function<void(int)> invoke;
  int menu_installs = 0;
  std::atomic<int> drags{0};
  std::function<void(const std::string&)> page_started;
  std::function<void()> page_loaded;
  std::function<void(const std::string&, const std::string&)> page_failed;
  std::function<void(const std::string&)> page_abandoned;
  std::function<void(const std::string&)> script_message;
  std::function<void()> quit_request;

 private:
  void loop() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  std::atomic<bool> accepting_{false};
  std::atomic<bool> window_alive_{false};
  std::thread::id main_;
  std::thread loop_thread_;
};

}  // namespace brevant::desktop::test
