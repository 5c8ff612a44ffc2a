#pragma once
// A real Dovecot IMAP server for tests and benchmarks, started from a fresh
// temporary directory on free loopback ports and stopped (by its own pid) when
// the object goes away, even when the test fails:
//
//   brevant::test::DovecotServer server;            // started and ready
//   server.create_mailbox("Parent/已发送");
//   server.append("INBOX", "Subject: hi\r\n\r\nbody\r\n");
//   // plaintext on server.host():server.imap_port(), implicit TLS on
//   // server.tls_host():server.imaps_port() trusted through server.ca_file()
//
// Runs as root (as CI does); the mail processes run as the "dovecot" user. The
// server is a child of the constructing thread and is killed if that thread's
// process dies, so construct it on a long-lived thread (the test's own).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace brevant::test {

struct DovecotOptions {
  std::string user = "alice@example.test";
  // No ':' (the password file's separator).
  std::string password = "s3cret \"pw\" \\ 1";
  // Mailboxes created after start (UTF-8 names, "/" as the separator), besides
  // INBOX and the special-use Sent, Drafts, Trash, Junk and Archive.
  std::vector<std::string> mailboxes;
  // Appended to dovecot.conf.
  std::string extra_config;
};

class DovecotServer {
 public:
  // Empty when a server can be started here, else why not (not root, Dovecot
  // or openssl missing).
  static std::string unavailable_reason();
  static bool running_in_ci();

  explicit DovecotServer(DovecotOptions options = {});
  ~DovecotServer();
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  std::string host() const { return "127.0.0.1"; }
  // The name the certificate carries (resolves to the loopback address).
  std::string tls_host() const { return "localhost"; }
  int imap_port() const { return imap_port_; }   // plaintext, LOGIN allowed
  int imaps_port() const { return imaps_port_; }  // implicit TLS
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  // The self-signed certificate (PEM) to trust in clients.
  std::filesystem::path ca_file() const { return dir_ / "cert.pem"; }
  std::filesystem::path config_file() const { return dir_ / "dovecot.conf"; }
  const std::filesystem::path& root() const { return dir_.path(); }
  pid_t pid() const { return pid_; }

  // `doveadm -c <conf> <args...>` with `input` on standard input; answers its
  // standard output, throws std::runtime_error (with its error output) when
  // it fails.
  std::string doveadm(const std::vector<std::string>& args, const std::string& input = "") const;
  // The same, with "-u <user>" after the subcommand words `command`.
  std::string doveadm_user(const std::vector<std::string>& command, const std::vector<std::string>& args,
                           const std::string& input = "") const;

  void create_mailbox(const std::string& name) const;
  // Saves one message (bytes unchanged) as the next UID of `mailbox`.
  void append(const std::string& mailbox, const std::string& raw) const;
  std::int64_t uid_validity(const std::string& mailbox) const;
  void set_uid_validity(const std::string& mailbox, std::int64_t value) const;
  // Bulk load: writes the messages as Maildir files (fast; Dovecot indexes them
  // at the next access, UIDs in no particular order).
  void write_maildir_messages(const std::string& mailbox, const std::vector<std::string>& raws) const;

  std::string log() const;
  // Idempotent; waits until the server process is gone.
  void stop();
  bool running() const { return pid_ > 0; }

 private:
  void write_config();
  bool start_once();
  std::filesystem::path maildir_of(const std::string& mailbox) const;

  DovecotOptions options_;
  TempDir dir_;
  int imap_port_ = 0;
  int imaps_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace brevant::test

// First line of a peer test: skips it where Dovecot cannot run, except under CI
// (CI=true), where that is a failure.
#define BREVANT_REQUIRE_DOVECOT()                                                         \
  do {                                                                                    \
    if (std::string why_ = ::brevant::test::DovecotServer::unavailable_reason(); !why_.empty()) { \
      if (::brevant::test::DovecotServer::running_in_ci()) FAIL() << why_;                \
      GTEST_SKIP() << why_;                                                               \
    }                                                                                     \
  } while (0)
