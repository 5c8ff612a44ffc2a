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
//
// Where a script would be too long (a mailbox synced run after run), a
// FakeMailServer below answers instead: a small model of a server's mailboxes
// with the faults real servers have been seen to show.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
  // Answers every command of every connection (after the greeting, the
  // command without its tag, literals inline); "{tag}" in the answer becomes
  // the command's tag. LOGOUT is answered by the server itself; an answer
  // that starts "* BYE" ends the connection.
  using Responder = std::function<std::string(const std::string& command)>;

  explicit FakeImapServer(std::vector<FakeImapSession> sessions);
  explicit FakeImapServer(Responder responder,
                          std::string greeting = "* OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] fake ready\r\n");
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
  void respond(int fd, std::stop_token stop);
  void record(std::string command);
  void fail(std::string what);

  void listen();

  std::vector<FakeImapSession> sessions_;
  Responder responder_;
  std::string greeting_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> steps_played_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<std::string> failures_;
  std::jthread thread_;
};

// One mailbox of a FakeMailServer.
struct FakeFolder {
  std::string wire;  // the name as LIST gives it, byte for byte
  std::string flags = "\\HasNoChildren";
  std::int64_t uid_validity = 7;
  std::map<std::int64_t, std::string> messages;  // UID -> raw message

  // Faults, each as a server of that kind shows it.
  bool uid_next = true;  // false: UIDNEXT neither in SELECT nor in STATUS
  // UIDs that SEARCH lists (when in range) though no message has them, and
  // what FETCH answers for them.
  std::vector<std::int64_t> phantom_uids;
  enum class Phantom { silent, flags_only, with_body } phantom_answer = Phantom::silent;
  // SELECT gives these counts instead of its own (another mailbox's).
  std::optional<std::int64_t> select_exists, select_uid_next;
  // Sent before STATUS's own answer, once (the next STATUS of this mailbox
  // comes without it): an unsolicited STATUS of another mailbox, say.
  std::string status_prefix;
  bool refuse_select = false;  // SELECT answers NO, whatever the name
  // Given in SELECT and STATUS answers when the server offers OBJECTID.
  std::string mailbox_id;
  // The name in UTF-8 of a folder listed in modified UTF-7: how a
  // connection with UTF8=ACCEPT enabled names it (and not by `wire`).
  std::string utf8_name;
};

// A server of mailboxes on loopback: LIST, SELECT, EXAMINE, STATUS, UID
// SEARCH, UID FETCH, UID MOVE, APPEND and CREATE over the folders (APPEND
// into the folder this session examines is refused, as a strict server
// does), each named exactly as
// listed (any other spelling is answered NO, as a strict server does). With
// `objectid` it offers OBJECTID (RFC 8474): each folder's mailbox_id in
// SELECT and STATUS answers. A command on a selected folder renamed since
// its selection is answered BYE, and the connection ends. Connections are
// served one at a time, as by the scripted server.
class FakeMailServer {
 public:
  // With a `personal_prefix` ("INBOX.") it offers NAMESPACE (RFC 2342) with
  // that personal namespace, and refuses to CREATE a folder outside it.
  // With `utf8_accept` it offers ENABLE and UTF8=ACCEPT (RFC 6855), refuses
  // ENABLE once the connection selected a mailbox (RFC 5161), and refuses
  // an APPEND of a message with 8-bit headers unless UTF8=ACCEPT is enabled
  // and the message comes in the UTF8 form, as a strict server does.
  explicit FakeMailServer(bool objectid = false, std::string personal_prefix = "", bool utf8_accept = false);
  std::string host() const { return server_.host(); }
  int port() const { return server_.port(); }
  void add(FakeFolder folder);
  // Changes a folder between syncs (new mail arriving, a rename of its wire).
  void change(const std::string& wire, const std::function<void(FakeFolder&)>& edit);
  // Deletes a folder.
  void remove(const std::string& wire);
  // Every command received, without its tag.
  std::vector<std::string> commands() const { return server_.commands(); }

 private:
  std::string answer(const std::string& command);

  bool objectid_ = false;
  std::string personal_prefix_;
  bool utf8_accept_ = false;
  bool read_only_ = false;  // the selection is an EXAMINE
  // On this connection: a mailbox was selected; UTF8=ACCEPT is enabled.
  bool selected_since_login_ = false;
  bool utf8_enabled_ = false;
  std::mutex mutex_;
  std::deque<FakeFolder> folders_;  // references stay valid as folders are added
  FakeFolder* selected_ = nullptr;
  std::string selected_wire_;  // its name when it was selected
  FakeImapServer server_;  // last: its thread stops before the folders go
};

}  // namespace brevant::test
