#include "cli/mcp_command.h"

#include <CLI/CLI.hpp>

#include "cli/command_error.h"
#include "mcp_server/server.h"

namespace brevant::cli {

void add_mcp_command(CLI::App& root) {
  CLI::App* mcp = root.add_subcommand(
      "mcp",
      "启动 MCP 工具面（stdio，供 Claude Code/Cursor 等 agent 拉起）。\n\n"
      "单写服务必须已在运行（`brevant ui` 或 `brevant api serve`）；设 BREVANT_MCP_AUTO_SPAWN=1 时，"
      "服务未运行会被自动拉起。");
  mcp->callback([] { throw CommandExit(mcp_server::run_mcp_server()); });
}

}  // namespace brevant::cli
