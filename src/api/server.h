#pragma once
// Runs an App on a listening socket. The only unit that knows the HTTP
// server library: requests are turned into api::Request before the
// middleware sees them, and nothing of a body is read before the route's
// guard has passed (every body goes through a streaming reader).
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
};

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
