#pragma once
// `mcp`: runs the MCP stdio server for an agent that starts it as a child.
namespace CLI {
class App;
}

namespace brevant::cli {

void add_mcp_command(CLI::App& root);

}  // namespace brevant::cli
