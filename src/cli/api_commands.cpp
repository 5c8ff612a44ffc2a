/*
 * Adds the `api serve`, `desktop` and `ui` subcommands to the CLI11 root app. Each registering
 * function binds options to a heap-allocated argument struct, and the callback that CLI11 runs
 * after parsing reads the values from there. The two service commands share one resolve step that
 * fills gaps from the settings, then print the address and hand over to api::serve. `desktop`
 * passes its values on unresolved to the shell, while its `config` subcommands show, save or clear
 * the stored remote server.
 */
#include "cli/api_commands.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>

#include "api/launcher.h"
#include "cli/command_error.h"
#include "cli/console.h"
#include "core/config/settings.h"
#include "desktop/remote.h"
#include "desktop/shell.h"
#include "desktop/window_toolkit.h"
#include "utils/error.h"
#include "utils/unicode.h"

namespace brevant::cli {

namespace {

// Bound by both `api serve` and `ui`, but only `ui` registers a flag for no_open, so it stays
// false for `api serve`.
struct ServeArgs {
  std::string host;
  int port = 0;
  bool no_open = false;
};

// Host and port from the options, else the settings (an empty host or port 0
// counts as not given).
api::ServeOptions resolve_serve_options(const ServeArgs& args) {
  const auto settings = config::get_settings();
  api::ServeOptions options;
  options.host = args.host.empty() ? settings->api.host : args.host;
  // Host and port fall back independently: `--port 9000` alone gives port 9000 on the configured
  // host. The port is set on both branches, which is why callers may dereference options.port
  // without a check.
  options.port = args.port != 0 ? args.port : static_cast<int>(settings->api.port);
  return options;
}

// Port options: 0 (or none) reads the setting; anything else outside the
// TCP range is a usage error rather than a port taken modulo 65536.
const CLI::Range kPortRange(0, 65535);

// Port 0 and empty strings mean "not given" here too, but these values go to the shell as they
// are, without resolve_serve_options.
struct DesktopArgs {
  int port = 0;
  std::string remote;
  std::string token;
  bool allow_http = false;
};

}  // namespace

void add_api_commands(CLI::App& root) {
  CLI::App* api = root.add_subcommand("api", "给本地工作台及 CLI/MCP 客户端使用的 JSON API");
  api->require_subcommand(1);
  CLI::App* serve = api->add_subcommand("serve", "启动 JSON API 与本地 Web 服务");
  // The options hold references into this struct and the callback runs after this function has
  // returned, so the struct must live on the heap. The callback's copy of the pointer keeps it
  // alive.
  auto args = std::make_shared<ServeArgs>();
  serve->add_option("--host", args->host, "监听地址（默认读取 BREVANT_API_HOST）");
  serve->add_option("--port", args->port, "监听端口（默认读取 BREVANT_API_PORT）")->check(kPortRange);
  serve->callback([args] {
    run_command([&] {
      const api::ServeOptions options = resolve_serve_options(*args);
      Console& console = Console::standard();
      console.line("启动 brevant 本地服务: http://" + options.host + ":" + std::to_string(*options.port), Style::cyan);
      console.line("接口: /app/, /api/v1, /api/v2, /health", Style::dim);
      api::serve(options, std::cout);
    });
  });
}

namespace {

// The first four characters, then the length; the token itself is never shown.
std::string masked_token(const std::string& token) {
  // An empty token gets its own wording; a 40-character one starting with "abcd" reads
  // "abcd…(40位)".
  if (token.empty()) return "未保存";
  return unicode::truncate(token, 4) + "…(" + std::to_string(unicode::code_point_count(token)) + "位)";
}

void show_desktop_config() {
  Console& out = Console::standard();
  // Local mode has no record of its own: the absence of a saved remote configuration is what means
  // local.
  const auto saved = desktop::load_remote_config();
  if (!saved) {
    out.line("当前默认模式：本地（内嵌服务/本机客户端）", Style::cyan);
    return;
  }
  out.line("当前默认模式：远程", Style::cyan);
  out.line("  服务器：" + saved->base_url);
  out.line("  token：" + masked_token(saved->token));
  if (!saved->saved_at.empty()) out.line("  保存于：" + saved->saved_at);
}

struct RemoteArgs {
  std::string base_url;
  std::string token;
  bool allow_http = false;
};

void add_desktop_config_commands(CLI::App& desktop) {
  CLI::App* config = desktop.add_subcommand("config", "查看/设置桌面应用的默认部署模式（本机 ~/.brevant/desktop.json）");
  // Zero subcommands must be allowed, or a bare `desktop config` would be a usage error and never
  // reach the callback below that shows the current mode.
  config->require_subcommand(0, 1);
  CLI::App* show = config->add_subcommand("show", "显示当前默认模式与远程配置（token 脱敏）");
  show->callback([] { show_desktop_config(); });

  auto remote_args = std::make_shared<RemoteArgs>();
  CLI::App* remote = config->add_subcommand(
      "remote",
      "把远程服务器设为默认模式（保存到 ~/.brevant/desktop.json，0600）\n\n"
      "BASE_URL 是服务器的 https 地址；TOKEN 是服务器的 BREVANT_API_TOKEN。"
      "不保存 token 时每次启动都需在页面登录（会话有效 12 小时）。");
  remote->add_option("BASE_URL", remote_args->base_url, "远程服务器地址")->required();
  remote->add_option("TOKEN", remote_args->token, "远程服务器的 API token");
  remote->add_flag("--allow-http", remote_args->allow_http,
                   "允许非回环 http 明文地址（内网无 TLS 部署，令牌/cookie 明文传输风险自担）；"
                   "http://127.0.0.1 等 SSH 隧道地址无需此开关");
  remote->callback([remote_args] {
    Console& out = Console::standard();
    // Declared outside the try block so that the success lines can use it while only the save
    // itself is covered by the catch. A ValueError becomes one red line and exit status 1; other
    // exceptions pass through.
    std::filesystem::path path;
    try {
      path = desktop::save_remote_config(remote_args->base_url, remote_args->token, remote_args->allow_http);
    } catch (const ValueError& e) {
      out.error_line(e.what(), Style::red);
      throw CommandExit(1);
    }
    out.line("已保存远程模式 → " + path.string(), Style::green);
    out.line("启动 `brevant desktop` 即连接该服务器；`brevant desktop config local` 切回本地");
  });

  CLI::App* local = config->add_subcommand("local", "清除远程配置，回到本地模式");
  local->callback([] {
    Console& out = Console::standard();
    // Both outcomes end normally, so running `config local` twice is harmless; the result only
    // selects the message.
    if (desktop::clear_remote_config()) {
      out.line("已清除远程配置，桌面应用回到本地模式", Style::green);
    } else {
      out.line("本就是本地模式（无远程配置）", Style::dim);
    }
  });
  // CLI11 runs a parent's callback even when one of its subcommands was given. Without the check,
  // `config show` would print the configuration twice and `config remote` would print it in
  // addition to its own message.
  config->callback([config] {
    if (config->get_subcommands().empty()) show_desktop_config();
  });
}

}  // namespace

void add_desktop_command(CLI::App& root) {
  CLI::App* desktop = root.add_subcommand("desktop", "macOS 桌面应用：不带子命令即启动。");
  desktop->footer(
      "模式选择顺序：一次性 --remote 参数，其次 `desktop config remote` 保存的远程模式，最后本地模式"
      "（内嵌服务或本机既有服务的客户端）。");
  auto args = std::make_shared<DesktopArgs>();
  desktop->add_option("--port", args->port, "首选端口（本地模式；默认读取 BREVANT_API_PORT，被占用时自动降级）")
      ->check(kPortRange);
  desktop->add_option("--remote", args->remote, "一次性远程会话：云端服务器地址（https://…，不保存）");
  desktop->add_option("--token", args->token, "远程服务器的 API token（配合 --remote；省略则页面手动登录）");
  desktop->add_flag("--allow-http", args->allow_http,
                    "配合 --remote：允许非回环 http 明文地址（内网无 TLS 部署，令牌/cookie 明文传输风险自担）；"
                    "http://127.0.0.1 等 SSH 隧道地址无需此开关");
  add_desktop_config_commands(*desktop);
  desktop->callback([desktop, args] {
    // Only without a subcommand: `desktop config ...` never opens a window.
    if (!desktop->get_subcommands().empty()) return;
    // The shell needs this platform's window toolkit; where there is none
    // the interface is reached with `brevant ui` in the browser.
    auto toolkit = desktop::platform_window_toolkit();
    if (!toolkit) {
      Console::standard().error_line("桌面应用当前仅支持 macOS", Style::red);
      throw CommandExit(1);
    }
    desktop::ShellOptions options;
    options.port = args->port;
    options.remote_url = args->remote;
    options.remote_token = args->token;
    options.remote_allow_http = args->allow_http;
    desktop::ShellEnvironment environment;
    // The environment gets a plain pointer, so the local `toolkit` that owns the window toolkit
    // has to stay in scope until run_shell has returned.
    environment.toolkit = toolkit.get();
    desktop::ShellOutcome outcome = desktop::run_shell(options, std::move(environment));
    // An exit status from the shell leaves by exception, so end_after_shell is reached only when
    // the outcome carries none.
    if (outcome.exit_status) throw CommandExit(*outcome.exit_status);
    desktop::end_after_shell();
  });
}

void add_ui_command(CLI::App& root) {
  CLI::App* ui = root.add_subcommand("ui", "启动本地邮件工作台。");
  auto args = std::make_shared<ServeArgs>();
  ui->add_option("--host", args->host, "监听地址（默认读取 BREVANT_API_HOST）");
  ui->add_option("--port", args->port, "监听端口（默认读取 BREVANT_API_PORT）")->check(kPortRange);
  ui->add_flag("--no-open", args->no_open, "不自动打开浏览器");
  ui->callback([args] {
    run_command([&] {
      api::ServeOptions options = resolve_serve_options(*args);
      // The option is negative and the field positive, hence the inversion: without `--no-open`
      // this is true. `api serve` does not touch the field and keeps its default.
      options.open_browser = !args->no_open;
      Console::standard().line(
          "启动 brevant 邮件工作台: http://" + options.host + ":" + std::to_string(*options.port) + "/app/",
          Style::cyan);
      api::serve(options, std::cout);
    });
  });
}

}  // namespace brevant::cli
