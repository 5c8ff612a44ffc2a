/*
 * Moves bytes over a non-blocking socket, plain or through OpenSSL: an operation is tried first
 * and, when it would block, wait_for() polls the socket together with a wake-up pipe. The order is
 * connect(), then start_tls() if wanted, then reads and writes. read_line() and read_exact() share
 * buffer_, in which the bytes before pos_ are already consumed, and get new ones from read_some(),
 * directly or through fill(). shutdown() touches only shut_ and the pipe, which lets another
 * thread call it while the user is blocked.
 */
#include "utils/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace brevant::net {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) {
  char buf[256];
  // This is the GNU strerror_r: the message may lie outside buf, so the returned pointer is what
  // counts.
  return strerror_r(err, buf, sizeof buf);
}

// OpenSSL writes to the socket with write(2): a peer that closed must give an
// error, not kill the process.
// Without its exit-time clean-up OpenSSL keeps the key under which each thread
// holds its error state, so worker threads that outlive exit() (the shared pool
// is destroyed after the handlers run) still free that state when they end.
void process_setup_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  });
}

std::string openssl_error_text() {
  std::string text;
  // Empties this thread's error queue while joining the entries, so anything that inspects the
  // queue, such as SSL_get_error(), has to run before this.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "未知错误" : text;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  // Rounds down to whole milliseconds and stops at 0, because poll() takes a negative time-out as
  // "wait for ever".
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string name(host);
  if (name == "localhost") return true;
  // Brackets as in a URL are stripped, so "[::1]" is tested as "::1".
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
  return false;
}

TlsStream::TlsStream(StreamTimeouts timeouts) : timeouts_(timeouts) {
  process_setup_once();
  int p[2];
  // Non-blocking, so that a shutdown() called many times cannot hang on a full pipe.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw_os_error("pipe2", errno);
  wake_read_ = p[0];
  wake_write_ = p[1];
}

TlsStream::~TlsStream() {
  close();
  ::close(wake_read_);
  ::close(wake_write_);
}

void TlsStream::throw_closed() const {
  if (shut_.load()) throw StreamClosedError("连接已被关闭");
  throw StreamClosedError("对方关闭了连接 " + peer_);
}

void TlsStream::shutdown() noexcept {
  // The flag goes first: a thread woken by the byte must already see it, since throw_closed()
  // picks its message from shut_.
  shut_.store(true);
  char c = 'x';
  // The byte is never read back, so the pipe stays readable and later polls wake at once. A failed
  // write on a full pipe loses nothing for the same reason.
  [[maybe_unused]] auto n = ::write(wake_write_, &c, 1);
}

void TlsStream::wait_for(Wait what, std::chrono::milliseconds timeout, const char* doing) {
  if (shut_.load()) throw_closed();
  pollfd fds[2] = {{fd_, static_cast<short>(what == Wait::read ? POLLIN : POLLOUT), 0},
                   {wake_read_, POLLIN, 0}};
  // Fixed once before the loop, so that signals interrupting poll() do not extend the wait. The
  // stream's overall deadline wins if it comes sooner.
  auto deadline = std::min(Clock::now() + timeout, deadline_);
  for (;;) {
    int rc = ::poll(fds, 2, static_cast<int>(remaining(deadline).count()));
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw_os_error("poll", errno);
    }
    // Tested before the time-out, so a shutdown arriving at the last moment is reported as closed
    // and not as a time-out.
    if (shut_.load() || fds[1].revents) throw_closed();
    if (rc == 0) throw TimeoutError("等待 " + peer_ + " 超时（" + doing + "）");
    // Errors and hang-ups surface from the following read or write.
    return;
  }
}

void TlsStream::connect(const std::string& host, int port) {
  if (fd_ >= 0) throw RuntimeError("连接已建立");
  peer_ = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) throw ConnectionError("无法解析主机 " + host + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);

  // One deadline covers the whole address list, not each address; it starts after name resolution,
  // which it does not limit.
  auto deadline = std::min(Clock::now() + timeouts_.connect, deadline_);
  std::string last = "没有可用地址";
  bool timed_out = false;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (shut_.load()) throw_closed();
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = errno_text(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A non-blocking connect normally reports EINPROGRESS; the outcome is read from SO_ERROR once
    // the socket is writable.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = errno_text(errno);
      ::close(fd);
      continue;
    }
    // wait_for() polls fd_, so the candidate socket has to be stored before it is known to work;
    // each failure path below closes it and puts back -1.
    fd_ = fd;
    try {
      wait_for(Wait::write, remaining(deadline), "建立连接");
    } catch (const TimeoutError&) {
      ::close(fd);
      fd_ = -1;
      timed_out = true;
      // The shared deadline is used up, so further addresses would have no time left. A refused
      // address, in contrast, moves on to the next.
      break;
    } catch (...) {
      ::close(fd);
      fd_ = -1;
      throw;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return;
    last = errno_text(err);
    ::close(fd);
    fd_ = -1;
  }
  if (timed_out) throw TimeoutError("连接 " + peer_ + " 超时");
  throw ConnectionError("无法连接 " + peer_ + ": " + last);
}

void TlsStream::start_tls(const TlsOptions& options) {
  if (fd_ < 0) throw RuntimeError("连接尚未建立");
  if (ssl_) throw RuntimeError("TLS 已启用");
  // Bytes that arrived before the handshake would otherwise be handed out later as if they had
  // come through TLS.
  if (pos_ < buffer_.size()) throw TlsError("TLS 升级前收到了多余的明文数据，已拒绝");
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) throw TlsError("TLS 初始化失败: " + openssl_error_text());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // With partial writes SSL_write_ex() may succeed after sending only part of the data, which is
  // why write() advances by the reported count. The second mode lets a retry pass a different
  // buffer address.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(ctx_);
  if (!options.ca_file.empty() && SSL_CTX_load_verify_locations(ctx_, options.ca_file.c_str(), nullptr) != 1)
    throw TlsError("无法读取 CA 文件 " + options.ca_file + ": " + openssl_error_text());
  // From here a failure leaves ctx_ and possibly ssl_ set; close() frees them, and start_tls()
  // cannot be repeated on this stream while ssl_ is set.
  ssl_ = SSL_new(ctx_);
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) throw TlsError("TLS 初始化失败: " + openssl_error_text());
  // Cutting at the last colon removes just the port, even for IPv6: "::1:993" gives "::1".
  std::string name = options.server_name.empty() ? peer_.substr(0, peer_.rfind(':')) : options.server_name;
  if (!name.empty() && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  bool ip = is_ip_literal(name);
  // SNI carries DNS names only, so an IP literal is not sent; it is matched against the
  // certificate's IP addresses instead.
  if (!ip) SSL_set_tlsext_host_name(ssl_, name.c_str());
  int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str()) : SSL_set1_host(ssl_, name.c_str());
  if (ok != 1) throw TlsError("无法设置待校验的主机名 " + name);
  // Names are checked against subjectAltName only: a certificate naming its
  // host just in the common name is refused, as current clients do.
  SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // The handshake gets a full connect time-out of its own, on top of what connect() used.
  auto deadline = std::min(Clock::now() + timeouts_.connect, deadline_);
  for (;;) {
    int rc = SSL_connect(ssl_);
    if (rc == 1) return;
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ) {
      wait_for(Wait::read, remaining(deadline), "TLS 握手");
    } else if (err == SSL_ERROR_WANT_WRITE) {
      wait_for(Wait::write, remaining(deadline), "TLS 握手");
    } else {
      // Checked before the general error, so that a rejected certificate is reported with its
      // reason and not as a plain handshake failure.
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK)
        throw TlsError("TLS 证书校验失败（" + name + "）: " + X509_verify_cert_error_string(verify));
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) throw StreamClosedError("TLS 握手时对方关闭了连接 " + peer_);
      throw TlsError("TLS 握手失败（" + peer_ + "）: " + openssl_error_text());
    }
  }
}

// Returns at least one byte, or 0 when the peer has ended the stream; callers turn that 0 into an
// exception.
std::size_t TlsStream::read_some(char* out, std::size_t cap) {
  if (fd_ < 0) throw_closed();
  for (;;) {
    if (shut_.load()) throw_closed();
    if (ssl_) {
      // SSL_get_error() also looks at the thread's error queue, so a leftover entry from an
      // earlier call would be taken for a failure of this one.
      ERR_clear_error();
      std::size_t got = 0;
      // Reading comes before polling because OpenSSL may already hold decrypted bytes, for which
      // the socket would never become readable.
      if (SSL_read_ex(ssl_, out, cap, &got) == 1) return got;
      int err = SSL_get_error(ssl_, 0);
      if (err == SSL_ERROR_WANT_READ) {
        wait_for(Wait::read, timeouts_.io, "读取");
      } else if (err == SSL_ERROR_WANT_WRITE) {
        // TLS may need to send in order to read, and the reverse in write(), so the wait follows
        // what OpenSSL asks for and not the direction of the call.
        wait_for(Wait::write, timeouts_.io, "读取");
      } else if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        return 0;
      } else {
        throw TlsError("TLS 读取失败（" + peer_ + "）: " + openssl_error_text());
      }
    } else {
      ssize_t n = ::recv(fd_, out, cap, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return 0;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_for(Wait::read, timeouts_.io, "读取");
      } else if (errno != EINTR) {
        throw ConnectionError("读取 " + peer_ + " 失败: " + errno_text(errno));
      }
    }
  }
}

void TlsStream::fill() {
  // Consumed bytes are dropped only once they make up half the buffer, which keeps the copying in
  // proportion to the data: with 100 bytes held, pos_ 40 leaves them and pos_ 60 moves the last 40
  // to the front.
  if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  constexpr std::size_t chunk = 64 * 1024;
  std::size_t old = buffer_.size();
  buffer_.resize(old + chunk);
  std::size_t got = 0;
  try {
    got = read_some(buffer_.data() + old, chunk);
  } catch (...) {
    // Takes the unfilled chunk off again, or its zero bytes would later be read as data from the
    // peer.
    buffer_.resize(old);
    throw;
  }
  buffer_.resize(old + got);
  if (got == 0) throw_closed();
}

void TlsStream::write(std::string_view data) {
  if (fd_ < 0) throw_closed();
  while (!data.empty()) {
    // Checked on each round, so a long write to a fast peer, which never has to wait, still
    // notices shutdown().
    if (shut_.load()) throw_closed();
    if (ssl_) {
      ERR_clear_error();
      std::size_t put = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &put) == 1) {
        data.remove_prefix(put);
        continue;
      }
      int err = SSL_get_error(ssl_, 0);
      if (err == SSL_ERROR_WANT_WRITE) {
        wait_for(Wait::write, timeouts_.io, "写入");
      } else if (err == SSL_ERROR_WANT_READ) {
        wait_for(Wait::read, timeouts_.io, "写入");
      } else if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        throw StreamClosedError("写入时对方关闭了连接 " + peer_);
      } else {
        throw TlsError("TLS 写入失败（" + peer_ + "）: " + openssl_error_text());
      }
    } else {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_for(Wait::write, timeouts_.io, "写入");
      } else if (errno != EINTR) {
        throw ConnectionError("写入 " + peer_ + " 失败: " + errno_text(errno));
      }
    }
  }
}

std::string TlsStream::read_line(std::size_t max_bytes) {
  // Offset from pos_ already searched: fill() may compact the buffer, which
  // moves pos_ but keeps relative offsets.
  std::size_t scanned = 0;
  for (;;) {
    auto nl = buffer_.find('\n', pos_ + scanned);
    if (nl != std::string::npos) {
      std::size_t end = nl;
      // The bound keeps an empty line from looking at a byte before pos_. Just one CR is removed.
      if (end > pos_ && buffer_[end - 1] == '\r') --end;
      std::string line = buffer_.substr(pos_, end - pos_);
      pos_ = nl + 1;
      return line;
    }
    scanned = buffer_.size() - pos_;
    // Reached only when no LF is buffered, so a line whose LF arrives in the same chunk that
    // passes the limit is still returned.
    if (scanned > max_bytes)
      throw LineTooLongError(peer_ + " 发送的行超过 " + std::to_string(max_bytes) + " 字节，连接已放弃");
    fill();
  }
}

std::string TlsStream::read_exact(std::size_t n) {
  std::string out;
  // The size comes from the peer: grow with the data, not with the claim.
  out.reserve(std::min<std::size_t>(n, 64u << 20));
  while (out.size() < n) {
    if (pos_ == buffer_.size()) {
      buffer_.clear();
      pos_ = 0;
      // Large literals go straight to the destination without the buffer,
      // which grows by at most 16 MiB ahead of the bytes received.
      if (n - out.size() >= 64 * 1024) {
        std::size_t old = out.size();
        std::size_t want = std::min<std::size_t>(n - old, 16u << 20);
        out.resize(old + want);
        std::size_t got = 0;
        try {
          got = read_some(out.data() + old, want);
        } catch (...) {
          out.resize(old);
          throw;
        }
        // Shrinks to what really arrived; the loop condition relies on out.size() counting
        // received bytes only.
        out.resize(old + got);
        if (got == 0) throw_closed();
        continue;
      }
      fill();
    }
    std::size_t take = std::min(n - out.size(), buffer_.size() - pos_);
    out.append(buffer_, pos_, take);
    pos_ += take;
  }
  return out;
}

void TlsStream::close() noexcept {
  if (ssl_) {
    // After shutdown() the connection is being abandoned, so no alert is attempted.
    if (!shut_.load()) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // best effort close alert; never waits
    }
    ERR_clear_error();
    // SSL_set_fd() leaves the socket owned by this class, so it is closed separately below, after
    // the alert has had its chance to go out. Resetting each handle makes a second close()
    // harmless.
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ctx_) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace brevant::net
