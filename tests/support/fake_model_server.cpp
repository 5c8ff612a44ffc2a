/*
 * Runs a small HTTP server on loopback that answers as a chat-completion and embeddings service
 * would. An accept thread starts one worker thread per connection, and each worker reads requests
 * in a loop, picks a reply, records the request and sends the answer whole or as a stream of
 * events. The FakeReply builders produce the JSON for these replies. The script, handler, recorded
 * requests and released holds are shared between workers and test under one mutex, with a
 * condition variable to wake waiters, while the counters are changed without the lock.
 */
#include "support/fake_model_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "utils/json.h"
#include "utils/tasks.h"

namespace brevant::test {

using json::Json;

FakeReply FakeReply::chat(const std::string& content, const std::string& finish,
                          std::optional<std::string> reasoning) {
  Json message = {{"role", "assistant"}, {"content", content}};
  if (reasoning) message["reasoning"] = *reasoning;
  Json body = {{"id", "chatcmpl-fake"},
               {"object", "chat.completion"},
               {"choices", Json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish}}})}};
  FakeReply r;
  r.body = body.dump();
  return r;
}

FakeReply FakeReply::error(int status, const std::string& message) {
  FakeReply r;
  r.status = status;
  r.body = Json{{"error", {{"message", message}}}}.dump();
  return r;
}

// The chunks are bare JSON payloads; handle() adds the "data: " framing when it sends them.
FakeReply FakeReply::stream_of(std::vector<std::string> chunks) {
  FakeReply r;
  r.stream = true;
  r.chunks = std::move(chunks);
  return r;
}

namespace {
// finish is null in chunks that carry content. The closing chunk turns this round: an empty delta
// with a finish reason.
std::string chunk_with(Json delta, const Json& finish) {
  Json choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}};
  return Json{{"object", "chat.completion.chunk"}, {"choices", Json::array({choice})}}.dump();
}
}  // namespace

std::string FakeReply::delta_chunk(const std::string& content) {
  return chunk_with({{"content", content}}, nullptr);
}
// Streamed reasoning goes under "reasoning_content", while chat() puts it under "reasoning", so a
// client has to know both keys to read both kinds of reply.
std::string FakeReply::reasoning_chunk(const std::string& reasoning) {
  return chunk_with({{"reasoning_content", reasoning}}, nullptr);
}
std::string FakeReply::finish_chunk(const std::string& finish) { return chunk_with(Json::object(), finish); }

// Empty parts are left out rather than sent as "", so one call can be spread over chunks with the
// same index: the first with id, name and the arguments {"a", the next with :1} alone, which join
// to {"a":1}.
std::string FakeReply::tool_chunk(int index, const std::string& id, const std::string& name,
                                  const std::string& arguments) {
  Json piece = {{"index", index}};
  if (!id.empty()) piece["id"] = id;
  Json fn = Json::object();
  if (!name.empty()) fn["name"] = name;
  if (!arguments.empty()) fn["arguments"] = arguments;
  piece["function"] = fn;
  return chunk_with({{"tool_calls", Json::array({piece})}}, nullptr);
}

// The index comes from the caller and not from the position in the list, so a test can send
// vectors out of order, twice or with gaps.
FakeReply FakeReply::embeddings(const std::vector<std::pair<int, std::vector<double>>>& items) {
  Json data = Json::array();
  for (const auto& [index, vec] : items) data.push_back({{"object", "embedding"}, {"index", index}, {"embedding", vec}});
  FakeReply r;
  r.body = Json{{"object", "list"}, {"data", data}}.dump();
  return r;
}

// ---------------------------------------------------------------------------

namespace {

// Buffered reading and writing on one accepted socket. It does not own the descriptor: the worker
// thread closes it after handle() returns.
class Conn {
 public:
  Conn(int fd, const std::stop_token& stop) : fd_(fd), stop_(stop) {}

  bool fill() {
    while (!stop_.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, 50);
      if (rc < 0 && errno != EINTR) return false;
      // Neither a timeout nor an interrupted poll is an end of input; both go back to check the
      // stop token.
      if (rc <= 0) continue;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  // The marker is removed but not returned. Bytes behind it stay in the buffer, since the body
  // often arrives together with the headers.
  std::optional<std::string> until(const std::string& marker) {
    for (;;) {
      auto at = buffer_.find(marker);
      if (at != std::string::npos) {
        std::string out = buffer_.substr(0, at);
        buffer_.erase(0, at + marker.size());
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

  // The result tells the streaming loop that the client has gone. MSG_NOSIGNAL makes that an error
  // return instead of a SIGPIPE that would end the process.
  bool send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  std::stop_token stop_;
  std::string buffer_;
};

std::string lower(std::string s) {
  // tolower is undefined for negative values, hence the step through unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// The size line is hexadecimal and counts the payload without the CRLFs: 26 bytes are announced as
// "1a".
std::string chunked(const std::string& payload) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
  return size + payload + "\r\n";
}

}  // namespace

FakeModelServer::FakeModelServer() : default_(FakeReply::chat("ok")) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then reports for base_url().
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("fake model server: cannot listen");
  port_ = ntohs(addr.sin_port);
  thread_ = tasks::spawn_thread("fake-model", [this](std::stop_token stop) { serve(stop); });
}

// The accept thread is joined first, so no new worker can appear afterwards. The workers are then
// told to stop together before the first is joined, so they wind down side by side and not one
// after another.
FakeModelServer::~FakeModelServer() {
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mutex_);
    // Moved out so that the joins happen without the lock: a worker may still need mutex_ to
    // record a request or to leave wait_hold().
    workers.swap(workers_);
  }
  for (auto& w : workers) w.request_stop();
  cv_.notify_all();
  workers.clear();  // joins
  ::close(listen_fd_);
}

std::string FakeModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void FakeModelServer::push(FakeReply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

// Connections have threads of their own, so the handler may run several times at once and must
// guard any state it keeps.
void FakeModelServer::set_handler(std::function<FakeReply(const FakeRequest&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeModelServer::set_default(FakeReply reply) {
  std::lock_guard lock(mutex_);
  default_ = std::move(reply);
}

void FakeModelServer::release(const std::string& hold) {
  {
    std::lock_guard lock(mutex_);
    // The name stays in the set, so releasing it before the request arrives works too, and later
    // replies with the same hold pass straight through.
    released_.insert(hold);
  }
  cv_.notify_all();
}

std::vector<FakeRequest> FakeModelServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeModelServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Requests are recorded before a hold or delay begins, so a test can wait here for a request whose
// reply is still held back. Returns false if the time runs out first.
bool FakeModelServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool FakeModelServer::wait_for_no_open_connections(std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (open_connections_.load() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    // The counter changes without a notification, so it is polled every 10 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Scripted replies are used up first, in order, then the handler is asked, and without a handler
// the default is returned.
FakeReply FakeModelServer::next_reply(const FakeRequest& request) {
  std::function<FakeReply(const FakeRequest&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (script_pos_ < script_.size()) return script_[script_pos_++];
    handler = handler_;
    if (!handler) return default_;
  }
  // Called on a copy with the lock released, so a handler may call push(), release() or requests()
  // without a deadlock, and a slow one does not hold up other connections.
  return handler(request);
}

void FakeModelServer::wait_hold(const std::string& name, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  // The wait is cut into 50 ms pieces, so a stop request is seen even without a notification.
  while (!released_.count(name) && !stop.stop_requested())
    cv_.wait_for(lock, std::chrono::milliseconds(50));
}

void FakeModelServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int number = ++connections_;
    // Counted before the worker starts, so wait_for_no_open_connections() cannot overlook a
    // connection that was accepted but is not yet running.
    ++open_connections_;
    std::lock_guard lock(mutex_);
    // s is the worker's own stop token, not the accept loop's, which is why the destructor asks
    // each worker to stop.
    workers_.push_back(tasks::spawn_thread("fake-model-conn", [this, fd, number](std::stop_token s) {
      handle(fd, number, s);
      ::close(fd);
      --open_connections_;
    }));
  }
}

// Serves requests on one connection until the client leaves, a reply calls for closing, or a stop
// is requested. Returning is what closes the connection.
void FakeModelServer::handle(int fd, int number, std::stop_token stop) {
  Conn conn(fd, stop);
  while (!stop.stop_requested()) {
    auto head = conn.until("\r\n\r\n");
    if (!head) return;
    FakeRequest request;
    request.connection = number;
    std::size_t line_end = head->find("\r\n");
    std::string first = head->substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    // In "POST /v1/embeddings HTTP/1.1" the first space is at 4 and the second at 19, which gives
    // the method "POST" and the 14-character path between them.
    request.method = first.substr(0, sp1);
    request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head->size() : line_end + 2;
    while (pos < head->size()) {
      auto end = head->find("\r\n", pos);
      // until() took away the blank line, so the last header has no CRLF of its own and ends with
      // the head.
      if (end == std::string::npos) end = head->size();
      std::string line = head->substr(pos, end - pos);
      auto colon = line.find(':');
      // Names are stored in lower case, so lookups do not depend on the client's spelling. A
      // repeated header replaces the earlier one.
      if (colon != std::string::npos) request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
      pos = end + 2;
    }
    // A client that sent this header holds its body back until it gets the interim answer. The
    // lookup adds an empty "expect" entry to the recorded headers when the client sent none.
    if (lower(request.headers["expect"]) == "100-continue") conn.send("HTTP/1.1 100 Continue\r\n\r\n");
    std::size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end())
      length = std::stoul(it->second);
    auto body = conn.exact(length);
    if (!body) return;
    request.body = std::move(*body);

    int now = ++in_flight_;
    // Raises the maximum without a lock. When another thread changes it first, the exchange fails
    // and reloads seen, and the loop ends once the stored value is at least now.
    for (int seen = max_in_flight_.load(); now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
    }
    // Chosen before the request is recorded, so a handler that calls requests() does not find the
    // current one there.
    FakeReply reply = next_reply(request);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    cv_.notify_all();

    if (!reply.hold.empty()) wait_hold(reply.hold, stop);
    // Slept in steps of 10 ms so that a stop request cuts a long delay short. The delay rounds up:
    // 25 ms takes three steps.
    for (auto waited = std::chrono::milliseconds(0); waited < reply.delay && !stop.stop_requested();
         waited += std::chrono::milliseconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));

    if (reply.drop || !reply.raw.empty()) {
      // Lowered before sending, here and below, because a client may send its next request as soon
      // as it has the reply, and the two would otherwise count as overlapping.
      --in_flight_;
      if (!reply.drop) conn.send(reply.raw);
      return;
    }
    std::string status_line =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
    // A streaming reply with another status than 200 is sent as a plain body. Content-Length tells
    // the client where it ends, so the connection can serve the next request.
    if (!reply.stream || reply.status != 200) {
      --in_flight_;
      conn.send(status_line + "Content-Type: application/json\r\nContent-Length: " +
                std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body);
      continue;
    }
    if (!conn.send(status_line + "Content-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      --in_flight_;
      return;
    }
    bool cut = false;
    // A repeat of 0 or less counts as 1. Three chunks repeated twice make 6, and the modulo below
    // sends 0, 1, 2, 0, 1, 2.
    const std::size_t total = reply.chunks.size() * static_cast<std::size_t>(std::max(1, reply.repeat));
    for (std::size_t i = 0; i < total && !stop.stop_requested(); ++i) {
      // The number of chunks sent before the cut: 2 sends chunks 0 and 1, 0 cuts right after the
      // headers, and a negative value turns this off.
      if (reply.abort_after >= 0 && static_cast<int>(i) == reply.abort_after) {
        cut = true;
        break;
      }
      for (auto waited = std::chrono::milliseconds(0); i > 0 && waited < reply.chunk_delay && !stop.stop_requested();
           waited += std::chrono::milliseconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!conn.send(chunked("data: " + reply.chunks[i % reply.chunks.size()] + "\n\n"))) {
        cut = true;
        break;
      }
      ++chunks_sent_;
    }
    // The loop ends before it can reach an abort_after at or past the total. The stream is then
    // cut after its last chunk, without the end marks.
    if (!cut && reply.abort_after >= 0 && static_cast<std::size_t>(reply.abort_after) >= total)
      cut = true;
    // The client sees the connection close with no zero-length chunk, which marks the body as
    // incomplete.
    if (cut) {
      --in_flight_;
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (reply.send_done) conn.send(chunked("data: [DONE]\n\n"));
    --in_flight_;
    // The zero-length chunk ends the body and leaves the connection open for another request.
    conn.send("0\r\n\r\n");
  }
}

}  // namespace brevant::test
