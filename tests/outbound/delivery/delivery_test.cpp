// Delivery's state machine over fake SMTP and IMAP ports: what is recorded,
// what is sent again, and what never is.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "delivery_fixture.h"
#include "support/wal_sync_probe.h"
#include "utils/tasks.h"

namespace brevant::outbound {
namespace {

using namespace std::chrono_literals;
using storage::Id;
using test_delivery::DeliveryArchive;
using test_delivery::FakeAppender;
using test_delivery::FakeSmtp;

// Waits (bounded) until the fake has reached the port call.
void wait_for(const std::atomic<bool>& flag) {
  // Up to 10000 sleeps of 1 ms give the sending thread at least ten seconds. The flag is set from
  // that thread, so it has to be atomic.
  for (int i = 0; i < 10000 && !flag; ++i) std::this_thread::sleep_for(1ms);
  // A fatal assertion leaves just this helper, not the test that called it. The cancellation tests
  // therefore still go on to request_stop, which lets the blocked sending thread finish.
  ASSERT_TRUE(flag) << "the port was never reached";
}

// Cuts at the first blank line, so the last header comes back without its CRLF. If there is no
// blank line, end is npos and substr returns the whole message.
std::string header_section(const Bytes& raw) {
  const auto end = raw.view().find("\r\n\r\n");
  return std::string(raw.view().substr(0, end));
}

// GoogleTest builds a new fixture for each TEST_F, so the archive starts out with no attempts.
// Queries without a WHERE clause and literal ids such as attempt 1 depend on that.
class Delivery : public ::testing::Test {
 protected:
  // The fake gets the archive's write_lock so that it can record, at the moment of a send, whether
  // the lock was free.
  Delivery() : smtp(std::make_shared<FakeSmtp>(&a.write_lock)) {}

  // Services made here share one archive and one fake transport. A second service in a test
  // therefore sees the first one's attempts through the database, much as a restarted process
  // would.
  std::unique_ptr<OutboundService> service(OutboundServiceOptions options = {}) {
    return a.service(smtp, std::move(options));
  }

  // Must stay declared before smtp: members are constructed in declaration order, and the
  // constructor passes the address of a.write_lock to the fake.
  DeliveryArchive a;
  std::shared_ptr<FakeSmtp> smtp;
};

// --- fixed values --------------------------------------------------------------

TEST(DeliveryValues, KeyAndMessageIdFollowTheirDerivations) {
  // The expected values are literals, not recomputed, so a change to either derivation shows up
  // here. Sending an attempt again rebuilds its message from the stored key, and another
  // Message-ID would mean other bytes.
  const std::string key = idempotency_key_for("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(key, "5995727672ebd669ac61b7c13ff1f5aaa3b7949a2cde87a9b3ef714aa9d36ef8");
  // The part before the @ is the same for the three accounts below, so it comes from the key
  // alone. The account supplies just the domain.
  EXPECT_EQ(client_message_id_for(key, "me@mail.example.test"),
            "brevant-db06bd96ea1f5a72b0839606b607f0a0@mail.example.test");
  // An account without an @ has no domain to borrow, so localhost stands in and the Message-ID
  // keeps its left@right form.
  EXPECT_EQ(client_message_id_for(key, "local-user"), "brevant-db06bd96ea1f5a72b0839606b607f0a0@localhost");
  // The account is split at its first @: "a@b@c" gives the domain "b@c", not "c".
  EXPECT_EQ(client_message_id_for(key, "a@b@c"), "brevant-db06bd96ea1f5a72b0839606b607f0a0@b@c");

  // Unlike idempotency_key_for, this takes no input, so two calls in a row must differ. The result
  // has the same shape as a derived key: 64 lowercase hex digits.
  const std::string k1 = new_idempotency_key();
  const std::string k2 = new_idempotency_key();
  EXPECT_NE(k1, k2);
  EXPECT_EQ(k1.size(), 64u);
  EXPECT_EQ(k1.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Walks To, then Cc, then Bcc, and drops an address already taken. To gives a@x and b@x; Cc adds
// c@x and A@x; Bcc adds just d@x. The comparison is case-sensitive, which is why A@x stays beside
// a@x.
TEST(DeliveryValues, EnvelopeKeepsFirstOccurrenceInToCcBccOrder) {
  EXPECT_EQ(envelope_recipients({"a@x", "b@x"}, {"b@x", "c@x", "A@x"}, {"a@x", "d@x", "c@x"}),
            (std::vector<std::string>{"a@x", "b@x", "c@x", "A@x", "d@x"}));
}

TEST(DeliveryValues, SizeRefusalByCodeOrPhrase) {
  struct Case {
    int code;
    const char* text;
    bool refusal;
  };
  // The first row carries no size wording. The next four match on a phrase in any letter case,
  // even with code 0 or the temporary code 451. The last three show that 554 alone, a lost
  // connection and 553 with "too big" don't count.
  const Case cases[] = {
      {552, "SmtpError: 5.3.4 nope", true},
      {554, "SmtpError: 554 5.3.4 Message Exceeds Fixed Maximum Message Size", true},
      {0, "SmtpError: MESSAGE SIZE exceeds", true},
      {550, "mailbox full: Exceeded Storage allocation", true},
      {451, "SmtpError: 451 size limit reached", true},
      {554, "SmtpError: 554 transaction failed", false},
      {0, "ConnectionError: connection reset by peer", false},
      {553, "SmtpError: 553 too big", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_size_refusal(c.code, c.text), c.refusal);
  }
}

// --- a first send ----------------------------------------------------------------

TEST_F(Delivery, FirstSendDeliversTheArchivedBytesOnceWithoutWriteLock) {
  const Id draft = a.draft({"to@x.test", "shared@x.test"}, {"cc@x.test"}, {"shared@x.test", "bcc@x.test"});
  a.attach(draft, "report.txt", "attachment body\r\n");
  int index_resets = 0;
  // The callback runs inside send_draft and has to fire once for the newly archived message, not
  // once per status change.
  auto svc = service({.derived_indexes_changed = [&] { ++index_resets; }});

  const SendOutcome out = svc->send_draft(draft);
  EXPECT_EQ(out.status, "complete");
  // No policy was set and no appender given, so the Sent copy stays in the archive and the attempt
  // can be complete without IMAP.
  EXPECT_EQ(out.sent_copy_status, "local_only");
  EXPECT_EQ(out.smtp_response, "2.0.0 Ok: queued");
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.refused_recipients.empty());
  // Fatal, because the optional is dereferenced further down.
  ASSERT_TRUE(out.artifact_id);
  EXPECT_EQ(index_resets, 1);
  EXPECT_EQ(a.draft_status(draft), "sent");

  const auto calls = smtp->calls();
  ASSERT_EQ(calls.size(), 1u);
  // Recorded by the fake during the call. A delivery that held write_lock here would stall the
  // other writers for as long as the server takes to answer.
  EXPECT_TRUE(calls[0].write_lock_free);
  EXPECT_EQ(calls[0].sender, "me@example.test");
  // Shared once, in To order; Bcc on the envelope only.
  EXPECT_EQ(calls[0].recipients,
            (std::vector<std::string>{"to@x.test", "shared@x.test", "cc@x.test", "bcc@x.test"}));
  // The archive must hold exactly what the server was given; a message rebuilt for the archive
  // after sending could differ from it.
  EXPECT_EQ(calls[0].raw, a.artifact_bytes(*out.artifact_id));
  const std::string headers = header_section(calls[0].raw);
  // A Bcc address in the headers would be shown to the other recipients.
  EXPECT_EQ(headers.find("bcc@x.test"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Message-ID: <" + out.message_id + ">"), std::string::npos) << headers;

  const auto row = a.attempt(out.attempt_id);
  // The stored JSON is compared as text, so the order of the addresses and the space after each
  // comma both count.
  EXPECT_EQ(row.envelope_recipients_json, "[\"to@x.test\", \"shared@x.test\", \"cc@x.test\", \"bcc@x.test\"]");
  EXPECT_EQ(row.client_message_id, client_message_id_for(row.idempotency_key, "me@example.test"));
  // Exact equality works because the fixture's clock moves only when a test advances it.
  EXPECT_EQ(row.message_date, a.clock.now());
  EXPECT_TRUE(row.started_at && row.accepted_at && row.completed_at);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM message_artifacts"), 1);
  // One's own mail is read, in Sent and in its conversation.
  EXPECT_EQ(a.count("SELECT is_read FROM local_message_states WHERE artifact_id = ?", *out.artifact_id), 1);
}

// The message is built (its attachments read and encoded), stored and
// parsed while other writers go on: write_lock is taken only to publish it.
TEST_F(Delivery, TheMessageIsBuiltAndStoredBeforeWriteLock) {
  // Once the conversation is open, the test holds write_lock.
  struct OpenedThenHeld final : SmtpTransport {
    // Receives the real call, so the assertions can go on using the fixture's fake and its call
    // list.
    std::shared_ptr<FakeSmtp> inner;
    // Two one-shot signals: opened tells the test that the service has reached open, and held lets
    // the service go on. A promise can be set just once, so this transport serves a single
    // conversation.
    std::promise<void> opened, held;
    SmtpSendResult send(const Bytes& raw, const std::string& sender, const std::vector<std::string>& recipients,
                        std::stop_token stop) override {
      return inner->send(raw, sender, recipients, stop);
    }
    std::unique_ptr<SmtpSession> open(std::stop_token stop) override {
      opened.set_value();
      held.get_future().wait();
      // The base class's session leads back to send above, which is how the call reaches the inner
      // fake.
      return SmtpTransport::open(stop);
    }
  };
  auto gated = std::make_shared<OpenedThenHeld>();
  gated->inner = smtp;
  const Id draft = a.draft({"to@x.test"});
  a.attach(draft, "report.bin", std::string(200000, 'r'));
  // The attachment is the one blob so far. The built message will be the second, and that is what
  // the loop below watches for.
  ASSERT_EQ(a.blobs.iter_blob_keys().size(), 1u);
  auto svc = a.service(gated);
  std::future<void> opened = gated->opened.get_future();
  // std::launch::async is needed here. A deferred task would not start until get(), and
  // opened.wait() would block for good.
  auto sending = std::async(std::launch::async, [&] { return svc->send_draft(draft); });
  opened.wait();
  {
    // Taken before held is set, so the lock is in other hands from the moment the service starts
    // to build the message until this block ends.
    std::unique_lock writer(a.write_lock);
    gated->held.set_value();
    // The deadline turns a service that waits for write_lock too early into a failed expectation
    // instead of a hang.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (a.blobs.iter_blob_keys().size() < 2u && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(a.blobs.iter_blob_keys().size(), 2u) << "the message was not stored while another writer held the lock";
    // The bytes are stored, but no artifact row refers to them yet: publishing needs the lock that
    // this thread still holds.
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM message_artifacts"), 0);
  }
  // Has to come after the block above. With the writer still locked, the service could not publish
  // and get() would never return.
  const SendOutcome out = sending.get();
  EXPECT_EQ(out.status, "complete") << out.error.value_or("");
  ASSERT_EQ(smtp->calls().size(), 1u);
  EXPECT_EQ(smtp->calls()[0].raw, a.artifact_bytes(*out.artifact_id));
}

// A power loss must not take back the "sending" mark once SMTP has begun, or
// recovery would offer the message as never sent and it could go out twice.
// Every earlier commit (the archived message, "prepared") goes to disk with it.
TEST_F(Delivery, TheSendingMarkIsOnDiskBeforeSmtpStarts) {
  brevant::test::WalSyncProbe probe;
  // The probe sees only connections opened after it: closing the database
  // drops the pooled ones. Those it opens close again before the probe goes.
  a.db.close();
  // Locals are destroyed in reverse order, so this one, declared after the probe, closes the
  // database while the probe still exists. A destructor also covers an early return.
  struct CloseBeforeProbe {
    storage::ArchiveDatabase& db;
    ~CloseBeforeProbe() { db.close(); }
  } close_before_probe{a.db};
  const Id draft = a.draft({"to@x.test"});
  bool on_disk = false;
  std::optional<std::string> status;
  // Runs inside the SMTP call, so both values are taken at the moment the server would start to
  // receive the message.
  smtp->respond = [&](const auto&) -> SmtpSendResult {
    on_disk = !probe.unsynced();
    // No WHERE clause is needed, as this draft's attempt is the only row.
    status = a.text("SELECT status FROM send_attempts");
    return std::string("2.0.0 Ok: queued");
  };
  EXPECT_EQ(service()->send_draft(draft).status, "complete");
  EXPECT_EQ(status, "sending");
  EXPECT_TRUE(on_disk);
  // Shows that the probe did see the log being synced; otherwise on_disk might rest on a probe
  // that had watched nothing.
  EXPECT_GT(probe.log_syncs(), 0);
}

// These refusals are thrown, not returned as a SendOutcome, because no attempt row exists yet to
// record them. What differs between them is whether the draft is already frozen by then.
TEST_F(Delivery, RefusalsBeforeAnAttemptPropagateAndFreezeOnlyWhereTheyShould) {
  auto svc = service();
  try {
    svc->send_draft(999);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "草稿不存在: 999");
  }

  // The account cannot send: its error unchanged, nothing frozen, the schedule
  // cleared all the same.
  const Id cannot = a.draft({"to@x.test"});
  // Set by SQL so that the draft has a schedule but is still "editing", a state that freeze would
  // not leave behind.
  a.exec("UPDATE drafts SET scheduled_at = '2026-03-02 08:00:00.000000' WHERE id = ?", cannot);
  // With no fixed transport, the service has to ask smtp_for, and the resolver's own exception
  // must come through with its text unchanged.
  auto refusing = a.service(nullptr, {.smtp_for = [](const std::string&) -> std::shared_ptr<SmtpTransport> {
                                        throw RuntimeError("发件账户未注册: me@example.test");
                                      }});
  try {
    refusing->send_draft(cannot);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "发件账户未注册: me@example.test");
  }
  EXPECT_EQ(a.draft_status(cannot), "editing");
  // If the schedule stayed, the draft would still count as waiting for a scheduled send after the
  // user's own attempt to send it was refused.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM drafts WHERE id = ? AND scheduled_at IS NULL", cannot), 1);

  // A reply target or a recipient too long for any header line: refused,
  // nothing frozen.
  const Id long_reply = a.draft({"to@x.test"});
  // The identifier has 1 + 1100 + 8 = 1109 characters. The limit of 985 in the message is the
  // 998-character line less the 13 characters of "In-Reply-To: ".
  a.exec("UPDATE drafts SET in_reply_to = ? WHERE id = ?", "<" + std::string(1100, 'i') + "@x.test>", long_reply);
  // 1000 + 7 = 1007 characters, so the address alone is longer than a 998-character line and
  // folding between addresses cannot help.
  const Id long_to = a.draft({std::string(1000, 'r') + "@x.test"});
  const std::pair<Id, std::string> too_long[] = {
      {long_reply, "邮件头 In-Reply-To 中的标识过长（1109 个字符，最多 985）"},
      {long_to, "邮件头 To 的行超过 998 个字符"},
  };
  for (const auto& [draft, message] : too_long) {
    try {
      svc->send_draft(draft);
      // Non-fatal, so the second case still runs when the first one is wrongly sent.
      ADD_FAILURE() << "sent " << message;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), message);
    }
    EXPECT_EQ(a.draft_status(draft), "editing");
  }

  // No recipient at all: frozen, no attempt.
  const Id empty = a.draft({}, {}, {});
  try {
    svc->send_draft(empty);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "至少需要一个收件人");
  }
  EXPECT_EQ(a.draft_status(empty), "frozen");
  // Covers the whole test: not one of the refusals above left an attempt row.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM send_attempts"), 0);
  EXPECT_TRUE(smtp->calls().empty());
}

TEST_F(Delivery, SignatureBodyImagesAndFooterAreFrozenAndBuiltIn) {
  const auto root = a.dir.path() / "signature-images";
  // The length is spelled out: eight bytes of PNG signature and seven of "-pixels" make 15.
  const std::string png("\x89PNG\r\n\x1a\n-pixels", 15);
  const SignatureImage logo = store_signature_image(root, Bytes(png), "logo.png", "image/png");
  // The added "-body" makes the content differ from the logo's, so the two are separate images.
  const SignatureImage photo = store_signature_image(root, Bytes(png + "-body"), "photo.png", "image/png");
  NewDraft d;
  d.account_email = "me@example.test";
  d.to = AddressList{"to@x.test"};
  d.subject = "With pictures";
  d.body_text = "see below";
  // The body names the photo by its cid and nothing else lists it; the signature below refers to
  // the logo alone. The service has to find the photo from the HTML.
  d.body_html = "<p>see <img src=\"cid:" + photo.cid + "\"></p>";
  Id with_images = 0;
  Id without_root = 0;
  {
    // One lock covers both drafts. WriteLockHeld is built from the held lock and is how create is
    // told that the caller has it.
    std::unique_lock l(a.write_lock);
    with_images = a.drafts.create(storage::WriteLockHeld(l), d).id;
    without_root = a.drafts.create(storage::WriteLockHeld(l), d).id;
  }
  const RichSignature signature{"<p>Me <img src=\"cid:" + logo.cid + "\"></p>", "Me", {logo.to_ref()}};
  auto svc = service({.signature_image_root = root,
                      .brand_footer_provider = [] { return std::optional<std::string>("Sent with care"); }});
  const SendOutcome out = svc->send_draft(with_images, signature);
  ASSERT_EQ(out.status, "complete") << out.error.value_or("");
  const std::string raw(smtp->calls().at(0).raw.view());
  // The header puts the cid in angle brackets, while the cid: link in the HTML has none. Both must
  // carry the same value for the picture to show.
  EXPECT_NE(raw.find("Content-ID: <" + logo.cid + ">"), std::string::npos);
  EXPECT_NE(raw.find("Content-ID: <" + photo.cid + ">"), std::string::npos);
  EXPECT_NE(raw.find("X-Mailer: Brevant"), std::string::npos);
  // Footer and signature are read from the draft's version, not from the settings, so a later
  // change to either does not alter a message that is sent again.
  EXPECT_EQ(a.text("SELECT brand_footer FROM draft_versions WHERE draft_id = ?", with_images), "Sent with care");
  EXPECT_EQ(a.text("SELECT signature_snapshot FROM draft_versions WHERE draft_id = ?", with_images), "Me");

  // The same snapshot without an image root cannot be built: failed, nothing sent.
  auto rootless = service();
  const SendOutcome failed = rootless->send_draft(without_root, signature);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "ValueError: 签名图片存储根未配置，无法构建富签名");
  EXPECT_EQ(smtp->calls().size(), 1u);
}

TEST_F(Delivery, ConcurrentSendsOfOneDraftReachSmtpOnce) {
  smtp->respond = [](const auto&) -> SmtpSendResult {
    // Keeps the first send inside SMTP long enough for the other two calls to arrive while it is
    // under way.
    std::this_thread::sleep_for(30ms);
    return std::string("250 ok");
  };
  auto svc = service();
  const Id draft = a.draft({"to@x.test"});
  // Declared after svc and draft, which the tasks capture by reference. A future from std::async
  // waits in its destructor, so the tasks end before those two are gone.
  std::vector<std::future<SendOutcome>> sends;
  for (int i = 0; i < 3; ++i) {
    sends.push_back(std::async(std::launch::async, [&] { return svc->send_draft(draft); }));
  }
  // The two calls that lose the race also report "complete": they are answered from the finished
  // attempt, not with an error.
  for (auto& s : sends) EXPECT_EQ(s.get().status, "complete");
  EXPECT_EQ(smtp->calls().size(), 1u);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM send_attempts"), 1);
}

// --- sending again ----------------------------------------------------------------

TEST_F(Delivery, RepeatedSendFollowsTheAttemptState) {
  struct Case {
    const char* status;
    const char* copy;
    bool smtp_again;
    const char* status_after;
    const char* copy_after;
  };
  // Three groups. Before SMTP or after a definite failure, the message is sent again. In "sending"
  // or "unknown" it may have gone out, so nothing happens. When accepted, just a "pending" or
  // "failed" copy is finished; an "unknown" or "appending" one is left as it is.
  const Case cases[] = {
      {"preparing", "pending", true, "complete", "local_only"},
      {"prepared", "pending", true, "complete", "local_only"},
      {"failed", "pending", true, "complete", "local_only"},
      {"sending", "pending", false, "sending", "pending"},
      {"unknown", "pending", false, "unknown", "pending"},
      {"complete", "local_only", false, "complete", "local_only"},
      {"accepted", "unknown", false, "accepted", "unknown"},
      {"accepted", "appending", false, "accepted", "appending"},
      {"accepted", "pending", false, "complete", "local_only"},
      {"accepted", "failed", false, "complete", "local_only"},
  };
  auto svc = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + "/" + c.copy);
    const Id draft = a.draft({"to@x.test"});
    const SendOutcome first = svc->send_draft(draft);
    ASSERT_EQ(first.status, "complete");
    const auto before = a.attempt(first.attempt_id);
    // A real first send gives the attempt its key, date and artifact. Overwriting the two states
    // then puts it where an interruption could have left it.
    a.exec("UPDATE send_attempts SET status = ?, sent_copy_status = ? WHERE id = ?", std::string(c.status),
           std::string(c.copy), first.attempt_id);
    const std::size_t calls = smtp->calls().size();

    const SendOutcome again = svc->send_draft(draft);
    EXPECT_EQ(again.attempt_id, first.attempt_id);
    EXPECT_EQ(again.status, c.status_after);
    EXPECT_EQ(again.sent_copy_status, c.copy_after);
    EXPECT_EQ(smtp->calls().size(), calls + (c.smtp_again ? 1 : 0));
    if (c.smtp_again) {
      // Same key, Message-ID and date: the same bytes and the same artifact.
      EXPECT_EQ(smtp->calls().back().raw, smtp->calls()[calls - 1].raw);
      // Rebuilding must find the archived message and use it, not archive a second one.
      EXPECT_EQ(again.artifact_id, first.artifact_id);
    }
    const auto after = a.attempt(first.attempt_id);
    // Checked for the rows without SMTP too: a repeated send may move the state on, but it must
    // not give the attempt a new identity.
    EXPECT_EQ(after.idempotency_key, before.idempotency_key);
    EXPECT_EQ(after.message_date, before.message_date);
  }
  // Ten rows and twenty sends leave ten attempts, as the second send of a draft reuses its row.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM send_attempts"), static_cast<std::int64_t>(std::size(cases)));
}

TEST_F(Delivery, ARebuildThatDiffersFromThePreparedArtifactFails) {
  const Id other_draft = a.draft({"other@x.test"}, {}, {}, "Other");
  // Sent only to obtain a valid artifact that belongs to another message.
  const Id other_artifact = *service()->send_draft(other_draft).artifact_id;
  const Id draft = a.draft({"to@x.test"});
  auto svc = service();
  const SendOutcome first = svc->send_draft(draft);
  // The attempt now claims to be prepared with the other message's bytes. Rebuilding its own draft
  // gives different bytes, which the service must notice before SMTP.
  a.exec("UPDATE send_attempts SET status = 'prepared', artifact_id = ? WHERE id = ?", other_artifact,
         first.attempt_id);
  const std::size_t calls = smtp->calls().size();

  const SendOutcome again = svc->send_draft(draft);
  EXPECT_EQ(again.status, "failed");
  EXPECT_EQ(again.error, "RuntimeError: 重建的 MIME 与已准备档案不一致");
  // The mismatch is reported and the link is kept; the service does not swap in an artifact that
  // fits.
  EXPECT_EQ(again.artifact_id, other_artifact);
  EXPECT_EQ(smtp->calls().size(), calls);
}

// --- SMTP answers -----------------------------------------------------------------

TEST_F(Delivery, SmtpFailuresAreFailedOnlyForADefiniteRefusal) {
  // Each row is sent twice: first with respond failing as given, then with a server that accepts.
  struct Case {
    const char* name;
    std::function<SmtpSendResult(const test_delivery::SmtpCall&)> respond;
    const char* status;
    std::optional<std::string> error;
    // True where the outcome should carry the error code for a message that is too large.
    bool size_code;
    bool sent_again = false;  // only a definite refusal is sent again
  };
  const Case cases[] = {
      {"552", [](const auto&) -> SmtpSendResult { throw SmtpError("552 5.3.4 Message too big for system", 552); },
       "failed", "SmtpError: 552 5.3.4 Message too big for system", true, true},
      {"exceeds fixed",
       [](const auto&) -> SmtpSendResult { throw SmtpError("554 5.3.4 Message EXCEEDS FIXED maximum", 554); },
       "failed", "SmtpError: 554 5.3.4 Message EXCEEDS FIXED maximum", true, true},
      // Every recipient refused before DATA: nothing went out, so not uncertain.
      {"all refused",
       [](const auto&) -> SmtpSendResult {
         // What counts is how the error was made, not its number. This factory marks a refusal
         // before DATA, so the attempt is "failed", whereas the plain SmtpError with 451 below
         // ends as "unknown".
         throw SmtpError::recipients_refused("SMTP 服务器拒绝了所有收件人: to@x.test: 550 no such user", 550);
       },
       "failed", "SmtpError: SMTP 服务器拒绝了所有收件人: to@x.test: 550 no such user", false, true},
      // Connecting, TLS, EHLO, AUTH or MAIL FROM failed: DATA was never sent.
      {"before data",
       [](const auto&) -> SmtpSendResult {
         throw SmtpError::failed_before_data("SMTP 身份验证失败: 535 5.7.8 bad credentials", 535);
       },
       "failed", "SmtpError: SMTP 身份验证失败: 535 5.7.8 bad credentials", false, true},
      {"reset", [](const auto&) -> SmtpSendResult { throw ConnectionError("Connection reset by peer"); }, "unknown",
       "ConnectionError: Connection reset by peer", false},
      {"temporary", [](const auto&) -> SmtpSendResult { throw SmtpError("451 4.3.0 try later", 451); }, "unknown",
       "SmtpError: 451 4.3.0 try later", false},
      {"plain exception", [](const auto&) -> SmtpSendResult { throw std::runtime_error("boom"); }, "unknown",
       "Error: boom", false},
  };
  auto svc = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Id draft = a.draft({"to@x.test"});
    smtp->respond = c.respond;
    const SendOutcome out = svc->send_draft(draft);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.error, c.error);
    // The two other definite failures, 550 and 535, have no code: they are not about size.
    EXPECT_EQ(out.error_code, c.size_code ? std::optional<std::string>("attachment.smtpTooLarge") : std::nullopt);
    // Nothing went out (or nothing is known to have): no Sent copy is made.
    EXPECT_EQ(out.sent_copy_status, "failed");
    EXPECT_EQ(a.draft_status(draft), "frozen");
    // Not delivered, or perhaps delivered to everyone: no resend either, and
    // the refusal says which.
    try {
      // Resending to refused recipients needs an attempt that was delivered to someone. Neither
      // "failed" nor "unknown" qualifies, so each row must throw here.
      svc->resend_refused(out.attempt_id);
      ADD_FAILURE() << "resent";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.sent_again ? "邮件尚未投递，不能只发给暂时拒收的收件人"
                                                    : "邮件的投递结果未知（可能已经送达），不能只发给暂时拒收的收件人");
    }
    if (c.size_code) {
      // The row keeps the size refusal as a "smtp-too-large: " prefix on its message. The outcome
      // shows the same fact as error_code, with the prefix taken off the text.
      EXPECT_EQ(a.attempt(out.attempt_id).error_message, "smtp-too-large: " + *c.error);
    }

    // Only a definite refusal is sent again, with the same bytes.
    smtp->respond = nullptr;
    // The count includes the failed call, since the fake records a call even when respond throws.
    // Index calls - 1 is thus the failed send and index calls the repeated one.
    const std::size_t calls = smtp->calls().size();
    const SendOutcome again = svc->send_draft(draft);
    EXPECT_EQ(smtp->calls().size(), calls + (c.sent_again ? 1 : 0));
    EXPECT_EQ(again.status, c.sent_again ? "complete" : "unknown");
    // Accepted at last, its copy is made as any other.
    EXPECT_EQ(again.sent_copy_status, c.sent_again ? "local_only" : "failed");
    if (c.sent_again) {
      EXPECT_EQ(smtp->calls()[calls].raw, smtp->calls()[calls - 1].raw);
    }
  }
}

TEST_F(Delivery, PartialDeliveryIsAcceptedWithTheRefusedAddresses) {
  const Id draft = a.draft({"a@x.test", "b@x.test", "c@x.test"});
  smtp->respond = [](const auto&) -> SmtpSendResult {
    // Returned, not thrown: one refused address out of three does not undo the delivery to the
    // other two.
    return PartialSmtpDelivery("2.0.0 queued", {{"b@x.test", SmtpRefusal{550, "5.1.1 用户不存在"}}});
  };
  const SendOutcome out = service()->send_draft(draft);
  EXPECT_EQ(out.status, "complete");
  EXPECT_EQ(out.refused_recipients, std::vector<std::string>{"b@x.test"});
  // With a refusal, the server's reply is wrapped in JSON together with the refused addresses; a
  // full delivery gives the bare reply. Non-ASCII text is kept as it is, not escaped.
  EXPECT_EQ(out.smtp_response,
            "{\"response\": \"2.0.0 queued\", \"refused_recipients\": {\"b@x.test\": {\"code\": 550, \"message\": "
            "\"5.1.1 用户不存在\"}}}");
  EXPECT_EQ(a.draft_status(draft), "sent");
}

TEST_F(Delivery, AVanishedAttachmentFailsAndTheRestoredOneSendsTheSameMessage) {
  const Id draft = a.draft({"to@x.test"});
  // The explicit length of 10 is needed: the data starts with a zero byte, at which a plain C
  // string would end. It is 1 + 1 + 7 + 1 bytes.
  const Id blob_id = a.attach(draft, "data.bin", std::string("\x00\x01payload\xff", 10));
  auto svc = service();

  // Archived and refused for size: the attempt has its artifact.
  smtp->respond = [](const auto&) -> SmtpSendResult { throw SmtpError("552 too big", 552); };
  const SendOutcome refused = svc->send_draft(draft);
  ASSERT_EQ(refused.status, "failed");
  ASSERT_TRUE(refused.artifact_id);
  const Bytes first_bytes = smtp->calls().back().raw;

  // The path is looked up through the blob's row because the file's place in the store comes from
  // its key, not from the attachment's name.
  const std::string key = *a.text("SELECT relative_key FROM blobs WHERE id = ?", blob_id);
  const auto path = a.blobs.resolve(key);
  const auto moved = a.dir.path() / "moved-away";
  // Moved, not deleted, so that the same bytes can be put back below.
  std::filesystem::rename(path, moved);
  smtp->respond = nullptr;
  const SendOutcome vanished = svc->send_draft(draft);
  EXPECT_EQ(vanished.status, "failed");
  EXPECT_EQ(vanished.error, "ValueError: 附件 Blob 校验失败: data.bin");
  // The code from the earlier size refusal must not linger: this failure has another cause.
  EXPECT_FALSE(vanished.error_code);
  // Still one call: the attachment is checked while the message is built, before SMTP is reached.
  EXPECT_EQ(smtp->calls().size(), 1u);

  std::filesystem::rename(moved, path);
  a.clock.advance(std::chrono::hours(30));  // a later day changes nothing fixed
  const SendOutcome restored = svc->send_draft(draft);
  EXPECT_EQ(restored.status, "complete");
  EXPECT_EQ(restored.attempt_id, refused.attempt_id);
  EXPECT_EQ(restored.message_id, refused.message_id);
  EXPECT_EQ(restored.artifact_id, refused.artifact_id);
  ASSERT_EQ(smtp->calls().size(), 2u);
  // Equal bytes after 30 hours show that the date in the message comes from the attempt and not
  // from the clock at the time of the repeat.
  EXPECT_EQ(smtp->calls()[1].raw, first_bytes);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM message_artifacts"), 1);
}

// --- scheduled sends --------------------------------------------------------------

TEST_F(Delivery, ScheduledSendOnlyAfterASuccessfulClaim) {
  auto svc = service();
  const Id due = a.draft({"to@x.test"}, {}, {}, "due");
  const Id later = a.draft({"to@x.test"}, {}, {}, "later");
  const Id editing = a.draft({"to@x.test"}, {}, {}, "editing");
  {
    std::unique_lock l(a.write_lock);
    const storage::WriteLockHeld held(l);
    // Freezing with a time is what makes a draft schedulable. The third draft is left unfrozen to
    // show that it cannot be claimed.
    a.drafts.freeze(held, due, {.scheduled_at = *parse_db_time("2026-03-01 09:00:00")});
    a.drafts.freeze(held, later, {.scheduled_at = *parse_db_time("2026-03-05 09:00:00")});
  }
  a.clock.advance(std::chrono::hours(48));
  // Lies between the two schedules: 1 March is due, 5 March is not. It is passed in and decides
  // just the claim; the fixture's clock supplies the message date.
  const UtcTime now = *parse_db_time("2026-03-02 09:00:00");

  // A claim that fails gives an empty optional, not an exception. That holds even for an id that
  // doesn't exist, where send_draft throws ValueError.
  EXPECT_FALSE(svc->send_scheduled_draft(later, now));
  EXPECT_FALSE(svc->send_scheduled_draft(editing, now));
  EXPECT_FALSE(svc->send_scheduled_draft(424242, now));
  // A refused claim must leave the schedule in place, or the draft would never be sent when its
  // time comes.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM drafts WHERE id = ? AND scheduled_at IS NOT NULL", later), 1);
  EXPECT_EQ(a.draft_status(editing), "editing");

  const auto sent = svc->send_scheduled_draft(due, now);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, "complete");
  // The date is the sending day's, not the scheduling day's.
  EXPECT_EQ(a.attempt(sent->attempt_id).message_date, a.clock.now());
  EXPECT_FALSE(svc->send_scheduled_draft(due, now));  // claimed already
  EXPECT_EQ(smtp->calls().size(), 1u);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM send_attempts"), 1);
}

TEST_F(Delivery, ManualSendOfAScheduledDraftSendsTheFrozenVersion) {
  const Id draft = a.draft({"to@x.test"}, {}, {}, "frozen subject");
  {
    std::unique_lock l(a.write_lock);
    // Frozen without a signature, so this version's content is settled before send_draft is
    // called.
    a.drafts.freeze(storage::WriteLockHeld(l), draft, {.scheduled_at = *parse_db_time("2026-04-01 09:00:00")});
  }
  // Handed to send_draft below but expected to have no effect: a signature goes in at the freeze,
  // and this draft is past it.
  RichSignature signature{"<p>Later signature</p>", "Later signature", {}};
  const SendOutcome out = service()->send_draft(draft, signature);
  EXPECT_EQ(out.status, "complete");
  // Clearing the schedule keeps the scheduled send from claiming a draft that was already sent by
  // hand.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM drafts WHERE id = ? AND scheduled_at IS NULL", draft), 1);
  const std::string raw(smtp->calls().at(0).raw.view());
  EXPECT_NE(raw.find("frozen subject"), std::string::npos);
  EXPECT_EQ(raw.find("Later signature"), std::string::npos);
}

// --- the Sent copy ------------------------------------------------------------------

TEST_F(Delivery, SentCopyPoliciesWithoutAnAppend) {
  struct Case {
    const char* policy;
    std::optional<std::string> mailbox;
    bool with_resolver;
    const char* status;
    const char* copy;
    std::optional<std::string> error;
  };
  // SMTP succeeds in each row, so a copy that cannot be made leaves the attempt "accepted", not
  // "failed". The three "append" rows lack, in turn, the resolver, the mailbox and the appender
  // itself.
  const Case cases[] = {
      {"local_only", "Sent", true, "complete", "local_only", std::nullopt},
      {"provider", "Sent", true, "complete", "provider", std::nullopt},
      {"mirror", "Sent", true, "accepted", "failed", "未知 Sent 策略: mirror"},
      {"append", "Sent", false, "accepted", "failed", "未配置远程 Sent APPEND"},
      {"append", std::nullopt, true, "accepted", "failed", "未配置远程 Sent APPEND"},
      {"append", "Sent", true, "accepted", "failed", "发件账户的 IMAP 未配置"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + (c.with_resolver ? " with resolver" : ""));
    a.set_policy(c.policy, c.mailbox);
    OutboundServiceOptions options;
    if (c.with_resolver) {
      // A resolver that answers with a null pointer means that the account has no IMAP, which has
      // its own error, apart from having no resolver.
      options.appender_for = [](const std::string&) { return std::shared_ptr<remote::SentAppender>(); };
    }
    auto svc = service(std::move(options));
    const Id draft = a.draft({"to@x.test"});
    const SendOutcome out = svc->send_draft(draft);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.sent_copy_status, c.copy);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(a.draft_status(draft), "sent");
    // The completion time is set only when the copy is settled too, so "accepted" attempts don't
    // have one.
    EXPECT_EQ(a.attempt(out.attempt_id).completed_at.has_value(), std::string(c.status) == "complete");
  }
}

TEST_F(Delivery, AFailedCopyIsAppendedLaterWithoutASecondSmtpTransaction) {
  a.set_policy("append");
  const Id draft = a.draft({"to@x.test"});
  const SendOutcome first = service()->send_draft(draft);  // no appender_for
  ASSERT_EQ(first.sent_copy_status, "failed");

  auto appender = std::make_shared<FakeAppender>();
  auto svc = service({.appender_for = [&](const std::string&) { return appender; }});
  // send_draft on an accepted attempt with a failed copy takes up the work at the copy. The
  // message itself is not sent again, as the single SMTP call below shows.
  const SendOutcome again = svc->send_draft(draft);
  EXPECT_EQ(again.status, "complete");
  EXPECT_EQ(again.sent_copy_status, "appended");
  EXPECT_FALSE(again.error);
  EXPECT_EQ(smtp->calls().size(), 1u);
  ASSERT_EQ(appender->calls().size(), 1u);
  EXPECT_EQ(appender->calls()[0].mailbox, "Sent");
  EXPECT_EQ(appender->calls()[0].raw, smtp->calls()[0].raw);
  // The appended copy carries the attempt's date, so it is filed under the time of sending and not
  // that of the later append.
  EXPECT_EQ(appender->calls()[0].message_date, a.attempt(first.attempt_id).message_date);

  // Complete now: neither port is reached again.
  EXPECT_EQ(svc->send_draft(draft).status, "complete");
  EXPECT_EQ(svc->retry_sent_copy(first.attempt_id).status, "complete");
  EXPECT_EQ(appender->calls().size(), 1u);
  EXPECT_EQ(smtp->calls().size(), 1u);
}

TEST_F(Delivery, AnUncertainAppendIsRepeatedOnlyWhenForced) {
  a.set_policy("append");
  auto appender = std::make_shared<FakeAppender>();
  // The connection is lost during the append, so the mailbox may or may not hold the copy. That is
  // "unknown", whereas an append that was never tried is "failed".
  appender->fail = [] { throw ConnectionError("IMAP 连接中断"); };
  auto svc = service({.appender_for = [&](const std::string&) { return appender; }});
  const Id draft = a.draft({"to@x.test"});

  const SendOutcome out = svc->send_draft(draft);
  EXPECT_EQ(out.status, "accepted");
  EXPECT_EQ(out.sent_copy_status, "unknown");
  EXPECT_EQ(out.error, "ConnectionError: IMAP 连接中断");
  EXPECT_EQ(a.draft_status(draft), "sent");

  appender->fail = nullptr;
  // The appender would succeed now, yet a plain repeat leaves the copy alone, because a second
  // append could put the message in Sent twice.
  EXPECT_EQ(svc->send_draft(draft).sent_copy_status, "unknown");
  // Without force the retry is refused, saying so, and nothing is appended.
  try {
    svc->retry_sent_copy(out.attempt_id);
    FAIL() << "a retry of an unknown copy without force was answered";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), outbound::kUnknownCopyNeedsForce);
  }
  EXPECT_EQ(appender->calls().size(), 1u);

  // With force, the caller accepts a possible duplicate. The two appender calls counted below are
  // the one that was cut off and this one.
  const SendOutcome forced = svc->retry_sent_copy(out.attempt_id, true);
  EXPECT_EQ(forced.status, "complete");
  EXPECT_EQ(forced.sent_copy_status, "appended");
  EXPECT_EQ(appender->calls().size(), 2u);
  EXPECT_EQ(smtp->calls().size(), 1u);

  try {
    svc->retry_sent_copy(777);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "发送尝试不存在: 777");
  }
}

TEST_F(Delivery, RetryOfAnAttemptThatIsNotAcceptedOnlyAnswers) {
  // A lost connection leaves the delivery itself "unknown", so there is no accepted message to
  // copy.
  smtp->respond = [](const auto&) -> SmtpSendResult { throw ConnectionError("reset"); };
  auto appender = std::make_shared<FakeAppender>();
  a.set_policy("append");
  auto svc = service({.appender_for = [&](const std::string&) { return appender; }});
  const SendOutcome out = svc->send_draft(a.draft({"to@x.test"}));
  // force overrides an uncertain copy, not an uncertain delivery: the call returns the state as it
  // is and the appender is not reached.
  const SendOutcome retried = svc->retry_sent_copy(out.attempt_id, true);
  EXPECT_EQ(retried.status, "unknown");
  EXPECT_EQ(retried.sent_copy_status, "failed");
  EXPECT_TRUE(appender->calls().empty());
}

// --- cancellation and restarts ---------------------------------------------------------

TEST_F(Delivery, CancellationDuringSmtpLeavesUnknownThenPropagates) {
  // The fake now blocks inside send until a stop is requested, which holds the attempt in
  // "sending" for the checks below.
  smtp->wait_for_stop = true;
  auto svc = service();
  const Id draft = a.draft({"to@x.test"});
  // Declared before the future, so it outlives the thread that uses its token.
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] { return svc->send_draft(draft, std::nullopt, stop.get_token()); });
  wait_for(smtp->in_send);
  EXPECT_EQ(a.text("SELECT status FROM send_attempts"), "sending");
  stop.request_stop();
  // The exception arrives through get() once send_draft has returned, so the "unknown" state is
  // already written when the row is read below.
  EXPECT_THROW(running.get(), CancelledError);

  EXPECT_EQ(a.text("SELECT status FROM send_attempts"), "unknown");
  EXPECT_EQ(a.text("SELECT error_message FROM send_attempts"),
            "CancelledError: SMTP 发送被取消，投递结果未知");
  EXPECT_EQ(a.draft_status(draft), "frozen");
  smtp->wait_for_stop = false;
  EXPECT_EQ(svc->send_draft(draft).status, "unknown");
  EXPECT_EQ(smtp->calls().size(), 1u);
}

TEST_F(Delivery, CancellationDuringTheAppendLeavesTheCopyUnknown) {
  a.set_policy("append");
  auto appender = std::make_shared<FakeAppender>();
  appender->wait_for_stop = true;
  auto svc = service({.appender_for = [&](const std::string&) { return appender; }});
  const Id draft = a.draft({"to@x.test"});
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] { return svc->send_draft(draft, std::nullopt, stop.get_token()); });
  wait_for(appender->in_append);
  // Committed before the append starts, so that a crash during it can later be told from a copy
  // that was never begun.
  EXPECT_EQ(a.text("SELECT sent_copy_status FROM send_attempts"), "appending");
  stop.request_stop();
  EXPECT_THROW(running.get(), CancelledError);

  // The first attempt in a new archive has id 1. The id is not available from an outcome, since
  // send_draft threw.
  const auto row = a.attempt(1);
  EXPECT_EQ(row.status, "accepted");
  EXPECT_EQ(row.sent_copy_status, "unknown");
  EXPECT_EQ(row.error_message, "CancelledError: Sent APPEND 被取消，结果未知");
  // SMTP had accepted the message before the append, so cancelling the copy does not take back the
  // draft's "sent" state.
  EXPECT_EQ(a.draft_status(draft), "sent");
}

TEST_F(Delivery, ADeliveryHoldsTheDeliveryLockAndLeavesWriteLockFree) {
  smtp->wait_for_stop = true;
  auto svc = service();
  const Id draft = a.draft({"to@x.test"});
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] { return svc->send_draft(draft, std::nullopt, stop.get_token()); });
  wait_for(smtp->in_send);
  // Held for the length of the SMTP call, so a second delivery has to wait its turn.
  EXPECT_FALSE(a.delivery_lock.try_lock());
  // Other writers proceed while the server is being waited on.
  const Id other = a.draft({"x@x.test"});
  EXPECT_GT(other, draft);
  stop.request_stop();
  EXPECT_THROW(running.get(), CancelledError);
  EXPECT_TRUE(smtp->calls()[0].write_lock_free);
}

TEST_F(Delivery, RecoveryMarksInterruptedWorkUnknownAndNothingIsRetried) {
  auto appender = std::make_shared<FakeAppender>();
  auto svc = service({.appender_for = [&](const std::string&) { return appender; }});
  std::vector<Id> drafts;
  std::vector<SendOutcome> sent;
  for (int i = 0; i < 4; ++i) {
    drafts.push_back(a.draft({"to@x.test"}, {}, {}, "m" + std::to_string(i)));
    sent.push_back(svc->send_draft(drafts.back()));
  }
  // Three finished attempts are rewritten to look interrupted: one during SMTP, one during the
  // append, one before SMTP. The fourth stays complete as a control.
  a.exec("UPDATE send_attempts SET status = 'sending', sent_copy_status = 'pending' WHERE id = ?", sent[0].attempt_id);
  a.exec("UPDATE send_attempts SET status = 'accepted', sent_copy_status = 'appending' WHERE id = ?",
         sent[1].attempt_id);
  a.exec("UPDATE send_attempts SET status = 'prepared', sent_copy_status = 'pending' WHERE id = ?",
         sent[2].attempt_id);

  // Needs the database alone, without a service or transport. It counts the two attempts it
  // changed; the prepared one had nothing uncertain about it.
  EXPECT_EQ(OutboundService::recover_interrupted_database(a.db), 2);
  // A second pass finds nothing left to change, so recovery can run more than once.
  EXPECT_EQ(svc->recover_interrupted(), 0);
  const auto s0 = a.attempt(sent[0].attempt_id);
  EXPECT_EQ(s0.status, "unknown");
  EXPECT_EQ(s0.error_message, "进程在 SMTP 发送期间中断，投递结果未知");
  EXPECT_EQ(s0.sent_copy_status, "failed");
  const auto s1 = a.attempt(sent[1].attempt_id);
  EXPECT_EQ(s1.status, "accepted");
  EXPECT_EQ(s1.sent_copy_status, "unknown");
  EXPECT_EQ(s1.error_message, "进程在远程 Sent APPEND 期间中断，结果未知");
  EXPECT_EQ(a.attempt(sent[2].attempt_id).status, "prepared");
  EXPECT_EQ(a.attempt(sent[3].attempt_id).status, "complete");

  // The policy now asks for a remote copy, so the empty appender below shows that the uncertain
  // states, not the policy, hold the first two back.
  a.set_policy("append");
  const std::size_t calls = smtp->calls().size();
  EXPECT_EQ(svc->send_draft(drafts[0]).status, "unknown");
  EXPECT_EQ(svc->send_draft(drafts[1]).sent_copy_status, "unknown");
  EXPECT_EQ(smtp->calls().size(), calls);
  EXPECT_TRUE(appender->calls().empty());
  // The prepared one had not reached SMTP: it is sent (once) on request.
  EXPECT_EQ(svc->send_draft(drafts[2]).status, "complete");
  EXPECT_EQ(smtp->calls().size(), calls + 1);
}


// A send to recipients refused for now that is cut off leaves them
// "unknown": never sent to again by itself.
TEST_F(Delivery, AResendCutOffLeavesItsRecipientsUnknown) {
  auto svc = service();
  smtp->respond = [](const auto&) -> SmtpSendResult {
    return PartialSmtpDelivery("2.0.0 queued", {{"b@x.test", SmtpRefusal{450, "4.2.0 Greylisted"}},
                                                {"c@x.test", SmtpRefusal{550, "5.1.1 用户不存在"}}});
  };
  const SendOutcome out = svc->send_draft(a.draft({"a@x.test", "b@x.test", "c@x.test"}));
  ASSERT_EQ(out.refusals.size(), 2u);
  EXPECT_TRUE(out.refusals[0].temporary);
  EXPECT_FALSE(out.refusals[1].temporary);

  smtp->respond = nullptr;
  smtp->wait_for_stop = true;
  // Reset because the first send has already set it; otherwise wait_for would return before the
  // resend had reached the fake.
  smtp->in_send = false;
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] { return svc->resend_refused(out.attempt_id, stop.get_token()); });
  wait_for(smtp->in_send);
  // What a crash at this point would leave on disk.
  const std::string during = *a.text("SELECT smtp_response FROM send_attempts");
  EXPECT_NE(during.find("\"resend\": \"sending\""), std::string::npos) << during;
  stop.request_stop();
  EXPECT_THROW(running.get(), CancelledError);
  ASSERT_EQ(smtp->calls().size(), 2u);
  EXPECT_EQ(smtp->calls()[1].recipients, std::vector<std::string>{"b@x.test"});
  // The same archived bytes go out with a shorter envelope, so b receives the message that a
  // already has.
  EXPECT_EQ(smtp->calls()[1].raw, smtp->calls()[0].raw);
  auto refusals = svc->outcome(out.attempt_id).refusals;
  ASSERT_EQ(refusals.size(), 2u);
  // No longer temporary: b may have received the message, so a further resend must not pick it.
  EXPECT_FALSE(refusals[0].temporary);
  EXPECT_EQ(refusals[0].message, "再次发送的结果未知: CancelledError: SMTP 发送被取消，投递结果未知");

  // Puts the row back to the state caught in mid-send, as if the process had died there, so that
  // recovery is what settles it.
  a.exec("UPDATE send_attempts SET smtp_response = ?", during);
  // The attempt's own status is "complete" here, so recovery has to look into the stored refusals
  // as well to find the interrupted resend.
  EXPECT_EQ(OutboundService::recover_interrupted_database(a.db), 1);
  refusals = svc->outcome(out.attempt_id).refusals;
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_FALSE(refusals[0].temporary);
  EXPECT_EQ(refusals[0].message, "再次发送的结果未知: 进程在再次发送期间中断，结果未知");
  EXPECT_EQ(refusals[1].message, "5.1.1 用户不存在");
  EXPECT_EQ(OutboundService::recover_interrupted_database(a.db), 0);
  smtp->wait_for_stop = false;
  // With b unknown and c refused for good, no recipient is left to resend to. That is an error,
  // and the server is not reached.
  EXPECT_THROW(svc->resend_refused(out.attempt_id), ValueError);
  EXPECT_EQ(smtp->calls().size(), 2u);
}

// A send to refused recipients settles each by the server's answer: one it
// takes leaves the refusals, one refused again keeps the new reply (and is
// open again only when that is temporary); no answer leaves them "unknown".
TEST_F(Delivery, AResendSettlesEachRecipientByTheServersAnswer) {
  auto svc = service();
  // The three refusals are all temporary, so the first resend goes to b, c and d, but not to a,
  // who has the message.
  smtp->respond = [](const auto&) -> SmtpSendResult {
    return PartialSmtpDelivery("2.0.0 queued", {{"b@x.test", SmtpRefusal{450, "4.2.0 Greylisted"}},
                                                {"c@x.test", SmtpRefusal{451, "4.3.0 later"}},
                                                {"d@x.test", SmtpRefusal{452, "4.2.2 full"}}});
  };
  const SendOutcome out = svc->send_draft(a.draft({"a@x.test", "b@x.test", "c@x.test", "d@x.test"}));
  ASSERT_EQ(out.refusals.size(), 3u);

  // b is not in this answer, which means that it was accepted. c is refused for now again, and d's
  // temporary refusal has turned into a permanent one.
  smtp->respond = [](const auto&) -> SmtpSendResult {
    return PartialSmtpDelivery("2.0.0 queued again", {{"c@x.test", SmtpRefusal{421, "4.7.0 slow down"}},
                                                      {"d@x.test", SmtpRefusal{550, "5.2.2 gone"}}});
  };
  const SendOutcome resent = svc->resend_refused(out.attempt_id);
  EXPECT_EQ(smtp->calls().back().recipients, (std::vector<std::string>{"b@x.test", "c@x.test", "d@x.test"}));
  // The resend settles recipients, not the attempt, whose status stays as the first delivery left
  // it.
  EXPECT_EQ(resent.status, out.status);
  // The answer is this send's reply, not the first one's.
  EXPECT_EQ(resent.smtp_response, "2.0.0 queued again");
  ASSERT_EQ(resent.refusals.size(), 2u);
  EXPECT_EQ(resent.refusals[0].address, "c@x.test");
  EXPECT_EQ(resent.refusals[0].code, 421);
  EXPECT_EQ(resent.refusals[0].message, "4.7.0 slow down");
  EXPECT_TRUE(resent.refusals[0].temporary);
  EXPECT_EQ(resent.refusals[1].address, "d@x.test");
  EXPECT_EQ(resent.refusals[1].code, 550);
  EXPECT_FALSE(resent.refusals[1].temporary);

  // No answer to the end of the data: whether c got it is unknown.
  smtp->respond = [](const auto&) -> SmtpSendResult { throw ConnectionError("reset"); };
  const SendOutcome cut = svc->resend_refused(out.attempt_id);
  EXPECT_EQ(smtp->calls().back().recipients, std::vector<std::string>{"c@x.test"});
  // c stays in the list with its new message and d is untouched: a resend changes just the
  // recipients it went to.
  ASSERT_EQ(cut.refusals.size(), 2u);
  EXPECT_FALSE(cut.refusals[0].temporary);
  EXPECT_EQ(cut.refusals[0].message, "再次发送的结果未知: ConnectionError: reset");
  EXPECT_EQ(cut.refusals[1].message, "5.2.2 gone");
  EXPECT_THROW(svc->resend_refused(out.attempt_id), ValueError);
  // The first send and two resends; the refused third resend above added none.
  EXPECT_EQ(smtp->calls().size(), 3u);
}

}  // namespace
}  // namespace brevant::outbound
