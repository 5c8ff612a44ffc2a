// The synchroniser and the real adapter against a server that misbehaves the
// way real ones have: UIDs listed that cannot exist, mailbox names that are
// not modified UTF-7, another mailbox's STATUS. Run after run, as a user's
// syncs would go.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/config/settings.h"
#include "management/remote_mutation.h"
#include "remote/imap_archive_client.h"
#include "remote/mailbox_sync.h"
#include "storage/archive_status.h"
#include "storage/flat_pages.h"
#include "storage/mail_list.h"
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
  explicit MisbehavingServer(bool objectid = false) : server(objectid) { start(); }
  // A new adapter and synchroniser over the same archive, as after a restart.
  void start() {
    sync.reset();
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

  // The commands the server received after the first `from`.
  std::vector<std::string> commands_since(std::size_t from) {
    std::vector<std::string> all = server.commands();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())));
    return all;
  }
  // Whether any of them is a STATUS.
  bool asked_status(const std::vector<std::string>& commands) {
    return std::any_of(commands.begin(), commands.end(), [](const std::string& c) { return c.starts_with("STATUS"); });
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
  // A subfolder's name gives no role.
  EXPECT_EQ(summaries[5].new_messages.at(0).mailbox_role, "other");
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
    EXPECT_EQ(e.describe(), "MailboxSyncError: 邮箱目录 Broken 同步失败: ImapError: IMAP EXAMINE 失败: NO Mailbox doesn't exist");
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

// Two folders whose names read as the same "Café", one in raw UTF-8, one
// in modified UTF-7: two mailboxes, each archived, each under a name of its
// own that stays the same run after run.
TEST_F(MisbehavingServer, TwoSpellingsOfOneNameAreTwoMailboxes) {
  inbox();
  server.add({.wire = "Caf\xc3\xa9", .uid_validity = 11, .messages = {{1, message("utf8", 1)}, {2, message("utf8", 2)}}});
  server.add({.wire = "Caf&AOk-", .uid_validity = 12, .messages = {{1, message("utf7", 1)}}});
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    const auto summaries = sync->sync_all();
    ASSERT_EQ(summaries.size(), 3u);
    EXPECT_EQ(summaries[1].mailbox_name, "Café [Caf\\xC3\\xA9]");
    EXPECT_EQ(summaries[2].mailbox_name, "Café");
    EXPECT_EQ(db.active_entries("Café [Caf\\xC3\\xA9]"), 2);
    EXPECT_EQ(db.active_entries("Café"), 1);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM location_events WHERE kind = 'vanished'"), 0);
  }
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM mailbox_epochs"), 3);
}

// \NonExistent implies \Noselect: never selected, and the pass is whole.
TEST_F(MisbehavingServer, AFolderListedNonExistentIsNeverSelected) {
  inbox();
  server.add({.wire = "Gone", .flags = "\\NonExistent \\HasChildren"});
  server.add({.wire = "Gone/Child", .messages = {{1, message("child", 1)}}});
  const auto summaries = sync->sync_all();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[1].mailbox_name, "Gone/Child");
  for (const auto& c : server.commands()) EXPECT_EQ(c.find("\"Gone\""), std::string::npos) << c;
}

// What the commands of one pass cost per folder: one EXAMINE (the sync
// only reads), one search, the FETCH; a folder with nothing new the EXAMINE
// and the search alone. Never SELECT, never STATUS.
TEST_F(MisbehavingServer, EachFolderCostsOneExamineAndOneSearch) {
  inbox();
  for (const char* name : {"A", "B", "C", "D", "E", "F"})
    server.add({.wire = name, .messages = {{1, message(name, 1)}, {2, message(name, 2)}}});
  // An empty folder costs its selection alone.
  server.add({.wire = "Empty"});
  auto per_folder = [&](std::size_t from) {
    std::map<std::string, int> verbs;
    const auto commands = server.commands();
    for (std::size_t i = from; i < commands.size(); ++i) {
      const std::string& c = commands[i];
      const std::string verb = c.rfind("UID ", 0) == 0 ? c.substr(0, c.find(' ', 4)) : c.substr(0, c.find(' '));
      ++verbs[verb];
    }
    return verbs;
  };
  const std::size_t before = server.commands().size();
  ASSERT_EQ(sync->sync_all().size(), 8u);
  EXPECT_EQ(per_folder(before), (std::map<std::string, int>{
                                    {"LOGIN", 1}, {"LIST", 1}, {"EXAMINE", 8}, {"UID SEARCH", 7}, {"UID FETCH", 7}}));
  const std::size_t again = server.commands().size();
  ASSERT_EQ(sync->sync_all().size(), 8u);
  EXPECT_EQ(per_folder(again), (std::map<std::string, int>{{"LIST", 1}, {"EXAMINE", 8}, {"UID SEARCH", 7}}));
  // New mail in one folder: that folder fetches it, still with one search.
  arrive("C", 3);
  const std::size_t third = server.commands().size();
  sync->sync_all();
  EXPECT_EQ(per_folder(third),
            (std::map<std::string, int>{{"LIST", 1}, {"EXAMINE", 8}, {"UID SEARCH", 7}, {"UID FETCH", 1}}));
  EXPECT_EQ(entries("C"), 3);
}

// A folder that leaves a complete listing: its locations end as for a new
// UIDVALIDITY, and no list, filter, count or move finds it any more.
class FolderChanges : public MisbehavingServer {
 protected:
  explicit FolderChanges(bool objectid = false) : MisbehavingServer(objectid) {
    settings.mail_groups.path = (db.dir.path() / "mail-groups.yaml").string();
  }
  // How many messages a list of those parameters shows.
  std::int64_t shown(const storage::MailListParams& params) {
    const storage::MailQueryHost host{db.database, settings};
    auto session = db.database.session();
    return storage::flat_list_page(session, storage::mail_list_statement(host, params), std::nullopt, 50).total;
  }
  std::vector<std::string> mailbox_list() {
    auto session = db.database.session();
    std::vector<std::string> out;
    for (const auto& m : storage::list_account_mailboxes(session)) out.push_back(m.name);
    return out;
  }
  std::string column(storage::SqlText sql, const std::string& name) {
    auto session = db.database.session();
    return session.scalar<std::string>(sql, name).value_or("-");
  }
  // The subjects of the mailbox's active locations, sorted.
  std::vector<std::string> located(const std::string& remote_name) {
    auto session = db.database.session();
    auto stmt = session.prepare(
        "SELECT a.subject FROM mailbox_entries e JOIN mailbox_epochs p ON p.id = e.epoch_id\n"
        "JOIN mailboxes m ON m.id = p.mailbox_id JOIN message_artifacts a ON a.id = e.artifact_id\n"
        "WHERE m.remote_name = ? AND e.remote_state = 'active' AND p.status = 'active' ORDER BY a.subject");
    stmt.bind_all(remote_name);
    std::vector<std::string> out;
    for (const auto& row : stmt.rows()) out.push_back(row.get<std::string>(0));
    return out;
  }
  // Moves the message of that subject to trash; the move's status.
  std::string move_to_trash(const std::string& subject) {
    management::RemoteMutationService moves(db.database, [&](const std::string&) {
      return std::shared_ptr<remote::RemoteMutationClient>(std::shared_ptr<void>(), client.get());
    });
    auto session = db.database.session();
    const auto id = session.scalar<storage::Id>("SELECT id FROM message_artifacts WHERE subject = ?", subject);
    const auto moved = moves.move_artifact(id.value_or(0), "trash");
    return moved.status + moved.error_message.value_or("");
  }
  // Moves the message of that subject to trash and syncs: exactly it leaves
  // exactly its folder, the others stay where `located` has them.
  void expect_move_takes_only(const std::string& subject,
                              std::map<std::string, std::vector<std::string>> located_before) {
    EXPECT_EQ(move_to_trash(subject), "succeeded");
    sync->sync_all();
    EXPECT_EQ(located("Trash"), (std::vector<std::string>{subject}));
    for (auto& [name, subjects] : located_before) {
      std::erase(subjects, subject);
      EXPECT_EQ(located(name), subjects) << name;
    }
  }
  // How many of the commands since `from` start with `verb`.
  std::int64_t sent(std::size_t from, std::string_view verb) {
    const auto commands = commands_since(from);
    return std::count_if(commands.begin(), commands.end(), [&](const std::string& c) { return c.starts_with(verb); });
  }
  config::Settings settings;
};

// Every folder has one UIDVALIDITY (as a server gives folders made in the
// same second): a mailbox is the folder whose bytes it was first read from.
// A spelling that comes or goes never takes another folder's cursor or
// locations, and a move goes to the folder the message was read from.
struct SpellingCase {
  const char* name;
  bool both_first;  // the modified UTF-7 spelling listed from the start
  std::function<void(FakeMailServer&)> change;
  std::map<std::string, std::vector<std::string>> located;  // by the archive's names afterwards
  std::int64_t fetches;                                       // UID FETCH commands of the pass after the change
};
void PrintTo(const SpellingCase& c, std::ostream* os) { *os << c.name; }

class Spellings : public FolderChanges, public ::testing::WithParamInterface<SpellingCase> {};

TEST_P(Spellings, AFolderKeepsItsBytesWhenAnotherSpellingComesOrGoes) {
  const SpellingCase& c = GetParam();
  inbox();
  server.add({.wire = "Trash", .flags = "\\HasNoChildren \\Trash"});
  server.add({.wire = "Caf\xc3\xa9", .messages = {{1, message("utf8", 1)}, {2, message("utf8", 2)}}});
  if (c.both_first) server.add({.wire = "Caf&AOk-", .messages = {{1, message("utf7", 1)}}});
  sync->sync_all();
  c.change(server);
  const std::size_t before = server.commands().size();
  sync->sync_all();
  EXPECT_EQ(sent(before, "UID FETCH"), c.fetches);
  for (const auto& [name, subjects] : c.located) EXPECT_EQ(located(name), subjects) << name;

  // The raw folder's second message, moved: exactly it leaves exactly that folder.
  expect_move_takes_only("utf8 2", c.located);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Spellings,
    ::testing::Values(
        SpellingCase{"ASpellingAppears", false,
                     [](FakeMailServer& s) { s.add({.wire = "Caf&AOk-", .messages = {{1, message("utf7", 1)}}}); },
                     {{"Café", {"utf8 1", "utf8 2"}}, {"Café [Caf&AOk-]", {"utf7 1"}}}, 1},
        SpellingCase{"ASpellingGoes", true, [](FakeMailServer& s) { s.remove("Caf&AOk-"); },
                     {{"Café [Caf\\xC3\\xA9]", {"utf8 1", "utf8 2"}}, {"Café", {}}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The same bytes listed twice (a server repeating its listing) are one
// mailbox, synced once; the pass is whole.
TEST_F(FolderChanges, ANameListedTwiceIsOneMailbox) {
  inbox();
  for (int i = 0; i < 2; ++i) server.add({.wire = "Work", .messages = {{1, message("work", 1)}}});
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    std::vector<std::string> names;
    for (const auto& summary : sync->sync_all()) names.push_back(summary.mailbox_name);
    EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "Work"}));
  }
  EXPECT_EQ(mailbox_list(), (std::vector<std::string>{"INBOX", "Work"}));
  EXPECT_EQ(located("Work"), (std::vector<std::string>{"work 1"}));
}

// A folder whose name reads as another's derived name ("Café
// [Caf\xC3\xA9]" spelt out): every folder is synced, each under a name of
// its own, the same the next time.
TEST_F(FolderChanges, ANameEqualToAnotherFoldersDerivedNameIsStillSynced) {
  inbox();
  server.add({.wire = "Caf\xc3\xa9", .messages = {{1, message("utf8", 1)}}});
  server.add({.wire = "Caf&AOk-", .messages = {{1, message("utf7", 1)}}});
  server.add({.wire = "Caf&AOk- [Caf\\xC3\\xA9]", .messages = {{1, message("spelt", 1)}}});
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    std::map<std::string, std::vector<std::string>> found;
    for (const auto& summary : sync->sync_all()) found[summary.mailbox_name] = located(summary.mailbox_name);
    EXPECT_EQ(found, (std::map<std::string, std::vector<std::string>>{
                         {"INBOX", {"INBOX 1", "INBOX 2", "INBOX 3", "INBOX 4", "INBOX 5"}},
                         {"Café", {"utf7 1"}},
                         {"Café [Caf\\xC3\\xA9]", {"spelt 1"}},
                         {"Café [Caf\\xC3\\xA9] (2)", {"utf8 1"}}}));
  }
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM location_events WHERE kind = 'vanished'"), 0);
}

// A folder renamed while the pass fetches it (the server ends the
// connection, the folder is not there under its old name any more): that
// ends the folder, not the pass, and what was archived of it counts. The
// next pass reads it under its new name.
TEST_F(FolderChanges, AFolderRenamedDuringItsFetchEndsThatFolderOnly) {
  inbox();
  FakeFolder big{.wire = "Big"};
  for (std::int64_t uid = 1; uid <= 25; ++uid) big.messages[uid] = message("big", uid);
  server.add(big);
  server.add({.wire = "Later", .messages = {{1, message("later", 1)}}});
  bool renamed = false;
  remote::SyncProgress last;
  const auto summaries = sync->sync_all({}, [&](const remote::SyncProgress& p) {
    last = p;
    // The first batch of ten delivered: the folder is renamed elsewhere.
    if (!renamed && p.current_mailbox == "Big" && p.fetched_total - 5 >= 10) {
      renamed = true;
      server.change("Big", [](FakeFolder& f) { f.wire = "Big2"; });
    }
  });
  ASSERT_TRUE(renamed);
  std::map<std::string, std::int64_t> fetched;
  for (const auto& summary : summaries) fetched[summary.mailbox_name] = summary.fetched_count;
  EXPECT_EQ(fetched, (std::map<std::string, std::int64_t>{{"INBOX", 5}, {"Big", 10}, {"Later", 1}}));
  EXPECT_EQ(summaries.at(1).new_messages.size(), 10u);
  EXPECT_EQ(last.fetched_total, 16);
  EXPECT_EQ(last.completed_mailboxes, 3);

  sync->sync_all();
  EXPECT_EQ(located("Big2").size(), 25u);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_artifacts"), 31);
}

// Rows of an archive from before the listed bytes were kept: the next pass
// binds each by its name, fetches nothing again and gives nothing up.
TEST_F(FolderChanges, MailboxesStoredWithoutTheirBytesAreBoundByTheirNames) {
  inbox();
  server.add({.wire = "Caf\xc3\xa9", .messages = {{1, message("utf8", 1)}}});
  server.add({.wire = "Caf&AOk-", .messages = {{1, message("utf7", 1)}}});
  sync->sync_all();
  const std::int64_t stored = db.count("SELECT COUNT(*) FROM mailboxes WHERE remote_wire IS NOT NULL");
  {
    auto session = db.database.session();
    session.execute("UPDATE mailboxes SET remote_wire = NULL");
  }
  start();
  const std::size_t before = server.commands().size();
  sync->sync_all();
  EXPECT_EQ(sent(before, "UID FETCH"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM location_events WHERE kind = 'vanished'"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM mailboxes WHERE remote_wire IS NOT NULL"), stored);
  EXPECT_EQ(located("Café [Caf\\xC3\\xA9]"), (std::vector<std::string>{"utf8 1"}));
  EXPECT_EQ(located("Café"), (std::vector<std::string>{"utf7 1"}));
}

struct ListingCase {
  const char* name;
  std::function<void(FakeMailServer&)> change;
  std::vector<std::string> mailboxes;  // listed by the archive afterwards
  std::int64_t vanished;               // locations given up
  std::int64_t active;                 // locations left, all in those mailboxes
};
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class ListingChanges : public FolderChanges, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ListingChanges, GoneFoldersLeaveEveryListAndTheirMailIsFoundUnderTheNewNames) {
  inbox();
  server.add({.wire = "INBOX.Caf&AOk-", .uid_validity = 21,
              .messages = {{1, message("cafe", 1)}, {2, message("cafe", 2)}}});
  server.add({.wire = "INBOX.Sent", .uid_validity = 22, .messages = {{1, message("sent", 1)}}});
  sync->sync_all();
  ASSERT_EQ(shown({.mailbox = "INBOX.Café"}), 2);
  ASSERT_EQ(shown({.direction = "sent"}), 1);
  const std::int64_t vanished = db.count("SELECT COUNT(*) FROM location_events WHERE kind = 'vanished'");

  GetParam().change(server);
  sync->sync_all();
  EXPECT_EQ(mailbox_list(), GetParam().mailboxes);
  EXPECT_EQ(shown({.mailbox = "INBOX.Café"}), 0);
  EXPECT_EQ(db.active_entries("INBOX.Café"), 0);
  EXPECT_EQ(db.epoch("INBOX.Café", "21")->status, "superseded");
  // Each location given up is told once, by the sync.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM location_events WHERE kind = 'vanished' AND source = 'sync'") - vanished,
            GetParam().vanished);
  // No stale location is left for a move to choose: every active one is in
  // a listed folder.
  std::int64_t listed_entries = 0;
  for (const auto& name : GetParam().mailboxes) listed_entries += db.active_entries(name);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM mailbox_entries e JOIN mailbox_epochs p ON p.id = e.epoch_id "
                     "WHERE e.remote_state = 'active' AND p.status = 'active'"),
            listed_entries);
  EXPECT_EQ(listed_entries, GetParam().active);
  EXPECT_EQ(shown({.direction = "sent"}), 1);
  EXPECT_EQ(shown({}), 8);  // the archive keeps every message
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListingChanges,
    ::testing::Values(
        ListingCase{"Rename",
                    [](FakeMailServer& s) { s.change("INBOX.Caf&AOk-", [](FakeFolder& f) { f.wire = "INBOX.Cafe"; }); },
                    {"INBOX", "INBOX.Cafe", "INBOX.Sent"}, 2, 8},
        ListingCase{"Delete", [](FakeMailServer& s) { s.remove("INBOX.Caf&AOk-"); }, {"INBOX", "INBOX.Sent"}, 2, 6},
        // Personal folders beside INBOX instead of below it (a server's
        // namespace switched): every old name goes, the new ones come.
        ListingCase{"NamespaceChange",
                    [](FakeMailServer& s) {
                      s.change("INBOX.Caf&AOk-", [](FakeFolder& f) { f.wire = "Caf&AOk-"; });
                      s.change("INBOX.Sent", [](FakeFolder& f) { f.wire = "Sent"; });
                    },
                    {"Café", "INBOX", "Sent"}, 3, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// Each listing refreshes what the archive keeps of every listed folder: a
// deleted parent listed \Noselect is no longer selectable and gives up its
// locations; a folder the server flags gets the flag's role.
TEST_F(FolderChanges, EveryListingRefreshesRoleDelimiterAndSelectability) {
  inbox();
  server.add({.wire = "Parent", .flags = "\\HasChildren", .messages = {{1, message("parent", 1)}}});
  server.add({.wire = "Parent/Child", .messages = {{1, message("child", 1)}}});
  server.add({.wire = "Bin", .messages = {{1, message("bin", 1)}}});
  sync->sync_all();
  const storage::SqlText selectable = "SELECT CAST(selectable AS TEXT) FROM mailboxes WHERE remote_name = ?";
  const storage::SqlText role = "SELECT role FROM mailboxes WHERE remote_name = ?";
  ASSERT_EQ(column(selectable, "Parent"), "1");
  ASSERT_EQ(column(role, "Bin"), "other");

  server.change("Parent", [](FakeFolder& f) {
    f.flags = "\\Noselect \\HasChildren";
    f.messages.clear();
  });
  server.change("Bin", [](FakeFolder& f) { f.flags = "\\HasNoChildren \\Trash"; });
  sync->sync_all();
  EXPECT_EQ(column(selectable, "Parent"), "0");
  EXPECT_EQ(db.active_entries("Parent"), 0);
  EXPECT_EQ(db.epoch("Parent", "7")->status, "superseded");
  EXPECT_EQ(column(role, "Bin"), "trash");
  EXPECT_EQ(mailbox_list(), (std::vector<std::string>{"Bin", "INBOX", "Parent/Child"}));
}

// Renamed away and back, the same UIDVALIDITY each time (no MAILBOXID to
// follow): the folder's mail is found again under each name, also when the
// first pass that lists it back does not reach it (a pass for another
// folder alone, its selection refused once).
struct BackCase {
  const char* name;
  std::function<void(FakeMailServer&, remote::MailboxSyncService&)> first_pass;
};
void PrintTo(const BackCase& c, std::ostream* os) { *os << c.name; }

class FolderBack : public FolderChanges, public ::testing::WithParamInterface<BackCase> {};

TEST_P(FolderBack, AFolderBackUnderItsOldNameIsReadAgain) {
  inbox();
  server.add({.wire = "Work", .uid_validity = 30, .messages = {{1, message("work", 1)}, {2, message("work", 2)}}});
  sync->sync_all();
  server.change("Work", [](FakeFolder& f) { f.wire = "Projects"; });
  sync->sync_all();
  ASSERT_EQ(db.active_entries("Work"), 0);
  ASSERT_EQ(db.active_entries("Projects"), 2);
  server.change("Projects", [](FakeFolder& f) { f.wire = "Work"; });
  GetParam().first_pass(server, *sync);
  sync->sync_all();
  EXPECT_EQ(db.active_entries("Work"), 2);
  EXPECT_EQ(db.active_entries("Projects"), 0);
  EXPECT_EQ(shown({.mailbox = "Work"}), 2);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_artifacts"), 7);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FolderBack,
    ::testing::Values(BackCase{"SyncedAtOnce", [](FakeMailServer&, remote::MailboxSyncService&) {}},
                      BackCase{"AnotherFolderSyncedAlone",
                               [](FakeMailServer&, remote::MailboxSyncService& s) {
                                 ASSERT_TRUE(s.sync_named_mailbox("INBOX"));
                               }},
                      BackCase{"ItsSelectionRefusedOnce",
                               [](FakeMailServer& server, remote::MailboxSyncService& s) {
                                 server.change("Work", [](FakeFolder& f) { f.refuse_select = true; });
                                 EXPECT_THROW(s.sync_all(), remote::MailboxSyncError);
                                 server.change("Work", [](FakeFolder& f) { f.refuse_select = false; });
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

// A listing without INBOX is not all the server has: nothing is given up.
TEST_F(FolderChanges, AListingWithoutInboxGivesUpNothing) {
  inbox();
  server.add({.wire = "Work", .messages = {{1, message("work", 1)}}});
  sync->sync_all();
  server.remove("INBOX");
  sync->sync_all();
  EXPECT_EQ(db.active_entries("INBOX"), 5);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM location_events WHERE kind = 'vanished'"), 0);
}

// Special-use flags win over names: where the server flags its Trash and
// Sent, "Old Mail/Trash" and "Clients/Sent" are folders like any other, in
// the archive as on the server, and the Sent view counts the flagged one's
// mail only.
TEST_F(FolderChanges, SpecialUseFlagsWinOverNames) {
  inbox();
  server.add({.wire = "Clients/Sent", .messages = {{1, message("clients", 1)}, {2, message("clients", 2)}}});
  server.add({.wire = "Old Mail/Trash", .messages = {{1, message("old", 1)}}});
  server.add({.wire = "Archive/Sent Items", .messages = {{1, message("items", 1)}}});
  server.add({.wire = "Trash", .flags = "\\HasNoChildren \\Trash"});
  server.add({.wire = "Sent", .flags = "\\HasNoChildren \\Sent", .messages = {{1, message("sent", 1)}}});
  const auto boxes = client->discover_mailboxes();
  std::map<std::string, std::string> roles;
  for (const auto& b : boxes) roles[b.name] = b.role;
  EXPECT_EQ(roles, (std::map<std::string, std::string>{{"INBOX", "inbox"},
                                                       {"Clients/Sent", "other"},
                                                       {"Old Mail/Trash", "other"},
                                                       {"Archive/Sent Items", "other"},
                                                       {"Trash", "trash"},
                                                       {"Sent", "sent"}}));
  sync->sync_all();
  EXPECT_EQ(shown({.direction = "sent"}), 1);
  EXPECT_EQ(shown({.mailbox_role = "trash"}), 0);
  EXPECT_EQ(column("SELECT role FROM mailboxes WHERE remote_name = ?", "Clients/Sent"), "other");
  // The status page's counts read the same roles.
  auto session = db.database.session();
  const auto counts = storage::load_status_counts(session, std::nullopt);
  EXPECT_EQ(counts.sent, 1);
  EXPECT_EQ(counts.incoming, 5);
}

// Stored before the server flagged its own: the next listing takes the role
// from "Sent Items" again.
TEST_F(FolderChanges, ARoleGivenByNameGoesOnceTheServerFlagsAnother) {
  inbox();
  server.add({.wire = "Sent Items", .messages = {{1, message("clients", 1)}, {2, message("clients", 2)}}});
  server.add({.wire = "Outbox", .messages = {{1, message("outbox", 1)}}});
  sync->sync_all();
  ASSERT_EQ(shown({.direction = "sent"}), 2);
  server.change("Outbox", [](FakeFolder& f) { f.flags = "\\HasNoChildren \\Sent"; });
  sync->sync_all();
  EXPECT_EQ(shown({.direction = "sent"}), 1);
  EXPECT_EQ(column("SELECT role FROM mailboxes WHERE remote_name = ?", "Sent Items"), "other");
  EXPECT_EQ(column("SELECT role FROM mailboxes WHERE remote_name = ?", "Outbox"), "sent");
}

// Where no folder is flagged, a role goes by name only to a folder at the
// top of the personal namespace: a client's "Sent" or an old "Trash" below
// it are folders like any other, and the Sent view counts the account's own.
struct DepthCase {
  const char* name;
  std::string prefix;  // the personal namespace the server gives, if any
  std::vector<std::string> wires;
  std::map<std::string, std::string> roles;
};
void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class RoleDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(RoleDepth, RolesByNameOnlyAtTheTopOfThePersonalNamespace) {
  const DepthCase& c = GetParam();
  FakeMailServer server(false, c.prefix);
  server.add({.wire = "INBOX", .messages = {{1, message("INBOX", 1)}}});
  for (const auto& wire : c.wires) server.add({.wire = wire, .messages = {{1, message(wire, 1)}}});
  remote::ImapArchiveClient client("alice@example.test", "pw", server.host(), server.port(),
                                   {.security = remote::ImapSecurity::plain});
  std::map<std::string, std::string> roles;
  for (const auto& box : client.discover_mailboxes()) roles[box.name] = box.role;
  EXPECT_EQ(roles, c.roles);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RoleDepth,
    ::testing::Values(
        DepthCase{"PersonalNamespaceBelowInbox",
                  "INBOX.",
                  {"INBOX.Sent", "INBOX.Clients", "INBOX.Clients.Sent", "INBOX.Trash", "INBOX.Old Mail.Trash"},
                  {{"INBOX", "inbox"},
                   {"INBOX.Sent", "sent"},
                   {"INBOX.Clients", "other"},
                   {"INBOX.Clients.Sent", "other"},
                   {"INBOX.Trash", "trash"},
                   {"INBOX.Old Mail.Trash", "other"}}},
        DepthCase{"NoNamespaceGiven",
                  "",
                  {"Sent", "Clients/Sent", "INBOX/Drafts", "Old Mail/Trash", "Junk"},
                  {{"INBOX", "inbox"},
                   {"Sent", "sent"},
                   {"Clients/Sent", "other"},
                   {"INBOX/Drafts", "drafts"},
                   {"Old Mail/Trash", "other"},
                   {"Junk", "junk"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The Sent copy reaches the server: also when the sync examined the Sent
// folder last (an APPEND there is refused while that selection holds), and
// where the server has no Sent folder and keeps every folder below INBOX.
struct SentCopyCase {
  const char* name;
  std::string prefix;
  std::vector<std::string> wires;
  std::string examined;  // the folder the connection examines before, if any
  std::string landed;    // the folder the copy is in afterwards
};
void PrintTo(const SentCopyCase& c, std::ostream* os) { *os << c.name; }

class SentCopies : public ::testing::TestWithParam<SentCopyCase> {};

TEST_P(SentCopies, TheCopyIsAppendedWhereTheServerTakesIt) {
  const SentCopyCase& c = GetParam();
  FakeMailServer server(false, c.prefix);
  server.add({.wire = "INBOX"});
  for (const auto& wire : c.wires) server.add({.wire = wire, .messages = {{1, message(wire, 1)}}});
  remote::ImapArchiveClient client("alice@example.test", "pw", server.host(), server.port(),
                                   {.security = remote::ImapSecurity::plain});
  client.discover_mailboxes();
  if (!c.examined.empty()) client.mailbox_state(c.examined);
  const Bytes raw(std::string("Subject: copy\r\n\r\nsent\r\n"));
  const UtcTime date = UtcTime(std::chrono::seconds(1700000000));
  // As delivery does: a mailbox the server says to create is created.
  try {
    client.append_sent("Sent", raw, date);
  } catch (const remote::ImapRefusedError& e) {
    ASSERT_TRUE(e.code_is("TRYCREATE")) << e.describe();
    client.create_mailbox("Sent");
    client.append_sent("Sent", raw, date);
  }
  client.discover_mailboxes();
  const std::set<std::int64_t> uids = client.list_uids(c.landed);
  EXPECT_EQ(uids.size(), c.wires.empty() ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SentCopies,
    ::testing::Values(SentCopyCase{"IntoTheFolderTheSyncExamined", "", {"Sent"}, "Sent", "Sent"},
                      SentCopyCase{"IntoANewFolderInsideThePersonalNamespace", "INBOX.", {}, "", "INBOX.Sent"}),
    [](const auto& info) { return std::string(info.param.name); });

// A copy with UTF-8 headers goes in the UTF8 form of APPEND, after ENABLE
// UTF8=ACCEPT on a connection that selected nothing yet, where the server
// offers it; elsewhere as it is. The connection that enabled it serves
// nothing after: the next listing reads the names as before.
struct Utf8CopyCase {
  const char* name;
  bool offered;
  bool examined_first;  // the connection examined the Sent folder before
  FakeFolder sent = {.wire = "Sent"};
  std::string mailbox = "Sent";  // the archive's name of it
};
void PrintTo(const Utf8CopyCase& c, std::ostream* os) { *os << c.name; }

class Utf8Copies : public ::testing::TestWithParam<Utf8CopyCase> {};

// A name as the client writes it: quoted, or a literal for 8-bit bytes.
std::string listed_name(const std::string& name) {
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return plain ? "\"" + name + "\"" : "{" + std::to_string(name.size()) + "}\r\n" + name;
}

TEST_P(Utf8Copies, ACopyWithUtf8HeadersIsAppendedInTheFormTheServerOffers) {
  const Utf8CopyCase& c = GetParam();
  FakeMailServer server(false, "", c.offered);
  server.add({.wire = "INBOX"});
  FakeFolder sent = c.sent;
  sent.messages[1] = message("Sent", 1);
  server.add(sent);
  remote::ImapArchiveClient client("alice@example.test", "pw", server.host(), server.port(),
                                   {.security = remote::ImapSecurity::plain});
  client.discover_mailboxes();
  if (c.examined_first) client.mailbox_state(c.mailbox);
  const std::string raw = "From: 张三 <zhang@example.test>\r\nSubject: 你好\r\n\r\nbody\r\n";
  const std::size_t before = server.commands().size();
  client.append_sent(c.mailbox, Bytes(raw), UtcTime(std::chrono::seconds(1700000000)));
  // Listed and read as before.
  const auto listed = client.discover_mailboxes();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].name, c.mailbox);
  EXPECT_EQ(client.list_uids(c.mailbox).size(), 2u);

  std::vector<std::string> commands = server.commands();
  commands.erase(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(before));
  auto at = [&](std::string_view start) {
    return std::find_if(commands.begin(), commands.end(), [&](const std::string& x) { return x.starts_with(start); });
  };
  const auto append = at("APPEND ");
  ASSERT_NE(append, commands.end());
  const auto enable = at("ENABLE");
  const std::string n = std::to_string(raw.size());
  if (!c.offered) {
    EXPECT_EQ(enable, commands.end());
    EXPECT_TRUE(append->ends_with("\" {" + n + "}\r\n" + raw)) << *append;
    return;
  }
  ASSERT_NE(enable, commands.end());
  EXPECT_EQ(*enable, "ENABLE UTF8=ACCEPT");
  EXPECT_LT(enable, append);
  // Named in UTF-8, as the connection now speaks.
  EXPECT_TRUE(append->starts_with("APPEND " + listed_name(c.mailbox) + " (\\Seen) \"")) << *append;
  EXPECT_TRUE(append->ends_with("\" UTF8 (~{" + n + "}\r\n" + raw + ")")) << *append;
  // The listing after it logged in anew.
  const auto list = std::find_if(append, commands.end(), [](const std::string& x) { return x.starts_with("LIST "); });
  ASSERT_NE(list, commands.end());
  EXPECT_NE(std::find_if(append, list, [](const std::string& x) { return x.starts_with("LOGIN "); }), list);
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Copies,
                         ::testing::Values(Utf8CopyCase{"Offered", true, false},
                                           Utf8CopyCase{"OfferedAfterTheSentFolderWasExamined", true, true},
                                           Utf8CopyCase{"OfferedIntoAFolderNamedInModifiedUtf7", true, true,
                                                        {.wire = "&XfJT0ZAB-", .utf8_name = "已发送"}, "已发送"},
                                           Utf8CopyCase{"NotOffered", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A remote move to trash goes to the folder the server flags \Trash, not to
// "Old Mail/Trash" listed first; and it never starts from a folder that is
// gone: a message found there only has no location left to move.
TEST_F(FolderChanges, AMoveGoesToTheFlaggedFolderAndNeverFromAGoneOne) {
  inbox();
  server.add({.wire = "Old Mail/Trash"});
  server.add({.wire = "Projects", .messages = {{1, message("INBOX", 2)}, {2, message("projects", 2)}}});
  server.add({.wire = "Trash", .flags = "\\HasNoChildren \\Trash"});
  sync->sync_all();
  server.remove("Projects");
  sync->sync_all();
  auto artifact = [&](const std::string& subject) {
    auto session = db.database.session();
    return session.scalar<storage::Id>("SELECT id FROM message_artifacts WHERE subject = ?", subject).value_or(0);
  };
  management::RemoteMutationService moves(db.database, [&](const std::string&) {
    return std::shared_ptr<remote::RemoteMutationClient>(std::shared_ptr<void>(), client.get());
  });
  const auto moved = moves.move_artifact(artifact("INBOX 2"), "trash");
  EXPECT_EQ(moved.status, "succeeded") << moved.error_message.value_or("");
  EXPECT_EQ(moved.destination_mailbox, "Trash");
  const auto commands = server.commands();
  std::vector<std::string> sent;
  for (const auto& c : commands)
    if (c.rfind("UID MOVE", 0) == 0 || c.rfind("SELECT", 0) == 0) sent.push_back(c);
  // From INBOX, never from the gone folder, to the flagged Trash.
  EXPECT_EQ(sent, (std::vector<std::string>{"SELECT \"INBOX\"", "UID MOVE 2 \"Trash\""}));
  EXPECT_THROW(moves.move_artifact(artifact("projects 2"), "trash"), ValueError);
}

// Where the server offers OBJECTID, a folder renamed with its MAILBOXID and
// UIDVALIDITY kept is the same mailbox: its epoch goes on under the new
// name, nothing is fetched again and no location is given up.
class ObjectIds : public FolderChanges {
 protected:
  ObjectIds() : FolderChanges(true) {}
  // INBOX, "Work" (two messages) and "Other" (one), each with its MAILBOXID,
  // synced once.
  void three_folders() {
    inbox({.mailbox_id = "M-inbox"});
    server.add({.wire = "Work", .uid_validity = 40, .messages = {{1, message("work", 1)}, {2, message("work", 2)}},
                .mailbox_id = "M-work"});
    server.add({.wire = "Other", .uid_validity = 41, .messages = {{1, message("other", 1)}}, .mailbox_id = "M-other"});
    sync->sync_all();
  }
  // "Work" becomes "Clients/Work", its MAILBOXID and UIDVALIDITY kept, and a
  // third message arrives in it.
  void rename_work() {
    server.change("Work", [](FakeFolder& f) {
      f.wire = "Clients/Work";
      f.messages[3] = message("work", 3);
    });
  }
  // The renamed folder's epoch went on: its cursor past the new message,
  // every message located and shown under the new name.
  void expect_work_followed() {
    EXPECT_EQ(db.epoch("Clients/Work", "40")->status, "active");
    EXPECT_EQ(db.epoch("Clients/Work", "40")->last_fetched_uid, 3);
    EXPECT_EQ(db.active_entries("Clients/Work"), 3);
    EXPECT_EQ(shown({.mailbox = "Clients/Work"}), 3);
  }
  static constexpr storage::SqlText id_of = "SELECT CAST(id AS TEXT) FROM mailboxes WHERE remote_name = ?";
};

TEST_F(ObjectIds, ARenameIsFollowedByItsMailboxId) {
  three_folders();
  const std::string id = column(id_of, "Work");

  rename_work();
  // Deleted, and another made under its name: a new MAILBOXID, not a rename.
  server.remove("Other");
  server.add({.wire = "Other2", .uid_validity = 41, .messages = {{1, message("other", 1)}}, .mailbox_id = "M-new"});
  const std::size_t before = server.commands().size();
  sync->sync_all();
  const auto commands = commands_since(before);
  // Only the new message of the renamed folder.
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const std::string& c) { return c.starts_with("UID FETCH 3 "); }),
            1);
  EXPECT_EQ(column(id_of, "Clients/Work"), id);
  expect_work_followed();
  EXPECT_EQ(shown({.mailbox = "Work"}), 0);
  // Only the deleted folder's location vanished.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM location_events WHERE kind = 'vanished'"), 1);
  EXPECT_EQ(db.active_entries("Other"), 0);
  EXPECT_EQ(db.active_entries("Other2"), 1);
  EXPECT_EQ(mailbox_list(), (std::vector<std::string>{"Clients/Work", "INBOX", "Other2"}));
  // Followed once: the next listing asks no MAILBOXID again.
  const std::size_t third = server.commands().size();
  sync->sync_all();
  EXPECT_FALSE(asked_status(commands_since(third)));
}

// Renamed while no sync ran (the service stopped, the folder renamed in
// another mail program): the archive keeps each folder's MAILBOXID, so the
// first listing after the restart follows the rename all the same. A folder
// made since that the server gives the old id of a deleted one, under
// another UIDVALIDITY, is not that folder.
TEST_F(ObjectIds, ARenameWhileStoppedIsFollowedAfterARestart) {
  three_folders();
  const std::string work = column(id_of, "Work"), other = column(id_of, "Other");

  rename_work();
  server.remove("Other");
  server.add({.wire = "Projects", .uid_validity = 99, .messages = {{1, message("projects", 1)}},
              .mailbox_id = "M-other"});
  start();
  const std::size_t before = server.commands().size();
  sync->sync_all();
  std::vector<std::string> fetched;
  for (const auto& c : commands_since(before))
    if (c.starts_with("UID FETCH ")) fetched.push_back(c.substr(0, c.find(" (")));
  // The renamed folder's new message only; the new folder in full.
  EXPECT_EQ(fetched, (std::vector<std::string>{"UID FETCH 3", "UID FETCH 1"}));
  EXPECT_EQ(column(id_of, "Clients/Work"), work);
  expect_work_followed();
  EXPECT_NE(column(id_of, "Projects"), other);
  const auto given_up = db.epoch("Other", "41");
  ASSERT_TRUE(given_up);
  EXPECT_EQ(given_up->status, "superseded");
  EXPECT_EQ(db.active_entries("Projects"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM location_events WHERE kind = 'vanished'"), 1);
  EXPECT_EQ(mailbox_list(), (std::vector<std::string>{"Clients/Work", "INBOX", "Projects"}));
  // The ids kept are the server's now: after another restart nothing is asked.
  start();
  const std::size_t third = server.commands().size();
  sync->sync_all();
  EXPECT_FALSE(asked_status(commands_since(third)));
}

// One UIDVALIDITY for every folder and a MAILBOXID each: a folder deleted
// or renamed away and another renamed to its name, or two that swap names, are told apart by
// their MAILBOXID. Each mailbox goes on with the folder it was read from,
// under its new name, and no message is fetched again; a move moves exactly
// the message asked for.
struct IdentityCase {
  const char* name;
  std::function<void(FakeMailServer&)> change;
  std::map<std::string, std::vector<std::string>> located;
  std::int64_t fetches;  // UID FETCH commands of the pass after the change
};
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class FolderIdentity : public FolderChanges, public ::testing::WithParamInterface<IdentityCase> {
 protected:
  FolderIdentity() : FolderChanges(true) {}
};

TEST_P(FolderIdentity, AMailboxFollowsItsMailboxIdAcrossNames) {
  const IdentityCase& c = GetParam();
  inbox({.mailbox_id = "M-inbox"});
  server.add({.wire = "Trash", .flags = "\\HasNoChildren \\Trash", .mailbox_id = "M-trash"});
  server.add({.wire = "Work", .messages = {{1, message("work", 1)}, {2, message("work", 2)}}, .mailbox_id = "M-work"});
  server.add({.wire = "Projects",
              .messages = {{1, message("projects", 1)}, {2, message("projects", 2)}, {3, message("projects", 3)}},
              .mailbox_id = "M-projects"});
  sync->sync_all();
  c.change(server);
  const std::size_t before = server.commands().size();
  sync->sync_all();
  EXPECT_EQ(sent(before, "UID FETCH"), c.fetches);
  for (const auto& [name, subjects] : c.located) EXPECT_EQ(located(name), subjects) << name;
  EXPECT_EQ(mailbox_list().size(), c.located.size() + 2);

  expect_move_takes_only("projects 2", c.located);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FolderIdentity,
    ::testing::Values(
        IdentityCase{"DeleteOneRenameTheOtherToItsName",
                     [](FakeMailServer& s) {
                       s.remove("Work");
                       s.change("Projects", [](FakeFolder& f) { f.wire = "Work"; });
                     },
                     {{"Work", {"projects 1", "projects 2", "projects 3"}}},
                     0},
        IdentityCase{"RenameOneAwayAndTheOtherToItsName",
                     [](FakeMailServer& s) {
                       s.change("Work", [](FakeFolder& f) { f.wire = "Old Work"; });
                       s.change("Projects", [](FakeFolder& f) { f.wire = "Work"; });
                     },
                     {{"Work", {"projects 1", "projects 2", "projects 3"}}, {"Old Work", {"work 1", "work 2"}}},
                     0},
        IdentityCase{"Swap",
                     [](FakeMailServer& s) {
                       s.change("Work", [](FakeFolder& f) { f.wire = "Swapping"; });
                       s.change("Projects", [](FakeFolder& f) { f.wire = "Work"; });
                       s.change("Swapping", [](FakeFolder& f) { f.wire = "Projects"; });
                     },
                     {{"Work", {"projects 1", "projects 2", "projects 3"}}, {"Projects", {"work 1", "work 2"}}},
                     0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
