/*
 * Checks what can be read about a single message, its parts and its thread, and from which
 * account's view. A message belongs to an account through an active mailbox location or through a
 * send attempt, and the loaders return nothing when the given account has neither. The tests add a
 * message, tie it to accounts by placing or sending it, and compare views; some change rows
 * directly through the shared connection to reach states the fixture does not write.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"
#include "storage/message_detail.h"

namespace brevant::storage {
namespace {

using namespace list_test;

// Used where the set of roles matters and their order does not, so a test does not depend on the
// order in which the query returns them.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

Id add_part(Connection& conn, Id artifact, const std::string& path) {
  return insert_mime_part(conn, MimePart{.artifact_id = artifact, .part_path = path, .content_type = "text/plain"});
}

class MessageDetailTest : public ::testing::Test {
 protected:
  Archive archive;
  // A reference into archive, so it has to be declared after it.
  Connection& conn = archive.conn();
};

TEST_F(MessageDetailTest, TrashOnlyMessageIsInTheDetailViewOfItsAccountOnly) {
  Id trash = archive.mailbox("a@example.com", "trash");
  // The second account exists and has a mailbox, so its refusals below come from the scope of the
  // message and not from an unknown account.
  archive.mailbox("b@example.com", "inbox");
  Id m = archive.add({});
  archive.place(trash, m);

  EXPECT_TRUE(get_artifact(conn, m, std::string("a@example.com")));
  EXPECT_TRUE(artifact_in_scope(conn, m, "a@example.com"));
  // Outside the view looks exactly like an unknown id.
  EXPECT_FALSE(get_artifact(conn, m, std::string("b@example.com")));
  EXPECT_FALSE(get_artifact(conn, m, std::string("nobody@example.com")));
  EXPECT_FALSE(get_artifact(conn, m + 100));
  EXPECT_FALSE(load_message_detail(conn, m, std::string("b@example.com")));
  EXPECT_FALSE(raw_message_row(conn, m, std::string("b@example.com")));
  EXPECT_FALSE(load_artifact_with_parts(conn, m, std::string("b@example.com")));

  auto detail = load_message_detail(conn, m, std::string("a@example.com"));
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->mailbox_roles, std::vector<std::string>{"trash"});
}

TEST_F(MessageDetailTest, MessageSentButNotYetSyncedBelongsToTheSender) {
  Id m = archive.add({});
  // Both attempts carry the same message date, so the date cannot pick the newest; the accepted
  // one is inserted last and has to win.
  archive.send_attempt("a@example.com", m, "failed");
  archive.send_attempt("a@example.com", m, "accepted");

  auto detail = load_message_detail(conn, m);
  ASSERT_TRUE(detail);
  // Two attempts by one account still give one candidate.
  EXPECT_EQ(detail->account_candidates, std::vector<std::string>{"a@example.com"});
  ASSERT_TRUE(detail->outbound);
  EXPECT_EQ(detail->outbound->status, "accepted");  // the newest attempt
  // A send attempt ties the message to an account but adds no mailbox role.
  EXPECT_TRUE(detail->mailbox_roles.empty());
  EXPECT_TRUE(artifact_in_scope(conn, m, "a@example.com"));
  // Another account's view holds neither the message nor the attempt.
  EXPECT_FALSE(artifact_in_scope(conn, m, "b@example.com"));
  EXPECT_FALSE(latest_send_attempt(conn, m, std::string("b@example.com")));
  EXPECT_TRUE(latest_send_attempt(conn, m, std::string("a@example.com")));
}

TEST_F(MessageDetailTest, MessageInTwoInboxesNamesBothOrOnlyTheGivenAccount) {
  // The mailbox of b is created before that of a, so the candidates below come out by address and
  // not by the order of creation.
  Id b_inbox = archive.mailbox("b@example.com", "inbox");
  Id a_inbox = archive.mailbox("a@example.com", "inbox");
  Id b_archive = archive.mailbox("b@example.com", "archive");
  Id m = archive.add({});
  archive.place(b_inbox, m);
  archive.place(a_inbox, m);
  archive.place(b_archive, m);
  archive.state(m, true, false, false);

  auto all = load_message_detail(conn, m);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->account_candidates, (std::vector<std::string>{"a@example.com", "b@example.com"}));
  // Three locations give two roles, because the inbox role is named once although two accounts
  // hold it.
  EXPECT_EQ(sorted(all->mailbox_roles), (std::vector<std::string>{"archive", "inbox"}));
  ASSERT_TRUE(all->local_state);
  EXPECT_TRUE(all->local_state->is_read);
  EXPECT_FALSE(all->outbound);

  // A given account is normalised and is the only candidate.
  auto b = load_message_detail(conn, m, std::string("  B@Example.com "));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->account_candidates, std::vector<std::string>{"b@example.com"});
  EXPECT_EQ(sorted(b->mailbox_roles), (std::vector<std::string>{"archive", "inbox"}));
  auto a = load_message_detail(conn, m, std::string("a@example.com"));
  ASSERT_TRUE(a);
  // The archive location belongs to b, so it does not show in the view of a.
  EXPECT_EQ(a->mailbox_roles, std::vector<std::string>{"inbox"});
}

TEST_F(MessageDetailTest, GoneLocationsAndRetiredEpochsDoNotCount) {
  Id inbox = archive.mailbox("a@example.com", "inbox");
  Id m = archive.add({});
  archive.place(inbox, m);
  // The entry row stays and just its remote state changes, so a lookup that merely tests for an
  // entry would still find the message.
  conn.execute("UPDATE mailbox_entries SET remote_state = 'gone' WHERE artifact_id = ?", m);
  EXPECT_FALSE(artifact_in_scope(conn, m, "a@example.com"));
  EXPECT_TRUE(artifact_account_candidates(conn, m).empty());

  // The entry is made active again first, so that the retired epoch alone takes the message out of
  // scope.
  conn.execute("UPDATE mailbox_entries SET remote_state = 'active' WHERE artifact_id = ?", m);
  conn.execute("UPDATE mailbox_epochs SET status = 'retired' WHERE id = ?", inbox);
  EXPECT_FALSE(artifact_in_scope(conn, m, "a@example.com"));
  EXPECT_TRUE(active_mailbox_roles(conn, m).empty());
}

TEST_F(MessageDetailTest, PartsComeOrderedAsTextAndPartScopeFollowsTheMessage) {
  Id inbox = archive.mailbox("a@example.com", "inbox");
  archive.mailbox("b@example.com", "inbox");
  Id m = archive.add({});
  archive.place(inbox, m);
  for (const char* path : {"2", "10", "1.1", "0", "1"}) add_part(conn, m, path);
  std::vector<std::string> paths;
  for (const MimePart& p : artifact_parts(conn, m)) paths.push_back(p.part_path);
  // Paths are compared character by character, so "10" comes before "2".
  EXPECT_EQ(paths, (std::vector<std::string>{"0", "1", "1.1", "10", "2"}));

  Id part = artifact_parts(conn, m).front().id;
  EXPECT_TRUE(part_in_scope(conn, part, "a@example.com"));
  EXPECT_FALSE(part_in_scope(conn, part, "b@example.com"));
  // An id that belongs to no part is out of scope like a foreign one, and raises no error.
  EXPECT_FALSE(part_in_scope(conn, part + 1000, "a@example.com"));

  auto with_parts = load_artifact_with_parts(conn, m, std::string("a@example.com"));
  ASSERT_TRUE(with_parts);
  EXPECT_EQ(with_parts->second.size(), 5u);

  auto source = part_source(conn, part);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->artifact.id, m);
  EXPECT_EQ(source->raw_blob.id, source->artifact.raw_blob_id);
  auto raw = raw_message_row(conn, m);
  ASSERT_TRUE(raw);
  // The fixture writes one digest to both the blob and the artifact, so equal values show that the
  // right pair was joined.
  EXPECT_EQ(raw->second.sha256, raw->first.raw_sha256);
}

TEST_F(MessageDetailTest, ThreadMembersComeInTheGivenOrder) {
  Id m1 = archive.add({.subject = std::string("one")});
  Id m2 = archive.add({.subject = std::string("two")});
  Id m3 = archive.add({.subject = std::string("three")});
  // The ids are deliberately out of order, and 9999 matches no message: it is skipped without
  // leaving a gap.
  std::vector<Id> ids{m3, m1, 9999, m2};
  std::vector<Id> got;
  for (const auto& a : thread_member_artifacts(conn, ids)) got.push_back(a.id);
  EXPECT_EQ(got, (std::vector<Id>{m3, m1, m2}));
  EXPECT_TRUE(thread_member_artifacts(conn, std::vector<Id>{}).empty());
}

TEST_F(MessageDetailTest, AccountLookups) {
  archive.mailbox("a@example.com", "inbox");
  // The dereference relies on the mailbox call above, which inserts the account.
  Id id = *conn.scalar<Id>("SELECT id FROM accounts WHERE email_address = 'a@example.com'");
  EXPECT_TRUE(account_email_exists(archive.db(), "a@example.com"));
  EXPECT_FALSE(account_email_exists(archive.db(), "b@example.com"));

  // A repeated id gives one map entry, and an id without an account is left out of the map.
  std::vector<Id> ids{id, id, id + 2};
  auto found = account_emails_by_ids(archive.db(), ids);
  EXPECT_EQ(found, (std::map<Id, std::string>{{id, "a@example.com"}}));
  EXPECT_TRUE(account_emails_by_ids(archive.db(), std::vector<Id>{}).empty());
}

}  // namespace
}  // namespace brevant::storage
