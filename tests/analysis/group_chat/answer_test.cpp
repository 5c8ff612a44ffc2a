// Answering a question: the prompt, the tool rounds against a streaming fake
// model server, the budget, the empty-round retry, and a busy or departed
// client.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "analysis/group_chat/budgets.h"
#include "chat_fixture.h"
#include "core/llm/gateway.h"
#include "core/llm/prompts.h"
#include "support/fake_model_server.h"

namespace brevant::analysis::group_chat {
namespace {

using test::FakeReply;
using test_support::day;
using Json = nlohmann::json;

// The reasoning chunk comes before the text so that an answer also produces a "thinking" event;
// the finish reason "stop" marks the round as an answer and not a tool request.
FakeReply text_reply(const std::string& text) {
  return FakeReply::stream_of({FakeReply::reasoning_chunk("thinking..."), FakeReply::delta_chunk(text),
                               FakeReply::finish_chunk("stop")});
}
// One tool call in one stream. `args` is the JSON text exactly as the model would send it, which
// lets tests compare it with what is sent back later.
FakeReply tool_reply(const std::string& id, const std::string& name, const std::string& args) {
  return FakeReply::stream_of({FakeReply::tool_chunk(0, id, name, args), FakeReply::finish_chunk("tool_calls")});
}

// The archive base supplies the mails, the group and the settings that tests change; this class
// adds a streaming server and a service wired to it.
class ChatAnswer : public ::testing::Test, public test_support::ChatArchive {
 protected:
  ChatAnswer() {
    llm_.base_url = server_.base_url();
    // Without transport retries, each recorded request is a round started by the service, so
    // request counts can be compared exactly.
    llm_.retry_attempts = 0;
    llm_.timeout = 60;
    gateway_ = std::make_shared<llm::LLMGateway>(llm_);
    auto d = deps();
    // The same gateway is handed out on each call, so concurrent answers compete for its permits;
    // the busy test depends on this.
    d.llm_gateway = [this] { return gateway_; };
    // Kept short so that an answer waiting for a busy model gives up quickly.
    d.acquire_timeout = 1.0;
    service_ = std::make_unique<GroupChatService>(std::move(d));
  }

  Json request(std::size_t i) { return Json::parse(server_.requests().at(i).body); }
  // Events pile up in events_ over repeated calls within a test; they are not cleared between
  // answers.
  std::string answer(GroupChatContext& context, std::stop_token stop = {}) {
    return service_->run_answer_rounds(context, [this](const ChatEvent& e) { events_.push_back(e); }, stop);
  }
  // A hand-made context that skips build_context(), so its whitelist starts empty and the prompt
  // length is under the test's control.
  GroupChatContext small_context(const std::string& question = "budget?") {
    GroupChatContext c;
    c.group = group_;
    c.messages = {{.role = "system", .content = "sys"}, {.role = "user", .content = question}};
    return c;
  }

  // Declared before the gateway and the service, and therefore destroyed after them.
  test::FakeModelServer server_;
  std::shared_ptr<llm::LLMGateway> gateway_;
  std::unique_ptr<GroupChatService> service_;
  std::vector<ChatEvent> events_;
};

TEST_F(ChatAnswer, OneRoundOffersNoToolsAndStreamsTheAnswer) {
  // Set after the service was built and still obeyed by the run. The last round offers no tools,
  // so with a single round none are offered at all.
  llm_.group_chat_tool_rounds = 1;
  server_.push(text_reply("答案"));
  auto c = small_context();
  EXPECT_EQ(answer(c), "答案");
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_FALSE(request(0).contains("tools"));
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].type, "thinking");
  EXPECT_EQ(events_[1].type, "delta");
  EXPECT_EQ(events_[1].text, "答案");
}

TEST_F(ChatAnswer, ToolRoundsThenALastRoundWithoutTools) {
  const auto budget_mail = corp("budget plan", "numbers", day(2025, 5, 1));
  server_.push(tool_reply("c1", "search_mails", R"({"query": "budget 预算"})"));
  server_.push(tool_reply("c2", "read_mail", R"({"id": )" + std::to_string(budget_mail) + "}"));
  // Two calls in one reply: the second names a mail that does not exist, which must come back to
  // the model as a tool result and not end the run.
  server_.push(FakeReply::stream_of({FakeReply::tool_chunk(0, "c3", "list_mails", R"({"month": "2025-05"})"),
                                     FakeReply::tool_chunk(1, "c4", "read_mail", R"({"id": 999999})"),
                                     FakeReply::finish_chunk("tool_calls")}));
  server_.push(text_reply("见 [信 #" + std::to_string(budget_mail) + "] 与 [信 #999999]"));
  auto c = small_context();
  const std::string text = answer(c);
  ASSERT_EQ(server_.request_count(), 4u);
  // The first three rounds offer the three tools used here; the fourth is the last and must
  // answer.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(request(i)["tools"].size(), 3u) << i;
  EXPECT_FALSE(request(3).contains("tools"));

  // One step per call, in call order; each call its own message pair.
  std::vector<std::string> steps;
  for (const auto& e : events_) {
    if (e.type == "step") steps.push_back(e.tool + ":" + e.note);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"search_mails:budget 预算", "read_mail:#" + std::to_string(budget_mail),
                                             "list_mails:month=2025-05", "read_mail:#999999"}));
  const Json last = request(3)["messages"];
  // The two starting messages plus an assistant and a tool message for each of four calls: c1 at 2
  // and 3, c2 at 4 and 5, c3 at 6 and 7, c4 at 8 and 9. The two calls of one reply are split into
  // separate pairs.
  ASSERT_EQ(last.size(), 2u + 8u);
  EXPECT_EQ(last[8]["role"], "assistant");
  EXPECT_EQ(last[8]["tool_calls"][0]["id"], "c4");
  // Sent back as the model gave them: empty text beside the calls, and the
  // arguments' JSON text with non-ASCII characters as they are.
  EXPECT_EQ(last[2]["content"], "");
  EXPECT_EQ(last[2]["tool_calls"][0]["function"]["arguments"], R"({"query": "budget 预算"})");
  EXPECT_EQ(last[9]["role"], "tool");
  EXPECT_EQ(last[9]["tool_call_id"], "c4");
  EXPECT_NE(last[9]["content"].get<std::string>().find("不在本轮材料中"), std::string::npos);

  // The invented mail is no citation; the one the tools showed is.
  const auto citations = filter_citations(text, c.whitelist);
  // The whitelist was filled by the tool results during the run, so it must be read after answer()
  // returns.
  ASSERT_EQ(citations.size(), 1u);
  EXPECT_EQ(citations[0].id, std::to_string(budget_mail));
}

TEST_F(ChatAnswer, ASpentBudgetWithdrawsTheTools) {
  // A prompt past the budget: no tools in any round.
  server_.push(text_reply("a"));
  // One character past the budget is enough to withhold the tools from the first round.
  auto big = small_context(std::string(GROUP_CHAT_TOTAL_MATERIAL_CHARS + 1, 'x'));
  EXPECT_EQ(answer(big), "a");
  EXPECT_FALSE(request(0).contains("tools"));

  // Tool results that use up what is left: the note closes the messages and
  // the next round offers no tools.
  for (int i = 0; i < 10; ++i) corp("budget " + std::to_string(i), std::string(3000, 'z'), day(2025, 1, 1 + i));
  server_.push(tool_reply("c1", "search_mails", R"({"query": "budget", "limit": 10})"));
  server_.push(text_reply("b"));
  // 5000 characters are left, so tools are still offered at first; the search results over ten
  // 3000-character mails then use up the rest.
  auto near = small_context(std::string(GROUP_CHAT_TOTAL_MATERIAL_CHARS - 5000, 'x'));
  EXPECT_EQ(answer(near), "b");
  // Request 0 belongs to the oversized prompt; 1 and 2 are the two rounds of this one.
  ASSERT_EQ(server_.request_count(), 3u);
  EXPECT_TRUE(request(1).contains("tools"));
  EXPECT_FALSE(request(2).contains("tools"));
  const Json messages = request(2)["messages"];
  EXPECT_EQ(messages.back()["role"], "user");
  EXPECT_EQ(messages.back()["content"], "（检索材料预算已用尽，请基于现有材料直接回答。）");
}

TEST_F(ChatAnswer, AnEmptyRoundIsRetriedOnceWithoutThinking) {
  server_.push(FakeReply::stream_of({FakeReply::finish_chunk("stop")}));
  server_.push(text_reply("second try"));
  auto c = small_context();
  EXPECT_EQ(answer(c), "second try");
  EXPECT_EQ(server_.request_count(), 2u);
  // The retry is not a plain repeat: the request itself changes, since thinking is switched off.
  EXPECT_NE(server_.requests()[0].body, server_.requests()[1].body);

  // Blank text counts as empty, and so does a stream that ends for length without text. Two empty
  // rounds in a row end in an error.
  server_.push(FakeReply::stream_of({FakeReply::delta_chunk("  "), FakeReply::finish_chunk("stop")}));
  server_.push(FakeReply::stream_of({FakeReply::finish_chunk("length")}));
  auto again = small_context();
  try {
    answer(again);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "模型返回了空回答");
  }
  // Still asking for tools in the last round is no answer either.
  llm_.group_chat_tool_rounds = 1;
  server_.push(tool_reply("c1", "list_mails", "{}"));
  auto tools = small_context();
  EXPECT_THROW(answer(tools), RuntimeError);
}

TEST_F(ChatAnswer, ABusyModelAnswersBusyAndADepartedClientFreesIt) {
  server_.push([] {
    auto r = text_reply("held");
    // The server keeps this reply back until release("first"), so the first answer stays in
    // progress and holds its permit.
    r.hold = "first";
    return r;
  }());
  std::stop_source first_client;
  auto held_context = small_context();
  // Runs on its own thread because the call blocks until the stop request. Its sink is a separate
  // empty one, so events_ is not touched from two threads.
  auto held = std::async(std::launch::async, [&] {
    return service_->run_answer_rounds(held_context, [](const ChatEvent&) {}, first_client.get_token());
  });
  // Needed before the second attempt: once the request has reached the server, the first answer is
  // known to hold the permit.
  ASSERT_TRUE(server_.wait_for_requests(1));

  auto second = small_context();
  EXPECT_THROW(service_->run_answer_rounds(second, [](const ChatEvent&) {}), llm::LLMBusyError);
  // The second answer gave up while waiting for the permit, so nothing of it was sent.
  EXPECT_EQ(server_.request_count(), 1u);

  // The first client goes away: its transfer is aborted and the permit freed.
  first_client.request_stop();
  // get() rethrows the cancellation and also waits for the thread to finish, so the permit is free
  // before the third answer starts.
  EXPECT_THROW(held.get(), CancelledError);
  server_.release("first");
  server_.push(text_reply("free again"));
  auto third = small_context();
  EXPECT_EQ(service_->run_answer_rounds(third, [](const ChatEvent&) {}), "free again");
}

TEST_F(ChatAnswer, ThePromptCarriesTheQuestionOnceWithAlternatingRoles) {
  language_ = "ja";
  summary_ = R"({"overview": "总览", "stale": true})";
  const auto shown = corp("budget", "the plan", day(2025, 1, 1));
  const auto chat = service_->active_chat("corp");
  service_->append_message(chat.id, "user", "earlier question");
  service_->append_message(chat.id, "assistant", "earlier answer [mail #" + std::to_string(shown) + "]",
                           std::vector<Citation>{{"message", std::to_string(shown), std::nullopt, "budget"}});
  // This turn has no answer, and the next one is again from the user. Keeping both would put two
  // user messages side by side, so the unanswered one must be dropped.
  service_->append_message(chat.id, "user", "a question whose answer failed");
  service_->append_message(chat.id, "user", "budget now?");

  // The question is already stored as the newest turn and is passed in as well; it must appear
  // once, inside the final user message.
  auto c = service_->build_context(group_, "budget now?", chat.id);
  ASSERT_EQ(c.messages.size(), 4u);
  std::vector<std::string> roles;
  for (const auto& m : c.messages) roles.push_back(m.role);
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "user"}));
  EXPECT_EQ(c.messages[1].content, "earlier question");
  const std::string& user = c.messages[3].content;
  EXPECT_NE(user.find("budget now?"), std::string::npos);
  EXPECT_EQ(user.find("a question whose answer failed"), std::string::npos);
  // English catalogue, answer in Japanese, the anchor marked, the stale note.
  EXPECT_NE(user.find("[mail #" + std::to_string(shown) + "](cited in the previous answer)"), std::string::npos);
  EXPECT_TRUE(user.ends_with("\n- Respond entirely in " + llm::prompts::language_label("ja") + ".")) << user;
  EXPECT_NE(c.messages[0].content.find("stale"), std::string::npos);
  EXPECT_EQ(user.find("most recent 30"), std::string::npos);
  EXPECT_TRUE(c.whitelist.message_ids.contains(shown));
  EXPECT_TRUE(c.whitelist.contacts.contains("boss@corp.test"));

  // A long chat: the newest 30 turns before the question and the note.
  for (int i = 0; i < 16; ++i) {
    service_->append_message(chat.id, "assistant", "a" + std::to_string(i));
    service_->append_message(chat.id, "user", "q" + std::to_string(i));
  }
  auto longer = service_->build_context(group_, "q15", chat.id);
  EXPECT_NE(longer.messages.back().content.find("most recent 30"), std::string::npos);
  EXPECT_EQ(longer.messages[1].role, "user");
  for (std::size_t i = 1; i + 1 < longer.messages.size(); ++i) {
    EXPECT_NE(longer.messages[i].role, longer.messages[i + 1].role) << i;
  }
  EXPECT_EQ(longer.messages[longer.messages.size() - 2].content, "a15");
}

// Both mails form one thread with a ready summary. The reply is then citable under the first
// mail's subject, with its capitals kept and without the "Re: " prefix.
TEST_F(ChatAnswer, AThreadIsCitedUnderItsSubjectAsWritten) {
  const auto first = corp("Quarterly Budget Review", "the plan", day(2025, 1, 1));
  const auto reply = corp("Re: Quarterly Budget Review", "agreed", day(2025, 1, 2));
  auto index = deps().thread_index();
  ASSERT_TRUE(index->thread_of(first));
  // The summary is stored under the thread id, which has to be looked up in the index first; the
  // assertion above guards that lookup.
  fresh_[index->thread_of(first)->thread_id()] = "Budget agreed.";
  const auto chat = service_->active_chat("corp");
  auto c = service_->build_context(group_, "budget?", chat.id);
  ASSERT_TRUE(c.whitelist.message_subjects.contains(reply));
  EXPECT_EQ(c.whitelist.message_subjects.at(reply), "Quarterly Budget Review");
}

TEST_F(ChatAnswer, OnlyTheAttachmentsTheMaterialShowsCanBeCited) {
  const auto mail = corp("budget", "the plan", day(2025, 1, 1));
  std::vector<std::int64_t> parts;
  // One part more than the limit per message, so the last one falls outside the material.
  for (int n = 0; n < GROUP_CHAT_ATTACHMENTS_PER_MESSAGE + 1; ++n) {
    parts.push_back(part(mail, "file" + std::to_string(n) + ".pdf", n + 2));
  }
  const auto chat = service_->active_chat("corp");
  auto c = service_->build_context(group_, "budget?", chat.id);
  ASSERT_TRUE(c.whitelist.message_ids.contains(mail));
  for (std::size_t n = 0; n < parts.size(); ++n) {
    // With a limit of N there are N + 1 parts: indexes 0 to N - 1 are shown and may be cited,
    // index N may not, even though its mail is in the whitelist.
    EXPECT_EQ(c.whitelist.part_messages.contains(parts[n]), n < parts.size() - 1) << n;
  }
}

}  // namespace
}  // namespace brevant::analysis::group_chat
