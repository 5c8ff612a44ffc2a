/*
 * Tests of the sync jobs, run through a real runtime against a fake mail client. A test writes the
 * accounts, puts their passwords in the environment, starts a job on its background thread and
 * polls until it ends, then compares the job's snapshot or JSON with the rows and files of the
 * archive. setup_client_ decides what the fake server holds, and on_fetch_ lets a test hold a
 * fetch at a chosen point to force an order between threads. Pruning and the sync that follows a
 * move are called directly.
 */
#include "app/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "runtime_fixture.h"
#include "storage/sqlite.h"
#include "utils/json.h"

namespace brevant::app::test_runtime {
namespace {

using namespace std::chrono_literals;

// Polls until the job leaves "running" (generous: a loaded CI machine).
SyncJobState wait_done(const SyncJob& job) {
  // Gives up after a minute, 1200 waits of 50 ms, and returns the snapshot as it is, so a job that
  // hangs fails the caller's status check instead of blocking the test.
  for (int i = 0; i < 1200 && job.running(); ++i) std::this_thread::sleep_for(50ms);
  return job.snapshot();
}

// Keys come in the order of the document, so the comparisons below fix the order of the fields as
// well as their names.
std::vector<std::string> keys_of(const json::Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

class SyncJobTest : public RuntimeTest {
 protected:
  SyncJobTest() {
    setup_client_ = [this](FakeRemoteClient& client) {
      client.mailboxes = {{"INBOX", "inbox", "/", true}};
      // on_fetch_ is read through the captured fixture when a client is set up, not when this
      // constructor runs, so a test can still assign it before it starts a job.
      client.on_fetch = on_fetch_;
    };
  }
  std::function<void(std::stop_token)> on_fetch_;
};

TEST_F(SyncJobTest, AnAccountWithoutPasswordIsRecordedAndTheNextOneSucceeds) {
  write_accounts(
      "accounts:\n"
      "  - email: First@x.test\n    imap_server: imap.x.test\n    password_env: PW_MISSING\n"
      "  - email: second@x.test\n    imap_server: imap.x.test\n    password_env: PW_B\n    label: Work\n");
  // Removed explicitly, in case the environment running the tests happens to define it.
  env_.unset("PW_MISSING");
  env_.set("PW_B", "beta");
  auto runtime = make_initialized();
  auto job = runtime->start_sync_job();
  ASSERT_EQ(job->job_id().size(), 16u);
  EXPECT_EQ(job->job_id().find_first_not_of("0123456789abcdef"), std::string::npos);
  auto state = wait_done(*job);
  // One account that fails does not fail the job as long as another one succeeds; the failure is
  // only listed in account_errors.
  ASSERT_EQ(state.status, "succeeded") << state.error.value_or("");

  auto payload = *json::parse(job->payload());
  EXPECT_EQ(keys_of(payload), (std::vector<std::string>{"job_id", "status", "current_account", "current_mailbox",
                                                        "completed_mailboxes", "total_mailboxes", "fetched_total",
                                                        "skipped_blocked", "skipped_oversized", "skipped_expired",
                                                        "skipped_unreadable", "error", "result"}));
  EXPECT_TRUE(payload["current_account"].is_null());
  const auto& result = payload["result"];
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"accounts", "account_errors", "mailboxes", "new_message_count",
                                                       "skipped_blocked_total", "skipped_oversized_total",
                                                       "skipped_expired_total", "skipped_unreadable_total",
                                                       "pruned_expired_total"}));
  ASSERT_EQ(result["account_errors"].size(), 1u);
  EXPECT_EQ(result["account_errors"][0]["email"], "first@x.test");
  EXPECT_NE(result["account_errors"][0]["error"].get<std::string>().find("未设置密码"), std::string::npos);
  ASSERT_EQ(result["accounts"].size(), 1u);
  EXPECT_EQ(result["accounts"][0]["email"], "second@x.test");
  EXPECT_EQ(result["accounts"][0]["label"], "Work");
  EXPECT_EQ(keys_of(result["accounts"][0]),
            (std::vector<std::string>{"email", "label", "status", "fetched", "skipped_blocked", "skipped_oversized",
                                      "skipped_expired", "skipped_unreadable", "pruned_expired", "prune_error",
                                      "mailboxes"}));
  ASSERT_EQ(result["mailboxes"].size(), 1u);
  EXPECT_EQ(result["mailboxes"][0]["name"], "INBOX");
  // Only the second account's INBOX counts, since the first account never got as far as a mailbox.
  EXPECT_EQ(payload["completed_mailboxes"], 1);

  // A finished job is replaced by the next start; its id is forgotten.
  auto next = runtime->start_sync_job();
  EXPECT_EQ(runtime->sync_job(job->job_id()), nullptr);
  EXPECT_EQ(runtime->sync_job(next->job_id()), next);
  wait_done(*next);
}

TEST_F(SyncJobTest, NoEnabledAccountFailsWithoutResultAndAllFailingKeepsTheResult) {
  auto runtime = make_initialized();
  // No accounts have been written yet. The start itself succeeds and the job fails afterwards,
  // before there is anything to put in a result.
  auto state = wait_done(*runtime->start_sync_job());
  EXPECT_EQ(state.status, "failed");
  EXPECT_EQ(state.error, "RuntimeError: 没有已启用的邮箱账户");
  EXPECT_FALSE(state.result);

  // The runtime was built before this file was written, so the next job finds the account only
  // because the accounts are read again.
  write_accounts("accounts:\n  - email: a@x.test\n    imap_server: i\n    password_env: PW_NONE\n");
  env_.unset("PW_NONE");
  state = wait_done(*runtime->start_sync_job());
  EXPECT_EQ(state.status, "failed");
  // The job's error is the first account's failure text as it stands: one
  // type name, not wrapped in a second.
  EXPECT_EQ(state.error, "RuntimeError: 账户 a@x.test 未设置密码（.env 键 PW_NONE）");
  ASSERT_TRUE(state.result);
  ASSERT_EQ(state.result->account_errors.size(), 1u);
  EXPECT_EQ(state.result->account_errors[0].error, state.error);
}

// A mailbox the server refuses (deleted after the listing, say) fails the
// account naming it, after the mailboxes behind it were synced; what they
// archived is counted, listed in the result and goes on to the pipeline.
TEST_F(SyncJobTest, AFailedMailboxFailsTheAccountAfterTheOthersAreSynced) {
  setup_client_ = [](FakeRemoteClient& client) {
    // Broken stands in the middle on purpose: a sync that gave up at the first failure would never
    // reach Later, the only mailbox with a message.
    client.mailboxes = {{"INBOX", "inbox", "/", true}, {"Broken", "other", "/", true}, {"Later", "other", "/", true}};
    client.refused = {"Broken"};
    remote::RemoteRawMessage m;
    m.uid = 1;
    m.raw = Bytes(std::string("Subject: later\r\n\r\nbody\r\n"));
    client.contents["Later"] = {m};
  };
  write_accounts("accounts:\n  - email: a@x.test\n    imap_server: i\n    password_env: PW_A\n");
  env_.set("PW_A", "alpha");
  auto runtime = make_initialized();
  auto state = wait_done(*runtime->start_sync_job());
  EXPECT_EQ(state.status, "failed");
  ASSERT_TRUE(state.result);
  ASSERT_EQ(state.result->account_errors.size(), 1u);
  EXPECT_EQ(state.result->account_errors[0].error,
            "MailboxSyncError: 邮箱目录 Broken 同步失败: ImapError: IMAP SELECT 失败: NO no such mailbox");
  EXPECT_EQ(state.result->new_message_count, 1);
  auto session = runtime->database().session();
  EXPECT_EQ(session.scalar<std::int64_t>("SELECT COUNT(*) FROM message_artifacts"), 1);
  ASSERT_EQ(state.result->accounts.size(), 1u);
  const AccountOutcome& account = state.result->accounts[0];
  EXPECT_EQ(account.email, "a@x.test");
  // The account appears in both lists: under account_errors with the mailbox that failed, and here
  // as partial with the two mailboxes that were synced.
  EXPECT_EQ(account.status, "partial");
  EXPECT_EQ(account.fetched, 1);
  ASSERT_EQ(account.mailboxes.size(), 2u);
  EXPECT_EQ(account.mailboxes[0].name, "INBOX");
  EXPECT_EQ(account.mailboxes[1].name, "Later");
  ASSERT_EQ(state.result->mailboxes.size(), 2u);
  EXPECT_EQ(state.result->mailboxes[1].fetched_count, 1);
  EXPECT_EQ(state.fetched_total, 1);
  // The refused mailbox counts as completed too, so progress reaches all 3 although only 2 have a
  // result.
  EXPECT_EQ(state.completed_mailboxes, 3);
}

// The id goes into both the subject and the Message-ID, so different ids give different bytes and
// the same id gives the same message again.
std::string raw(const std::string& id) {
  return "From: s@y.test\r\nTo: a@x.test\r\nSubject: " + id + "\r\nMessage-ID: <" + id +
         "@y.test>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nbody\r\n";
}

// One account whose four messages are fetched two a batch.
class StoredAheadTest : public SyncJobTest {
 protected:
  StoredAheadTest() {
    write_accounts("accounts:\n  - email: a@x.test\n    imap_server: i\n    password_env: PW_A\n");
    env_.set("PW_A", "alpha");
    settings_->fetch.batch_size = 2;
    // Only the first fetch waits for go_; later ones pass straight through. The future is shared
    // because a std::function needs a callable that can be copied, and a plain future cannot be.
    on_fetch_ = [this, going = go_.get_future().share()](std::stop_token) {
      if (++fetches_ == 1) going.wait();
    };
    // The earlier setup is kept and called first, as it supplies the INBOX and the fetch hook;
    // replacing it outright would lose both.
    const auto previous = setup_client_;
    setup_client_ = [previous](FakeRemoteClient& client) {
      previous(client);
      // With a batch size of 2 this gives two batches: uids 1 and 2, then 3 and 4.
      for (std::int64_t uid = 1; uid <= 4; ++uid) {
        client.contents["INBOX"].push_back({.uid = uid, .raw = Bytes(raw("ahead-" + std::to_string(uid)))});
      }
    };
  }
  // Starts the sync; once its first batch waits for write_lock to publish
  // and the second is stored meanwhile, runs `meanwhile` with the lock held.
  auto start_stored_ahead(ArchiveRuntime& runtime, const std::function<void()>& meanwhile) {
    auto job = runtime.jobs()->start_sync_job();
    // The job has to be inside its first fetch before the lock is taken, so that it has passed its
    // own start and has nothing to publish yet.
    for (int i = 0; i < 1200 && fetches_ == 0; ++i) std::this_thread::sleep_for(50ms);
    // Taken before go_ releases the fetch; in the other order the first batch could be published
    // before this thread holds the lock.
    RankedGuard writer(runtime.write_lock());
    go_.set_value();
    const archive::BlobStore& store = runtime.blob_store();
    // Four files mean that both batches are stored. None has a row yet, since publishing needs the
    // lock held here until this function returns.
    for (int i = 0; i < 1200 && store.iter_blob_keys().size() < 4; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(store.iter_blob_keys().size(), 4u);
    meanwhile();
    return job;
  }

  // Counted on the job's thread and read by the test's, hence atomic.
  std::atomic<int> fetches_{0};
  std::promise<void> go_;
};

// A stop (the service ending) while a batch is being published and the next
// one is already fetched and stored ahead: the batch ahead is never
// published, and what it stored goes; every file left is one a row names.
TEST_F(StoredAheadTest, AStopLeavesNoUnpublishedFile) {
  auto runtime = make_initialized();
  const auto jobs = runtime->jobs();
  std::future<void> closing;
  auto job = start_stored_ahead(*runtime, [&] {
    // close() runs on another thread because it waits for the job, and the job waits for the lock
    // held here; called directly it would never return.
    closing = std::async(std::launch::async, [&] { runtime->close(); });
    // The lock is held until the service is marked closed, so the stop is already known when the
    // first batch gets to publish.
    for (int i = 0; i < 1200 && !jobs->closed(); ++i) std::this_thread::sleep_for(50ms);
  });
  // Waits for the close to finish, so the job's state, rows and files no longer change below.
  closing.get();
  EXPECT_EQ(job->snapshot().status, "cancelled");

  // The runtime is closed, so the test opens the database file itself.
  auto conn = storage::Connection::open(settings_->archive.database_path());
  std::set<std::string> named;
  auto stmt = conn.prepare("SELECT relative_key FROM blobs");
  for (const auto& row : stmt.rows()) named.insert(row.get<std::string>(0));
  // The first batch was already waiting to publish and goes through, which gives 2 of the 4
  // messages a row. The other two files must be gone, so the files on disk and the keys in the
  // table are the same set.
  EXPECT_EQ(named.size(), 2u) << "the first batch was published";
  const auto files = runtime->blob_store().iter_blob_keys();
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), named);
}

// The regular files under `dir`, by their path below it.
std::set<std::string> files_under(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.insert(std::filesystem::relative(e.path(), dir).string());
  }
  return out;
}

// Killed with its fetched mail stored and none published: the next start
// removes the files, and a purge of the account then leaves none of its own.
TEST_F(StoredAheadTest, AKillLeavesNoFileOfTheAccountAfterAStartAndAPurge) {
  const std::filesystem::path killed = dir_.path() / "killed";
  {
    auto runtime = make_initialized();
    // Nothing commits while the lock is held: the copy is the disk as a
    // SIGKILL at this instant leaves it.
    (void)start_stored_ahead(*runtime,
                             [&] { std::filesystem::copy(root(), killed, std::filesystem::copy_options::recursive); });
    // The first runtime ends in the normal way and tidies up after itself, which is why the copy
    // and not this tree serves as the killed archive.
    runtime->close();
  }
  std::filesystem::remove_all(root());
  // The copy takes the original's place because the settings still point at root().
  std::filesystem::rename(killed, root());

  auto runtime = make_initialized();
  // None of the four stored files has a row in the copied database, so the start treats them as
  // leftovers and removes them all.
  EXPECT_EQ(runtime->blob_store().iter_blob_keys(), std::vector<std::string>{});
  AccountEntry entry;
  entry.email = "a@x.test";
  (void)runtime->purge_account(entry);
  // Looks at everything below the store and not only at blob keys, so a temporary or stray file of
  // another kind would show up too.
  EXPECT_EQ(files_under(root() / "store"), std::set<std::string>{});
}

TEST_F(SyncJobTest, ASecondStartIsRefusedAndCloseEndsTheRunningJobCancelled) {
  write_accounts("accounts:\n  - email: a@x.test\n    imap_server: i\n    password_env: PW_A\n");
  env_.set("PW_A", "alpha");
  std::atomic<bool> fetching{false};
  // Holds the job inside its fetch until a stop is asked for, then ends as a cancelled fetch does.
  // The flag tells the test that the job is really there.
  on_fetch_ = [&](std::stop_token stop) {
    fetching = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(10ms);
    throw CancelledError();
  };
  auto runtime = make_initialized();
  auto job = runtime->start_sync_job();
  for (int i = 0; i < 1200 && !fetching; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fetching);
  EXPECT_EQ(job->snapshot().current_mailbox, "INBOX");
  try {
    runtime->start_sync_job();
    FAIL() << "a second sync started";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "已有同步任务进行中");
  }
  // close() returns only after the running job has ended, so the snapshot is read directly,
  // without polling.
  runtime->close();
  auto state = job->snapshot();
  EXPECT_EQ(state.status, "cancelled");
  EXPECT_FALSE(state.result);
  auto conn = storage::Connection::open(settings_->archive.database_path());
  // group_concat joins the status of every row, so this also proves that there is just one run:
  // two would read "cancelled,cancelled".
  EXPECT_EQ(conn.scalar<std::string>("SELECT group_concat(status) FROM sync_runs"), "cancelled");
}


TEST_F(SyncJobTest, PruningRemovesExpiredLocationsInBatchesAndKeepsUndatedOnes) {
  write_accounts("accounts:\n  - email: a@x.test\n    imap_server: i\n    retention_days: 30\n");
  auto runtime = make_initialized();
  const UtcTime now = runtime->clock().now();
  // Ingests a message straight into the archive at the given uid and date, without a sync. An
  // absent date stands for a message whose age is unknown.
  auto put = [&](const std::string& id, std::int64_t uid, std::optional<UtcTime> date) {
    archive::RemoteMessageLocation where{.account_email = "a@x.test", .mailbox_name = "INBOX", .uid_validity = "1",
                                         .imap_uid = uid, .mailbox_role = "inbox", .internal_date = date};
    return runtime->archive().ingest_raw(Bytes(raw(id)), where, std::nullopt, runtime->write_lock().native());
  };
  // With 30 days of retention, 60 days is expired and the 2 days of the recent message are not.
  // The undated one has no age to compare, so it is kept.
  auto old = put("old", 1, now - std::chrono::days(60));
  auto undated = put("undated", 2, std::nullopt);
  auto recent = put("recent", 3, now - std::chrono::days(2));
  {
    auto conn = runtime->database().session();
    // 5000 more expired locations of the old message, and a failed move naming one.
    conn.execute(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5000)"
        " INSERT INTO mailbox_entries (epoch_id, imap_uid, artifact_id, internal_date, flags_json, remote_state)"
        " SELECT e.epoch_id, 100 + x, e.artifact_id, e.internal_date, '[]', 'active' FROM n, mailbox_entries e"
        " WHERE e.id = ?",
        *old.entry_id);
    // The failed move refers to a location about to be pruned, so the pruning has to clear this
    // row as well.
    conn.execute(
        "INSERT INTO remote_mutations (source_entry_id, artifact_id, operation, destination_mailbox,"
        " idempotency_key, status) VALUES (?, ?, 'move', 'Archive', 'k', 'failed')",
        *old.entry_id, old.artifact_id);
  }
  auto conn = runtime->database().session();
  // The path is looked up before the pruning, because the row that leads to it is gone afterwards.
  const std::string old_file = runtime->blob_store()
                                   .resolve(*conn.scalar<std::string>(
                                       "SELECT b.relative_key FROM message_artifacts m JOIN blobs b"
                                       " ON b.id = m.raw_blob_id WHERE m.id = ?",
                                       old.artifact_id))
                                   .string();

  // The 5000 added locations and the original one. All must go in a single call, even if the work
  // is split into batches.
  EXPECT_EQ(runtime->jobs()->prune_expired(*runtime->find_account("a@x.test")), 5001);
  // What remains is the location of the undated and of the recent message.
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(*) FROM mailbox_entries"), 2);
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(*) FROM remote_mutations"), 0);
  // All locations of the old message were expired, so the message itself goes too, and its file
  // with it.
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(*) FROM message_artifacts WHERE id = ?", old.artifact_id), 0);
  EXPECT_FALSE(std::filesystem::exists(old_file));
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(*) FROM message_artifacts WHERE id IN (?, ?)",
                                      undated.artifact_id, recent.artifact_id),
            2);
  // A second pass finds nothing; retention 0 prunes nothing at all.
  EXPECT_EQ(runtime->jobs()->prune_expired(*runtime->find_account("a@x.test")), 0);
  AccountEntry keep_all = *runtime->find_account("a@x.test");
  // A retention of 0 means to keep everything, not to expire everything at once.
  keep_all.retention_days = 0;
  EXPECT_EQ(runtime->jobs()->prune_expired(keep_all), 0);
}

TEST_F(SyncJobTest, APrunedLocationSharedWithAnotherAccountKeepsTheMessage) {
  write_accounts(
      "accounts:\n  - email: a@x.test\n    imap_server: i\n    retention_days: 7\n"
      "  - email: b@x.test\n    imap_server: i\n");
  auto runtime = make_initialized();
  const UtcTime old = runtime->clock().now() - std::chrono::days(30);
  archive::IngestResult a, b;
  // Both accounts ingest the same bytes, so the archive holds one message with two locations. Both
  // are 30 days old, but only the first account has a retention, of 7 days.
  for (auto [account, target] : {std::pair{"a@x.test", &a}, std::pair{"b@x.test", &b}}) {
    archive::RemoteMessageLocation where{.account_email = account, .mailbox_name = "INBOX", .uid_validity = "1",
                                         .imap_uid = 9, .mailbox_role = "inbox", .internal_date = old};
    *target = runtime->archive().ingest_raw(Bytes(raw("shared")), where, std::nullopt, runtime->write_lock().native());
  }
  EXPECT_EQ(runtime->jobs()->prune_expired(*runtime->find_account("a@x.test")), 1);
  auto conn = runtime->database().session();
  // The message survives because the second account's location still refers to it. Pruning goes by
  // account and leaves a location of another account alone, however old.
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(*) FROM message_artifacts"), 1);
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(*) FROM mailbox_entries WHERE id = ?", *b.entry_id), 1);
  // The removal is recorded as an event whose source tells it apart from a message that vanished
  // on the server.
  EXPECT_EQ(conn.scalar<std::string>("SELECT kind || '/' || source FROM location_events WHERE source = 'retention'"),
            "vanished/retention");
}

}  // namespace
}  // namespace brevant::app::test_runtime

namespace brevant::app::test_runtime {
namespace {

TEST_F(SyncJobTest, AMoveFollowUpSyncsTheDestinationOfSucceededMovesOnly) {
  write_accounts("accounts:\n  - email: a@x.test\n    imap_server: i\n    password_env: PW_A\n");
  env_.set("PW_A", "alpha");
  setup_client_ = [](FakeRemoteClient& client) {
    client.mailboxes = {{"INBOX", "inbox", "/", true}, {"Archive", "archive", "/", true}};
  };
  auto runtime = make_initialized();
  archive::RemoteMessageLocation where{.account_email = "a@x.test", .mailbox_name = "INBOX", .uid_validity = "1",
                                       .imap_uid = 4, .mailbox_role = "inbox"};
  auto moved = runtime->archive().ingest_raw(Bytes(raw("moved")), where, std::nullopt, runtime->write_lock().native());
  storage::Id failed_op = 0, succeeded_op = 0;
  {
    auto conn = runtime->database().session();
    // ?1 and ?2 are used in both rows, so the two moves differ only in their key and status.
    conn.execute(
        "INSERT INTO remote_mutations (source_entry_id, artifact_id, operation, destination_mailbox,"
        " idempotency_key, status) VALUES (?1, ?2, 'move', 'Archive', 'k1', 'failed'),"
        " (?1, ?2, 'move', 'Archive', 'k2', 'succeeded')",
        *moved.entry_id, moved.artifact_id);
    failed_op = *conn.scalar<storage::Id>("SELECT id FROM remote_mutations WHERE idempotency_key = 'k1'");
    succeeded_op = *conn.scalar<storage::Id>("SELECT id FROM remote_mutations WHERE idempotency_key = 'k2'");
  }
  auto jobs = runtime->jobs();
  // The follow-up looks up the status of each operation and does not rely on the caller to pass
  // only moves that worked.
  EXPECT_FALSE(jobs->spawn_move_followup({failed_op})) << "no succeeded move, no follow-up";
  ASSERT_TRUE(jobs->spawn_move_followup({failed_op, succeeded_op}));
  // The follow-up runs in the background and gives no job to wait for, so the test polls the
  // number still running, for up to a minute.
  for (int i = 0; i < 1200 && jobs->followups_running() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(jobs->followups_running(), 0u);
  auto conn = runtime->database().session();
  // Names every mailbox that had a run. A full sync would list INBOX as well, and a run for each
  // of the two operations would list Archive twice.
  EXPECT_EQ(conn.scalar<std::string>("SELECT group_concat(mb.remote_name) FROM sync_runs r"
                                     " JOIN mailboxes mb ON mb.id = r.mailbox_id"),
            "Archive");
}

}  // namespace
}  // namespace brevant::app::test_runtime
