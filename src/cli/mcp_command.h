#pragma once
// `mcp`: the MCP stdio tool server for AI agents. Until the MCP server
// library is part of this build the command says the component is missing
// and exits 2; wiring it means calling its run_server here.
namespace CLI {
class App;
}

namespace brevant::cli {

void add_mcp_command(CLI::App& root);

}  // namespace brevant::cli
