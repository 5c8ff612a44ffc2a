#include "desktop/shell.h"

#include <fcntl.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "core/config/env_file.h"
#include "core/config/settings.h"
#include "core/notifiers/macos_native.h"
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
  std::unique_ptr<NativeMenu> menu;      // main thread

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

  void watch_ui_load(const std::string& ui_url) {
    const auto timeout = env.watchdog_timeout;
    const double seconds = std::chrono::duration<double>(timeout).count();
    if (bridge->page_load().wait_for(timeout)) return;
    if (!toolkit.has_window()) return;
    logger()->warn("界面 {}s 未完成首次加载（导航挂起？），重载自愈: {}", seconds, without_query(ui_url));
    auto self = shared_from_this();
    if (!toolkit.post([self, ui_url] {
          if (!self->toolkit.load_url(ui_url)) logger()->error("界面重载失败，窗口可能保持空白（退出重开可恢复）");
        })) {
      logger()->error("界面重载失败，窗口可能保持空白（退出重开可恢复）");
      return;
    }
    if (bridge->page_load().wait_for(timeout)) {
      logger()->info("界面重载后完成加载");
    } else {
      logger()->error("界面重载后 {}s 仍未加载，窗口可能保持空白；请退出 brevant 后重新打开", seconds);
    }
  }

  void start_ui_load_watchdog(const std::string& ui_url) {
    if (!toolkit.has_window()) return;
    try {
      auto self = shared_from_this();
      tasks::spawn_thread("ui-load-watchdog", [self, ui_url](std::stop_token) { self->watch_ui_load(ui_url); })
          .detach();
    } catch (const std::exception&) {
      logger()->warn("界面加载看门狗启动失败");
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

  // A failed navigation leaves no page of the service: the waiting state
  // comes back and the window says what failed, with a retry.
  void show_load_failure(const std::string& url, const std::string& error, bool remote) {
    logger()->warn("界面加载失败（{}）: {}", without_query(url), error);
    bridge->page_failed();
    const std::string page = load_failure_page(url, error, home_url, remote);
    auto self = shared_from_this();
    // Posted: not from inside the toolkit's own failure callback.
    if (!toolkit.post([self, page] { self->toolkit.load_html(page); })) logger()->warn("错误页显示失败");
  }

  void after_gui_start(const std::string& ui_url, bool remote) {
    install_graceful_terminate();
    auto self = shared_from_this();
    if (remote) {
      if (!toolkit.post([self] { self->restore_window_frame(); })) logger()->warn("窗口 frame 恢复不可用");
      return;
    }
    setup_native_notifications();
    start_ui_load_watchdog(ui_url);
    bool posted = true;
    if (deps) posted = toolkit.post([self] { self->install_native_menu(); });
    posted = posted && toolkit.post([self] { self->restore_window_frame(); });
    if (!posted) logger()->warn("窗口按钮调整不可用");
  }
};

ShellOutcome exit_with(int status) { return ShellOutcome{status}; }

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
      toolkit.alert("brevant", e.what());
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
      logger()->error(TOOLKIT_MISSING);
      toolkit.alert("brevant", TOOLKIT_MISSING);
      return exit_with(1);
    }
    toolkit.allow_downloads();
    WindowOptions window;
    window.url = remote_app_url(remote->base_url, remote->allow_plain_http);
    shell->home_url = window.url;
    if (!toolkit.create_window(window)) throw RuntimeError("未能创建桌面窗口");
    const std::string token = remote->token;
    const std::string origin = url_origin(remote->base_url);
    auto bridge = shell->bridge;
    toolkit.on_page_loaded([bridge, token, origin] {
      bridge->page_load().set();
      if (!token.empty()) bridge->evaluate(session_login_js(token, origin), "远程会话自检注入失败");
    });
    std::weak_ptr<Shell> failing = shell;
    toolkit.on_page_failed([failing](const std::string& url, const std::string& error) {
      if (auto s = failing.lock()) s->show_load_failure(url, error, true);
    });
    toolkit.run([shell] { shell->after_gui_start("", true); });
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
      logger()->error(TOKEN_ALERT);
      toolkit.alert("brevant", TOKEN_ALERT);
      return exit_with(1);
    }
    base_url = std::string("http://") + LOOPBACK_HOST + ":" + std::to_string(decision.port);
    ui_url = base_url + (frameless ? "/app/?frame=app" : "/app/");
    logger()->info("客户端模式：连接既有服务 {}", base_url);
  } else {
    // The port bound, which a retry after the scan may have moved again.
    if (backend.port() != preferred) {
      logger()->warn("首选端口 {} 不可用（被非 brevant 进程占用或实例身份不符），内嵌服务改用 {}", preferred,
                     backend.port());
    }
    base_url = backend.base_url();
    ui_url = backend.ui_url(frameless);
    logger()->info("内嵌服务已启动: {}（定时同步周期 {}s）", base_url, settings->fetch.interval);
  }

  if (!toolkit.load()) {
    logger()->error(TOOLKIT_MISSING);
    toolkit.alert("brevant", TOOLKIT_MISSING);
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
  window.frameless = frameless;
  window.script_handler = BRIDGE_HANDLER;
  if (!toolkit.create_window(window)) {
    cleanup.run();
    throw RuntimeError("未能创建桌面窗口");
  }
  toolkit.on_script_message([bridge](const std::string& body) { bridge->handle_message(body); });
  toolkit.on_page_loaded([bridge] { bridge->page_loaded(); });
  {
    std::weak_ptr<Shell> failing = shell;
    toolkit.on_page_failed([failing](const std::string& url, const std::string& error) {
      if (auto s = failing.lock()) s->show_load_failure(url, error, false);
    });
  }

  shell->deps = MenuDependencies{data_root, log_file, base_url};
  bridge->set_menu_dependencies(shell->deps);
  std::weak_ptr<Shell> weak = shell;
  bridge->set_menu_rebuilder([weak](const MergedLabels& merged) {
    if (auto s = weak.lock()) s->rebuild_menu_with_labels(merged);
  });

  toolkit.run([shell, ui_url] { shell->after_gui_start(ui_url, false); });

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
