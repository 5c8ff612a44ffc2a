// The adapter's fault handling against a scripted server: what a real server
// will not do on demand.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <functional>
#include <sstream>

#include "remote/imap_archive_client.h"
#include "remote/imap_protocol.h"
#include "support/fake_imap_server.h"
#include "utils/log.h"
#include "utils/tasks.h"

namespace brevant::remote {
namespace {

using test::FakeImapServer;
using test::FakeImapSession;
using test::FakeImapStep;
using Then = FakeImapStep::Then;
using namespace std::chrono_literals;

// The double quotes matter: inside an IMAP quoted string they must be escaped, so a plain copy
// into LOGIN would garble the command. The tests also search logs and errors for this text.
const std::string kPassword = "pa55-\"secret\"";

// A step pairs the start of the command it expects with the reply, in which {tag} stands for that
// command's tag. The capabilities come with the OK, so the scripts need no CAPABILITY command;
// they also decide how a move is carried out.
FakeImapStep login() { return {"LOGIN ", "{tag} OK [CAPABILITY IMAP4rev1 LITERAL+ UIDPLUS MOVE] Logged in\r\n"}; }
FakeImapStep login_caps(const std::string& caps) { return {"LOGIN ", "{tag} OK [CAPABILITY IMAP4rev1 " + caps + "] Logged in\r\n"}; }
// "UIDVALIDITY 7 UIDNEXT 20" as the untagged OK codes of a SELECT answer.
std::string codes(const std::string& items) {
  // Words are read in pairs: "UIDVALIDITY 7 UIDNEXT 20" becomes the two lines "* OK [UIDVALIDITY
  // 7] ok" and "* OK [UIDNEXT 20] ok". A name without a value at the end is dropped.
  std::istringstream in(items);
  std::string out, name, value;
  while (in >> name >> value) out += "* OK [" + name + " " + value + "] ok\r\n";
  return out;
}
// The sync reads: EXAMINE, its state in the answer.
FakeImapStep examine(const std::string& box = "INBOX", const std::string& untagged = "* 500 EXISTS\r\n") {
  // The default of 500 messages matters because fetch_after() drops UIDs listed beyond the message
  // count; it lies above what the small listings need.
  return {"EXAMINE \"" + box + "\"", untagged + "{tag} OK [READ-ONLY] Examine completed\r\n"};
}
// A move writes: SELECT.
FakeImapStep select(const std::string& box = "INBOX", const std::string& untagged = "* 500 EXISTS\r\n") {
  return {"SELECT \"" + box + "\"", untagged + "{tag} OK [READ-WRITE] Select completed\r\n"};
}
FakeImapStep status(const std::string& items, const std::string& box = "INBOX") {
  return {"STATUS \"" + box + "\" (UIDVALIDITY UIDNEXT)", "* STATUS \"" + box + "\" (" + items + ")\r\n{tag} OK done\r\n"};
}
FakeImapStep search(const std::string& criteria, const std::string& uids) {
  return {"UID SEARCH " + criteria, "* SEARCH" + (uids.empty() ? "" : " " + uids) + "\r\n{tag} OK done\r\n"};
}
// Both the size and the literal count are taken from the body, so the item agrees with itself.
// Sequence number and UID are separate parameters, and a test can return a UID that was never
// asked for, as item(4, 99, ...) does.
std::string item(std::int64_t seq, std::int64_t uid, const std::string& body) {
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) +
         " FLAGS (\\Seen) INTERNALDATE \"05-Mar-2024 10:00:00 +0100\" RFC822.SIZE " + std::to_string(body.size()) +
         " BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
}
FakeImapStep fetch(const std::string& uids, const std::string& answers, const std::string& status = "OK") {
  // The whole command is spelled out, so the request must keep BODY.PEEK, which leaves \Seen
  // alone, and this order of items. answers may hold several items or none; status is the tagged
  // result, such as NO or BAD.
  return {"UID FETCH " + uids + " (BODY.PEEK[] UID FLAGS INTERNALDATE RFC822.SIZE)",
          answers + "{tag} " + status + " Fetch completed\r\n"};
}
std::string body(std::int64_t uid) { return "Subject: m" + std::to_string(uid) + "\r\n\r\nbody " + std::to_string(uid) + "\r\n"; }

// The state part of fetch sessions, and of move sessions.
std::vector<FakeImapStep> selected(const std::string& state = "UIDVALIDITY 7 UIDNEXT 20") {
  return {login(), examine("INBOX", "* 500 EXISTS\r\n" + codes(state))};
}
std::vector<FakeImapStep> selected_rw(const std::string& state = "UIDVALIDITY 7 UIDNEXT 20") {
  return {login(), select("INBOX", "* 500 EXISTS\r\n" + codes(state))};
}
std::vector<FakeImapStep> with(std::vector<FakeImapStep> head, std::vector<FakeImapStep> tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct Harness {
  // Members are destroyed in reverse order, so the client goes first, while the server it talks to
  // and the sleeps vector its hook writes to still exist. Keep client declared last.
  explicit Harness(std::vector<FakeImapSession> sessions, const std::function<void(ImapClientOptions&)>& tweak = {})
      : server(std::move(sessions)) {
    ImapClientOptions options;
    options.security = ImapSecurity::plain;
    options.timeouts.connect = 5s;
    options.timeouts.io = 60s;
    options.close_grace = 200ms;
    // Runs before the sleep hook is set, so a tweak may change limits and time-outs but cannot
    // displace the recorder.
    if (tweak) tweak(options);
    options.sleep = [this](std::chrono::milliseconds d, std::stop_token) { sleeps.push_back(d.count()); };
    client = std::make_unique<ImapArchiveClient>(" Alice@Example.TEST ", kPassword, server.host(), server.port(),
                                                 options);
  }
  FakeImapServer server;
  std::vector<std::int64_t> sleeps;
  std::unique_ptr<ImapArchiveClient> client;
};

std::vector<std::int64_t> uids_of(const FetchResult& r) {
  std::vector<std::int64_t> out;
  for (const auto& m : r.messages) out.push_back(m.uid);
  return out;
}

// Runs `act` and answers the error it raised as "Type: message" ("" when none).
std::string error_of(const std::function<void()>& act) {
  // Only Error and its subclasses become text; any other exception escapes to the test framework
  // and fails the test.
  try {
    act();
  } catch (const Error& e) {
    return e.describe();
  }
  return "";
}

// One session is one connection, served in this order, so two sessions describe a first attempt
// and its replay. connections must match the number opened, which catches a replay that should not
// happen as well as one that is missing.
struct FaultCase {
  std::string name;
  std::vector<FakeImapSession> sessions;
  std::function<void(ImapArchiveClient&)> act;
  int connections;
  std::vector<std::string> logged = {};  // texts the log must contain
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FakeServerFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FakeServerFaults, Behaves) {
  const FaultCase& c = GetParam();
  std::ostringstream logs;
  // The sink writes into the local logs stream, so reset_sink() has to run before that stream is
  // gone. The inner scope ends the client and server first, and what they log while closing is
  // still captured.
  log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(logs));
  {
    Harness h(c.sessions);
    c.act(*h.client);
    h.client->close();
    EXPECT_EQ(h.server.connections(), c.connections);
    EXPECT_TRUE(h.server.finished()) << "script not played to the end";
    for (const auto& f : h.server.failures()) ADD_FAILURE() << f;
  }
  log::reset_sink();
  EXPECT_EQ(logs.str().find(kPassword), std::string::npos) << logs.str();
  for (const auto& text : c.logged) EXPECT_NE(logs.str().find(text), std::string::npos) << text << "\n" << logs.str();
}

// Behaves checks that the script was played to its end and that the server noted no failure, so an
// entry also shows what must not be sent, by having no step for it.
const std::vector<FaultCase> kFaults = {
    // A server that leaves UIDVALIDITY out of its SELECT answer is asked by STATUS.
    {"UidValidityMissingTwiceReachesTheCaller",
     {{.steps = with(selected("UIDNEXT 20"), {status("UIDNEXT 20")})},
      {.steps = with(selected("UIDNEXT 20"), {status("UIDNEXT 20")})}},
     [](ImapArchiveClient& c) {
       // One replay on a new connection is allowed for the missing value; after the second miss
       // the caller gets the error.
       EXPECT_EQ(error_of([&] { c.mailbox_state("INBOX"); }),
                 "ConnectionError: 邮箱目录 INBOX 未返回有效 UIDVALIDITY");
     },
     2},
    {"UidValidityZeroIsReplayedOnce",
     {{.steps = with(selected("UIDVALIDITY 0 UIDNEXT 20"), {status("UIDVALIDITY 0 UIDNEXT 20")})},
      {.steps = selected("UIDVALIDITY 0042")}},
     [](ImapArchiveClient& c) { EXPECT_EQ(c.mailbox_state("INBOX"), (RemoteMailboxState{"42", 1})); },
     2},
    {"FetchNotOkTwiceIsAConnectionError",
     {{.steps = with(selected(), {search("ALL", "1 2"), fetch("1,2", "", "NO")})},
      {.steps = with(selected(), {search("ALL", "1 2"), fetch("1,2", item(1, 1, body(1)), "BAD")})}},
     [](ImapArchiveClient& c) {
       // The first connection answers NO, the second BAD. The item sent along with BAD does not
       // count, since the tagged result decides. The text names the first and last UID of the
       // batch.
       EXPECT_EQ(error_of([&] { c.fetch_after("INBOX", 0, 10); }), "ConnectionError: IMAP FETCH UID 1..2 失败");
     },
     2},
    {"FetchWithoutDataIsReplayedAndTheReplayStands",
     {{.steps = with(selected(), {search("ALL", "1 2"), fetch("1,2", "")})},
      {.steps = with(selected(), {search("ALL", "2"), fetch("2", item(1, 2, body(2)))})}},
     [](ImapArchiveClient& c) {
       // The first answer is OK but holds no message for two requested UIDs, so the whole read
       // runs again, search included. The result is that of the replay alone: UID 1 has left the
       // listing and is not reported as requested.
       FetchResult r = c.fetch_after("INBOX", 0, 10);
       EXPECT_EQ(uids_of(r), (std::vector<std::int64_t>{2}));
       EXPECT_EQ(r.requested_uids, (std::vector<std::int64_t>{2}));
     },
     2},
    {"UnreadableSegmentsAreLeftOutAndTheRestStands",
     {{.steps = with(selected(),
                     {search("ALL", "1 2 3 4 5"),
                      fetch("1,2,3,4,5", item(1, 1, body(1)) + "* 2 FETCH (UID 2 FLAGS () BODY[] NIL)\r\n" +
                                             "* 3 FETCH (FLAGS () BODY[] \"\")\r\n" + item(4, 99, body(99)) +
                                             "* 4 FETCH (UID 4 FLAGS (\\Seen))\r\n" +
                                             "* 5 FETCH (FLAGS (\\Answered) BODY[] \"Subject: q\" UID 5)\r\n")})}},
     [](ImapArchiveClient& c) {
       // Of the five requested, 1 and 5 are readable. UID 2 has NIL for a body, the next item
       // names no UID, 99 was not requested, and 4 comes with flags alone. requested_uids still
       // lists all five, so a caller can tell what it asked for from what it got.
       FetchResult r = c.fetch_after("INBOX", 0, 10);
       EXPECT_EQ(uids_of(r), (std::vector<std::int64_t>{1, 5}));
       EXPECT_EQ(r.requested_uids, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
       EXPECT_EQ(r.messages[0].raw.view(), body(1));
       EXPECT_EQ(r.messages[0].flags, (std::vector<std::string>{"\\Seen"}));
       EXPECT_EQ(r.messages[0].size, static_cast<std::int64_t>(body(1).size()));
       ASSERT_TRUE(r.messages[0].internal_date);
       EXPECT_EQ(format_iso(r.messages[0].internal_date->utc), "2024-03-05T09:00:00+00:00");
       EXPECT_EQ(r.messages[1].raw.view(), "Subject: q");  // quoted BODY[], items after it
       EXPECT_EQ(r.messages[1].flags, (std::vector<std::string>{"\\Answered"}));
       EXPECT_FALSE(r.messages[1].size.has_value());
       EXPECT_FALSE(r.messages[1].internal_date.has_value());
     },
     1,
     {"IMAP FETCH 批次中单封解析失败，已跳过: IMAP FETCH UID 2 未返回原始邮件",
      "IMAP FETCH 批次中单封解析失败，已跳过: FETCH 响应缺少有效的 UID",
      "IMAP FETCH 批次中单封解析失败，已跳过: UID 99 不在本批请求中"}},
    {"OutOfOrderAndDuplicateUidsComeBackAscendingFirstWins",
     {{.steps = with(selected(), {search("ALL", "9 5 3 3 1 12"),
                                  fetch("3,5,9", item(3, 9, body(9)) + item(1, 3, body(3)) +
                                                     item(1, 3, "Subject: second copy\r\n\r\n") + item(2, 5, body(5)))})}},
     [](ImapArchiveClient& c) {
       // Above cursor 2 the listing 9 5 3 3 1 12 leaves 3, 5, 9 and 12 once sorted and freed of
       // the repeat; the limit of 3 keeps the lowest three, so 12 waits for a later call. Of the
       // two answers for UID 3 the first is kept.
       FetchResult r = c.fetch_after("INBOX", 2, 3);
       EXPECT_EQ(uids_of(r), (std::vector<std::int64_t>{3, 5, 9}));
       EXPECT_EQ(r.messages[0].raw.view(), body(3));
     },
     1},
    {"UidAtOrAboveUidNextIsLeftOutAndNeverRequested",
     {{.steps = with(selected("UIDVALIDITY 7 UIDNEXT 4"),
                     {search("ALL", "1 2 3 4 4294967295"),
                      fetch("1,2,3", item(1, 1, body(1)) + item(2, 2, body(2)) + item(3, 3, body(3)))})}},
     [](ImapArchiveClient& c) {
       // UIDNEXT 4 means that UIDs stop at 3, so 4 and 4294967295 are struck from the listing
       // before the FETCH is built.
       FetchResult r = c.fetch_after("INBOX", 0, 10);
       EXPECT_EQ(r.requested_uids, (std::vector<std::int64_t>{1, 2, 3}));
       EXPECT_EQ(uids_of(r), (std::vector<std::int64_t>{1, 2, 3}));
     },
     1,
     {"返回了不存在的 UID 4294967295（UIDNEXT 4）"}},
    // SELECT's [UIDNEXT n] tells that a listed UID cannot exist: passing it
    // would skip all later mail.
    {"UidNextFromTheSelectAnswer",
     {{.steps = {login(), examine("INBOX", "* 3 EXISTS\r\n" + codes("UIDVALIDITY 7 UIDNEXT 4")),
                 search("ALL", "1 2 3 4294967295"),
                 fetch("1,2,3", item(1, 1, body(1)) + item(2, 2, body(2)) + item(3, 3, body(3)))}}},
     [](ImapArchiveClient& c) {
       FetchResult r = c.fetch_after("INBOX", 0, 10);
       EXPECT_EQ(r.state, (RemoteMailboxState{"7", 4}));
       EXPECT_EQ(r.requested_uids, (std::vector<std::int64_t>{1, 2, 3}));
     },
     1,
     {"返回了不存在的 UID 4294967295（UIDNEXT 4）"}},
    // Asked by STATUS, which may answer from a cache that lags behind the
    // SELECT: the higher UIDNEXT counts.
    {"StatusLaggingBehindSelectDoesNotHideNewMail",
     {{.steps = {login(), examine("INBOX", "* 5 EXISTS\r\n* OK [UIDNEXT 6] Predicted next UID\r\n"),
                 status("UIDVALIDITY 7 UIDNEXT 4"), search("ALL", "3 4 5"),
                 fetch("3,4,5", item(3, 3, body(3)) + item(4, 4, body(4)) + item(5, 5, body(5)))}}},
     [](ImapArchiveClient& c) {
       // STATUS supplies the UIDVALIDITY the EXAMINE left out, but its UIDNEXT 4 is lower than the
       // 6 already seen. Taking 4 would strike UIDs 4 and 5 as impossible, so the state must carry
       // 6.
       FetchResult r = c.fetch_after("INBOX", 2, 10);
       EXPECT_EQ(r.state, (RemoteMailboxState{"7", 6}));
       EXPECT_EQ(uids_of(r), (std::vector<std::int64_t>{3, 4, 5}));
     },
     1},
    {"UidsBeyondTheMessageCountAreLeftOut",
     {{.steps = {login(), examine("INBOX", "* 3 EXISTS\r\n" + codes("UIDVALIDITY 7")),
                 search("ALL", "1 2 3 4294967295"),
                 fetch("1,2,3", item(1, 1, body(1)) + item(2, 2, body(2)) + item(3, 3, body(3)))}}},
     [](ImapArchiveClient& c) {
       // No UIDNEXT was given, and the state carries 1 for that, which must not serve as an upper
       // bound. The message count does instead: three messages can have three UIDs, so the lowest
       // three of the four listed are requested.
       FetchResult r = c.fetch_after("INBOX", 0, 10);
       EXPECT_EQ(r.state, (RemoteMailboxState{"7", 1}));
       EXPECT_EQ(r.requested_uids, (std::vector<std::int64_t>{1, 2, 3}));
     },
     1,
     {"列出 4 个 UID，多于邮箱中的 3 封邮件"}},
    {"MailArrivingDuringTheSearchCounts",
     {{.steps = {login(), examine("INBOX", "* 3 EXISTS\r\n" + codes("UIDVALIDITY 7")),
                 {"UID SEARCH ALL", "* 4 EXISTS\r\n* SEARCH 1 2 3 4\r\n{tag} OK done\r\n"},
                 fetch("1,2,3,4", item(1, 1, body(1)) + item(4, 4, body(4)))}}},
     [](ImapArchiveClient& c) {
       // The EXISTS inside the search answer raises the count from 3 to 4, so four UIDs are
       // plausible and none is dropped. The FETCH brings only 1 and 4, and such a partial answer
       // is not replayed.
       EXPECT_EQ(c.fetch_after("INBOX", 0, 10).requested_uids, (std::vector<std::int64_t>{1, 2, 3, 4}));
     },
     1},
    {"InternalDateAfterTheLiteralIsNotRead",
     {{.steps = with(selected(), {search("ALL", "1 2"),
                                  fetch("1,2", "* 1 FETCH (UID 1 BODY[] {" + std::to_string(body(1).size()) + "}\r\n" +
                                                   body(1) + " INTERNALDATE \"05-Mar-2024 10:00:00 +0100\")\r\n" +
                                                   item(2, 2, body(2)))})}},
     [](ImapArchiveClient& c) {
       // Message 1 has its date behind the body literal and comes back without one; message 2 has
       // it in front and keeps it. A missing date does not cost the message itself.
       FetchResult r = c.fetch_after("INBOX", 0, 10);
       ASSERT_EQ(uids_of(r), (std::vector<std::int64_t>{1, 2}));
       EXPECT_FALSE(r.messages[0].internal_date.has_value());
       EXPECT_TRUE(r.messages[1].internal_date.has_value());
     },
     1},
    {"ClaimedLiteralBeyondTheLimitDropsTheConnectionAndIsReplayedOnce",
     {{.steps = with(selected(), {search("ALL", "1"),
                                  {"UID FETCH 1 ", "* 1 FETCH (UID 1 BODY[] {4294967295}\r\n" + std::string(150, 'x')}})},
      {.steps = with(selected(), {search("ALL", "1"),
                                  {"UID FETCH 1 ", "* 1 FETCH (UID 1 BODY[] {999999999999999999}\r\n"}})}},
     [](ImapArchiveClient& c) {
       // The announced size alone triggers the error, before such a body is read. The limit in the
       // text is 150 MiB for a message plus a 16 MiB margin, 174063616 bytes. The first
       // connection's error goes to the log, the second one's to the caller.
       EXPECT_EQ(error_of([&] { c.fetch_after("INBOX", 0, 10); }),
                 "ImapProtocolError: IMAP 响应中的字面量过大（999999999999999999 字节，上限 " +
                     std::to_string((std::size_t{150} << 20) + (std::size_t{16} << 20)) + "）");
       EXPECT_FALSE(c.connected());
     },
     2,
     {"IMAP FETCH 传输中断，重新连接后重试一次: IMAP 响应中的字面量过大（4294967295 字节"}},
    {"HighestUidBelowTheCursorGivesNothing",
     {{.steps = with(selected(), {search("UID 11:* SINCE 05-Mar-2024", "7")})}},
     [](ImapArchiveClient& c) {
       using namespace std::chrono;
       // Cursor 10 is searched as 11:*. IMAP reads that range either way round, so a mailbox whose
       // highest UID is 7 answers 7; it lies below the cursor and must be dropped without a FETCH.
       FetchResult r = c.fetch_after("INBOX", 10, 50, year_month_day(year(2024), March, day(5)));
       EXPECT_TRUE(r.messages.empty());
       EXPECT_TRUE(r.requested_uids.empty());
       EXPECT_EQ(r.state, (RemoteMailboxState{"7", 20}));
     },
     1},
    // UIDNEXT at the cursor: nothing new can exist, nothing is searched.
    {"NothingAboveTheCursorBelowUidNextIsNotSearched",
     {{.steps = selected("UIDVALIDITY 7 UIDNEXT 11")}},
     [](ImapArchiveClient& c) {
       // The script has one EXAMINE for both calls: the fetch goes on with the selection that
       // mailbox_state() has just made. With cursor 10 the next possible UID is 11, which UIDNEXT
       // says is not given out yet.
       EXPECT_EQ(c.mailbox_state("INBOX"), (RemoteMailboxState{"7", 11}));
       EXPECT_TRUE(c.fetch_after("INBOX", 10, 50).requested_uids.empty());
     },
     1},
    {"ByeInTheMiddleOfAReadIsReplayed",
     {{.steps = {login(), {"LIST", "* LIST () \"/\" INBOX\r\n* BYE shutting down\r\n", Then::drop}}},
      {.steps = {login(), {"LIST \"\" \"*\"", "* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
                                            "* LIST (\\Noselect) \"/\" {6}\r\nParent\r\n"
                                            "* LIST () \"/\" Parent/&XfJT0ZAB-\r\n{tag} OK done\r\n"}}}},
     [](ImapArchiveClient& c) {
       // INBOX was already listed when the first connection said BYE. Exactly three entries show
       // that this partial list was thrown away and the replay read from scratch.
       auto boxes = c.discover_mailboxes();
       ASSERT_EQ(boxes.size(), 3u);
       EXPECT_EQ(boxes[0], (RemoteMailboxInfo{"INBOX", "inbox", "/", true, {}, "INBOX"}));
       EXPECT_EQ(boxes[1], (RemoteMailboxInfo{"Parent", "other", "/", false, {}, "Parent"}));
       // Below the top of the personal namespace: no role by its name.
       EXPECT_EQ(boxes[2], (RemoteMailboxInfo{"Parent/已发送", "other", "/", true, {}, "Parent/&XfJT0ZAB-"}));
     },
     2},
    // The Sent folder was the one the sync examined last: its read-only
    // selection ends before the APPEND (a server refuses an APPEND there),
    // by UNSELECT where offered, else by CLOSE.
    {"AppendNeverGoesIntoAReadOnlySelectionOfItsMailbox",
     {{.steps = {login_caps("UIDPLUS UNSELECT"), examine("Sent", codes("UIDVALIDITY 7 UIDNEXT 3")),
                 {"UNSELECT", "{tag} OK Unselect completed\r\n"},
                 {"APPEND \"Sent\" (\\Seen) \"05-Mar-2024 10:00:00 +0000\" {7}\r\nmessage", "{tag} OK done\r\n"},
                 examine("Sent", codes("UIDVALIDITY 7 UIDNEXT 4"))}},
      {.steps = {login(), examine("Sent", codes("UIDVALIDITY 7 UIDNEXT 4")), {"CLOSE", "{tag} OK Close completed\r\n"},
                 {"APPEND \"Sent\" (\\Seen) \"05-Mar-2024 10:00:00 +0000\" {7}\r\nmessage", "{tag} OK done\r\n"}}}},
     [](ImapArchiveClient& c) {
       using namespace std::chrono;
       const auto date = sys_days(year_month_day(year(2024), March, day(5))) + hours(10);
       c.mailbox_state("Sent");
       c.append_sent("Sent", Bytes(std::string("message")), date);
       // The selection is gone: the next read examines afresh.
       EXPECT_EQ(c.mailbox_state("Sent").uid_next, 4);
       // The second round needs a server without UNSELECT, so the session is ended here and the
       // next login announces other capabilities; the client must choose CLOSE from those.
       c.close();
       c.mailbox_state("Sent");
       c.append_sent("Sent", Bytes(std::string("message")), date);
     },
     2},
    {"DroppedConnectionAfterAppendIsNeverReplayed",
     {{.steps = {login(), {"APPEND \"Sent\" (\\Seen) \"05-Mar-2024 10:00:00 +0000\" {7}\r\nmessage", "", Then::drop}}}},
     [](ImapArchiveClient& c) {
       using namespace std::chrono;
       std::string e = error_of([&] {
         c.append_sent("Sent", Bytes(std::string("message")), sys_days(year_month_day(year(2024), March, day(5))) + hours(10));
       });
       // The message had been sent in full when the connection broke, so whether it was stored is
       // unknown. A replay could store it twice; the caller gets the error, and the expected count
       // of one connection catches a second attempt.
       EXPECT_EQ(e.rfind("StreamClosedError: ", 0), 0u) << e;
       EXPECT_FALSE(c.connected());
     },
     1},
    {"ByeDuringMoveIsNeverReplayed",
     {{.steps = with(selected_rw(), {search("UID 4", "4"), {"UID MOVE 4 \"Trash\"", "* BYE going away\r\n", Then::drop}})}},
     [](ImapArchiveClient& c) {
       EXPECT_EQ(error_of([&] { c.move_message("INBOX", "7", 4, "Trash"); }), "ImapAbortError: IMAP 服务器断开连接: going away");
     },
     1},
    {"RefusedLoginIsNotRetried",
     {{.steps = {{"LOGIN \"alice@example.test\" ", "{tag} NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"}}}},
     [](ImapArchiveClient& c) {
       // A NO is the server's decision and not a broken connection, so unlike a dropped login it
       // is neither retried nor wrapped as a connection failure.
       EXPECT_EQ(error_of([&] { c.list_uids("INBOX"); }),
                 "ImapError: IMAP LOGIN 失败: NO [AUTHENTICATIONFAILED] Authentication failed.");
     },
     1},
    {"MoveRefusedWhenUidValidityChanged",
     {{.steps = selected_rw("UIDVALIDITY 8 UIDNEXT 20")}},
     [](ImapArchiveClient& c) {
       // The check comes straight after SELECT: with another UIDVALIDITY, UID 4 may be a different
       // message, so neither a search nor a move is sent.
       EXPECT_EQ(error_of([&] { c.move_message("INBOX", "7", 4, "Trash"); }),
                 "RemotePreconditionError: INBOX UIDVALIDITY 已从 7 变为 8");
     },
     1},
    {"MoveOfAnAbsentUidIsAFailedPrecondition",
     {{.steps = with(selected_rw(), {search("UID 4", "")})}},
     [](ImapArchiveClient& c) {
       // A server may answer OK to a MOVE of a UID that is gone, so the client searches for it
       // first and stops on an empty answer.
       EXPECT_EQ(error_of([&] { c.move_message("INBOX", "7", 4, "Trash"); }),
                 "RemotePreconditionError: INBOX 中已不存在 UID 4");
     },
     1},
    {"MoveConfirmedByCopyUid",
     {{.steps = with(selected_rw(), {search("UID 4", "4"),
                                  {"UID MOVE 4 \"Trash\"", "* OK [COPYUID 99 4 17] Moved\r\n* 1 EXPUNGE\r\n{tag} OK Done\r\n"}})}},
     [](ImapArchiveClient& c) { EXPECT_EQ(error_of([&] { c.move_message("INBOX", "7", 4, "Trash"); }), ""); },
     1},
    {"MoveWithoutCopyUidIsUnconfirmed",
     {{.steps = with(selected_rw(), {search("UID 4", "4"), {"UID MOVE 4 \"Trash\"", "{tag} OK Done\r\n"}})}},
     [](ImapArchiveClient& c) {
       // A tagged OK without COPYUID proves nothing about UID 4, so the client reports the outcome
       // as unknown instead of success.
       EXPECT_EQ(error_of([&] { c.move_message("INBOX", "7", 4, "Trash"); }),
                 "ImapError: IMAP UID MOVE 未确认移动 UID 4，结果未知");
     },
     1},
    {"WithoutMoveCopyStoreAndUidExpunge",
     {{.steps = {login_caps("UIDPLUS"), select("INBOX", codes("UIDVALIDITY 7")), search("UID 4", "4"),
                 {"UID COPY 4 \"Trash\"", "{tag} OK [COPYUID 99 4 17] Done\r\n"},
                 {"UID STORE 4 +FLAGS.SILENT (\\Deleted)", "{tag} OK Done\r\n"},
                 {"UID EXPUNGE 4", "* 1 EXPUNGE\r\n{tag} OK Done\r\n"}}}},
     [](ImapArchiveClient& c) { c.move_message("INBOX", "7", 4, "Trash"); },
     1},
    {"WithoutMoveOrUidplusNothingIsTouched",
     {{.steps = {login_caps("IDLE"), select("INBOX", codes("UIDVALIDITY 7"))}}},
     [](ImapArchiveClient& c) {
       // Without UIDPLUS there is no UID EXPUNGE, and a plain EXPUNGE would also remove whatever
       // else is marked \Deleted in the mailbox. So the client stops before any COPY.
       EXPECT_EQ(error_of([&] { c.move_message("INBOX", "7", 4, "Trash"); }),
                 "RemotePreconditionError: IMAP 服务器既不支持 MOVE 也不支持 UIDPLUS，无法安全移动 INBOX 中的 UID 4");
     },
     1},
    // Listed first, so that a server spelling the name otherwise is answered in its own spelling.
    {"NonAsciiMailboxNamesAreSentEncoded",
     {{.steps = {login(), {"LIST \"\" \"*\"", "* LIST () \"/\" Parent/&XfJT0ZAB-\r\n{tag} OK done\r\n"},
                 examine("Parent/&XfJT0ZAB-", codes("UIDVALIDITY 7")), search("ALL", "3 1 2"),
                 examine("Parent/&XfJT0ZAB-", codes("UIDVALIDITY 7"))}}},
     [](ImapArchiveClient& c) {
       // The caller's name is looked up in the listing, and the EXAMINE uses the spelling found
       // there.
       EXPECT_EQ(c.list_uids("Parent/已发送"), (std::set<std::int64_t>{1, 2, 3}));
       EXPECT_EQ(c.mailbox_state("Parent/已发送").uid_validity, "7");  // the listing is kept
     },
     1},
    // Names that read as one text are two mailboxes: the regular spelling
    // keeps the text, the others are told apart by their bytes, and each is
    // selected by exactly the bytes listed.
    {"NamesNotInModifiedUtf7AreSentBackAsListed",
     {{.steps = {login(),
                 {"LIST \"\" \"*\"", "* LIST () \"/\" {4}\r\nCaf\xe9\r\n* LIST () \"/\" &Jjo\r\n"
                                       "* LIST () \"/\" &AGEAYgBj-\r\n* LIST () \"/\" {7}\r\nGr\xc3\xbc\xc3\x9f" "e\r\n"
                                       "* LIST () \"/\" {5}\r\nCaf\xc3\xa9\r\n* LIST () \"/\" Caf&AOk-\r\n{tag} OK done\r\n"},
                 {"EXAMINE {4}\r\nCaf\xe9", codes("UIDVALIDITY 1") + "{tag} OK done\r\n"}, search("ALL", "1"),
                 examine("&Jjo", codes("UIDVALIDITY 2")), search("ALL", "2"),
                 examine("&AGEAYgBj-", codes("UIDVALIDITY 3")), search("ALL", "3"),
                 {"EXAMINE {7}\r\nGr\xc3\xbc\xc3\x9f" "e", codes("UIDVALIDITY 4") + "{tag} OK done\r\n"}, search("ALL", "4"),
                 {"EXAMINE {5}\r\nCaf\xc3\xa9", codes("UIDVALIDITY 5") + "{tag} OK done\r\n"}, search("ALL", "5"),
                 examine("Caf&AOk-", codes("UIDVALIDITY 6")), search("ALL", "6")}}},
     [](ImapArchiveClient& c) {
       // names holds the readable form, wires the bytes the server listed. Three folders read as
       // Café: the one spelled in modified UTF-7 keeps the bare name and the other two get their
       // bytes appended. Grüße has no rival and stays as it is, although it was listed in raw
       // UTF-8.
       std::vector<std::string> names, wires;
       for (const auto& box : c.discover_mailboxes()) {
         names.push_back(box.name);
         wires.push_back(box.wire);
       }
       const std::vector<std::string> expected = {"Café [Caf\\xE9]", "&Jjo",  "&AGEAYgBj-", "Grüße",
                                                  "Café [Caf\\xC3\\xA9]", "Café"};
       // The order counts: the script gives the i-th listed folder the single UID i + 1, so the
       // loop below can tell from the UID which folder was really selected.
       ASSERT_EQ(names, expected);
       // Named by its listed bytes: "Café" as bytes is the raw UTF-8 folder.
       for (std::size_t i = 0; i < names.size(); ++i)
         EXPECT_EQ(c.list_uids(wires[i]), (std::set<std::int64_t>{static_cast<std::int64_t>(i) + 1})) << names[i];
     },
     1},
    // Asked by STATUS (the SELECT answer left UIDVALIDITY out): another
    // mailbox's STATUS in the answer is not this one's.
    {"OnlyTheStatusOfTheSelectedMailboxCounts",
     {{.steps = {login(), examine(),
                 {"STATUS \"INBOX\"", "* STATUS \"Other\" (UIDVALIDITY 99 UIDNEXT 1000000)\r\n"
                                      "* STATUS inbox (UIDVALIDITY 7 UIDNEXT 20)\r\n{tag} OK done\r\n"},
                 examine("Lists"),
                 {"STATUS \"Lists\"", "* STATUS \"Other\" (UIDVALIDITY 99 UIDNEXT 1000000)\r\n{tag} OK done\r\n"}}},
      {.steps = {login(), examine("Lists"),
                 {"STATUS \"Lists\"", "* STATUS \"Other\" (UIDVALIDITY 99 UIDNEXT 1000000)\r\n{tag} OK done\r\n"}}}},
     [](ImapArchiveClient& c) {
       // INBOX is case-insensitive in IMAP, so the line for inbox belongs to it, while the numbers
       // for Other do not.
       EXPECT_EQ(c.mailbox_state("INBOX"), (RemoteMailboxState{"7", 20}));
       EXPECT_EQ(error_of([&] { c.mailbox_state("Lists"); }), "ConnectionError: 邮箱目录 Lists 未返回有效 UIDVALIDITY");
     },
     2},
};

// The case name becomes part of the test name, so each must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, FakeServerFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return info.param.name; });

TEST(FakeServer, LoginDroppedEveryTimeBacksOffThenGivesUp) {
  FakeImapSession dropped{.steps = {{"LOGIN ", "", Then::drop}}};
  Harness h({dropped, dropped, dropped, dropped});
  std::string e = error_of([&] { h.client->discover_mailboxes(); });
  EXPECT_EQ(e.rfind("ConnectionError: IMAP 连接失败（已重试 4 次）: ", 0), 0u) << e;
  EXPECT_EQ(e.find(kPassword), std::string::npos);
  // Four attempts have three waits between them, growing by two seconds each. The hook only
  // records them, so the test does not take twelve seconds.
  EXPECT_EQ(h.sleeps, (std::vector<std::int64_t>{2000, 4000, 6000}));
  EXPECT_EQ(h.server.connections(), 4);
  // The account address is trimmed and lower-cased, and is the login name.
  EXPECT_EQ(h.client->account_email(), "alice@example.test");
  EXPECT_EQ(h.server.commands().front().rfind("LOGIN \"alice@example.test\" ", 0), 0u);
}

TEST(FakeServer, BadArgumentsFailBeforeAnyTraffic) {
  // With no sessions scripted, the errors must come from the arguments alone; the connection count
  // at the end confirms it.
  Harness h({});
  EXPECT_EQ(error_of([&] { h.client->fetch_after("INBOX", -1, 5); }), "ValueError: after_uid 不能为负数");
  EXPECT_EQ(error_of([&] { h.client->fetch_after("INBOX", 0, 0); }), "ValueError: limit 必须为正整数");
  EXPECT_EQ(error_of([&] { h.client->move_message("INBOX", "7", 0, "Trash"); }), "ValueError: IMAP UID 必须为正整数");
  EXPECT_EQ(h.server.connections(), 0);
}

TEST(FakeServer, PlainLoginOnlyToThisMachine) {
  ImapClientOptions options;
  options.security = ImapSecurity::plain;
  options.sleep = [](std::chrono::milliseconds, std::stop_token) { ADD_FAILURE() << "no retry expected"; };
  // Names that merely look local are not resolved to find out.
  for (std::string host : {"imap.example.test", "127.example.invalid", "127.0.0.1.example.invalid"}) {
    // 127.example.invalid and 127.0.0.1.example.invalid begin like loopback addresses, so a
    // comparison by prefix would let the password out in plain text.
    ImapArchiveClient client("a@example.test", kPassword, host, 143, options);
    EXPECT_EQ(error_of([&] { client.list_uids("INBOX"); }), "ImapError: IMAP 明文连接只允许用于本机地址: " + host);
  }
}

TEST(FakeServer, OverlongLinesAndEndlessUntaggedDataDropTheConnection) {
  std::string endless;
  for (int i = 0; i < 400000; ++i) endless += "* OK x\r\n";
  // Two different limits are hit. The first session sends one line longer than kLine; the second
  // sends 400000 lines of eight bytes, each short, which only a cap on the whole answer can stop.
  // The caller sees the second error.
  Harness h({{.steps = {login(), {"EXAMINE", "* OK " + std::string(imap::ReadLimits::kLine + 1000, 'x')}}},
             {.steps = {login(), {"EXAMINE", endless}}}});
  std::string e = error_of([&] { h.client->mailbox_state("INBOX"); });
  EXPECT_EQ(e, "ImapProtocolError: IMAP EXAMINE 的未标记响应超过上限");
  EXPECT_EQ(h.server.connections(), 2);
  EXPECT_FALSE(h.client->connected());
}

TEST(FakeServer, StalledServerFailsOnceWithoutReplayOrEndlessReconnects) {
  // Silent after the command: one inactivity time-out, no replay.
  Harness stalled({{.steps = with(selected(), {{"UID SEARCH", "", Then::stall}})}},
                  [](ImapClientOptions& o) { o.timeouts.io = 300ms; });
  // Unlike a broken connection, a time-out during a command is not replayed; a replay would double
  // the wait against a server that may stay silent.
  std::string e = error_of([&] { stalled.client->fetch_after("INBOX", 0, 5); });
  EXPECT_EQ(e.rfind("TimeoutError: ", 0), 0u) << e;
  EXPECT_EQ(stalled.server.connections(), 1);

  // Silent at login: attempts stop once the connect budget is spent, not
  // after four time-outs and every back-off.
  FakeImapSession silent_login{.steps = {{"LOGIN ", "", Then::stall}}};
  Harness at_login({silent_login, silent_login, silent_login, silent_login}, [](ImapClientOptions& o) {
    o.timeouts.io = 60s;
    // Less than the io time-out of 60 s, so it alone can end the first login, and nothing is then
    // left of it for a wait or another attempt.
    o.connect_budget = 500ms;
  });
  e = error_of([&] { at_login.client->list_uids("INBOX"); });
  EXPECT_EQ(e.rfind("ConnectionError: IMAP 连接失败（已重试 1 次）: ", 0), 0u) << e;
  EXPECT_EQ(at_login.server.connections(), 1);
  EXPECT_TRUE(at_login.sleeps.empty());
}

TEST(FakeServer, StartTlsRefusesPlaintextInjectedBeforeTheHandshake) {
  // The second line follows the OK in plain text, before any TLS bytes. Kept in the read buffer it
  // would later pass for an answer given under TLS, so the client has to drop the connection.
  FakeImapSession injected{.greeting = "* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n",
                           .steps = {{"STARTTLS", "{tag} OK Begin TLS\r\n* OK [CAPABILITY IMAP4rev1 LOGIN] injected\r\n",
                                      Then::drop}}};
  FakeImapSession no_starttls{.greeting = "* OK [CAPABILITY IMAP4rev1] ready\r\n"};
  FakeImapServer server({injected, no_starttls});
  ImapClientOptions options;
  options.security = ImapSecurity::starttls;
  options.sleep = [](std::chrono::milliseconds, std::stop_token) {};
  std::ostringstream logs;
  log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(logs));
  ImapArchiveClient client("a@example.test", kPassword, server.host(), server.port(), options);
  // The first attempt fails on the injected bytes (a transport error, so it
  // tries again); the second server lacks STARTTLS, which is refused at once.
  std::string e = error_of([&] { client.list_uids("INBOX"); });
  log::reset_sink();
  EXPECT_EQ(e, "ImapError: IMAP 服务器不支持 STARTTLS");
  EXPECT_NE(logs.str().find("TLS 升级前收到了多余的明文数据，已拒绝"), std::string::npos) << logs.str();
  EXPECT_EQ(server.connections(), 2);
  // Neither session reached encryption, so no LOGIN, and with it no password, may have been sent.
  for (const auto& c : server.commands()) EXPECT_EQ(c.rfind("LOGIN", 0), std::string::npos) << c;
}

TEST(FakeServer, FetchGoesInChunksOfOneHundred) {
  std::string all;
  for (int i = 1; i <= 260; ++i) all += (i > 1 ? " " : "") + std::to_string(i);
  auto chunk = [](int from, int to) {
    std::string uids, answers;
    for (int i = from; i <= to; ++i) {
      uids += (i > from ? "," : "") + std::to_string(i);
      answers += item(i, i, body(i));
    }
    return fetch(uids, answers);
  };
  Harness h({{.steps = with(selected("UIDVALIDITY 7 UIDNEXT 261"),
                            {search("ALL", all), chunk(1, 100), chunk(101, 200), chunk(201, 250)})}});
  FetchResult r = h.client->fetch_after("INBOX", 0, 250);
  ASSERT_EQ(r.messages.size(), 250u);
  EXPECT_EQ(r.messages.back().uid, 250);
  // Index 120 is UID 121, which lies in the second chunk, so this shows the chunks joined in
  // order.
  EXPECT_EQ(r.messages[120].raw.view(), body(121));
  int fetches = 0;
  for (const auto& c : h.server.commands()) fetches += c.rfind("UID FETCH", 0) == 0;
  EXPECT_EQ(fetches, 3);
  EXPECT_TRUE(h.server.failures().empty());
}

TEST(FakeServer, ConnectionIsSharedAcrossOperations) {
  // list_uids() leaves INBOX selected, yet mailbox_state() examines again: it has to report the
  // current state, not the one seen at the last selection.
  Harness h({{.steps = {login(), examine("INBOX", codes("UIDVALIDITY 7")), search("ALL", "1"),
                        examine("INBOX", codes("UIDVALIDITY 7"))}}});
  EXPECT_EQ(h.client->list_uids("INBOX"), (std::set<std::int64_t>{1}));
  EXPECT_EQ(h.client->mailbox_state("INBOX").uid_validity, "7");
  EXPECT_EQ(h.server.connections(), 1);
  EXPECT_TRUE(h.server.failures().empty());
}

TEST(FakeServer, CloseCutsAStalledOperationWithoutReplay) {
  Harness h({{.steps = with(selected(), {{"UID SEARCH", "", Then::stall}})}});
  // The call runs on a worker because it blocks. Waiting for finished() makes sure that the search
  // has reached the server, so that close() meets an operation under way and not one still
  // connecting.
  auto pending = tasks::WorkerPool::shared().submit([&] { return error_of([&] { h.client->fetch_after("INBOX", 0, 5); }); });
  while (!h.server.finished()) std::this_thread::sleep_for(5ms);
  h.client->close();
  std::string e = pending.get();
  EXPECT_EQ(e, "StreamClosedError: 连接已被关闭");
  EXPECT_EQ(h.server.connections(), 1);
  EXPECT_FALSE(h.client->connected());
}

TEST(FakeServer, StopRequestCancelsAStalledOperation) {
  Harness h({{.steps = with(selected(), {{"UID SEARCH", "", Then::stall}})}});
  std::stop_source stop;
  auto pending = tasks::WorkerPool::shared().submit([&] {
    try {
      // Only CancelledError gives true. A normal return gives false, and another exception comes
      // out of get(), so each wrong ending fails the test.
      h.client->fetch_after("INBOX", 0, 5, std::nullopt, stop.get_token());
    } catch (const CancelledError&) {
      return true;
    }
    return false;
  });
  while (!h.server.finished()) std::this_thread::sleep_for(5ms);
  stop.request_stop();
  EXPECT_TRUE(pending.get());
  EXPECT_FALSE(h.client->connected());
  EXPECT_EQ(h.server.connections(), 1);
}

// Short budgets stand for the real ones: what is tested is that a server
// sending a byte now and then is cut at all, not after how long. Every
// command gets a second, ample for a loopback round trip on a loaded machine;
// the trickled replies would take a minute.
void short_budgets(ImapClientOptions& o) {
  // A byte every few milliseconds restarts an inactivity time-out, so this one can stay long: the
  // budgets below have to do the cutting.
  o.timeouts.io = 60s;
  o.command_budget = 1s;
  // Arriving bytes extend the budget according to this rate; set this high, a trickle earns almost
  // nothing.
  o.min_transfer_rate = 1u << 20;
  o.logout_budget = 200ms;
}

TEST(FakeServer, TricklingServerIsCutAtTheCommandBudgetWithoutReplay) {
  std::string uids;
  for (int i = 1; i <= 2000; ++i) uids += (i > 1 ? " " : "") + std::to_string(i);
  // Longer than one piece of a literal: only the bytes that arrived earn time.
  const std::string literal(200000, 'x');
  struct Case {
    const char* name;
    std::vector<FakeImapStep> steps;
  } cases[] = {
      {"search line", {{"UID SEARCH", "* SEARCH " + uids + "\r\n{tag} OK done\r\n", Then::keep, 5ms}}},
      {"message literal",
       {search("ALL", "1"),
        {"UID FETCH 1 ", "* 1 FETCH (UID 1 BODY[] {" + std::to_string(literal.size()) + "}\r\n" + literal + ")\r\n",
         Then::keep, 5ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FakeImapStep> steps = with(selected(), c.steps);
    // Trickling its goodbye too: the failed operation still ends.
    steps.push_back({"LOGOUT", "* BYE " + std::string(5000, 'z') + "\r\n{tag} OK bye\r\n", Then::keep, 5ms});
    Harness h({{.steps = steps}}, short_budgets);
    std::string e = error_of([&] { h.client->fetch_after("INBOX", 0, 5); });
    EXPECT_EQ(e.rfind("TimeoutError: ", 0), 0u) << e;
    EXPECT_EQ(h.server.connections(), 1);
    EXPECT_FALSE(h.client->connected());
  }
}

TEST(FakeServer, CloseEndsThoughTheServerTricklesItsGoodbye) {
  Harness h({{.steps = {login(), examine("INBOX", codes("UIDVALIDITY 7")), search("ALL", "1 2"),
                        {"LOGOUT", "* BYE " + std::string(100000, 'z') + "\r\n{tag} OK bye\r\n", Then::keep, 5ms}}}},
            short_budgets);
  EXPECT_EQ(h.client->list_uids("INBOX"), (std::set<std::int64_t>{1, 2}));
  h.client->close();  // would take minutes at the server's pace
  EXPECT_FALSE(h.client->connected());
  EXPECT_TRUE(h.server.finished());
}

TEST(FakeServer, ResponseStructureIsCountedAgainstTheCapAsItGrows) {
  // Empty lists are two bytes each on the wire and a value object each in
  // memory: a few MiB of them would cost far more than the cap.
  std::string pairs;
  // 262144 pairs are 512 KiB; eight such lines make 4 MiB of text but over two million list
  // objects. The empty literal {0} ends each line while the response goes on, which spreads the
  // lists over several lines.
  for (int i = 0; i < (1 << 18); ++i) pairs += "()";
  std::string answer = "* 1 FETCH (UID 1 X (";
  for (int line = 0; line < 8; ++line) answer += pairs + " {0}\r\n";
  answer += ") BODY[] {5}\r\nhello)\r\n";
  FakeImapSession session{.steps = with(selected(), {search("ALL", "1"), fetch("1", item(1, 1, body(1)))})};
  session.steps.back().reply = answer + "{tag} OK done\r\n";
  Harness h({session, session});
  EXPECT_EQ(error_of([&] { h.client->fetch_after("INBOX", 0, 5); }),
            "ImapProtocolError: IMAP UID FETCH 的未标记响应超过上限");
  EXPECT_EQ(h.server.connections(), 2);
}

TEST(FakeServer, SearchAnswersBeyondTheOldLineLimitAreReadAsTheyStream) {
  // About 4.5 million UIDs, over 32 MiB on one line.
  constexpr int kCount = 4'500'000;
  std::string all = "* SEARCH";
  all.reserve(40u << 20);
  for (int i = 1; i <= kCount; ++i) all += " " + std::to_string(i);
  ASSERT_GT(all.size(), 32u << 20);
  std::string uids, answers;
  for (int i = 1; i <= 50; ++i) {
    uids += (i > 1 ? "," : "") + std::to_string(i);
    answers += item(i, i, body(i));
  }
  // The listing of every UID: far apart, so the set it fills stays small.
  std::string spaced = "* SEARCH 7" + std::string(33u << 20, ' ') + "9\r\n{tag} OK done\r\n";
  // Count and UIDNEXT fit the 4.5 million listed UIDs; smaller values would have the client strike
  // UIDs as impossible.
  const std::string state = "* 4500000 EXISTS\r\n" + codes("UIDVALIDITY 7 UIDNEXT 4500001");
  Harness h({{.steps = {login(), examine("INBOX", state), {"UID SEARCH ALL", all + "\r\n{tag} OK done\r\n"},
                        fetch(uids, answers), examine("INBOX", state), {"UID SEARCH ALL", spaced}}}});
  FetchResult r = h.client->fetch_after("INBOX", 0, 50);
  ASSERT_EQ(r.messages.size(), 50u);
  EXPECT_EQ(r.requested_uids.back(), 50);
  h.client->mailbox_state("INBOX");
  EXPECT_EQ(h.client->list_uids("INBOX"), (std::set<std::int64_t>{7, 9}));
  EXPECT_TRUE(h.server.failures().empty());
}

TEST(FakeServer, LargestMessageLimitDoesNotWrapTheFetchBudget) {
  // 2^62 with the margin: four of it wrap to nothing in unchecked arithmetic.
  const std::int64_t limit = (std::int64_t{1} << 62) - (std::int64_t{16} << 20);
  std::string answers;
  for (int i = 1; i <= 4; ++i) answers += item(i, i, body(i));
  Harness h({{.steps = with(selected(), {search("ALL", "1 2 3 4"), fetch("1,2,3,4", answers)})}},
            [&](ImapClientOptions& o) { o.max_message_bytes = limit; });
  // The four messages have to be in one FETCH for the product to overflow. A budget that came out
  // as zero would refuse the first bytes, so four returned UIDs show that it did not wrap.
  EXPECT_EQ(uids_of(h.client->fetch_after("INBOX", 0, 10)), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace brevant::remote
