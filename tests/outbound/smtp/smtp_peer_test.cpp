// AccountSmtpTransport against a real SMTP peer on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "outbound/smtp_transport.h"
#include "support/smtp_server.h"
#include "utils/tasks.h"

namespace brevant::outbound {
namespace {

using test::SmtpServer;
using test::SmtpServerOptions;

// The body has a line with a leading dot, a lone dot and a line with two dots. In SMTP a lone dot
// ends the data, so the sender must double leading dots and the receiver must remove them for the
// bytes to arrive unchanged.
const std::string kRaw =
    "From: me@x.test\r\nTo: a@x.test\r\nSubject: dots\r\nMessage-ID: <1@x.test>\r\n\r\n"
    "line one\r\n.leading dot\r\n.\r\n..two\r\nlast\r\n";

// Connects without TLS. The empty user name goes with servers that have no login configured; tests
// that need a login or TLS change the options.
AccountSmtpOptions plain_to(const SmtpServer& server) {
  return {.username = "", .password = "", .hostname = server.host(), .port = server.port(), .security = "plain"};
}

TEST(SmtpPeer, DeliversExactBytesToEveryRecipient) {
  BREVANT_REQUIRE_SMTP_PEER();
  SmtpServer server;
  AccountSmtpTransport smtp(plain_to(server));
  auto result = smtp.send(Bytes(kRaw), "me@x.test", {"a@x.test", "b@y.test", "c@z.test"});
  // The result is a variant: the server's final reply as a string when all recipients were
  // accepted, or a PartialSmtpDelivery when only some were.
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "2.0.0 Ok: queued as 1");
  auto got = server.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, kRaw);
  EXPECT_EQ(got[0].mail_from, "me@x.test");
  EXPECT_FALSE(got[0].tls);
  // All three recipients belong to one stored message, so there was a single transaction and not
  // one per address.
  EXPECT_EQ(got[0].rcpt_tos, (std::vector<std::string>{"a@x.test", "b@y.test", "c@z.test"}));
}

TEST(SmtpPeer, RefusedRecipientsGivePartialDeliveryOrFailure) {
  BREVANT_REQUIRE_SMTP_PEER();
  SmtpServer server({.refuse = {"b@y.test", "c@z.test"}});
  AccountSmtpTransport smtp(plain_to(server));

  // One refusal among accepted recipients does not stop the delivery: the message goes to the
  // first address, and the second is reported with its code.
  auto result = smtp.send(Bytes(kRaw), "me@x.test", {"a@x.test", "b@y.test"});
  ASSERT_TRUE(std::holds_alternative<PartialSmtpDelivery>(result));
  const auto& partial = std::get<PartialSmtpDelivery>(result);
  ASSERT_EQ(partial.refused().size(), 1u);
  EXPECT_EQ(partial.refused()[0].first, "b@y.test");
  EXPECT_EQ(partial.refused()[0].second.code, 550);
  // Passes through the serialized form, so the refused addresses must be recoverable from the text
  // alone.
  EXPECT_EQ(refused_recipients(partial.serialize()), std::vector<std::string>{"b@y.test"});
  ASSERT_EQ(server.messages().size(), 1u);
  EXPECT_EQ(server.messages()[0].rcpt_tos, std::vector<std::string>{"a@x.test"});

  try {
    // With no recipient left the call throws instead of returning a partial result. The error
    // names the first refused address, and the message count below stays at one.
    smtp.send(Bytes(kRaw), "me@x.test", {"c@z.test", "b@y.test"});
    FAIL() << "all refused must fail";
  } catch (const SmtpError& e) {
    EXPECT_EQ(e.code(), 550);
    EXPECT_NE(e.message().find("c@z.test"), std::string::npos) << e.message();
  }
  EXPECT_EQ(server.messages().size(), 1u);
}

TEST(SmtpPeer, SizeRefusalAtDataCarriesTheCode) {
  BREVANT_REQUIRE_SMTP_PEER();
  // The server takes the sender and the recipient and gives this reply at the data stage, so the
  // error must carry the reply's own code and text.
  SmtpServer server({.data_reply = "552 5.3.4 Message too big for system"});
  AccountSmtpTransport smtp(plain_to(server));
  try {
    smtp.send(Bytes(kRaw), "me@x.test", {"a@x.test"});
    FAIL();
  } catch (const SmtpError& e) {
    EXPECT_EQ(e.code(), 552);
    EXPECT_NE(e.message().find("Message too big"), std::string::npos);
  }
}

// What the server offers is read from its greeting, declared on MAIL where
// the message needs it, and a message it cannot take is refused before MAIL.
TEST(SmtpPeer, TheSessionDeclaresWhatTheMessageNeedsAndRefusesWhatTheServerLacks) {
  BREVANT_REQUIRE_SMTP_PEER();
  // Non-ASCII text stands both in a header and in the body. The header is what calls for SMTPUTF8,
  // and the 8-bit bytes call for 8BITMIME.
  const std::string utf8_raw = "From: me@x.test\r\nTo: 用户@例子.test\r\nSubject: hi\r\n\r\n你好\r\n";
  {
    SmtpServer server({.smtputf8 = true, .size_limit = 4096});
    AccountSmtpTransport smtp(plain_to(server));
    auto session = smtp.open();
    EXPECT_TRUE(session->offer().smtputf8);
    EXPECT_TRUE(session->offer().eight_bit_mime);
    EXPECT_EQ(session->offer().size_limit, 4096u);
    session->send(Bytes(utf8_raw), "me@x.test", {"用户@例子.test"});
    ASSERT_EQ(server.messages().size(), 1u);
    // SIZE counts the bytes of the message, not its characters, and the options are compared in
    // this order.
    EXPECT_EQ(server.messages()[0].mail_options,
              (std::vector<std::string>{"SIZE=" + std::to_string(utf8_raw.size()), "BODY=8BITMIME", "SMTPUTF8"}));
    EXPECT_EQ(server.messages()[0].data, utf8_raw);
    // Plain ASCII declares its size alone.
    smtp.send(Bytes(kRaw), "me@x.test", {"a@x.test"});
    ASSERT_EQ(server.messages().size(), 2u);
    EXPECT_EQ(server.messages()[1].mail_options, std::vector<std::string>{"SIZE=" + std::to_string(kRaw.size())});

    // Over the limit: refused before MAIL.
    try {
      // The 5000 added bytes alone exceed the limit of 4096. The client raises 552 itself, and its
      // text names the limit.
      smtp.send(Bytes(kRaw + std::string(5000, 'x')), "me@x.test", {"a@x.test"});
      FAIL() << "over the limit";
    } catch (const SmtpError& e) {
      EXPECT_EQ(e.code(), 552);
      EXPECT_TRUE(e.before_data());
      EXPECT_NE(e.message().find("4096"), std::string::npos) << e.message();
    }
    // The two delivered messages account for these events; the refused one must add none.
    EXPECT_EQ(server.events().size(), 6u) << ::testing::PrintToString(server.events());
  }
  {
    SmtpServer server;  // neither SMTPUTF8 nor a limit of its own choosing
    AccountSmtpTransport smtp(plain_to(server));
    // The two cases separate the reasons for needing SMTPUTF8. The first has UTF-8 headers but an
    // ASCII recipient, the second an ASCII message but a UTF-8 recipient, and each refusal must
    // name its own cause.
    struct Case {
      const char* name;
      std::string raw;
      std::string recipient;
      std::string named;  // what the refusal names
    } cases[] = {
        {"UTF-8 headers without SMTPUTF8", utf8_raw, "user@xn--fsqu00a.test", "SMTPUTF8"},
        {"a UTF-8 address without SMTPUTF8", kRaw, "josé@x.test", "josé@x.test"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      try {
        smtp.send(Bytes(c.raw), "me@x.test", {c.recipient});
        FAIL() << c.name;
      } catch (const SmtpError& e) {
        EXPECT_TRUE(e.before_data());
        EXPECT_NE(e.message().find(c.named), std::string::npos) << e.message();
      }
    }
    // Both refusals come from the client, so the server has recorded nothing.
    EXPECT_TRUE(server.events().empty()) << ::testing::PrintToString(server.events());
  }
}

// Any reply to the end of the data is the server's answer: the message was
// refused (for now with a 4xx), never an open question.
TEST(SmtpPeer, ARefusalAtTheEndOfTheDataIsDefinite) {
  BREVANT_REQUIRE_SMTP_PEER();
  for (const std::string reply : {"550 5.7.1 rejected as spam", "451 4.3.0 try again later"}) {
    SCOPED_TRACE(reply);
    SmtpServer server({.data_reply = reply});
    try {
      AccountSmtpTransport(plain_to(server)).send(Bytes(kRaw), "me@x.test", {"a@x.test"});
      FAIL();
    } catch (const SmtpError& e) {
      // These two flags together mark the outcome: the data had been sent, and the server still
      // gave a clear no. A caller can then tell this from a connection lost at the same point,
      // where the fate of the message is unknown.
      EXPECT_TRUE(e.message_refused());
      EXPECT_FALSE(e.before_data());
      // For the second reply this expects the code 451, and the next line looks for the text after
      // it, `4.3.0 try again later`.
      EXPECT_EQ(e.code(), std::stoi(reply.substr(0, 3)));
      EXPECT_NE(e.message().find(reply.substr(4)), std::string::npos) << e.message();
    }
  }
}

TEST(SmtpPeer, AuthenticatesAndKeepsThePasswordOutOfErrors) {
  BREVANT_REQUIRE_SMTP_PEER();
  // The password holds a non-ASCII letter, a space and a quote, so the login works only if it
  // reaches the server byte for byte.
  SmtpServer server({.auth_user = "me@x.test", .auth_password = "pä ss\"word"});
  AccountSmtpOptions options = plain_to(server);
  options.username = "me@x.test";
  options.password = "pä ss\"word";
  AccountSmtpTransport(options).send(Bytes(kRaw), "me@x.test", {"a@x.test"});
  ASSERT_EQ(server.messages().size(), 1u);
  EXPECT_EQ(server.messages()[0].login, "me@x.test");

  options.password = "wrong-secret";
  try {
    AccountSmtpTransport(options).send(Bytes(kRaw), "me@x.test", {"a@x.test"});
    FAIL();
  } catch (const SmtpError& e) {
    EXPECT_EQ(e.code(), 535);
    // The error text may end up in logs or on screen, so it must not repeat the password that was
    // tried.
    EXPECT_EQ(e.message().find("wrong-secret"), std::string::npos);
  }
  EXPECT_EQ(server.messages().size(), 1u);
}

TEST(SmtpPeer, StartTlsVerifiesCertificateAndHostName) {
  BREVANT_REQUIRE_SMTP_PEER();
  SmtpServer server({.auth_user = "me@x.test", .auth_password = "pw", .starttls = true});
  // With `auto`, a server that offers STARTTLS must be used over TLS; the stored message confirms
  // it.
  AccountSmtpOptions options{.username = "me@x.test", .password = "pw", .hostname = server.tls_host(),
                             .port = server.port(), .security = "auto", .ca_file = server.ca_file().string()};
  AccountSmtpTransport(options).send(Bytes(kRaw), "me@x.test", {"a@x.test"});
  ASSERT_EQ(server.messages().size(), 1u);
  EXPECT_TRUE(server.messages()[0].tls);

  // The certificate names "localhost", not the address.
  options.hostname = server.host();
  // A failed certificate check surfaces as a ConnectionError and not as an SmtpError, since it is
  // no reply from the server.
  EXPECT_THROW(AccountSmtpTransport(options).send(Bytes(kRaw), "me@x.test", {"a@x.test"}), ConnectionError);
  // Not trusted without the CA file.
  options.hostname = server.tls_host();
  options.ca_file.clear();
  EXPECT_THROW(AccountSmtpTransport(options).send(Bytes(kRaw), "me@x.test", {"a@x.test"}), ConnectionError);
  // Neither failed attempt delivered anything; the count is still that of the first send.
  EXPECT_EQ(server.messages().size(), 1u);
}

TEST(SmtpPeer, ImplicitTlsFromTheFirstByte) {
  BREVANT_REQUIRE_SMTP_PEER();
  SmtpServer server({.implicit_tls = true});
  // The server expects TLS at once, without a greeting in clear text. No user name is set, so this
  // also covers TLS without a login.
  AccountSmtpOptions options{.hostname = server.tls_host(), .port = server.port(), .security = "tls",
                             .ca_file = server.ca_file().string()};
  AccountSmtpTransport(options).send(Bytes(kRaw), "me@x.test", {"a@x.test"});
  ASSERT_EQ(server.messages().size(), 1u);
  EXPECT_TRUE(server.messages()[0].tls);
  EXPECT_EQ(server.messages()[0].data, kRaw);
}

TEST(SmtpPeer, MissingStartTlsOfferIsAnErrorNotAFallBack) {
  BREVANT_REQUIRE_SMTP_PEER();
  SmtpServer server;
  // `auto` is as strict as `starttls` here: if the server does not offer the upgrade, the send
  // fails and does not continue in clear text.
  for (const char* mode : {"starttls", "auto"}) {
    AccountSmtpOptions options = plain_to(server);
    options.security = mode;
    try {
      AccountSmtpTransport(options).send(Bytes(kRaw), "me@x.test", {"a@x.test"});
      FAIL() << mode;
    } catch (const SmtpError& e) {
      EXPECT_EQ(e.message(), "SMTP 服务器未提供 STARTTLS");
    }
  }
  // Neither mode let the message through unencrypted.
  EXPECT_TRUE(server.messages().empty());
}

TEST(SmtpPeer, StopWhileServerStallsInDataCancels) {
  BREVANT_REQUIRE_SMTP_PEER();
  SmtpServer server({.stall_data = true});
  AccountSmtpTransport smtp(plain_to(server));
  std::stop_source stop;
  // Waits until the server reports that it is stalled, so the stop request arrives in the middle
  // of the data stage and not before the connection is made. A send that ignored the token would
  // keep waiting for a reply.
  auto stopper = tasks::spawn_thread("stopper", [&](std::stop_token) {
    while (!server.stalled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
  });
  // Cancellation has its own exception type, so a caller can tell it from a refusal or a lost
  // connection.
  EXPECT_THROW(smtp.send(Bytes(kRaw), "me@x.test", {"a@x.test"}, stop.get_token()), CancelledError);
}

}  // namespace
}  // namespace brevant::outbound
