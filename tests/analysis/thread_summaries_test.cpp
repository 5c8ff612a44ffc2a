/*
 * Checks how the JSON output of a conversation analysis becomes labelled text, and which stored
 * analyses still count. The second test stores mail through the harness, analyses two
 * conversations, then looks the results up by the conversations the thread index gives. A result
 * serves only while its conversation is unchanged.
 */
#include "analysis/thread_summaries.h"

#include <gtest/gtest.h>

#include "orchestrator_fixture.h"

namespace brevant::analysis {
namespace {

using json::Json;
using storage::Id;
using test_support::OrchestratorHarness;

TEST(ThreadSummaryText, LabelsListsAndCut) {
  struct Case {
    const char* name;
    Json output;
    std::string text;
  };
  // Values are trimmed and blank list entries dropped, while the number 3 is kept as text. A
  // string where a list belongs is left out together with its label.
  const std::vector<Case> cases = {
      {"all parts",
       {{"summary", " 讨论预算 "}, {"decisions", {"定了", " ", 3}}, {"open_items", {"报价"}}, {"next_action", "回复"}},
       "讨论预算\n结论: 定了；3\n待办: 报价\n下一步: 回复"},
      {"empty parts left out", {{"summary", ""}, {"decisions", "不是列表"}, {"next_action", "等"}}, "下一步: 等"},
      {"nothing", Json::object(), ""},
      {"cut", {{"summary", std::string(700, 'a')}}, std::string(600, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thread_summary_text(c.output), c.text);
  }
}

TEST(FreshThreadSummaries, OnlyAnalysesOfTheCurrentWindowServe) {
  OrchestratorHarness h;
  const auto a = h.thread("Alpha", 3);
  const auto b = h.thread("Beta", 2, 10);
  const auto run_a = h.ai->summarize_thread(a[0]);
  h.ai->summarize_thread(b[0]);
  auto index = h.threads->get();
  std::vector<ThreadInfo> infos{*index->thread_of(a[0]), *index->thread_of(b[0])};
  auto fresh = _fresh_thread_summaries(h.archive.db(), h.analyses, infos);
  ASSERT_EQ(fresh.size(), 2u);
  const ThreadKey key_a{infos[0].account(), infos[0].thread_id()};
  EXPECT_EQ(fresh.at(key_a).run_id, run_a.id);
  EXPECT_EQ(fresh.at(key_a).text, "摘要\n结论: 定了\n下一步: 回复");

  // A new mail in Beta makes its analysis stale; a known wrong hash does too.
  h.mail("<Beta2@t>", "Re: Beta", test_support::address_list({{"Ann", "ann@x.com"}}), 12, "新", "<Beta1@t>");
  // The earlier infos are copies that describe Beta without the new mail, so both index and infos
  // are read again.
  index = h.threads->get();
  infos = {*index->thread_of(a[0]), *index->thread_of(b[0])};
  fresh = _fresh_thread_summaries(h.archive.db(), h.analyses, infos);
  EXPECT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(fresh.contains(key_a));
  // Alpha was fresh just above; one differing hash, for its second mail, is enough to drop it.
  EXPECT_TRUE(_fresh_thread_summaries(h.archive.db(), h.analyses, {infos[0]}, {{a[1], "other"}}).empty());
}

}  // namespace
}  // namespace brevant::analysis
