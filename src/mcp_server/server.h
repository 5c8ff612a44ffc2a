#pragma once
// The MCP tool server process: applies the tools whitelist, probes the local
// service (starting it when auto-spawn is on), then serves MCP on standard
// input and output until the agent closes it. Diagnostics go to standard
// error only, as "[brevant-mcp] " and the text.
#include <cstddef>
#include <string>

namespace brevant::mcp_server {

// Most requests the tool calls have in flight to the service at once; the
// rest wait their turn. Well below the service's 64 connections per peer
// address, which the web page and scripts on 127.0.0.1 share with us.
inline constexpr std::size_t kMaxServiceConnections = 16;

// The process's exit status: 0 at end of input, 2 when the whitelist matches
// no tool (nothing is served then) or the settings do not load.
int run_mcp_server();

// Writes one diagnostic line to standard error.
void diagnostic(const std::string& message);

}  // namespace brevant::mcp_server
