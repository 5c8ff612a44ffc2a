/*
 * Drives the LLM client against an in-process fake model server and checks both directions: the
 * request that was sent and the value or error made from the reply. Replies are queued before the
 * call that consumes them, and recorded requests are read back by index afterwards. Within one
 * test the server, its queue and its request count are shared, so indexes and counts keep growing
 * from call to call. Gateway retries are switched off in the fixture, which makes a second request
 * for one call the client's own doing.
 */
#include "core/llm/client.h"

#include <gtest/gtest.h>

#include "core/llm/internal/answers.h"
#include "support/fake_model_server.h"
#include "utils/json.h"

namespace brevant::llm {
namespace {

using json::Json;
using test::FakeModelServer;
using test::FakeReply;

// Prose around the object is tolerated, and the span from the first opening brace to the last
// closing brace is enough when it parses. For two separate objects that span is not JSON, so the
// second one is returned. An array holding an object yields that object, while an array of strings
// holds no candidate and fails.
TEST(ExtractJsonObject, TolerantReadingTakesTheFirstObjectCandidate) {
  struct Case {
    std::string answer;
    std::string object;  // canonical JSON, or "" when it must fail
  };
  const std::vector<Case> cases = {
      {R"({"a":1})", R"({"a":1})"},
      {"  \n{\"a\":1}\n", R"({"a":1})"},
      // The first-to-last span is not JSON here, so the last flat fragment wins.
      {"Let me think {about it}... {\"category\":\"工作\",\"x\":{\"y\":2}} hope that helps", R"({"y":2})"},
      {"Let me think... {\"category\":\"工作\",\"x\":{\"y\":2}} hope that helps",
       R"({"category":"工作","x":{"y":2}})"},
      {R"(<think>hm</think>{"category":"A","nested":{"k":1}} done.)", R"({"category":"A","nested":{"k":1}})"},
      {R"({"first":1} and {"second":2})", R"({"second":2})"},
      {R"([{"only":1}])", R"({"only":1})"},
      {R"(["a","b"])", ""},
      {"no json here", ""},
      {R"({"broken": )", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // An empty expected object marks a row that must throw. The message has to quote the answer in
    // full, since these answers are short.
    if (c.object.empty()) {
      try {
        detail::extract_json_object(c.answer);
        ADD_FAILURE() << "no error";
      } catch (const LLMResponseError& e) {
        EXPECT_EQ(e.message(), "LLM 响应无法解析为 JSON: " + c.answer);
      }
    } else {
      // Both sides go through the same parse and dump, so spacing in the expected text does not
      // matter.
      EXPECT_EQ(json::dump_canonical(detail::extract_json_object(c.answer)),
                json::dump_canonical(json::parse(c.object).value()));
    }
  }
  // Whitespace alone counts as an empty response and has its own message. The inner catch checks
  // that text and then rethrows, because EXPECT_THROW needs to see the exception to check its
  // type.
  EXPECT_THROW(
      {
        try {
          detail::extract_json_object(" \n\t");
        } catch (const LLMResponseError& e) {
          EXPECT_EQ(e.message(), "LLM 返回空响应（推理模型思考可能耗尽服务端输出上限，或网关异常），请重试");
          throw;
        }
      },
      LLMResponseError);
  // The error quotes at most 200 characters of the answer.
  std::string long_answer;
  // This character takes three bytes in UTF-8, so 300 of them make 900 bytes and the 200-character
  // limit falls at byte 600. Cutting at 200 bytes would split a character and give a different
  // message.
  for (int i = 0; i < 300; ++i) long_answer += "字";
  try {
    detail::extract_json_object(long_answer);
  } catch (const LLMResponseError& e) {
    EXPECT_EQ(e.message(), "LLM 响应无法解析为 JSON: " + long_answer.substr(0, 600));
  }
}

// Gives each test its own server and settings. The server is declared before the settings and both
// exist before the constructor body runs, so its base URL is available there.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    settings.base_url = server.base_url();
    settings.model = "m";
    settings.timeout = 30;
    settings.retry_attempts = 0;  // the client's own retry is under test
    settings.classify_temperature = 0.15;
    settings.classify_max_tokens = 700;
  }
  // Passes the settings as they stand at the call, so a test that needs a different value sets it
  // first, as the disable_thinking test does.
  LMStudioClient client() { return LMStudioClient(settings); }

  // The index is zero-based and counts all requests the test has made, retries included. A missing
  // request is recorded as a failure and gives a default Json instead of reading past the end of
  // the list.
  Json request(std::size_t i) {
    auto reqs = server.requests();
    if (i >= reqs.size()) {
      ADD_FAILURE() << "request " << i << " missing";
      return {};
    }
    return json::parse(reqs[i].body).value();
  }
  // Message 0 is the system prompt, so the text built from the call's arguments is in message 1.
  std::string user_text(std::size_t i) { return request(i)["messages"][1]["content"].get<std::string>(); }

  // Queues one chat reply per expected request, served in the order given.
  void answers(const std::vector<std::string>& texts) {
    for (const auto& t : texts) server.push(FakeReply::chat(t));
  }

  FakeModelServer server;
  config::LLMConfig settings;
};

// Turns the outcome into a string so that success and failure can be compared in the same way.
// Only Error is caught; another exception type escapes and fails the test.
template <class Fn>
std::string failure_of(Fn&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.describe();
  }
  return "no error";
}

TEST_F(ClientTest, ClassifySendsTheTaskSettingsAndReadsTheContract) {
  settings.disable_thinking = true;
  auto c = client();
  // The reply is loose on purpose: prose before the object, confidence as a string and a number
  // among the signals. The client must read 0.3 as a number and turn the 1 into text.
  answers({"thinking... {\"category\":\"工作\",\"confidence\":\"0.3\",\"reason\":\"r\",\"key_signals\":[1,\"b\"]}"});
  auto r = c.classify("报价 {subject} <block{1}>", "正文 {{name}}", "a@x.com", {"工作", "账单"});
  EXPECT_EQ(r.category, "工作");
  EXPECT_DOUBLE_EQ(r.confidence, 0.3);
  EXPECT_EQ(r.reason, "r");
  EXPECT_EQ(r.key_signals, (std::vector<std::string>{"1", "b"}));
  auto b = request(0);
  EXPECT_EQ(b["messages"][0]["role"], "system");
  EXPECT_EQ(b["messages"][1]["role"], "user");
  EXPECT_DOUBLE_EQ(b["temperature"].get<double>(), 0.15);
  EXPECT_EQ(b["max_tokens"], 700);
  EXPECT_EQ(b["response_format"], Json({{"type", "json_object"}}));
  // The setting is phrased as disabling and the request field as enabling, so true becomes false
  // here.
  EXPECT_EQ(b["chat_template_kwargs"], Json({{"enable_thinking", false}}));
  // Mail text holding placeholder-like strings reaches the model unchanged.
  const std::string user = user_text(0);
  EXPECT_NE(user.find("- 主题: 报价 {subject} <block{1}>\n- 内容摘要: 正文 {{name}}\n"), std::string::npos);
}

// Readable but imperfect answers are normalised instead of refused. A category that is missing or
// was not offered becomes 未分类, confidence is clamped to 0 through 1 (7 gives 1.0, -2 gives 0.0)
// and defaults to 0.5 when absent, and signals that are not a list become an empty one.
TEST_F(ClientTest, ClassifyContractCases) {
  struct Case {
    std::string answer;
    std::string category;
    double confidence;
    std::size_t signals;
  };
  std::string many = "[";
  // Builds 25 signals, s0 to s24, with a comma before each but the first. The row using them
  // expects 20, which pins the cap.
  for (int i = 0; i < 25; ++i) many += std::string(i ? "," : "") + "\"s" + std::to_string(i) + "\"";
  many += "]";
  const std::vector<Case> cases = {
      {R"({"category":"其他","confidence":0.9})", "未分类", 0.9, 0},
      {R"({"confidence":7})", "未分类", 1.0, 0},
      {R"({"category":"账单","confidence":-2})", "账单", 0.0, 0},
      {R"({"category":"未分类"})", "未分类", 0.5, 0},
      {R"({"category":"工作","key_signals":)" + many + "}", "工作", 0.5, 20},
      {R"({"category":"工作","key_signals":"not a list"})", "工作", 0.5, 0},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.answer);
    server.push(FakeReply::chat(k.answer));
    auto r = c.classify("s", "b", "f", {"工作", "账单"});
    EXPECT_EQ(r.category, k.category);
    EXPECT_DOUBLE_EQ(r.confidence, k.confidence);
    EXPECT_EQ(r.key_signals.size(), k.signals);
  }
  EXPECT_EQ(server.request_count(), cases.size());  // no retries for good answers
}

TEST_F(ClientTest, BrokenContractsAreRetriedOnceThenRefused) {
  // One row per broken rule: the call to make, an answer it must refuse, a close variant it must
  // accept and the start of the final error message.
  struct Case {
    const char* name;
    std::function<void(LMStudioClient&)> call;
    std::string bad;
    std::string good;
    std::string prefix;
  };
  // The good answers mark how far each rule goes. A null confidence is refused although a missing
  // one gets a default, and a boolean is refused although the string "1" passes. Translation needs
  // one text per input block, but a text may be empty. Group items must be a non-empty list of
  // objects, yet an empty object and a missing overview are accepted. Email drafting refuses prose
  // before the object, which classification tolerates.
  const std::vector<Case> cases = {
      {"classify null confidence", [](LMStudioClient& c) { c.classify("s", "b", "f", {"A"}); },
       R"({"category":"A","confidence":null})", R"({"category":"A","confidence":0.4})", "LLM 分类响应无法解析: "},
      {"classify boolean confidence", [](LMStudioClient& c) { c.classify("s", "b", "f", {"A"}); },
       R"({"confidence":true})", R"({"confidence":"1"})", "LLM 分类响应无法解析: "},
      {"summarize blank", [](LMStudioClient& c) { c.summarize("body"); }, R"({"summary":"   "})",
       R"({"summary":"ok"})", "LLM 摘要响应无法解析: "},
      {"summarize not text", [](LMStudioClient& c) { c.summarize("body"); }, R"({"summary":["x"]})",
       R"({"summary":"ok"})", "LLM 摘要响应无法解析: "},
      {"translate too few", [](LMStudioClient& c) { c.translate({"a", "b", "c"}, "English"); },
       R"({"paragraphs":["A","B"]})", R"({"paragraphs":["A","B",""]})", "LLM 翻译响应无法解析: "},
      {"translate not text", [](LMStudioClient& c) { c.translate({"a"}, "English"); }, R"({"paragraphs":[1]})",
       R"({"paragraphs":["1"]})", "LLM 翻译响应无法解析: "},
      {"group empty items", [](LMStudioClient& c) { c.summarize_group("G", {GroupSummaryUnit{}}); },
       R"({"overview":"o","items":[]})", R"({"overview":"o","items":[{"summary":"s"}]})",
       "LLM 邮件组总结响应无法解析: "},
      {"group item not object", [](LMStudioClient& c) { c.summarize_group("G", {GroupSummaryUnit{}}); },
       R"({"items":["x"]})", R"({"items":[{}]})", "LLM 邮件组总结响应无法解析: "},
      {"merge blank", [](LMStudioClient& c) { c.merge_group_summaries("G", {GroupBatchDigest{}}); },
       R"({"overview":" "})", R"({"overview":"all"})", "LLM 邮件组归并响应无法解析: "},
      {"profile blank", [](LMStudioClient& c) { c.profile_contact("a@x.com", "", {}); }, R"({"keywords":["k"]})",
       R"({"overview":"o"})", "LLM 联系人画像响应无法解析: "},
      {"draft email not an object", [](LMStudioClient& c) { c.draft_email("p", "t"); },
       R"(Sure! {"subject":"s","body":"b"})", R"({"body":"b"})", "LLM 起草邮件响应无法解析: "},
      {"unreadable thread analysis", [](LMStudioClient& c) { c.summarize_thread("s", {}); }, "no object",
       R"({"summary":"s"})", "LLM 响应无法解析为 JSON: "},
      {"unreadable draft assist", [](LMStudioClient& c) { c.draft_assist({.mode = "new"}); }, "[]",
       R"({"body":"b"})", "LLM 响应无法解析为 JSON: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh server per row starts the request count at zero and keeps one row's leftover replies
    // from reaching the next.
    FakeModelServer local;
    // The copy keeps retry_attempts at 0 and changes only the address, so the second request
    // counted below comes from the client.
    auto s = settings;
    s.base_url = local.base_url();
    LMStudioClient c(s);
    // Bad then good: one retry recovers.
    local.push(FakeReply::chat(k.bad));
    local.push(FakeReply::chat(k.good));
    EXPECT_EQ(failure_of([&] { k.call(c); }), "no error");
    EXPECT_EQ(local.request_count(), 2u);
    // Bad twice: the second failure reaches the caller.
    local.push(FakeReply::chat(k.bad));
    local.push(FakeReply::chat(k.bad));
    // The caller sees the error type, the row's prefix and the refused answer in full, for example
    // "LLMResponseError: LLM 摘要响应无法解析: " followed by the blank summary JSON.
    EXPECT_EQ(failure_of([&] { k.call(c); }), "LLMResponseError: " + k.prefix + k.bad);
    // The count is cumulative: two requests from the recovered call plus two from this one, so
    // there is no third attempt.
    EXPECT_EQ(local.request_count(), 4u);
  }
}

// An empty text in a successful reply earns one more request, taking the count to 2. A 404 goes
// straight to the caller as LLMStatusError, adding just one request for a total of 3.
TEST_F(ClientTest, EmptyAnswersAfterTheGatewayAreRetriedOnceAndStatusErrorsAreNot) {
  auto c = client();
  answers({"", R"({"summary":"after retry"})"});
  EXPECT_EQ(c.summarize("x"), "after retry");
  EXPECT_EQ(server.request_count(), 2u);
  server.push(FakeReply::error(404, "no model"));
  EXPECT_THROW(c.summarize("x"), LLMStatusError);
  EXPECT_EQ(server.request_count(), 3u);
}

// Unusable answers give an empty list instead of an error. Both a bare array and an object with a
// keywords array are read, and entries without a non-empty keyword are dropped. In the first row
// four entries shrink to two, and K takes the defaults "unknown" and 0.5.
TEST_F(ClientTest, KeywordsNeverFailAndAreNotRetried) {
  struct Case {
    std::string answer;
    std::vector<std::tuple<std::string, std::string, double>> keywords;
  };
  const std::vector<Case> cases = {
      {R"([{"keyword":"Apollo","type":"project_name","weight":0.9},{"keyword":""},{"type":"x"},{"keyword":"K"}])",
       {{"Apollo", "project_name", 0.9}, {"K", "unknown", 0.5}}},
      {R"({"keywords":[{"keyword":"W","weight":"0.2"}]})", {{"W", "unknown", 0.2}}},
      {R"({"other":1})", {}},
      {R"(thinking {"keywords":[{"keyword":"tolerant?"}]})", {}},  // no tolerant reading here
      {R"(["plain"])", {}},
      {R"({"keywords":"x"})", {}},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.answer);
    server.push(FakeReply::chat(k.answer));
    auto got = c.extract_keywords("s", "b", "工作");
    // Has to be an ASSERT, since the loop below indexes both lists by the size of the result.
    ASSERT_EQ(got.size(), k.keywords.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].keyword, std::get<0>(k.keywords[i]));
      EXPECT_EQ(got[i].keyword_type, std::get<1>(k.keywords[i]));
      EXPECT_DOUBLE_EQ(got[i].weight, std::get<2>(k.keywords[i]));
    }
  }
  EXPECT_EQ(server.request_count(), cases.size());
}

TEST_F(ClientTest, TranslateKeepsOrderTrimsAndSkipsEmptyInput) {
  auto c = client();
  // With nothing to translate the client returns at once, and the zero request count proves that
  // the server was not contacted.
  EXPECT_TRUE(c.translate({}, "English").empty());
  EXPECT_EQ(server.request_count(), 0u);
  answers({R"({"paragraphs":["  Hello  ",""]})"});
  // Results match the input blocks by position, so the empty second text stays in the list instead
  // of being dropped. Only the surrounding spaces of "Hello" are removed.
  EXPECT_EQ(c.translate({"你好", "https://x"}, "English", "de"), (std::vector<std::string>{"Hello", ""}));
  const std::string user = user_text(0);
  EXPECT_TRUE(user.starts_with("Translate the following email body blocks into English.\n"));
  EXPECT_EQ(user.find("Respond entirely"), std::string::npos);
}

TEST_F(ClientTest, ThreadAnalysisNumbersOldestFirstAndKeepsOnlyWhatItPromises) {
  auto c = client();
  // Mixes good and bad entries in each list. The blank decision goes and the 3 becomes "3";
  // open_items is not a list and becomes empty; the action without "what" and the bare string are
  // dropped. Extra keys survive inside an action but not at the top level.
  answers({R"({"summary":"S","decisions":["d"," ",3],"open_items":"x",
              "actions":[{"what":"call","due":"","who":"我方","extra":1},{"due":"2024-01-01"},"str"],
              "commitments":[{"who":"them","what":"send"}],"next_action":"reply","unexpected":true})"});
  std::vector<ThreadMessageBrief> briefs{{"a@x", "t1", "oldest"}, {"我方 · me@x", "t2", "middle"}, {"b@y", "t3", "newest"}};
  auto r = c.summarize_thread("报价", briefs);
  // Comparing the stored text pins the key order along with the values, so next_action must come
  // right after summary whatever order the model used.
  EXPECT_EQ(json::dump_stored(r),
            R"({"summary": "S", "next_action": "reply", "decisions": ["d", "3"], "open_items": [], )"
            R"("actions": [{"what": "call", "due": "", "who": "我方", "extra": 1}], )"
            R"("commitments": [{"who": "them", "what": "send"}]})");
  // Numbers follow the order of the vector, which the caller fills oldest first. Each heading puts
  // the time before the sender, the reverse of the order in the brief's initialiser.
  EXPECT_NE(user_text(0).find("## 往来邮件\n[1] t1 · a@x\noldest\n\n[2] t2 · 我方 · me@x\nmiddle\n\n[3] t3 · b@y\nnewest\n\n"),
            std::string::npos);
}

TEST_F(ClientTest, GroupSummaryMergeAndProfileShapes) {
  auto c = client();
  // The second item is an empty object and must still come back with its fields filled in as empty
  // values. The empty attachment name and the unknown key k are dropped.
  answers({R"({"overview":"O","items":[{"sent_at":"t","subject":"s","summary":"x","attachments":["a.pdf",""],"k":1},{}]})"});
  GroupSummaryUnit u1;
  u1.subject = "one";
  GroupSummaryUnit u2;
  u2.subject = "two";
  auto g = c.summarize_group("G", {u1, u2}, "en");
  EXPECT_EQ(json::dump_stored(g),
            R"({"overview": "O", "items": [{"sent_at": "t", "subject": "s", "summary": "x", "attachments": ["a.pdf"]}, )"
            R"({"sent_at": "", "subject": "", "summary": "", "attachments": []}]})");
  // Units with only a subject show the fallback wording for time and attachments. The language
  // argument "en" selects these English headings.
  EXPECT_NE(user_text(0).find("## Group email units\n[1] Single email · unknown time\nSubject: one\nAttachments: none\n\n"
                              "[2] Single email · unknown time\nSubject: two\nAttachments: none\n\n## Output"),
            std::string::npos);

  answers({R"({"overview":"  merged  ","extra":1})"});
  EXPECT_EQ(json::dump_stored(c.merge_group_summaries("G", {{"2024", 3, 1, "o"}})), R"({"overview": "merged"})");

  // Overview, keywords, titles and details are trimmed. Blank keywords, topics with a blank title
  // and topics that are not objects are dropped, while a topic without a detail keeps an empty
  // one.
  answers({R"({"overview":" O ","keywords":[" k ",""],"topics":[{"title":" T ","detail":" D "},{"title":"  "},"x",{"title":"N"}]})"});
  auto p = c.profile_contact("w@x.com", "", {{"t", "s", "e"}});
  EXPECT_EQ(json::dump_stored(p),
            R"({"overview": "O", "keywords": ["k"], "topics": [{"title": "T", "detail": "D"}, {"title": "N", "detail": ""}]})");
  // Index 2 because the group summary and the merge made requests 0 and 1. Without a name the
  // contact is shown by address alone; the next call adds a name and expects the "name <address>"
  // form.
  EXPECT_TRUE(user_text(2).starts_with("以下是与联系人「w@x.com」的全部往来邮件摘录"));
  answers({R"({"overview":"O"})"});
  c.profile_contact("w@x.com", "王五", {});
  EXPECT_TRUE(user_text(3).starts_with("以下是与联系人「王五 <w@x.com>」的全部往来邮件摘录"));
}

TEST_F(ClientTest, DraftingKeepsAGivenSubjectAndPolishIgnoresTemplates) {
  auto c = client();
  // A fixed date keeps the prompt text repeatable. The last field is the weekday, and 6 is printed
  // as Sunday.
  c.set_today([] { return LocalDate{2024, 6, 9, 6}; });
  answers({R"({"subject":"model's","body":"B"})"});
  // A subject given by the caller wins over the model's. The next call gives none, so the model's
  // is used, and its missing body becomes an empty string instead of an error.
  EXPECT_EQ(c.draft_email("p", "t@x", "mine"), std::make_pair(std::string("mine"), std::string("B")));
  answers({R"({"subject":"model's"})"});
  EXPECT_EQ(c.draft_email("p", "t@x"), std::make_pair(std::string("model's"), std::string()));

  LMStudioClient::DraftAssistRequest req;
  req.mode = "polish";
  req.draft_text = "my draft";
  // The template is set so that its absence from the polish prompt means something. The same
  // request object is reused for the reply below, where the template must appear.
  req.template_ = DraftAssistTemplate{"T", "", "skeleton"};
  answers({R"({"subject":"S","body":"B","x":1})"});
  EXPECT_EQ(json::dump_stored(c.draft_assist(req)), R"({"subject": "S", "body": "B"})");
  std::string polish = user_text(2);
  EXPECT_EQ(polish.find("Team template"), std::string::npos);
  EXPECT_NE(polish.find("- Today's date: 2024-06-09 (Sunday)\n"), std::string::npos);

  req.mode = "reply";
  req.language = "ja";
  // Each earlier exchange is given as sender, time and excerpt, and the prompt prints them in this
  // order as "time · sender: excerpt".
  req.context = DraftAssistContext{"a@x", "Re: s", "excerpt", {{"b@y", "t1", "e1"}, {"c@z", "t2", "e2"}}};
  answers({R"({"body":"B"})"});
  EXPECT_EQ(json::dump_stored(c.draft_assist(req)), R"({"subject": "", "body": "B"})");
  std::string reply = user_text(3);
  // The code "ja" reaches the prompt as its label from the language table, not as the code itself.
  EXPECT_NE(reply.find("- Write in: 日本語\n- Template skeleton:"), std::string::npos);
  EXPECT_NE(reply.find("## Team template (drafting skeleton; follow its structure and wording)\nTemplate name: T\n"),
            std::string::npos);
  EXPECT_NE(reply.find("## Recent thread context (earlier exchanges, for background)\n- t1 · b@y: e1\n\n- t2 · c@z: e2\n\n"),
            std::string::npos);
}

// The client works on the gateway it was handed, not on a private one, so closing the client also
// closes it for other holders of the pointer. The connection test has to come before close, and no
// chat reply is queued for it.
TEST_F(ClientTest, ConnectionTestAndCloseGoThroughTheGateway) {
  auto shared = std::make_shared<LLMGateway>(settings);
  LMStudioClient c(shared, settings);
  EXPECT_EQ(c.gateway(), shared);
  EXPECT_TRUE(c.test_connection());
  c.close();
  // Calls the gateway directly, to show that the closed state lives there and not just in the
  // client.
  EXPECT_THROW(shared->chat({{.role = "user", .content = "x"}}), LLMClosedError);
}

}  // namespace
}  // namespace brevant::llm
