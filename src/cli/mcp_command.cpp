/*
 * Registers the `mcp` subcommand with its help footer; running it starts no server but prints one
 * red error line and throws CommandExit(2), which carries the exit code out of the callback.
 */
#include "cli/mcp_command.h"

#include <CLI/CLI.hpp>

#include "cli/command_error.h"
#include "cli/console.h"

namespace brevant::cli {

void add_mcp_command(CLI::App& root) {
  CLI::App* mcp = root.add_subcommand("mcp", "启动 MCP 工具面（stdio，供 Claude Code/Cursor 等 agent 拉起）。");
  mcp->footer("需先运行单写服务（`brevant ui` 或 `brevant api serve`）；设置 BREVANT_MCP_AUTO_SPAWN=1 时，服务未运行会自动拉起。");
  mcp->callback([] {
    Console::standard().error_line("MCP 服务组件缺失：当前安装不包含 MCP 工具服务器，请改用包含 MCP 组件的 brevant 安装包。",
                                   Style::red);
    throw CommandExit(2);
  });
}

}  // namespace brevant::cli
