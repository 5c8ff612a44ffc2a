// The enrichment and re-derivation jobs, through the runtime, over a real
// archive and the fake model server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/jobs.h"
#include "runtime_fixture.h"
#include "storage/sqlite.h"
#include "support/archive_builder.h"
#include "support/fake_model_server.h"
#include "utils/json.h"

namespace brevant::app::test_runtime {
namespace {

using namespace std::chrono_literals;
using storage::Id;

// Polls until the job leaves "running" (generous: a loaded CI machine).
template <class Job>
auto wait_done(const Job& job) {
  // The loop allows 1200 polls of 50 ms, about a minute. On a timeout the snapshot is still
  // returned, so a stuck job shows up as a wrong status in the caller's assertion instead of
  // hanging the suite.
  for (int i = 0; i < 1200 && job.running(); ++i) std::this_thread::sleep_for(50ms);
  return job.snapshot();
}

// Keys come back in iteration order and are compared with whole vectors, so a test using this pins
// the order of the payload fields as well as their names. Adding, dropping or moving a field
// breaks it.
std::vector<std::string> payload_keys(const json::Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The condition is checked once more after the last sleep, so one that turns true during that
// sleep still counts. It is called many times and must have no side effects.
template <class Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 1200 && !done(); ++i) std::this_thread::sleep_for(50ms);
  return done();
}

// Fixture for both job kinds. Each test adjusts the settings before it calls make_initialized(),
// then fills the archive through add() and checks the outcome by job snapshot, SQL and the
// requests the fake server recorded.
class MaintenanceJobTest : public RuntimeTest {
 protected:
  MaintenanceJobTest() {
    settings_->llm.base_url = model_.base_url();
    // Without retries a refused call produces a single request and a single failure, which keeps
    // the request and failure counts in the tests exact.
    settings_->llm.retry_attempts = 0;
    settings_->llm.timeout = 30;
    // Both kinds of summary start switched off, so a test that wants enrichment work has to turn
    // on the kinds it needs.
    settings_->analysis.auto_summary_enabled = false;
    settings_->analysis.thread_summary_enabled = false;
    model_.set_default(test::FakeReply::chat(R"({"summary":"概要"})"));
  }

  // One message in an INBOX of `account`, ingested as a sync would.
  Id add(ArchiveRuntime& runtime, test::MessageSpec spec, const std::string& account = "me@example.com") {
    // The counter rises on every call, so each ingest gets its own location even when the same
    // message is added again under another account.
    return runtime.archive()
        .ingest_raw(test::to_rfc822(spec), test::location(++uid_, "INBOX", account), std::nullopt,
                    runtime.write_lock().native())
        .artifact_id;
  }

  // The subject is built from the body, so mail("body 0") is stored as "Subject body 0". The
  // re-derivation tests rely on that exact text in their SQL trigger and in their expected
  // subjects.
  static test::MessageSpec mail(const std::string& body, const std::string& message_id = "",
                                const std::string& in_reply_to = "") {
    test::MessageSpec spec;
    spec.subject = "Subject " + body;
    spec.body = body;
    spec.message_id = message_id;
    spec.in_reply_to = in_reply_to;
    return spec;
  }

  // Model requests whose text contains `marker`.
  std::size_t requests_with(const std::string& marker) const {
    // Counts requests, not occurrences: a request that holds the marker in both subject and body
    // adds one. A message's own summary and its conversation's analysis can both match the same
    // marker.
    std::size_t n = 0;
    for (const auto& r : model_.requests()) n += r.body.find(marker) != std::string::npos ? 1 : 0;
    return n;
  }

  test::FakeModelServer model_;
  std::int64_t uid_ = 0;
};

// --- enrichment ------------------------------------------------------------------

TEST_F(MaintenanceJobTest, EnrichmentSummarisesMessagesAndConversationsAndCountsModelFailures) {
  settings_->analysis.auto_summary_enabled = true;
  settings_->analysis.auto_summary_min_importance = 3;  // unclassified mail counts as 3
  settings_->analysis.thread_summary_enabled = true;
  // The refusal is keyed on the message text, so it hits only that one message however the
  // requests are ordered.
  model_.set_handler([](const test::FakeRequest& request) {
    if (request.body.find("broken-body") != std::string::npos) return test::FakeReply::error(400, "refused");
    return test::FakeReply::chat(R"({"summary":"概要"})");
  });
  auto runtime = make_initialized();
  const Id single = add(*runtime, mail("broken-body"));
  // One conversation held by two accounts: listed twice, analysed once.
  add(*runtime, mail("thread-first", "<t1@x.test>"));
  const Id last = add(*runtime, mail("thread-last", "<t2@x.test>", "<t1@x.test>"));
  add(*runtime, mail("thread-first", "<t1@x.test>"), "other@example.com");
  add(*runtime, mail("thread-last", "<t2@x.test>", "<t1@x.test>"), "other@example.com");

  auto job = runtime->start_enrich_job(25, false);
  ASSERT_EQ(job->job_id().size(), 16u);
  EXPECT_EQ(job->job_id().find_first_not_of("0123456789abcdef"), std::string::npos);
  auto state = wait_done(*job);
  ASSERT_EQ(state.status, "succeeded") << state.error.value_or("");
  // Three message summaries (one refused by the model) and one conversation;
  // the single-message conversation is left out.
  EXPECT_EQ(state.total, 4);
  // A refused item still counts as completed: 2 messages summarised, 1 conversation summarised and
  // 1 failure make 4.
  EXPECT_EQ(state.completed, 4);
  EXPECT_EQ(state.failed, 1);
  ASSERT_TRUE(state.result);
  EXPECT_EQ(state.result->summarized, 2);
  EXPECT_EQ(state.result->threads_summarized, 1);
  EXPECT_EQ(state.result->failed, 1);

  auto payload = *json::parse(job->payload());
  EXPECT_EQ(payload_keys(payload),
            (std::vector<std::string>{"job_id", "status", "total", "completed", "failed", "error", "result"}));
  EXPECT_TRUE(payload["error"].is_null());
  EXPECT_EQ(payload_keys(payload["result"]), (std::vector<std::string>{"summarized", "threads_summarized", "failed"}));
  {
    auto conn = runtime->database().session();
    // The conversation's analysis is anchored on its newest member.
    EXPECT_EQ(conn.scalar<Id>("SELECT group_concat(artifact_id) FROM analysis_runs"
                              " WHERE task_type = 'thread_summary' AND status = 'succeeded'"),
              last);
    // The refused summary leaves a run row behind with status "failed"; it does not vanish without
    // trace.
    EXPECT_EQ(conn.scalar<std::string>("SELECT status FROM analysis_runs WHERE task_type = 'summary'"
                                       " AND artifact_id = ?",
                                       single),
              "failed");
  }

  // Again: only the refused message is still without a summary, and the
  // conversation's stored analysis is reused without a model call...
  const std::size_t thread_calls = requests_with("thread-first");
  state = wait_done(*runtime->start_enrich_job(25, false));
  EXPECT_EQ(state.status, "succeeded");
  // The two items are the refused message and the conversation. The two messages summarised by the
  // first job are no longer selected.
  EXPECT_EQ(state.total, 2);
  EXPECT_EQ(state.failed, 1);
  // A reused analysis counts here too, so this number alone does not show that the model was
  // called; the request count below does.
  EXPECT_EQ(state.result->threads_summarized, 1);
  EXPECT_EQ(requests_with("thread-first"), thread_calls);
  // ...unless forced.
  state = wait_done(*runtime->start_enrich_job(25, true));
  EXPECT_EQ(state.result->threads_summarized, 1);
  // The rise is one, not two: forcing repeats the conversation's analysis but does not send the
  // already summarised "thread-first" message again.
  EXPECT_EQ(requests_with("thread-first"), thread_calls + 1);
}

TEST_F(MaintenanceJobTest, EnrichmentFailsAtOnceWithoutModelAndKeepsTheTenNewestJobs) {
  settings_->llm.base_url = "http://127.0.0.1:9/v1";  // discard port: nothing listens
  settings_->analysis.auto_summary_enabled = true;
  settings_->analysis.auto_summary_min_importance = 1;
  auto runtime = make_initialized();
  add(*runtime, mail("waiting"));
  // Without an id the lookup returns the newest job, and null while none has been started.
  EXPECT_EQ(runtime->enrich_job(), nullptr);

  std::vector<std::string> ids;
  // Eleven starts are one more than the ten that are kept. Each job is waited for before the next
  // start, because a start during a running enrichment throws.
  for (int i = 0; i < 11; ++i) {
    auto job = runtime->start_enrich_job();
    auto state = wait_done(*job);
    ASSERT_EQ(state.status, "failed");
    // The error text is the exception's type name, a colon and its message, which here says that
    // the model server is offline and enrichment was not started.
    EXPECT_EQ(state.error, "RuntimeError: LM Studio 离线，富化任务未启动");
    EXPECT_EQ(state.total, 0) << "nothing is selected without the model";
    EXPECT_FALSE(state.result);
    ids.push_back(job->job_id());
  }
  EXPECT_EQ(runtime->enrich_job(ids.front()), nullptr) << "the eleventh start drops the oldest";
  // Starts at 1 because the first id has just been shown to be gone; the ten after it must all
  // still resolve to their own job.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    auto kept = runtime->enrich_job(ids[i]);
    ASSERT_NE(kept, nullptr) << i;
    EXPECT_EQ(kept->job_id(), ids[i]);
  }
  EXPECT_EQ(runtime->enrich_job()->job_id(), ids.back());
  EXPECT_EQ(runtime->enrich_job("0000000000000000"), nullptr);
}

TEST_F(MaintenanceJobTest, ARunningEnrichmentRefusesASecondStartAndEndsCancelledOnClose) {
  settings_->analysis.auto_summary_enabled = true;
  settings_->analysis.auto_summary_min_importance = 1;
  // With a single model call allowed at a time, the held "slow-body" reply blocks the queue, so
  // "later-body" is still waiting when the runtime closes.
  settings_->llm.max_concurrent = 1;
  model_.set_handler([](const test::FakeRequest& request) {
    auto reply = test::FakeReply::chat(R"({"summary":"概要"})");
    // The server holds this reply until release("slow"), which lets the test decide when the
    // running item can finish.
    if (request.body.find("slow-body") != std::string::npos) reply.hold = "slow";
    return reply;
  });
  auto runtime = make_initialized();
  add(*runtime, mail("later-body"));
  add(*runtime, mail("slow-body"));  // newest: the first item

  auto job = runtime->start_enrich_job();
  // Waiting for the request to arrive makes sure the first job is truly busy before the second
  // start is tried.
  ASSERT_TRUE(eventually([&] { return requests_with("slow-body") == 1; }));
  try {
    runtime->start_enrich_job();
    FAIL() << "a second enrichment started";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "已有富化任务进行中");
  }
  // The kinds are independent: a re-derivation runs beside it.
  auto reparse = runtime->start_reparse_job();
  EXPECT_EQ(wait_done(*reparse).status, "succeeded");

  // Fetched before the close begins, so the polling below does not go through the runtime while
  // another thread closes it.
  auto jobs = runtime->jobs();
  // Closing needs its own thread: the reply is released only after closed() turns true, so a close
  // that waits for the running item would never return if called here.
  std::jthread closer([&] { runtime->close(); });
  EXPECT_TRUE(eventually([&] { return jobs->closed(); }));
  // Released only after the close has been seen. Earlier, the job could finish this item normally
  // and go on to "later-body".
  model_.release("slow");
  closer.join();
  auto state = job->snapshot();
  EXPECT_EQ(state.status, "cancelled");
  EXPECT_FALSE(state.result);
  EXPECT_EQ(requests_with("later-body"), 0u) << "an item still waiting never reaches the model";
}

TEST_F(MaintenanceJobTest, EnrichmentWithNothingSelectedSucceedsWithZeroCounts) {
  auto runtime = make_initialized();
  add(*runtime, mail("unsummarised"));
  auto job = runtime->start_enrich_job();
  auto state = wait_done(*job);
  ASSERT_EQ(state.status, "succeeded") << state.error.value_or("");
  EXPECT_EQ(state.total, 0);
  // The comparison with the dumped text shows that the result is present with explicit zeros,
  // unlike a failed or cancelled job, which has none.
  EXPECT_EQ(json::parse(job->payload())->at("result").dump(), R"({"summarized":0,"threads_summarized":0,"failed":0})");
}

TEST_F(MaintenanceJobTest, CloseWhileASyncAndAnEnrichmentRunEndsBothCancelled) {
  settings_->analysis.auto_summary_enabled = true;
  settings_->analysis.auto_summary_min_importance = 1;
  write_accounts("accounts:\n  - email: a@x.test\n    imap_server: i\n    password_env: PW_A\n");
  env_.set("PW_A", "alpha");
  // Atomic because the fetch callback sets it while the test thread polls it.
  std::atomic<bool> fetching{false};
  setup_client_ = [&](FakeRemoteClient& client) {
    client.mailboxes = {{"INBOX", "inbox", "/", true}};
    // The fetch ends only when a stop is requested, and then by throwing, so the sync job cannot
    // finish normally before the close.
    client.on_fetch = [&](std::stop_token stop) {
      fetching = true;
      while (!stop.stop_requested()) std::this_thread::sleep_for(10ms);
      throw CancelledError();
    };
  };
  model_.set_handler([](const test::FakeRequest& request) {
    auto reply = test::FakeReply::chat(R"({"summary":"概要"})");
    if (request.body.find("slow-body") != std::string::npos) reply.hold = "slow";
    return reply;
  });
  auto runtime = make_initialized();
  add(*runtime, mail("slow-body"));
  auto enrichment = runtime->start_enrich_job();
  auto sync = runtime->start_sync_job();
  // Both jobs must be in the middle of their work before the close, one inside a model call and
  // the other inside a fetch.
  ASSERT_TRUE(eventually([&] { return requests_with("slow-body") == 1 && fetching.load(); }));

  auto jobs = runtime->jobs();
  std::jthread closer([&] { runtime->close(); });
  EXPECT_TRUE(eventually([&] { return jobs->closed(); }));
  // The fetch leaves by itself through its stop token, but the enrichment is waiting on a held
  // reply and needs this release.
  model_.release("slow");
  closer.join();
  EXPECT_EQ(enrichment->snapshot().status, "cancelled");
  EXPECT_EQ(sync->snapshot().status, "cancelled");
}

// --- re-derivation -----------------------------------------------------------------

class ReparseJobTest : public MaintenanceJobTest {
 protected:
  // `count` messages, all stamped as derived by an older parser.
  std::vector<Id> stale_archive(ArchiveRuntime& runtime, int count) {
    std::vector<Id> ids;
    for (int i = 0; i < count; ++i) ids.push_back(add(runtime, mail("body " + std::to_string(i))));
    auto conn = runtime.database().session();
    // Only the version is changed, so every other stored value still matches what a new parse
    // yields. A test must alter something more for a re-derivation to count as an update.
    conn.execute("UPDATE message_artifacts SET parser_version = '4'");
    return ids;
  }

  std::string version_of(ArchiveRuntime& runtime, Id id) {
    auto conn = runtime.database().session();
    return conn.scalar<std::string>("SELECT parser_version FROM message_artifacts WHERE id = ?", id).value_or("");
  }
};

TEST_F(ReparseJobTest, StaleArtifactsAreRederivedBatchByBatch) {
  auto runtime = make_initialized();
  auto current = wait_done(*runtime->start_reparse_job());
  EXPECT_EQ(current.status, "succeeded");
  EXPECT_EQ(current.total, 0);
  EXPECT_EQ(current.processed, 0);

  // Of the 53, one is marked as a failed parse below, which leaves 52 to process: a full batch of
  // 50 and a second one of 2.
  const auto ids = stale_archive(*runtime, 53);  // two batches
  const Id changed = ids[0], unreadable = ids[1], unparsed = ids[2];
  std::filesystem::path unreadable_file;
  {
    auto conn = runtime->database().session();
    conn.execute("UPDATE message_artifacts SET subject = 'stale subject' WHERE id = ?", changed);
    conn.execute("UPDATE message_artifacts SET parse_status = 'failed' WHERE id = ?", unparsed);
    unreadable_file = runtime->blob_store().resolve(*conn.scalar<std::string>(
        "SELECT b.relative_key FROM blobs b JOIN message_artifacts m ON m.raw_blob_id = b.id WHERE m.id = ?",
        unreadable));
  }
  // Only the file goes; the database rows stay, so the job still selects this message and then
  // fails to read it.
  std::filesystem::remove(unreadable_file);
  // The thread index built now holds the stale subject.
  const auto index_before = runtime->thread_index()->get();
  // The index has to be read before the job runs. Otherwise the check at the end could pass on an
  // index first built after the change, proving nothing about the refresh.
  const auto* before = index_before->thread_of(changed);
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->normalized_subject(), "stale subject");

  auto job = runtime->start_reparse_job();
  auto state = wait_done(*job);
  ASSERT_EQ(state.status, "succeeded") << state.error.value_or("");
  EXPECT_EQ(state.total, 52) << "a failed parse is never re-derived";
  EXPECT_EQ(state.processed, 52);
  // Of the 52, one is unreadable and one had its subject altered. The other 50 parse identically
  // and are not counted, although they still move to the new version.
  EXPECT_EQ(state.updated, 1) << "an identical parse is no change";
  EXPECT_EQ(state.failed, 1);
  auto payload = *json::parse(job->payload());
  EXPECT_EQ(payload_keys(payload),
            (std::vector<std::string>{"job_id", "status", "total", "processed", "updated", "failed", "error"}));

  EXPECT_EQ(version_of(*runtime, changed), "5");
  // The last id falls in the second batch, so this shows that the job went beyond the first.
  EXPECT_EQ(version_of(*runtime, ids.back()), "5");
  EXPECT_EQ(version_of(*runtime, unreadable), "4") << "an unreadable message keeps its old values";
  EXPECT_EQ(version_of(*runtime, unparsed), "4");
  {
    auto conn = runtime->database().session();
    EXPECT_EQ(conn.scalar<std::string>("SELECT subject FROM message_artifacts WHERE id = ?", changed),
              "Subject body 0");
    // Still one row: re-deriving the message did not add its part a second time.
    EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(*) FROM mime_parts WHERE artifact_id = ?", changed), 1);
  }
  // The changed subject reached the indexes.
  const auto index_after = runtime->thread_index()->get();
  const auto* after = index_after->thread_of(changed);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->normalized_subject(), "subject body 0");

  // The unreadable one is offered again by the next job; the previous id is forgotten.
  auto next = runtime->start_reparse_job();
  state = wait_done(*next);
  // Every other message is now at the current version or marked as a failed parse, so one
  // candidate remains.
  EXPECT_EQ(state.total, 1);
  EXPECT_EQ(state.failed, 1);
  EXPECT_EQ(state.updated, 0);
  EXPECT_EQ(runtime->reparse_job(job->job_id()), nullptr);
  EXPECT_EQ(runtime->reparse_job(), next);
}

TEST_F(ReparseJobTest, ADatabaseFailureFailsTheJobWithItsTextAndKeepsEarlierBatches) {
  auto runtime = make_initialized();
  const auto ids = stale_archive(*runtime, 52);
  {
    // The second batch's second artifact cannot be written.
    auto conn = runtime->database().session();
    // Bodies are numbered from 0, so the first batch covers 0 to 49 and the second starts with 50,
    // which is written before 51 is refused. The trigger must be created after stale_archive(),
    // whose own update of parser_version would otherwise set it off.
    conn.execute(
        "CREATE TRIGGER refuse_rederivation BEFORE UPDATE OF parser_version ON message_artifacts"
        " WHEN OLD.subject = 'Subject body 51' BEGIN SELECT RAISE(ABORT, 'rederivation refused'); END");
  }
  auto state = wait_done(*runtime->start_reparse_job());
  ASSERT_EQ(state.status, "failed");
  ASSERT_TRUE(state.error);
  // The error's own type name, then its message.
  EXPECT_EQ(state.error->rfind("IntegrityError: ", 0), 0u) << *state.error;
  EXPECT_TRUE(state.error->ends_with(": rederivation refused")) << *state.error;
  // Only the committed first batch is counted; message 50 was handled but rolled back with its
  // batch.
  EXPECT_EQ(state.processed, 50);
  EXPECT_EQ(version_of(*runtime, ids[49]), "5");
  EXPECT_EQ(version_of(*runtime, ids[50]), "4") << "the failing batch rolled back whole";
}

TEST_F(ReparseJobTest, ARunningRederivationRefusesASecondStartAndEndsCancelledOnClose) {
  auto runtime = make_initialized();
  const auto ids = stale_archive(*runtime, 3);
  auto jobs = runtime->jobs();
  std::shared_ptr<ReparseJob> job;
  {
    // Holding write_lock keeps the job from finishing its batch.
    RankedGuard writes(runtime->write_lock());
    // While the guard is held the job cannot complete, so the second start below is certain to
    // meet a running one.
    job = runtime->start_reparse_job();
    try {
      runtime->start_reparse_job();
      FAIL() << "a second re-derivation started";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.message(), "已有重派生任务进行中");
    }
    std::jthread closer([&] { runtime->close(); });
    EXPECT_TRUE(eventually([&] { return jobs->closed(); }));
    // The lock must be given up before the join: the job needs it to get past its batch, and a
    // close that waits for the job would otherwise never end.
    writes.unlock();
    closer.join();
  }
  auto state = job->snapshot();
  EXPECT_EQ(state.status, "cancelled");
  // A batch is one transaction: written whole or not at all.
  auto conn = storage::Connection::open(settings_->archive.database_path());
  // One distinct version accepts either outcome, all three old or all three new, since the
  // cancellation may land before or after the batch is written. A mixture would give 2.
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(DISTINCT parser_version) FROM message_artifacts"), 1);
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(*) FROM message_artifacts"), static_cast<std::int64_t>(ids.size()));
}

}  // namespace
}  // namespace brevant::app::test_runtime
