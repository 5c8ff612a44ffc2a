/*
 * Exercises message translation end to end: bodies are split into blocks, sent to a fake chat
 * server, and the stored run is read back. Each test archives mail through a harness, prepares the
 * server's replies, then calls the orchestrator and compares the output JSON, the number of stored
 * rows and the number of server calls. Replies must be prepared before the call that uses them,
 * and their paragraph count has to fit the blocks sent.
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

// Builds the JSON text a model would return, with n paragraphs "T0", "T1" and so on; callers pass
// the number of blocks they expect to be sent.
std::string answer(std::size_t n) {
  Json p = Json::array();
  for (std::size_t i = 0; i < n; ++i) p.push_back("T" + std::to_string(i));
  return Json{{"paragraphs", p}}.dump();
}

// Each paragraph ends in a blank line, so paragraphs(60) splits into exactly 60 blocks.
std::string paragraphs(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "段落" + std::to_string(i) + "\n\n";
  return out;
}

TEST(SplitBodyBlocks, BlankLinesCloseParagraphs) {
  using V = std::vector<std::string>;
  // A line holding just a space counts as blank, a run of blank lines yields no empty block, and
  // CRLF becomes LF inside a block.
  EXPECT_EQ(AIOrchestrator::_split_body_blocks("a\nb\n\n \n\nc\r\nd\n"), (V{"a\nb", "c\nd"}));
  // Spaces at the ends of a text line survive the split.
  EXPECT_EQ(AIOrchestrator::_split_body_blocks("  x  \n\t\n"), (V{"  x  "}));
  EXPECT_EQ(AIOrchestrator::_split_body_blocks("\n\n"), V{});
}

TEST(Translation, BlockLimitsAndTheSourceBlocks) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t sent;
    bool truncated;
  };
  // Two limits apply: 60 blocks and 12000 characters in total. In the third case 7000 + 6000 =
  // 13000 is over, so sending stops after the first block; "short" is left out too, although 7000
  // + 5 would fit.
  const std::vector<Case> cases = {
      {"60 paragraphs", paragraphs(60), 60, false},
      {"61 paragraphs", paragraphs(61), 60, true},
      {"7000 then 6000", std::string(7000, 'a') + "\n\n" + std::string(6000, 'b') + "\n\nshort", 1, true},
      {"exactly 12000", std::string(12000, 'a'), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrchestratorHarness h;
    const Id m = h.mail("<a@t>", "S", address_list({{"Ann", "ann@x.com"}}), 0, c.body);
    h.server.push(test::FakeReply::chat(answer(c.sent)));
    // The target is trimmed and lower-cased, so " JA " is reported as "ja".
    const auto run = h.ai->translate_message(m, std::string(" JA "));
    const auto out = *json::parse(*run.output_json);
    EXPECT_EQ(out["source_block_count"], c.sent);
    EXPECT_EQ(out["truncated"], c.truncated);
    EXPECT_EQ(out["target_language"], "ja");
    EXPECT_EQ(out["language_label"], "日本語");
    ASSERT_EQ(out["source_blocks"].size(), c.sent);
    EXPECT_EQ(out["paragraphs"].size(), c.sent);
  }
}

TEST(Translation, InputErrorsWriteNothingAndTargetsAreCachedApart) {
  OrchestratorHarness h;
  const Id empty = h.mail("<e@t>", "S", address_list({{"Ann", "ann@x.com"}}), 0, "  ");
  const Id quoted = h.mail("<q@t>", "S", address_list({{"Ann", "ann@x.com"}}), 1, "> 引用\n> 引用");
  // A first block of 12001 characters leaves nothing that fits, so this is an error and not a
  // truncated result.
  const Id huge = h.mail("<h@t>", "S", address_list({{"Ann", "ann@x.com"}}), 2, std::string(12001, 'a'));
  EXPECT_EQ(test::error_of([&] { h.ai->translate_message(999); }), "ValueError: 邮件档案不存在: 999");
  EXPECT_EQ(test::error_of([&] { h.ai->translate_message(empty); }), "ValueError: 该邮件没有可翻译的正文文本");
  EXPECT_EQ(test::error_of([&] { h.ai->translate_message(quoted); }),
            "ValueError: 未能识别出该邮件的正文（内容可能全是引用、转发或签名），已取消对照翻译");
  EXPECT_EQ(test::error_of([&] { h.ai->translate_message(huge); }), "ValueError: 正文单段过长，暂不支持翻译");
  EXPECT_EQ(test::error_of([&] { h.ai->translate_text(" \n"); }), "ValueError: 没有可翻译的文本");
  EXPECT_EQ(test::error_of([&] { h.ai->translate_selection_cached(empty, std::string(12001, 'x')); }),
            "ValueError: 选中文本过长（超过 12000 字符）");
  // The refusals above come before the model is asked and before a row is written.
  EXPECT_EQ(h.rows(""), 0);
  EXPECT_EQ(h.calls(), 0u);

  const Id m = h.mail("<a@t>", "S", address_list({{"Ann", "ann@x.com"}}), 3, "你好");
  h.server.set_default(test::FakeReply::chat(answer(1)));
  const auto zh = h.ai->translate_message(m);
  const auto en = h.ai->translate_message(m, std::string("en"));
  EXPECT_NE(zh.id, en.id);
  // Without a target the earlier Chinese run is returned from the cache, so the call count stays
  // at 2.
  EXPECT_EQ(h.ai->translate_message(m).id, zh.id);
  EXPECT_EQ(h.calls(), 2u);
  // Exactly 12000 characters pass, an unknown language is labelled with its own code, and free
  // text adds no row: the count below is still the two message runs.
  const auto text = h.ai->translate_text(std::string(12000, 'x'), std::string("xx"));
  EXPECT_EQ(text["language_label"], "xx");
  EXPECT_EQ(text["text"], "T0");
  EXPECT_EQ(h.rows(""), 2);
}

TEST(Translation, SelectionsAreCachedByCollapsedTextFailuresLeaveNoRowAndTwentyAreKept) {
  OrchestratorHarness h;
  const Id m = h.mail("<a@t>", "S", address_list({{"Ann", "ann@x.com"}}), 0, "你好");
  h.server.set_default(test::FakeReply::chat(answer(1)));
  const auto first = h.ai->translate_selection_cached(m, " hello  world\n");
  // The stored source loses its outer whitespace but keeps the inner double space; collapsing
  // applies to the cache lookup, which is why "hello\nworld" finds this run.
  EXPECT_EQ(json::parse(*first.output_json)->at("source_text"), "hello  world");
  EXPECT_EQ(h.ai->translate_selection_cached(m, "hello\nworld").id, first.id);
  EXPECT_EQ(h.calls(), 1u);
  // The queued error is served ahead of the default reply, so just the next call fails.
  h.server.push(test::FakeReply::error(400));
  EXPECT_ANY_THROW(h.ai->translate_selection_cached(m, "broken"));
  EXPECT_EQ(h.rows("selection_translation"), 1);
  // With the first selection this makes 22 successful runs for one message, two more than are
  // kept.
  for (int i = 0; i < 21; ++i) h.ai->translate_selection_cached(m, "text " + std::to_string(i));
  EXPECT_EQ(h.rows("selection_translation"), 20);
  // The lookup reuses the first run's own key fields and input hash, so a miss means that row was
  // dropped, not that the key differs.
  EXPECT_FALSE(h.analyses.cached(m, RunKey{"selection_translation", first.provider, first.model_name,
                                           first.model_revision, first.prompt_version},
                                 first.input_sha256));
}

}  // namespace
}  // namespace brevant::analysis
