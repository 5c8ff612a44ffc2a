/*
 * Drives LLMGateway over HTTP against a scripted model server and checks the requests sent, the
 * values returned and the error types raised. A test queues replies, makes calls, then reads the
 * recorded requests by index, so replies must be queued in the order the gateway will consume
 * them. Time is faked: one shared timer supplies the clock that ages cached probes and records
 * back-off waits without sleeping. Cases that need their own request count start a local server
 * but still share the fixture's timer, so recorded waits must be cleared before they are compared.
 */
#include "core/llm/gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "support/fake_model_server.h"
#include "utils/json.h"

namespace brevant::llm {
namespace {

using test::FakeModelServer;
using test::FakeReply;

// Records back-off waits instead of sleeping; `on_sleep` runs inside a wait.
class FakeTimer final : public GatewayTimer {
 public:
  double monotonic_seconds() override { return now.load(); }
  void sleep_seconds(double seconds) override {
    {
      // The lock ends before the hook runs. A hook that called waits() while this non-recursive
      // mutex was still held would deadlock.
      std::lock_guard lock(mutex);
      sleeps.push_back(seconds);
    }
    if (on_sleep) on_sleep();
  }
  // Returns a copy taken under the lock, so a test can compare it without holding the mutex
  // itself.
  std::vector<double> waits() {
    std::lock_guard lock(mutex);
    return sleeps;
  }
  // Moves only when a test assigns it; a recorded sleep does not advance it. Probe expiry is
  // therefore driven by hand, for example 1000 + 61 = 1061. It is atomic because gateway calls on
  // several threads share one timer.
  std::atomic<double> now{1000.0};
  // Empty by default, hence the check before the call: invoking an empty std::function throws. It
  // is read without the lock, so set it before starting the call that will back off.
  std::function<void()> on_sleep;
  std::mutex mutex;
  // The methods touch this under the mutex. Tests clear it directly, which is fine only between
  // calls, when no other thread can be recording a wait.
  std::vector<double> sleeps;
};

// gtest builds a new fixture for each test, so the reply queue, the request indexes and the
// recorded waits start empty. Gateways are locals of the test body and so are destroyed before the
// server they talk to.
class GatewayTest : public ::testing::Test {
 protected:
  // Leaves the retry count, the concurrency limit and the API key at their defaults. Several tests
  // depend on those defaults: three retries after the first send, and a single permit.
  config::LLMConfig config() {
    config::LLMConfig c;
    c.base_url = server.base_url();
    c.model = "test-model";
    c.timeout = 30;
    return c;
  }
  // The gateway shares ownership of the timer with the fixture, so a test can still read the waits
  // or move the clock while the gateway is in use.
  std::unique_ptr<LLMGateway> gateway(config::LLMConfig c) {
    return std::make_unique<LLMGateway>(std::move(c), timer);
  }
  std::unique_ptr<LLMGateway> gateway() { return gateway(config()); }

  // Counts requests from 0 over the whole test, across all gateways using the fixture's server.
  // EXPECT_LT only records the failure, so the explicit return is what prevents an out-of-range
  // read. A body that is not JSON comes back as a default value, and the caller's comparison then
  // fails.
  json::Json body(std::size_t i) {
    auto reqs = server.requests();
    EXPECT_LT(i, reqs.size());
    if (i >= reqs.size()) return {};
    return json::parse(reqs[i].body).value_or(json::Json());
  }

  static std::vector<ChatMessage> hello() { return {ChatMessage{.role = "user", .content = "hi"}}; }

  FakeModelServer server;
  std::shared_ptr<FakeTimer> timer = std::make_shared<FakeTimer>();
};

// Catches E and types derived from it. Another exception type escapes and fails the test, while a
// call that succeeds yields "no error", which no expected message matches.
template <class E, class Fn>
std::string message_of(Fn&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.message();
  }
  return "no error";
}

TEST_F(GatewayTest, RequestCarriesModelMessagesBudgetFormatAndKey) {
  auto c = config();
  c.api_key = "sk-secret";
  auto gw = gateway(c);
  server.push(FakeReply::chat("answer"));
  ChatOptions opts;
  opts.temperature = 0.2;
  opts.max_tokens = 300;
  // Given as text but expected in the request as a JSON object, not as a quoted string.
  opts.response_format_json = R"({"type":"json_object"})";
  EXPECT_EQ(gw->chat({{.role = "system", .content = "sys"}, {.role = "user", .content = "用户 {subject}"}}, opts),
            "answer");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  // The recorded header names are looked up in lower case.
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer sk-secret");
  auto b = body(0);
  EXPECT_EQ(b["model"], "test-model");
  EXPECT_EQ(b["messages"], json::parse(R"([{"role":"system","content":"sys"},{"role":"user","content":"用户 {subject}"}])").value());
  EXPECT_DOUBLE_EQ(b["temperature"].get<double>(), 0.2);
  EXPECT_EQ(b["max_tokens"], 300);
  EXPECT_EQ(b["response_format"], json::parse(R"({"type":"json_object"})").value());
  // Options that were not asked for must be absent from the body, not present as false or null.
  EXPECT_FALSE(b.contains("stream"));
  EXPECT_FALSE(b.contains("chat_template_kwargs"));

  // No key configured: the placeholder; no budget: no member.
  auto gw2 = gateway();
  server.push(FakeReply::chat("x"));
  // The option is phrased the opposite way round on the wire: skip_thinking = true is sent as
  // enable_thinking = false. This is request 1 because both gateways share the server.
  gw2->chat(hello(), {.skip_thinking = true});
  EXPECT_EQ(server.requests()[1].headers["authorization"], "Bearer zeta-vrow");
  EXPECT_FALSE(body(1).contains("max_tokens"));
  EXPECT_EQ(body(1)["chat_template_kwargs"], json::parse(R"({"enable_thinking":false})").value());
}

// retry_attempts counts sends after the first one: 3 gives four requests and waits of 1, 4 and 10
// seconds, 5 repeats the 10, and 0 gives one request with no wait. When retries run out, the
// caller gets the status error with the server's own message.
TEST_F(GatewayTest, RetryableStatusesWaitOneFourTenThenRaiseTheLast) {
  struct Case {
    std::int64_t retry_attempts;
    std::vector<double> waits;
  };
  for (const Case& c : {Case{3, {1, 4, 10}}, Case{5, {1, 4, 10, 10, 10}}, Case{0, {}}}) {
    SCOPED_TRACE(c.retry_attempts);
    // A server per case makes request_count start from zero, so it can be compared with
    // retry_attempts + 1.
    FakeModelServer local;
    auto cfg = config();
    cfg.base_url = local.base_url();
    cfg.retry_attempts = c.retry_attempts;
    timer->sleeps.clear();
    LLMGateway gw(cfg, timer);
    local.set_default(FakeReply::error(503, "overloaded"));
    auto text = message_of<LLMStatusError>([&] { gw.chat(hello()); });
    EXPECT_EQ(text, "模型服务返回 HTTP 503: overloaded");
    EXPECT_EQ(local.request_count(), static_cast<std::size_t>(c.retry_attempts + 1));
    EXPECT_EQ(timer->waits(), c.waits);
  }
}

// Each case queues an error and then a good answer. A retried status consumes both, while any
// other must surface with its status intact and leave the second reply unused, which the request
// count confirms.
TEST_F(GatewayTest, EachRetryableKindIsRetriedAndOthersFailAtOnce) {
  struct Case {
    int status;
    bool retried;
  };
  for (const Case& c : {Case{408, true}, Case{429, true}, Case{500, true}, Case{502, true}, Case{504, true},
                        Case{400, false}, Case{401, false}, Case{403, false}, Case{404, false}, Case{422, false}}) {
    SCOPED_TRACE(c.status);
    FakeModelServer local;
    auto cfg = config();
    cfg.base_url = local.base_url();
    LLMGateway gw(cfg, timer);
    local.push(FakeReply::error(c.status, "nope"));
    local.push(FakeReply::chat("recovered"));
    if (c.retried) {
      EXPECT_EQ(gw.chat(hello()), "recovered");
      EXPECT_EQ(local.request_count(), 2u);
    } else {
      // Written out instead of using EXPECT_THROW because the status has to be read from the
      // caught error.
      try {
        gw.chat(hello());
        ADD_FAILURE() << "no error";
      } catch (const LLMStatusError& e) {
        EXPECT_EQ(e.status(), c.status);
      }
      EXPECT_EQ(local.request_count(), 1u);
    }
  }
  // 429 is its own kind.
  auto gw = gateway(config());
  auto cfg = config();
  // With retries off, the 429 reaches the caller after one send and its error type can be checked.
  cfg.retry_attempts = 0;
  LLMGateway once(cfg, timer);
  server.push(FakeReply::error(429, "slow down"));
  EXPECT_THROW(once.chat(hello()), LLMRateLimitError);
}

TEST_F(GatewayTest, ConnectionFailuresAreRetriedAndRaisedAsConnectionErrors) {
  auto cfg = config();
  {
    FakeModelServer gone;
    // The URL has to be copied out here, because the server is destroyed at the end of this scope.
    cfg.base_url = gone.base_url();
  }  // nothing listens there any more
  timer->sleeps.clear();
  LLMGateway gw(cfg, timer);
  EXPECT_THROW(gw.chat(hello()), LLMConnectionError);
  // Read before test_connection runs, so the list holds only the waits of the chat call. The probe
  // then reports the same failure as false instead of throwing.
  EXPECT_EQ(timer->waits(), (std::vector<double>{1, 4, 10}));
  EXPECT_FALSE(gw.test_connection());

  // A reset mid-answer is a connection failure too, and retried.
  FakeReply reset;
  // Announces 100 body bytes but carries only 5, so the answer can never be complete even though
  // its status line says 200.
  reset.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"cho";
  server.push(reset);
  server.push(FakeReply::chat("second"));
  EXPECT_EQ(gateway()->chat(hello()), "second");
}

// A 400 normally fails at once. When the refused request carried the thinking switch, the gateway
// instead resends it without the switch and without waiting, and remembers this for the life of
// the gateway object.
TEST_F(GatewayTest, RefusedThinkingSwitchIsDroppedForGood) {
  auto gw = gateway();
  server.push(FakeReply::error(400, "unknown field chat_template_kwargs"));
  server.push(FakeReply::chat("fine"));
  EXPECT_EQ(gw->chat(hello(), {.skip_thinking = true}), "fine");
  EXPECT_TRUE(body(0).contains("chat_template_kwargs"));
  EXPECT_FALSE(body(1).contains("chat_template_kwargs"));
  EXPECT_TRUE(timer->waits().empty());
  // Later calls never send it, and a 400 then fails at once.
  server.push(FakeReply::error(400, "bad"));
  EXPECT_THROW(gw->chat(hello(), {.skip_thinking = true}), LLMStatusError);
  EXPECT_FALSE(body(2).contains("chat_template_kwargs"));
  EXPECT_EQ(server.request_count(), 3u);
}

// Table of what a chat call does with empty content. After "stop" it resends once with thinking
// switched off. After "length" with a budget it doubles the budget up to 4096: 1000, 2000, 4000,
// then 4096 because 8000 is over the cap; 3000 goes straight to 4096. After "length" without a
// budget there is nothing to double, so it switches thinking off.
TEST_F(GatewayTest, EmptyAnswersSwitchThinkingOffOrDoubleTheBudget) {
  struct Case {
    const char* name;
    std::int64_t retry_attempts;
    // Zero means no budget: max_tokens is then missing from the request, shown as an empty
    // optional in sent_budgets.
    std::int64_t budget;
    std::vector<FakeReply> replies;
    std::string expect;  // answer, or the error text
    // One entry per expected request, so its length also fixes how many sends the case may make.
    // sent_switch must have the same length.
    std::vector<std::optional<std::int64_t>> sent_budgets;
    std::vector<bool> sent_switch;
  };
  // Expected only when a second request with thinking off was really made. The case without
  // retries has its own wording.
  const std::string tried_off =
      "LLM 返回空回答（已尝试关闭思考；推理模型思考可能耗尽服务端输出上限，或网关间歇性异常），请重试";
  std::vector<Case> cases = {
      {"stop, empty twice", 3, 0, {FakeReply::chat(""), FakeReply::chat("")}, tried_off, {{}, {}}, {false, true}},
      {"stop, then answer", 3, 0, {FakeReply::chat(""), FakeReply::chat("ok")}, "ok", {{}, {}}, {false, true}},
      {"length 3000", 3, 3000, {FakeReply::chat("", "length"), FakeReply::chat("done")}, "done",
       {3000, 4096}, {false, false}},
      {"length 1000 doubles to the cap", 3, 1000,
       {FakeReply::chat("", "length"), FakeReply::chat("", "length"), FakeReply::chat("", "length"),
        FakeReply::chat("", "length")},
       "LLM 返回空回答（max_tokens=4096，已到可重试上限），请重试", {1000, 2000, 4000, 4096},
       {false, false, false, false}},
      {"length 4096", 3, 4096, {FakeReply::chat("", "length")},
       "LLM 返回空回答（max_tokens=4096，已到可重试上限），请重试", {4096}, {false}},
      {"length, no budget", 3, 0, {FakeReply::chat("", "length"), FakeReply::chat("", "length")},
       "LLM 返回空回答（max_tokens=未设置，已到可重试上限），请重试", {{}, {}}, {false, true}},
      // With no retries left, the final text: never one claiming a retry that did not run.
      {"no retries, stop", 0, 0, {FakeReply::chat("")},
       "LLM 返回空回答（未重试，未关闭思考；推理模型思考可能耗尽服务端输出上限，或网关间歇性异常），请重试", {{}}, {false}},
      {"no retries, length 1000", 0, 1000, {FakeReply::chat("", "length")},
       "LLM 返回空回答（max_tokens=1000，已到可重试上限），请重试", {1000}, {false}},
      {"reasoning member", 3, 0, {FakeReply::chat("", "stop", "the answer")}, "the answer", {{}}, {false}},
      {"reasoning ignored unless stop", 3, 2000,
       {FakeReply::chat("", "length", "half"), FakeReply::chat("full")}, "full", {2000, 4000}, {false, false}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer local;
    auto cfg = config();
    cfg.base_url = local.base_url();
    cfg.retry_attempts = c.retry_attempts;
    timer->sleeps.clear();
    LLMGateway gw(cfg, timer);
    for (auto& r : c.replies) local.push(r);
    std::string got;
    try {
      // skip_thinking is not set here, so a switch found in a request was added by the gateway's
      // own recovery.
      got = gw.chat(hello(), {.max_tokens = c.budget});
    } catch (const LLMTruncatedResponseError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.expect);
    auto reqs = local.requests();
    // Must be fatal, because the loop below uses the request index on both expected vectors.
    ASSERT_EQ(reqs.size(), c.sent_budgets.size());
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      auto b = json::parse(reqs[i].body).value();
      EXPECT_EQ(b.contains("max_tokens") ? std::optional<std::int64_t>(b["max_tokens"].get<std::int64_t>())
                                         : std::nullopt,
                c.sent_budgets[i])
          << i;
      EXPECT_EQ(b.contains("chat_template_kwargs"), c.sent_switch[i]) << i;
    }
    EXPECT_TRUE(timer->waits().empty());  // empty answers never wait
  }
}

// Follows the request count step by step to tell probes from cache hits. The result of
// test_connection does not fill the cache, since the first chat_available still sends request 2.
TEST_F(GatewayTest, ProbesAnswerWithoutRaisingAndAreCached) {
  auto c = config();
  c.embed_model = "embedder";
  auto gw = gateway(c);
  server.push(FakeReply::chat(""));  // an empty answer still means reachable
  EXPECT_TRUE(gw->test_connection());
  auto probe = body(0);
  EXPECT_EQ(probe["messages"], json::parse(R"([{"role":"user","content":"Hello"}])").value());
  EXPECT_DOUBLE_EQ(probe["temperature"].get<double>(), 0.1);
  EXPECT_TRUE(probe.contains("chat_template_kwargs"));

  server.push(FakeReply::chat("hi"));
  EXPECT_TRUE(gw->chat_available());  // probes
  EXPECT_TRUE(gw->chat_available());  // cached
  EXPECT_EQ(server.request_count(), 2u);
  // 61 seconds is enough to expire the chat result; the embeddings result below is expired with
  // 301.
  timer->now = timer->now + 61;
  server.push(FakeReply::error(500));
  EXPECT_FALSE(gw->chat_available());  // expired: probes once, no retry
  EXPECT_EQ(server.request_count(), 3u);
  // Drops the cached false from the line above, which would otherwise still be fresh. Nothing is
  // queued for the next probe, nor for the chat probe of capabilities(true), so both rely on the
  // server's default reply being a good chat answer.
  gw->invalidate_chat_probe();
  EXPECT_TRUE(gw->chat_available());
  EXPECT_EQ(server.request_count(), 4u);

  server.push(FakeReply::embeddings({{0, {0.5}}}));
  EXPECT_TRUE(gw->embed_available());
  EXPECT_EQ(server.request_count(), 5u);
  EXPECT_EQ(server.requests()[4].path, "/v1/embeddings");
  // probe=true: a new chat probe, the embeddings result from its cache.
  auto caps = gw->capabilities(true);
  EXPECT_EQ(server.request_count(), 6u);
  EXPECT_TRUE(caps.chat);
  EXPECT_TRUE(caps.embeddings);
  EXPECT_EQ(caps.model, "test-model");
  EXPECT_EQ(caps.embed_model, "embedder");
  timer->now = timer->now + 301;
  server.push(FakeReply::error(404));
  EXPECT_FALSE(gw->embed_available());
  EXPECT_FALSE(gateway()->embed_available(true));  // no embeddings model: nothing sent
  EXPECT_EQ(server.request_count(), 7u);
}

// The server answers in the order 2, 0, 1 and the result must be sorted back by index, so "a" gets
// {0.0, 0.5}. An empty input returns an empty result without sending a request.
TEST_F(GatewayTest, EmbeddingsComeBackInInputOrder) {
  auto c = config();
  c.embed_model = "embedder";
  auto gw = gateway(c);
  EXPECT_TRUE(gw->embed({}).empty());
  EXPECT_EQ(server.request_count(), 0u);
  server.push(FakeReply::embeddings({{2, {2.0}}, {0, {0.0, 0.5}}, {1, {1.0}}}));
  auto vecs = gw->embed({"a", "b", "c"});
  EXPECT_EQ(vecs, (std::vector<std::vector<double>>{{0.0, 0.5}, {1.0}, {2.0}}));
  auto b = body(0);
  EXPECT_EQ(b["model"], "embedder");
  EXPECT_EQ(b["input"], json::parse(R"(["a","b","c"])").value());
  server.push(FakeReply::error(503));
  EXPECT_THROW(gw->embed({"x"}), LLMStatusError);
  EXPECT_EQ(server.request_count(), 2u);  // never retried
}

// The server echoes the configured key in its error body. The key must be gone from the message
// the gateway builds, while the HTTP status must still be there.
TEST_F(GatewayTest, ApiKeyNeverReachesAnErrorText) {
  auto c = config();
  c.api_key = "sk-very-secret-key";
  c.retry_attempts = 0;
  auto gw = gateway(c);
  server.push(FakeReply::error(401, "bad key sk-very-secret-key"));
  auto text = message_of<LLMStatusError>([&] { gw->chat(hello()); });
  EXPECT_EQ(text.find("sk-very-secret-key"), std::string::npos) << text;
  EXPECT_NE(text.find("HTTP 401"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Streams

std::vector<ChatStreamEvent> drain(ChatStream& s) {
  // An empty optional from next() marks the end. If next() throws, the events collected so far are
  // lost, so a test that needs them must run its own loop.
  std::vector<ChatStreamEvent> out;
  while (auto ev = s.next()) out.push_back(std::move(*ev));
  return out;
}

// Nine chunks become five events: reasoning, two deltas, the finish reason, and one last event
// with all tool calls. Tool fragments arrive interleaved and are joined by their index, so call 0
// comes first in the result although a fragment of call 1 arrived before it.
TEST_F(GatewayTest, StreamGivesDeltasReasoningFinishAndReassembledToolCalls) {
  auto gw = gateway();
  server.push(FakeReply::stream_of({
      FakeReply::reasoning_chunk("thinking"),
      FakeReply::delta_chunk("Hel"),
      FakeReply::tool_chunk(1, "call_b", "read_mail", "{\"id\":"),
      FakeReply::tool_chunk(0, "", "search_mails", "{\"q\":"),
      FakeReply::delta_chunk("lo"),
      FakeReply::tool_chunk(1, "", "", "42}"),
      FakeReply::tool_chunk(0, "", "", "\"合同\"}"),
      FakeReply::tool_chunk(2, "call_c", "list_mails", "{\"month\": \"2024-"),  // cut off
      FakeReply::finish_chunk("tool_calls"),
  }));
  StreamOptions opts;
  opts.tools = {ToolDefinition{.name = "search_mails", .description = "search"}};
  opts.max_tokens = 50;
  auto stream = gw->chat_stream_events(hello(), opts);
  EXPECT_EQ(server.request_count(), 0u);  // nothing sent before the first pull
  auto events = drain(stream);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].reasoning, "thinking");
  EXPECT_EQ(events[1].delta, "Hel");
  EXPECT_EQ(events[2].delta, "lo");
  EXPECT_EQ(events[3].finish, "tool_calls");
  ASSERT_TRUE(events[4].tool_calls);
  const auto& calls = *events[4].tool_calls;
  ASSERT_EQ(calls.size(), 3u);
  // No fragment of call 0 carried an id, so one is made from its index.
  EXPECT_EQ(calls[0].id, "call_0");
  EXPECT_EQ(calls[0].name, "search_mails");
  // Compared as parsed JSON, so spacing and key order in the joined text do not matter.
  EXPECT_EQ(json::parse(calls[0].arguments_json).value(), json::parse(R"({"q":"合同"})").value());
  EXPECT_EQ(calls[1].id, "call_b");
  EXPECT_EQ(json::parse(calls[1].arguments_json).value(), json::parse(R"({"id":42})").value());
  // The arguments of call 2 were cut off and do not parse. The raw text is kept as a string under
  // "_raw", so arguments_json is valid JSON even then.
  EXPECT_EQ(json::parse(calls[2].arguments_json).value(),
            json::parse(R"({"_raw":"{\"month\": \"2024-"})").value());

  auto b = body(0);
  EXPECT_EQ(b["stream"], true);
  EXPECT_EQ(b["tool_choice"], "auto");
  EXPECT_EQ(b["tools"][0]["function"]["name"], "search_mails");
  EXPECT_EQ(b["max_tokens"], 50);

  // The text form passes on only the deltas.
  server.push(FakeReply::stream_of({FakeReply::reasoning_chunk("r"), FakeReply::delta_chunk("a"),
                                    FakeReply::delta_chunk("b"), FakeReply::finish_chunk("stop")}));
  auto text = gw->chat_stream(hello());
  std::string all;
  while (auto piece = text.next()) all += *piece;
  EXPECT_EQ(all, "ab");
  EXPECT_FALSE(body(1).contains("tools"));
}

TEST_F(GatewayTest, StreamFailuresReachTheCallerAndFreeThePermit) {
  auto gw = gateway();  // one permit
  // An error status: no events, the status error.
  server.push([] {
    auto r = FakeReply::error(500, "boom");
    r.stream = true;
    return r;
  }());
  auto failing = gw->chat_stream_events(hello());
  // The request is sent by the first next(), so the error appears here and not where the stream
  // was created. A chat call would have retried this 500.
  EXPECT_THROW(failing.next(), LLMStatusError);
  EXPECT_EQ(server.request_count(), 1u);  // never retried

  // Cut off mid-stream: the events before the cut, then a connection error.
  auto cut = FakeReply::stream_of({FakeReply::delta_chunk("a"), FakeReply::delta_chunk("b"),
                                   FakeReply::delta_chunk("c")});
  // Breaks off after two of the three chunks, so "a" and "b" must still be delivered and "c" must
  // not.
  cut.abort_after = 2;
  server.push(cut);
  auto stream = gw->chat_stream_events(hello());
  std::vector<std::string> got;
  try {
    while (auto ev = stream.next())
      if (ev->delta) got.push_back(*ev->delta);
    ADD_FAILURE() << "no error";
  } catch (const LLMConnectionError&) {
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  // The permit came back: a bounded second call gets it at once.
  server.push(FakeReply::stream_of({FakeReply::delta_chunk("x")}));
  // Both failed streams are still in scope, so the permit must have been returned by the failure
  // itself, not by a destructor. The 5 second bound turns a lost permit into an error instead of a
  // hang.
  auto next = gw->chat_stream_events(hello(), {.acquire_timeout = 5.0});
  EXPECT_EQ(drain(next).size(), 1u);
}

// The first stream blocks in next() on another thread while it holds the only permit. Waiting for
// its request to arrive guarantees the permit is taken before the second stream tries.
TEST_F(GatewayTest, SecondStreamIsBusyAfterItsBoundedWait) {
  auto gw = gateway();  // max_concurrent 1
  auto held = FakeReply::stream_of({FakeReply::delta_chunk("first"), FakeReply::delta_chunk("rest")});
  held.hold = "first";
  server.push(held);
  auto first = gw->chat_stream_events(hello());
  auto pulled = std::async(std::launch::async, [&] { return first.next(); });
  ASSERT_TRUE(server.wait_for_requests(1));
  auto second = gw->chat_stream_events(hello(), {.acquire_timeout = 0.3});
  // The message shows whole seconds, so a wait of 0.3 reads as 0s. The second stream gives up
  // without reaching the server.
  EXPECT_EQ(message_of<LLMBusyError>([&] { second.next(); }), "LLM 并发信号量等待超时（0s）");
  EXPECT_EQ(server.request_count(), 1u);
  server.release("first");
  EXPECT_EQ(pulled.get()->delta, "first");
  EXPECT_EQ(drain(first).size(), 1u);
}

TEST_F(GatewayTest, ClosingAStreamFromAnotherThreadAbortsItAndFreesThePermit) {
  auto gw = gateway();
  auto held = FakeReply::stream_of({FakeReply::delta_chunk("never")});
  held.hold = "never";
  server.push(held);
  auto stream = gw->chat_stream_events(hello());
  auto pulled = std::async(std::launch::async, [&] { return stream.next(); });
  // Makes sure the pull is in flight before close() is called. The blocked next() must then return
  // an empty optional, not throw.
  ASSERT_TRUE(server.wait_for_requests(1));
  stream.close();
  EXPECT_FALSE(pulled.get().has_value());
  // The single permit is free again.
  server.push(FakeReply::chat("after"));
  EXPECT_EQ(gw->chat(hello()), "after");
  server.release("never");
}

// Eight threads alternate between chat and stream calls on one gateway, so the limit has to cover
// both kinds together. The 50 ms delay keeps requests open long enough to overlap.
TEST_F(GatewayTest, ConcurrencyNeverExceedsMaxConcurrent) {
  for (std::int64_t limit : {1, 3}) {
    SCOPED_TRACE(limit);
    FakeModelServer local;
    auto cfg = config();
    cfg.base_url = local.base_url();
    cfg.max_concurrent = limit;
    LLMGateway gw(cfg, timer);
    local.set_handler([](const test::FakeRequest& r) {
      // Tells the two kinds apart by an exact substring, so it depends on the body being written
      // without a space after the colon.
      FakeReply reply = r.body.find("\"stream\":true") != std::string::npos
                            ? FakeReply::stream_of({FakeReply::delta_chunk("s")})
                            : FakeReply::chat("ok");
      reply.delay = std::chrono::milliseconds(50);
      return reply;
    });
    std::vector<std::future<void>> calls;
    for (int i = 0; i < 8; ++i) {
      // i is copied because the loop goes on changing it. The captured references stay valid
      // because every future is waited for before this scope ends.
      calls.push_back(std::async(std::launch::async, [&, i] {
        if (i % 2) {
          EXPECT_EQ(gw.chat(hello()), "ok");
        } else {
          auto st = gw.chat_stream_events(hello());
          EXPECT_EQ(drain(st).size(), 1u);
        }
      }));
    }
    for (auto& f : calls) f.get();
    // Checks only the upper bound; it does not show that three calls ever ran at once.
    EXPECT_LE(local.max_in_flight(), limit);
    EXPECT_GE(local.request_count(), 8u);
  }
}

TEST_F(GatewayTest, CloseDuringBackoffLetsTheCallFinishOnTheSameConnection) {
  auto gw = gateway();
  server.push(FakeReply::error(503));
  server.push(FakeReply::chat("late"));
  // Closes the gateway between the first send and its retry. A call that was already admitted may
  // still finish, and must do so on the connection it began with.
  timer->on_sleep = [&] { gw->close(); };
  EXPECT_EQ(gw->chat(hello()), "late");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  // The last call out released the connections; new calls are refused.
  EXPECT_TRUE(server.wait_for_no_open_connections());
  EXPECT_THROW(gw->chat(hello()), LLMClosedError);
  EXPECT_THROW(gw->embed({"x"}), LLMClosedError);
  // Creating a stream on a closed gateway still succeeds; the refusal comes with the first pull.
  auto late_stream = gw->chat_stream_events(hello());
  EXPECT_THROW(late_stream.next(), LLMClosedError);
  EXPECT_FALSE(gw->test_connection());
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(GatewayTest, CloseDuringAStreamLetsItFinish) {
  auto gw = gateway();
  auto held = FakeReply::stream_of({FakeReply::delta_chunk("one"), FakeReply::delta_chunk("two")});
  server.push(held);
  auto stream = gw->chat_stream_events(hello());
  // Pulling one event puts the stream under way before close(). An unpulled stream has sent
  // nothing and would be refused.
  auto first = stream.next();
  ASSERT_TRUE(first && first->delta);
  gw->close();
  auto rest = drain(stream);
  std::string text = *first->delta;
  for (auto& ev : rest)
    if (ev.delta) text += *ev.delta;
  EXPECT_EQ(text, "onetwo");
  EXPECT_TRUE(server.wait_for_no_open_connections());
}

TEST_F(GatewayTest, ConnectionsAreReusedBetweenCallsOfBothKinds) {
  auto gw = gateway();
  server.push(FakeReply::chat("a"));
  server.push(FakeReply::stream_of({FakeReply::delta_chunk("b")}));
  server.push(FakeReply::chat("c"));
  gw->chat(hello());
  auto s = gw->chat_stream_events(hello());
  // The stream must be read to its end before the next call. s is still in scope then, so the
  // permit and the connection have to be returned at the end of the stream, not by its destructor.
  drain(s);
  gw->chat(hello());
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace brevant::llm
