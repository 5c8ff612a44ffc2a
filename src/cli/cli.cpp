/*
 * Builds the command tree, parses the arguments and turns the outcome into an exit status. CLI11
 * runs a chosen command's callback inside `parse`, so a command's failure surfaces there:
 * `run_command` prints it and raises CommandExit, which `run` catches and turns into the return
 * value. Parse errors take a separate path, through the usage formatter to status 2.
 */
#include "cli/cli.h"

#include <CLI/CLI.hpp>

#include <iostream>

#include "cli/api_commands.h"
#include "cli/archive_commands.h"
#include "cli/command_error.h"
#include "cli/console.h"
#include "cli/daemon_commands.h"
#include "cli/helpers.h"
#include "cli/mcp_command.h"
#include "cli/table.h"
#include "cli/update_commands.h"
#include "utils/error.h"
#include "utils/version.h"

namespace brevant::cli {

// The handlers go from specific to general. CommandExit and InputAborted both derive from
// std::exception, so the last handler placed first would swallow them and print a second "Error:"
// line.
void run_command(const std::function<void()>& body) {
  try {
    body();
  } catch (const CommandExit&) {
    throw;
  } catch (const InputAborted& e) {
    // Declined or interrupted: nothing was done.
    Console::standard().error_line(e.what());
    throw CommandExit(1);
  } catch (const clients::ArchiveApiError& e) {
    // The service's detail is data ({code, message, params} or a list of
    // refused fields), not text to print as it came.
    Console::standard().error_line("Error: " + service_error_text(e.detail()));
    throw CommandExit(1);
  } catch (const Error& e) {
    Console::standard().error_line("Error: " + e.message());
    throw CommandExit(1);
  } catch (const std::exception& e) {
    Console::standard().error_line(std::string("Error: ") + e.what());
    throw CommandExit(1);
  }
}

namespace {

// The innermost command the arguments named, whose usage a parse error shows.
const CLI::App* innermost(const CLI::App* app) {
  for (const CLI::App* sub : app->get_subcommands()) return innermost(sub);
  return app;
}

std::string usage_and_error(const CLI::App* app, const CLI::Error& e) {
  const CLI::App* command = innermost(app);
  std::string name = command->get_name();
  // Prepends one parent per step: "logs" becomes "daemon logs", then "brevant daemon logs".
  for (const CLI::App* parent = command->get_parent(); parent != nullptr; parent = parent->get_parent()) {
    name = parent->get_name() + " " + name;
  }
  const std::string usage = CLI::Formatter().make_usage(command, name);
  return usage + "Try '" + name + " --help' for help.\n\nError: " + e.what() + "\n";
}

}  // namespace

int run(int argc, char** argv) {
  ensure_utf8_ctype();
  CLI::App app{"brevant - 隐私优先的本地邮件档案与发送系统\n\n"
               "单写服务 `brevant ui` 启动后，CLI archive 命令与 daemon 均为其 HTTP 客户端。",
               "brevant"};
  app.set_version_flag("--version", std::string(PRODUCT_NAME) + ", version " + VERSION);
  // Zero subcommands are allowed so that a bare `brevant` parses and reaches the help printed at
  // the end.
  app.require_subcommand(0, 1);
  app.failure_message(usage_and_error);
  // Listed in alphabetical order by the help.
  add_api_commands(app);
  add_archive_commands(app);
  add_config_commands(app);
  add_daemon_commands(app);
  add_desktop_command(app);
  add_mcp_command(app);
  add_ui_command(app);
  add_update_commands(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Prints the usage text; CLI11's own error number is dropped in favour of 2. The help and
    // version requests derive from ParseError too, hence their earlier handlers.
    app.exit(e);
    return 2;
  } catch (const CommandExit& e) {
    return e.status();
  }
  if (argc <= 1) std::cout << app.help();
  return 0;
}

}  // namespace brevant::cli
