/*
 * Plays the server side of SMTP conversations on loopback and checks what the account transport
 * reports for each outcome. ScriptedSmtp listens on a free port, serves one connection on its own
 * thread and answers from a reply table, which the tests can derive from kHappy by putting
 * overrides in front. send_to() runs a transport against that port, and the test then examines the
 * returned variant or the SmtpError it caught: its code, and whether the failure came before the
 * message data or as the answer to it. The last tests need no server and check dot stuffing, the
 * stored form of a partial delivery and the refusal of unknown security modes.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "outbound/smtp_transport.h"

namespace brevant::outbound {
namespace {

using namespace std::chrono_literals;

// A scripted SMTP server for one conversation: the greeting, then per
// command the reply of the first entry whose key starts the command line
// ("" answers anything). After DATA's 354 the message is read up to its
// terminating dot and answered with the "." entry.
class ScriptedSmtp {
 public:
  // `trickle`: the greeting goes out one byte per pause.
  ScriptedSmtp(std::string greeting, std::vector<std::pair<std::string, std::string>> replies,
               std::chrono::milliseconds trickle = 0ms)
      : greeting_(std::move(greeting)), replies_(std::move(replies)), trickle_(trickle) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still zero, so bind takes any free one and getsockname reads back which.
    // Once listen has succeeded a client can connect at once, because the kernel queues the
    // connection until serve() accepts it.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 1) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket listens and commands_, which is declared after thread_, has
    // been constructed; serve() uses both.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSmtp() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The shutdown above wakes an accept4 that no client ever reached, so join cannot hang on it.
    // The descriptor is closed only after the thread has ended, so its number cannot be reused
    // while serve() may still accept on it.
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> commands() const { return commands_; }  // read after send() returned

 private:
  void serve() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (trickle_.count() == 0) {
      send_all(fd, greeting_);
    } else {
      for (char c : greeting_) {
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;  // the client left
        std::this_thread::sleep_for(trickle_);
      }
    }
    std::string buffer;
    bool in_data = false;
    for (;;) {
      // TCP keeps no line boundaries: a command may arrive in pieces, or several in one read.
      // Lines are cut from the buffer one at a time, and more is read only when no complete line
      // is left.
      auto nl = buffer.find("\r\n");
      if (nl == std::string::npos) {
        char buf[16384];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        buffer.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 2);
      // Message lines are neither recorded nor answered. A dot-stuffing client sends a text line
      // of a single dot as two, so a lone dot can only be the terminator.
      if (in_data) {
        if (line == ".") {
          in_data = false;
          send_all(fd, reply_for("."));
        }
        continue;
      }
      commands_.push_back(line);
      std::string reply = reply_for(line);
      send_all(fd, reply);
      // Only a 354 opens the message. After a scripted refusal such as 554 the next line is read
      // as a command again.
      if (line == "DATA" && reply.rfind("354", 0) == 0) in_data = true;
      if (line == "QUIT") break;
    }
    ::close(fd);
  }
  std::string reply_for(const std::string& line) const {
    for (const auto& [key, reply] : replies_)
      if (line.rfind(key, 0) == 0) return reply;
    return "500 unscripted\r\n";
  }
  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // send may take part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
      // turns a departed client into an error return instead of a SIGPIPE that would kill the test
      // program.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::string greeting_;
  std::vector<std::pair<std::string, std::string>> replies_;
  std::chrono::milliseconds trickle_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::string> commands_;
};

using Script = std::vector<std::pair<std::string, std::string>>;

const Script kHappy = {{"EHLO", "250-fake\r\n250 AUTH PLAIN\r\n"},
                       {"AUTH", "235 ok\r\n"},
                       {"MAIL", "250 ok\r\n"},
                       {"RCPT", "250 ok\r\n"},
                       {"RSET", "250 ok\r\n"},
                       {"DATA", "354 go\r\n"},
                       {".", "250 queued\r\n"},
                       {"QUIT", "221 bye\r\n"}};

// `script` with the replies of `over` in front.
Script with(Script over, const Script& script = kHappy) {
  // reply_for() takes the first match, so entries in front win: with({{"MAIL", "553 not
  // yours\r\n"}}) holds nine entries, and MAIL is answered 553 although kHappy's 250 is still in
  // the list.
  over.insert(over.end(), script.begin(), script.end());
  return over;
}

SmtpSendResult send_to(int port) {
  AccountSmtpTransport smtp({.username = "u@x.test", .password = "pw", .hostname = "127.0.0.1", .port = port,
                             .security = "plain", .timeouts = {.connect = 10s, .io = 60s}});
  return smtp.send(Bytes(std::string("Subject: x\r\n\r\nhi\r\n")), "u@x.test", {"b@x.test"});
}

TEST(AccountSmtpTransport, FailuresBeforeDataAreMarkedAsNothingSent) {
  struct Case {
    const char* name;
    std::string greeting;
    Script script;
    // The reply code the error must carry; 0 where no complete reply line arrived, as with the 2
    // MiB reply to MAIL that never ends.
    int code;
    bool before_data;
    bool message_refused;  // a reply to the end of the data: definite too
  } cases[] = {
      {"greeting refused", "554 go away\r\n", kHappy, 554, true, false},
      {"EHLO and HELO refused", "220 hi\r\n", with({{"EHLO", "550 no\r\n"}, {"HELO", "550 no\r\n"}}), 550, true,
       false},
      {"AUTH refused", "220 hi\r\n", with({{"AUTH", "535 5.7.8 bad credentials\r\n"}}), 535, true, false},
      {"MAIL FROM refused", "220 hi\r\n", with({{"MAIL", "553 not yours\r\n"}}), 553, true, false},
      {"reply line without end", "220 hi\r\n", with({{"MAIL", "250 " + std::string(2u << 20, 'x')}}), 0, true,
       false},
      // No byte of the message went out.
      {"DATA refused", "220 hi\r\n", with({{"DATA", "554 no data\r\n"}}), 554, true, false},
      {"message refused for now", "220 hi\r\n", with({{".", "451 try later\r\n"}}), 451, false, true},
      {"message refused", "220 hi\r\n", with({{".", "550 5.7.1 header check\r\n"}}), 550, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtp server(c.greeting, c.script);
    try {
      send_to(server.port());
      ADD_FAILURE() << "no error";
    } catch (const SmtpError& e) {
      EXPECT_EQ(e.code(), c.code) << e.message();
      EXPECT_EQ(e.before_data(), c.before_data) << e.message();
      EXPECT_EQ(e.message_refused(), c.message_refused) << e.message();
      EXPECT_LT(e.message().size(), 5000u);
    }
  }
}

TEST(AccountSmtpTransport, RefusedConnectionIsNothingSent) {
  int port = 0;
  { ScriptedSmtp gone("", {}); port = gone.port(); }  // closed again: nothing listens there
  try {
    send_to(port);
    FAIL() << "no error";
  } catch (const SmtpError& e) {
    EXPECT_TRUE(e.before_data());
    EXPECT_NE(e.message().find("无法连接"), std::string::npos) << e.message();
  }
}

TEST(AccountSmtpTransport, LongFinalReplyIsClippedToAFewKilobytes) {
  // One megabyte of "多" (three bytes each): cut on a character boundary.
  std::string big;
  for (int i = 0; i < 330000; ++i) big += "多";
  ScriptedSmtp server("220 hi\r\n", with({{".", "250 " + big + "\r\n"}}));
  auto result = send_to(server.port());
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  const std::string& text = std::get<std::string>(result);
  EXPECT_LE(text.size(), 4096u + 3u);
  EXPECT_GT(text.size(), 4000u);
  EXPECT_EQ(text.substr(0, 6), "多多");
  EXPECT_EQ(text.substr(text.size() - 3), "…");
  // 4096 is not a multiple of three: 1365 whole characters make 4095 bytes, and the three-byte
  // ellipsis brings the text to 4098. A cut at byte 4096 would leave 4099 and a broken character.
  EXPECT_EQ(text.size() % 3, 0u);  // whole characters only
}

TEST(AccountSmtpTransport, TrickledGreetingIsCutAtTheReplyBudget) {
  // At this pace the greeting alone would take half a minute.
  ScriptedSmtp server("220 " + std::string(3000, 'x') + "\r\n", kHappy, 10ms);
  // 3000 filler bytes at 10 ms each take 30 s, and the 60 s io time-out does not fire while bytes
  // keep coming. Only the 300 ms reply budget, which bounds the reply as a whole, can end this.
  AccountSmtpTransport smtp({.username = "u@x.test", .password = "pw", .hostname = "127.0.0.1", .port = server.port(),
                             .security = "plain", .timeouts = {.connect = 10s, .io = 60s}, .reply_budget = 300ms});
  try {
    smtp.send(Bytes(std::string("Subject: x\r\n\r\nhi\r\n")), "u@x.test", {"b@x.test"});
    FAIL() << "no error";
  } catch (const SmtpError& e) {
    EXPECT_TRUE(e.before_data());
    EXPECT_NE(e.message().find("超时"), std::string::npos) << e.message();
  }
}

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
    try {
      // The constructor itself must throw; send() is never called. Modes are matched exactly, so
      // upper case is refused as well.
      AccountSmtpTransport smtp({.username = "u", .password = "p", .hostname = "127.0.0.1", .port = 1,
                                 .security = mode});
      FAIL() << mode;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), std::string("不支持的 SMTP 安全模式: ") + mode);
    }
  }
}

}  // namespace
}  // namespace brevant::outbound
