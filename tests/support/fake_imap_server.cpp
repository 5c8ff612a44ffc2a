/*
 * Runs an IMAP server on a loopback port inside the test process. A background thread accepts
 * connections one after another, and Conn turns the received bytes into whole commands with their
 * literals. A reply then comes either from the next step of a scripted session or from a responder
 * callback, and "{tag}" in it is replaced just before sending. FakeMailServer is built on the
 * callback: answer() reads the command text, looks up or changes folders held in memory, and
 * returns the reply. The test thread shares the recorded commands, the failures and the folders
 * with the server thread, so they are used under a mutex.
 */
#include "support/fake_imap_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "utils/tasks.h"

namespace brevant::test {
namespace {

// A blocking line reader over one accepted socket that gives up when the
// peer closes or the server is asked to stop.
class Conn {
 public:
  // The descriptor is borrowed: serve() opens it and closes it after the session, so a Conn may be
  // a short-lived temporary.
  Conn(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)) {}

  // Polls in slices of 50 ms so that a stop request is noticed while the client is silent. A
  // timeout (0) and EINTR both go round again. A closed connection also counts as readable, and
  // the recv in fill() then reports the end.
  bool wait_readable() {
    while (!stop_.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, 50);
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
    return false;
  }

  bool fill() {
    if (!wait_readable()) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    // One recv may bring half a line or several lines, so bytes are collected here and cut up by
    // line() and exact().
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<std::string> line() {
    for (;;) {
      auto nl = buffer_.find("\r\n");
      if (nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        // Drops the line and its CRLF but keeps what follows, so commands sent together in one
        // packet are still read one by one.
        buffer_.erase(0, nl + 2);
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // Takes n bytes whatever they hold, CRLF included, and uses up the buffered bytes before reading
  // more. With n = 0 it returns an empty string without touching the socket.
  std::optional<std::string> exact(std::size_t n) {
    while (buffer_.size() < n)
      if (!fill()) return std::nullopt;
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  void send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      // send may accept part of the data, hence the loop. MSG_NOSIGNAL turns writing to a closed
      // peer into an error return; without it SIGPIPE would end the whole test process.
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  // One byte per `pause`; stops when the peer leaves or the server stops.
  void trickle(const std::string& data, std::chrono::milliseconds pause) {
    using Clock = std::chrono::steady_clock;
    for (char c : data) {
      if (stop_.stop_requested() || ::send(fd_, &c, 1, MSG_NOSIGNAL) != 1) return;
      // The pause is spent in short polls rather than one long sleep, so a client that hangs up or
      // a stop request ends the reply in the middle of a pause.
      for (auto until = Clock::now() + pause; Clock::now() < until;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        // A pause of 120 ms is waited in slices of at most 50 ms. The lower bound matters at the
        // end: 0.4 ms left is cut to 0 by the cast, and poll with 0 would spin.
        auto slice = std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(50));
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(slice.count())) > 0) {
          char probe;
          // MSG_PEEK leaves the byte in the socket for a later fill(), and MSG_DONTWAIT keeps the
          // probe from blocking. A result of 0 means the peer closed its side.
          ssize_t n = ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return;  // the peer left
          // Unread data makes poll return at once, so this sleep stands in for the wait that poll
          // did not do.
          std::this_thread::sleep_for(slice);  // it sent more: not read until the reply is out
        }
        if (stop_.stop_requested()) return;
      }
    }
  }

  // One whole command with its literals inline; nullopt when the peer left.
  std::optional<std::string> command() {
    auto first = line();
    if (!first) return std::nullopt;
    std::string whole = *first;
    std::string current = *first;
    // Each pass takes in one literal. A line ending in "{3}" announces three bytes, after which
    // the command goes on with another line, and that line may end in a literal again. The loop
    // ends at a line that announces none.
    for (;;) {
      if (current.empty() || current.back() != '}') return whole;
      auto open = current.rfind('{');
      if (open == std::string::npos) return whole;
      // The text between the braces: "A LOGIN {12}" has 12 characters with the brace at index 8,
      // so 12 - 8 - 2 = 2 characters are taken, "12".
      std::string digits = current.substr(open + 1, current.size() - open - 2);
      bool plus = !digits.empty() && digits.back() == '+';
      if (plus) digits.pop_back();
      // Braces around something other than a number are ordinary text, so the command ends with
      // this line.
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return whole;
      // After "{n}" the client waits for this line before it sends the literal, so without it both
      // sides would wait for each other. After "{n+}" the client sends straight on and expects no
      // such line.
      if (!plus) send("+ go ahead\r\n");
      auto lit = exact(std::stoul(digits));
      if (!lit) return std::nullopt;
      auto rest = line();
      if (!rest) return std::nullopt;
      // line() removed the CRLF after the brace. It is put back because read_astring() counts on
      // "}\r\n" standing before the literal.
      whole += "\r\n" + *lit + *rest;
      // Looks for a further literal in the new line alone, so a literal whose own content ends in
      // "}" is not mistaken for an announcement.
      current = *rest;
    }
  }

 private:
  int fd_;
  std::stop_token stop_;
  std::string buffer_;
};

// The next command as its tag and the rest; nullopt when the peer left.
std::optional<std::pair<std::string, std::string>> next_command(Conn& conn) {
  auto command = conn.command();
  if (!command) return std::nullopt;
  // For a command without a space, find gives npos: the whole text becomes the tag and the body
  // stays empty.
  const auto space = command->find(' ');
  std::string body = space == std::string::npos ? std::string() : command->substr(space + 1);
  return std::pair(command->substr(0, space), std::move(body));
}

// The 5 is the length of "{tag}". The search resumes behind the inserted tag, so a client tag that
// itself contains "{tag}" cannot make the loop run forever.
std::string replace_tag(std::string text, const std::string& tag) {
  for (auto pos = text.find("{tag}"); pos != std::string::npos; pos = text.find("{tag}", pos + tag.size()))
    text.replace(pos, 5, tag);
  return text;
}

}  // namespace

// With no responder set, serve() goes by the script. listen() runs in the body, once the sessions
// are in place, because it starts the thread that reads them.
FakeImapServer::FakeImapServer(std::vector<FakeImapSession> sessions) : sessions_(std::move(sessions)) { listen(); }

FakeImapServer::FakeImapServer(Responder responder, std::string greeting)
    : responder_(std::move(responder)), greeting_(std::move(greeting)) {
  listen();
}

// The port in addr stays zero, so the system picks a free one and getsockname reads it back; tests
// running side by side do not collide. The socket already listens when the constructor returns, so
// a client may connect at once.
void FakeImapServer::listen() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("fake IMAP server: cannot listen");
  port_ = ntohs(addr.sin_port);
  // Started last, since serve() uses listen_fd_ from its first poll.
  thread_ = tasks::spawn_thread("fake-imap", [this](std::stop_token stop) { serve(stop); });
}

// The thread is joined before the listening socket is closed; otherwise serve() could poll a
// descriptor number that has been closed or given to something else. The polling loops see the
// stop request within about 50 ms.
FakeImapServer::~FakeImapServer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

void FakeImapServer::record(std::string command) {
  std::lock_guard lock(mutex_);
  commands_.push_back(std::move(command));
}

void FakeImapServer::fail(std::string what) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(what));
}

// Returns a copy made under the lock, so a test can go through it while the server thread keeps
// recording.
std::vector<std::string> FakeImapServer::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<std::string> FakeImapServer::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

// In responder mode there are no sessions, so the total is 0 and this is true from the start.
bool FakeImapServer::finished() const {
  std::size_t total = 0;
  for (const auto& s : sessions_) total += s.steps.size();
  return steps_played_.load() >= total;
}

// The session is played on this same thread, so a second client waits in the listen queue until
// the first connection has ended.
void FakeImapServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // fetch_add returns the count before the increase, so the first connection gets index 0 and
    // plays sessions_[0]. The failure text below adds 1 to count from one.
    int index = connections_.fetch_add(1);
    if (responder_) {
      respond(fd, stop);
    } else if (index < static_cast<int>(sessions_.size())) {
      play(fd, sessions_[static_cast<std::size_t>(index)], stop);
    } else {
      fail("unexpected connection #" + std::to_string(index + 1));
      Conn(fd, stop).send("* BYE no more scripted sessions\r\n");
    }
    ::close(fd);
  }
}

void FakeImapServer::respond(int fd, std::stop_token stop) {
  Conn conn(fd, stop);
  conn.send(greeting_);
  while (auto command = next_command(conn)) {
    const auto& [tag, body] = *command;
    // Recorded before the reply goes out, so a test whose client has read the reply finds the
    // command in commands().
    record(body);
    if (body.rfind("LOGOUT", 0) == 0) {
      conn.send("* BYE bye\r\n" + tag + " OK LOGOUT done\r\n");
      return;
    }
    // Runs on the server thread, so whatever the responder shares with the test needs its own
    // lock, as FakeMailServer::answer() has.
    const std::string reply = responder_(body);
    conn.send(replace_tag(reply, tag));
    // The server ends the connection (a selected folder renamed under it).
    if (reply.starts_with("* BYE")) return;
  }
}

void FakeImapServer::play(int fd, const FakeImapSession& session, std::stop_token stop) {
  Conn conn(fd, stop);
  conn.send(session.greeting);
  std::size_t next = 0;
  while (auto command = next_command(conn)) {
    const auto& [tag, body] = *command;
    record(body);
    if (next < session.steps.size()) {
      const FakeImapStep& step = session.steps[next];
      // A prefix test: rfind from position 0 can match nowhere but at the start. An empty expect
      // matches whatever command comes. On a mismatch the step stays current, so the client can
      // still send the expected command afterwards.
      if (body.rfind(step.expect, 0) != 0) {
        fail("step " + std::to_string(next + 1) + ": expected \"" + step.expect + "\", got \"" + body + "\"");
        conn.send(tag + " BAD unexpected command\r\n");
        continue;
      }
      ++next;
      // Counted before the reply is sent, so once the client has received the last reply,
      // finished() is already true.
      steps_played_.fetch_add(1);
      if (step.trickle.count() > 0)
        conn.trickle(replace_tag(step.reply, tag), step.trickle);
      else
        conn.send(replace_tag(step.reply, tag));
      // Returning makes serve() close the socket. With an empty reply the client sees the
      // connection end in the middle of its command.
      if (step.then == FakeImapStep::Then::drop) return;
      if (step.then == FakeImapStep::Then::stall) {
        // Reading on is how the client's departure is noticed. Commands swallowed here are not
        // recorded, though a literal still gets its "+ go ahead".
        while (conn.command()) {
        }
        return;
      }
      continue;
    }
    // Reached once the steps are used up. A LOGOUT that comes earlier is compared with its step
    // like other commands.
    if (body.rfind("LOGOUT", 0) == 0) {
      conn.send("* BYE bye\r\n" + tag + " OK LOGOUT done\r\n");
      return;
    }
    fail("unscripted command \"" + body + "\"");
    conn.send(tag + " BAD unscripted\r\n");
  }
}

namespace {

// An astring at the start of `text` (quoted, a literal written inline, or an
// atom), and what follows it.
std::pair<std::string, std::string_view> read_astring(std::string_view text) {
  std::string out;
  if (!text.empty() && text.front() == '"') {
    std::size_t i = 1;
    for (; i < text.size() && text[i] != '"'; ++i) {
      // Skips the backslash and keeps the character after it, so an escaped quote does not end the
      // string.
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      out += text[i];
    }
    // i stands on the closing quote, and the + 1 steps over it. Without a closing quote i + 1
    // would lie past the end, where substr throws; min holds it at the size.
    return {out, text.substr(std::min(text.size(), i + 1))};
  }
  if (!text.empty() && text.front() == '{') {
    const auto close = text.find('}');
    // stoul stops at the first non-digit, so "5+" reads as 5. For "{5}\r\nINBOX x" close is 2 and
    // the literal starts at 5: the result is "INBOX", with " x" left over.
    const std::size_t n = std::stoul(std::string(text.substr(1, close - 1)));
    const std::size_t from = close + 3;  // "}\r\n"
    return {std::string(text.substr(from, n)), text.substr(from + n)};
  }
  // An atom runs to the next space, and the space stays at the front of the rest.
  const auto end = text.find(' ');
  return {std::string(text.substr(0, end)), end == std::string_view::npos ? std::string_view() : text.substr(end)};
}

// A name as a server writes it in LIST: quoted, or a literal when it holds
// 8-bit bytes.
std::string listed_name(const std::string& wire) {
  // Bytes are compared as unsigned char, since a plain char may be negative from 0x80 up. Control
  // characters, quotes and backslashes also force a literal. Its length counts bytes: a two-byte
  // UTF-8 letter is announced as {2}.
  bool quotable = true;
  for (unsigned char c : wire)
    if (c >= 0x80 || c < 0x20 || c == '"' || c == '\\') quotable = false;
  if (quotable) return "\"" + wire + "\"";
  return "{" + std::to_string(wire.size()) + "}\r\n" + wire;
}

// The count in braces has to equal the bytes of raw, or the client would look for the closing ")"
// in the wrong place.
std::string fetch_item(std::int64_t seq, std::int64_t uid, const std::string& raw) {
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) +
         " FLAGS () INTERNALDATE \"05-Mar-2024 10:00:00 +0100\" RFC822.SIZE " + std::to_string(raw.size()) +
         " BODY[] {" + std::to_string(raw.size()) + "}\r\n" + raw + ")\r\n";
}

}  // namespace

// server_ is initialised last and starts its thread there, so the members that answer() reads
// already have their values when the first command arrives.
FakeMailServer::FakeMailServer(bool objectid, std::string personal_prefix, bool utf8_accept)
    : objectid_(objectid),
      personal_prefix_(std::move(personal_prefix)),
      utf8_accept_(utf8_accept),
      server_([this](const std::string& command) { return answer(command); }) {}

void FakeMailServer::add(FakeFolder folder) {
  std::lock_guard guard(mutex_);
  folders_.push_back(std::move(folder));
}

// edit runs with the mutex held, so it must not call add(), change() or remove() on this server:
// the mutex is not recursive. Changing wire here leaves selected_wire_ as it was, which is how
// answer() notices a rename.
void FakeMailServer::change(const std::string& wire, const std::function<void(FakeFolder&)>& edit) {
  std::lock_guard guard(mutex_);
  for (auto& f : folders_) {
    if (f.wire == wire) return edit(f);
  }
  throw std::runtime_error("no folder " + wire);
}

void FakeMailServer::remove(const std::string& wire) {
  std::lock_guard guard(mutex_);
  for (auto it = folders_.begin(); it != folders_.end(); ++it) {
    if (it->wire != wire) continue;
    // Erasing moves the others: the selection is found again by name.
    const std::optional<std::string> selected =
        selected_ && selected_ != &*it ? std::optional(selected_->wire) : std::nullopt;
    folders_.erase(it);
    // If the removed folder was the selected one, nothing is selected from here on, and the next
    // command that needs a mailbox is answered BAD.
    selected_ = nullptr;
    for (auto& f : folders_)
      if (selected && f.wire == *selected) selected_ = &f;
    return;
  }
  throw std::runtime_error("no folder " + wire);
}

// Commands are tried from top to bottom: first those that work without a selected mailbox, then a
// guard, then those that need one. The lock is held throughout, so folder pointers stay good for
// the whole call.
std::string FakeMailServer::answer(const std::string& command) {
  std::lock_guard guard(mutex_);
  const std::string_view text(command);
  auto find = [&](const std::string& name) -> FakeFolder* {
    for (auto& f : folders_)
      if (f.wire == name) return &f;
    return nullptr;
  };
  // The map is ordered by UID, so the last key is the highest: with UIDs 3 and 9 the next is 10,
  // and an empty folder starts at 1.
  auto next_uid = [](const FakeFolder& f) { return f.messages.empty() ? 1 : f.messages.rbegin()->first + 1; };
  if (text.starts_with("LOGIN ")) {
    // This object outlives the connections, so LOGIN is where state left by the previous
    // connection is cleared. The name and password are not looked at.
    selected_ = nullptr;
    selected_since_login_ = utf8_enabled_ = false;
    return std::string("{tag} OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE") + (objectid_ ? " OBJECTID" : "") +
           (personal_prefix_.empty() ? "" : " NAMESPACE") + (utf8_accept_ ? " ENABLE UTF8=ACCEPT" : "") +
           "] Logged in\r\n";
  }
  if (text == "ENABLE UTF8=ACCEPT" && utf8_accept_) {
    if (selected_since_login_) return "{tag} BAD ENABLE not allowed after a mailbox was selected\r\n";
    utf8_enabled_ = true;
    return "* ENABLED UTF8=ACCEPT\r\n{tag} OK Enabled\r\n";
  }
  // The last character of the prefix is the delimiter: "INBOX." is announced as the pair "INBOX."
  // and ".".
  if (text == "NAMESPACE" && !personal_prefix_.empty())
    return "* NAMESPACE ((\"" + personal_prefix_ + "\" \"" + personal_prefix_.substr(personal_prefix_.size() - 1) +
           "\")) NIL NIL\r\n{tag} OK Namespace completed\r\n";
  if (text.starts_with("APPEND ")) {
    auto [name, rest] = read_astring(text.substr(7));
    // Once UTF-8 is enabled the name is compared with utf8_name, or with wire for a folder that
    // has none; until then wire alone counts.
    FakeFolder* f = utf8_enabled_ ? nullptr : find(name);
    if (utf8_enabled_)
      for (auto& folder : folders_)
        if ((folder.utf8_name.empty() ? folder.wire : folder.utf8_name) == name) f = &folder;
    if (!f) return "{tag} NO [TRYCREATE] Mailbox doesn't exist\r\n";
    // read_only_ keeps its value after a CLOSE, so it means something only together with
    // selected_.
    if (f == selected_ && read_only_) return "{tag} NO Current box is selected READ-ONLY.\r\n";
    // The flag list and the date, then the message.
    const std::size_t literal = rest.find('{');
    if (literal == std::string_view::npos) return "{tag} BAD No message\r\n";
    const std::string raw = read_astring(rest.substr(literal)).first;
    if (utf8_accept_) {
      // In the UTF8 form the message comes as "UTF8 (~{n}", so the text in front of the brace ends
      // in these characters.
      const bool utf8_form = rest.substr(0, literal).ends_with("UTF8 (~");
      if (utf8_form && !utf8_enabled_) return "{tag} BAD UTF8 APPEND without ENABLE UTF8=ACCEPT\r\n";
      // The headers end at the first blank line. If there is none, find gives npos and the whole
      // message is checked as headers.
      const std::string_view headers = std::string_view(raw).substr(0, raw.find("\r\n\r\n"));
      const bool eight_bit =
          std::any_of(headers.begin(), headers.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
      if (eight_bit && !utf8_form) return "{tag} NO [PARSE] 8-bit headers need the UTF8 form\r\n";
    }
    // The flags and the date from the command are not kept, just the raw message.
    f->messages[next_uid(*f)] = raw;
    return "{tag} OK Append completed\r\n";
  }
  if (text.starts_with("CREATE ")) {
    const std::string name = read_astring(text.substr(7)).first;
    if (find(name)) return "{tag} NO [ALREADYEXISTS] Mailbox exists\r\n";
    // With the prefix "INBOX.", creating "Work" is refused and "INBOX.Work" is accepted.
    if (!personal_prefix_.empty() && !name.starts_with(personal_prefix_))
      return "{tag} NO Invalid mailbox name.\r\n";
    folders_.push_back({.wire = name});
    return "{tag} OK Create completed\r\n";
  }
  // The reference and the pattern in the command are ignored: the folders are listed in the order
  // they were added.
  if (text.starts_with("LIST ")) {
    std::string out;
    // The personal namespace's delimiter, else "/".
    const std::string delimiter = personal_prefix_.empty() ? "/" : personal_prefix_.substr(personal_prefix_.size() - 1);
    for (const auto& f : folders_)
      out += "* LIST (" + f.flags + ") \"" + delimiter + "\" " + listed_name(f.wire) + "\r\n";
    return out + "{tag} OK List completed\r\n";
  }
  if (text.starts_with("SELECT ") || text.starts_with("EXAMINE ")) {
    const bool examine = text.starts_with("EXAMINE ");
    FakeFolder* f = find(read_astring(text.substr(examine ? 8 : 7)).first);
    // The old selection is given up before the new name is judged, so after a failed SELECT no
    // mailbox is selected. The failed attempt still blocks a later ENABLE.
    selected_ = nullptr;
    selected_since_login_ = true;
    if (!f || f->refuse_select) return "{tag} NO Mailbox doesn't exist\r\n";
    selected_ = f;
    selected_wire_ = f->wire;
    read_only_ = examine;
    std::string out = "* " + std::to_string(f->select_exists.value_or(static_cast<std::int64_t>(f->messages.size()))) +
                      " EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(f->uid_validity) + "] UIDs valid\r\n";
    // A set select_uid_next is sent even when uid_next is false.
    if (f->select_uid_next || f->uid_next) {
      out += "* OK [UIDNEXT " + std::to_string(f->select_uid_next.value_or(next_uid(*f))) + "] Predicted next UID\r\n";
    }
    if (objectid_ && !f->mailbox_id.empty()) out += "* OK [MAILBOXID (" + f->mailbox_id + ")] Ok\r\n";
    return out + (examine ? "{tag} OK [READ-ONLY] Examine completed\r\n" : "{tag} OK [READ-WRITE] Select completed\r\n");
  }
  if (text.starts_with("STATUS ")) {
    auto [name, rest] = read_astring(text.substr(7));
    FakeFolder* f = find(name);
    if (!f) return "{tag} NO Mailbox doesn't exist\r\n";
    // Searches the text after the mailbox name, so a folder that is itself called MAILBOXID does
    // not count as an item.
    const bool mailbox_id = rest.find("MAILBOXID") != std::string_view::npos;
    if (mailbox_id && !objectid_) return "{tag} BAD Unknown status item\r\n";
    // The items asked for, in the order asked.
    std::vector<std::pair<std::size_t, std::string>> items;
    if (auto at = rest.find("UIDVALIDITY"); at != std::string_view::npos)
      items.emplace_back(at, "UIDVALIDITY " + std::to_string(f->uid_validity));
    if (auto at = rest.find("UIDNEXT"); at != std::string_view::npos && f->uid_next)
      items.emplace_back(at, "UIDNEXT " + std::to_string(next_uid(*f)));
    if (mailbox_id) items.emplace_back(rest.find("MAILBOXID"), "MAILBOXID (" + f->mailbox_id + ")");
    // The pairs sort by their position in the request, so "(UIDNEXT UIDVALIDITY)" is answered with
    // UIDNEXT first.
    std::sort(items.begin(), items.end());
    std::string out = std::exchange(f->status_prefix, std::string()) + "* STATUS " + listed_name(f->wire) + " (";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i].second;
    return out + ")\r\n{tag} OK Status completed\r\n";
  }
  // The code below uses selected_ without a further check. An unknown command sent with no mailbox
  // selected also ends here.
  if (!selected_) return "{tag} BAD No mailbox selected\r\n";
  // Handled before the rename check, so a client can leave a renamed folder without losing its
  // connection.
  if (text == "CLOSE" || text == "UNSELECT") {
    selected_ = nullptr;
    return "{tag} OK Completed\r\n";
  }
  // Renamed by another session while selected here: as some servers do,
  // the connection ends.
  if (selected_->wire != selected_wire_) {
    selected_ = nullptr;
    return "* BYE Selected mailbox was renamed, have to disconnect\r\n";
  }
  FakeFolder& f = *selected_;
  // The UIDs in order. A message's sequence number is its position in this set plus one.
  std::set<std::int64_t> all;
  for (const auto& [uid, raw] : f.messages) all.insert(uid);
  if (text.starts_with("UID SEARCH ")) {
    std::string criteria(text.substr(11));
    std::set<std::int64_t> hits(all);
    hits.insert(f.phantom_uids.begin(), f.phantom_uids.end());
    if (criteria.starts_with("UID ")) {
      // Reads the lower bound alone, 5 for "UID 5:*", and treats the range as open upwards. With
      // UIDs 3, 5 and 9 that leaves 5 and 9, while "UID 12:*" leaves just 9.
      const std::int64_t from = std::stoll(criteria.substr(4, criteria.find(':') - 4));
      std::set<std::int64_t> in_range(hits.lower_bound(from), hits.end());
      // n:* always takes in the highest UID, even below n.
      if (in_range.empty() && !hits.empty()) in_range.insert(*hits.rbegin());
      hits = std::move(in_range);
    }
    std::string out = "* SEARCH";
    for (std::int64_t uid : hits) out += " " + std::to_string(uid);
    return out + "\r\n{tag} OK Search completed\r\n";
  }
  if (text.starts_with("UID FETCH ")) {
    const std::string set(text.substr(10, text.find(' ', 10) - 10));
    std::string out;
    std::size_t start = 0;
    while (start < set.size()) {
      const auto comma = set.find(',', start);
      const std::int64_t uid = std::stoll(set.substr(start, comma - start));
      start = comma == std::string::npos ? set.size() : comma + 1;
      // lower_bound also places a UID that no message has: with 3, 5 and 9 stored, UID 5 gets
      // number 2 and phantom UID 7 gets number 3.
      const auto seq = static_cast<std::int64_t>(std::distance(all.begin(), all.lower_bound(uid))) + 1;
      // A UID that is neither a message nor a phantom adds no line, and the command still ends in
      // OK.
      if (auto m = f.messages.find(uid); m != f.messages.end()) {
        out += fetch_item(seq, uid, m->second);
      } else if (std::find(f.phantom_uids.begin(), f.phantom_uids.end(), uid) != f.phantom_uids.end()) {
        if (f.phantom_answer == FakeFolder::Phantom::flags_only) {
          out += "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " FLAGS ())\r\n";
        } else if (f.phantom_answer == FakeFolder::Phantom::with_body) {
          out += fetch_item(seq, uid, "Subject: phantom " + std::to_string(uid) + "\r\n\r\nnot a message\r\n");
        }
      }
    }
    return out + "{tag} OK Fetch completed\r\n";
  }
  if (text.starts_with("UID MOVE ")) {
    // One UID, to a folder that exists (RFC 6851, with UIDPLUS's COPYUID).
    const std::size_t space = text.find(' ', 9);
    const std::int64_t uid = std::stoll(std::string(text.substr(9, space - 9)));
    FakeFolder* to = space == std::string_view::npos ? nullptr : find(read_astring(text.substr(space + 1)).first);
    if (!to) return "{tag} NO [TRYCREATE] Mailbox doesn't exist\r\n";
    auto m = f.messages.find(uid);
    if (m == f.messages.end()) return "{tag} OK No messages moved\r\n";
    // Taken from the set built before the move, because EXPUNGE must give the number the message
    // had until now.
    const auto seq = static_cast<std::int64_t>(std::distance(all.begin(), all.find(uid))) + 1;
    const std::int64_t moved = next_uid(*to);
    // Inserting into a std::map leaves iterators valid, so m can still be erased when the target
    // is the same folder.
    to->messages[moved] = m->second;
    f.messages.erase(m);
    // COPYUID gives the target's UIDVALIDITY, the old UID and the new one: UID 5 moved to 10 reads
    // "COPYUID 7 5 10" when the validity is 7.
    return "* OK [COPYUID " + std::to_string(to->uid_validity) + " " + std::to_string(uid) + " " +
           std::to_string(moved) + "] Moved\r\n* " + std::to_string(seq) + " EXPUNGE\r\n{tag} OK Move completed\r\n";
  }
  return "{tag} BAD Unknown command\r\n";
}

}  // namespace brevant::test
