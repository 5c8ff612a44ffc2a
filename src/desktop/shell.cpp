#include "desktop/shell.h"

#include <fcntl.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <mutex>

#include "core/config/env_file.h"
#include "core/config/settings.h"
#include "core/notifiers/macos_native.h"
#include "desktop/internal/url.h"
#include "desktop/menu.h"
#include "desktop/remote.h"
#include "desktop/window_toolkit.h"
#include "outbound/html_escape.h"
#include "utils/error.h"
#include "utils/log.h"
#include "utils/tasks.h"

namespace brevant::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

auto logger() { return log::get("brevant.desktop"); }

constexpr const char* TOKEN_ALERT =
    "端口上已有 brevant 服务在运行，且该服务启用了 API 访问令牌，桌面窗口无法自动登录。"
    "请使用已打开的窗口，或在浏览器中通过令牌访问该服务。";
constexpr const char* TOOLKIT_MISSING = "桌面窗口依赖未安装：请安装桌面窗口组件后重试。";

class SupervisedBackend final : public LocalBackend {
 public:
  explicit SupervisedBackend(std::unique_ptr<LocalService> service) : service_(std::move(service)) {}
  ServerDecision decision() const override { return service_->decision; }
  int port() const override { return service_->server ? service_->server->port() : service_->decision.port; }
  std::string base_url() const override {
    if (service_->server) return service_->server->base_url();
    return std::string("http://") + LOOPBACK_HOST + ":" + std::to_string(service_->decision.port);
  }
  std::string ui_url(bool app_frame) const override {
    if (service_->server) return service_->server->ui_url(app_frame);
    return base_url() + (app_frame ? "/app/?frame=app" : "/app/");
  }
  void stop_scheduler() override {
    if (!service_->scheduler) return;
    service_->scheduler->stop(5s);
    logger()->info("定时同步已停止");
  }
  void stop_server() override {
    if (!service_->server) return;
    service_->server->stop(STOP_TIMEOUT);
    logger()->info("内嵌服务已停止");
  }

 private:
  std::unique_ptr<LocalService> service_;
};

LocalStarter default_local_starter(SettingsSource settings) {
  return [settings](int preferred, std::function<void()> on_sync_finished, const fs::path&) {
    SupervisorOptions options;
    options.settings = settings;
    SchedulerOptions scheduler;
    scheduler.on_sync_finished = std::move(on_sync_finished);
    return std::make_unique<SupervisedBackend>(start_local_service(preferred, options, std::move(scheduler)));
  };
}

// Stops what runs locally once, scheduler before server, whichever way the
// shell leaves.
class Cleanup {
 public:
  void adopt(std::unique_ptr<LocalBackend> backend) { backend_ = std::move(backend); }
  LocalBackend* get() const { return backend_.get(); }
  void run() noexcept {
    if (!backend_) return;
    auto backend = std::move(backend_);
    try {
      backend->stop_scheduler();
    } catch (const std::exception& e) {
      logger()->warn("停止定时同步失败: {}", e.what());
    }
    try {
      backend->stop_server();
    } catch (const std::exception& e) {
      logger()->warn("停止内嵌服务失败: {}", e.what());
    }
  }
  ~Cleanup() { run(); }

 private:
  std::unique_ptr<LocalBackend> backend_;
};

std::string without_query(const std::string& url) { return url.substr(0, url.find('?')); }

constexpr const char* kEngineBlockedText = "是浏览器引擎按 WHATWG Fetch 标准禁止连接的端口";

// Why a navigation to `url` cannot work whatever the server does; "" when
// nothing in the address itself stops it.
std::string address_problem(const std::string& url) {
  auto parsed = detail::parse_url(url);
  if (!parsed || !parsed->port) return "";
  if (!engine_blocks_port(*parsed->port)) return "";
  return "端口 " + std::to_string(*parsed->port) + " " + kEngineBlockedText + "，窗口无法打开这个地址；请让服务改用其他端口";
}

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return fmt::format("{:.1f}", static_cast<double>(d.count()) / 1000.0);
}

// Where the page of the window stands, for the watchdog: a navigation in
// flight (since when, to where), a page loaded, or the failure page shown.
// Every change counts up the generation.
class PageWatch {
 public:
  enum class State { loading, loaded, failed };

  void started(const std::string& url) {
    std::lock_guard lock(mu_);
    if (state_ != State::loading) before_ = state_;
    state_ = State::loading;
    url_ = url;
    since_ = std::chrono::steady_clock::now();
    changed();
  }
  void loaded() { settle(State::loaded); }
  void failed() { settle(State::failed); }
  // The navigation to `url` ended without a page: the one before stays.
  void abandoned(const std::string& url) {
    std::lock_guard lock(mu_);
    if (state_ != State::loading || url != url_) return;
    state_ = before_;
    changed();
  }

  std::mutex& mutex() { return mu_; }
  // Under the lock.
  State state() const { return state_; }
  std::uint64_t generation() const { return generation_; }
  const std::string& url() const { return url_; }
  std::chrono::steady_clock::time_point since() const { return since_; }
  // Under the lock: until the generation is no longer `seen`, `until` or a
  // stop; whether it changed.
  bool wait(std::unique_lock<std::mutex>& lock, std::stop_token stop, std::uint64_t seen,
            std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
    auto moved = [&] { return generation_ != seen; };
    if (until) return cv_.wait_until(lock, stop, *until, moved);
    return cv_.wait(lock, stop, moved);
  }

 private:
  void settle(State state) {
    std::lock_guard lock(mu_);
    state_ = state;
    changed();
  }
  void changed() {
    ++generation_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  State state_ = State::loading;
  State before_ = State::failed;
  std::uint64_t generation_ = 0;
  std::string url_;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

// What the window shows when a navigation failed: the address that failed
// (without its query, which may hold the bootstrap token), the reason, and a
// link back to the window's own page (`home`), whatever address failed.
std::string load_failure_page(const std::string& url, const std::string& error, const std::string& home,
                              bool remote) {
  const char* hint = remote ? "请确认服务器在线、地址正确，网络或 SSH 隧道可用，然后重试。"
                            : "本机服务暂未响应；稍后会自动重试，也可以立即重试。";
  return "<!doctype html><html lang=\"zh\"><head><meta charset=\"utf-8\"><title>brevant</title><style>"
         "body{font-family:system-ui,sans-serif;max-width:36em;margin:15vh auto;padding:0 1.5em;color:#222}"
         "h1{font-size:1.3em}code{word-break:break-all}"
         "a#retry{display:inline-block;margin-top:1em;padding:.5em 1.4em;border-radius:6px;background:#2563eb;"
         "color:#fff;text-decoration:none}</style></head><body><h1>无法打开 brevant 界面</h1>"
         "<p>地址：<code>" + outbound::html_escape(without_query(url)) + "</code></p>"
         "<p>原因：" + outbound::html_escape(error) + "</p><p>" + hint + "</p>"
         "<a id=\"retry\" href=\"" + outbound::html_escape(home) + "\">重试</a></body></html>";
}

// Everything the shell's own threads and the window callbacks share.
struct Shell : std::enable_shared_from_this<Shell> {
  WindowToolkit& toolkit;
  ShellEnvironment env;
  std::shared_ptr<DesktopBridge> bridge;
  std::optional<MenuDependencies> deps;  // written before the loop only
  std::string home_url;                  // the window's page; written before the loop only
  bool remote = false;                   // written before the loop only
  int service_port = 0;                  // local mode: where the service answers; before the loop only
  std::unique_ptr<NativeMenu> menu;      // main thread
  PageWatch page;

  Shell(WindowToolkit& t, ShellEnvironment e) : toolkit(t), env(std::move(e)) {}

  void open_in_finder(const fs::path& path) {
    if (!env.start_process(open_command(path))) logger()->warn("打开路径失败: {}", path.string());
  }
  void open_url(const std::string& url) {
#if defined(__APPLE__)
    std::vector<std::string> argv{"open", url};
#else
    std::vector<std::string> argv{"xdg-open", url};
#endif
    if (!env.start_process(argv)) logger()->warn("打开网址失败: {}", url);
  }

  ShellActions shell_actions() {
    ShellActions actions;
    if (!deps) return actions;
    // Weak: the menu that holds these belongs to the shell itself.
    std::weak_ptr<Shell> weak = shared_from_this();
    const MenuDependencies d = *deps;
    actions["py:open_data_dir"] = [weak, d] {
      if (auto self = weak.lock()) self->open_in_finder(d.data_root);
    };
    actions["py:open_log_file"] = [weak, d] {
      if (auto self = weak.lock()) self->open_in_finder(d.log_file);
    };
    actions["py:open_in_browser"] = [weak, d] {
      if (auto self = weak.lock()) self->open_url(d.base_url + "/app/");
    };
    actions["py:open_website"] = [weak] {
      if (auto self = weak.lock()) self->open_url(WEBSITE_URL);
    };
    return actions;
  }

  void install_menu(const std::map<std::string, std::string>& labels) {
    if (!menu) menu = std::make_unique<NativeMenu>(toolkit);
    auto b = bridge;
    menu->install(labels, shell_actions(), [b](const std::string& js) { b->evaluate(js, "菜单动作注入失败"); });
  }

  void install_native_menu() { install_menu(merge_labels(nullptr).labels); }

  void rebuild_menu_with_labels(const MergedLabels& merged) {
    if (!merged.missing.empty()) {
      std::string names;
      for (std::size_t i = 0; i < merged.missing.size() && i < 8; ++i) names += (i ? ", " : "") + merged.missing[i];
      logger()->warn("菜单文案推送缺键，回退兜底语言: {}", names);
    }
    install_menu(merged.labels);
  }

  void graceful_terminate() {
    logger()->info("收到退出请求，改走优雅退出路径");
    if (!toolkit.save_frame(WINDOW_FRAME_AUTOSAVE_NAME)) logger()->warn("保存窗口几何失败");
    if (!toolkit.destroy_windows()) {
      logger()->warn("销毁窗口失败，直接停止 run loop");
      toolkit.stop_loop();
    }
  }

  void restore_window_frame() {
    if (toolkit.restore_frame(WINDOW_FRAME_AUTOSAVE_NAME)) {
      logger()->info("窗口几何记忆已启用（{}）", WINDOW_FRAME_AUTOSAVE_NAME);
    } else {
      logger()->warn("启用窗口几何记忆失败，窗口回到默认大小位置");
    }
  }

  void setup_native_notifications() {
    try {
      auto native = env.notifications;
      if (!native || !native->available()) {
        logger()->info("非 bundle 运行：通知保持 osascript（脚本编辑器署名）");
        return;
      }
      auto b = bridge;
      native->set_click_handler(
          [b](std::int64_t id, std::optional<std::string> account) { b->open_mail_from_notification(id, account); });
      native->install_delegate();
      native->request_authorization_async();
      logger()->info("原生通知已启用（UserNotifications，署名 brevant）");
    } catch (const std::exception&) {
      logger()->warn("原生通知初始化失败，回退 osascript");
    }
  }

  // Under the page lock, released meanwhile: posts `action` to the main
  // thread, where it runs only if the page has not moved on from `seen`,
  // then waits for the page to move on. False when nothing could be posted.
  template <typename Action>
  bool act_unless_moved(std::unique_lock<std::mutex>& lock, std::stop_token stop, std::uint64_t seen, Action action) {
    lock.unlock();
    auto self = shared_from_this();
    const bool posted = toolkit.post([self, seen, action] {
      {
        std::lock_guard still(self->page.mutex());
        if (self->page.generation() != seen) return;
      }
      action(*self);
    });
    lock.lock();
    if (posted) page.wait(lock, stop, seen);
    return posted;
  }

  // The window's first navigation has started; the toolkit reports every
  // later one. A failed navigation, or one that neither loads nor fails in
  // time, gets the failure page; in local mode the failure page says it
  // retries, and so it does: it asks the service after a pause (doubling up
  // to five times the first) and loads the interface as soon as it answers.
  void watch_pages(std::stop_token stop) {
    const auto timeout = remote ? env.remote_load_timeout : env.watchdog_timeout;
    const auto longest = env.retry_pause * 5;
    auto pause = env.retry_pause;
    std::unique_lock lock(page.mutex());
    while (!stop.stop_requested()) {
      const std::uint64_t seen = page.generation();
      switch (page.state()) {
        case PageWatch::State::loading: {
          const auto deadline = page.since() + timeout;
          if (std::chrono::steady_clock::now() < deadline) {
            page.wait(lock, stop, seen, deadline);
            break;
          }
          const std::string url = page.url();
          const std::string reason = seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(timeout)) +
                                     " 秒内页面既没有加载完成也没有失败：服务没有回应";
          if (!act_unless_moved(lock, stop, seen, [url, reason](Shell& s) { s.show_load_failure(url, reason); })) {
            return;
          }
          break;
        }
        case PageWatch::State::failed: {
          if (remote) {
            page.wait(lock, stop, seen);
            break;
          }
          if (page.wait(lock, stop, seen, std::chrono::steady_clock::now() + pause)) break;
          if (stop.stop_requested()) return;
          lock.unlock();
          const bool answers = env.probe_service(service_port);
          lock.lock();
          if (page.generation() != seen) break;
          pause = std::min(pause * 2, longest);
          if (!answers) break;
          logger()->info("本机服务已响应，重新载入界面");
          if (!act_unless_moved(lock, stop, seen, [](Shell& s) {
                s.page.started(s.home_url);
                if (!s.toolkit.load_url(s.home_url)) logger()->error("界面重新载入失败");
              })) {
            return;
          }
          break;
        }
        case PageWatch::State::loaded:
          pause = env.retry_pause;
          page.wait(lock, stop, seen);
          break;
      }
    }
  }

  // The page watch's handlers, on the toolkit.
  void watch_navigations() {
    std::weak_ptr<Shell> weak = shared_from_this();
    toolkit.on_page_started([weak](const std::string& url) {
      if (auto s = weak.lock()) s->page.started(url);
    });
    toolkit.on_page_abandoned([weak](const std::string& url) {
      if (auto s = weak.lock()) s->page.abandoned(url);
    });
    toolkit.on_page_failed([weak](const std::string& url, const std::string& error) {
      if (auto s = weak.lock()) s->show_load_failure(url, error);
    });
  }

  std::jthread start_page_watchdog() {
    try {
      auto self = shared_from_this();
      return tasks::spawn_thread("ui-load-watchdog", [self](std::stop_token stop) { self->watch_pages(stop); });
    } catch (const std::exception&) {
      logger()->warn("界面加载看门狗启动失败");
      return {};
    }
  }

  void install_graceful_terminate() {
    auto self = shared_from_this();
    if (!toolkit.post([self] {
          self->toolkit.on_quit_request([self] { self->graceful_terminate(); });
          logger()->info("优雅退出代理已安装");
        })) {
      logger()->warn("优雅退出代理不可用，Quit 保持默认行为");
    }
  }

  // Main thread. A failed navigation leaves no page of the service: the
  // waiting state comes back and the window says what failed, with a retry.
  void show_load_failure(const std::string& url, const std::string& error) {
    std::string reason = error;
    if (const std::string problem = address_problem(url); !problem.empty()) reason += "（" + problem + "）";
    logger()->warn("界面加载失败（{}）: {}", without_query(url), reason);
    bridge->page_failed();
    page.failed();
    const std::string html = load_failure_page(url, reason, home_url, remote);
    auto self = shared_from_this();
    // Posted: not from inside the toolkit's own failure callback.
    if (!toolkit.post([self, html] { self->toolkit.load_html(html); })) logger()->warn("错误页显示失败");
  }

  void after_gui_start() {
    install_graceful_terminate();
    auto self = shared_from_this();
    if (remote) {
      if (!toolkit.post([self] { self->restore_window_frame(); })) logger()->warn("窗口 frame 恢复不可用");
      return;
    }
    setup_native_notifications();
    bool posted = true;
    if (deps) posted = toolkit.post([self] { self->install_native_menu(); });
    posted = posted && toolkit.post([self] { self->restore_window_frame(); });
    if (!posted) logger()->warn("窗口按钮调整不可用");
  }
};

ShellOutcome exit_with(int status) { return ShellOutcome{status}; }

// A message that ends the shell: logged once, then shown in a dialog, or
// (when none can be shown and standard error is no terminal, which the log
// already reaches) written to standard error.
void tell_fatal(WindowToolkit& toolkit, std::ostream& err, const std::string& message) {
  logger()->error(message);
  if (!toolkit.alert("brevant", message) && !::isatty(STDERR_FILENO)) err << message << "\n";
}

// Why the toolkit cannot open a window here.
std::string toolkit_problem(const WindowToolkit& toolkit) {
  std::string problem = toolkit.load_problem();
  return problem.empty() ? TOOLKIT_MISSING : problem;
}

}  // namespace

fs::path configure_logging() {
  const fs::path folder = config::user_state_dir() / "logs";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  const fs::path file = folder / "desktop.log";
  // Created private before the sink opens it, so it is never readable by
  // others, not even for a moment.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  auto sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  sinks->add_sink(server_file_log_sink(file));
  if (::isatty(STDERR_FILENO)) {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_pattern("%Y-%m-%d %H:%M:%S,%e %l %n %v");
    sinks->add_sink(err);
  }
  log::set_sink(sinks);
  log::set_level("info");
  ::chmod(file.c_str(), 0600);
  return file;
}

std::unique_ptr<WindowToolkit> platform_window_toolkit() { return nullptr; }

ShellOutcome run_shell(const ShellOptions& options, ShellEnvironment environment) {
  std::ostream& err = environment.error_stream ? *environment.error_stream : std::cerr;
  if (!environment.toolkit) {
    err << "桌面应用当前仅支持 macOS。\n";
    return exit_with(1);
  }
  WindowToolkit& toolkit = *environment.toolkit;
  if (!environment.settings) environment.settings = [] { return config::get_settings(); };
  if (!environment.start_process) environment.start_process = default_process_starter();
  if (!environment.start_local) environment.start_local = default_local_starter(environment.settings);
  if (!environment.notifications) environment.notifications = notifiers::native_notification_bridge();
  if (!environment.probe_service) environment.probe_service = [](int port) { return probe_brevant(port).has_value(); };

  const fs::path log_file = configure_logging();

  // ---- mode ----
  std::optional<RemoteDesktopConfig> remote;
  if (!options.remote_url.empty()) {
    try {
      RemoteDesktopConfig config;
      config.base_url = normalize_base_url(options.remote_url, options.remote_allow_http);
      std::string token = options.remote_token;
      const auto first = token.find_first_not_of(" \t\r\n\f\v");
      token = first == std::string::npos ? "" : token.substr(first, token.find_last_not_of(" \t\r\n\f\v") - first + 1);
      config.token = token;
      config.allow_plain_http = options.remote_allow_http;
      remote = config;
    } catch (const ValueError& e) {
      if (!toolkit.alert("brevant", e.what())) err << e.what() << "\n";
      return exit_with(1);
    }
  } else {
    remote = load_remote_config();
  }

  auto shell = std::make_shared<Shell>(toolkit, std::move(environment));
  shell->bridge = std::make_shared<DesktopBridge>(toolkit, shell->env.start_process);
  if (shell->env.on_bridge) shell->env.on_bridge(shell->bridge);

  if (remote) {
    logger()->info("远程模式：连接 {}", remote->base_url);
    if (!toolkit.load()) {
      tell_fatal(toolkit, err, toolkit_problem(toolkit));
      return exit_with(1);
    }
    toolkit.allow_downloads();
    WindowOptions window;
    window.url = remote_app_url(remote->base_url, remote->allow_plain_http);
    shell->home_url = window.url;
    shell->remote = true;
    shell->page.started(window.url);
    if (!toolkit.create_window(window)) throw RuntimeError("未能创建桌面窗口");
    const std::string token = remote->token;
    const std::string origin = url_origin(remote->base_url);
    auto bridge = shell->bridge;
    std::weak_ptr<Shell> weak = shell;
    toolkit.on_page_loaded([weak, bridge, token, origin] {
      if (auto s = weak.lock()) s->page.loaded();
      bridge->page_load().set();
      if (!token.empty()) bridge->evaluate(session_login_js(token, origin), "远程会话自检注入失败");
    });
    shell->watch_navigations();
    std::jthread watchdog = shell->start_page_watchdog();
    toolkit.run([shell] { shell->after_gui_start(); });
    watchdog = {};
    logger()->info("桌面应用退出（远程模式）");
    return {};
  }

  // ---- local ----
  std::shared_ptr<const config::Settings> settings = shell->env.settings();
  const int preferred = options.port > 0 ? options.port : static_cast<int>(settings->api.port);
  Cleanup cleanup;
  auto bridge = shell->bridge;
  cleanup.adopt(shell->env.start_local(preferred, [bridge] { bridge->notify_sync_finished(); }, log_file));
  LocalBackend& backend = *cleanup.get();
  const ServerDecision decision = backend.decision();
  // The page is told "frame=app" only when the window really is frameless;
  // a window that keeps its frame would show the page's title strip empty.
  const bool frameless = toolkit.supports_frameless();
  std::string base_url, ui_url;
  if (decision.mode == ServerDecision::Mode::client) {
    if (decision.remote_requires_token) {
      tell_fatal(toolkit, err, TOKEN_ALERT);
      return exit_with(1);
    }
    base_url = std::string("http://") + LOOPBACK_HOST + ":" + std::to_string(decision.port);
    ui_url = base_url + (frameless ? "/app/?frame=app" : "/app/");
    logger()->info("客户端模式：连接既有服务 {}", base_url);
  } else {
    // The port bound, which a retry after the scan may have moved again.
    if (decision.preferred_blocked) {
      logger()->warn("首选端口 {} {}，内嵌服务改用 {}", preferred, kEngineBlockedText, backend.port());
    } else if (backend.port() != preferred) {
      logger()->warn("首选端口 {} 不可用（被非 brevant 进程占用或实例身份不符），内嵌服务改用 {}{}", preferred,
                     backend.port(), decision.holder.empty() ? "" : "；占用者: " + decision.holder);
    }
    base_url = backend.base_url();
    ui_url = backend.ui_url(frameless);
    logger()->info("内嵌服务已启动: {}（定时同步周期 {}s）", base_url, settings->fetch.interval);
  }

  if (!toolkit.load()) {
    tell_fatal(toolkit, err, toolkit_problem(toolkit));
    cleanup.run();
    return exit_with(1);
  }
  toolkit.allow_downloads();

  fs::path data_root;
  try {
    data_root = settings->archive.root_resolved();
  } catch (const std::exception&) {
    data_root = expand_user("~/.brevant-v2");
  }

  WindowOptions window;
  window.url = ui_url;
  shell->home_url = ui_url;
  shell->service_port = decision.mode == ServerDecision::Mode::client ? decision.port : backend.port();
  shell->page.started(ui_url);
  window.frameless = frameless;
  window.script_handler = BRIDGE_HANDLER;
  if (!toolkit.create_window(window)) {
    cleanup.run();
    throw RuntimeError("未能创建桌面窗口");
  }
  toolkit.on_script_message([bridge](const std::string& body) { bridge->handle_message(body); });
  {
    std::weak_ptr<Shell> weak = shell;
    toolkit.on_page_loaded([weak, bridge] {
      if (auto s = weak.lock()) s->page.loaded();
      bridge->page_loaded();
    });
  }
  shell->watch_navigations();

  shell->deps = MenuDependencies{data_root, log_file, base_url};
  bridge->set_menu_dependencies(shell->deps);
  std::weak_ptr<Shell> weak = shell;
  bridge->set_menu_rebuilder([weak](const MergedLabels& merged) {
    if (auto s = weak.lock()) s->rebuild_menu_with_labels(merged);
  });

  std::jthread watchdog = shell->start_page_watchdog();
  toolkit.run([shell] { shell->after_gui_start(); });
  watchdog = {};

  cleanup.run();
  logger()->info("桌面应用退出");
  return {};
}

void end_after_shell() {
  log::flush();
  std::cout.flush();
  std::cerr.flush();
  ::_exit(0);
}

}  // namespace brevant::desktop
