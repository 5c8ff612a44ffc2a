// The stdio channel driven over real pipes, the way an agent drives it: the
// reading loop runs on its own thread, lines go in and come out.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <future>
#include <latch>
#include <thread>

#include "mcp_server/stdio_server.h"
#include "utils/json.h"

namespace brevant::mcp_server {
namespace {

using json::Json;

// Long enough for a slow CI machine; only reached when a line never comes.
constexpr int kReadLimitMs = 30000;

class Session {
 public:
  explicit Session(std::vector<Tool> tools) {
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    loop_ = std::async(std::launch::async, [this, tools = std::move(tools)]() mutable {
      serve_stdio(in_[0], out_[1], std::move(tools), {"brevant", "T", "1", "hello"});
      ::close(out_[1]);
    });
  }
  ~Session() {
    close_input();
    if (loop_.valid()) loop_.wait();
    ::close(in_[0]);
    close_output();
  }

  void send(std::string_view line) {
    std::string text(line);
    text += '\n';
    ASSERT_EQ(::write(in_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void send_raw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(in_[1], bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  void close_input() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  // The agent stops reading: its end of the answers is gone.
  void close_output() {
    if (out_[0] >= 0) ::close(out_[0]);
    out_[0] = -1;
  }

  // The next answer line, or nullopt at end of output.
  std::optional<Json> next() {
    for (;;) {
      auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        last_line_bytes_ = line.size() + 1;
        auto parsed = json::parse(line);
        EXPECT_TRUE(parsed) << line;
        return parsed;
      }
      pollfd p{out_[0], POLLIN, 0};
      if (::poll(&p, 1, kReadLimitMs) <= 0) {
        ADD_FAILURE() << "no answer line";
        return std::nullopt;
      }
      char chunk[65536];
      ssize_t n = ::read(out_[0], chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void finish() {
    close_input();
    loop_.get();
  }
  // The length of the last answer line, its line break included.
  std::size_t last_line_bytes() const { return last_line_bytes_; }
  // Whether the loop has returned within `limit`.
  bool ended_within(std::chrono::milliseconds limit) {
    return loop_.wait_for(limit) == std::future_status::ready;
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string buffer_;
  std::size_t last_line_bytes_ = 0;
  std::future<void> loop_;
};

Json request(int id, const std::string& method, Json params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

std::vector<Tool> echo_tools() {
  Tool echo{"echo", "Echoes.", {{"text", ArgType::string, false, std::nullopt}, {"n", ArgType::integer, true, Json(nullptr)}},
            [](const Json& a, std::stop_token) { return Json{{"text", a["text"]}, {"n", a["n"]}}; }};
  Tool fail{"fail", "Fails.", {}, [](const Json&, std::stop_token) -> Json { throw ToolError("服务说不"); }};
  Tool list{"list", "An array answer.", {}, [](const Json&, std::stop_token) { return Json::array({1, 2}); }};
  return {echo, fail, list};
}

struct Case {
  const char* name;
  std::string line;
  Json id;           // the answer's id
  int error_code;    // 0: a result
};

TEST(McpProtocol, EachBadLineGetsItsErrorAndTheSessionGoesOn) {
  std::vector<Case> cases = {
      {"not JSON", "{\"jsonrpc\":\"2.0\",", nullptr, -32700},
      {"not UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}", nullptr, -32700},
      {"NUL, then garbage", std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}") + '\0' + "garbage",
       nullptr, -32700},
      {"a batch", "[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]", nullptr, -32600},
      {"a bare number", "42", nullptr, -32600},
      {"no jsonrpc member", "{\"id\":7,\"method\":\"ping\"}", 7, -32600},
      {"method not a string", "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":5}", 8, -32600},
      {"id an object", "{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"ping\"}", nullptr, -32600},
      {"a notification with an id", "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"notifications/initialized\"}", 9, -32600},
      {"unknown method", request(10, "resources/list").dump(), 10, -32601},
      {"unknown tool", request(11, "tools/call", {{"name", "draft_send"}}).dump(), 11, -32602},
      {"call without a name", request(12, "tools/call", {{"arguments", Json::object()}}).dump(), 12, -32602},
      {"arguments not an object", request(13, "tools/call", {{"name", "echo"}, {"arguments", Json::array()}}).dump(), 13, -32602},
      {"string id ping", "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"ping\"}", "a", 0},
  };
  Session session(echo_tools());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session.send(c.line);
    // A ping after each line proves the session still serves and keeps order.
    session.send(request(1000, "ping").dump());
    auto answer = session.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], c.id);
    if (c.error_code)
      EXPECT_EQ((*answer)["error"]["code"], c.error_code) << answer->dump();
    else
      EXPECT_EQ((*answer)["result"], Json::object());
    auto pong = session.next();
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["id"], 1000);
  }
  // Notifications, and answers from the agent, get no answer at all.
  session.send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}");
  session.send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":99}}");
  session.send("{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}");
  session.send("");
  session.send(request(1001, "ping").dump());
  EXPECT_EQ((*session.next())["id"], 1001);
  session.finish();
}

TEST(McpProtocol, AnOversizedLineIsRefusedAndTheNextLineServed) {
  Session session(echo_tools());
  std::string huge = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"pad\":\"" + std::string(kMaxLineBytes, 'x') + "\"}\n";
  std::thread writer([&] {
    session.send_raw(huge);
    session.send(request(2, "ping").dump());
  });
  auto refused = session.next();
  writer.join();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"]["code"], -32700);
  EXPECT_EQ((*refused)["id"], nullptr);
  EXPECT_EQ((*session.next())["id"], 2);
}

TEST(McpProtocol, InitializeAnswersASupportedVersionElseTheLatest) {
  Session session(echo_tools());
  for (const char* version : kProtocolVersions) {
    session.send(request(1, "initialize", {{"protocolVersion", version}, {"capabilities", Json::object()}}).dump());
    auto answer = session.next();
    EXPECT_EQ((*answer)["result"]["protocolVersion"], version);
  }
  session.send(request(2, "initialize", {{"protocolVersion", "2099-01-01"}}).dump());
  auto answer = session.next();
  const Json& result = (*answer)["result"];
  EXPECT_EQ(result["protocolVersion"], "2025-11-25");
  EXPECT_EQ(result["capabilities"]["tools"]["listChanged"], false);
  EXPECT_EQ(result["serverInfo"]["name"], "brevant");
  EXPECT_EQ(result["instructions"], "hello");
}

TEST(McpProtocol, ToolsListAndCallResults) {
  Session session(echo_tools());
  session.send(request(1, "tools/list").dump());
  Json tools = (*session.next())["result"]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "echo");
  EXPECT_EQ(tools[0]["inputSchema"]["required"], Json::array({"text"}));
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["n"]["type"], Json::array({"integer", "null"}));

  session.send(request(2, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "你好"}}}}).dump());
  Json ok = (*session.next())["result"];
  EXPECT_FALSE(ok.contains("isError"));
  EXPECT_EQ(ok["structuredContent"], (Json{{"text", "你好"}, {"n", nullptr}}));
  EXPECT_EQ(*json::parse(ok["content"][0]["text"].get<std::string>()), ok["structuredContent"]);

  struct Bad {
    const char* name;
    Json params;
    const char* text;
  };
  std::vector<Bad> bad = {
      {"missing argument", {{"name", "echo"}}, "缺少必填参数: text"},
      {"wrong type", {{"name", "echo"}, {"arguments", {{"text", 5}}}}, "参数 text 类型错误，应为 string"},
      {"a fraction for an integer", {{"name", "echo"}, {"arguments", {{"text", "a"}, {"n", 5.5}}}}, "参数 n 类型错误，应为 integer 或 null"},
      {"an integer past int64", {{"name", "echo"}, {"arguments", {{"text", "a"}, {"n", 1e300}}}}, "参数 n 类型错误，应为 integer 或 null"},
      {"tool error", {{"name", "fail"}}, "服务说不"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    session.send(request(3, "tools/call", b.params).dump());
    Json result = (*session.next())["result"];
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["content"][0]["text"], b.text);
  }
  // JSON Schema counts a number without a fraction as an integer, so a
  // client following the advertised schema may send 5.0: the tool sees 5.
  for (const char* written : {"5.0", "5e0", "-0.0"}) {
    SCOPED_TRACE(written);
    session.send(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a","n":)" +
                 std::string(written) + "}}}");
    Json result = (*session.next())["result"];
    EXPECT_FALSE(result.contains("isError")) << result.dump();
    const Json& n = result["structuredContent"]["n"];
    EXPECT_TRUE(n.is_number_integer()) << n.dump();
    EXPECT_EQ(n, std::string(written) == "-0.0" ? 0 : 5);
  }
  session.send(request(4, "tools/call", {{"name", "list"}}).dump());
  Json list = (*session.next())["result"];
  EXPECT_FALSE(list.contains("structuredContent"));
  EXPECT_EQ(*json::parse(list["content"][0]["text"].get<std::string>()), Json::array({1, 2}));
}

// A large result is written once, as text; one whose line would pass the
// limit (8 MiB, under the official client's 10 MiB) is the call's error
// naming the limit. No line the server writes is longer.
TEST(McpProtocol, LargeResultsAreWrittenOnceAndNoLinePassesTheLimit) {
  Tool big{"big", "Big.", {{"chars", ArgType::integer, false, std::nullopt}, {"text", ArgType::string, false, std::nullopt}},
           [](const Json& a, std::stop_token) {
             const std::string text = a["text"];
             const auto chars = a["chars"].get<std::size_t>();
             std::string data;
             data.reserve(chars * text.size());
             for (std::size_t i = 0; i < chars; ++i) data.append(text);
             return Json{{"data", std::move(data)}};
           }};
  Session session({big});
  struct Case {
    std::int64_t chars;
    const char* text;
    bool structured;
    bool refused;
  };
  const Case cases[] = {
      {1000, "x", true, false},
      {2 * 1024 * 1024, "x", false, false},  // 2 MiB: written once
      {2 * 1024 * 1024, "档", false, true},    // 6 MiB of text, but 12 MiB once escaped in the line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.chars) + c.text);
    session.send(request(1, "tools/call", {{"name", "big"}, {"arguments", {{"chars", c.chars}, {"text", c.text}}}}).dump());
    const auto answer = session.next();
    ASSERT_TRUE(answer);
    EXPECT_LT(session.last_line_bytes(), kMaxAnswerLineBytes);
    const Json& result = (*answer)["result"];
    EXPECT_EQ(result.contains("structuredContent"), c.structured);
    EXPECT_EQ(result.value("isError", false), c.refused);
    const std::string text = result["content"][0]["text"];
    if (c.refused) {
      EXPECT_NE(text.find("超过单行上限 8388608 字节（8 MiB）"), std::string::npos) << text.substr(0, 200);
    } else {
      EXPECT_EQ((*json::parse(text))["data"].get<std::string>().size(), c.chars * std::strlen(c.text));
    }
  }
}

// A tool that blocks until released, reporting whether it saw a stop request.
struct Gate {
  std::latch entered{1};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<bool> saw_stop;
  Tool tool() {
    return Tool{"slow", "Blocks.", {}, [this](const Json&, std::stop_token stop) {
                  entered.count_down();
                  while (released.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready && !stop.stop_requested()) {
                  }
                  saw_stop.set_value(stop.stop_requested());
                  return Json{{"done", true}};
                }};
  }
};

TEST(McpProtocol, PingAnswersWhileACallRunsAndTheCallAnswersAfter) {
  Gate gate;
  Session session({gate.tool()});
  session.send(request(1, "tools/call", {{"name", "slow"}}).dump());
  gate.entered.wait();
  session.send(request(2, "ping").dump());
  EXPECT_EQ((*session.next())["id"], 2);
  gate.release.set_value();
  Json done = *session.next();
  EXPECT_EQ(done["id"], 1);
  EXPECT_EQ(done["result"]["structuredContent"]["done"], true);
  EXPECT_FALSE(gate.saw_stop.get_future().get());
}

TEST(McpProtocol, ACancelledCallIsStoppedAndNeverAnswered) {
  Gate gate;
  Session session({gate.tool()});
  session.send(request(1, "tools/call", {{"name", "slow"}}).dump());
  gate.entered.wait();
  session.send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":1}}");
  EXPECT_TRUE(gate.saw_stop.get_future().get());
  session.send(request(2, "ping").dump());
  EXPECT_EQ((*session.next())["id"], 2);  // and not the cancelled call
}

// An agent may close its input right after its last request, as
// `printf ... | brevant mcp` does: every call received is still answered.
TEST(McpProtocol, EndOfInputMidCallStillAnswersTheCall) {
  Gate gate;
  Session session({gate.tool()});
  session.send(request(1, "tools/call", {{"name", "slow"}}).dump());
  session.send(request(2, "tools/list").dump());
  gate.entered.wait();
  session.close_input();
  EXPECT_EQ((*session.next())["id"], 2);
  EXPECT_FALSE(session.ended_within(std::chrono::milliseconds(200)));  // the call still runs
  gate.release.set_value();
  Json done = *session.next();
  EXPECT_EQ(done["id"], 1);
  EXPECT_EQ(done["result"]["structuredContent"]["done"], true);
  EXPECT_FALSE(gate.saw_stop.get_future().get());
  EXPECT_FALSE(session.next());  // then the output ends
  session.finish();
}

// Once the agent is gone altogether no answer can arrive: the calls are told
// to stop and the loop ends.
TEST(McpProtocol, EndOfInputAndOutputStopsTheCalls) {
  // As the server process does: a write to the closed output fails instead
  // of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  Gate gate;
  Session session({gate.tool()});
  session.send(request(1, "tools/call", {{"name", "slow"}}).dump());
  gate.entered.wait();
  session.close_output();
  session.close_input();
  EXPECT_TRUE(gate.saw_stop.get_future().get());
  session.finish();
}

}  // namespace
}  // namespace brevant::mcp_server
