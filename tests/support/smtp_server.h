#pragma once
// A recording SMTP peer (aiosmtpd, Debian's /usr/bin/python3) for tests, on a
// free loopback port from a fresh temporary directory, stopped by its own pid
// when the object goes away:
//
//   brevant::test::SmtpServer server({.refuse = {"b@x.test"}});
//   ... send to server.host():server.port() ...
//   auto got = server.messages();   // envelopes and exact DATA bytes
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace brevant::test {

struct SmtpServerOptions {
  // Recipients answered "550 5.1.1".
  std::vector<std::string> refuse;
  // Recipients answered "450 4.2.0 ... Greylisted" (only the first time each
  // is seen with `defer_once`).
  std::vector<std::string> defer;
  bool defer_once = false;
  // Offer SMTPUTF8. A non-ASCII address without SMTPUTF8 on MAIL FROM is
  // answered "553 5.6.7 Must declare SMTPUTF8 to send unicode address", as
  // a strict server does (and with the offer off, any non-ASCII command
  // "500 Error: strict ASCII mode").
  bool smtputf8 = false;
  // Offer 8BITMIME (on by default, as aiosmtpd does).
  bool eight_bit_mime = true;
  // The SIZE limit announced and enforced; 0 keeps aiosmtpd's 32 MiB.
  std::int64_t size_limit = 0;
  // Answer to the end of DATA instead of 250 (e.g. "552 5.3.4 Message too big").
  std::string data_reply;
  // Never answer the end of DATA (the file "stalled" appears once it is reached).
  bool stall_data = false;
  // Non-empty: AUTH required with these credentials (over plain too).
  std::string auth_user;
  std::string auth_password;
  // Offer STARTTLS with a certificate for "localhost" (trust ca_file()).
  bool starttls = false;
  // TLS from the first byte instead, with the same certificate.
  bool implicit_tls = false;
};

struct ReceivedSmtpMessage {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::vector<std::string> mail_options;  // MAIL FROM parameters, upper-cased ("SIZE=123", "SMTPUTF8")
  std::string login;  // empty without AUTH
  bool tls = false;
  std::string data;   // exact bytes after the data phase's transparency
};

class SmtpServer {
 public:
  // Empty when a server can be started here, else why not.
  static std::string unavailable_reason();
  static bool running_in_ci();

  explicit SmtpServer(SmtpServerOptions options = {});
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  std::string host() const { return "127.0.0.1"; }
  std::string tls_host() const { return "localhost"; }
  int port() const { return port_; }
  std::filesystem::path ca_file() const { return dir_ / "cert.pem"; }
  pid_t pid() const { return pid_; }

  // Every accepted message so far, in arrival order.
  std::vector<ReceivedSmtpMessage> messages() const;
  bool stalled() const;
  // Every MAIL, RCPT and DATA command received, in order ("MAIL a@x SIZE=9",
  // "RCPT b@y", "DATA"), refused ones too.
  std::vector<std::string> events() const;
  std::string log() const;
  void stop();

 private:
  bool start_once();

  SmtpServerOptions options_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace brevant::test

// First line of a peer test: skips where the peer cannot run, except under CI.
#define BREVANT_REQUIRE_SMTP_PEER()                                                              \
  do {                                                                                           \
    if (std::string why_ = ::brevant::test::SmtpServer::unavailable_reason(); !why_.empty()) {  \
      if (::brevant::test::SmtpServer::running_in_ci()) FAIL() << why_;                          \
      GTEST_SKIP() << why_;                                                                      \
    }                                                                                            \
  } while (0)
