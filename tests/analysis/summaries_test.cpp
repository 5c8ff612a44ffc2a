/*
 * Exercises mail and thread summaries against the fake model server, and calls _run_llm_task
 * directly where a test needs to control the generating function itself. Results are judged by the
 * returned run or error, the stored analysis rows, and the number and text of model calls.
 * Together the tests fix when a stored run is reused, which thread members reach the prompt and
 * the digest, how failures and cancellations are recorded, and how simultaneous identical requests
 * share one run.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "analysis/analysis_tasks.h"
#include "orchestrator_fixture.h"
#include "support/errors.h"

namespace brevant::analysis {
namespace {

using json::Json;
using storage::Id;
using test_support::address_list;
using test_support::OrchestratorHarness;

// GoogleTest builds a new fixture object for each test, so archive, call count and settings start
// afresh.
struct SummariesTest : ::testing::Test {
  OrchestratorHarness h;
};

TEST_F(SummariesTest, SecondRequestIsCachedAndForceOrAnotherLanguageOrModelRunsAgain) {
  const Id m = h.mail("<a@t>", "Plan", address_list({{"Ann", "ann@x.com"}}), 0, "会议改到周五。");
  const auto first = h.ai->summarize_message(m);
  EXPECT_EQ(first.status, "succeeded");
  EXPECT_EQ(first.prompt_version, "mail-summary-v2");
  EXPECT_EQ(first.model_name, "test-model");
  // The fake answer also carries decisions, actions and more; a mail summary stores just this one
  // field.
  EXPECT_EQ(first.output_json, R"({"summary": "摘要"})");
  EXPECT_EQ(h.calls(), 1u);
  EXPECT_NE(h.user_prompts()[0].find("会议改到周五。"), std::string::npos);

  // The same id and an unchanged call count together show that the stored run was returned.
  EXPECT_EQ(h.ai->summarize_message(m).id, first.id);
  EXPECT_EQ(h.calls(), 1u);

  const auto forced = h.ai->summarize_message(m, /*force=*/true);
  // Forcing adds a new row and leaves the first in place, which the final count of rows relies on.
  EXPECT_GT(forced.id, first.id);
  EXPECT_EQ(h.calls(), 2u);

  h.set_output_language("en");
  const auto english = h.ai->summarize_message(m);
  // The output language is part of the prompt version, so a switch misses the stored runs. For zh
  // no suffix is added, as the first run shows.
  EXPECT_EQ(english.prompt_version, "mail-summary-v2@en");
  EXPECT_EQ(h.calls(), 3u);
  h.set_output_language("zh");
  // Two stored runs match again, and the later, forced one wins over the first.
  EXPECT_EQ(h.ai->summarize_message(m).id, forced.id);
  EXPECT_EQ(h.calls(), 3u);

  h.set_model("other-model");
  const auto other = h.ai->summarize_message(m);
  EXPECT_EQ(other.model_name, "other-model");
  EXPECT_EQ(h.calls(), 4u);
  // The first, the forced, the English and the other-model run; the two cached requests added
  // nothing.
  EXPECT_EQ(h.rows("summary"), 4);
}

TEST_F(SummariesTest, InputErrorsWriteNoRowAndCallNoModel) {
  EXPECT_EQ(test::error_of([&] { h.ai->summarize_message(999); }), "ValueError: 邮件档案不存在: 999");
  // A mail held only in the trash is in no conversation.
  const Id trash = h.archive.mailbox("me@home.com", "Trash", "trash");
  storage::MessageArtifact lone;
  lone.subject = "gone";
  const Id t = h.archive.message(lone);
  h.archive.place(trash, t);
  const std::string no_thread = "ValueError: 该邮件不参与会话索引（如仅存草稿/垃圾箱的副本），无法会话分析";
  EXPECT_EQ(test::error_of([&] { h.ai->summarize_thread(t); }), no_thread);
  // An account without a copy of the mail.
  const Id m = h.mail("<a@t>", "Plan", address_list({{"Ann", "ann@x.com"}}), 0);
  // The mail does have a thread, but not in this account, and the error is the same as for a mail
  // in no thread.
  EXPECT_EQ(test::error_of([&] { h.ai->summarize_thread(m, false, std::string("other@home.com")); }), no_thread);
  // The reads report a missing thread as an empty result, where summarize_thread throws.
  EXPECT_FALSE(h.ai->get_thread_summary(m, std::string("other@home.com")));
  EXPECT_FALSE(h.ai->get_thread_summary_failure(t));
  // An empty task counts the whole table, so this covers all the refused requests above.
  EXPECT_EQ(h.rows(""), 0);
  EXPECT_EQ(h.calls(), 0u);
}

TEST_F(SummariesTest, ThreadOfTwentyFiveUsesItsNewestTwentyOldestFirst) {
  const auto ids = h.thread("Plan", 25);
  // Mail 3 lies outside the window of the newest twenty, yet it is a valid way to name the thread.
  // The run is filed under the newest mail, whichever member was asked for.
  const auto run = h.ai->summarize_thread(ids[3]);
  EXPECT_EQ(run.artifact_id, ids.back());
  EXPECT_EQ(run.prompt_version, "thread-summary-v2");
  // 25 mails less 20 leave out indexes 0 to 4.
  const std::vector<Id> window(ids.begin() + 5, ids.end());
  const auto out = *json::parse(*run.output_json);
  EXPECT_EQ(out["member_ids"].get<std::vector<Id>>(), window);
  EXPECT_EQ(out["summary"], "摘要");

  // The prompt numbers the newest twenty in chronological order.
  const std::string prompt = h.user_prompts().at(0);
  // The leading 第 matters: 第24封 is in the prompt and contains 4封, but not 第4封.
  EXPECT_EQ(prompt.find("第4封"), std::string::npos);
  // Numbering restarts inside the window: mail 5, sent on day 5 and so on 6 March, becomes [1],
  // and mail 24 of 25 March becomes [20].
  const auto p1 = prompt.find("[1] 2024-03-06 00:00 · Ann\n第5封");
  const auto p20 = prompt.find("[20] 2024-03-25 00:00 · Ann\n第24封");
  ASSERT_NE(p1, std::string::npos) << prompt;
  ASSERT_NE(p20, std::string::npos) << prompt;
  EXPECT_LT(p1, p20);

  // The read finds it from any member and matches the digest of the window.
  std::vector<MemberPair> pairs;
  // The digest is taken over pairs of id and raw hash in window order, so a change of members
  // changes it.
  for (Id id : window) pairs.emplace_back(id, h.analyses.get_artifact(id).raw_sha256);
  EXPECT_EQ(run.input_sha256, thread_input_digest(pairs));
  auto view = h.ai->get_thread_summary(ids[0]);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["run_id"], run.id);
  EXPECT_EQ((*view)["decisions"], Json::array({"定了"}));
  EXPECT_EQ((*view)["member_ids"].size(), 20u);
  EXPECT_EQ((*view)["model_name"], "test-model");
  EXPECT_TRUE((*view)["created_at"].is_string());
  // Asking through yet another member finds the same run, and the call count stays at 1.
  EXPECT_EQ(h.ai->summarize_thread(ids[10]).id, run.id);
  EXPECT_EQ(h.calls(), 1u);

  // A 26th mail moves anchor and digest: no current analysis until rerun.
  const Id late = h.mail("<Plan25@t>", "Re: Plan", address_list({{"Ann", "ann@x.com"}}), 25, "第25封", "<Plan24@t>");
  EXPECT_FALSE(h.ai->get_thread_summary(ids[0]));
  const auto next = h.ai->summarize_thread(ids[0]);
  EXPECT_EQ(next.artifact_id, late);
  EXPECT_NE(next.input_sha256, run.input_sha256);
  // The second call comes from the rerun alone; the read before it found nothing and asked no
  // model.
  EXPECT_EQ(h.calls(), 2u);
}

TEST_F(SummariesTest, OwnMailsAreMarkedInTheOutputLanguage) {
  struct Case {
    const char* language;
    const char* marked;
  };
  for (const Case& c : {Case{"zh", "我方 · Me"}, Case{"en", "us · Me"}}) {
    SCOPED_TRACE(c.language);
    // Hides the fixture's harness. With an empty archive per language the same Message-IDs can be
    // used again, and prompt 0 belongs to this case.
    OrchestratorHarness h;
    h.set_output_language(c.language);
    const Id a = h.mail("<a@t>", "Plan", address_list({{"Ann", "ann@x.com"}}), 0);
    // Letter case of the own address does not matter; no display name falls back to the address.
    h.mail("<b@t>", "Re: Plan", address_list({{"Me", "ME@Home.com"}}), 1, "好的", "<a@t>");
    h.mail("<c@t>", "Re: Plan", address_list({{"", "bob@x.com"}}), 2, "收到", "<b@t>");
    h.ai->summarize_thread(a);
    const std::string prompt = h.user_prompts().at(0);
    // The marker goes in front of the display name, and the body starts on the next line. Ann's
    // mail is [1], so this reply on day 1 is [2], dated 2 March.
    EXPECT_NE(prompt.find(std::string("[2] 2024-03-02 00:00 · ") + c.marked + "\n好的"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("[3] 2024-03-03 00:00 · bob@x.com\n收到"), std::string::npos) << prompt;
  }
}

TEST_F(SummariesTest, OneMailThreadAndADeletedWindowMember) {
  const Id lone = h.mail("<lone@t>", "Alone", address_list({{"Ann", "ann@x.com"}}), 0);
  const auto run = h.ai->summarize_thread(lone);
  EXPECT_EQ(run.artifact_id, lone);
  // A thread of one is summarised like a longer one, with itself as the only member.
  EXPECT_EQ(json::parse(*run.output_json)->at("member_ids"), Json::array({lone}));

  const auto ids = h.thread("Gone", 3, 5);
  // The member goes after the index was built.
  h.pinned_index = h.threads->get();
  {
    // Rows that point to the mail are deleted before the mail, so at no step does one refer to a
    // missing artifact. The pinned index still lists the mail afterwards.
    auto s = h.archive.db().session();
    s.execute("DELETE FROM mailbox_entries WHERE artifact_id = ?", ids[1]);
    s.execute("DELETE FROM location_events WHERE artifact_id = ?", ids[1]);
    s.execute("DELETE FROM message_artifacts WHERE id = ?", ids[1]);
  }
  const auto r = h.ai->summarize_thread(ids[0]);
  // The stored member list follows the index and keeps all three ids, while the digest and the
  // prompt checked below cover just the two mails that still exist.
  EXPECT_EQ(json::parse(*r.output_json)->at("member_ids"), Json(ids));
  const auto pairs = std::vector<MemberPair>{{ids[0], h.analyses.get_artifact(ids[0]).raw_sha256},
                                             {ids[2], h.analyses.get_artifact(ids[2]).raw_sha256}};
  EXPECT_EQ(r.input_sha256, thread_input_digest(pairs));
  EXPECT_EQ(h.user_prompts().back().find("第1封"), std::string::npos);
  EXPECT_NE(h.user_prompts().back().find("第2封"), std::string::npos);
  // The read must arrive at the same reduced digest, or it would not find this run.
  EXPECT_TRUE(h.ai->get_thread_summary(ids[2]));
}

TEST_F(SummariesTest, FailureThenSuccessForTheSameThreadState) {
  const auto ids = h.thread("Plan", 2);
  // One error reply is queued; the later request gets the default answer and succeeds.
  h.server.push(test::FakeReply::error(400, "bad request"));
  try {
    h.ai->summarize_thread(ids[0]);
    FAIL() << "no error";
  } catch (const AnalysisRunError& e) {
    EXPECT_TRUE(e.message().starts_with("LLMStatusError: ")) << e.message();
    // The failure is looked up through the other member. That is also the newest mail, under which
    // the failed run is listed.
    const auto stored = h.ai->get_thread_summary_failure(ids[1]);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, e.message());
    auto runs = h.analyses.list(ids[1], "thread_summary");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].id, e.run_id());
    EXPECT_EQ(runs[0].status, "failed");
  }
  // A failed run does not count as a summary, so the two reads differ until the retry.
  EXPECT_FALSE(h.ai->get_thread_summary(ids[0]));
  const auto ok = h.ai->summarize_thread(ids[0]);
  EXPECT_EQ(ok.status, "succeeded");
  // A later success for the same thread state hides the failure, although its row was written
  // first.
  EXPECT_FALSE(h.ai->get_thread_summary_failure(ids[0]));
  EXPECT_TRUE(h.ai->get_thread_summary(ids[0]));
  // The reads ignore the model: a switch keeps showing the last analysis.
  h.set_model("other-model");
  EXPECT_EQ((*h.ai->get_thread_summary(ids[0]))["run_id"], ok.id);
}

TEST_F(SummariesTest, AnOverDeepModelAnswerIsAResponseErrorAndAFailedRun) {
  const Id m = h.mail("<deep@t>", "Plan", address_list({{"Ann", "ann@x.com"}}), 0);
  // A summary object whose value nests 50,000 deep, as a hostile or broken
  // model server may send; its innermost {} must not be taken for the answer.
  std::string answer = "{\"summary\": ";
  for (int i = 0; i < 50000; ++i) answer += "{\"a\":";
  // Closes what the loop opened. With one round instead of 50,000 the text would be {"summary":
  // {"a":{}}}.
  answer += "{}" + std::string(50000, '}') + "}";
  // Twice: the prompt layer asks once more after an unreadable answer.
  h.server.push(test::FakeReply::chat(answer));
  // With a single bad reply queued, the second question would get the server's good default answer
  // and the run would succeed.
  h.server.push(test::FakeReply::chat(answer));
  try {
    h.ai->summarize_message(m);
    FAIL() << "no error";
  } catch (const AnalysisRunError& e) {
    // The printed message is cut to 200 characters in case it quotes the huge answer.
    EXPECT_TRUE(e.message().starts_with("LLMResponseError: ")) << e.message().substr(0, 200);
    auto runs = h.analyses.list(m, "summary");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, "failed");
    EXPECT_EQ(runs[0].error_message, e.message());
  }
  // An output built deeper than the bound by code is refused the same way.
  Json deep = Json::object();
  // Wrapping one object MAX_DEPTH times gives MAX_DEPTH + 1 levels, one more than the bound.
  for (std::size_t i = 0; i < json::MAX_DEPTH; ++i) deep = Json{{"a", std::move(deep)}};
  EXPECT_THROW(encode_analysis_output(deep), ValueError);
}

TEST_F(SummariesTest, RunLlmTaskFailuresCancellationsAndTheLock) {
  const Id m = h.mail("<a@t>", "Plan", address_list({{"Ann", "ann@x.com"}}), 0);
  // The write lock is free while the task computes.
  auto ok = h.ai->_run_llm_task(m, AnalysisTask::SUMMARY, "v", [&](const storage::MessageArtifact& a) {
    EXPECT_EQ(a.id, m);
    EXPECT_TRUE(h.write_lock.try_lock());
    // Given back at once, since the orchestrator was handed this same mutex for its own writes.
    h.write_lock.unlock();
    return Json{{"summary", "x"}};
  });
  EXPECT_EQ(ok.status, "succeeded");

  struct Case {
    const char* name;
    std::function<Json()> fail;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"value error", []() -> Json { throw ValueError("坏输入"); }, "ValueError: 坏输入"},
      {"not an object", []() -> Json { return Json::array({1}); }, "ValueError: 分析输出必须是 JSON 对象"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The case name serves as the prompt version, so the successful run stored under "v" cannot
      // answer the request before the function is called.
      h.ai->_run_llm_task(m, AnalysisTask::SUMMARY, c.name, [&](const storage::MessageArtifact&) { return c.fail(); });
      ADD_FAILURE() << "no error";
    } catch (const AnalysisRunError& e) {
      EXPECT_EQ(e.message(), c.text);
      auto runs = h.analyses.list(m, "summary");
      // The list starts with the newest run; the earlier successful one comes after it.
      EXPECT_EQ(runs[0].id, e.run_id());
      EXPECT_EQ(runs[0].status, "failed");
      EXPECT_EQ(runs[0].error_message, c.text);
    }
  }
  // A cancellation reaches the caller as it is, not wrapped in AnalysisRunError, and its row stays
  // in the running state, as the next count shows.
  EXPECT_THROW(h.ai->_run_llm_task(m, AnalysisTask::SUMMARY, "c",
                                   [](const storage::MessageArtifact&) -> Json { throw CancelledError(); }),
               CancelledError);
  EXPECT_EQ(h.rows("summary", "running"), 1);
  EXPECT_EQ(h.rows("summary", "failed"), 2);
  // A given digest is the key; an empty one means the raw digest.
  auto keyed = h.ai->_run_llm_task(
      m, AnalysisTask::SUMMARY, "v", [](const storage::MessageArtifact&) { return Json{{"summary", "y"}}; }, false,
      std::string("d1"));
  EXPECT_EQ(keyed.input_sha256, "d1");
  // The function throws if called, so getting the first run's id shows that an empty digest led to
  // the stored run keyed by the mail's raw digest.
  EXPECT_EQ(h.ai->_run_llm_task(
                    m, AnalysisTask::SUMMARY, "v",
                    [](const storage::MessageArtifact&) -> Json { throw ValueError("不应调用"); }, false,
                    std::string())
                .id,
            ok.id);
}

// Two identical requests at once (a click and the post-sync pipeline on the
// same mail, two tabs, a double click on "summarise again") make one model
// call: the later one waits for the run in flight and takes its outcome. Only
// a cancelled run leaves the waiter to run the task itself.
TEST_F(SummariesTest, AnIdenticalRequestWhileOneIsInFlightSharesItsOutcome) {
  enum class Leader { succeeds, fails, is_cancelled };
  struct Case {
    const char* name;
    Leader leader;
    bool force;
  };
  const std::vector<Case> cases = {
      {"success", Leader::succeeds, false},
      {"forced success", Leader::succeeds, true},
      {"failure", Leader::fails, false},
      {"cancellation", Leader::is_cancelled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate mail per case keeps stored runs of one case from answering the next.
    const Id m = h.mail(std::string("<flight-") + c.name + "@t>", "Plan", address_list({{"Ann", "ann@x.com"}}), 0);
    std::mutex mutex;
    int generated = 0;
    // These fix the order of events: the first call reports that it has entered and then blocks
    // until released, and a second call reports itself.
    std::promise<void> first_entered, release, second_entered;
    auto released = release.get_future().share();
    auto generate = [&](const storage::MessageArtifact&) -> Json {
      int nth = 0;
      {
        // Two threads may run this function at once. Each takes its own number under the lock and
        // decides by that copy.
        std::lock_guard lock(mutex);
        nth = ++generated;
      }
      // The second call does not wait for the release, so it reports itself at once if the
      // requests are not shared.
      if (nth == 2) {
        second_entered.set_value();
        return Json{{"summary", "second"}};
      }
      first_entered.set_value();
      released.wait();
      if (c.leader == Leader::fails) throw ValueError("模型出错");
      if (c.leader == Leader::is_cancelled) throw CancelledError();
      return Json{{"summary", "first"}};
    };
    auto run = [&] { return h.ai->_run_llm_task(m, AnalysisTask::SUMMARY, "v", generate, c.force); };
    auto leader = std::async(std::launch::async, run);
    // The second request starts only after the first is inside the function, which settles who
    // leads and who waits.
    first_entered.get_future().wait();
    auto waiter = std::async(std::launch::async, run);
    // Without the shared flight the second request reaches the model at once.
    auto second = second_entered.get_future();
    // A timeout is the expected result, so each case takes at least half a second. The leader is
    // still blocked during that time.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    release.set_value();

    switch (c.leader) {
      case Leader::succeeds: {
        const auto first = leader.get();
        const auto shared = waiter.get();
        // This holds for the forced case too: the waiter also asked for a new run, but joins the
        // one in flight instead of starting another.
        EXPECT_EQ(shared.id, first.id);
        EXPECT_EQ(shared.output_json, R"({"summary": "first"})");
        // Read without the mutex: both futures have delivered, so no thread is still counting.
        EXPECT_EQ(generated, 1);
        break;
      }
      case Leader::fails: {
        std::int64_t ids[2] = {0, 0};
        int i = 0;
        for (auto* f : {&leader, &waiter}) {
          try {
            f->get();
            ADD_FAILURE() << "no error";
          } catch (const AnalysisRunError& e) {
            EXPECT_EQ(e.message(), "ValueError: 模型出错");
            ids[i] = e.run_id();
          }
          ++i;
        }
        // The waiter gets the leader's error with the same run id, not a failure recorded a second
        // time.
        EXPECT_EQ(ids[0], ids[1]);
        EXPECT_EQ(generated, 1);
        break;
      }
      case Leader::is_cancelled:
        EXPECT_THROW(leader.get(), CancelledError);
        // The waiter does not inherit the cancellation. It calls the function itself, as number 2,
        // and gets that answer.
        EXPECT_EQ(waiter.get().output_json, R"({"summary": "second"})");
        EXPECT_EQ(generated, 2);
        break;
    }
    // One row per model call: the waiter wrote none of its own.
    EXPECT_EQ(static_cast<int>(h.analyses.list(m, "summary").size()), generated);
  }
}

}  // namespace
}  // namespace brevant::analysis
