/*
 * Tests the deletion of archived messages: which rows go, which files go and when. A deletion
 * removes rows inside a write transaction, sets up a BlobFileRemoval for the blobs no longer
 * needed before the commit, and removes the files through finish() after it. That order is what
 * the tests guard: a rollback or a process that dies must not leave rows without their files, and
 * files left over after a commit are removed by finish_interrupted_removals. Files that a kept
 * copy of the database still names stay on disk.
 */
#include "archive/removal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/archive_builder.h"
#include "support/temp_dir.h"

namespace brevant::archive {
namespace {

using storage::Id;

// Gives each test an archive of its own in a temporary directory, with helpers to add a message,
// find its file and delete messages as the program would.
class RemovalTest : public ::testing::Test {
 protected:
  RemovalTest() : archive_(dir_.path()) {}
  // The Message-ID is built from the subject, so different subjects make different messages.
  // Passing nullopt stores the message without any mailbox location.
  IngestResult add(const std::string& subject, std::optional<RemoteMessageLocation> where) {
    test::MessageSpec spec;
    spec.subject = subject;
    spec.message_id = "<" + subject + "@x.test>";
    return archive_.add(spec, std::move(where));
  }
  // Finds the file through the rows of the message and its blob, so it must be called before they
  // are deleted; tests that check a removed file keep the path first.
  std::string file_of(Id artifact_id) {
    auto conn = archive_.database().session();
    auto key = conn.scalar<std::string>(
        "SELECT b.relative_key FROM message_artifacts m JOIN blobs b ON b.id = m.raw_blob_id WHERE m.id = ?",
        artifact_id);
    return archive_.blobs().resolve(*key).string();
  }
  // Deletes `ids` in one transaction, committed or not; then the files when committed.
  RemovalSummary remove(const std::vector<Id>& ids, bool commit = true) {
    auto conn = archive_.database().session();
    auto tx = conn.begin_write();
    auto removal = delete_artifacts_rows(conn, ids);
    // Made while the transaction is still open, so that its record is on disk before the commit; a
    // process cut off after the commit can then be finished at the next start.
    BlobFileRemoval files(archive_.database(), archive_.blobs(), keys_of(removal.removable_blobs));
    // Leaving here drops the transaction without a commit, which rolls the rows back. The summary
    // still counts the deleted rows, with no files and no bytes.
    if (!commit) return removal_summary(removal, {0, 0});
    tx.commit();
    return removal_summary(removal, files.finish());
  }
  // Declared before archive_, which is built from its path. Members are destroyed in reverse
  // order, so the archive goes before its directory.
  test::TempDir dir_;
  test::ArchiveBuilder archive_;
};

TEST_F(RemovalTest, OnlyMessagesWithoutAnyLocationAreOrphans) {
  auto located = add("located", test::location(1));
  auto gone = add("gone", test::location(2));
  auto local = add("local", std::nullopt);
  {
    auto conn = archive_.database().session();
    conn.execute("UPDATE mailbox_entries SET remote_state = 'gone' WHERE artifact_id = ?", gone.artifact_id);
  }
  auto conn = archive_.database().session();
  const std::vector<Id> candidates = {located.artifact_id, gone.artifact_id, local.artifact_id, 999};
  // An entry marked gone still counts as a location, so only the message stored without one is
  // returned. The unknown id 999 is left out as well.
  EXPECT_EQ(artifact_ids_without_locations(conn, candidates), std::vector<Id>{local.artifact_id});
  EXPECT_TRUE(artifact_ids_without_locations(conn, {}).empty());
}

TEST_F(RemovalTest, DeletesRowsKeepsSendHistoryAndRemovesFilesOnlyAfterCommit) {
  auto sent = add("sent", std::nullopt);
  auto other = add("other", std::nullopt);
  const std::string sent_file = file_of(sent.artifact_id);
  {
    auto conn = archive_.database().session();
    conn.execute("INSERT INTO accounts (email_address, sent_copy_policy, enabled) VALUES ('me@x.test', 'local_only', 1)");
    // This insert and the next two refer to their parent rows by the fixed id 1, so no other draft
    // or draft version may be inserted earlier in this test.
    conn.execute(
        "INSERT INTO drafts (account_id, to_json, cc_json, bcc_json, subject, body_text, status, current_version)"
        " VALUES (1, '[]', '[]', '[]', 's', 'b', 'sent', 1)");
    conn.execute(
        "INSERT INTO draft_versions (draft_id, version, to_json, cc_json, bcc_json, subject, body_text, frozen_at)"
        " VALUES (1, 1, '[]', '[]', '[]', 's', 'b', '2024-01-01 00:00:00.000000')");
    conn.execute(
        "INSERT INTO send_attempts (draft_version_id, artifact_id, idempotency_key, client_message_id, message_date,"
        " envelope_recipients_json, status, sent_copy_status) VALUES (1, ?, 'k', 'm', '2024-01-01 00:00:00.000000',"
        " '[]', 'complete', 'local_only')",
        sent.artifact_id);
  }
  // A rolled-back deletion leaves rows and files.
  EXPECT_EQ(remove({sent.artifact_id}, /*commit=*/false).deleted_artifacts, 1);
  EXPECT_EQ(archive_.count("message_artifacts"), 2);
  EXPECT_TRUE(std::filesystem::exists(sent_file));

  auto summary = remove({sent.artifact_id, 12345});
  EXPECT_EQ(summary.deleted_artifacts, 1) << "unknown ids are ignored";
  EXPECT_EQ(summary.deleted_blobs, 1);
  test::MessageSpec spec;
  spec.subject = "sent";
  spec.message_id = "<sent@x.test>";
  // The spec repeats what add("sent") built, so its size is that of the stored file. Change both
  // together.
  EXPECT_EQ(summary.freed_bytes, static_cast<std::int64_t>(test::to_rfc822(spec).size()));
  EXPECT_FALSE(std::filesystem::exists(sent_file));
  auto conn = archive_.database().session();
  // The send attempt outlives the message: its status is kept and its link to the artifact becomes
  // NULL.
  EXPECT_EQ(conn.scalar<std::string>("SELECT status || ' ' || IFNULL(artifact_id, 'null') FROM send_attempts"),
            "complete null");
  EXPECT_TRUE(std::filesystem::exists(file_of(other.artifact_id)));
}

TEST_F(RemovalTest, AMessageReplacedUnderItsUidCanStillBeDeleted) {
  // The server hands other bytes under the same UID: the location moves to
  // the new message and keeps an observation of the first.
  auto first = add("first", test::location(5));
  auto second = add("second", test::location(5));
  ASSERT_EQ(first.entry_id, second.entry_id);
  auto conn = archive_.database().session();
  ASSERT_EQ(artifact_ids_without_locations(conn, std::vector<Id>{first.artifact_id}),
            std::vector<Id>{first.artifact_id});
  EXPECT_EQ(remove({first.artifact_id}).deleted_artifacts, 1);
  // The one entry belongs to the second message by now, so deleting the first must leave it alone.
  EXPECT_EQ(archive_.count("mailbox_entries"), 1);
}

TEST_F(RemovalTest, AnAlreadyMissingFileCountsNothing) {
  auto one = add("one", std::nullopt);
  std::filesystem::remove(file_of(one.artifact_id));
  // The summary lists messages, files and bytes. The message and its blob row are deleted, but no
  // file was there to remove, so the last two stay 0.
  EXPECT_EQ(remove({one.artifact_id}), (RemovalSummary{1, 0, 0}));
  EXPECT_EQ(archive_.count("blobs"), 0);
}

// A pre-restore or failed-restore copy may become the archive again: the
// files it names stay, whatever the live archive drops.
TEST_F(RemovalTest, FilesAKeptCopyOfTheDatabaseNamesStay) {
  const std::filesystem::path db = archive_.database().db_path();
  // Closes the database while its file is copied and opens it again afterwards. Each copy names
  // just the messages added up to then: the first holds one, the second two.
  const auto keep_copy = [&](const std::string& name) {
    ASSERT_TRUE(archive_.database().close());
    std::filesystem::copy_file(db, db.parent_path() / name);
    archive_.database().initialize();
  };
  auto in_both = add("in both copies", std::nullopt);
  keep_copy("brevant.db.pre-restore-20261201T080000000000Z-0123abcd");
  auto in_failed = add("in the failed copy", std::nullopt);
  keep_copy("brevant.db.failed-restore-0123456789abcdef0123456789abcdef");
  auto live_only = add("live only", std::nullopt);
  const std::string both_file = file_of(in_both.artifact_id);
  const std::string failed_file = file_of(in_failed.artifact_id);
  const std::string live_file = file_of(live_only.artifact_id);
  // Measured now, since the file is gone after the removal.
  const auto live_size = static_cast<std::int64_t>(std::filesystem::file_size(live_file));

  // Three messages are deleted but only one file: the other two are named by a copy, and their
  // bytes are not counted as freed.
  EXPECT_EQ(remove({in_both.artifact_id, in_failed.artifact_id, live_only.artifact_id}),
            (RemovalSummary{3, 1, live_size}));
  EXPECT_EQ(archive_.count("blobs"), 0);
  EXPECT_TRUE(std::filesystem::exists(both_file));
  EXPECT_TRUE(std::filesystem::exists(failed_file));
  EXPECT_FALSE(std::filesystem::exists(live_file));
}

// A process killed between a deletion's commit and the removal of its files
// leaves the files and its record: the next start removes the files no
// database names. A record whose transaction never committed removes nothing.
TEST_F(RemovalTest, TheNextStartFinishesARemovalCutOffAfterItsCommit) {
  auto committed = add("committed", std::nullopt);
  auto never_committed = add("never committed", std::nullopt);
  const std::string committed_file = file_of(committed.artifact_id);
  const std::string kept_file = file_of(never_committed.artifact_id);
  for (const bool commit : {true, false}) {
    const Id id = commit ? committed.artifact_id : never_committed.artifact_id;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A connection of its own: the parent's pooled ones are not for a child.
      auto conn = storage::Connection::open(archive_.database().db_path(), {.create = false});
      // SQLite keeps this setting per connection, so a connection opened by hand has to turn it on
      // itself.
      conn.exec("PRAGMA foreign_keys=ON");
      auto tx = conn.begin_write();
      auto removal = delete_artifacts_rows(conn, std::vector<Id>{id});
      BlobFileRemoval files(archive_.database(), archive_.blobs(), keys_of(removal.removable_blobs));
      if (commit) tx.commit();
      ::_exit(0);  // gone before the files, as a killed process is
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto records = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(archive_.blobs().root())) {
      if (e.path().filename().string().starts_with(".removal-")) out.push_back(e.path().filename().string());
    }
    return out;
  };
  // One record per child, also for the one that never committed, because the record is written
  // before the commit.
  ASSERT_EQ(records().size(), 2u);
  EXPECT_EQ(archive_.count("message_artifacts"), 1);
  EXPECT_TRUE(std::filesystem::exists(committed_file));

  finish_interrupted_removals(archive_.database(), archive_.blobs());
  EXPECT_FALSE(std::filesystem::exists(committed_file));
  // The rollback left the row in place, so the database still names this file and only the record
  // is dropped.
  EXPECT_TRUE(std::filesystem::exists(kept_file));
  EXPECT_TRUE(records().empty());
}

}  // namespace
}  // namespace brevant::archive
