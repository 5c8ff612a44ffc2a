#pragma once
// The MCP stdio channel: one JSON-RPC 2.0 object per line in UTF-8, read from
// one descriptor and answered on another. The reading thread answers
// initialize, ping and tools/list itself; every tools/call runs on a worker of
// its own, so a call that takes minutes never holds up a ping. Answers are
// written whole, one line each, under one mutex. Nothing but protocol lines
// is ever written to the output descriptor.
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

namespace brevant::mcp_server {

// Protocol versions we speak, oldest first; an initialize naming another one
// is answered with the last.
inline constexpr const char* kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// Longest request line taken in; a longer one is answered as a parse error
// and its bytes are dropped up to the next line break.
inline constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;
// Longest line written: well under what common clients read in one line
// (the official SDK's 10 MiB). A tool result past it is answered as a tool
// error naming the limit.
inline constexpr std::size_t kMaxAnswerLineBytes = 8 * 1024 * 1024;
// A result is sent as JSON text, and also as structured content while its
// text is at most this long; a larger one travels once, as text only.
inline constexpr std::size_t kStructuredCopyMaxBytes = 1024 * 1024;

// A failure a tool body raises to be returned to the agent as it stands.
class ToolError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* type_name() const noexcept override { return "ToolError"; }
};

enum class ArgType { string, integer, boolean, string_array, object };

// One argument: without a default it is required; `nullable` admits null (and
// an optional argument has the default null).
struct ToolArg {
  std::string name;
  ArgType type;
  bool nullable = false;
  std::optional<json::Json> default_value;
};

// A tool: its arguments arrive checked against `args`, defaults filled in.
// The body returns the result object; a brevant::Error it raises becomes the
// call's error result with that error's text.
struct Tool {
  std::string name;
  std::string description;
  std::vector<ToolArg> args;
  std::function<json::Json(const json::Json& arguments, std::stop_token stop)> call;
};

// The JSON schema the agent sees for a tool's arguments.
json::Json input_schema(const std::vector<ToolArg>& args);

struct ServerIdentity {
  std::string name;
  std::string title;
  std::string version;
  std::string instructions;
};

// Serves until end of input (or a read error) on `in_fd`, then returns once
// every call received has been answered. Calls still running are told to
// stop as soon as `out_fd` can no longer be written (the agent is gone), and
// a stop request ends a service call in flight at once.
void serve_stdio(int in_fd, int out_fd, std::vector<Tool> tools, ServerIdentity identity);

}  // namespace brevant::mcp_server
