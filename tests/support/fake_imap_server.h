#pragma once
// A scripted IMAP server on loopback for what a real server will not do on
// demand (missing UIDVALIDITY, broken FETCH answers, BYE mid-command, dropped
// connections). Each accepted connection plays the next session of the script:
// the greeting, then for every command the client sends, the next step:
//
//   FakeImapServer server({{.steps = {
//       {"LOGIN ", "{tag} OK logged in\r\n"},
//       {"SELECT \"INBOX\"", "* 3 EXISTS\r\n{tag} OK [READ-WRITE] done\r\n"},
//       {"UID FETCH", "", FakeImapStep::Then::drop}}}});
//
// "{tag}" in a reply becomes the command's tag. Literals the client sends are
// accepted ("+ go ahead") and kept inline in the recorded command. After the
// last step LOGOUT is answered with BYE and OK; any other command, or a
// command that does not match its step, is answered BAD and recorded as a
// failure. Connections beyond the script get BYE and count as failures. A
// step may trickle its reply, a byte at a time.
#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace brevant::test {

struct FakeImapStep {
  enum class Then {
    keep,   // wait for the next command
    drop,   // close the connection after the reply
    stall,  // never answer again; hold the connection until the client closes it
  };
  std::string expect;  // the command (after its tag) must start with this
  std::string reply;   // sent as is
  Then then = Then::keep;
  // When set, the reply goes out one byte at a time with this pause between
  // bytes (a server that trickles), until sent or the client leaves.
  std::chrono::milliseconds trickle{0};
};

struct FakeImapSession {
  std::string greeting = "* OK [CAPABILITY IMAP4rev1 LITERAL+ UIDPLUS MOVE] fake ready\r\n";
  std::vector<FakeImapStep> steps;
};

class FakeImapServer {
 public:
  explicit FakeImapServer(std::vector<FakeImapSession> sessions);
  ~FakeImapServer();
  FakeImapServer(const FakeImapServer&) = delete;
  FakeImapServer& operator=(const FakeImapServer&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  // Every command received, without its tag, literals inline.
  std::vector<std::string> commands() const;
  // Script mismatches; empty when the client did exactly what was scripted.
  std::vector<std::string> failures() const;
  int connections() const { return connections_.load(); }
  // True once every scripted step of every session has been played.
  bool finished() const;

 private:
  void serve(std::stop_token stop);
  void play(int fd, const FakeImapSession& session, std::stop_token stop);
  void record(std::string command);
  void fail(std::string what);

  std::vector<FakeImapSession> sessions_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> steps_played_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<std::string> failures_;
  std::jthread thread_;
};

}  // namespace brevant::test
