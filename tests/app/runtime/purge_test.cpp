#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "app/restore_workflow.h"
#include "runtime_fixture.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace brevant::app::test_runtime {
namespace {

using namespace std::chrono_literals;

std::string raw_message(const std::string& id) {
  return "From: s@y.test\r\nTo: a@x.test\r\nSubject: " + id + "\r\nMessage-ID: <" + id +
         "@y.test>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nbody of " + id + "\r\n";
}

class PurgeTest : public RuntimeTest {
 protected:
  PurgeTest() {
    write_accounts("accounts:\n" + sending_account("a@x.test", "PW_A") + sending_account("b@x.test", "PW_A"));
    env_.set("PW_A", "alpha");
    runtime_ = make_initialized();
  }
  archive::IngestResult locate(const std::string& message, const std::string& account, std::int64_t uid,
                               const std::string& mailbox = "INBOX") {
    archive::RemoteMessageLocation where{.account_email = account, .mailbox_name = mailbox, .uid_validity = "1",
                                         .imap_uid = uid, .mailbox_role = "inbox"};
    return runtime_->archive().ingest_raw(Bytes(raw_message(message)), where, std::nullopt,
                                          runtime_->write_lock().native());
  }
  std::int64_t count(storage::SqlText sql) {
    auto conn = runtime_->database().session();
    return conn.scalar<std::int64_t>(sql).value_or(-1);
  }
  std::string blob_path(storage::Id artifact_id) {
    auto conn = runtime_->database().session();
    auto key = conn.scalar<std::string>(
        "SELECT b.relative_key FROM message_artifacts m JOIN blobs b ON b.id = m.raw_blob_id WHERE m.id = ?",
        artifact_id);
    return runtime_->blob_store().resolve(*key).string();
  }
  // An attachment in the draft and in its frozen version.
  storage::Id draft_with_attachment(const std::string& account, const std::string& filename, const std::string& content) {
    RankedGuard guard(runtime_->write_lock());
    storage::WriteLockHeld held(guard.unique_lock());
    auto draft = runtime_->drafts().create(
        held, {.account_email = account, .to = outbound::AddressList{"r@y.test"}, .subject = "s", .body_text = "b"});
    runtime_->drafts().add_attachment(held, draft.id, filename, Bytes(content));
    runtime_->drafts().freeze(held, draft.id);
    return draft.id;
  }
  AccountEntry entry(const std::string& email) { return *runtime_->find_account(email); }
  std::unique_ptr<ArchiveRuntime> runtime_;
};

// What is left of an account after its purge, row by row.
std::int64_t rows_of(ArchiveRuntime& runtime, const std::string& email) {
  auto conn = runtime.database().session();
  return conn
      .scalar<std::int64_t>(
          "SELECT (SELECT COUNT(*) FROM accounts WHERE email_address = ?1)"
          " + (SELECT COUNT(*) FROM mailboxes mb JOIN accounts a ON a.id = mb.account_id WHERE a.email_address = ?1)"
          " + (SELECT COUNT(*) FROM drafts d JOIN accounts a ON a.id = d.account_id WHERE a.email_address = ?1)",
          email)
      .value_or(-1);
}

TEST_F(PurgeTest, AnAccountThatHasSentMailIsPurgedWithItsDraftsAndSendHistory) {
  locate("inbox-1", "a@x.test", 1);
  draft_with_attachment("a@x.test", "only-mine.txt", "attachment only this draft has");
  auto outcome = runtime_->outbound_service()->send_draft(frozen_draft(*runtime_, "a@x.test", std::nullopt));
  ASSERT_EQ(outcome.status, "complete") << outcome.error.value_or("");
  ASSERT_EQ(count("SELECT COUNT(*) FROM send_attempts"), 1);
  const auto blobs_before = count("SELECT COUNT(*) FROM blobs");

  auto summary = runtime_->purge_account(entry("a@x.test"));
  // The received message and the sent one, and the draft's attachment blob.
  EXPECT_EQ(summary.deleted_artifacts, 2);
  EXPECT_EQ(summary.deleted_blobs, 3);
  EXPECT_GT(summary.freed_bytes, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM blobs"), blobs_before - 3);
  EXPECT_EQ(rows_of(*runtime_, "a@x.test"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM send_attempts") + count("SELECT COUNT(*) FROM draft_versions") +
                count("SELECT COUNT(*) FROM draft_parts") + count("SELECT COUNT(*) FROM message_artifacts") +
                count("SELECT COUNT(*) FROM mailbox_epochs"),
            0);
}

TEST_F(PurgeTest, MailAnotherAccountHoldsAndBlobsOthersNameStay) {
  auto shared = locate("shared", "a@x.test", 1);
  locate("shared", "b@x.test", 7);
  auto own = locate("own", "a@x.test", 2);
  // b's draft carries the very bytes of a's own message as an attachment.
  draft_with_attachment("b@x.test", "copy.eml", raw_message("own"));
  // A move a's location is the source of.
  {
    auto conn = runtime_->database().session();
    conn.execute(
        "INSERT INTO remote_mutations (source_entry_id, artifact_id, operation, destination_mailbox,"
        " idempotency_key, status) VALUES (?, ?, 'move', 'Archive', 'k', 'failed')",
        *own.entry_id, own.artifact_id);
  }
  const std::string own_file = blob_path(own.artifact_id);
  const std::string shared_file = blob_path(shared.artifact_id);

  auto summary = runtime_->purge_account(entry("a@x.test"));
  EXPECT_EQ(summary, (archive::RemovalSummary{1, 0, 0})) << "the own message's blob is b's attachment";
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_artifacts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_entries"), 1) << "b's location";
  EXPECT_EQ(count("SELECT COUNT(*) FROM remote_mutations"), 0);
  EXPECT_TRUE(std::filesystem::exists(own_file));
  EXPECT_TRUE(std::filesystem::exists(shared_file));
  EXPECT_EQ(rows_of(*runtime_, "a@x.test"), 0);
  EXPECT_EQ(rows_of(*runtime_, "b@x.test"), 3) << "account, mailbox, draft";
}

// A purge leaves no file of the account, named or not: mail a cut-off sync
// stored and never published goes too, while a file a writer is still
// publishing stays.
TEST_F(PurgeTest, NoFileOfTheAccountOutlivesThePurgeNamedOrNot) {
  locate("mine", "a@x.test", 1);
  locate("theirs", "b@x.test", 2);
  (void)runtime_->archive().prepare_raw(Bytes(raw_message("fetched, never published")));
  const archive::PreparedRaw in_flight = runtime_->archive().prepare_raw(Bytes(raw_message("being published")));
  ASSERT_EQ(runtime_->blob_store().iter_blob_keys().size(), 4u);

  runtime_->purge_account(entry("a@x.test"));
  auto conn = runtime_->database().session();
  std::set<std::string> files;
  for (const auto& key : runtime_->blob_store().iter_blob_keys()) files.insert(key);
  EXPECT_EQ(files, (std::set<std::string>{*conn.scalar<std::string>("SELECT relative_key FROM blobs"),
                                          in_flight.blob.relative_key}));
}

// Right after the purge no file of the database holds the account's text:
// not the main file's free pages, not the write-ahead log, not the
// full-text index's old segments.
TEST_F(PurgeTest, NoDatabaseFileKeepsThePurgedAccountsText) {
  const std::string marker = "Qx7PurgedMarkerZz";
  for (int i = 1; i <= 20; ++i) locate(marker + std::to_string(i), "a@x.test", i);
  locate("theirs", "b@x.test", 100);
  runtime_->purge_account(entry("a@x.test"));
  const auto db = runtime_->database().db_path();
  for (const auto& e : std::filesystem::directory_iterator(db.parent_path())) {
    if (!e.is_regular_file()) continue;
    SCOPED_TRACE(e.path().filename().string());
    EXPECT_EQ(test::read_file(e.path()).find(marker), std::string::npos);
  }
}

// A killed import had published messages and not yet their locations: the
// next start gives them their account back, and its purge takes them.
TEST_F(PurgeTest, MessagesAKilledImportPublishedGoWithTheirAccount) {
  const auto published =
      runtime_->archive().ingest_raw(Bytes(raw_message("imported")), std::nullopt, std::nullopt,
                                     runtime_->write_lock().native());
  const std::string file = blob_path(published.artifact_id);
  std::string sha;
  {
    auto conn = runtime_->database().session();
    sha = *conn.scalar<std::string>("SELECT raw_sha256 FROM message_artifacts WHERE id = ?", published.artifact_id);
  }
  // What the import keeps in its work folder while it runs.
  test::write_file(root() / "cold" / ".import-0123abcdef012345" / "locations.json",
                   "[{\"sha256\": \"" + sha +
                       "\", \"entries\": [{\"account\": \"a@x.test\", \"mailbox\": \"INBOX\","
                       " \"uid_validity\": \"9\", \"uid\": 4, \"remote_state\": \"gone\"}]}]");
  runtime_.reset();
  runtime_ = make_initialized();
  EXPECT_FALSE(std::filesystem::exists(root() / "cold" / ".import-0123abcdef012345"));

  const auto summary = runtime_->purge_account(entry("a@x.test"));
  EXPECT_EQ(summary.deleted_artifacts, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_artifacts"), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Every check removes the leftovers it finds; a file a writer is still
// publishing is neither removed nor counted.
TEST_F(PurgeTest, TheIntegrityCheckRemovesLeftoversAndLeavesFilesInFlight) {
  locate("kept", "a@x.test", 1);
  const std::string leftover = runtime_->archive().prepare_raw(Bytes(raw_message("left over"))).blob.relative_key;
  const archive::PreparedRaw in_flight = runtime_->archive().prepare_raw(Bytes(raw_message("in flight")));
  const archive::IntegrityReport report = runtime_->integrity().check(true);
  EXPECT_TRUE(report.ok());
  EXPECT_EQ(report.removed_unreferenced, 1);
  EXPECT_TRUE(report.unreferenced.empty());
  EXPECT_FALSE(std::filesystem::exists(runtime_->blob_store().resolve(leftover)));
  EXPECT_TRUE(std::filesystem::exists(in_flight.blob.path));
}

TEST_F(PurgeTest, TheIntegrityReportIsTakenAgainAfterAPurge) {
  locate("mine", "a@x.test", 1);
  locate("theirs", "b@x.test", 2);
  ASSERT_EQ(runtime_->integrity().check().checked, 2);
  runtime_->purge_account(entry("a@x.test"));
  // A report kept from before would still count the purged blob.
  EXPECT_EQ(runtime_->integrity().check().checked, 1);
}

TEST_F(PurgeTest, AnUnknownAddressAnswersZerosAndLeavesTheIndexesAlone) {
  auto threads = runtime_->thread_index();
  auto index = threads->get();
  locate("one", "a@x.test", 1);
  AccountEntry stranger;
  stranger.email = "stranger@x.test";
  EXPECT_EQ(runtime_->purge_account(stranger), archive::RemovalSummary{});
  // Not reset: the next read rebuilds only because the stamp changed.
  EXPECT_EQ(runtime_->thread_index(), threads);
}

TEST_F(PurgeTest, AMissingBlobFileAddsNothing) {
  auto own = locate("own", "a@x.test", 1);
  std::filesystem::remove(blob_path(own.artifact_id));
  EXPECT_EQ(runtime_->purge_account(entry("a@x.test")), (archive::RemovalSummary{1, 0, 0}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM blobs"), 0);
}

TEST_F(PurgeTest, APurgeWaitsForARunningSyncOfTheAccount) {
  locate("one", "a@x.test", 1);
  std::promise<void> sync_holds;
  std::promise<void> finish_sync;
  // Stands for a sync pass: holds the activity lock and writes on the way.
  std::thread sync([&] {
    RankedGuard activity(runtime_->sync_activity_lock());
    sync_holds.set_value();
    finish_sync.get_future().wait();
    locate("two", "a@x.test", 2);
  });
  sync_holds.get_future().wait();
  auto purge = std::async(std::launch::async, [&] { return runtime_->purge_account(entry("a@x.test")); });
  EXPECT_EQ(purge.wait_for(300ms), std::future_status::timeout) << "purged while the sync ran";
  finish_sync.set_value();
  sync.join();
  EXPECT_EQ(purge.get().deleted_artifacts, 2) << "the sync's last arrival went too";
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_artifacts"), 0);
}

// After a restore, the kept pre-restore copy may become the archive again:
// a purge takes the account out of it too, leaves every file the copy still
// names, and removes the files only the account's mail there named.
TEST_F(PurgeTest, KeptCopiesLoseThePurgedAccountAndKeepEveryFileTheyStillName) {
  locate("a-before", "a@x.test", 1);
  locate("b-before", "b@x.test", 1);
  const std::string backup = runtime_->backups()->create(&runtime_->write_lock().native()).backup_id;
  const std::string a_after = blob_path(locate("a-after", "a@x.test", 2).artifact_id);
  const std::string b_after = blob_path(locate("b-after", "b@x.test", 2).artifact_id);
  const auto restored = restore_from_backup(*runtime_, backup);
  ASSERT_TRUE(restored.rollback_database);
  const std::filesystem::path copy = *restored.rollback_database;
  ASSERT_TRUE(std::filesystem::exists(a_after));

  const auto summary = runtime_->purge_account(entry("a@x.test"));
  EXPECT_EQ(summary.deleted_artifacts, 1) << "a-before, in the live archive";
  EXPECT_EQ(summary.deleted_blobs, 2) << "a-before's file, and a-after's that only the copy named";
  EXPECT_FALSE(std::filesystem::exists(a_after));
  EXPECT_TRUE(std::filesystem::exists(b_after));
  {
    auto kept = storage::Connection::open(copy, {.create = false});
    EXPECT_EQ(kept.scalar<std::int64_t>("SELECT COUNT(*) FROM accounts WHERE email_address = 'a@x.test'"), 0);
    EXPECT_EQ(kept.scalar<std::string>("SELECT group_concat(subject, ',') FROM"
                                       " (SELECT subject FROM message_artifacts ORDER BY subject)"),
              "b-after,b-before");
    auto keys = kept.prepare("SELECT relative_key FROM blobs");
    for (const auto& row : keys.rows()) {
      EXPECT_TRUE(std::filesystem::exists(runtime_->blob_store().resolve(row.get<std::string>(0))));
    }
  }
  // Not even in the copy's free pages.
  const std::string bytes = test::read_file(copy);
  EXPECT_EQ(bytes.find("a-after"), std::string::npos);
  EXPECT_EQ(bytes.find("a-before"), std::string::npos);
}

}  // namespace
}  // namespace brevant::app::test_runtime
