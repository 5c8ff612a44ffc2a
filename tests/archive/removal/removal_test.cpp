#include "archive/removal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/archive_builder.h"
#include "support/temp_dir.h"

namespace brevant::archive {
namespace {

using storage::Id;

class RemovalTest : public ::testing::Test {
 protected:
  RemovalTest() : archive_(dir_.path()) {}
  IngestResult add(const std::string& subject, std::optional<RemoteMessageLocation> where) {
    test::MessageSpec spec;
    spec.subject = subject;
    spec.message_id = "<" + subject + "@x.test>";
    return archive_.add(spec, std::move(where));
  }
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
    if (!commit) return removal_summary(removal, {0, 0});
    tx.commit();
    return removal_summary(removal, remove_blob_files(archive_.blobs(), removal.removable_blobs));
  }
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
  EXPECT_EQ(summary.freed_bytes, static_cast<std::int64_t>(test::to_rfc822(spec).size()));
  EXPECT_FALSE(std::filesystem::exists(sent_file));
  auto conn = archive_.database().session();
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
  EXPECT_EQ(archive_.count("mailbox_entries"), 1);
}

TEST_F(RemovalTest, AnAlreadyMissingFileCountsNothing) {
  auto one = add("one", std::nullopt);
  std::filesystem::remove(file_of(one.artifact_id));
  EXPECT_EQ(remove({one.artifact_id}), (RemovalSummary{1, 0, 0}));
  EXPECT_EQ(archive_.count("blobs"), 0);
}

}  // namespace
}  // namespace brevant::archive
