#pragma once
// Runs an App on a listening socket. The only unit that knows the HTTP
// server library: requests are turned into api::Request before the
// middleware sees them.
//
// One thread (the caller of run()) owns every connection while it waits for
// bytes, event-driven: it accepts, reads request heads (bounded in size:
// request line 414, header lines and the whole head 431; due within
// `head_timeout`, else 408), and reads request bodies. A head is read once:
// a request line that is not exactly method, target and version with one
// blank between them, a control character in the target or a field value,
// or an unreadable Content-Length is answered 400 and the connection closed;
// an absolute-form target is taken as its path with its authority as the
// Host (RFC 9112, section 3.2.2), so the trusted-host check judges it. A body is read only
// after the middleware and the route's guard have passed on its head (run
// by this thread; a refusal is answered at once); it must keep up a minimum
// rate over each short window and arrive within a bound derived from its
// declared length (408 otherwise). A small body is kept in memory, a large
// one is spooled to an unnamed file in the archive's file system as it
// arrives (a full disk answers as every full disk does, api/errors.h), which
// an upload route may take over instead of copying it. Only a request
// whose body is complete goes to a worker thread, which answers it; a
// connection kept alive comes back between requests. Streamed answers are
// written by this thread too, from a bounded queue their producer (a thread
// of its own, not a worker) fills: a client that stops reading pauses the
// producer, and one that reads nothing for `stream_stall_timeout` ends the
// stream. So no worker ever waits for a client's bytes.
//
// Connections: at most `max_connections` in all, and `max_connections_per_peer`
// slots per peer address, each taken by a connection once its first request
// has been read. What a new connection has sent is read before anything is
// chosen to give way, and whatever gives way has its own bytes read first, so
// no request that has arrived is dropped unread. The order, by how long a
// connection has held its place without progress: a lingering one; an idle
// kept-alive one or a body below the rate floor; a body slower than the pace
// its deadline allows; at the cap of all connections only, then a new
// connection that has sent no request, and last a first request waiting for
// its slot (told 503). At the cap of all connections the address holding the
// most gives way first; at an address's cap one of that address's own slots,
// and when none can, the first request waits until one comes free (503 at its
// head deadline): those with nothing left to read first, then those with a
// body to come, each oldest first. A head refused on its own (a body its
// route does not take, a guard that fails) takes no slot and waits for none.
// So a new client is always served
// while anything idles, also beside an attacker on its own address (the page,
// the MCP server and scripts all come from 127.0.0.1); a connection that sends
// nothing is closed after `first_request_timeout`.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace brevant::api {

class App;

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port the system picks
  // Worker threads. They run handlers only: nothing waits on a client there.
  std::size_t threads = 48;
  // The whole request head, from its first byte (or from the connection's
  // start) to its empty line.
  std::chrono::milliseconds head_timeout{10000};
  // A new connection's first byte.
  std::chrono::milliseconds first_request_timeout{5000};
  // An idle kept-alive connection between requests, as announced in each
  // answer; the close itself comes a little later.
  std::chrono::milliseconds keep_alive_timeout{5000};
  // Each write of an answer a worker sends.
  std::chrono::milliseconds io_timeout{5000};
  // Open connections, and the slots of one peer address (its connections
  // whose first request has been read).
  std::size_t max_connections = 512;
  std::size_t max_connections_per_peer = 64;
  // A body must bring `body_window_bytes` (or its rest) in every window, and
  // end within `body_timeout_base` plus its declared length at
  // `body_bytes_per_second`.
  std::chrono::milliseconds body_window{5000};
  std::uint64_t body_window_bytes = 32 * 1024;
  std::chrono::milliseconds body_timeout_base{30000};
  std::uint64_t body_bytes_per_second = 256 * 1024;
  // Bodies larger than this are spooled to disk as they arrive.
  std::size_t body_memory_bytes = 256 * 1024;
  // A streamed answer's queue between its producer and the socket, and how
  // long a client may take nothing of it before the stream is ended.
  std::size_t stream_queue_bytes = 256 * 1024;
  std::chrono::milliseconds stream_stall_timeout{30000};
};

// Bounds of a request head.
inline constexpr std::size_t MAX_REQUEST_LINE_BYTES = 8192;
inline constexpr std::size_t MAX_HEADER_LINE_BYTES = 8192;
inline constexpr std::size_t MAX_HEAD_BYTES = 65536;
inline constexpr std::size_t MAX_HEADER_FIELDS = 100;
// A request line whose method goes on past this is answered 501.
inline constexpr std::size_t MAX_METHOD_BYTES = 32;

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
