// The group chat over HTTP with the fake model server: answers read frame by
// frame by a real HTTP client as they stream, keep-alive comments in a
// silence, the busy refusal, a client that goes away mid-answer, several
// streams at once, the checks made before a stream starts, and the chats of a
// group.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "analysis/group_chat/group_chat_service.h"
#include "api/app.h"
#include "api/http_client.h"
#include "api/runtime_locator.h"
#include "api/server.h"
#include "api/service_fixture.h"
#include "app/archive_runtime.h"
#include "support/archive_builder.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

using json::Json;


// One streamed answer as the client saw it.
struct EventStream {
  int status = 0;
  std::string content_type;
  std::string cache_control;
  std::string accel_buffering;
  std::string body;                // the whole body of a non-stream answer
  std::vector<std::string> frames;  // "data: {...}" without the blank line, or ": ping"

  std::vector<Json> events() const {
    std::vector<Json> out;
    for (const auto& f : frames) {
      if (f.rfind("data: ", 0) == 0) out.push_back(json::parse(f.substr(6)).value_or(Json()));
    }
    return out;
  }
  std::string text() const {
    std::string out;
    for (const auto& e : events()) {
      if (e.contains("delta")) out += e["delta"].get<std::string>();
    }
    return out;
  }
  // Done and error events: there must be exactly one, and last.
  std::vector<Json> finals() const {
    std::vector<Json> out;
    for (const auto& e : events()) {
      if (e.contains("done") || e.contains("error")) out.push_back(e);
    }
    return out;
  }
};

// Posts a question and reads the answer with an HTTP client, frame by frame
// as they arrive; `on_frame` answering false drops the connection there.
EventStream ask(int port, const std::string& group_id, const std::string& content,
                const std::function<bool(const std::string&)>& on_frame = {}) {
  EventStream out;
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  httplib::Request request;
  request.method = "POST";
  request.path = "/api/v2/mail-groups/" + group_id + "/chat";
  request.headers = {{"X-Brevant-Token", kToken}, {"Content-Type", "application/json"}};
  request.body = Json{{"content", content}}.dump();
  std::string pending;
  request.response_handler = [&](const httplib::Response& response) {
    out.status = response.status;
    out.content_type = response.get_header_value("Content-Type");
    out.cache_control = response.get_header_value("Cache-Control");
    out.accel_buffering = response.get_header_value("X-Accel-Buffering");
    return true;
  };
  request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
    out.body.append(data, size);
    pending.append(data, size);
    for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
      out.frames.push_back(pending.substr(0, end));
      pending.erase(0, end + 2);
      if (on_frame && !on_frame(out.frames.back())) return false;
    }
    return true;
  };
  (void)client.send(request);
  return out;
}

FakeReply answer_stream(const std::vector<std::string>& pieces) {
  std::vector<std::string> chunks;
  for (const auto& p : pieces) chunks.push_back(FakeReply::delta_chunk(p));
  chunks.push_back(FakeReply::finish_chunk("stop"));
  return FakeReply::stream_of(chunks);
}

// Three mails from corp.test form the group "corp"; one other mail is
// outside it; the group "nobody" matches nothing.
class GroupChatRoutes : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kPing{50};

  void SetUp() override { start(ServiceSetup{}); }

  void start(ServiceSetup setup, double acquire_timeout = 30.0, std::int64_t permits = 1,
             std::function<void()> on_context = {}) {
    service_.reset();
    model_ = std::make_unique<FakeModelServer>();
    corp_.clear();
    setup.token = kToken;
    setup.stream_ping_interval = kPing;
    setup.runtime_factory = [acquire_timeout, on_context](std::shared_ptr<const config::Settings> settings) {
      app::RuntimeOptions options;
      options.group_chat_acquire_timeout = acquire_timeout;
      options.group_chat_on_context = on_context;
      return std::make_shared<app::ArchiveRuntime>(std::move(settings), std::move(options));
    };
    service_ = std::make_unique<TestService>(std::move(setup));
    auto& llm = service_->settings().llm;
    llm.base_url = model_->base_url();
    llm.retry_attempts = 0;
    llm.timeout = 30;
    llm.max_concurrent = permits;
    llm.group_chat_tool_rounds = 1;  // one round, no tools: one model request per question
    const auto root = service_->settings().archive.root_resolved();
    write_file(root / "accounts.yaml", "version: 1\naccounts:\n  - email: me@example.com\n    imap_server: 127.0.0.1\n");
    ArchiveBuilder builder(root);
    int uid = 0;
    for (const char* subject : {"Plan", "Budget", "Offsite"}) {
      corp_.push_back(builder
                          .add(MessageSpec{.from = "Boss <boss@corp.test>", .to = "me@example.com",
                                           .subject = subject, .message_id = std::string("<") + subject + "@corp>",
                                           .body = std::string("About the ") + subject + "."},
                               location(++uid))
                          .artifact_id);
    }
    outside_ = builder.add(MessageSpec{.from = "x@other.test", .subject = "Other", .message_id = "<o@x>"},
                           location(++uid))
                   .artifact_id;
    for (const auto& [name, pattern] : {std::pair{"Corp", "@corp.test"}, std::pair{"Nobody", "@nowhere.test"}}) {
      const Json body{{"name", name},
                      {"rules", Json::array({Json{{"field", "sender"}, {"patterns", Json::array({pattern})}}})}};
      ASSERT_EQ(call("POST", "/mail-groups", body).status, 201);
    }
  }

  HttpAnswer call(const std::string& method, const std::string& target, const Json& body = nullptr) {
    return api_call(service_->port(), method, target, body.is_null() ? "" : body.dump(), {.token = kToken});
  }
  static Json json_of(const HttpAnswer& a) { return json::parse(a.body).value_or(Json()); }
  static std::string code_of(const HttpAnswer& a) {
    const Json body = json_of(a);
    return body.contains("detail") && body["detail"].is_object() ? body["detail"].value("code", "") : "";
  }
  Json history(const std::string& group = "corp") { return json_of(call("GET", "/mail-groups/" + group + "/chat")); }
  EventStream ask(const std::string& content, const std::function<bool(const std::string&)>& on_frame = {}) {
    return test::ask(service_->port(), "corp", content, on_frame);
  }

  std::unique_ptr<FakeModelServer> model_;
  std::unique_ptr<TestService> service_;
  std::vector<std::int64_t> corp_;
  std::int64_t outside_ = 0;
};

TEST_F(GroupChatRoutes, AnAnswerStreamsFrameByFrameAndIsStoredWithItsShownCitations) {
  const std::string cited = "[信 #" + std::to_string(corp_[1]) + "]";
  model_->push(answer_stream({"预算见 ", cited, "，另见 [信 #" + std::to_string(outside_) + "] 和 [信 #999999]。"}));
  const EventStream stream = ask("  预算怎么样？ ");

  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.content_type.rfind("text/event-stream", 0), 0u) << stream.content_type;
  EXPECT_EQ(stream.cache_control, "no-cache");
  EXPECT_EQ(stream.accel_buffering, "no");
  const auto events = stream.events();
  ASSERT_GE(events.size(), 3u) << stream.body;
  EXPECT_EQ(events.front(), (Json{{"status", "thinking"}}));
  for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_TRUE(events[i].contains("delta")) << events[i];
  EXPECT_EQ(stream.text(), "预算见 " + cited + "，另见 [信 #" + std::to_string(outside_) + "] 和 [信 #999999]。");
  ASSERT_EQ(stream.finals().size(), 1u);
  const Json done = events.back();
  ASSERT_TRUE(done.contains("done")) << done;
  // Only the mail the answer was shown stays cited: not one outside the group, not an invented one.
  const Json expected = Json::array({Json{{"type", "message"}, {"id", corp_[1]}, {"label", "Budget"}}});
  EXPECT_EQ(done["citations"], expected);

  // The model was asked the trimmed question with the group's mail as material.
  const auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("预算怎么样？"), std::string::npos);
  EXPECT_NE(requests[0].body.find("About the Budget."), std::string::npos);
  EXPECT_EQ(requests[0].body.find("\"Other\""), std::string::npos);

  const Json items = history()["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["role"], "user");
  EXPECT_EQ(items[0]["content"], "预算怎么样？");
  EXPECT_EQ(items[1]["role"], "assistant");
  EXPECT_EQ(items[1]["id"], done["message_id"]);
  EXPECT_EQ(items[1]["content"], stream.text());
  EXPECT_EQ(items[1]["citations"], expected);
}

TEST_F(GroupChatRoutes, ReasoningAndToolStepsStreamButOnlyTheAnswerIsStored) {
  service_->settings().llm.group_chat_tool_rounds = 2;
  const std::string id = std::to_string(corp_[2]);
  model_->push(FakeReply::stream_of({FakeReply::reasoning_chunk("先读一封信"),
                                     FakeReply::tool_chunk(0, "call-1", "read_mail", R"({"id": )" + id + "}"),
                                     FakeReply::finish_chunk("tool_calls")}));
  model_->push(answer_stream({"Offsite is planned [mail #" + id + "]."}));
  const EventStream stream = ask("When is the offsite?");

  const auto events = stream.events();
  ASSERT_GE(events.size(), 5u) << stream.body;
  EXPECT_EQ(events[0], (Json{{"status", "thinking"}}));
  EXPECT_EQ(events[1], (Json{{"thinking", "先读一封信"}}));
  EXPECT_EQ(events[2], (Json{{"step", Json{{"tool", "read_mail"}, {"note", "#" + id}}}}));
  ASSERT_EQ(stream.finals().size(), 1u);
  EXPECT_EQ(events.back()["citations"],
            Json::array({Json{{"type", "message"}, {"id", corp_[2]}, {"label", "Offsite"}}}));
  // The second round saw what the tool read.
  const auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("call-1"), std::string::npos);

  const Json items = history()["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["content"], "Offsite is planned [mail #" + id + "].");
}

TEST_F(GroupChatRoutes, ASilentModelGetsKeepAliveCommentsBeforeItsFirstWord) {
  FakeReply late = answer_stream({"Late ", "answer."});
  late.hold = "late";
  model_->push(late);
  int pings = 0;
  const EventStream stream = ask("Anything new?", [&](const std::string& frame) {
    if (frame == ": ping" && ++pings == 2) model_->release("late");
    return true;
  });
  const auto& frames = stream.frames;
  ASSERT_GE(frames.size(), 5u) << stream.body;
  EXPECT_EQ(frames[0], R"(data: {"status":"thinking"})");
  EXPECT_EQ(frames[1], ": ping");
  EXPECT_EQ(frames[2], ": ping");
  std::size_t first_delta = 0;
  while (first_delta < frames.size() && frames[first_delta].find("\"delta\"") == std::string::npos) ++first_delta;
  ASSERT_LT(first_delta, frames.size());
  EXPECT_GE(pings, 2);
  EXPECT_EQ(stream.text(), "Late answer.");
  ASSERT_EQ(stream.finals().size(), 1u);
  EXPECT_TRUE(stream.events().back().contains("done"));
}

TEST_F(GroupChatRoutes, AClientThatLeavesMidAnswerStoresNothingAndFreesThePermit) {
  FakeReply never = answer_stream({"Never sent."});
  never.hold = "never";
  model_->push(never);
  model_->push(answer_stream({"Second answer."}));

  // Leave once the model has the question (keep-alive comments come meanwhile).
  const EventStream left = ask("First question", [&](const std::string&) { return model_->request_count() == 0; });
  EXPECT_EQ(left.frames.front(), R"(data: {"status":"thinking"})");
  ASSERT_TRUE(model_->wait_for_requests(1));

  // The only permit is free again: the next question is answered, not refused as busy.
  const EventStream next = ask("Second question");
  ASSERT_EQ(next.finals().size(), 1u) << next.body;
  EXPECT_TRUE(next.events().back().contains("done")) << next.body;
  model_->release("never");

  const Json items = history()["items"];
  ASSERT_EQ(items.size(), 3u) << items;
  EXPECT_EQ(items[0]["content"], "First question");
  EXPECT_EQ(items[1]["content"], "Second question");
  EXPECT_EQ(items[2]["content"], "Second answer.");
}

TEST_F(GroupChatRoutes, AStopOfTheServiceEndsTheAnswerWithAnErrorAndMarksTheQuestion) {
  FakeReply never = answer_stream({"Never sent."});
  never.hold = "never";
  model_->push(never);
  EventStream seen;
  std::thread asking([&] { seen = ask("First question"); });
  ASSERT_TRUE(model_->wait_for_requests(1));
  service_->stop_server();  // as a stop signal does
  asking.join();
  model_->release("never");
  ASSERT_EQ(seen.finals().size(), 1u) << seen.body;
  EXPECT_EQ(seen.events().back()["error"]["code"], "mailGroupChat.stopping") << seen.body;
  EXPECT_NE(seen.events().back()["error"]["message"].get<std::string>().find("服务正在停止"), std::string::npos);
  const auto items = service_->app().runtime_locator().current()->group_chat()->list_messages("corp");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].content, "First question");
  EXPECT_TRUE(items[0].cut_off);
}

TEST_F(GroupChatRoutes, TheHistoryShowsAQuestionTheStopCutOff) {
  FakeReply never = answer_stream({"Never sent."});
  never.hold = "never";
  model_->push(never);
  model_->push(answer_stream({"Second answer."}));
  const EventStream left = ask("Left question", [&](const std::string&) { return model_->request_count() == 0; });
  ASSERT_TRUE(model_->wait_for_requests(1));
  const EventStream second = ask("Second question");
  ASSERT_TRUE(second.events().back().contains("done")) << second.body;
  model_->release("never");
  FakeReply held = answer_stream({"Never either."});
  held.hold = "held";
  model_->push(held);
  EventStream seen;
  std::thread asking([&] { seen = ask("Third question"); });
  ASSERT_TRUE(model_->wait_for_requests(3));
  service_->app().prepare_stop(std::chrono::seconds(10));
  asking.join();
  model_->release("held");
  EXPECT_EQ(seen.events().back()["error"]["code"], "mailGroupChat.stopping") << seen.body;
  // A question the client left is not marked; one the stop cut off is.
  const Json items = history()["items"];
  ASSERT_EQ(items.size(), 4u) << items;
  EXPECT_EQ(items[0]["cut_off"], false);
  EXPECT_EQ(items[2]["cut_off"], false);
  EXPECT_EQ(items[3]["content"], "Third question");
  EXPECT_EQ(items[3]["cut_off"], true);
  EXPECT_EQ(items[3]["citations"], Json::array());
  // A stream that starts once the stop has begun ends at once, saying so.
  const EventStream late = ask("Fourth question");
  ASSERT_EQ(late.finals().size(), 1u) << late.body;
  EXPECT_EQ(late.events().back()["error"]["code"], "mailGroupChat.stopping");
}

// The connections the kernel has accepted on `port` (IPv4, established).
int connections_to(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  int count = 0;
  char local[64];
  char state[8];
  while (std::getline(table, line)) {
    unsigned local_port = 0;
    if (std::sscanf(line.c_str(), " %*d: %63[0-9A-Fa-f:] %*s %7s", local, state) != 2) continue;
    const std::string text(local);
    local_port = static_cast<unsigned>(std::stoul(text.substr(text.find(':') + 1), nullptr, 16));
    if (local_port == static_cast<unsigned>(port) && std::string(state) == "01") ++count;
  }
  return count;
}

// True once nothing listens on `port`: the server's loop has ended.
bool listener_closed(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1, 0);
  return !client.Get("/api/v2/health");
}

TEST_F(GroupChatRoutes, QuestionsOnTheirWayWhenTheStopBeginsAreAnsweredAndMarked) {
  // Fewer workers than questions, and every worker held before it can store
  // its question: the stop begins while all of them are still on their way.
  constexpr int kQuestions = 6;
  ServiceSetup setup;
  setup.threads = 2;
  start(std::move(setup), 30.0, kQuestions);
  const auto runtime = service_->app().runtime_locator().current();
  std::vector<EventStream> streams(kQuestions);
  std::unique_lock writes(runtime->write_lock());
  std::vector<std::jthread> clients;
  for (int i = 0; i < kQuestions; ++i) {
    clients.emplace_back([&, i] { streams[i] = ask("Question " + std::to_string(i)); });
  }
  for (int tries = 0; tries < 600 && connections_to(service_->port()) < kQuestions; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(connections_to(service_->port()), kQuestions);
  std::jthread stopping([&] { service_->stop_server(); });
  for (int tries = 0; tries < 600 && !listener_closed(service_->port()); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(listener_closed(service_->port()));
  writes.unlock();
  clients.clear();
  stopping.join();

  // A request the server had not read when it stopped has no answer and
  // stored nothing; every question stored has its answer.
  int answered = 0;
  for (const auto& s : streams) {
    if (s.status == 0) continue;
    ++answered;
    EXPECT_EQ(s.status, 200) << s.body;
    ASSERT_EQ(s.finals().size(), 1u) << s.body;
    EXPECT_EQ(s.events().back()["error"]["code"], "mailGroupChat.stopping") << s.body;
  }
  const auto items = runtime->group_chat()->list_messages("corp");
  EXPECT_EQ(static_cast<int>(items.size()), answered);
  for (const auto& item : items) EXPECT_TRUE(item.cut_off) << item.content;
  EXPECT_EQ(model_->request_count(), 0);
}

// Six questions at a stop: the first waits for the model's answer, the
// others are still assembling their context, two of them inside a read that
// runs far longer than any test waits (a long context), three waiting for
// their turn. The stop ends every one of them, each stream with its one
// stopping event and each question marked, without waiting for those reads.
TEST_F(GroupChatRoutes, AStopEndsQuestionsStillAssemblingTheirContext) {
  constexpr int kQuestions = 6;
  std::atomic<int> assembling{0};
  std::atomic<app::ArchiveRuntime*> runtime_seen{nullptr};
  ServiceSetup setup;
  setup.threads = 8;
  start(std::move(setup), 30.0, kQuestions, [&] {
    if (assembling.fetch_add(1) == 0) return;  // the first question goes on to the model
    auto session = runtime_seen.load()->database().session();
    (void)session.scalar<std::int64_t>(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000000000) SELECT count(*) FROM c");
  });
  const auto runtime = service_->app().runtime_locator().current();
  runtime_seen = runtime.get();
  FakeReply never = answer_stream({"Never sent."});
  never.hold = "never";
  model_->push(never);

  std::vector<EventStream> streams(kQuestions);
  std::vector<std::jthread> clients;
  clients.emplace_back([&] { streams[0] = ask("Question 0"); });
  ASSERT_TRUE(model_->wait_for_requests(1));
  for (int i = 1; i < kQuestions; ++i) {
    clients.emplace_back([&, i] { streams[i] = ask("Question " + std::to_string(i)); });
  }
  for (int tries = 0; tries < 1200; ++tries) {
    if (assembling.load() == 3 && runtime->group_chat()->list_messages("corp").size() == kQuestions) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(assembling.load(), 3);
  ASSERT_EQ(runtime->group_chat()->list_messages("corp").size(), static_cast<std::size_t>(kQuestions));

  // A hang guard far above the stop's grace: the reads would run for minutes.
  auto stopped = std::async(std::launch::async, [&] { service_->stop_server(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  clients.clear();
  model_->release("never");

  for (const auto& s : streams) {
    EXPECT_EQ(s.status, 200) << s.body;
    ASSERT_EQ(s.finals().size(), 1u) << s.body;
    EXPECT_EQ(s.events().back()["error"]["code"], "mailGroupChat.stopping") << s.body;
  }
  const auto items = runtime->group_chat()->list_messages("corp");
  EXPECT_EQ(items.size(), static_cast<std::size_t>(kQuestions));
  for (const auto& item : items) EXPECT_TRUE(item.cut_off) << item.content;
  EXPECT_EQ(model_->request_count(), 1);
}

TEST_F(GroupChatRoutes, ARoundWithoutAPermitInTimeEndsBusyAndStoresNoAnswer) {
  start(ServiceSetup{}, 0.2);
  FakeReply held = answer_stream({"First."});
  held.hold = "first";
  model_->push(held);
  EventStream first;
  std::jthread holder([&] { first = ask("Who holds the permit?"); });
  ASSERT_TRUE(model_->wait_for_requests(1));

  const EventStream busy = ask("Am I refused?");
  const auto events = busy.events();
  ASSERT_GE(events.size(), 2u) << busy.body;
  EXPECT_EQ(events.front(), (Json{{"status", "thinking"}}));
  ASSERT_EQ(busy.finals().size(), 1u);
  EXPECT_EQ(events.back()["error"]["code"], "mailGroupChat.busy");
  const std::string message = events.back()["error"]["message"];
  EXPECT_EQ(message.rfind("模型正忙于其他 AI 任务，请稍后重试（", 0), 0u) << message;
  model_->release("first");
  holder.join();
  EXPECT_TRUE(first.events().back().contains("done")) << first.body;

  std::vector<std::string> stored;
  const Json items = history()["items"];
  for (const auto& item : items) stored.push_back(item["content"]);
  EXPECT_EQ(stored, (std::vector<std::string>{"Who holds the permit?", "Am I refused?", "First."}));
}

TEST_F(GroupChatRoutes, AFailedModelEndsWithOneErrorEvent) {
  model_->push(FakeReply::error(500, "model broke"));
  const EventStream failed = ask("Will it work?");
  ASSERT_EQ(failed.finals().size(), 1u) << failed.body;
  EXPECT_EQ(failed.events().front(), (Json{{"status", "thinking"}}));
  EXPECT_EQ(failed.events().back()["error"]["code"], "mailGroupChat.llmFailed");

  model_->push(answer_stream({"   "}));
  model_->push(answer_stream({" "}));  // the retry with thinking off is empty too
  const EventStream blank = ask("And now?");
  ASSERT_EQ(blank.finals().size(), 1u) << blank.body;
  EXPECT_EQ(blank.events().back()["error"]["message"], "RuntimeError: 模型返回了空回答");
  EXPECT_EQ(history()["items"].size(), 2u);  // the two questions only
}

TEST_F(GroupChatRoutes, SeveralStreamsRunTogetherWhileOtherRequestsAreAnswered) {
  constexpr int kStreams = 10;
  ServiceSetup setup;
  setup.threads = 16;
  start(std::move(setup), 30.0, kStreams);
  model_->set_handler([](const FakeRequest&) {
    FakeReply reply = answer_stream({"Together."});
    reply.hold = "all";
    return reply;
  });
  std::vector<EventStream> streams(kStreams);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kStreams; ++i) {
      clients.emplace_back([&, i] { streams[i] = ask("Question " + std::to_string(i)); });
    }
    ASSERT_TRUE(model_->wait_for_requests(kStreams));
    // Every stream is open and waiting on the model; the service still answers.
    EXPECT_EQ(call("GET", "/mail-groups").status, 200);
    EXPECT_EQ(call("GET", "/mail-groups/corp/chats").status, 200);
    model_->release("all");
  }
  for (const auto& s : streams) {
    ASSERT_EQ(s.finals().size(), 1u) << s.body;
    EXPECT_TRUE(s.events().back().contains("done")) << s.body;
  }
  EXPECT_EQ(model_->max_in_flight(), kStreams);
  EXPECT_EQ(history()["items"].size(), static_cast<std::size_t>(2 * kStreams));
}

TEST_F(GroupChatRoutes, QuestionsAreCheckedBeforeTheStreamStarts) {
  struct Case {
    const char* label;
    std::string group;
    Json body;
    int status;
    std::string code;  // "" for the framework's list body
  };
  std::string two_thousand;
  for (int i = 0; i < 2000; ++i) two_thousand += "问";
  const std::vector<Case> cases = {
      {"blank", "corp", Json{{"content", " \n\t "}}, 422, "mailGroupChat.contentBlank"},
      {"too long", "corp", Json{{"content", two_thousand + "问"}}, 422, "mailGroupChat.contentTooLong"},
      {"no content", "corp", Json::object(), 422, ""},
      {"group without mail", "nobody", Json{{"content", "Hi"}}, 409, "mailGroupChat.empty"},
      {"built-in group", "unread", Json{{"content", "Hi"}}, 404, "mailGroup.notFound"},
      {"unknown group", "nothing", Json{{"content", "Hi"}}, 404, "mailGroup.notFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const HttpAnswer answer = call("POST", "/mail-groups/" + c.group + "/chat", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.code.empty()) {
      EXPECT_TRUE(json_of(answer)["detail"].is_array()) << answer.body;
    } else {
      EXPECT_EQ(code_of(answer), c.code) << answer.body;
    }
  }
  EXPECT_EQ(json_of(call("POST", "/mail-groups/corp/chat", Json{{"content", two_thousand + "!"}}))["detail"]["params"],
            (Json{{"max", 2000}}));
  EXPECT_TRUE(history("corp")["items"].empty());
  EXPECT_TRUE(history("nobody")["items"].empty());
  EXPECT_EQ(model_->request_count(), 0u);

  // Exactly 2000 characters after trimming are taken.
  model_->push(answer_stream({"OK."}));
  const EventStream accepted = test::ask(service_->port(), "corp", "  " + two_thousand + "  ");
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(history("corp")["items"][0]["content"], two_thousand);
}

TEST_F(GroupChatRoutes, ChatsOfAGroupAreMadeSwitchedAndDeleted) {
  // Reading the history of a group without a chat makes an empty active one.
  const Json empty = history();
  EXPECT_TRUE(empty["items"].empty());
  EXPECT_EQ(empty["summary_available"], false);
  EXPECT_EQ(empty["summary_stale"], false);
  EXPECT_EQ(empty["stale_reason"], nullptr);
  EXPECT_EQ(empty["new_mail_count"], nullptr);
  const Json chats = json_of(call("GET", "/mail-groups/corp/chats"))["items"];
  ASSERT_EQ(chats.size(), 1u);
  const std::int64_t first = chats[0]["id"];

  // An empty active chat is reused, one with messages archived.
  EXPECT_EQ(json_of(call("POST", "/mail-groups/corp/chats"))["chat"]["id"], first);
  model_->set_default(answer_stream({"A."}));
  (void)ask("Question one");
  const Json second = json_of(call("POST", "/mail-groups/corp/chats"))["chat"];
  EXPECT_NE(second["id"], first);
  EXPECT_EQ(second["is_active"], true);
  (void)ask("Question two");
  const std::int64_t third = json_of(call("POST", "/mail-groups/corp/chats"))["chat"]["id"];

  Json listed = json_of(call("GET", "/mail-groups/corp/chats"))["items"];
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], third);
  EXPECT_EQ(listed[0]["message_count"], 0);
  EXPECT_EQ(listed[1]["id"], second["id"]);
  EXPECT_EQ(listed[1]["preview"], "Question two");
  EXPECT_EQ(listed[1]["is_active"], false);

  // Activating an archived chat shows its history; deleting the active chat
  // of a group with two archived ones makes the newer of them active.
  ASSERT_EQ(call("PUT", "/mail-groups/corp/chats/" + std::to_string(first)).status, 200);
  EXPECT_EQ(history()["items"][0]["content"], "Question one");
  ASSERT_EQ(call("DELETE", "/mail-groups/corp/chats/" + std::to_string(first)).status, 200);
  listed = json_of(call("GET", "/mail-groups/corp/chats"))["items"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], third);
  EXPECT_EQ(listed[0]["is_active"], true);

  // Clearing deletes the active chat and brings back the newest remaining one.
  EXPECT_EQ(json_of(call("DELETE", "/mail-groups/corp/chat"))["cleared"], true);
  EXPECT_EQ(history()["items"][0]["content"], "Question two");

  // A chat of one group is not another's; a chat id must be a number.
  const HttpAnswer foreign = call("PUT", "/mail-groups/nobody/chats/" + second["id"].dump());
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(code_of(foreign), "mailGroupChat.chatNotFound");
  EXPECT_EQ(code_of(call("DELETE", "/mail-groups/nobody/chats/" + second["id"].dump())), "mailGroupChat.chatNotFound");
  EXPECT_EQ(call("PUT", "/mail-groups/corp/chats/abc").status, 422);
  EXPECT_EQ(code_of(call("GET", "/mail-groups/starred/chats")), "mailGroup.notFound");

  // Deleting the group clears its active chat.
  ASSERT_EQ(call("DELETE", "/mail-groups/corp").status, 200);
  ASSERT_EQ(call("POST", "/mail-groups",
                 Json{{"name", "Corp"},
                      {"rules", Json::array({Json{{"field", "sender"}, {"patterns", Json::array({"@corp.test"})}}})}})
                .status,
            201);
  EXPECT_TRUE(history()["items"].empty());
}

// The stop that ends the streams asks the app once: the server's own stop at
// its end, after an explicit one, must not reach an app already gone.
TEST(ServiceStop, TheAppMayGoOnceItsServerHasStopped) {
  TempDir root;
  auto settings = std::make_shared<config::Settings>();
  settings->archive.data_root = (root.path() / "archive").string();
  settings->archive.backup_root = (root.path() / "backups").string();
  api::AppOptions options;
  options.settings = [settings] { return std::shared_ptr<const config::Settings>(settings); };
  options.bind_host = "127.0.0.1";
  options.static_dir = root.path() / "no-web";
  auto app = api::create_app(std::move(options));
  auto server = std::make_unique<api::HttpServer>(*app, api::ServerOptions{});
  const int port = server->bind();
  std::jthread serving([&] { server->run(); });
  EXPECT_EQ(http_get(port, "/health").status, 200);
  server->stop();
  serving.join();
  app->stop();
  app.reset();
  server.reset();
}

}  // namespace
}  // namespace brevant::test
