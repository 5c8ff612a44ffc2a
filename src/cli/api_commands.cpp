#include "cli/api_commands.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>

#include "api/launcher.h"
#include "cli/command_error.h"
#include "cli/console.h"
#include "core/config/settings.h"

namespace brevant::cli {

namespace {

struct ServeArgs {
  std::string host;
  int port = 0;
};

}  // namespace

void add_api_commands(CLI::App& root) {
  CLI::App* api = root.add_subcommand("api", "给本地工作台及 CLI/MCP 客户端使用的 JSON API");
  api->require_subcommand(1);
  CLI::App* serve = api->add_subcommand("serve", "启动 JSON API 与本地 Web 服务");
  auto args = std::make_shared<ServeArgs>();
  serve->add_option("--host", args->host, "监听地址（默认读取 BREVANT_API_HOST）");
  serve->add_option("--port", args->port, "监听端口（默认读取 BREVANT_API_PORT）");
  serve->callback([args] {
    run_command([&] {
      const auto settings = config::get_settings();
      const std::string host = args->host.empty() ? settings->api.host : args->host;
      const int port = args->port != 0 ? args->port : static_cast<int>(settings->api.port);
      Console& console = Console::standard();
      console.line("启动 brevant 本地服务: http://" + host + ":" + std::to_string(port), Style::cyan);
      console.line("接口: /app/, /api/v1, /api/v2, /health", Style::dim);
      api::ServeOptions options;
      options.host = host;
      options.port = port;
      api::serve(options, std::cout);
    });
  });
}

}  // namespace brevant::cli
