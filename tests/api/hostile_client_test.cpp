// Clients that try to crash, bloat or starve the service, over real sockets
// against the service in a process of its own (with a short head deadline):
// after each, /health answers, the process lives and its resident memory has
// not grown by 64 MiB. Then keep-alive and pipelining through the head reader.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "api/route_module.h"
#include "api/service_fixture.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr std::size_t kMiB = 1 << 20;


// Sends `head` and then `filler` again and again, up to `total` bytes, and
// answers how much went out before the service cut the connection.
std::size_t flood(int port, const std::string& head, std::size_t total) {
  const int fd = http_connect(port);
  if (fd < 0) return 0;
  std::size_t sent = 0;
  const std::string filler(kMiB, 'a');
  if (send_all(fd, head)) {
    sent = head.size();
    while (sent < total && send_all(fd, filler)) sent += filler.size();
  }
  ::close(fd);
  return sent;
}

std::int64_t resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

int status_of(const HttpAnswer& answer) { return answer.status; }

// How many answers a raw exchange holds.
std::size_t answers_in(const std::string& raw) {
  std::size_t count = 0;
  for (std::size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) ++count;
  return count;
}

class ProbeService {
 public:
  explicit ProbeService(std::chrono::milliseconds head_timeout) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string folder = dir_.path().string();
    const std::string log = (dir_.path() / "probe.log").string();
    const std::string timeout = std::to_string(head_timeout.count());
    // A small quarantine, so the sanitizer's own caching of freed memory
    // does not read as growth.
    const PreparedExec program(
        {HTTP_SERVICE_PROBE, folder, timeout},
        std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=8:thread_local_quarantine_size_kb=64",
                                 "HOME=" + folder});
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      program.exec();
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~ProbeService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool alive() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Sixty connections that each send `first`, then `tick` every 250 ms, and
// never end. While they trickle, `meanwhile` runs. Answers how many of them
// the service ended (answered or closed).
int trickle(int port, const std::string& first, const std::string& tick, const std::function<void()>& meanwhile) {
  std::vector<int> fds;
  for (int i = 0; i < 60; ++i) {
    const int fd = http_connect(port);
    if (fd >= 0 && send_all(fd, first)) fds.push_back(fd);
  }
  int ended = 0;
  std::jthread driver([&](std::stop_token) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    std::vector<bool> open(fds.size(), true);
    std::size_t left = fds.size();
    while (left > 0 && std::chrono::steady_clock::now() < give_up) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!open[i]) continue;
        pollfd p{fds[i], POLLIN, 0};
        bool done = ::poll(&p, 1, 0) > 0;
        if (!done) done = !send_all(fds[i], tick);
        if (done) {
          open[i] = false;
          --left;
          ++ended;
        }
      }
      std::this_thread::sleep_for(250ms);
    }
  });
  meanwhile();
  driver.join();
  for (int fd : fds) ::close(fd);
  return ended;
}

TEST(HostileClients, NoneCrashesBloatsOrStarvesTheService) {
  ProbeService service(1500ms);
  ASSERT_GT(service.port(), 0);
  const int port = service.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  ASSERT_EQ(http_get(port, "/health").status, 200);
  const std::int64_t baseline = resident_kib(service.pid());
  ASSERT_GT(baseline, 0);

  const auto health_meanwhile = [&] {
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 3; ++i) {
      HttpCall health;
      health.target = "/health";
      EXPECT_EQ(http_call(port, health, "127.0.0.1", 3s).status, 200) << "while others trickle, try " << i;
    }
  };
  struct Case {
    const char* name;
    std::function<void()> attack;
  };
  const std::vector<Case> cases = {
      {"100,000-deep nesting to a JSON route",
       [&] {
         HttpCall call;
         call.method = "POST";
         call.target = "/api/v2/blacklist";
         call.headers = {{"Content-Type", "application/json"}};
         call.body = std::string(100000, '[') + std::string(100000, ']');
         HttpAnswer answer = http_call(port, call);
         EXPECT_EQ(answer.status, 422) << answer.raw.substr(0, 300);
         auto body = json::parse(answer.body);
         ASSERT_TRUE(body && (*body)["detail"].is_array());
         EXPECT_EQ((*body)["detail"][0]["type"], "json_invalid");
         EXPECT_EQ((*body)["detail"][0]["loc"], Json::array({"body", json::MAX_DEPTH}));
         EXPECT_LT(answer.body.size(), 1024u);
       }},
      {"a string field sent as a large value is echoed cut",
       [&] {
         HttpCall call;
         call.method = "POST";
         call.target = "/api/v2/blacklist";
         call.body = Json{{"address", Json::array({std::string(300000, 'x')})}}.dump();
         HttpAnswer answer = http_call(port, call);
         EXPECT_EQ(answer.status, 422);
         EXPECT_LT(answer.body.size(), 2048u);
       }},
      {"a 256 MiB header line",
       [&] { EXPECT_LT(flood(port, "GET /health HTTP/1.1\r\n" + host + "X-Long: ", 256 * kMiB), 256 * kMiB); }},
      {"a request line that never ends", [&] { EXPECT_LT(flood(port, "GET /", 256 * kMiB), 256 * kMiB); }},
      {"a request line past 8 KiB",
       [&] { EXPECT_EQ(status_of(http_raw(port, "GET /" + std::string(9000, 'a'))), 414); }},
      {"a header line past 8 KiB",
       [&] {
         EXPECT_EQ(status_of(http_raw(port, "GET /health HTTP/1.1\r\n" + host + "X-Long: " + std::string(9000, 'b'))),
                   431);
       }},
      {"too many header lines",
       [&] {
         std::string head = "GET /health HTTP/1.1\r\n" + host;
         for (int i = 0; i < 120; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
         EXPECT_EQ(status_of(http_raw(port, head + "\r\n")), 431);
       }},
      {"a bare line feed",
       [&] { EXPECT_EQ(status_of(http_raw(port, "GET /health HTTP/1.1\n" + host + "\r\n")), 400); }},
      {"a GET declaring a body that hides a second request",
       [&] {
         const std::string hidden = "DELETE /api/v1/session HTTP/1.1\r\n" + host + "\r\n";
         HttpAnswer answer = http_raw(port, "GET /health HTTP/1.1\r\n" + host + "Content-Length: " +
                                                std::to_string(hidden.size()) + "\r\n\r\n" + hidden);
         EXPECT_EQ(answer.status, 413) << answer.raw;
         EXPECT_EQ(answers_in(answer.raw), 1u) << answer.raw;
         // The refusal says what was refused, not a limit of "0 bytes".
         const Json detail = json::parse(answer.body).value_or(Json())["detail"];
         EXPECT_EQ(detail["code"], "request.tooLarge");
         const std::string message = detail.value("message", "");
         EXPECT_NE(message.find("GET"), std::string::npos) << message;
         EXPECT_NE(message.find(std::to_string(hidden.size())), std::string::npos) << message;
         EXPECT_EQ(message.find("0 bytes"), std::string::npos) << message;
       }},
      {"an OPTIONS with a chunked body",
       [&] {
         HttpAnswer answer =
             http_raw(port, "OPTIONS /health HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
         EXPECT_EQ(answer.status, 413) << answer.raw;
         EXPECT_EQ(answers_in(answer.raw), 1u) << answer.raw;
       }},
      {"two Content-Length headers",
       [&] {
         HttpAnswer answer = http_raw(port, "POST /api/v1/session HTTP/1.1\r\n" + host +
                                                "Content-Length: 2\r\nContent-Length: 40\r\n\r\n{}");
         EXPECT_EQ(answer.status, 400) << answer.raw;
       }},
      {"two Host headers",
       [&] {
         HttpAnswer answer = http_raw(port, "GET /health HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n");
         EXPECT_EQ(answer.status, 400) << answer.raw;
       }},
      {"a head that stops halfway",
       [&] {
         const auto started = std::chrono::steady_clock::now();
         HttpAnswer answer = http_raw(port, "GET /health HTTP/1.1\r\n" + host);
         EXPECT_EQ(answer.status, 408) << answer.raw;
         EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
       }},
      // Each gets 408 or is closed at the head deadline; meanwhile others
      // are served.
      {"60 connections trickling their heads",
       [&] {
         const int ended = trickle(port, "GET /health HTTP/1.1\r\n" + host, "X-Slow: 1\r\n", health_meanwhile);
         EXPECT_EQ(ended, 60);
       }},
      // A body is read only after its guard, but the login route has none:
      // its reading ends at the deadline too.
      {"60 login bodies trickled a byte at a time",
       [&] {
         const int ended = trickle(port, "POST /api/v1/session HTTP/1.1\r\n" + host + "Content-Length: 4000\r\n\r\n",
                                   "{", health_meanwhile);
         EXPECT_EQ(ended, 60);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.attack();
    HttpCall health;
    health.target = "/health";
    EXPECT_EQ(http_call(port, health, "127.0.0.1", 3s).status, 200);
    ASSERT_TRUE(service.alive());
    const std::int64_t grown = resident_kib(service.pid()) - baseline;
    EXPECT_LT(grown, 64 * 1024) << "KiB";
  }
}

TEST(HeadReader, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  TestService service;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port()) + "\r\n";
  // Two requests in one packet, the second closing: both answered, in order.
  HttpAnswer pipelined = http_raw(service.port(), "GET /health HTTP/1.1\r\n" + host + "\r\nGET /api/v1/bootstrap HTTP/1.1\r\n" +
                                                      host + "Connection: close\r\n\r\n");
  EXPECT_EQ(answers_in(pipelined.raw), 2u) << pipelined.raw;
  EXPECT_LT(pipelined.raw.find("\"version\""), pipelined.raw.find("\"app\""));
  // A body read to its end keeps the connection for the next request, also
  // when the next head comes later and the first came after empty lines.
  const int fd = http_connect(service.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "\r\nPOST /api/v1/session HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}"));
  std::string raw;
  char buffer[4096];
  while (answers_in(raw) < 1 || raw.find("csrf_token") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << raw;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(send_all(fd, "GET /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(answers_in(raw), 2u) << raw;
  EXPECT_NE(raw.find("\"ok\":true"), std::string::npos) << raw;
}


// Framing that two readers of one request could take differently is refused
// with 400 and the connection closed, before anything routes it.
TEST(HeadReader, WhitespaceBeforeAColonAndNulInAHeaderAreRefused) {
  TestService service;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port()) + "\r\n";
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      // Read as chunked by one and by its length by another: the "0" chunk
      // ends the body for the first, the rest smuggles a second request.
      {"Transfer-Encoding before a blank and the colon",
       "POST /api/v1/session HTTP/1.1\r\n" + host + "Transfer-Encoding : chunked\r\nContent-Length: 40\r\n\r\n"
       "0\r\n\r\nDELETE /api/v1/session HTTP/1.1\r\n\r\n"},
      {"Content-Length before a blank and the colon",
       "POST /api/v1/session HTTP/1.1\r\n" + host + "Content-Length : 2\r\n\r\n{}"},
      {"a tab before the colon", "GET /health HTTP/1.1\r\n" + host + "X-Probe\t: 1\r\n\r\n"},
      {"NUL in a header name", "GET /health HTTP/1.1\r\n" + host + "X-Pro\0be: 1\r\n\r\n"s},
      {"NUL in a header value", "GET /health HTTP/1.1\r\n" + host + "X-Probe: a\0b\r\n\r\n"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = http_raw(service.port(), c.request);
    EXPECT_EQ(answer.status, 400) << answer.raw;
    EXPECT_EQ(answers_in(answer.raw), 1u) << answer.raw;
    EXPECT_EQ(answer.header("connection"), "close") << answer.raw;
  }
}

// What framing RFC 9112 leaves no room for is refused before routing: an
// empty Content-Length, control characters in a value or the target, and
// a method longer than any; an absolute-form target is served as its path
// for the service's own authority and refused for another.
TEST(HeadReader, StrictFramingAndAbsoluteFormTargets) {
  TestService service;
  const std::string port = std::to_string(service.port());
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: 400 or 501
  };
  const Case refused[] = {
      {"an empty Content-Length on a body route",
       "POST /api/v1/session HTTP/1.1\r\n" + host + "Content-Length: \r\n\r\n{}", 400},
      {"an empty Content-Length on GET", "GET /health HTTP/1.1\r\n" + host + "Content-Length:\r\n\r\n", 400},
      {"a control character in a value", "GET /health HTTP/1.1\r\n" + host + "X-a: b\x01" "c\r\n\r\n", 400},
      {"DEL in a value", "GET /health HTTP/1.1\r\n" + host + "X-a: b\x7f" "c\r\n\r\n", 400},
      {"a control character in the target", "GET /hea\x01lth HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a tab in the target", "GET /health\t/x HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a foreign authority", "GET http://evil.example/health HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a 100,000-byte method", std::string(100000, 'G') + " /health HTTP/1.1\r\n" + host + "\r\n", 0},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = http_raw(service.port(), c.request);
    if (c.status == 0) {
      EXPECT_TRUE(answer.status == 400 || answer.status == 501) << answer.raw.substr(0, 300);
    } else {
      EXPECT_EQ(answer.status, c.status) << answer.raw.substr(0, 300);
    }
    EXPECT_EQ(answers_in(answer.raw), 1u) << answer.raw.substr(0, 300);
    EXPECT_EQ(answer.header("connection"), "close") << answer.raw.substr(0, 300);
  }
  const Case served[] = {
      {"a tab inside a value", "GET /health HTTP/1.1\r\n" + host + "X-a: b\tc\r\nConnection: close\r\n\r\n", 200},
      // The target's authority is the request's Host, whatever the Host line says.
      {"an absolute-form target of our own authority",
       "GET http://127.0.0.1:" + port + "/health HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 200},
      {"an absolute-form target in capitals, with a query",
       "GET HTTP://localhost:" + port + "/health?x=1 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 200},
  };
  for (const Case& c : served) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = http_raw(service.port(), c.request);
    EXPECT_EQ(answer.status, c.status) << answer.raw.substr(0, 300);
    EXPECT_EQ(answer.body, R"({"ok":true,"version":"0.4.0"})") << answer.raw.substr(0, 300);
  }
}

// A request line is read one way only: one that is not method, target and
// version with one blank between them is answered 400, never routed (so a
// write's CSRF check can never be passed by).
TEST(HeadReader, AMalformedRequestLineIsRefusedNotRoutedAnotherWay) {
  TestService service({.token = kToken});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port()) + "\r\n";
  const std::string token = std::string("X-Brevant-Token: ") + kToken + "\r\n";
  const std::string blacklist = R"({"pattern":"spam@x.test"})";
  const std::string body_headers = "Content-Type: application/json\r\nContent-Length: " +
                                   std::to_string(blacklist.size()) + "\r\n\r\n" + blacklist;
  const std::string lines[] = {
      "GET  /api/v2/settings/llm HTTP/1.1",
      "POST  /api/v2/blacklist HTTP/1.1",
      "POST /api/v2/blacklist  HTTP/1.1",
      "GET /api/v2/settings/llm HTTP/1.1 ",
      " GET /api/v2/settings/llm HTTP/1.1",
      "GET\t/api/v2/settings/llm HTTP/1.1",
      "GET /api/v2/settings/llm HTTP/1.1 extra",
      "GET /api/v2/settings/llm http/1.1",
      "GET /api/v2/settings/llm",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const bool post = line.find("POST") != std::string::npos;
    const HttpAnswer answer =
        http_raw(service.port(), line + "\r\n" + host + token + (post ? body_headers : "Connection: close\r\n\r\n"));
    EXPECT_EQ(answer.status, 400) << answer.raw.substr(0, 300);
    EXPECT_EQ(answers_in(answer.raw), 1u) << answer.raw.substr(0, 300);
  }
  // The same requests well formed are routed, the write with its guard.
  EXPECT_EQ(http_raw(service.port(), "GET /api/v2/settings/llm HTTP/1.1\r\n" + host + token +
                                         "Connection: close\r\n\r\n").status, 200);
  const HttpAnswer no_token = http_raw(service.port(), "POST /api/v2/blacklist HTTP/1.1\r\n" + host + body_headers);
  EXPECT_EQ(no_token.status, 401) << no_token.raw.substr(0, 300);
}

// A client that sends many requests and never reads the answers loses its
// connection once an answer cannot be written within the write time-out:
// reset, so the answers queued for it do not keep it open either.
TEST(HeadReader, APipelinerThatNeverReadsIsCutAtTheWriteTimeOut) {
  ServiceSetup setup;
  setup.extra_routes = [](api::Router& r) {
    r.get("/test/large", api::Access::open, [](api::Request&) {
      return api::Response::text(200, std::string(1 << 20, 'z'));
    });
  };
  setup.server_options = [](api::ServerOptions& o) { o.io_timeout = 500ms; };
  TestService service(std::move(setup));
  const int fd = http_connect_from(service.port(), "127.0.0.1", 4096);
  ASSERT_GE(fd, 0);
  std::string requests;
  for (int i = 0; i < 50; ++i) {
    requests += "GET /api/v2/test/large HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) + "\r\n\r\n";
  }
  ASSERT_TRUE(send_all(fd, requests));
  // Nothing is read: the service's reset is what ends the wait.
  pollfd p{fd, 0, 0};
  const int ready = ::poll(&p, 1, 60000);
  EXPECT_EQ(ready, 1) << "still open after 60 s";
  EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);
  ::close(fd);
  EXPECT_EQ(http_get(service.port(), "/health").status, 200);
}

TEST(HeadReader, StreamedAnswersSeeTheClientLeaveAndLargeAnswersAreGzipped) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  ServiceSetup setup;
  setup.extra_routes = [ended](api::Router& r) {
    r.get("/test/stream", api::Access::auth, [ended](api::Request&) {
      api::Response response;
      response.content_type = "text/event-stream";
      response.stream = [ended](const std::function<bool(std::string_view)>& write, std::stop_token) {
        // Writes until the peer is gone, as the event streams do.
        for (int i = 0; i < 2000 && write("data: tick\n\n"); ++i) std::this_thread::sleep_for(10ms);
        *ended = true;
      };
      return response;
    });
    r.get("/test/large", api::Access::auth, [](api::Request&) {
      return api::json_response(Json{{"text", std::string(200000, 'z')}});
    });
  };
  TestService service(std::move(setup));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port()) + "\r\n";
  const int fd = http_connect(service.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET /api/v2/test/stream HTTP/1.1\r\n" + host + "\r\n"));
  std::string raw;
  char buffer[4096];
  while (raw.find("data: tick") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos) << raw;
  ::close(fd);
  for (int i = 0; i < 1000 && !*ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*ended) << "the producer did not notice the client leave";

  HttpAnswer large = http_get(service.port(), "/api/v2/test/large", {{"Accept-Encoding", "gzip, deflate, br"}});
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.header("content-encoding"), "gzip");
  EXPECT_LT(large.body.size(), 10000u);
}

// A service whose address has `slots` slots, each held by a request to a
// route that keeps it until released: tests see what waits for a slot.
class BusySlots {
 public:
  explicit BusySlots(std::size_t slots, const std::function<void(api::ServerOptions&)>& more = {})
      : gate_(std::make_shared<Gate>()) {
    ServiceSetup setup;
    setup.extra_routes = [gate = gate_](api::Router& r) {
      r.get("/test/busy", api::Access::auth, [gate](api::Request&) {
        std::unique_lock lock(gate->mutex);
        ++gate->inside;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
        return api::json_response(Json{{"ok", true}});
      });
      r.post("/test/echo", api::Access::auth, [](api::Request& request) {
        return api::json_response(Json{{"size", request.body().size()}});
      });
    };
    setup.server_options = [slots, more](api::ServerOptions& o) {
      o.max_connections_per_peer = slots;
      if (more) more(o);
    };
    service_ = std::make_unique<TestService>(std::move(setup));
    for (std::size_t i = 0; i < slots; ++i) {
      busy_.emplace_back([this] { EXPECT_EQ(http_get(port(), "/api/v2/test/busy").status, 200); });
    }
    std::unique_lock lock(gate_->mutex);
    EXPECT_TRUE(gate_->changed.wait_for(lock, 30s, [&] { return gate_->inside == slots; }));
  }
  ~BusySlots() { release(); }

  int port() const { return service_->port(); }
  // The busy requests are answered; their slots come free.
  void release() {
    {
      std::lock_guard lock(gate_->mutex);
      gate_->open = true;
    }
    gate_->changed.notify_all();
    busy_.clear();
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t inside = 0;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_;
  std::unique_ptr<TestService> service_;
  std::vector<std::jthread> busy_;
};

// When every slot of an address does real work, a first request beyond them
// waits for one to come free and is answered, not closed unread.
TEST(HeadReader, AFirstRequestPastItsAddressCapWaitsForASlot) {
  BusySlots busy(2);
  std::atomic<int> status{-1};
  std::jthread third([&] { status = http_get(busy.port(), "/health").status; });
  std::this_thread::sleep_for(300ms);  // it arrives while both slots work
  EXPECT_EQ(status.load(), -1) << "answered while both slots of its address were busy";
  busy.release();
  third.join();
  EXPECT_EQ(status.load(), 200);
}

// A head refused on its own needs no slot: a login declaring far more than a
// login takes is answered 413 while the only slot of its address is busy,
// not left waiting for the slot (and told 503 at its head deadline).
TEST(HeadReader, AHeadRefusedOnItsOwnWaitsForNoSlot) {
  BusySlots busy(1);
  const HttpAnswer answer = http_raw(busy.port(),
                                     "POST /api/v1/session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(busy.port()) +
                                         "\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n{",
                                     "127.0.0.1", 60s);
  EXPECT_EQ(answer.status, 413);
}

// While the only slot of an address is busy, a request with nothing left to
// read is let in before one that came earlier with its body still to come
// (and keeping its pace, so it cannot give way): the body would hold the slot
// for as long as it takes, the ready request only while it is answered.
TEST(HeadReader, AWaitingRequestWithNothingLeftToReadGoesFirst) {
  BusySlots busy(1, [](api::ServerOptions& o) {
    o.body_bytes_per_second = 1;
    o.body_window_bytes = 1;
  });
  const int body = http_connect(busy.port());
  ASSERT_GE(body, 0);
  ASSERT_TRUE(send_all(body, "POST /api/v2/test/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(busy.port()) +
                                 "\r\nContent-Type: text/plain\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" +
                                 std::string(50, 'a')));
  std::atomic<int> status{-1};
  std::jthread ready([&] { status = http_get(busy.port(), "/health").status; });
  std::this_thread::sleep_for(300ms);  // both arrive while the slot works
  busy.release();
  ready.join();
  EXPECT_EQ(status.load(), 200) << "the ready request waited behind the body";
  ASSERT_TRUE(send_all(body, std::string(50, 'b')));
  const timeval bound{30, 0};
  ::setsockopt(body, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string raw;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(body, chunk, sizeof chunk, 0)) > 0;) raw.append(chunk, static_cast<std::size_t>(n));
  ::close(body);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw;
  EXPECT_TRUE(raw.ends_with("100}")) << raw;
}

}  // namespace
}  // namespace brevant::test
