#pragma once
// A protocol-neutral byte stream over TCP, optionally wrapped in TLS (OpenSSL),
// with connect and inactivity time-outs and a buffered line/literal reader.
// One thread uses the stream; any other thread may call shutdown() to make the
// user's blocked call fail promptly.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.h"

// OpenSSL handles, kept out of this header.
struct ssl_ctx_st;
struct ssl_st;

namespace brevant::net {

// The peer closed the connection, or the stream was shut down.
BREVANT_ERROR_KIND(StreamClosedError, ConnectionError);
// Handshake or certificate verification failed, or a TLS record was bad.
BREVANT_ERROR_KIND(TlsError, ConnectionError);
// The peer sent a line longer than the reader accepts: the stream is out of
// step with the protocol, so the connection is useless.
BREVANT_ERROR_KIND(LineTooLongError, ConnectionError);

// A literal loopback address (127.0.0.0/8, ::1) or "localhost": names that
// cannot lead off this machine. Other names are not resolved to decide it.
bool is_loopback_host(std::string_view host);

struct StreamTimeouts {
  std::chrono::milliseconds connect{30'000};
  // Longest wait for the peer to accept or deliver any byte.
  std::chrono::milliseconds io{120'000};
};

// The peer's certificate chain and host name are always verified.
struct TlsOptions {
  // Extra trust anchors (PEM); the system store is always loaded too.
  std::string ca_file;
  // Name checked against the certificate and sent as SNI; empty means the host
  // given to connect(). An IP literal is checked against IP addresses.
  std::string server_name;
};

class TlsStream {
 public:
  explicit TlsStream(StreamTimeouts timeouts = {});
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Resolves `host` and connects to the first address that answers within the
  // connect time-out (IPv4 or IPv6). ConnectionError / TimeoutError on failure.
  void connect(const std::string& host, int port);
  // TLS client handshake over the connected socket: right after connect() for
  // implicit TLS, or after the protocol's STARTTLS exchange. Data already
  // buffered from the plain phase is refused (it would be injected).
  void start_tls(const TlsOptions& options);
  bool is_tls() const noexcept { return ssl_ != nullptr; }

  void set_io_timeout(std::chrono::milliseconds timeout) { timeouts_.io = timeout; }
  // A point after which every wait (connect, handshake, read, write) fails
  // with TimeoutError, whatever the inactivity time-out; max() for none.
  void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

  void write(std::string_view data);
  // One line up to and including LF; returned without the CR LF (or LF).
  // LineTooLongError once more than `max_bytes` arrive without a LF;
  // StreamClosedError when the peer closes before a full line.
  std::string read_line(std::size_t max_bytes);
  // Exactly `n` bytes; the buffer grows with the bytes that arrive, not with
  // the size announced.
  std::string read_exact(std::size_t n);

  // Callable from any thread, any number of times: wakes and fails the
  // current and every later read/write/connect of this stream.
  void shutdown() noexcept;
  bool is_shut_down() const noexcept { return shut_.load(); }
  // Sends the TLS close alert (best effort) and closes the socket.
  void close() noexcept;

 private:
  enum class Wait { read, write };
  void wait_for(Wait what, std::chrono::milliseconds timeout, const char* doing);
  std::size_t read_some(char* out, std::size_t cap);
  void fill();
  [[noreturn]] void throw_closed() const;

  StreamTimeouts timeouts_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  int fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::atomic<bool> shut_{false};
  ::ssl_ctx_st* ctx_ = nullptr;
  ::ssl_st* ssl_ = nullptr;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::string peer_;
};

}  // namespace brevant::net
