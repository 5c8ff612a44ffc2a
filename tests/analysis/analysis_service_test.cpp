/*
 * Checks how analysis runs are stored, reused, failed, pruned and recovered, against a real
 * database file in a temporary directory. Each test starts with a new archive holding two messages
 * and a clock that stands still, so stored times can be compared exactly. The fixture holds the
 * write mutex for its whole life, and held() turns that lock into the token which the service's
 * writing member functions take. Results are read back through list and cached, or counted by
 * status in the table itself.
 */
#include "analysis/analysis_service.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "analysis/analysis_tasks.h"
#include "archive_fixture.h"
#include "support/errors.h"
#include "utils/json.h"

namespace brevant::analysis {
namespace {

using json::Json;
using storage::Id;

// Members are built in the order they are declared, not in the order of the initializer list.
// archive and clock therefore have to stay above service, which is constructed from both.
class AnalysisServiceTest : public ::testing::Test {
 protected:
  // The archive numbers its messages, so the two get different raw digests; the cache test needs
  // that to tell them apart.
  AnalysisServiceTest() : clock(*parse_db_time("2024-06-01 12:00:00")), service(archive.db(), clock) {
    artifact = archive.message({.subject = std::string("s")});
    other = archive.message({.subject = std::string("t")});
  }
  storage::WriteLockHeld held() { return storage::WriteLockHeld(guard); }
  // The digest stored with the message, which is also what a run records as its input when no
  // digest is passed.
  std::string raw(Id id) { return service.get_artifact(id).raw_sha256; }
  // Counts over all messages and tasks and bypasses the service, so it also shows rows that a
  // listing of one message would not. COUNT(*) returns a row even for an empty table, so the
  // optional can be dereferenced.
  std::int64_t rows(const char* status) {
    auto s = archive.db().session();
    return *s.scalar<std::int64_t>("SELECT COUNT(*) FROM analysis_runs WHERE status = ?", std::string(status));
  }

  test_support::Archive archive;
  ManualClock clock;
  AnalysisService service;
  std::mutex write_lock;
  // Declared after the mutex, so it locks an existing one and is released before the mutex is
  // destroyed.
  std::lock_guard<std::mutex> guard{write_lock};
  Id artifact = 0;
  Id other = 0;
  const RunKey key{"summary", "lm_studio", "m", "r1", "mail-summary-v2"};
};

// Follows one key through a first run, a cache hit and a forced run, then changes one part at a
// time to get misses.
TEST_F(AnalysisServiceTest, CachedRunIsReturnedAndForceWritesASecondRow) {
  int calls = 0;
  auto runner = [&](const storage::MessageArtifact& a) {
    ++calls;
    EXPECT_EQ(a.id, artifact);
    // The output carries the call number, so a stored answer can be told from a newly computed
    // one.
    return Json{{"summary", "第" + std::to_string(calls) + "次"}};
  };
  auto first = service.run(held(), artifact, key, runner);
  EXPECT_EQ(first.status, "succeeded");
  EXPECT_EQ(first.input_sha256, raw(artifact));
  EXPECT_EQ(first.output_json, R"({"summary": "第1次"})");
  EXPECT_EQ(format_db_time(*first.completed_at), "2024-06-01 12:00:00.000000");
  auto again = service.run(held(), artifact, key, runner);
  // The same row comes back and the counter stays at 1: on a hit the runner is not called.
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(calls, 1);
  auto forced = service.run(held(), artifact, key, runner, /*force=*/true);
  EXPECT_GT(forced.id, first.id);
  EXPECT_EQ(calls, 2);
  // Two succeeded rows now match the key, and the newer one is the answer. The first is kept, as
  // the list of two shows.
  EXPECT_EQ(service.cached(artifact, key, raw(artifact))->id, forced.id);
  EXPECT_EQ(service.list(artifact).size(), 2u);
  // Every part of the key counts; an empty digest means the raw digest.
  EXPECT_EQ(service.run(held(), artifact, key, runner, false, std::string()).id, forced.id);
  RunKey english = key;
  english.prompt_version = "mail-summary-v2@en";
  // Three misses, each with one difference from the stored run: the prompt version, the input
  // digest, the message.
  EXPECT_FALSE(service.cached(artifact, english, raw(artifact)));
  EXPECT_FALSE(service.cached(artifact, key, "other-digest"));
  EXPECT_FALSE(service.cached(other, key, raw(other)));
}

// An error in the runner reaches the caller as AnalysisRunError, but only after the failed row has
// been written.
TEST_F(AnalysisServiceTest, FailureLeavesAFailedRowAndARetryRunsAgain) {
  // The return type must be spelled out, because a body that only throws would be deduced as void.
  auto failing = [](const storage::MessageArtifact&) -> Json { throw ConnectionError("模型服务不可达"); };
  try {
    service.run(held(), artifact, key, failing);
    FAIL() << "no error";
  } catch (const AnalysisRunError& e) {
    EXPECT_EQ(e.message(), "ConnectionError: 模型服务不可达");
    auto runs = service.list(artifact);
    // A fatal check, since the lines below index the first element.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].id, e.run_id());
    EXPECT_EQ(runs[0].status, "failed");
    EXPECT_EQ(runs[0].error_message, "ConnectionError: 模型服务不可达");
    // A failed run is finished: it has a completion time and an error text but no output.
    EXPECT_FALSE(runs[0].output_json);
    EXPECT_TRUE(runs[0].completed_at);
    // The original exception travels along, so a caller can still react to its type and not just
    // to the text.
    EXPECT_THROW(std::rethrow_exception(e.cause()), ConnectionError);
  }
  // Failed rows do not count as cached. That is why the next run reaches its runner without force,
  // and why the failure stays beside the success.
  EXPECT_FALSE(service.cached(artifact, key, raw(artifact)));
  auto retried = service.run(held(), artifact, key, [](const storage::MessageArtifact&) { return Json{{"ok", true}}; });
  EXPECT_EQ(retried.status, "succeeded");
  EXPECT_EQ(rows("failed"), 1);
  EXPECT_EQ(rows("succeeded"), 1);
}

// The stored text has one canonical form, and output that has no such form turns the run into a
// failure.
TEST_F(AnalysisServiceTest, OutputEncodingAndOutputsThatCannotBeStored) {
  auto r = service.record_success(held(), artifact, key, "d",
                                  Json{{"z", 1}, {"a", Json{{"y", "中文"}, {"b", Json::array({2.5, nullptr})}}}});
  EXPECT_EQ(r.output_json, R"({"a": {"b": [2.5, null], "y": "中文"}, "z": 1})");
  struct Bad {
    const char* name;
    Json output;
  };
  // The three conditions on an output: an object at the top, valid UTF-8 in strings, finite
  // numbers.
  const std::vector<Bad> bad = {{"array", Json::array({1})},
                                {"invalid UTF-8", Json{{"t", std::string("\xff\xfe")}}},
                                {"not finite", Json{{"x", std::numeric_limits<double>::infinity()}}}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    // Force makes each pass call its runner whatever is stored already.
    EXPECT_THROW(service.run(held(), artifact, key, [&](const storage::MessageArtifact&) { return b.output; }, true),
                 AnalysisRunError);
    // The encoder by itself throws ValueError; it is run that wraps the error.
    EXPECT_THROW(encode_analysis_output(b.output), ValueError);
  }
  EXPECT_EQ(rows("failed"), 3);
  // The runner had returned normally in all three cases, so this shows that an encoding error also
  // closes the row.
  EXPECT_EQ(rows("running"), 0);
}

// The same life of a run in two calls, start_run and finish_run, linked by the row id, followed by
// the one-call form for a failure.
TEST_F(AnalysisServiceTest, SplitPathAndDirectRecords) {
  auto a = service.get_artifact(artifact);
  auto running = service.start_run(held(), a, key, "");
  EXPECT_EQ(running.status, "running");
  EXPECT_EQ(running.input_sha256, a.raw_sha256);
  EXPECT_FALSE(running.completed_at);
  // A running row is no cache hit; it becomes one at finish_run, under the same id.
  EXPECT_FALSE(service.cached(artifact, key, a.raw_sha256));
  Json out = {{"summary", "x"}};
  auto done = service.finish_run(held(), running.id, "succeeded", &out);
  EXPECT_EQ(done.output_json, R"({"summary": "x"})");
  EXPECT_EQ(service.cached(artifact, key, a.raw_sha256)->id, running.id);
  EXPECT_EQ(test::error_of([&] { service.finish_run(held(), 9999, "failed"); }),
            "RuntimeError: AI 分析运行记录不存在");
  auto failed = service.record_failure(held(), artifact, key, "d", "LLMResponseError: bad");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_TRUE(failed.completed_at);
}

// The id belongs to no message. All eight calls give the same error, and the count at the end
// proves that none of them left a row behind.
TEST_F(AnalysisServiceTest, MissingArtifactsAreRefusedBeforeAnyWrite) {
  const std::string missing = "ValueError: 邮件档案不存在: 424242";
  auto runner = [](const storage::MessageArtifact&) { return Json::object(); };
  EXPECT_EQ(test::error_of([&] { service.run(held(), 424242, key, runner); }), missing);
  EXPECT_EQ(test::error_of([&] { service.cached(424242, key, "d"); }), missing);
  EXPECT_EQ(test::error_of([&] { service.record_success(held(), 424242, key, "d", Json::object()); }), missing);
  EXPECT_EQ(test::error_of([&] { service.record_failure(held(), 424242, key, "d", "e"); }), missing);
  EXPECT_EQ(test::error_of([&] { service.record_user_classification(held(), 424242, "工作"); }), missing);
  EXPECT_EQ(test::error_of([&] { service.list(424242); }), missing);
  EXPECT_EQ(test::error_of([&] { service.prune(held(), 424242, "summary", 1); }), missing);
  EXPECT_EQ(test::error_of([&] { service.get_artifact(424242); }), missing);
  EXPECT_EQ(rows("succeeded") + rows("failed") + rows("running"), 0);
}

// The rule result is stored first so that the correction has something to outrank. Nothing
// advances the clock, so its time alone could not put the correction first.
TEST_F(AnalysisServiceTest, UserCorrectionBecomesTheNewestClassification) {
  RunKey rules{"classification", "rules", "rules-file-tag", "1", RULES_PROMPT_VERSION};
  service.record_success(held(), artifact, rules, raw(artifact), Json{{"category", "账单"}});
  auto c = service.record_user_classification(held(), artifact, "工作");
  EXPECT_EQ(c.provider, "user");
  EXPECT_EQ(c.model_name, "user");
  EXPECT_EQ(c.model_revision, "manual");
  EXPECT_EQ(c.prompt_version, "user-correction-v1");
  EXPECT_EQ(c.input_sha256, raw(artifact));
  EXPECT_EQ(c.output_json,
            R"({"category": "工作", "confidence": 1.0, "llm_reason": "", "match_type": "user", "matched_patterns": []})");
  auto newest = service.list(artifact, "classification");
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].id, c.id);
}

// Rows 0 to 24 are written, every third one failed. Keeping 20 deletes the oldest five, 0 to 4,
// among them failures (0 and 3) and successes (1, 2 and 4).
TEST_F(AnalysisServiceTest, PruneKeepsTheNewestOfOneTaskWhateverTheirStatus) {
  for (int i = 0; i < 25; ++i) {
    if (i % 3 == 0) {
      service.record_failure(held(), artifact, {"selection_translation", "p", "m", "r", "v"}, std::to_string(i), "e");
    } else {
      service.record_success(held(), artifact, {"selection_translation", "p", "m", "r", "v"}, std::to_string(i),
                             Json{{"i", i}});
    }
  }
  // A row of another task, which has to outlive the pruning.
  service.record_success(held(), artifact, key, "keep-me", Json::object());
  auto before = service.list(artifact, "selection_translation");
  ASSERT_EQ(before.size(), 25u);
  EXPECT_EQ(service.prune(held(), artifact, "selection_translation", SELECTION_TRANSLATION_KEEP_PER_MAIL), 5);
  auto after = service.list(artifact, "selection_translation");
  ASSERT_EQ(after.size(), 20u);
  EXPECT_EQ(after.front().id, before.front().id);
  // The list is newest first, so index 19 is the twentieth newest, row 5, and the last one kept.
  EXPECT_EQ(after.back().id, before[19].id);
  EXPECT_EQ(service.prune(held(), artifact, "selection_translation", 20), 0);
  EXPECT_EQ(service.list(artifact, "summary").size(), 1u);  // other tasks untouched
  // Keeping 0 is allowed and empties the task.
  EXPECT_EQ(service.prune(held(), artifact, "selection_translation", 0), 20);
}

// The result tells whether a row was deleted. A wrong task, a wrong message and a second deletion
// all give false, not an error.
TEST_F(AnalysisServiceTest, DeleteSelectionRunOnlyDeletesThatArtifactsSelectionTranslation) {
  auto selection = service.record_success(held(), artifact, {"selection_translation", "p", "m", "r", "v"}, "d",
                                          Json{{"t", "x"}});
  auto summary = service.record_success(held(), artifact, key, "d", Json{{"s", "x"}});
  EXPECT_FALSE(service.delete_selection_run(held(), summary.id, artifact));
  EXPECT_FALSE(service.delete_selection_run(held(), selection.id, other));
  EXPECT_TRUE(service.delete_selection_run(held(), selection.id, artifact));
  EXPECT_FALSE(service.delete_selection_run(held(), selection.id, artifact));
  EXPECT_EQ(service.list(artifact).size(), 1u);
}

// The running row is older than the succeeded one and so stands at index 1. Only it is changed,
// and a second recovery finds nothing left to do.
TEST_F(AnalysisServiceTest, RecoveryFailsRunningRows) {
  service.start_run(held(), service.get_artifact(artifact), key, "");
  service.record_success(held(), artifact, key, "d", Json::object());
  EXPECT_EQ(AnalysisService::recover_interrupted(archive.db(), clock), 1);
  auto runs = service.list(artifact);
  EXPECT_EQ(runs[1].status, "failed");
  EXPECT_EQ(runs[1].error_message, "进程在 AI 分析期间中断");
  EXPECT_EQ(AnalysisService::recover_interrupted(archive.db(), clock), 0);
}

}  // namespace
}  // namespace brevant::analysis
