// Delivery against real peers started by the harness: an SMTP server
// (aiosmtpd) and, for the Sent copy, Dovecot.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "delivery_fixture.h"
#include "remote/imap_archive_client.h"
#include "remote/mailbox_sync.h"
#include "support/dovecot_server.h"
#include "support/smtp_server.h"

namespace brevant::outbound {
namespace {

using namespace std::chrono_literals;
using storage::Id;
using test::DovecotServer;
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
    ++sends;
    return inner_.send(raw, sender, recipients, stop);
  }
  std::atomic<int> sends{0};

 private:
  AccountSmtpTransport inner_;
};

TEST(DeliveryPeer, DeliversOneMessageWhoseBytesAreTheArtifactAndNeverAgain) {
  BREVANT_REQUIRE_SMTP_PEER();
  SmtpServer server;
  DeliveryArchive a;
  auto smtp = std::make_shared<CountingTransport>(delivery_plain_to(server));
  auto svc = a.service(smtp);
  const Id draft = a.draft({"to@x.test"}, {"cc@x.test"}, {"hidden@x.test"});
  a.attach(draft, "notes.txt", "line one\r\n.line starting with a dot\r\n");

  const SendOutcome out = svc->send_draft(draft);
  EXPECT_EQ(out.status, "complete");
  ASSERT_TRUE(out.artifact_id);
  auto got = server.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, std::string(a.artifact_bytes(*out.artifact_id).view()));
  EXPECT_EQ(got[0].mail_from, "me@example.test");
  EXPECT_EQ(got[0].rcpt_tos, (std::vector<std::string>{"to@x.test", "cc@x.test", "hidden@x.test"}));
  EXPECT_EQ(out.smtp_response, a.attempt(out.attempt_id).smtp_response);

  EXPECT_EQ(svc->send_draft(draft).status, "complete");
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
  EXPECT_EQ(partial.status, "complete");
  EXPECT_EQ(partial.refused_recipients, std::vector<std::string>{"b@x.test"});
  ASSERT_EQ(server.messages().size(), 1u);
  EXPECT_EQ(server.messages()[0].rcpt_tos, (std::vector<std::string>{"a@x.test", "e@x.test"}));

  // All refused: nothing was sent, so the attempt failed with the server's reply.
  const Id none = a.draft({"c@x.test"}, {}, {"d@x.test"});
  const SendOutcome refused = svc->send_draft(none);
  EXPECT_EQ(refused.status, "failed");
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error->find("550"), std::string::npos) << *refused.error;
  EXPECT_NE(refused.error->find("c@x.test"), std::string::npos) << *refused.error;
  EXPECT_FALSE(refused.error_code);
  EXPECT_EQ(a.draft_status(none), "frozen");
  EXPECT_EQ(server.messages().size(), 1u);
}

TEST(DeliveryPeer, SizeRefusalAtDataFailsWithTheSizeCode) {
  BREVANT_REQUIRE_SMTP_PEER();
  SmtpServer server({.data_reply = "552 5.3.4 Message too big for system"});
  DeliveryArchive a;
  auto svc = a.service(std::make_shared<AccountSmtpTransport>(delivery_plain_to(server)));
  const SendOutcome out = svc->send_draft(a.draft({"to@x.test"}));
  EXPECT_EQ(out.status, "failed");
  EXPECT_EQ(out.error_code, "attachment.smtpTooLarge");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->rfind("SmtpError: ", 0), 0u) << *out.error;
  EXPECT_NE(out.error->find("Message too big for system"), std::string::npos) << *out.error;
  EXPECT_TRUE(server.messages().empty());
}

TEST(DeliveryPeer, AProcessKilledInDataLeavesUnknownAfterRecovery) {
  BREVANT_REQUIRE_SMTP_PEER();
  SmtpServer server({.stall_data = true});
  DeliveryArchive a;
  const Id draft = a.draft({"to@x.test"});
  const auto db_path = a.db.db_path();
  const auto blob_root = a.blobs.root();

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
      code = 3;
    }
    ::_exit(code);
  }
  for (int i = 0; i < 3000 && !server.stalled(); ++i) std::this_thread::sleep_for(10ms);
  const bool stalled = server.stalled();
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(stalled) << server.log();
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(a.text("SELECT status FROM send_attempts"), "sending");
  EXPECT_EQ(OutboundService::recover_interrupted_database(a.db), 1);
  const auto row = a.attempt(1);
  EXPECT_EQ(row.status, "unknown");
  EXPECT_EQ(row.error_message, "进程在 SMTP 发送期间中断，投递结果未知");

  auto smtp = std::make_shared<CountingTransport>(delivery_plain_to(server));
  const SendOutcome again = a.service(smtp)->send_draft(draft);
  EXPECT_EQ(again.status, "unknown");
  EXPECT_EQ(again.error, "进程在 SMTP 发送期间中断，投递结果未知");
  EXPECT_EQ(smtp->sends, 0);
  EXPECT_TRUE(server.messages().empty());
}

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
  imap_options.sleep = [](std::chrono::milliseconds, std::stop_token) {};
  auto imap = std::make_shared<remote::ImapArchiveClient>(imap_server.user(), imap_server.password(),
                                                          imap_server.host(), imap_server.imap_port(), imap_options);
  auto svc = a.service(std::make_shared<AccountSmtpTransport>(delivery_plain_to(smtp_server)),
                       {.appender_for = [imap](const std::string&) { return imap; }});
  const Id draft = a.draft({"friend@x.test"}, {}, {}, "带附件的邮件");
  a.attach(draft, "图.png", std::string("\x89PNG\r\n\x1a\n\x00\x00", 10));

  const SendOutcome out = svc->send_draft(draft);
  EXPECT_EQ(out.status, "complete");
  EXPECT_EQ(out.sent_copy_status, "appended");
  ASSERT_TRUE(out.artifact_id);
  ASSERT_EQ(smtp_server.messages().size(), 1u);

  std::mutex activity_lock;
  remote::MailboxSyncService sync(a.db, a.archive, *imap, a.write_lock, activity_lock);
  const auto summary = sync.sync_named_mailbox("Sent");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->fetched_count, 1);
  EXPECT_TRUE(summary->new_messages.empty());
  ASSERT_EQ(summary->appeared.size(), 1u);
  EXPECT_EQ(summary->appeared[0].artifact_id, *out.artifact_id);
  EXPECT_EQ(summary->appeared[0].mailbox_role, "sent");
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM message_artifacts"), 1);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM mailbox_entries WHERE artifact_id = ?", *out.artifact_id), 1);
  imap->close();
}

}  // namespace
}  // namespace brevant::outbound
