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

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "support/archive_builder.h"
#include "support/child_process.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"
#include "utils/json.h"
#include "utils/unicode.h"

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
    // A variable given in `extra` replaces the default of that name.
    for (const auto& e : extra) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(vars, [&](const std::string& v) { return v.rfind(name, 0) == 0; });
    }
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
    close_output();
    ::close(err_);
  }

  void send(const std::string& lines) {
    ASSERT_EQ(::write(in_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The agent's end of our output: once closed, nothing written arrives.
  void close_output() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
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

bool is_error(const Json& answer) {
  return !answer.contains("result") || answer["result"].value("isError", false);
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

// The spawned service exits at once (here: it refuses a wildcard bind
// without a token): initialize is answered without waiting out the 45 s,
// the exit's reason on standard error, and the hint does not ask for the
// auto-spawn that is already on.
TEST(McpProcess, AutoSpawnNoticesTheServiceExitingAtOnce) {
  TempDir home;
  McpProcess mcp(home.path(), free_loopback_port(), {"BREVANT_MCP_AUTO_SPAWN=1", "BREVANT_API_HOST=0.0.0.0"});
  mcp.send(initialize(1));
  const auto answer = mcp.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["serverInfo"]["name"], "brevant");
  const auto [status, err] = mcp.finish();
  EXPECT_EQ(status, 0);
  EXPECT_NE(err.find("[brevant-mcp] 已拉起单写服务，等待就绪…"), std::string::npos) << err;
  EXPECT_NE(err.find("[brevant-mcp] 自动拉起的单写服务已退出: Error: 绑定非本机地址前必须设置 BREVANT_API_TOKEN"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[brevant-mcp] 单写服务未运行"), std::string::npos) << err;
  EXPECT_EQ(err.find("BREVANT_MCP_AUTO_SPAWN=1"), std::string::npos) << err;
  EXPECT_EQ(err.find("45s"), std::string::npos) << err;
}

// Another program answers on the service's port (here this test's own
// stand-in): nothing is spawned, the start-up line names the program that
// holds the port, and so does every tool call, which never returns that
// program's answer as its result, whatever it answers (JSON 200, 404) or
// when it never answers.
TEST(McpProcess, AnotherProgramOnThePortIsNamed) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string reason;  // in the calls' errors
  };
  FakeReply never;
  never.hold = "never";
  const Case cases[] = {
      {"404", FakeReply{.status = 404, .body = "not here"}, "上不是 brevant 服务（本地服务返回 HTTP 404）"},
      {"JSON 200", FakeReply{.body = R"({"app":"other","ok":true})"},
       "上不是 brevant 服务（/api/v1/bootstrap 的回答不是 brevant 的）"},
      {"never", never, "上不是 brevant 服务（本地服务在 10 秒内未返回完整响应）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer foreign;
    foreign.set_handler([&c](const FakeRequest&) { return c.reply; });
    TempDir home;
    McpProcess mcp(home.path(), foreign.port(), {"BREVANT_MCP_AUTO_SPAWN=1"});
    mcp.send(initialize(1) + line(2, "tools/call", {{"name", "mail_status"}, {"arguments", Json::object()}}) +
             line(3, "tools/call", {{"name", "mail_search"}, {"arguments", {{"q", "x"}}}}));
    const std::string holder =
        "端口 " + std::to_string(foreign.port()) + " 被其他程序占用（PID " + std::to_string(::getpid()) + " ";
    int calls = 0;
    for (int i = 0; i < 3; ++i) {
      const auto answer = mcp.next();
      ASSERT_TRUE(answer);
      if ((*answer)["id"] == 1) continue;
      ++calls;
      ASSERT_TRUE(is_error(*answer)) << answer->dump();
      const std::string text = (*answer)["result"]["content"][0]["text"];
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
      EXPECT_NE(text.find(holder), std::string::npos) << text;
      EXPECT_EQ(text.find(R"("ok")"), std::string::npos) << text;
    }
    EXPECT_EQ(calls, 2);
    mcp.close_input();
    const auto [status, err] = mcp.finish();
    foreign.release("never");
    EXPECT_EQ(status, 0);
    EXPECT_NE(err.find(holder), std::string::npos) << err;
    EXPECT_EQ(err.find("已拉起"), std::string::npos) << err;
    EXPECT_EQ(err.find("BREVANT_MCP_AUTO_SPAWN=1"), std::string::npos) << err;
  }
}

// The agent goes (its ends of both pipes closed) while a call waits on a
// service that never answers: the call is cancelled and the program ends by
// itself, long before the call's 120 s time-out.
TEST(McpProcess, TheAgentLeavingEndsTheCallInFlight) {
  FakeModelServer silent;
  silent.set_handler([](const FakeRequest& request) {
    if (request.path == "/api/v1/bootstrap") {
      FakeReply reply;
      reply.body = R"({"app":"brevant"})";
      return reply;
    }
    FakeReply held;
    held.hold = "never";
    return held;
  });
  TempDir home;
  McpProcess mcp(home.path(), silent.port());
  mcp.send(initialize(1) + line(2, "tools/call", {{"name", "mail_status"}, {"arguments", Json::object()}}));
  ASSERT_TRUE(mcp.next());
  ASSERT_TRUE(silent.wait_for_requests(2));  // the probe, then the call
  mcp.close_output();
  const auto [status, err] = mcp.finish();  // a process still running at its limit is killed: -1
  EXPECT_EQ(status, 0) << err;
}

// Sends the handshake and `calls` mail_status calls in one write; the
// answers of the calls as they come (fewer, and a failure, when the process
// stops answering).
std::vector<Json> status_calls_at_once(McpProcess& mcp, int calls) {
  std::string lines = initialize(0);
  for (int i = 1; i <= calls; ++i) lines += line(i, "tools/call", {{"name", "mail_status"}, {"arguments", Json::object()}});
  mcp.send(lines);
  std::vector<Json> answers;
  for (int i = 0; i <= calls; ++i) {
    auto answer = mcp.next();
    if (!answer) {
      ADD_FAILURE() << "no answer after " << answers.size();
      break;
    }
    if ((*answer)["id"] != 0) answers.push_back(std::move(*answer));
  }
  return answers;
}

// A burst of calls never opens more connections than the bound: the rest
// wait their turn, and every call is answered.
TEST(McpProcess, ABurstOfCallsStaysWithinItsConnections) {
  FakeModelServer service;
  service.set_handler([](const FakeRequest&) {
    FakeReply reply;
    reply.body = R"({"app":"brevant","messages":0})";
    reply.delay = std::chrono::milliseconds(200);
    return reply;
  });
  TempDir home;
  McpProcess mcp(home.path(), service.port(), {"BREVANT_MCP_TOOLS=read"});
  constexpr int kCalls = 100;
  const std::vector<Json> answers = status_calls_at_once(mcp, kCalls);
  for (const Json& answer : answers) EXPECT_FALSE(is_error(answer)) << answer.dump();
  EXPECT_EQ(answers.size(), std::size_t{kCalls});
  EXPECT_LE(service.max_in_flight(), 16);
  EXPECT_EQ(mcp.finish().first, 0);
}

// Against the real service, 200 calls at once all succeed: the service's
// cap per peer address is never reached by the tool server alone.
TEST(McpProcess, TwoHundredCallsAtOnceAgainstTheServiceAllSucceed) {
  TestService service;
  TempDir home;
  McpProcess mcp(home.path(), service.port(), {"BREVANT_MCP_TOOLS=read"});
  constexpr int kCalls = 200;
  int failed = 0;
  std::string first_failure;
  for (const Json& answer : status_calls_at_once(mcp, kCalls)) {
    if (is_error(answer)) {
      if (++failed == 1) first_failure = answer.dump();
    }
  }
  EXPECT_EQ(failed, 0) << first_failure;
  EXPECT_EQ(mcp.finish().first, 0);
}

}  // namespace
}  // namespace brevant::test

namespace brevant::test {
namespace {

// A message of 12 MB of text, three times the client's answer cap: mail_read
// asks the service for what it will return, so it reads it all the same.
TEST(McpProcess, MailReadReadsABodyPastTheAnswerCap) {
  TestService service;
  ArchiveBuilder builder(service.settings().archive.root_resolved());
  const auto message = builder.add({.subject = "Long", .message_id = "<long@x>", .body = long_text(12'000'000)}, location(1));
  TempDir home;
  McpProcess mcp(home.path(), service.port(), {"BREVANT_MCP_TOOLS=read"});
  mcp.send(initialize(1) + line(2, "tools/call", {{"name", "mail_read"},
                                                  {"arguments", {{"artifact_id", message.artifact_id},
                                                                 {"body_max_chars", 20000}}}}));
  std::optional<Json> read;
  for (int i = 0; i < 2; ++i) {
    auto answer = mcp.next();
    ASSERT_TRUE(answer);
    if ((*answer)["id"] == 2) read = std::move(answer);
  }
  ASSERT_TRUE(read);
  ASSERT_FALSE(is_error(*read)) << read->dump().substr(0, 2000);
  const Json& detail = (*read)["result"]["structuredContent"];
  EXPECT_EQ(detail["subject"], "Long");
  EXPECT_EQ(detail["body_truncated"], true);
  EXPECT_EQ(detail["body_returned_chars"], 20000);
  const HttpAnswer whole = http_get(service.port(), "/api/v2/messages/" + std::to_string(message.artifact_id));
  const std::string full = json::parse(whole.body).value()["body_text"];
  EXPECT_EQ(detail["body_total_chars"], unicode::code_point_count(full));
  EXPECT_EQ(detail["body_text"], unicode::truncate(full, 20000));
  EXPECT_EQ(mcp.finish().first, 0);
}

}  // namespace
}  // namespace brevant::test
