/*
 * Exercises build_classify_context, which gathers two kinds of hints for classifying a message:
 * categories of earlier messages in its conversation, and samples taken from the user's
 * corrections. The tests archive messages, write classification runs or corrections through the
 * service, and link the archived ids into a ThreadIndex built from hand-made records. The call
 * under test then reads the database and that index together, and an empty result means that
 * neither source gave a hint.
 */
#include "analysis/classify_context.h"

#include <gtest/gtest.h>

#include <mutex>

#include "analysis/analysis_service.h"
#include "archive_fixture.h"
#include "utils/json.h"

namespace brevant::analysis {
namespace {

using storage::Id;

class ClassifyContextTest : public ::testing::Test {
 protected:
  // The service's write calls take this token as evidence that the write lock is held. It is made
  // from the fixture's guard, which keeps the mutex locked for the whole test.
  storage::WriteLockHeld held() { return storage::WriteLockHeld(guard); }
  Id message(const std::string& subject, const std::string& from = "a@x.com") {
    return archive.message({.subject = subject, .from_json = test_support::address_list({{"N", from.c_str()}})});
  }
  void classify(Id id, const std::string& category) {
    service.record_success(held(), id, {"classification", "rules", "t", "1", "v"}, "d",
                           json::Json{{"category", category}});
  }
  // One conversation per account: a reply chain in the given send order.
  static void chain(std::vector<ThreadRecord>& out, const std::vector<Id>& ids, const std::string& account,
                    int first_minute = 0) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ThreadRecord r;
      r.artifact_id = ids[i];
      r.message_id = "<" + std::to_string(ids[i]) + "@t>";
      // The first record has no parent and becomes the root; each later one replies to the id
      // before it, which is what ties the chain into one conversation.
      if (i) r.reply_to = "<" + std::to_string(ids[i - 1]) + "@t>";
      r.subject = "s";
      r.sent_at = *parse_db_time("2024-01-01 00:00:00") + std::chrono::minutes(first_minute + static_cast<int>(i));
      r.account = account;
      out.push_back(r);
    }
  }
  static ThreadIndex index_of(std::vector<ThreadRecord> records) {
    // Callers add records in send order or account by account, so they are put in ascending
    // artifact id order before threading.
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.artifact_id < b.artifact_id; });
    return build_threads(records);
  }

  test_support::Archive archive;
  AnalysisService service{archive.db()};
  std::mutex write_lock;
  // Must stay below write_lock: members are built in declaration order and destroyed in reverse,
  // so the mutex exists before the guard locks it and outlives the unlock. The service depends on
  // the archive above it in the same way.
  std::lock_guard<std::mutex> guard{write_lock};
};

TEST_F(ClassifyContextTest, ThreadPriorUsesTheLastThreeEarlierArchivedMembers) {
  Id later_but_sent_first = 0;
  std::vector<Id> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(message("主题" + std::to_string(i)));
  later_but_sent_first = message("最早发出");
  classify(ids[0], "A");  // outside the last three candidates
  classify(ids[2], "B");
  classify(ids[4], "C");
  classify(ids[4], "D");  // the newest run wins
  classify(later_but_sent_first, "X");
  std::vector<ThreadRecord> records;
  // Send order and archive order differ on purpose. This message opens the chain but was archived
  // after ids[5], so its category X must not appear in the prior for ids[5].
  std::vector<Id> order{later_but_sent_first};
  order.insert(order.end(), ids.begin(), ids.end());
  chain(records, order, "me@x.com");
  const ThreadIndex index = index_of(records);

  auto ctx = build_classify_context(archive.db(), index, ids[5], std::nullopt, true, false);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(ctx->thread_prior.size(), 2u);  // candidates 2, 3, 4; 3 has no classification
  EXPECT_EQ(ctx->thread_prior[0].subject, "主题2");
  EXPECT_EQ(ctx->thread_prior[0].category, "B");
  EXPECT_EQ(ctx->thread_prior[1].subject, "主题4");
  EXPECT_EQ(ctx->thread_prior[1].category, "D");
  // The first member (by archive order among candidates) gets nothing.
  EXPECT_FALSE(build_classify_context(archive.db(), index, ids[0], std::nullopt, true, false));
  // Both switches off: no context at all.
  EXPECT_FALSE(build_classify_context(archive.db(), index, ids[5], std::nullopt, false, false));
}

TEST_F(ClassifyContextTest, DifferentConversationsInTwoAccountsGiveNoPriorWithoutAnAccount) {
  Id a = message("a"), b = message("b"), c = message("c"), d = message("d");
  classify(a, "A");
  classify(b, "B");
  std::vector<ThreadRecord> records;
  chain(records, {a, b, d}, "one@x.com");
  chain(records, {c, d}, "two@x.com");
  const ThreadIndex index = index_of(records);
  EXPECT_FALSE(build_classify_context(archive.db(), index, d, std::nullopt, true, false));
  auto one = build_classify_context(archive.db(), index, d, std::string("one@x.com"), true, false);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->thread_prior.size(), 2u);
  // A message alone in its conversation.
  Id alone = message("alone");
  std::vector<ThreadRecord> single;
  chain(single, {alone}, "one@x.com");
  EXPECT_FALSE(build_classify_context(archive.db(), index_of(single), alone, std::nullopt, true, true));
}

TEST_F(ClassifyContextTest, FewShotTakesOneSamplePerCategoryAndMessageFromTheNewestCorrections) {
  const ThreadIndex empty;
  EXPECT_FALSE(build_classify_context(archive.db(), empty, 1, std::nullopt, false, true));  // no corrections
  Id twice = message("两次", "twice@x.com");
  for (int i = 0; i < 10; ++i) service.record_user_classification(held(), message("m" + std::to_string(i)), "工作");
  service.record_user_classification(held(), twice, "账单");
  // The second correction replaces 账单 as this message's sample, so only 私人 can come from it.
  service.record_user_classification(held(), twice, "私人");
  Id other = message("其他", "o@x.com");
  service.record_user_classification(held(), other, "新闻");
  Id fourth = message("第四", "f@x.com");
  service.record_user_classification(held(), fourth, "第四类");
  // The empty index leaves the thread side without candidates, yet a context is still returned
  // because the corrections alone are enough. Samples run from the newest correction back and stop
  // at three, so the ten older 工作 corrections add none.
  auto ctx = build_classify_context(archive.db(), empty, other, std::nullopt, true, true);
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(ctx->thread_prior.empty());
  ASSERT_EQ(ctx->few_shot.size(), 3u);
  EXPECT_EQ(ctx->few_shot[0].category, "第四类");
  EXPECT_EQ(ctx->few_shot[0].sender, "f@x.com");
  EXPECT_EQ(ctx->few_shot[0].subject, "第四");
  EXPECT_EQ(ctx->few_shot[1].category, "新闻");
  EXPECT_EQ(ctx->few_shot[2].category, "私人");  // the message's older correction gives no second sample
}

}  // namespace
}  // namespace brevant::analysis
