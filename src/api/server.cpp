#include "api/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/app.h"
#include "api/errors.h"
#include "api/http.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/log.h"
#include "utils/tasks.h"

namespace brevant::api {

namespace {

using Clock = std::chrono::steady_clock;

// The body cap the middleware chose for the request on this thread, and
// whether its answer closes the connection: the pre-routing hook, the
// handler and the answer run on the same worker, one request after another.
thread_local std::uint64_t t_body_limit = 0;
thread_local bool t_close = false;

// The library compresses an answer with brotli at its fixed top quality
// whenever the client offers it, as every browser does: 100-250 ms for the
// interface's script and about 100 ms for a page of the message list, where
// gzip takes a few milliseconds for nearly the same size. So the library is
// shown gzip alone when the client accepts it, and no coding otherwise.
// The request object is the library's own and not const; its hook only hands
// it over as const.
void offer_gzip_only(const httplib::Request& req) {
  auto& headers = const_cast<httplib::Request&>(req).headers;
  auto it = headers.find("Accept-Encoding");
  if (it == headers.end()) return;
  bool gzip = false;
  std::string_view rest = it->second;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const std::size_t semi = item.find(';');
    std::string name(item.substr(0, semi));
    std::erase_if(name, [](char c) { return c == ' ' || c == '\t'; });
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name != "gzip") continue;
    // "gzip;q=0" refuses it.
    bool refused = false;
    std::string params(semi == std::string_view::npos ? std::string_view{} : item.substr(semi));
    std::erase_if(params, [](char c) { return c == ' ' || c == '\t'; });
    if (const std::size_t q = params.find(";q="); q != std::string::npos) {
      double weight = 1.0;
      std::from_chars(params.data() + q + 3, params.data() + params.size(), weight);
      refused = weight <= 0.0;
    }
    gzip = gzip || !refused;
  }
  it->second = gzip ? "gzip" : "";
}

const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

Request convert(const httplib::Request& in) {
  Request out;
  out.method = in.method;
  out.path = in.path;
  for (const auto& [name, value] : in.headers) out.headers.emplace(name, value);
  for (const auto& [name, value] : in.params) out.query.emplace(name, value);
  out.client_address = in.remote_addr;
  return out;
}

void write_back(const Response& from, httplib::Response& to) {
  to.status = from.status;
  if (from.header("Connection") == "close") t_close = true;
  std::string content_type = from.content_type;
  for (const auto& [name, value] : from.headers) {
    if (name == "Content-Length" || name == "Transfer-Encoding") continue;
    if (CaseInsensitiveLess{}(name, "Content-Type") == CaseInsensitiveLess{}("Content-Type", name)) {
      content_type = sanitize_header_value(value);
      continue;
    }
    to.headers.emplace(name, sanitize_header_value(value));
  }
  if (from.stream) {
    StreamProducer producer = from.stream;
    auto ctx = context::current();
    to.set_chunked_content_provider(content_type, [producer, ctx](std::size_t, httplib::DataSink& sink) {
      context::Scope scope(ctx);
      producer([&sink](std::string_view chunk) {
        if (chunk.empty()) return sink.is_writable();
        return sink.write(chunk.data(), chunk.size());
      });
      sink.done();
      return true;
    });
    return;
  }
  to.set_content(from.body, content_type.c_str());
}

// Linger after a refusal or an unread body: the rest the client sends is
// read and dropped for a moment, so the answer is not lost to a reset.
constexpr auto kLinger = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kKeepAliveRequests = 100;
// An idle connection is closed this long after the keep-alive time each
// answer announces: a client reusing it just within that time, its timers
// late on a busy machine, must not meet the close mid-request.
constexpr auto kKeepAliveGrace = std::chrono::milliseconds(2000);
// The slowest body accepted: reading one may take the head deadline plus its
// length at this rate (a 1 MiB login body 4 s more, a 2 GiB upload 2.3 h).
constexpr std::uint64_t kMinBodyBytesPerSecond = 256 * 1024;

int wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? p.revents : 0;
  }
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One client connection. While the reader holds it, `buffer` collects the
// next request head; a worker's stream then serves `buffer` before reading
// the socket, and leaves there whatever followed the request.
struct Connection {
  enum class State { waiting, head, draining };

  Connection(int socket, std::atomic<std::size_t>& open) : fd(socket), open_count(open) { ++open_count; }
  ~Connection() {
    ::close(fd);
    --open_count;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void next_request() {
    scanned = line_start = head_start = fields = head_size = 0;
    request_line = false;
    content_length = 0;
    chunked = false;
  }

  int fd;
  std::atomic<std::size_t>& open_count;
  std::string peer_ip;
  int peer_port = 0;
  State state = State::waiting;
  Clock::time_point deadline;
  std::size_t served = 0;
  std::size_t drained = 0;

  std::string buffer;
  // The head scan, resumed where the last bytes ended.
  std::size_t scanned = 0;
  std::size_t line_start = 0;
  std::size_t head_start = 0;  // after empty lines before the request line
  std::size_t fields = 0;
  bool request_line = false;
  // The complete head: its size and the body it announces.
  std::size_t head_size = 0;
  std::uint64_t content_length = 0;
  bool chunked = false;
};

// Scans the bytes that arrived since the last call. 0: the head is not
// complete yet; 1: complete (head_start, head_size set); else the status of
// the refusal: 400 for a bare CR or LF or a folded line, 414 for a request
// line, 431 for a header line, too many header lines or the whole head.
int scan_head(Connection& c) {
  const std::string& b = c.buffer;
  for (std::size_t i = c.scanned; i < b.size(); ++i) {
    const char ch = b[i];
    if (i > c.line_start && b[i - 1] == '\r' && ch != '\n') return 400;
    if (ch == '\n') {
      if (i == c.line_start || b[i - 1] != '\r') return 400;
      const std::size_t length = i - 1 - c.line_start;
      if (!c.request_line) {
        if (length == 0) {
          c.head_start = i + 1;
        } else {
          c.request_line = true;
        }
      } else if (length == 0) {
        c.scanned = i + 1;
        c.head_size = i + 1 - c.head_start;
        return 1;
      } else {
        if (b[c.line_start] == ' ' || b[c.line_start] == '\t') return 400;
        if (++c.fields > MAX_HEADER_FIELDS) return 431;
      }
      c.line_start = i + 1;
      continue;
    }
    // The line so far, its CR included.
    const std::size_t open = i + 1 - c.line_start;
    if (!c.request_line && open > MAX_REQUEST_LINE_BYTES + 1) return 414;
    if (c.request_line && open > MAX_HEADER_LINE_BYTES + 1) return 431;
    if (i + 1 > MAX_HEAD_BYTES) return 431;
  }
  c.scanned = b.size();
  return 0;
}

// The framing of a complete head: the declared length (the first one; the
// middleware refuses a second) and whether a transfer coding is named. 400
// for a header line without a colon.
int read_framing(Connection& c) {
  std::string_view head(c.buffer.data() + c.head_start, c.head_size);
  head.remove_prefix(head.find("\r\n") + 2);  // the request line
  bool length_seen = false;
  while (head.size() > 2) {
    const std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    const auto is = [&](std::string_view wanted) {
      return !CaseInsensitiveLess{}(name, wanted) && !CaseInsensitiveLess{}(wanted, name);
    };
    if (is("Transfer-Encoding")) {
      c.chunked = true;
    } else if (is("Content-Length") && !length_seen) {
      length_seen = true;
      std::uint64_t n = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      c.content_length = (ec == std::errc() && ptr == value.data() + value.size()) ? n : 0;
    }
  }
  return 0;
}

// The stream a worker hands the library for one request: the bytes the
// reader already holds, then the socket, each read and write bounded by the
// time-out. Counts what the request consumed, so the connection is kept only
// when the request was read exactly to its end.
class ConnectionStream final : public httplib::Stream {
 public:
  // Reading the request's body must also end by `read_deadline`, so a body
  // sent a byte at a time cannot hold the worker either.
  ConnectionStream(Connection& c, std::chrono::milliseconds timeout, Clock::time_point read_deadline)
      : c_(c), timeout_(timeout), read_deadline_(read_deadline) {}

  bool is_readable() const override { return pos_ < c_.buffer.size() || (wait_for(c_.fd, POLLIN, timeout_) & POLLIN); }

  // False once the peer has gone: a streamed answer stops producing.
  bool is_writable() const override {
    const int events = wait_for(c_.fd, POLLOUT | POLLRDHUP, timeout_);
    if (events == 0 || (events & (POLLERR | POLLHUP | POLLNVAL))) return false;
    if (events & POLLRDHUP) {
      char byte;
      if (::recv(c_.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
    }
    return (events & POLLOUT) != 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (pos_ >= c_.buffer.size()) {
      c_.buffer.clear();
      pos_ = 0;
      if (size >= kReadChunk) {
        const ssize_t n = receive(ptr, size);
        if (n > 0) consumed_ += static_cast<std::size_t>(n);
        return n;
      }
      c_.buffer.resize(kReadChunk);
      const ssize_t n = receive(c_.buffer.data(), kReadChunk);
      c_.buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n <= 0) return n;
    }
    const std::size_t n = std::min(size, c_.buffer.size() - pos_);
    std::memcpy(ptr, c_.buffer.data() + pos_, n);
    pos_ += n;
    consumed_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!(wait_for(c_.fd, POLLOUT, timeout_) & POLLOUT)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.peer_ip;
    port = c_.peer_port;
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, text, sizeof text, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = text;
      port = std::atoi(service);
    }
  }

  int socket() const override { return c_.fd; }

  std::size_t consumed() const noexcept { return consumed_; }
  // Keeps only what followed the request (a pipelined next request).
  void finish() {
    c_.buffer.erase(0, pos_);
    pos_ = 0;
  }

 private:
  ssize_t receive(char* into, std::size_t size) {
    for (;;) {
      const ssize_t n = ::recv(c_.fd, into, size, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(read_deadline_ - Clock::now());
      if (left.count() <= 0) return -1;
      if (!(wait_for(c_.fd, POLLIN, std::min(timeout_, left)) & (POLLIN | POLLHUP | POLLERR))) return -1;
    }
  }

  Connection& c_;
  std::chrono::milliseconds timeout_;
  Clock::time_point read_deadline_;
  std::size_t pos_ = 0;
  std::size_t consumed_ = 0;
};

// The library's request processing, reached from our own connection
// handling: parsing the (already bounded) head, routing, reading the body
// for the handler, writing the answer.
class FrameServer final : public httplib::Server {
 public:
  bool serve(httplib::Stream& stream, bool close_connection, bool& connection_closed) {
    return process_request(stream, close_connection, connection_closed, nullptr);
  }
  // The library ends a streamed answer once its listening socket is gone:
  // it is shown ours while we serve, and none from stop() on.
  void set_listening(int fd) { svr_sock_ = fd; }
};

// A refusal the reader answers itself: the service's error form, then the
// connection closes.
std::string refusal_text(int status) {
  Response r = json_response(Json{{"detail", reason_phrase(status)}}, status);
  r.set_header("Cache-Control", "no-store");
  add_security_headers("", r);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  out += "Content-Type: " + r.content_type + "\r\nContent-Length: " + std::to_string(r.body.size()) +
         "\r\nConnection: close\r\n\r\n" + r.body;
  return out;
}

std::string peer_text(const sockaddr_storage& addr, socklen_t len, int& port) {
  char text[NI_MAXHOST];
  char service[NI_MAXSERV];
  port = 0;
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, text, sizeof text, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  port = std::atoi(service);
  return text;
}

}  // namespace

struct HttpServer::Impl {
  App& app;
  ServerOptions options;
  FrameServer library;
  std::unique_ptr<tasks::WorkerPool> workers;
  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::atomic<std::size_t> open_connections{0};
  std::atomic<bool> stopping{false};

  // stop() may come before run() (a signal at start-up): both meet here.
  std::mutex state_mutex;
  bool stop_requested = false;

  // Connections workers hand back to the reader; `reader_gone` once run()
  // has left its loop, after which they are closed instead.
  std::mutex returned_mutex;
  std::vector<std::shared_ptr<Connection>> returned;
  bool reader_gone = false;

  // Reader state (the run() thread only).
  std::unordered_map<int, std::shared_ptr<Connection>> connections;
  Clock::time_point next_check = Clock::time_point::max();
  Clock::time_point accept_paused_until{};

  Impl(App& a, ServerOptions o) : app(a), options(std::move(o)) {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd < 0 || wake_fd < 0) throw_os_error("无法创建 HTTP 事件循环", errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev);
    configure_library();
  }

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(wake_fd);
    ::close(epoll_fd);
  }

  void configure_library();

  // --- the reader ---------------------------------------------------------

  void watch(Connection& c, Clock::duration timeout) {
    c.deadline = Clock::now() + timeout;
    next_check = std::min(next_check, c.deadline);
  }

  void close_connection(int fd) { connections.erase(fd); }

  void accept_all() {
    for (;;) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: stop accepting for a moment instead of
          // spinning on a listening socket that stays readable.
          epoll_event ev{};
          ev.data.fd = listen_fd;
          ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
          accept_paused_until = Clock::now() + std::chrono::milliseconds(100);
          next_check = std::min(next_check, accept_paused_until);
        }
        return;
      }
      if (open_connections.load() >= options.max_connections) {
        ::close(fd);
        continue;
      }
      auto c = std::make_shared<Connection>(fd, open_connections);
      c->peer_ip = peer_text(addr, len, c->peer_port);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      watch(*c, options.head_timeout);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) continue;
      connections.emplace(fd, std::move(c));
    }
  }

  // Answers a refusal, then keeps reading and dropping for a moment.
  void refuse(Connection& c, int status) {
    const std::string text = refusal_text(status);
    (void)::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    linger(c);
  }

  void linger(Connection& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.state = Connection::State::draining;
    c.drained = 0;
    std::string().swap(c.buffer);
    watch(c, kLinger);
  }

  void drain(int fd, Connection& c) {
    char junk[kReadChunk];
    for (;;) {
      const ssize_t n = ::recv(fd, junk, sizeof junk, 0);
      if (n > 0) {
        c.drained += static_cast<std::size_t>(n);
        if (c.drained > kLingerBytes) return close_connection(fd);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return close_connection(fd);
    }
  }

  // A complete head: the connection leaves the reader for a worker.
  void dispatch(int fd) {
    auto it = connections.find(fd);
    std::shared_ptr<Connection> c = std::move(it->second);
    connections.erase(it);
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    c->buffer.erase(0, c->head_start);
    c->head_start = 0;
    (void)workers->submit([this, c = std::move(c)]() mutable { serve(std::move(c)); });
  }

  // Whether the head in the buffer is complete, refused, or still coming.
  // Answers true when the connection left the reader.
  bool examine(int fd, Connection& c) {
    int verdict = scan_head(c);
    if (verdict == 0) return false;
    if (verdict == 1 && (verdict = read_framing(c)) == 0) {
      dispatch(fd);
      return true;
    }
    refuse(c, verdict);
    return false;
  }

  void readable(int fd) {
    auto it = connections.find(fd);
    if (it == connections.end()) return;
    Connection& c = *it->second;
    if (c.state == Connection::State::draining) return drain(fd, c);
    for (;;) {
      const std::size_t old = c.buffer.size();
      c.buffer.resize(old + kReadChunk);
      const ssize_t n = ::recv(fd, c.buffer.data() + old, kReadChunk, 0);
      c.buffer.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n == 0) return close_connection(fd);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return close_connection(fd);
      }
      if (c.state == Connection::State::waiting) {
        // A new connection's head deadline runs from its start; a kept-alive
        // one's from the first byte of its next request.
        c.state = Connection::State::head;
        if (c.served > 0) watch(c, options.head_timeout);
      }
      if (examine(fd, c) || c.state == Connection::State::draining) return;
      if (static_cast<std::size_t>(n) < kReadChunk) return;
    }
  }

  // Connections back from workers: wait for their next request.
  void take_returned() {
    std::vector<std::shared_ptr<Connection>> back;
    {
      std::lock_guard lock(returned_mutex);
      back.swap(returned);
    }
    for (auto& c : back) {
      const int fd = c->fd;
      const bool draining = c->state == Connection::State::draining;
      if (draining) {
        watch(*c, kLinger);
      } else {
        c->next_request();
        const bool more = !c->buffer.empty();
        c->state = more ? Connection::State::head : Connection::State::waiting;
        watch(*c, more ? options.head_timeout : options.keep_alive_timeout + kKeepAliveGrace);
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) continue;
      Connection& held = *c;
      connections.emplace(fd, std::move(c));
      if (!draining && !held.buffer.empty()) examine(fd, held);
    }
  }

  // Deadlines: a head not complete in time is answered 408, an idle
  // connection or a lingering one is closed.
  void expire() {
    const auto now = Clock::now();
    if (now < next_check) return;
    next_check = Clock::time_point::max();
    if (accept_paused_until != Clock::time_point{} && now >= accept_paused_until) {
      accept_paused_until = {};
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = listen_fd;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
    } else if (accept_paused_until != Clock::time_point{}) {
      next_check = accept_paused_until;
    }
    std::vector<int> closing;
    for (auto& [fd, c] : connections) {
      if (c->deadline > now) {
        next_check = std::min(next_check, c->deadline);
        continue;
      }
      if (c->state == Connection::State::head) {
        refuse(*c, 408);
        next_check = std::min(next_check, c->deadline);
      } else {
        closing.push_back(fd);
      }
    }
    for (int fd : closing) close_connection(fd);
  }

  int wait_ms() const {
    if (next_check == Clock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_check - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
  }

  void loop() {
    epoll_event events[64];
    while (!stopping.load()) {
      const int n = ::epoll_wait(epoll_fd, events, 64, wait_ms());
      if (n < 0 && errno != EINTR) {
        log::get("api")->error("HTTP 事件循环失败: {}", std::strerror(errno));
        break;
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listen_fd) {
          accept_all();
        } else if (fd == wake_fd) {
          std::uint64_t count = 0;
          (void)!::read(wake_fd, &count, sizeof count);
          take_returned();
        } else {
          readable(fd);
        }
      }
      expire();
    }
  }

  // --- the workers ----------------------------------------------------------

  void give_back(std::shared_ptr<Connection> c) {
    std::lock_guard lock(returned_mutex);
    if (reader_gone) return;
    returned.push_back(std::move(c));
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  void serve(std::shared_ptr<Connection> shared) {
    Connection& c = *shared;
    const auto body_time = std::chrono::seconds(c.content_length / kMinBodyBytesPerSecond);
    ConnectionStream stream(c, options.io_timeout, Clock::now() + options.head_timeout + body_time);
    t_body_limit = 0;
    t_close = false;
    bool client_closed = false;
    const bool last = stopping.load() || c.served + 1 >= kKeepAliveRequests;
    bool answered = false;
    try {
      answered = library.serve(stream, last, client_closed);
    } catch (const std::exception& e) {
      log::get("api")->error("HTTP 请求处理失败: {}", e.what());
    }
    stream.finish();
    ++c.served;
    const bool read_whole = !c.chunked && stream.consumed() == c.head_size + c.content_length;
    if (!answered) return;  // the peer went away or a write failed
    if (read_whole && !client_closed && !t_close && !last && !stopping.load()) {
      c.state = Connection::State::waiting;
      return give_back(std::move(shared));
    }
    if (read_whole) return;
    // A body the route did not read, or read only in part: the answer said
    // close; drop what else comes for a moment so the client still reads it.
    ::shutdown(c.fd, SHUT_WR);
    c.state = Connection::State::draining;
    give_back(std::move(shared));
  }
};

void HttpServer::Impl::configure_library() {
  library.set_payload_max_length(static_cast<std::size_t>(app.largest_body_limit()));
  library.set_keep_alive_max_count(kKeepAliveRequests);
  library.set_keep_alive_timeout(std::max<time_t>(1, static_cast<time_t>(options.keep_alive_timeout.count() / 1000)));
  library.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    offer_gzip_only(req);
    Request head = convert(req);
    std::uint64_t limit = 0;
    std::optional<Response> refusal = app.admit(head, &limit);
    if (refusal) {
      write_back(*refusal, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    t_body_limit = limit;
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    Request request = convert(req);
    write_back(app.dispatch(request), res);
  };
  auto streamed = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Request request = convert(req);
    std::uint64_t length = 0;
    try {
      length = std::stoull(std::string(request.header("Content-Length")));
    } catch (const std::exception&) {
      length = 0;
    }
    const bool multipart = req.is_multipart_form_data();
    BodySource source = [&reader, multipart](const std::function<bool(const char*, std::size_t)>& sink) {
      if (multipart) {
        // Raw bytes are not available for a multipart body; its parts'
        // contents are handed over one after another.
        return reader([](const httplib::MultipartFormData&) { return true; },
                      [&sink](const char* data, std::size_t n) { return sink(data, n); });
      }
      return reader([&sink](const char* data, std::size_t n) { return sink(data, n); });
    };
    MultipartSource parts = [&reader, multipart](const std::function<bool(const MultipartHeader&)>& on_part,
                                                 const std::function<bool(const char*, std::size_t)>& on_data) {
      if (!multipart) return false;
      return reader(
          [&on_part](const httplib::MultipartFormData& file) {
            return on_part(MultipartHeader{file.name, file.filename, file.content_type});
          },
          [&on_data](const char* data, std::size_t n) { return on_data(data, n); });
    };
    request.set_body_source(std::move(source), length, t_body_limit, std::move(parts));
    write_back(app.dispatch(request), res);
  };
  const std::string any = ".*";
  // Only PUT, POST and PATCH take a body (the middleware refuses one on any
  // other method before it is read).
  library.Get(any, plain);
  library.Options(any, plain);
  library.Delete(any, plain);
  library.Post(any, httplib::Server::HandlerWithContentReader(streamed));
  library.Put(any, httplib::Server::HandlerWithContentReader(streamed));
  library.Patch(any, httplib::Server::HandlerWithContentReader(streamed));

  // The library's own refusals (malformed request line, an unknown method)
  // come with an empty body: give them the service's form.
  library.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
        t_close = true;
        Response r = json_response(Json{{"detail", reason_phrase(res.status)}}, res.status);
        r.set_header("Cache-Control", "no-store");
        add_security_headers(req.path, r);
        const int status = res.status;
        write_back(r, res);
        res.status = status;
        return httplib::Server::HandlerResponse::Handled;
      }));
  library.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
    t_close = true;
    Response r = error_response(error);
    add_security_headers(req.path, r);
    write_back(r, res);
  });
}

HttpServer::HttpServer(App& app, ServerOptions options) : impl_(std::make_unique<Impl>(app, std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind() {
  const std::string& host = impl_->options.host;
  const int wanted = impl_->options.port;
  auto refused = [&]() -> OSError {
    if (wanted == 0) return OSError("无法监听 " + host + "（无可用端口）");
    return OSError("无法监听 " + host + ":" + std::to_string(wanted) + "（端口已被占用或地址不可用）");
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(wanted).c_str(), &hints, &found) != 0) throw refused();
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw refused();
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int port = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) (void)peer_text(addr, len, port);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  impl_->listen_fd = fd;
  impl_->library.set_listening(fd);
  port_ = port;
  return port_;
}

void HttpServer::run() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.state_mutex);
    if (s.stop_requested) return;
  }
  s.workers = std::make_unique<tasks::WorkerPool>(s.options.threads, "brevant-http");
  s.loop();
  {
    std::lock_guard lock(s.returned_mutex);
    s.reader_gone = true;
    s.returned.clear();
  }
  s.connections.clear();
  ::epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, s.listen_fd, nullptr);
  ::close(s.listen_fd);
  s.listen_fd = -1;
  // Requests already handed over are answered; then the workers end.
  s.workers.reset();
}

void HttpServer::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->state_mutex);
    impl_->stop_requested = true;
  }
  impl_->stopping = true;
  impl_->library.set_listening(INVALID_SOCKET);
  const std::uint64_t one = 1;
  (void)!::write(impl_->wake_fd, &one, sizeof one);
}

}  // namespace brevant::api
