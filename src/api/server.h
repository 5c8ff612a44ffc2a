#pragma once
// Runs an App on a listening socket. The only unit that knows the HTTP
// server library: requests are turned into api::Request before the
// middleware sees them, and nothing of a body is read before the route's
// guard has passed (every body goes through a streaming reader).
//
// One thread (the caller of run()) accepts connections and reads request
// heads for all of them, event-driven: a head is bounded in size (request
// line 414, header lines and the whole head 431, the connection closed at
// that size) and must arrive within `head_timeout` (408). Only a complete
// head is handed to a worker thread, which answers it; a connection kept
// alive goes back to the reader between requests. So an idle, slow or
// trickling client holds no worker, and the workers stay free for others.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace brevant::api {

class App;

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port the system picks
  // Worker threads. Event streams, long probes and waits each hold one for
  // their whole length, so the pool is larger than the number of cores.
  std::size_t threads = 48;
  // The whole request head, from its first byte (or from the connection's
  // start) to its empty line.
  std::chrono::milliseconds head_timeout{10000};
  // An idle kept-alive connection between requests, as announced in each
  // answer; the close itself comes a little later.
  std::chrono::milliseconds keep_alive_timeout{5000};
  // Each read of a body and each write of an answer.
  std::chrono::milliseconds io_timeout{5000};
  // Open connections; a connection past it is closed at once.
  std::size_t max_connections = 512;
};

// Bounds of a request head.
inline constexpr std::size_t MAX_REQUEST_LINE_BYTES = 8192;
inline constexpr std::size_t MAX_HEADER_LINE_BYTES = 8192;
inline constexpr std::size_t MAX_HEAD_BYTES = 65536;
inline constexpr std::size_t MAX_HEADER_FIELDS = 100;

class HttpServer {
 public:
  HttpServer(App& app, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket and answers the port. Throws OSError when the
  // address cannot be bound (a port in use included).
  int bind();
  // Serves until stop(); returns once the open connections have ended.
  void run();
  // Thread-safe; run() returns soon after.
  void stop();
  int port() const noexcept { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace brevant::api
