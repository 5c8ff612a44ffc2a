// The synchroniser against a real Dovecot: a first copy of several mailboxes,
// a pass that adds nothing, new mail, an expunge, and UIDVALIDITY changes
// during a run and between runs.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "remote/imap_archive_client.h"
#include "remote/mailbox_sync.h"
#include "support/dovecot_server.h"
#include "sync_fixture.h"

using namespace brevant;
using namespace brevant::test;
using namespace std::chrono_literals;

namespace {

// The same box and number give the same bytes, and different ones a different Message-ID, so tests
// can tell new mail from mail that is merely listed again.
std::string msg(const std::string& box, int n) {
  return "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: " + box + " " + std::to_string(n) +
         "\r\nMessage-ID: <" + box + std::to_string(n) + "@example.test>\r\n\r\nbody " + std::to_string(n) + "\r\n";
}

std::unique_ptr<remote::ImapArchiveClient> plain_client(const DovecotServer& server) {
  remote::ImapClientOptions o;
  o.security = remote::ImapSecurity::plain;
  o.timeouts.connect = 10s;
  o.timeouts.io = 30s;
  // Replaces the client's waiting with nothing, so pauses it asks for cost the test no time.
  o.sleep = [](std::chrono::milliseconds, std::stop_token) {};
  return std::make_unique<remote::ImapArchiveClient>(server.user(), server.password(), server.host(),
                                                     server.imap_port(), o);
}

TEST(SyncDovecot, CopiesMailboxesThenFollowsNewMailAndExpunges) {
  BREVANT_REQUIRE_DOVECOT();
  DovecotServer server;
  const std::vector<std::pair<std::string, int>> loads = {{"INBOX", 150}, {"Archive", 100}, {"Sent", 50}};
  for (const auto& [box, n] : loads) {
    std::vector<std::string> raws;
    for (int i = 0; i < n; ++i) raws.push_back(msg(box, i));
    server.write_maildir_messages(box, raws);
  }
  SyncArchive db;
  auto client = plain_client(server);
  // A batch of 40 is smaller than each of the three mailboxes (150, 100 and 50), so none of them
  // can be copied in a single batch.
  auto svc = db.service(*client, {.batch_size = 40});

  auto first = svc->sync_all();
  std::int64_t total = 0;
  for (const auto& s : first) total += static_cast<std::int64_t>(s.new_messages.size());
  EXPECT_EQ(total, 300);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_artifacts"), 300);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sync_runs WHERE status != 'succeeded'"), 0);
  EXPECT_EQ(db.active_entries("INBOX"), 150);

  auto second = svc->sync_all();
  for (const auto& s : second) {
    EXPECT_EQ(s.fetched_count, 0) << s.mailbox_name;
    // With nothing to fetch, the cursor must stay where the first pass left it.
    EXPECT_EQ(s.start_uid, s.end_uid);
  }

  // One message is added and one removed before the same pass, so the count of active entries ends
  // where it began: 150 + 1 - 1 = 150. The separate checks on appeared and gone_count are what
  // show that both changes were seen.
  server.append("INBOX", msg("new", 1));
  server.doveadm_user({"expunge"}, {"mailbox", "INBOX", "uid", "3"});
  auto third = svc->sync_named_mailbox("INBOX");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->new_messages.size(), 1u);
  ASSERT_EQ(third->appeared.size(), 1u);
  EXPECT_EQ(third->appeared[0].source, "sync");
  EXPECT_EQ(third->gone_count, 1);
  EXPECT_EQ(db.active_entries("INBOX"), 150);
}

// Passes every call through, running `before_fetch` with the fetch's number
// (from 1) before each fetch.
class HookedClient final : public remote::RemoteArchiveClient {
 public:
  HookedClient(remote::RemoteArchiveClient& inner, std::function<void(int)> before_fetch)
      : inner_(inner), before_fetch_(std::move(before_fetch)) {}
  const std::string& account_email() const override { return inner_.account_email(); }
  std::vector<remote::RemoteMailboxInfo> discover_mailboxes(std::stop_token stop) override {
    return inner_.discover_mailboxes(stop);
  }
  remote::RemoteMailboxState mailbox_state(const std::string& mb, std::stop_token stop) override {
    return inner_.mailbox_state(mb, stop);
  }
  remote::FetchResult fetch_after(const std::string& mb, std::int64_t after, std::int64_t limit,
                                  std::optional<std::chrono::year_month_day> since, std::stop_token stop,
                                  const remote::MessageDelivered& delivered) override {
    before_fetch_(++calls_);
    return inner_.fetch_after(mb, after, limit, since, stop, delivered);
  }
  std::set<std::int64_t> list_uids(const std::string& mb, std::stop_token stop) override {
    return inner_.list_uids(mb, stop);
  }

 private:
  // Not owned: the wrapped client has to outlive this object.
  remote::RemoteArchiveClient& inner_;
  std::function<void(int)> before_fetch_;
  int calls_ = 0;
};

// What an open session reports after the server changed UIDVALIDITY depends
// on when it notices; each change below is followed by a new session, so the
// path a run takes never depends on timing.
class SyncDovecotUidValidity : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANT_REQUIRE_DOVECOT();
    server = std::make_unique<DovecotServer>();
    std::vector<std::string> raws;
    for (int i = 0; i < 50; ++i) raws.push_back(msg("Sent", i));
    server->write_maildir_messages("Sent", raws);
    client = plain_client(*server);
    svc = db.service(*client, {.batch_size = 40});
    // This first copy stores all 50 messages under the old value. The tests rely on it when they
    // expect a later epoch to list 50 entries without any new message.
    ASSERT_TRUE(svc->sync_named_mailbox("Sent"));
    old_validity = std::to_string(server->uid_validity("Sent"));
  }
  void change_validity(std::int64_t value) {
    server->set_uid_validity("Sent", value);
    client->close();
  }

  // Members are destroyed in reverse order, so the service goes before the client it was given,
  // and the client before its server. Keep that order when adding members.
  std::unique_ptr<DovecotServer> server;
  SyncArchive db;
  std::unique_ptr<remote::ImapArchiveClient> client;
  std::unique_ptr<remote::MailboxSyncService> svc;
  std::string old_validity;
};

TEST_F(SyncDovecotUidValidity, ChangedDuringARunFailsItAndTheNextRunStartsANewEpoch) {
  // The run starts under the old value; its fetch meets the new one.
  HookedClient hooked(*client, [&](int call) {
    // Only the first fetch makes the change. By then the run has already taken the old value as
    // its own, so the fetch is where the two differ.
    if (call == 1) change_validity(999);
  });
  auto during = db.service(hooked, {.batch_size = 40});
  try {
    during->sync_named_mailbox("Sent");
    // ADD_FAILURE does not leave the test, unlike FAIL, so the checks on the recorded run below
    // still take place.
    ADD_FAILURE() << "UIDVALIDITY change not noticed";
  } catch (const remote::MailboxEpochChangedError& e) {
    EXPECT_EQ(std::string(e.what()), "Sent UIDVALIDITY 从 " + old_validity + " 变为 999");
  }
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sync_runs WHERE status = 'failed' AND error_message LIKE "
                     "'MailboxEpochChangedError: Sent UIDVALIDITY %'"),
            1);
  // Uses the fixture's service, which calls the client without the hook but shares the same
  // archive. The new epoch starts from UID 0 and lists all 50 messages again, yet none counts as
  // new because their content is already stored.
  auto renewed = svc->sync_named_mailbox("Sent");
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->uid_validity, "999");
  EXPECT_EQ(renewed->start_uid, 0);
  EXPECT_EQ(renewed->new_messages.size(), 0u);
  EXPECT_EQ(renewed->appeared.size(), 50u);
  EXPECT_EQ(db.epoch("Sent", old_validity)->status, "superseded");
  EXPECT_EQ(db.active_entries("Sent"), 50);
}

TEST_F(SyncDovecotUidValidity, ChangedBetweenRunsStartsANewEpochAndGoingBackReturnsToTheOldCursor) {
  change_validity(999);
  auto renewed = svc->sync_named_mailbox("Sent");
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->uid_validity, "999");
  EXPECT_EQ(renewed->start_uid, 0);
  EXPECT_EQ(renewed->appeared.size(), 50u);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sync_runs WHERE status != 'succeeded'"), 0);
  EXPECT_EQ(db.epoch("Sent", old_validity)->status, "superseded");

  // Back to the old one: its epoch and cursor return, nothing is fetched again.
  const std::int64_t old_cursor = db.epoch("Sent", old_validity)->last_fetched_uid;
  change_validity(std::stoll(old_validity));
  auto back = svc->sync_named_mailbox("Sent");
  ASSERT_TRUE(back);
  // Each validity value keeps its own cursor. Starting from 0 here would mean that a fresh epoch
  // had been made instead of the old one being taken up again.
  EXPECT_EQ(back->start_uid, old_cursor);
  EXPECT_EQ(back->fetched_count, 0);
  EXPECT_EQ(db.epoch("Sent", old_validity)->status, "active");
  EXPECT_EQ(db.epoch("Sent", "999")->status, "superseded");
}

TEST(SyncDovecot, CancelledCopyResumesWithoutGapOrDuplicate) {
  BREVANT_REQUIRE_DOVECOT();
  DovecotServer server;
  std::vector<std::string> raws;
  for (int i = 0; i < 100; ++i) raws.push_back(msg("INBOX", i));
  server.write_maildir_messages("INBOX", raws);
  SyncArchive db;
  auto client = plain_client(server);
  std::stop_source source;
  // With batches of 20, the first two fetches bring UIDs 1 to 20 and 21 to 40. The stop comes just
  // before the third, which is why the cancelled run records end_uid 40 and 40 messages are
  // stored.
  HookedClient stopping(*client, [&](int call) {
    if (call == 3) source.request_stop();
  });
  auto interrupted = db.service(stopping, {.batch_size = 20});
  // The token has to come from the same source that the hook stops, or the run would go on to the
  // end.
  EXPECT_THROW(interrupted->sync_named_mailbox("INBOX", source.get_token()), CancelledError);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sync_runs WHERE status = 'cancelled'\n"
                     " AND error_message = 'CancelledError: 同步任务被取消' AND end_uid = 40"),
            1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_artifacts"), 40);

  // The new service shares nothing with the interrupted one but the archive and the client, so the
  // start at 40 has to come from what the cancelled run saved.
  auto svc = db.service(*client, {.batch_size = 20});
  auto resumed = svc->sync_named_mailbox("INBOX");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->start_uid, 40);
  EXPECT_EQ(resumed->end_uid, 100);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_artifacts"), 100);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM mailbox_entries"), 100);
  // Together with the row count above, this rules out duplicates: 100 rows with 100 distinct UIDs.
  // A batch fetched twice would raise the first number, and a skipped one would lower both.
  EXPECT_EQ(db.count("SELECT COUNT(DISTINCT imap_uid) FROM mailbox_entries"), 100);
}

}  // namespace
