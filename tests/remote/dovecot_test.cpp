// The adapter against a real Dovecot started by the test harness.
#include <gtest/gtest.h>

#include <algorithm>

#include "remote/imap_archive_client.h"
#include "support/dovecot_server.h"
#include "utils/tasks.h"

namespace brevant::remote {
namespace {

using namespace std::chrono_literals;
using test::DovecotServer;

ImapClientOptions tls_options(const DovecotServer& server) {
  ImapClientOptions o;
  o.security = ImapSecurity::tls;
  o.tls.ca_file = server.ca_file().string();
  o.timeouts.connect = 10s;
  o.timeouts.io = 30s;
  // Replaces the wait between connection attempts, so tests that provoke four failures do not sit
  // out the back-off.
  o.sleep = [](std::chrono::milliseconds, std::stop_token) {};
  return o;
}

// Connects by tls_host(), the name the certificate carries; the bare address fails verification,
// as CertificateAndPasswordAreChecked shows.
std::unique_ptr<ImapArchiveClient> tls_client(const DovecotServer& server) {
  return std::make_unique<ImapArchiveClient>(server.user(), server.password(), server.tls_host(), server.imaps_port(),
                                             tls_options(server));
}

// n stands in the subject and the body, so mixed-up messages show. The tail imitates a FETCH
// response, its closing parenthesis and a literal header: a client that looked for line patterns
// instead of counting the announced octets would cut the message there.
std::string message(int n) {
  // CRLF lines, 8-bit text and lines that look like IMAP responses.
  return "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: =?UTF-8?B?5rWL6K+V?= " +
         std::to_string(n) + "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n你好 " + std::to_string(n) +
         "\r\n* 2 FETCH (UID 1)\r\n)\r\n{12}\r\n\xe2\x82\xac end\r\n";
}

std::vector<std::int64_t> uids_of(const FetchResult& r) {
  std::vector<std::int64_t> out;
  for (const auto& m : r.messages) out.push_back(m.uid);
  return out;
}

TEST(Dovecot, DiscoversMailboxesWithTheirRolesOverVerifiedTls) {
  BREVANT_REQUIRE_DOVECOT();
  // Creating a mailbox below Parent makes the server list Parent itself as a name that cannot be
  // selected.
  DovecotServer server({.mailboxes = {"Parent/已发送", "Projects"}});
  auto client = tls_client(server);
  auto boxes = client->discover_mailboxes();
  // Returns a pointer into boxes, or nullptr when the name was not listed; the ASSERT below stops
  // before it is followed.
  auto find = [&](const std::string& name) -> const RemoteMailboxInfo* {
    for (const auto& b : boxes)
      if (b.name == name) return &b;
    return nullptr;
  };
  struct Expect {
    std::string name, role;
    bool selectable;
  } expected[] = {{"INBOX", "inbox", true},  {"Sent", "sent", true},          {"Trash", "trash", true},
                  {"Junk", "junk", true},    {"Drafts", "drafts", true},      {"Archive", "archive", true},
                  // "Sent" carries \Sent: no other mailbox is "sent" by its name.
                  {"Parent", "other", false}, {"Parent/已发送", "other", true}, {"Projects", "other", true}};
  for (const auto& e : expected) {
    const RemoteMailboxInfo* box = find(e.name);
    ASSERT_NE(box, nullptr) << e.name;
    EXPECT_EQ(box->role, e.role) << e.name;
    EXPECT_EQ(box->selectable, e.selectable) << e.name;
    EXPECT_EQ(box->delimiter, std::optional<std::string>("/")) << e.name;
  }
  // Together with the loop this rules out extra mailboxes: nine expected, nine listed.
  EXPECT_EQ(boxes.size(), std::size(expected));
  // The decoded name works as an argument again.
  EXPECT_TRUE(client->list_uids("Parent/已发送").empty());
}

TEST(Dovecot, FetchesExactBytesInUidOrderBatchByBatch) {
  BREVANT_REQUIRE_DOVECOT();
  DovecotServer server;
  for (int i = 1; i <= 5; ++i) server.append("INBOX", message(i));
  auto client = tls_client(server);
  RemoteMailboxState state = client->mailbox_state("INBOX");
  EXPECT_EQ(state.uid_validity, std::to_string(server.uid_validity("INBOX")));
  // Five appends to a new mailbox take UIDs 1 to 5, so the next is 6.
  EXPECT_EQ(state.uid_next, 6);

  // The cursor is the last UID fetched, and each round asks for at most two above it: 0 gives 1
  // and 2, 2 gives 3 and 4, 4 gives 5, and 5 gives nothing, which ends the loop.
  std::int64_t cursor = 0;
  std::vector<std::vector<std::int64_t>> batches;
  for (;;) {
    FetchResult r = client->fetch_after("INBOX", cursor, 2);
    // Nothing else writes to the mailbox, so each batch must report the state read at the start.
    EXPECT_EQ(r.state, state);
    if (r.messages.empty()) break;
    EXPECT_EQ(uids_of(r), r.requested_uids);
    for (const auto& m : r.messages) {
      // Works because message(i) was appended as the i-th and so got UID i.
      EXPECT_EQ(m.raw.view(), message(static_cast<int>(m.uid))) << m.uid;
      EXPECT_EQ(m.size, static_cast<std::int64_t>(m.raw.size()));
      EXPECT_TRUE(m.internal_date.has_value());
      EXPECT_TRUE(m.flags.empty());  // BODY.PEEK leaves \Seen alone
    }
    batches.push_back(uids_of(r));
    cursor = r.messages.back().uid;
  }
  EXPECT_EQ(batches, (std::vector<std::vector<std::int64_t>>{{1, 2}, {3, 4}, {5}}));
  EXPECT_EQ(client->list_uids("INBOX"), (std::set<std::int64_t>{1, 2, 3, 4, 5}));
  // Still unseen after all that fetching.
  EXPECT_TRUE(client->fetch_after("INBOX", 0, 1).messages.at(0).flags.empty());

  // A cursor past the highest UID finds nothing (the server answers n:* with its highest UID).
  EXPECT_TRUE(client->fetch_after("INBOX", 9, 10).requested_uids.empty());
  // SINCE filters on the server: nothing was received after tomorrow.
  auto tomorrow = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) +
                                              std::chrono::days(2));
  // The date is two days ahead, so neither midnight passing during the test nor a time zone can
  // make today's mail match.
  EXPECT_TRUE(client->fetch_after("INBOX", 0, 10, tomorrow).messages.empty());
}

TEST(Dovecot, LargeMailboxComesInHundredUidChunks) {
  BREVANT_REQUIRE_DOVECOT();
  DovecotServer server;
  std::vector<std::string> raws;
  for (int i = 0; i < 230; ++i) raws.push_back("Subject: bulk " + std::to_string(i) + "\r\n\r\nbody\r\n");
  server.write_maildir_messages("INBOX", raws);
  auto client = tls_client(server);
  // The limit exceeds the 230 messages, so one call has to join several requests: 100, 100 and 30
  // UIDs.
  FetchResult r = client->fetch_after("INBOX", 0, 1000);
  ASSERT_EQ(r.messages.size(), raws.size());
  EXPECT_TRUE(std::is_sorted(r.requested_uids.begin(), r.requested_uids.end()));
  std::vector<std::string> got;
  for (const auto& m : r.messages) got.push_back(std::string(m.raw.view()));
  // Both sides are sorted because the order in which the server gives UIDs to files written into
  // the maildir is not assumed.
  std::sort(got.begin(), got.end());
  std::sort(raws.begin(), raws.end());
  EXPECT_EQ(got, raws);
}

TEST(Dovecot, AppendsASentCopyAndReadsItBack) {
  BREVANT_REQUIRE_DOVECOT();
  DovecotServer server;
  auto client = tls_client(server);
  std::string raw = message(42);
  // Whole minutes in UTC: INTERNALDATE has no fractions of a second, so the date can come back
  // equal.
  UtcTime date = std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(2024), std::chrono::March,
                                                                   std::chrono::day(5))) +
                 std::chrono::hours(13) + std::chrono::minutes(7);
  client->append_sent("Sent", Bytes(raw), date);
  FetchResult r = client->fetch_after("Sent", 0, 10);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].raw.view(), raw);
  // The sent copy must be stored as read, or it would show up as new mail.
  EXPECT_NE(std::find(r.messages[0].flags.begin(), r.messages[0].flags.end(), "\\Seen"), r.messages[0].flags.end());
  ASSERT_TRUE(r.messages[0].internal_date);
  EXPECT_EQ(r.messages[0].internal_date->utc, date);
  // An unknown mailbox is the server's refusal, not a transport error.
  EXPECT_THROW(client->append_sent("Nowhere", Bytes(raw), date), ImapError);
  EXPECT_TRUE(client->connected());
}

TEST(Dovecot, MoveIsConfirmedAndAnAbsentUidIsRefused) {
  BREVANT_REQUIRE_DOVECOT();
  DovecotServer server;
  server.append("INBOX", message(1));
  server.append("INBOX", message(2));
  auto client = tls_client(server);
  // A UID names a message only under one UIDVALIDITY, so move_message() takes the value the caller
  // knew and refuses when the mailbox has another.
  std::string validity = client->mailbox_state("INBOX").uid_validity;

  client->move_message("INBOX", validity, 2, "Trash");
  EXPECT_EQ(client->list_uids("INBOX"), (std::set<std::int64_t>{1}));
  FetchResult trash = client->fetch_after("Trash", 0, 10);
  ASSERT_EQ(trash.messages.size(), 1u);
  EXPECT_EQ(trash.messages[0].raw.view(), message(2));

  // Dovecot answers OK to a MOVE of a UID that is not there: we must not.
  EXPECT_THROW(client->move_message("INBOX", validity, 2, "Trash"), RemotePreconditionError);
  try {
    // UID 1 still exists, so only the altered UIDVALIDITY can make this call fail.
    client->move_message("INBOX", std::to_string(std::stoll(validity) + 1), 1, "Trash");
    ADD_FAILURE() << "a changed UIDVALIDITY must refuse the move";
  } catch (const RemotePreconditionError& e) {
    EXPECT_EQ(e.message(), "INBOX UIDVALIDITY 已从 " + std::to_string(std::stoll(validity) + 1) + " 变为 " + validity);
  }
  // Neither refused move may have touched anything: UID 1 is still in INBOX and Trash still holds
  // one message.
  EXPECT_EQ(client->list_uids("INBOX"), (std::set<std::int64_t>{1}));
  EXPECT_EQ(client->list_uids("Trash").size(), 1u);
}

TEST(Dovecot, UidValidityChangeIsSeen) {
  BREVANT_REQUIRE_DOVECOT();
  DovecotServer server;
  auto client = tls_client(server);
  std::string before = client->mailbox_state("Junk").uid_validity;
  server.set_uid_validity("Junk", std::stoll(before) + 1000);
  client->close();  // a fresh session sees the new value
  EXPECT_EQ(client->mailbox_state("Junk").uid_validity, std::to_string(std::stoll(before) + 1000));
}

TEST(Dovecot, WorkerThreadsShareTheOneConnection) {
  BREVANT_REQUIRE_DOVECOT();
  DovecotServer server;
  server.append("INBOX", message(1));
  auto client = tls_client(server);
  // As the runtime calls it: from worker threads, several at once.
  std::vector<std::future<std::set<std::int64_t>>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(tasks::WorkerPool::shared().submit([&] { return client->list_uids("INBOX"); }));
  // get() waits for each call and rethrows what it threw, so all four have used the client before
  // the connections are counted.
  for (auto& c : calls) EXPECT_EQ(c.get(), (std::set<std::int64_t>{1}));
  auto count = server.doveadm({"who"});
  EXPECT_EQ(std::count(count.begin(), count.end(), '\n'), 2) << count;  // header + one connection
}

TEST(Dovecot, CertificateAndPasswordAreChecked) {
  BREVANT_REQUIRE_DOVECOT();
  DovecotServer server;
  // The certificate names localhost, not the address.
  {
    // The CA file is set here, so the chain is trusted and the name alone is wrong. The expected
    // text shows that a failed verification is tried four times like other connection failures.
    ImapArchiveClient wrong_name(server.user(), server.password(), server.host(), server.imaps_port(),
                                 tls_options(server));
    try {
      wrong_name.discover_mailboxes();
      ADD_FAILURE() << "a host name the certificate does not carry must be refused";
    } catch (const ConnectionError& e) {
      EXPECT_NE(e.message().find("IMAP 连接失败（已重试 4 次）: TLS 证书校验失败"), std::string::npos) << e.message();
    }
  }
  // Without the test CA the self-signed certificate is not trusted.
  {
    ImapClientOptions o = tls_options(server);
    // Leaves only the platform's trust store to verify against.
    o.tls.ca_file.clear();
    ImapArchiveClient untrusted(server.user(), server.password(), server.tls_host(), server.imaps_port(), o);
    EXPECT_THROW(untrusted.discover_mailboxes(), ConnectionError);
  }
  // STARTTLS on the plaintext port, verified the same way.
  {
    ImapClientOptions o = tls_options(server);
    o.security = ImapSecurity::starttls;
    ImapArchiveClient upgraded(server.user(), server.password(), server.tls_host(), server.imap_port(), o);
    EXPECT_FALSE(upgraded.discover_mailboxes().empty());
  }
  // A wrong password is refused at once; the error never carries a password.
  {
    int sleeps = 0;
    ImapClientOptions o = tls_options(server);
    // Counts the waits between attempts. A refused login is the server's answer, not a broken
    // connection, so no second attempt may follow and the count stays zero.
    o.sleep = [&](std::chrono::milliseconds, std::stop_token) { ++sleeps; };
    ImapArchiveClient refused(server.user(), "wrong password 1234", server.tls_host(), server.imaps_port(), o);
    try {
      refused.list_uids("INBOX");
      ADD_FAILURE() << "a wrong password must be refused";
    } catch (const ImapError& e) {
      // rfind with position 0 tests for a prefix: the server's own text after NO may vary.
      EXPECT_EQ(e.message().rfind("IMAP LOGIN 失败: NO", 0), 0u) << e.message();
      EXPECT_EQ(e.message().find("wrong password 1234"), std::string::npos);
    }
    EXPECT_EQ(sleeps, 0);
  }
}

}  // namespace
}  // namespace brevant::remote
