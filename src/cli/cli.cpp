#include "cli/cli.h"

#include <CLI/CLI.hpp>

#include <iostream>

#include "cli/api_commands.h"
#include "cli/command_error.h"
#include "cli/console.h"
#include "cli/mcp_command.h"
#include "utils/error.h"
#include "utils/version.h"

namespace brevant::cli {

void run_command(const std::function<void()>& body) {
  try {
    body();
  } catch (const CommandExit&) {
    throw;
  } catch (const Error& e) {
    Console::standard().error_line("Error: " + e.message());
    throw CommandExit(1);
  } catch (const std::exception& e) {
    Console::standard().error_line(std::string("Error: ") + e.what());
    throw CommandExit(1);
  }
}

int run(int argc, char** argv) {
  CLI::App app{"brevant - 隐私优先的本地邮件档案与发送系统\n\n"
               "单写服务 `brevant ui` 启动后，CLI archive 命令与 daemon 均为其 HTTP 客户端。",
               "brevant"};
  app.set_version_flag("--version", std::string(PRODUCT_NAME) + ", version " + VERSION);
  add_api_commands(app);
  add_ui_command(app);
  add_mcp_command(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  } catch (const CommandExit& e) {
    return e.status();
  }
  if (argc <= 1) std::cout << app.help();
  return 0;
}

}  // namespace brevant::cli
