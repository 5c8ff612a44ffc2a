/*
 * Starts the service and keeps the calling thread in the server loop until a stop signal ends it.
 * serve() checks the port and the bind address first, then builds the application around a fresh
 * bootstrap token, binds the server and may start a thread that opens the browser. While the
 * server runs, a signal travels from the handler through a pipe to a watcher thread, which calls
 * the server's stop(). The pipe is process-wide state, so only one SignalWatch may exist at a
 * time.
 */
#include "api/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include "api/app.h"
#include "api/auth.h"
#include "api/server.h"
#include "app/archive_runtime.h"
#include "core/config/settings.h"
#include "utils/crypto.h"
#include "utils/error.h"
#include "utils/log.h"
#include "utils/tasks.h"
#include "utils/unicode.h"

extern char** environ;

namespace brevant::api {

namespace {

// Signals reach the service through a pipe: the handler only writes one byte.
int g_signal_pipe[2] = {-1, -1};

// Runs between any two instructions of the interrupted thread, so it keeps to write(), which is
// async-signal-safe, and puts errno back for the code it interrupted.
extern "C" void on_stop_signal(int) {
  const int saved = errno;
  if (g_signal_pipe[1] >= 0) {
    const char byte = 1;
    (void)!::write(g_signal_pipe[1], &byte, 1);
  }
  errno = saved;
}

class SignalWatch {
 public:
  explicit SignalWatch(HttpServer& server) {
    // The pipe exists before the handlers are installed, so no signal finds it missing.
    // Non-blocking ends keep the handler from hanging on a full pipe; a lost byte does not matter,
    // as one is enough to stop.
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw_os_error("pipe", errno);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
    watcher_ = tasks::spawn_thread("brevant-signals", [this, &server](std::stop_token stop) {
      pollfd fd{g_signal_pipe[0], POLLIN, 0};
      while (!stop.stop_requested()) {
        // The timeout lets the loop notice a stop request within about 200 ms even when no signal
        // comes.
        const int ready = ::poll(&fd, 1, 200);
        if (ready > 0) {
          char byte = 0;
          if (::read(g_signal_pipe[0], &byte, 1) == 1 && !stop.stop_requested()) {
            log::get("api")->info("stop signal received, shutting down");
            server.stop();
            return;
          }
        }
      }
    });
  }
  // The order matters: the watcher is joined before its pipe closes, and the former handlers
  // return before the descriptors go, so no late signal writes to a closed or reused number.
  ~SignalWatch() {
    watcher_.request_stop();
    if (watcher_.joinable()) watcher_.join();
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::jthread watcher_;
};

void open_in_browser(const std::string& url) {
  // An argument list, never a shell: the address cannot become a command.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    log::get("api")->warn("无法打开浏览器（xdg-open 不可用）");
    return;
  }
  // Waits for the child so that it leaves no zombie; its exit status is ignored.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

void check_bind_allowed(std::string_view host, std::string_view token) {
  if (is_loopback_host(host)) return;
  if (token.empty()) throw ValueError("绑定非本机地址前必须设置 BREVANT_API_TOKEN");
  // Counts code points, not bytes: a token of 11 three-byte characters counts as 11, though it
  // fills 33 bytes.
  const std::size_t length = unicode::code_point_count(token);
  if (length < MIN_REMOTE_TOKEN_LENGTH) {
    throw ValueError("绑定非本机地址时 BREVANT_API_TOKEN 至少需要 " + std::to_string(MIN_REMOTE_TOKEN_LENGTH) +
                     " 个字符（当前 " + std::to_string(length) +
                     " 个），弱 token 可被局域网暴力猜出；请生成至少 32 字节的随机 URL 安全 token，例如 "
                     "openssl rand -base64 48 | tr '+/' '-_' | tr -d '='");
  }
}

std::string display_host(std::string_view host) {
  // A wildcard address means every interface and is not one a browser can be sent to.
  if (host == "::" || host == "0.0.0.0") return "127.0.0.1";
  return std::string(host);
}

std::string build_ui_url(std::string_view host, int port, std::string_view bootstrap_token) {
  return "http://" + display_host(host) + ":" + std::to_string(port) + "/app/?bootstrap=" + std::string(bootstrap_token);
}

void serve(const ServeOptions& options, std::ostream& out) {
  const auto settings = config::get_settings();
  log::set_level(settings->log_level);
  // A port given in the options wins over the setting, and an explicit 0 is refused below instead
  // of asking for a free port.
  const int port = options.port.value_or(static_cast<int>(settings->api.port));
  // The socket layer would take the number modulo 65536.
  if (port < 1 || port > 65535) throw ValueError("端口必须在 1-65535 之间: " + std::to_string(port));
  check_bind_allowed(options.host, settings->api.token);

  const std::string bootstrap_token = crypto::base64url_encode(crypto::random_bytes(32));
  AppOptions app_options;
  app_options.bootstrap_token = bootstrap_token;
  app_options.bind_host = options.host;
  // The first requests after a start do not wait for the walk over every
  // blob file.
  app_options.runtime_factory = [](std::shared_ptr<const config::Settings> runtime_settings) {
    app::RuntimeOptions runtime_options;
    runtime_options.sweep_unpublished_after_start = true;
    return std::make_shared<app::ArchiveRuntime>(std::move(runtime_settings), std::move(runtime_options));
  };
  std::unique_ptr<App> app = create_app(std::move(app_options));

  ServerOptions server_options;
  server_options.host = options.host;
  server_options.port = port;
  HttpServer server(*app, server_options);
  const int bound = server.bind();

  const std::string base = "http://" + display_host(options.host) + ":" + std::to_string(bound);
  out << "brevant local server listening on " << base << std::endl;

  std::jthread browser;
  if (options.open_browser) {
    const std::string url = build_ui_url(options.host, bound, bootstrap_token);
    // Prints the address without its query, because url carries the bootstrap token.
    out << "opening " << base << "/app/" << std::endl;
    browser = tasks::spawn_thread("brevant-browser", [url](std::stop_token stop) {
      // Waits 800 ms in 20 ms steps, giving the server time to start answering while a stop can
      // still cancel the launch.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
      while (std::chrono::steady_clock::now() < deadline) {
        if (stop.stop_requested()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      open_in_browser(url);
    });
  }

  {
    // The inner scope restores the former signal handlers before app->stop(), so a second signal
    // during that shutdown gets its earlier treatment. Signals are watched before app->start(),
    // which covers a stop asked for during the start.
    SignalWatch signals(server);
    app->start();
    server.run();
  }
  app->stop();
}

}  // namespace brevant::api
