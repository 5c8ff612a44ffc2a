#include "mcp_server/server.h"

#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>

#include "core/config/env_file.h"
#include "core/config/settings.h"
#include "mcp_catalog/catalog.h"
#include "mcp_server/stdio_server.h"
#include "mcp_server/tools.h"
#include "utils/env.h"
#include "utils/version.h"

namespace brevant::mcp_server {

namespace {

std::mutex stderr_mutex;

// A whole number from the launch environment, or the default; anything else
// stops the server with a line saying which variable is wrong.
std::optional<std::int64_t> launch_number(const char* name, std::int64_t fallback) {
  auto value = env::get(name);
  if (!value || value->empty()) return fallback;
  std::int64_t number = 0;
  auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), number);
  if (ec != std::errc() || ptr != value->data() + value->size() || number <= 0) {
    diagnostic(std::string(name) + " 必须是正整数: " + *value);
    return std::nullopt;
  }
  return number;
}

std::string base_url(const config::Settings& settings) {
  auto base = env::get("BREVANT_MCP_API_BASE");
  if (base && !base->empty()) return *base;
  std::string host = settings.api.host;
  // A bare IPv6 address needs its brackets to form a URL.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(settings.api.port);
}

clients::ArchiveApiClient make_client(double timeout, std::optional<double> connect_timeout = std::nullopt) {
  auto settings = config::get_settings();
  clients::ApiClientOptions options;
  options.token = settings->api.token;
  options.timeout = timeout;
  options.connect_timeout = connect_timeout;
  return clients::ArchiveApiClient(base_url(*settings), options);
}

bool probe() {
  try {
    make_client(5, 2).get("/api/v1/bootstrap");
    return true;
  } catch (const Error& e) {
    diagnostic("服务探测失败: " + e.message());
    return false;
  }
}

}  // namespace

void diagnostic(const std::string& message) {
  std::lock_guard lock(stderr_mutex);
  std::string line = "[brevant-mcp] " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int run_mcp_server() {
  // The agent closing our output must end writes with an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Read before the settings load the per-user file: only the launch
  // environment sets these.
  auto body_max = launch_number("BREVANT_MCP_BODY_MAX_CHARS", 20000);
  auto attachment_max = launch_number("BREVANT_MCP_ATTACHMENT_MAX_BYTES", 33554432);
  if (!body_max || !attachment_max) return 2;

  std::shared_ptr<const config::Settings> settings;
  try {
    settings = config::get_settings();
  } catch (const Error& e) {
    diagnostic(e.message());
    return 2;
  }
  auto whitelist = mcp_catalog::resolve_whitelist(settings->mcp.tools, diagnostic);
  if (whitelist && whitelist->empty()) {
    diagnostic("BREVANT_MCP_TOOLS 显式白名单未命中任何已知工具；为避免错误放开全部工具，MCP 服务拒绝启动");
    return 2;
  }

  auto context = std::make_shared<ToolContext>();
  context->body_max_chars = *body_max;
  context->attachment_max_bytes = *attachment_max;
  context->files_dir = config::user_state_dir() / "mcp-files";
  context->client = [](double timeout) { return make_client(timeout); };
  std::vector<Tool> tools = archive_tools(context);
  if (whitelist && *whitelist != mcp_catalog::all_tools()) {
    std::vector<Tool> kept;
    std::set<std::string> removed;
    for (auto& tool : tools) {
      if (whitelist->count(tool.name))
        kept.push_back(std::move(tool));
      else
        removed.insert(tool.name);
    }
    for (const auto& name : removed) diagnostic("工具白名单已移除: " + name);
    tools = std::move(kept);
  }

  try {
    if (!probe())
      diagnostic("单写服务未运行（工具调用会报连接错误）。请先 `brevant ui` 或 `brevant api serve`，或设 "
                 "BREVANT_MCP_AUTO_SPAWN=1 自动拉起");
  } catch (const std::exception& e) {
    // A base URL the client refuses: every call will say so; serve anyway.
    diagnostic(std::string("服务探测失败: ") + e.what());
  }

  ServerIdentity identity{
      "brevant", "Brevant 邮件档案", VERSION,
      std::string("Query and manage the local Brevant mail archive (immutable personal email archive). Tools hit the "
                  "single-writer local service over HTTP; every tool error carries the service's message. ") +
          std::string(mcp_catalog::INJECTION_NOTE)};
  ServeResult result = serve_stdio(STDIN_FILENO, STDOUT_FILENO, std::move(tools), std::move(identity), diagnostic);
  if (result.calls_left_running > 0) {
    // A call blocked in a request must not keep the agent's session open, and
    // its thread must not meet the process's teardown.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace brevant::mcp_server
