#include <gtest/gtest.h>

#include "outbound/smtp_transport.h"

namespace brevant::outbound {
namespace {

TEST(SmtpDotStuff, EscapesLeadingDotsAndTerminates) {
  EXPECT_EQ(smtp_dot_stuff("a\r\n.b\r\n..c\r\n"), "a\r\n..b\r\n...c\r\n.\r\n");
  EXPECT_EQ(smtp_dot_stuff(".\r\n"), "..\r\n.\r\n");
  EXPECT_EQ(smtp_dot_stuff("x. y\r\n"), "x. y\r\n.\r\n");
  // No final line break: one is added before the terminator.
  EXPECT_EQ(smtp_dot_stuff("a\r\nb"), "a\r\nb\r\n.\r\n");
}

TEST(PartialSmtpDelivery, SerializesInRcptOrderAndReadsBack) {
  PartialSmtpDelivery partial("Ok: queued", {{"zed@x.test", {550, "无此用户"}}, {"amy@x.test", {551, "moved"}}});
  std::string text = partial.serialize();
  EXPECT_EQ(text,
            "{\"response\": \"Ok: queued\", \"refused_recipients\": {\"zed@x.test\": {\"code\": 550, \"message\": "
            "\"无此用户\"}, \"amy@x.test\": {\"code\": 551, \"message\": \"moved\"}}}");
  EXPECT_EQ(refused_recipients(text), (std::vector<std::string>{"zed@x.test", "amy@x.test"}));
}

TEST(RefusedRecipients, NoneForAnythingButThePartialForm) {
  for (const char* stored : {"2.0.0 Ok: queued", "", "{}", "[1,2]", "{\"refused_recipients\": [\"a\"]}",
                             "{\"response\": \"x\"}", "{not json"})
    EXPECT_TRUE(refused_recipients(std::string(stored)).empty()) << stored;
  EXPECT_TRUE(refused_recipients(std::nullopt).empty());
}

TEST(AccountSmtpTransport, UnknownSecurityModeRefusedBeforeConnecting) {
  for (const char* mode : {"TLS", "Auto", "ssl", ""}) {
    AccountSmtpTransport smtp({.username = "u", .password = "p", .hostname = "127.0.0.1", .port = 1,
                               .security = mode});
    try {
      smtp.send(Bytes(std::string("x\r\n")), "a@x.test", {"b@x.test"});
      FAIL() << mode;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), std::string("不支持的 SMTP 安全模式: ") + mode);
    }
  }
}

}  // namespace
}  // namespace brevant::outbound
