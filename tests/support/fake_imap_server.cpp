#include "support/fake_imap_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <optional>
#include <stdexcept>

#include "utils/tasks.h"

namespace brevant::test {
namespace {

// A blocking line reader over one accepted socket that gives up when the
// peer closes or the server is asked to stop.
class Conn {
 public:
  Conn(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)) {}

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
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<std::string> line() {
    for (;;) {
      auto nl = buffer_.find("\r\n");
      if (nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 2);
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }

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
      for (auto until = Clock::now() + pause; Clock::now() < until;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        auto slice = std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(50));
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(slice.count())) > 0) {
          char probe;
          ssize_t n = ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return;  // the peer left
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
    for (;;) {
      if (current.empty() || current.back() != '}') return whole;
      auto open = current.rfind('{');
      if (open == std::string::npos) return whole;
      std::string digits = current.substr(open + 1, current.size() - open - 2);
      bool plus = !digits.empty() && digits.back() == '+';
      if (plus) digits.pop_back();
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return whole;
      if (!plus) send("+ go ahead\r\n");
      auto lit = exact(std::stoul(digits));
      if (!lit) return std::nullopt;
      auto rest = line();
      if (!rest) return std::nullopt;
      whole += "\r\n" + *lit + *rest;
      current = *rest;
    }
  }

 private:
  int fd_;
  std::stop_token stop_;
  std::string buffer_;
};

std::string replace_tag(std::string text, const std::string& tag) {
  for (auto pos = text.find("{tag}"); pos != std::string::npos; pos = text.find("{tag}", pos + tag.size()))
    text.replace(pos, 5, tag);
  return text;
}

}  // namespace

FakeImapServer::FakeImapServer(std::vector<FakeImapSession> sessions) : sessions_(std::move(sessions)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("fake IMAP server: cannot listen");
  port_ = ntohs(addr.sin_port);
  thread_ = tasks::spawn_thread("fake-imap", [this](std::stop_token stop) { serve(stop); });
}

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

std::vector<std::string> FakeImapServer::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<std::string> FakeImapServer::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

bool FakeImapServer::finished() const {
  std::size_t total = 0;
  for (const auto& s : sessions_) total += s.steps.size();
  return steps_played_.load() >= total;
}

void FakeImapServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int index = connections_.fetch_add(1);
    if (index < static_cast<int>(sessions_.size())) {
      play(fd, sessions_[static_cast<std::size_t>(index)], stop);
    } else {
      fail("unexpected connection #" + std::to_string(index + 1));
      Conn(fd, stop).send("* BYE no more scripted sessions\r\n");
    }
    ::close(fd);
  }
}

void FakeImapServer::play(int fd, const FakeImapSession& session, std::stop_token stop) {
  Conn conn(fd, stop);
  conn.send(session.greeting);
  std::size_t next = 0;
  for (;;) {
    auto command = conn.command();
    if (!command) return;
    auto space = command->find(' ');
    std::string tag = command->substr(0, space);
    std::string body = space == std::string::npos ? std::string() : command->substr(space + 1);
    record(body);
    if (next < session.steps.size()) {
      const FakeImapStep& step = session.steps[next];
      if (body.rfind(step.expect, 0) != 0) {
        fail("step " + std::to_string(next + 1) + ": expected \"" + step.expect + "\", got \"" + body + "\"");
        conn.send(tag + " BAD unexpected command\r\n");
        continue;
      }
      ++next;
      steps_played_.fetch_add(1);
      if (step.trickle.count() > 0)
        conn.trickle(replace_tag(step.reply, tag), step.trickle);
      else
        conn.send(replace_tag(step.reply, tag));
      if (step.then == FakeImapStep::Then::drop) return;
      if (step.then == FakeImapStep::Then::stall) {
        while (conn.command()) {
        }
        return;
      }
      continue;
    }
    if (body.rfind("LOGOUT", 0) == 0) {
      conn.send("* BYE bye\r\n" + tag + " OK LOGOUT done\r\n");
      return;
    }
    fail("unscripted command \"" + body + "\"");
    conn.send(tag + " BAD unscripted\r\n");
  }
}

}  // namespace brevant::test
