// `brevant mcp` as an agent starts it: its own process on pipes, lines in,
// answer lines out, diagnostics on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Generous: only reached when an answer never comes.
constexpr auto kAnswerLimit = 60s;

class McpProcess {
 public:
  McpProcess(const std::filesystem::path& home, int api_port, std::vector<std::string> extra = {}) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> vars = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                     "ASAN_OPTIONS=detect_leaks=0", "BREVANT_API_HOST=127.0.0.1",
                                     "BREVANT_API_PORT=" + std::to_string(api_port),
                                     "BREVANT_ARCHIVE_DATA_ROOT=" + (home / "archive").string()};
    vars.insert(vars.end(), extra.begin(), extra.end());
    const PreparedExec program({BREVANT_BINARY, "mcp"}, std::move(vars));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      program.exec();
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~McpProcess() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  void send(const std::string& lines) {
    ASSERT_EQ(::write(in_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The next answer line; nothing at end of output or past the limit.
  std::optional<Json> next() {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Waits for the exit (bounded); its status and everything on standard error.
  std::pair<int, std::string> finish() {
    close_input();
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    while (std::chrono::steady_clock::now() < deadline && ::waitpid(pid_, &status, WNOHANG) == 0) {
      std::this_thread::sleep_for(20ms);
    }
    if (::waitpid(pid_, &status, WNOHANG) == 0 && !WIFEXITED(status)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    std::string err;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(err_, chunk, sizeof chunk)) > 0) err.append(chunk, static_cast<std::size_t>(n));
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buffer_;
};

std::string line(int id, const std::string& method, const Json& params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

std::string initialize(int id) {
  return line(id, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                                 {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
}

// The whole session written at once and the input closed, as
// `printf ... | brevant mcp` does: the call still running at end of input is
// answered too.
TEST(McpProcess, EveryRequestBeforeEndOfInputIsAnswered) {
  TempDir home;
  McpProcess mcp(home.path(), free_loopback_port());  // no service: the call fails, but answers
  mcp.send(initialize(1) + line(2, "tools/call", {{"name", "mail_status"}, {"arguments", Json::object()}}) +
           line(3, "tools/list"));
  mcp.close_input();
  std::vector<Json> answers;
  while (auto answer = mcp.next()) answers.push_back(*answer);
  std::vector<int> ids;
  for (const auto& a : answers) ids.push_back(a["id"].get<int>());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
  for (const auto& a : answers) {
    if (a["id"] == 2) {
      EXPECT_EQ(a["result"]["isError"], true) << a.dump();
    }
  }
  EXPECT_EQ(mcp.finish().first, 0);
}

// A foreign program holds the service's port: the spawned service exits at
// once, and initialize is answered without waiting out the 45 s, the exit's
// reason on standard error.
TEST(McpProcess, AutoSpawnNoticesTheServiceExitingAtOnce) {
  FakeModelServer foreign;
  foreign.set_handler([](const FakeRequest&) {
    FakeReply reply;
    reply.status = 404;
    reply.body = "not here";
    return reply;
  });
  TempDir home;
  McpProcess mcp(home.path(), foreign.port(), {"BREVANT_MCP_AUTO_SPAWN=1"});
  mcp.send(initialize(1));
  const auto answer = mcp.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["serverInfo"]["name"], "brevant");
  const auto [status, err] = mcp.finish();
  EXPECT_EQ(status, 0);
  EXPECT_NE(err.find("[brevant-mcp] 已拉起单写服务，等待就绪…"), std::string::npos) << err;
  EXPECT_NE(err.find("[brevant-mcp] 自动拉起的单写服务已退出: Error: "), std::string::npos) << err;
  EXPECT_NE(err.find("[brevant-mcp] 单写服务未运行"), std::string::npos) << err;
  EXPECT_EQ(err.find("45s"), std::string::npos) << err;
}

}  // namespace
}  // namespace brevant::test
