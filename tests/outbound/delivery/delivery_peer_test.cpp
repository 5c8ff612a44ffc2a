// Delivery against real peers started by the harness: an SMTP server
// (aiosmtpd) and, for the Sent copy, Dovecot or the scripted IMAP server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "delivery_fixture.h"
#include "remote/imap_archive_client.h"
#include "remote/mailbox_sync.h"
#include "storage/writers.h"
#include "support/dovecot_server.h"
#include "support/fake_imap_server.h"
#include "support/smtp_server.h"

namespace brevant::outbound {
namespace {

using namespace std::chrono_literals;
using storage::Id;
using test::DovecotServer;
using test::FakeImapServer;
using test::SmtpServer;
using test_delivery::DeliveryArchive;

AccountSmtpOptions delivery_plain_to(const SmtpServer& server) {
  return {.username = "", .password = "", .hostname = server.host(), .port = server.port(), .security = "plain"};
}

// The account's real transport, counting how often delivery reaches it.
class CountingTransport final : public SmtpTransport {
 public:
  explicit CountingTransport(AccountSmtpOptions options) : inner_(std::move(options)) {}
  SmtpSendResult send(const Bytes& raw, const std::string& sender, const std::vector<std::string>& recipients,
                      std::stop_token stop) override {
    // Counted before the real send, so an attempt that throws counts as well. A count of 0
    // therefore means that delivery never reached the transport.
    ++sends;
    return inner_.send(raw, sender, recipients, stop);
  }
  std::atomic<int> sends{0};

 private:
  AccountSmtpTransport inner_;
};

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The header section of a message.
std::string headers_of(const std::string& message) { return message.substr(0, message.find("\r\n\r\n")); }

// Ties three things together: what the server received, what the archive stored and what the
// caller was told. The second send_draft on the same draft must answer from the stored attempt,
// without another SMTP exchange.
TEST(DeliveryPeer, DeliversOneMessageWhoseBytesAreTheArtifactAndNeverAgain) {
  BREVANT_REQUIRE_SMTP_PEER();
  SmtpServer server;
  DeliveryArchive a;
  auto smtp = std::make_shared<CountingTransport>(delivery_plain_to(server));
  auto svc = a.service(smtp);
  const Id draft = a.draft({"to@x.test"}, {"cc@x.test"}, {"hidden@x.test"});
  // SMTP doubles a dot at the start of a line during DATA and the receiver removes the extra one.
  // If such a line goes out as it is, a dot left over or lost would break the byte comparison
  // below.
  a.attach(draft, "notes.txt", "line one\r\n.line starting with a dot\r\n");

  const SendOutcome out = svc->send_draft(draft);
  EXPECT_EQ(out.status, "complete");
  ASSERT_TRUE(out.artifact_id);
  auto got = server.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, std::string(a.artifact_bytes(*out.artifact_id).view()));
  EXPECT_EQ(got[0].mail_from, "me@example.test");
  // The envelope carries To, Cc and Bcc in that order; the hidden recipient gets the message
  // through the envelope.
  EXPECT_EQ(got[0].rcpt_tos, (std::vector<std::string>{"to@x.test", "cc@x.test", "hidden@x.test"}));
  EXPECT_EQ(out.smtp_response, a.attempt(out.attempt_id).smtp_response);

  EXPECT_EQ(svc->send_draft(draft).status, "complete");
  // The first call made the one send. The second returned "complete" from the archive, so the
  // count has not moved.
  EXPECT_EQ(smtp->sends, 1);
  EXPECT_EQ(server.messages().size(), 1u);
}

TEST(DeliveryPeer, RefusedRecipientsAndRefusedData) {
  BREVANT_REQUIRE_SMTP_PEER();
  SmtpServer server({.refuse = {"b@x.test", "c@x.test", "d@x.test"}});
  DeliveryArchive a;
  auto svc = a.service(std::make_shared<AccountSmtpTransport>(delivery_plain_to(server)));

  // One of three refused: accepted, the refusal kept.
  const SendOutcome partial = svc->send_draft(a.draft({"a@x.test", "b@x.test", "e@x.test"}));
  // One accepted recipient is enough for "complete". Refusals are reported beside the status and
  // do not turn it into a failure.
  EXPECT_EQ(partial.status, "complete");
  EXPECT_EQ(partial.refused_recipients, std::vector<std::string>{"b@x.test"});
  ASSERT_EQ(server.messages().size(), 1u);
  EXPECT_EQ(server.messages()[0].rcpt_tos, (std::vector<std::string>{"a@x.test", "e@x.test"}));

  // All refused: nothing was sent, so the attempt failed with the server's reply.
  const Id none = a.draft({"c@x.test"}, {}, {"d@x.test"});
  const SendOutcome refused = svc->send_draft(none);
  EXPECT_EQ(refused.status, "failed");
  ASSERT_TRUE(refused.error);
  // The error has to name both the reply code and the address, as the user needs both to correct
  // the draft.
  EXPECT_NE(refused.error->find("550"), std::string::npos) << *refused.error;
  EXPECT_NE(refused.error->find("c@x.test"), std::string::npos) << *refused.error;
  // An ordinary refusal has no error code; the size refusal in the next test does.
  EXPECT_FALSE(refused.error_code);
  EXPECT_EQ(refused.sent_copy_status, "failed");
  // The draft stays frozen after a failure, so its content cannot drift from the attempt that was
  // made with it.
  EXPECT_EQ(a.draft_status(none), "frozen");
  // Still the one message from the partial delivery above.
  EXPECT_EQ(server.messages().size(), 1u);
}

TEST(DeliveryPeer, SizeRefusalAtDataFailsWithTheSizeCode) {
  BREVANT_REQUIRE_SMTP_PEER();
  // The connection and the recipients are accepted, and only the reply to the message data refuses
  // it. That separates this case from the announced limit, which is checked before anything is
  // uploaded.
  SmtpServer server({.data_reply = "552 5.3.4 Message too big for system"});
  DeliveryArchive a;
  auto svc = a.service(std::make_shared<AccountSmtpTransport>(delivery_plain_to(server)));
  const SendOutcome out = svc->send_draft(a.draft({"to@x.test"}));
  EXPECT_EQ(out.status, "failed");
  EXPECT_EQ(out.error_code, "attachment.smtpTooLarge");
  ASSERT_TRUE(out.error);
  // rfind with position 0 can match only at the start, so this checks a prefix: the error's type
  // first, then the server's own words.
  EXPECT_EQ(out.error->rfind("SmtpError: ", 0), 0u) << *out.error;
  EXPECT_NE(out.error->find("Message too big for system"), std::string::npos) << *out.error;
  EXPECT_EQ(out.sent_copy_status, "failed");
  EXPECT_TRUE(server.messages().empty());
}

// The server stalls during DATA, the point where a sender cannot know whether its message was
// taken. Killing the process there must leave a trace from which recovery concludes "unknown", and
// an unknown delivery must not be repeated, since the recipient may already have the message.
TEST(DeliveryPeer, AProcessKilledInDataLeavesUnknownAfterRecovery) {
  BREVANT_REQUIRE_SMTP_PEER();
  SmtpServer server({.stall_data = true});
  DeliveryArchive a;
  const Id draft = a.draft({"to@x.test"});
  // Only the paths cross the fork. The child opens its own database from them, because a SQLite
  // connection must not be used in a process that inherited it.
  const auto db_path = a.db.db_path();
  const auto blob_root = a.blobs.root();

  // The child leaves through _exit, so it does not run the parent's destructors, which would clean
  // up the directory and server the parent still uses. SIGKILL gives it no chance to tidy its
  // attempt either.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A separate process over the same files, as a restarted service would be.
    int code = 0;
    try {
      storage::ArchiveDatabase db(db_path.string());
      archive::BlobStore blobs(blob_root);
      archive::ArchiveService archive(db, blobs);
      DraftService drafts(db, blobs);
      auto smtp = std::make_shared<AccountSmtpTransport>(delivery_plain_to(server));
      OutboundService svc(db, blobs, archive, drafts, {.smtp_for = [smtp](const std::string&) { return smtp; }});
      svc.send_draft(draft);
    } catch (...) {
      // Reached only if the send threw before the kill. The child then exits by itself, and
      // WIFSIGNALED below fails the test.
      code = 3;
    }
    ::_exit(code);
  }
  // Waits at most 3000 × 10 ms, about 30 seconds, for the server to report that it is holding the
  // data.
  for (int i = 0; i < 3000 && !server.stalled(); ++i) std::this_thread::sleep_for(10ms);
  // Read before the kill but asserted after waitpid, so a failed assertion does not leave a child
  // running or unreaped.
  const bool stalled = server.stalled();
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(stalled) << server.log();
  ASSERT_TRUE(WIFSIGNALED(status));

  // The "sending" row was committed before the exchange began. Without it nothing would show after
  // the kill that a message may have gone out.
  EXPECT_EQ(a.text("SELECT status FROM send_attempts"), "sending");
  // Recovery returns how many attempts it changed, here the single interrupted one.
  EXPECT_EQ(OutboundService::recover_interrupted_database(a.db), 1);
  // The child's attempt is the first row of a new database, hence id 1.
  const auto row = a.attempt(1);
  EXPECT_EQ(row.status, "unknown");
  EXPECT_EQ(row.error_message, "进程在 SMTP 发送期间中断，投递结果未知");

  auto smtp = std::make_shared<CountingTransport>(delivery_plain_to(server));
  const SendOutcome again = a.service(smtp)->send_draft(draft);
  EXPECT_EQ(again.status, "unknown");
  EXPECT_EQ(again.error, "进程在 SMTP 发送期间中断，投递结果未知");
  // The stored "unknown" is returned as it stands. Not even a connection is tried, as a repeat
  // could deliver the message twice.
  EXPECT_EQ(smtp->sends, 0);
  EXPECT_TRUE(server.messages().empty());
}

// Sends through real SMTP, appends the copy to a real IMAP mailbox, then syncs that mailbox. The
// sync must recognise the copy as the artifact already archived and must not store a second
// message.
TEST(DeliveryPeer, TheAppendedSentCopyIsTheSameArtifactWhenSynced) {
  BREVANT_REQUIRE_SMTP_PEER();
  BREVANT_REQUIRE_DOVECOT();
  SmtpServer smtp_server;
  DovecotServer imap_server({.user = "me@example.test"});
  DeliveryArchive a;
  a.set_policy("append", "Sent");

  remote::ImapClientOptions imap_options;
  imap_options.security = remote::ImapSecurity::plain;
  imap_options.timeouts.connect = 10s;
  imap_options.timeouts.io = 30s;
  // Any wait the client makes through this hook returns at once, so retries cost the test no time.
  imap_options.sleep = [](std::chrono::milliseconds, std::stop_token) {};
  auto imap = std::make_shared<remote::ImapArchiveClient>(imap_server.user(), imap_server.password(),
                                                          imap_server.host(), imap_server.imap_port(), imap_options);
  auto svc = a.service(std::make_shared<AccountSmtpTransport>(delivery_plain_to(smtp_server)),
                       {.appender_for = [imap](const std::string&) { return imap; }});
  const Id draft = a.draft({"friend@x.test"}, {}, {}, "带附件的邮件");
  // The length is given because the data contains NUL bytes: built from the literal alone, the
  // string would end after 8 of its 10 bytes.
  a.attach(draft, "图.png", std::string("\x89PNG\r\n\x1a\n\x00\x00", 10));

  const SendOutcome out = svc->send_draft(draft);
  EXPECT_EQ(out.status, "complete");
  EXPECT_EQ(out.sent_copy_status, "appended");
  ASSERT_TRUE(out.artifact_id);
  ASSERT_EQ(smtp_server.messages().size(), 1u);

  std::mutex activity_lock;
  // The sync shares the archive's write lock with delivery, as both write to the same database.
  remote::MailboxSyncService sync(a.db, a.archive, *imap, a.write_lock, activity_lock);
  const auto summary = sync.sync_named_mailbox("Sent");
  ASSERT_TRUE(summary);
  // One message was fetched, yet none is new: it shows up under "appeared" with the artifact id
  // the send returned. The two counts below confirm it in the tables, one artifact with one
  // mailbox entry pointing to it.
  EXPECT_EQ(summary->fetched_count, 1);
  EXPECT_TRUE(summary->new_messages.empty());
  ASSERT_EQ(summary->appeared.size(), 1u);
  EXPECT_EQ(summary->appeared[0].artifact_id, *out.artifact_id);
  EXPECT_EQ(summary->appeared[0].mailbox_role, "sent");
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM message_artifacts"), 1);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM mailbox_entries WHERE artifact_id = ?", *out.artifact_id), 1);
  imap->close();
}


// Non-ASCII addresses: declared where the server takes them as they are,
// else the domain in its IDNA form, and a local part that has none refused
// before the server hears anything or anything is archived.
TEST(DeliveryPeer, UnicodeAddressesAreDeclaredOrWrittenInTheirAsciiForm) {
  // Each block has its own server and archive, so the counts in one do not depend on the other.
  BREVANT_REQUIRE_SMTP_PEER();
  {
    SmtpServer server({.smtputf8 = true});
    DeliveryArchive a;
    auto svc = a.service(std::make_shared<AccountSmtpTransport>(delivery_plain_to(server)));
    const SendOutcome out = svc->send_draft(a.draft({"用户@例子.test"}));
    EXPECT_EQ(out.status, "complete") << out.error.value_or("");
    ASSERT_EQ(server.messages().size(), 1u) << server.log();
    const auto got = server.messages()[0];
    EXPECT_TRUE(has(got.mail_options, "SMTPUTF8")) << ::testing::PrintToString(got.mail_options);
    EXPECT_EQ(got.rcpt_tos, std::vector<std::string>{"用户@例子.test"});
    // The header holds the address as raw UTF-8, not as an encoded word.
    EXPECT_NE(headers_of(got.data).find("To: 用户@例子.test"), std::string::npos) << got.data;
  }
  {
    SmtpServer server;  // no SMTPUTF8: strict ASCII
    DeliveryArchive a;
    auto svc = a.service(std::make_shared<AccountSmtpTransport>(delivery_plain_to(server)));
    const SendOutcome out = svc->send_draft(a.draft({"user@例子.test"}));
    EXPECT_EQ(out.status, "complete") << out.error.value_or("");
    ASSERT_EQ(server.messages().size(), 1u) << server.log();
    const auto got = server.messages()[0];
    EXPECT_FALSE(has(got.mail_options, "SMTPUTF8"));
    // Only the domain is converted: "例子" becomes "xn--fsqu00a" and "user" stays as it was.
    // Envelope and To header must agree on this form.
    EXPECT_EQ(got.rcpt_tos, std::vector<std::string>{"user@xn--fsqu00a.test"});
    EXPECT_NE(headers_of(got.data).find("To: user@xn--fsqu00a.test"), std::string::npos) << got.data;
    EXPECT_EQ(headers_of(got.data).find("例子"), std::string::npos) << got.data;

    const Id draft = a.draft({"friend@x.test", "josé@x.test"});
    const SendOutcome refused = svc->send_draft(draft);
    EXPECT_EQ(refused.status, "failed");
    ASSERT_TRUE(refused.error);
    EXPECT_NE(refused.error->find("SMTPUTF8"), std::string::npos) << *refused.error;
    EXPECT_NE(refused.error->find("josé@x.test"), std::string::npos) << *refused.error;
    EXPECT_FALSE(refused.artifact_id);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM message_artifacts"), 1);  // the first message's only
    EXPECT_EQ(server.events().size(), 3u) << ::testing::PrintToString(server.events());  // the first message's
    // Frozen even though no artifact was made: sending freezes the draft before the addresses are
    // checked against the server.
    EXPECT_EQ(a.draft_status(draft), "frozen");
  }
}

// The server's size limit: declared on MAIL, and a message over it refused
// before anything is archived or sent.
TEST(DeliveryPeer, TheAnnouncedSizeLimitIsDeclaredAndAMessageOverItNeverUploaded) {
  BREVANT_REQUIRE_SMTP_PEER();
  SmtpServer server({.size_limit = 3000});
  DeliveryArchive a;
  auto svc = a.service(std::make_shared<AccountSmtpTransport>(delivery_plain_to(server)));

  const SendOutcome small = svc->send_draft(a.draft({"to@x.test"}));
  EXPECT_EQ(small.status, "complete") << small.error.value_or("");
  ASSERT_EQ(server.messages().size(), 1u) << server.log();
  const auto got = server.messages()[0];
  // SIZE must state the exact number of bytes the server then receives, so it has to be computed
  // from the final message and not estimated from the draft.
  EXPECT_TRUE(has(got.mail_options, "SIZE=" + std::to_string(got.data.size())))
      << ::testing::PrintToString(got.mail_options);

  // The small message has already left events behind, so the refusal is judged by whether this
  // number grows.
  const auto events_before = server.events().size();
  const Id draft = a.draft({"to@x.test"});
  // 4000 bytes exceed the limit of 3000 before headers or any encoding are added.
  a.attach(draft, "big.bin", std::string(4000, 'x'));
  const SendOutcome big = svc->send_draft(draft);
  EXPECT_EQ(big.status, "failed");
  EXPECT_EQ(big.error_code, "attachment.smtpTooLarge");
  ASSERT_TRUE(big.error);
  // The error quotes the server's limit, so the user can see how much is allowed.
  EXPECT_NE(big.error->find("3000"), std::string::npos) << *big.error;
  EXPECT_EQ(big.sent_copy_status, "failed");
  // No artifact: the size is compared before archiving, so the table still holds only the small
  // message.
  EXPECT_FALSE(big.artifact_id);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM message_artifacts"), 1);
  EXPECT_EQ(server.events().size(), events_before) << ::testing::PrintToString(server.events());

  // Asked again, the same answer, and still nothing uploaded.
  const SendOutcome again = svc->send_draft(draft);
  EXPECT_EQ(again.status, "failed");
  EXPECT_EQ(again.error_code, "attachment.smtpTooLarge");
  EXPECT_EQ(server.events().size(), events_before);
  EXPECT_EQ(server.messages().size(), 1u);
}

// An attached message goes as its own lines: 8-bit where the server takes
// 8-bit data (and declared so), else as a file.
TEST(DeliveryPeer, AnAttachedMessageIsNeverBase64) {
  BREVANT_REQUIRE_SMTP_PEER();
  // Only the body is 8-bit; the subject is an encoded word and therefore ASCII. The lines end in
  // bare LF here, and the checks below expect CRLF, so sending has to normalise them.
  const std::string enclosed = "From: a@x.test\nSubject: =?UTF-8?B?5L2g5aW9?=\nContent-Type: text/plain; charset=utf-8\n"
                               "Content-Transfer-Encoding: 8bit\n\n你好\n";
  // MIME forbids base64 for message/rfc822. Without 8BITMIME the 8-bit message must therefore
  // change its type to application/octet-stream before it can be base64-encoded, while the ASCII
  // one stays message/rfc822 in both rounds.
  for (const bool eight_bit : {true, false}) {
    SCOPED_TRACE(eight_bit ? "8BITMIME" : "no 8BITMIME");
    SmtpServer server({.eight_bit_mime = eight_bit});
    DeliveryArchive a;
    auto svc = a.service(std::make_shared<AccountSmtpTransport>(delivery_plain_to(server)));
    const Id draft = a.draft({"to@x.test"});
    a.attach(draft, "forwarded.eml", enclosed);
    a.attach(draft, "plain.eml", "From: b@x.test\r\nSubject: plain\r\n\r\nascii only\r\n");
    const SendOutcome out = svc->send_draft(draft);
    EXPECT_EQ(out.status, "complete") << out.error.value_or("");
    ASSERT_EQ(server.messages().size(), 1u) << server.log();
    const auto got = server.messages()[0];
    // The ASCII one as 7bit text either way.
    EXPECT_NE(got.data.find("Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 7bit\r\n"
                            "Content-Disposition: attachment; filename=\"plain.eml\"\r\n"),
              std::string::npos)
        << got.data;
    EXPECT_NE(got.data.find("\r\n\r\nFrom: b@x.test\r\nSubject: plain\r\n\r\nascii only\r\n"), std::string::npos);
    if (eight_bit) {
      EXPECT_TRUE(has(got.mail_options, "BODY=8BITMIME")) << ::testing::PrintToString(got.mail_options);
      EXPECT_NE(got.data.find("Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 8bit\r\n"
                              "Content-Disposition: attachment; filename=\"forwarded.eml\"\r\n"),
                std::string::npos)
          << got.data;
      EXPECT_NE(got.data.find("\r\n\r\n你好\r\n"), std::string::npos);
    } else {
      // BODY=8BITMIME may be declared only to a server that announced the extension.
      EXPECT_FALSE(has(got.mail_options, "BODY=8BITMIME"));
      EXPECT_NE(got.data.find("Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                              "Content-Disposition: attachment; filename=\"forwarded.eml\"\r\n"),
                std::string::npos)
          << got.data;
      // Tests the high bit of each byte: without 8BITMIME nothing above 0x7F may be anywhere in
      // the message, headers included.
      EXPECT_TRUE(std::all_of(got.data.begin(), got.data.end(), [](char c) { return (c & 0x80) == 0; }));
    }
  }
}

// Any reply to the end of the data is the server's definite answer: a
// refusal there is "failed", and the message may be sent again.
TEST(DeliveryPeer, ARefusalOfTheDataIsFailedAndMayBeSentAgain) {
  BREVANT_REQUIRE_SMTP_PEER();
  // Shared by both rounds, so messages add up in it; that is why each round counts before and
  // after its own send.
  SmtpServer accepting;
  for (const std::string reply : {"550 5.7.1 Message rejected as spam", "451 4.3.0 Temporary lookup failure"}) {
    SCOPED_TRACE(reply);
    // Both replies come after the data, one permanent (5xx) and one temporary (4xx). Either way
    // the server has said that it did not take the message, so this is "failed" and not "unknown".
    SmtpServer refusing({.data_reply = reply});
    DeliveryArchive a;
    const Id draft = a.draft({"to@x.test"});
    const SendOutcome out = a.service(std::make_shared<AccountSmtpTransport>(delivery_plain_to(refusing)))
                                ->send_draft(draft);
    EXPECT_EQ(out.status, "failed");
    ASSERT_TRUE(out.error);
    // substr(4) drops the code and the space: "550 5.7.1 Message rejected as spam" is searched for
    // as "5.7.1 Message rejected as spam".
    EXPECT_NE(out.error->find(reply.substr(4)), std::string::npos) << *out.error;
    // Only a reply in the 4xx range adds the hint that sending again later may work.
    if (reply[0] == '4') EXPECT_NE(out.error->find("可稍后重新发送"), std::string::npos) << *out.error;
    EXPECT_FALSE(out.error_code);
    EXPECT_EQ(out.sent_copy_status, "failed");
    // Frozen is no obstacle to sending again; the repeat below uses this very draft.
    EXPECT_EQ(a.draft_status(draft), "frozen");

    // The same message, Message-ID and archive, through a server that takes it.
    const auto before = accepting.messages().size();
    const SendOutcome again = a.service(std::make_shared<AccountSmtpTransport>(delivery_plain_to(accepting)))
                                  ->send_draft(draft);
    EXPECT_EQ(again.status, "complete") << again.error.value_or("");
    EXPECT_EQ(again.sent_copy_status, "local_only");
    // The repeat reuses the attempt row, the Message-ID and the artifact. A new Message-ID would
    // make the two tries look like different messages to any recipient who got both.
    EXPECT_EQ(again.attempt_id, out.attempt_id);
    EXPECT_EQ(again.message_id, out.message_id);
    EXPECT_EQ(again.artifact_id, out.artifact_id);
    ASSERT_EQ(accepting.messages().size(), before + 1);
    // What finally goes out is the archived artifact, byte for byte, and not a message built
    // afresh from the draft.
    EXPECT_EQ(accepting.messages().back().data, std::string(a.artifact_bytes(*again.artifact_id).view()));
  }
}

// A recipient refused for now (greylisting) is told from one refused for
// good, and the message may go again to the former alone.
TEST(DeliveryPeer, TemporarilyRefusedRecipientsMayBeSentToAgainAlone) {
  BREVANT_REQUIRE_SMTP_PEER();
  // With defer_once the greylisted address is refused the first time and accepted afterwards, as
  // real greylisting does. The address under refuse stays refused.
  SmtpServer server({.refuse = {"gone@x.test"}, .defer = {"grey@x.test"}, .defer_once = true});
  DeliveryArchive a;
  auto svc = a.service(std::make_shared<AccountSmtpTransport>(delivery_plain_to(server)));
  const SendOutcome out = svc->send_draft(a.draft({"a@x.test", "grey@x.test"}, {"gone@x.test"}));
  EXPECT_EQ(out.status, "complete");
  ASSERT_EQ(out.refusals.size(), 2u);
  // Keyed by address, so the checks do not depend on the order in which refusals are listed.
  std::map<std::string, RecipientRefusal> by_address;
  for (const auto& r : out.refusals) by_address.emplace(r.address, r);
  EXPECT_TRUE(by_address.at("grey@x.test").temporary);
  EXPECT_EQ(by_address.at("grey@x.test").code, 450);
  EXPECT_NE(by_address.at("grey@x.test").message.find("Greylisted"), std::string::npos);
  EXPECT_FALSE(by_address.at("gone@x.test").temporary);
  EXPECT_EQ(by_address.at("gone@x.test").code, 550);
  ASSERT_EQ(server.messages().size(), 1u);

  // Works from the attempt and not the draft: it picks the recipients whose refusal was temporary
  // and sends them the stored message.
  const SendOutcome resent = svc->resend_refused(out.attempt_id);
  EXPECT_EQ(resent.status, "complete");
  // The server's reply to this send, not to the first.
  ASSERT_TRUE(resent.smtp_response);
  EXPECT_NE(resent.smtp_response->find("queued as 2"), std::string::npos) << *resent.smtp_response;
  EXPECT_EQ(resent.smtp_response->find("queued as 1"), std::string::npos) << *resent.smtp_response;
  ASSERT_EQ(server.messages().size(), 2u);
  EXPECT_EQ(server.messages()[1].rcpt_tos, std::vector<std::string>{"grey@x.test"});
  // Only the envelope shrinks. The data is the same, so its To header still lists everyone it was
  // first addressed to.
  EXPECT_EQ(server.messages()[1].data, server.messages()[0].data);
  // The delivered address leaves the list and the permanent refusal stays on record.
  EXPECT_EQ(resent.refused_recipients, std::vector<std::string>{"gone@x.test"});
  ASSERT_EQ(resent.refusals.size(), 1u);
  EXPECT_FALSE(resent.refusals[0].temporary);
  EXPECT_EQ(svc->outcome(out.attempt_id).refusals.size(), 1u);

  // No one is left to send to: refused, and nothing goes out.
  EXPECT_THROW(svc->resend_refused(out.attempt_id), ValueError);
  // The one remaining refusal is permanent, so the call throws before reaching the server and the
  // count stays at 2.
  EXPECT_EQ(server.messages().size(), 2u);
}

TEST(DeliveryPeer, ARecipientRefusedForNowAgainKeepsTheNewReply) {
  BREVANT_REQUIRE_SMTP_PEER();
  // Without defer_once the address is refused on every try.
  SmtpServer server({.defer = {"grey@x.test"}});
  DeliveryArchive a;
  auto svc = a.service(std::make_shared<AccountSmtpTransport>(delivery_plain_to(server)));
  const SendOutcome out = svc->send_draft(a.draft({"a@x.test", "grey@x.test"}));
  ASSERT_EQ(out.refusals.size(), 1u);
  // Every recipient refused once more: nothing was sent, the refusal stays
  // open and the caller hears why.
  EXPECT_THROW(svc->resend_refused(out.attempt_id), SmtpError);
  const SendOutcome after = svc->outcome(out.attempt_id);
  EXPECT_EQ(after.status, "complete");
  ASSERT_EQ(after.refusals.size(), 1u);
  // Still temporary, so resend_refused may be tried for this address again.
  EXPECT_TRUE(after.refusals[0].temporary);
  EXPECT_EQ(after.refusals[0].address, "grey@x.test");
  EXPECT_EQ(server.messages().size(), 1u);
  // The stored reply must stay the server's answer to the delivery that worked, with no note about
  // the failed resend mixed in.
  EXPECT_EQ(after.smtp_response->find("resend"), std::string::npos) << *after.smtp_response;
}

// An IMAP server for the Sent copy: LOGIN, CAPABILITY, APPEND to a mailbox it has
// (TRYCREATE for one it has not), CREATE; a refusal set for either verb
// answers it instead.
struct SentImap {
  // Guards the fields below, which the test changes while the server's callback reads them.
  std::mutex mutex;
  std::set<std::string> mailboxes;
  std::string append_refusal;  // e.g. "NO [OVERQUOTA] Quota exceeded"
  std::string create_refusal;

  explicit SentImap(std::set<std::string> existing) : mailboxes(std::move(existing)) {}
  // Changes what the server does, between the client's operations.
  template <class F>
  void change(F&& edit) {
    // Runs with the mutex held, so the callback must not call answer() or change(): the mutex is
    // not recursive and would deadlock.
    std::lock_guard lock(mutex);
    edit(*this);
  }

  std::string answer(const std::string& command) {
    std::lock_guard lock(mutex);
    if (command.starts_with("LOGIN ")) return "{tag} OK Logged in\r\n";
    if (command == "CAPABILITY") return "* CAPABILITY IMAP4rev1 UIDPLUS\r\n{tag} OK done\r\n";
    // Takes the quoted name that directly follows the verb. For APPEND "Sent" the verb with its
    // space is 7 characters, the quotes stand at 7 and 12, and the 4 characters between them are
    // returned. An unquoted name yields nothing, and the command ends in BAD.
    auto name_after = [&](std::string_view verb) -> std::optional<std::string> {
      if (!command.starts_with(verb) || command.size() <= verb.size() || command[verb.size()] != '"')
        return std::nullopt;
      return command.substr(verb.size() + 1, command.find('"', verb.size() + 1) - verb.size() - 1);
    };
    if (const auto box = name_after("APPEND ")) {
      // A set refusal is checked before the mailbox, so it applies whether the mailbox exists or
      // not.
      if (!append_refusal.empty()) return "{tag} " + append_refusal + "\r\n";
      // TRYCREATE is the server's hint that the append could succeed after a CREATE. A plain NO
      // would not justify creating anything.
      if (!mailboxes.contains(*box)) return "{tag} NO [TRYCREATE] Mailbox doesn't exist: " + *box + "\r\n";
      // The UID is fixed, so every successful append reports the same one. Tests have to tell
      // appends apart by the recorded commands.
      return "{tag} OK [APPENDUID 7 1] Append completed.\r\n";
    }
    if (const auto box = name_after("CREATE ")) {
      if (!create_refusal.empty()) return "{tag} " + create_refusal + "\r\n";
      mailboxes.insert(*box);
      return "{tag} OK Create completed.\r\n";
    }
    // Any other command, a mailbox listing included, is rejected, so these tests cover only what
    // delivery does with the four verbs above.
    return "{tag} BAD unexpected command\r\n";
  }
};

// Each APPEND and CREATE the server heard, as its verb and mailbox.
std::vector<std::string> mailbox_commands(const FakeImapServer& server) {
  std::vector<std::string> out;
  for (const auto& c : server.commands()) {
    if (!c.starts_with("APPEND ") && !c.starts_with("CREATE ")) continue;
    // Cuts just after the second quote, which drops flags, date and message: what remains reads
    // APPEND "Sent".
    out.push_back(c.substr(0, c.find('"', c.find('"') + 1) + 1));
  }
  return out;
}

// Joins an archive whose policy appends to "Sent", the scripted IMAP server and a real client. The
// set passed in says which mailboxes exist on the server; listed() says which ones the archive
// knows of. The two are independent, so a test can make them disagree.
struct SentCopyHarness {
  explicit SentCopyHarness(std::set<std::string> existing)
      : imap(std::move(existing)), server([this](const std::string& c) { return imap.answer(c); }) {
    remote::ImapClientOptions options;
    options.security = remote::ImapSecurity::plain;
    options.timeouts.connect = 5s;
    options.timeouts.io = 30s;
    options.close_grace = 200ms;
    options.sleep = [](std::chrono::milliseconds, std::stop_token) {};
    client = std::make_shared<remote::ImapArchiveClient>("me@example.test", "pw", server.host(), server.port(),
                                                         options);
    a.set_policy("append", "Sent");
  }
  // The body of the destructor runs before any member is destroyed, so the client closes its
  // connection while the server is still there.
  ~SentCopyHarness() { client->close(); }

  std::unique_ptr<OutboundService> service(const SmtpServer& smtp) {
    // The lambda captures a copy of the shared pointer and not the harness, so the service holds
    // its own share of the client.
    auto appender = client;
    return a.service(std::make_shared<AccountSmtpTransport>(delivery_plain_to(smtp)),
                     {.appender_for = [appender](const std::string&) { return appender; }});
  }
  // A mailbox of the account as the last listing gave it.
  void listed(const std::string& name, const std::string& role) {
    storage::Mailbox row;
    // count() just returns the first value of the query, which here is the id of the only account
    // and not a number of rows.
    row.account_id = a.count("SELECT id FROM accounts");
    row.remote_name = name;
    row.role = role;
    row.delimiter = ".";
    auto conn = a.session();
    storage::insert_mailbox(conn, row);
  }

  DeliveryArchive a;
  SentImap imap;
  // Must stay below imap: the server's callback reads imap, so the server has to be built after it
  // and destroyed before it.
  FakeImapServer server;
  std::shared_ptr<remote::ImapArchiveClient> client;
};

TEST(DeliveryPeer, ASentMailboxTheServerSaysToCreateIsCreatedAndAppendedToOnceMore) {
  BREVANT_REQUIRE_SMTP_PEER();
  SmtpServer smtp;
  // "Sent" is configured but does not exist on the server, and no mailbox is listed in the archive
  // that could replace it.
  SentCopyHarness h({"INBOX"});
  const SendOutcome out = h.service(smtp)->send_draft(h.a.draft({"to@x.test"}));
  EXPECT_EQ(out.status, "complete") << out.error.value_or("");
  EXPECT_EQ(out.sent_copy_status, "appended");
  // The exact sequence matters: one CREATE and one further APPEND, with no loop if the server
  // keeps refusing.
  EXPECT_EQ(mailbox_commands(h.server),
            (std::vector<std::string>{"APPEND \"Sent\"", "CREATE \"Sent\"", "APPEND \"Sent\""}));
  EXPECT_EQ(smtp.messages().size(), 1u);
}

TEST(DeliveryPeer, ARefusedSentCopyIsFailedWithTheServersTextAndMayBeRetried) {
  BREVANT_REQUIRE_SMTP_PEER();
  SmtpServer smtp;
  SentCopyHarness h({"INBOX", "Sent"});
  // The mailbox exists, so the quota is the only reason for the append to fail.
  h.imap.change([](SentImap& i) { i.append_refusal = "NO [OVERQUOTA] Quota exceeded"; });
  auto svc = h.service(smtp);
  const SendOutcome out = svc->send_draft(h.a.draft({"to@x.test"}));
  // "accepted" means that SMTP took the message but the Sent copy is still owed. It becomes
  // "complete" only when the copy is stored.
  EXPECT_EQ(out.status, "accepted");
  EXPECT_EQ(out.sent_copy_status, "failed");
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->find("Quota exceeded"), std::string::npos) << *out.error;

  // A mailbox that does not exist and may not be made: known too.
  h.imap.change([](SentImap& i) {
    // With the mailbox gone and creation denied, the append is answered with TRYCREATE, the client
    // tries CREATE and that fails. The error must then carry the reply to CREATE, which is the
    // actual obstacle.
    i.append_refusal.clear();
    i.mailboxes.erase("Sent");
    i.create_refusal = "NO [NOPERM] Permission denied";
  });
  const SendOutcome still = svc->retry_sent_copy(out.attempt_id);
  EXPECT_EQ(still.sent_copy_status, "failed");
  ASSERT_TRUE(still.error);
  EXPECT_NE(still.error->find("Permission denied"), std::string::npos) << *still.error;

  h.imap.change([](SentImap& i) {
    i.create_refusal.clear();
    i.mailboxes.insert("Sent");
  });
  const SendOutcome retried = svc->retry_sent_copy(out.attempt_id);
  EXPECT_EQ(retried.status, "complete");
  EXPECT_EQ(retried.sent_copy_status, "appended");
  // Success clears the error left by the earlier tries.
  EXPECT_FALSE(retried.error);
  // The same bytes each time, and the message itself went out once.
  std::vector<std::string> appended;
  // A recorded APPEND has its command line, ending in the literal's length and "}", CRLF, and then
  // the message. Skipping those 3 characters leaves the message alone.
  for (const auto& c : h.server.commands())
    if (c.starts_with("APPEND ")) appended.push_back(c.substr(c.find("}\r\n") + 3));
  // Three appends: refused for quota, answered with TRYCREATE, and accepted. The denied CREATE
  // prevented a fourth.
  ASSERT_EQ(appended.size(), 3u);
  EXPECT_EQ(appended[2], std::string(h.a.artifact_bytes(*out.artifact_id).view()));
  EXPECT_EQ(appended[0], appended[2]);
  EXPECT_EQ(smtp.messages().size(), 1u);
}

// Where the configured name is not on the server, the copy goes to the
// account's mailbox with the role "sent"; where it is, the name wins.
TEST(DeliveryPeer, TheSentCopyGoesToTheMailboxWithTheSentRoleWhereTheNameIsMissing) {
  // The archive's listed mailboxes decide the target here, before any command is sent.
  BREVANT_REQUIRE_SMTP_PEER();
  SmtpServer smtp;
  {
    SentCopyHarness h({"INBOX", "INBOX.Sent"});
    h.listed("INBOX", "inbox");
    h.listed("INBOX.Sent", "sent");
    const SendOutcome out = h.service(smtp)->send_draft(h.a.draft({"to@x.test"}));
    EXPECT_EQ(out.sent_copy_status, "appended") << out.error.value_or("");
    // A single APPEND, straight to the mailbox with the role. "Sent" is neither tried nor created,
    // which would have left the account with a second sent folder.
    EXPECT_EQ(mailbox_commands(h.server), std::vector<std::string>{"APPEND \"INBOX.Sent\""});
  }
  {
    SentCopyHarness h({"INBOX", "INBOX.Sent", "Sent"});
    h.listed("INBOX.Sent", "sent");
    // The role is "other", yet the copy goes here: a listed mailbox with the configured name comes
    // before one with the role.
    h.listed("Sent", "other");
    const SendOutcome out = h.service(smtp)->send_draft(h.a.draft({"to@x.test"}));
    EXPECT_EQ(out.sent_copy_status, "appended") << out.error.value_or("");
    EXPECT_EQ(mailbox_commands(h.server), std::vector<std::string>{"APPEND \"Sent\""});
  }
}

}  // namespace
}  // namespace brevant::outbound
