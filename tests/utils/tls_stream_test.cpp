// The stream against a peer in this process: what a hostile or broken peer
// sends must cost neither memory nor time beyond the stream's bounds, and a
// certificate is checked the way current clients check it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"
#include "utils/tls_stream.h"

namespace brevant::net {
namespace {

using namespace std::chrono_literals;

// Accepts one connection on a free loopback port and hands it to `serve`,
// which owns it until it returns.
class LoopbackPeer {
 public:
  // The socket listens before the constructor returns, so a client can connect at once, even if
  // the thread has not reached accept yet.
  explicit LoopbackPeer(std::function<void(int fd)> serve) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero, which lets the kernel pick a free one; getsockname then reads back the
    // choice.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 1) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      serve(fd);
      ::close(fd);
    });
  }
  // The shutdown wakes an accept that no client ever answered, so the join cannot hang on it. The
  // descriptor is closed only after the join, while no thread uses it any more. The join also
  // waits for `serve`, so a test must let its peer finish.
  ~LoopbackPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a client that has hung up would raise SIGPIPE and end the
    // test process. send may also take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // A client that leaves early is expected in these tests, so the rest is dropped without an
    // error.
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Waits until the client hangs up (the peer has nothing more to say).
void wait_for_close(int fd) {
  char buf[4096];
  // Ends on an orderly close (0) or an error (-1); whatever arrives is discarded.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

TEST(LoopbackHost, OnlyLiteralLoopbackAddressesAndLocalhost) {
  // Names that merely begin like a loopback address must fail. The bracketed and the written-out
  // IPv6 forms count as the same address as "::1".
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},          {"127.0.0.1", true},        {"127.255.3.4", true},
      {"::1", true},                {"[::1]", true},            {"127.example.invalid", false},
      {"127.0.0.1.example", false}, {"128.0.0.1", false},       {"::2", false},
      {"localhost.example", false}, {"", false},                {"0:0:0:0:0:0:0:1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(TlsStreamLimits, ClaimedSizeIsNotAllocatedBeforeTheBytesArrive) {
  // 16 GiB announced, 150 bytes sent: the read fails when the peer leaves,
  // without ever holding room for the claim.
  LoopbackPeer peer([](int fd) { send_all(fd, std::string(150, 'x')); });
  TlsStream stream(StreamTimeouts{.connect = 10s, .io = 60s});
  stream.connect("127.0.0.1", peer.port());
  // The shift is done in size_t because 1 << 34 does not fit an int.
  EXPECT_THROW(stream.read_exact(std::size_t{1} << 34), StreamClosedError);
}

TEST(TlsStreamLimits, LineWithoutEndIsCutAtItsBound) {
  LoopbackPeer peer([](int fd) {
    // The second line is longer than the bound of 200000 and never ends. The peer then keeps the
    // connection open, so the error must come from the bound and not from a close.
    send_all(fd, "short\r\n" + std::string(300000, 'y'));
    wait_for_close(fd);
  });
  TlsStream stream(StreamTimeouts{.connect = 10s, .io = 60s});
  stream.connect("127.0.0.1", peer.port());
  EXPECT_EQ(stream.read_line(100), "short");
  EXPECT_THROW(stream.read_line(200000), LineTooLongError);
  stream.close();
}

TEST(TlsStreamLimits, DeadlineEndsAWaitLongBeforeTheInactivityTimeOut) {
  LoopbackPeer peer([](int fd) { wait_for_close(fd); });
  TlsStream stream(StreamTimeouts{.connect = 10s, .io = 600s});
  stream.connect("127.0.0.1", peer.port());
  stream.set_deadline(std::chrono::steady_clock::now() + 200ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(stream.read_line(100), TimeoutError);
  // A loose limit: far above the 200 ms deadline, so a slow machine passes, yet well below the 600
  // s inactivity time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300s);
  stream.close();
}

// A self-signed certificate for "localhost", with or without subjectAltName.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// Builds the certificate in memory with a fresh P-256 key. Subject and issuer are the same name,
// and the key that signs is the one certified. Both variants carry "localhost" as common name;
// only the subjectAltName differs.
TestCertificate make_certificate(bool with_san) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), with_san ? 2 : 1);
  // Valid from an hour ago until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  // This points into the certificate and must not be freed on its own; setting the issuer copies
  // it.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is its own issuer. The key identifier below is hashed from its public key,
  // which therefore has to be set already.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    // Adding stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, "critical,CA:TRUE");
  add(NID_subject_key_identifier, "hash");
  if (with_san) add(NID_subject_alt_name, "DNS:localhost");
  // Signing comes last because the signature covers the name, the dates and the extensions.
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO, so it is copied out before the BIO is freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  };
  TestCertificate out;
  out.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  out.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Runs a TLS server with `cert` for one handshake; answers the client's
// outcome as the error text ("" when the handshake succeeded).
std::string handshake_with(const TestCertificate& cert) {
  // Declared before the peer, so it is destroyed after it: the server thread reads both files by
  // reference to this directory.
  test::TempDir dir;
  test::write_file(dir / "cert.pem", cert.cert_pem);
  test::write_file(dir / "key.pem", cert.key_pem);
  LoopbackPeer peer([&](int fd) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, (dir / "cert.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, (dir / "key.pem").c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // A client that refuses the certificate breaks off the handshake, and the server then skips
    // straight to its clean-up.
    if (SSL_accept(ssl) == 1) {
      SSL_write(ssl, "hello\r\n", 7);
      char buf[64];
      SSL_read(ssl, buf, sizeof buf);  // until the client closes
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
  });
  TlsStream stream(StreamTimeouts{.connect = 10s, .io = 60s});
  stream.connect("localhost", peer.port());
  std::string outcome;
  try {
    // The server's own certificate serves as the trusted root, so the chain holds in both variants
    // and only the name can decide.
    stream.start_tls({.ca_file = (dir / "cert.pem").string(), .server_name = "localhost"});
    EXPECT_EQ(stream.read_line(100), "hello");
  } catch (const Error& e) {
    // Includes the error's type name, which the test below compares.
    outcome = e.describe();
  }
  stream.close();
  return outcome;
}

TEST(TlsStreamCertificates, HostNameIsCheckedAgainstSubjectAltNameOnly) {
  EXPECT_EQ(handshake_with(make_certificate(true)), "");
  std::string refused = handshake_with(make_certificate(false));
  // rfind at position 0 tests for a prefix.
  EXPECT_EQ(refused.rfind("TlsError: TLS 证书校验失败（localhost）", 0), 0u) << refused;
  EXPECT_NE(refused.find("hostname mismatch"), std::string::npos) << refused;
}

}  // namespace
}  // namespace brevant::net
