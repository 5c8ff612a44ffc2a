// The synchroniser and the real adapter against a server that misbehaves the
// way real ones have: UIDs listed that cannot exist, mailbox names that are
// not modified UTF-7, another mailbox's STATUS. Run after run, as a user's
// syncs would go.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "remote/imap_archive_client.h"
#include "remote/mailbox_sync.h"
#include "support/fake_imap_server.h"
#include "sync_fixture.h"

using namespace brevant;
using namespace brevant::test;
using namespace std::chrono_literals;

namespace {

std::string message(const std::string& folder, std::int64_t uid) {
  return "From: dan@example.test\r\nSubject: " + folder + " " + std::to_string(uid) + "\r\nMessage-ID: <" +
         std::to_string(uid) + "." + std::to_string(folder.size()) + "@example.test>\r\n\r\nbody " +
         std::to_string(uid) + "\r\n";
}

class MisbehavingServer : public ::testing::Test {
 protected:
  MisbehavingServer() {
    remote::ImapClientOptions options;
    options.security = remote::ImapSecurity::plain;
    options.timeouts.io = 60s;
    options.sleep = [](std::chrono::milliseconds, std::stop_token) {};
    client = std::make_unique<remote::ImapArchiveClient>("alice@example.test", "pw", server.host(), server.port(),
                                                         options);
    sync = db.service(*client, {.batch_size = 10});
  }
  void inbox(FakeFolder folder = {}) {
    folder.wire = "INBOX";
    for (std::int64_t uid = 1; uid <= 5; ++uid) folder.messages[uid] = message("INBOX", uid);
    server.add(std::move(folder));
  }
  void arrive(const std::string& wire, std::int64_t uid) {
    server.change(wire, [&](FakeFolder& f) { f.messages[uid] = message(wire, uid); });
  }
  std::int64_t entries(const std::string& remote_name) {
    auto session = db.database.session();
    return session
        .scalar<std::int64_t>(
            "SELECT COUNT(*) FROM mailbox_entries e JOIN mailbox_epochs p ON p.id = e.epoch_id\n"
            "JOIN mailboxes m ON m.id = p.mailbox_id WHERE m.remote_name = ? AND e.imap_uid < 1000",
            remote_name)
        .value_or(-1);
  }

  SyncArchive db;
  FakeMailServer server;
  std::unique_ptr<remote::ImapArchiveClient> client;
  std::unique_ptr<remote::MailboxSyncService> sync;
};

struct PhantomCase {
  const char* name;
  std::int64_t phantom;
  FakeFolder faults;
};

void PrintTo(const PhantomCase& c, std::ostream* os) { *os << c.name; }

class PhantomUids : public MisbehavingServer, public ::testing::WithParamInterface<PhantomCase> {};

// A UID that can never exist is listed beside the real new mail run after
// run; one new message arrives before each run. The cursor must never pass
// the phantom, or every later message is lost.
TEST_P(PhantomUids, NeverMoveTheCursorPastRealMail) {
  const PhantomCase& c = GetParam();
  FakeFolder faults = c.faults;
  faults.phantom_uids = {c.phantom};
  inbox(faults);
  const remote::RemoteMailboxInfo info{"INBOX", "inbox", "/", true};
  for (std::int64_t run = 1; run <= 6; ++run) {
    SCOPED_TRACE(run);
    if (run > 1) arrive("INBOX", 4 + run);
    const remote::SyncSummary summary = sync->sync_mailbox(info);
    EXPECT_EQ(summary.end_uid, 4 + run);
    EXPECT_EQ(summary.skipped_unreadable, 0);
    EXPECT_EQ(db.run(summary.run_id).status, "succeeded");
    EXPECT_EQ(db.epoch("INBOX", "7")->last_fetched_uid, 4 + run);
  }
  EXPECT_EQ(entries("INBOX"), 10);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PhantomUids,
    ::testing::Values(
        PhantomCase{"NoUidNextPhantomNeverAnswered", 4294967295, {.uid_next = false}},
        PhantomCase{"NoUidNextPhantomAnsweredWithFlagsOnly", 4294967295,
                    {.uid_next = false, .phantom_answer = FakeFolder::Phantom::flags_only}},
        // Delivered with a body: only the count of the mailbox tells.
        PhantomCase{"NoUidNextPhantomAnsweredWithABody", 4294967295,
                    {.uid_next = false, .phantom_answer = FakeFolder::Phantom::with_body}},
        PhantomCase{"SelectGivesAnotherMailboxsCounts", 50000,
                    {.uid_next = false, .select_exists = 60000, .select_uid_next = 50001}}),
    [](const auto& info) { return std::string(info.param.name); });

// Listed in forms our encoding would not give back: each is selected by
// exactly the bytes listed, and every folder is archived.
TEST_F(MisbehavingServer, FolderNamesThatAreNotModifiedUtf7AreSentBackAsListed) {
  const std::vector<std::pair<std::string, std::string>> folders = {
      {"Caf\xe9", "Café"},                       // raw 8-bit
      {"&Jjo", "&Jjo"},                          // a shift never closed
      {"&AGEAYgBj-", "&AGEAYgBj-"},              // ASCII written in base64
      {"Gr\xc3\xbc\xc3\x9f" "e", "Grüße"},       // raw UTF-8
      {"Parent/&XfJT0ZAB-", "Parent/已发送"},     // well-formed
  };
  inbox();
  for (const auto& [wire, name] : folders) {
    FakeFolder f;
    f.wire = wire;
    f.messages[1] = message(wire, 1);
    server.add(f);
  }
  const auto summaries = sync->sync_all();
  ASSERT_EQ(summaries.size(), folders.size() + 1);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    SCOPED_TRACE(folders[i].second);
    EXPECT_EQ(summaries[i + 1].mailbox_name, folders[i].second);
    EXPECT_EQ(entries(folders[i].second), 1);
  }
  EXPECT_EQ(entries("INBOX"), 5);
  EXPECT_EQ(summaries[5].new_messages.at(0).mailbox_role, "sent");
  // The next pass, by a client that has listed nothing yet, still finds them.
  client->close();
  auto fresh = std::make_unique<remote::ImapArchiveClient>("alice@example.test", "pw", server.host(), server.port(),
                                                           remote::ImapClientOptions{.security = remote::ImapSecurity::plain});
  EXPECT_EQ(fresh->list_uids("Café"), (std::set<std::int64_t>{1}));
}

// A folder the server refuses holds up no folder after it: the others are
// archived, and the pass fails naming it.
TEST_F(MisbehavingServer, OneFolderErrorDoesNotStopTheLaterFolders) {
  inbox();
  server.add({.wire = "Broken", .messages = {{1, message("Broken", 1)}}, .refuse_select = true});
  server.add({.wire = "Later", .messages = {{1, message("Later", 1)}, {2, message("Later", 2)}}});
  try {
    sync->sync_all();
    FAIL() << "a refused folder went unreported";
  } catch (const remote::MailboxSyncError& e) {
    EXPECT_EQ(e.describe(), "MailboxSyncError: 邮箱目录 Broken 同步失败: ImapError: IMAP SELECT 失败: NO Mailbox doesn't exist");
    ASSERT_EQ(e.summaries().size(), 2u);
    EXPECT_EQ(e.summaries()[1].mailbox_name, "Later");
    EXPECT_EQ(e.summaries()[1].new_messages.size(), 2u);
  }
  EXPECT_EQ(entries("INBOX"), 5);
  EXPECT_EQ(entries("Later"), 2);
}

// An unsolicited STATUS of another mailbox before the selected one's own:
// taken as INBOX's, it would open an epoch of its UIDVALIDITY and the next
// sync would mark every message gone and fetch them all again.
TEST_F(MisbehavingServer, OnlyTheStatusOfTheSelectedMailboxCounts) {
  inbox({.status_prefix = "* STATUS \"Other\" (UIDVALIDITY 99 UIDNEXT 1000000)\r\n"});
  const remote::RemoteMailboxInfo info{"INBOX", "inbox", "/", true};
  EXPECT_EQ(sync->sync_mailbox(info).uid_validity, "7");
  arrive("INBOX", 6);
  const remote::SyncSummary second = sync->sync_mailbox(info);
  EXPECT_EQ(second.uid_validity, "7");
  EXPECT_EQ(second.start_uid, 5);
  EXPECT_EQ(second.new_messages.size(), 1u);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM mailbox_epochs"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM location_events WHERE kind = 'vanished'"), 0);
}

}  // namespace
