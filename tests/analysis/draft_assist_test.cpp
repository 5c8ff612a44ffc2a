/*
 * Checks the prompt that drafting sends to the model, using a fake server whose default reply is a
 * fixed draft. Tests store mails through the harness, sometimes have a thread or message
 * summarized first, then request a draft and inspect the last user prompt. What varies is the
 * background for a reply: a current thread analysis, the mails before the one answered, or
 * nothing. Pushed replies feed the summary calls that come before a draft, so each push must be
 * followed by the call meant to consume it.
 */
#include <gtest/gtest.h>

#include "orchestrator_fixture.h"
#include "support/errors.h"

namespace brevant::analysis {
namespace {

using json::Json;
using storage::Id;
using test_support::address_list;
using test_support::OrchestratorHarness;

constexpr const char* kDraftAnswer = R"({"subject": "Re: Plan", "body": "您好，收到。"})";
constexpr const char* kThreadHeading = "## 会话近况";

struct DraftAssistTest : ::testing::Test {
  // Drafting calls fall back to this answer, so a test pushes a reply just for summaries or
  // failures.
  DraftAssistTest() { h.server.set_default(test::FakeReply::chat(kDraftAnswer)); }

  // The drafting request for a reply to `id`; returns its user prompt.
  std::string reply_prompt(Id id, const std::optional<std::string>& account = std::nullopt) {
    AIOrchestrator::DraftAssistArgs args;
    args.mode = "reply";
    args.artifact_id = id;
    args.account = account;
    const Json out = h.ai->assist_draft(args);
    EXPECT_EQ(out, Json({{"subject", "Re: Plan"}, {"body", "您好，收到。"}}));
    // The draft request is the latest one, so the last prompt is its own even after earlier
    // summary calls.
    return h.user_prompts().back();
  }
  // Returns the text from the thread heading up to the output requirements, or an empty string
  // when the prompt has no thread section. Both markers are Chinese, so it suits prompts written
  // in that language.
  static std::string context_of(const std::string& prompt) {
    const auto at = prompt.find(kThreadHeading);
    if (at == std::string::npos) return {};
    return prompt.substr(at, prompt.find("## 输出要求") - at);
  }

  OrchestratorHarness h;
};

// The analysis stands in for the individual mails while it is current. The test then makes it
// outdated with a new mail and renews it, and the context switches back and forth accordingly.
TEST_F(DraftAssistTest, ReplyToTheNewestMemberUsesTheCurrentThreadAnalysisAlone) {
  const auto ids = h.thread("Plan", 3);
  h.server.push(test::FakeReply::chat(test_support::summary_answer("会话在谈预算")));
  h.ai->summarize_thread(ids[0]);
  const auto rows = h.rows("");

  const std::string prompt = reply_prompt(ids[2]);
  // The analysis uses the same line layout as a mail, with the date left blank and a label in the
  // sender's place; that explains the two spaces after the dash.
  EXPECT_EQ(context_of(prompt),
            std::string(kThreadHeading) + "（更早的往来，供理解背景）\n-  · 会话摘要: 会话在谈预算\n\n")
      << prompt;
  EXPECT_NE(prompt.find("发件人: Ann\n主题: Re: Plan\n正文摘录:\n第2封"), std::string::npos) << prompt;
  // The first mail's body must be absent: the analysis replaces the earlier mails and is not added
  // to them.
  EXPECT_EQ(prompt.find("第0封"), std::string::npos);
  // Nothing is stored.
  EXPECT_EQ(h.rows(""), rows);

  // Once a newer mail arrives the analysis is no longer current: the three
  // members before the new mail stand in.
  const Id late = h.mail("<Plan3@t>", "Re: Plan", address_list({{"Ann", "ann@x.com"}}), 3, "第3封", "<Plan2@t>");
  const std::string context = context_of(reply_prompt(late));
  EXPECT_EQ(context.find("会话摘要"), std::string::npos) << context;
  EXPECT_NE(context.find("- 03-01 00:00 · Ann: 第0封\n\n- 03-02 00:00 · Ann: 第1封\n\n- 03-03 00:00 · Ann: 第2封"),
            std::string::npos)
      << context;

  // Another account's view of the mail has no thread.
  EXPECT_EQ(context_of(reply_prompt(late, std::string("other@home.com"))), "");

  // A long thread analysis is cut at 1500 characters.
  h.server.push(test::FakeReply::chat(test_support::summary_answer(std::string(1600, 's'))));
  // Summarizing again covers the new mail, so the analysis is current once more and is used for
  // the reply to it.
  h.ai->summarize_thread(late);
  const std::string cut = context_of(reply_prompt(late));
  // The newline directly after 1500 characters proves the cut; with the full 1600 this text would
  // not occur.
  EXPECT_NE(cut.find("会话摘要: " + std::string(1500, 's') + "\n"), std::string::npos) << cut;
}

// Replying to the third of five mails: the two before it may appear, the two after it may not,
// neither directly nor through the thread analysis.
TEST_F(DraftAssistTest, ReplyToAnOlderMemberSeesOnlyTheMailsBeforeIt) {
  const auto ids = h.thread("Plan", 5);
  // A current thread analysis covers later mails too: not used for an older one.
  h.server.push(test::FakeReply::chat(test_support::summary_answer("会话在谈预算")));
  h.ai->summarize_thread(ids[0]);
  // The second mail has a summary, kept whole; the first falls back to its body, cut at 200.
  const std::string summary(250, 'y');
  h.server.push(test::FakeReply::chat(Json{{"summary", summary}}.dump()));
  h.ai->summarize_message(ids[1]);
  {
    auto s = h.archive.db().session();
    // The body is set to 250 characters so that the 200-character cut shows. The summary of the
    // second mail is equally long and must stay whole, so the limit applies to the body fallback
    // alone.
    s.execute("UPDATE message_artifacts SET body_text = ? WHERE id = ?", std::string(250, 'z'), ids[0]);
  }

  const std::string prompt = reply_prompt(ids[2]);
  const std::string context = context_of(prompt);
  EXPECT_EQ(context, std::string(kThreadHeading) + "（更早的往来，供理解背景）\n- 03-01 00:00 · Ann: " +
                         std::string(200, 'z') + "\n\n- 03-02 00:00 · Ann: " + summary + "\n\n")
      << prompt;
  for (const char* later : {"第3封", "第4封", "会话摘要"}) EXPECT_EQ(prompt.find(later), std::string::npos) << later;

  // The first mail has nothing before it; a mail alone in its thread has no thread.
  EXPECT_EQ(context_of(reply_prompt(ids[0])), "");
  const Id lone = h.mail("<lone@t>", "Alone", address_list({{"Bob", "bob@x.com"}}), 9, "单独一封");
  EXPECT_EQ(context_of(reply_prompt(lone)), "");
  EXPECT_TRUE(h.ai->_thread_briefs(lone).empty());
}

TEST_F(DraftAssistTest, OriginalMailContextAndLanguage) {
  // A mail with neither sender nor subject, and a body longer than the 1500 characters a prompt
  // may quote.
  const Id unknown = [&] {
    storage::MessageArtifact m;
    m.subject = std::nullopt;
    m.body_text = std::string(1600, 'b');
    const Id id = h.archive.message(m);
    h.archive.place(h.inbox, id);
    return id;
  }();
  // Applies where a case names no language: the first one gets an English prompt, while the other
  // two ask for zh and override it.
  h.set_translation_target("en");

  struct Case {
    const char* name;
    AIOrchestrator::DraftAssistArgs args;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"compose without a mail: an empty original section, the translation target as writing language",
       {.mode = "compose", .instruction = "约周五开会"},
       {"Draft a new email", "- Instruction: 约周五开会", "- Write in: English",
        "From: \nSubject: \nBody excerpt:\n\n\n## Output requirements"},
       {}},
      {"compose about a mail: sender unknown in the output language, body cut at 1500",
       {.mode = "compose", .language = "zh", .artifact_id = unknown},
       {"发件人: 未知发件人\n主题: \n正文摘录:\n" + std::string(1500, 'b') + "\n\n"},
       {std::string(1501, 'b')}},
      {"polish keeps the draft and ignores a template",
       {.mode = "polish",
        .language = "zh",
        .draft_text = "  明天见  ",
        .template_ = llm::DraftAssistTemplate{"周报", "", "模板正文"},
        .recipients = {"ann@x.com"}},
       {"## 用户已写的草稿（在保持原意的基础上润色/改写）\n明天见\n", "- ann@x.com\n"},
       {"模板正文"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json out = h.ai->assist_draft(c.args);
    EXPECT_EQ(out["body"], "您好，收到。");
    const std::string prompt = h.user_prompts().back();
    for (const auto& text : c.present) EXPECT_NE(prompt.find(text), std::string::npos) << text << "\n" << prompt;
    // For the long body, finding no run of 1501 characters shows the cut, since the 1500 expected
    // ones would also be found in an uncut text.
    for (const auto& text : c.absent) EXPECT_EQ(prompt.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(h.rows(""), 0);
}

// The refused requests lack a draft text or a mail, or name a mail that does not exist. A draft of
// blanks counts as missing, and giving a mail id does not make up for it in polish mode.
TEST_F(DraftAssistTest, RefusalsCallNoModelAndModelFailuresPassUnchanged) {
  const Id m = h.mail("<a@t>", "Plan", address_list({{"Ann", "ann@x.com"}}), 0);
  struct Case {
    AIOrchestrator::DraftAssistArgs args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{.mode = "polish", .draft_text = " \n\t "}, "ValueError: polish 模式需要 draft_text"},
      {{.mode = "polish", .artifact_id = m}, "ValueError: polish 模式需要 draft_text"},
      {{.mode = "reply", .instruction = "同意"}, "ValueError: reply 模式需要 artifact_id"},
      {{.mode = "reply", .artifact_id = 999}, "ValueError: 邮件档案不存在: 999"},
      {{.mode = "compose", .artifact_id = 999}, "ValueError: 邮件档案不存在: 999"},
  };
  for (const Case& c : cases) EXPECT_EQ(test::error_of([&] { h.ai->assist_draft(c.args); }), c.error);
  // Checked before the next request, which does reach the server.
  EXPECT_EQ(h.calls(), 0u);

  h.server.push(test::FakeReply::error(400, "bad request"));
  const std::string failure = test::error_of([&] { h.ai->assist_draft({.mode = "reply", .artifact_id = m}); });
  // The model's status error keeps its own type on the way to the caller and is not turned into a
  // ValueError like the refusals.
  EXPECT_TRUE(failure.starts_with("LLMStatusError: ")) << failure;
  EXPECT_EQ(h.rows(""), 0);
}

}  // namespace
}  // namespace brevant::analysis
