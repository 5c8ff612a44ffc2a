#pragma once
// Storage peers for the cloud attachment clients, each on a free loopback
// port from a fresh temporary directory, stopped by its own pid:
//
//   WebDavServer: Debian's Apache with mod_dav. /basic/ takes Basic
//   authentication, /digest/ Digest; /same/... redirects (307) to /basic/...
//   on the same host, /elsewhere/... to /basic/... on "localhost" (another
//   host name than 127.0.0.1). access_log() lists "METHOD PATH STATUS" lines
//   in the order the requests arrived.
//
//   S3Server: a small stand-in (tests/support/s3_server.py) that stores
//   objects and checks every request's SigV4 signature with botocore's own
//   signer; bucket "moved" redirects to bucket "data" on "localhost".
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace brevant::test {

class WebDavServer {
 public:
  static std::string unavailable_reason();

  WebDavServer(std::string user, std::string password);
  ~WebDavServer();
  WebDavServer(const WebDavServer&) = delete;
  WebDavServer& operator=(const WebDavServer&) = delete;

  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // Where "/basic/x" and "/digest/x" live on disk.
  std::filesystem::path document_root() const { return dir_ / "dav"; }
  // The log lines so far, after waiting (up to 10 s) until at least
  // `at_least` are there: Apache writes a line once its answer has gone out.
  std::vector<std::string> access_log(std::size_t at_least = 0) const;
  std::string error_log() const;
  void stop();

 private:
  bool start_once();

  std::string user_, password_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

struct S3Request {
  std::string method, path, host, content_length, transfer_encoding, x_amz_date, reason;
  bool authorization = false;
  int status = 0;
};

class S3Server {
 public:
  static std::string unavailable_reason();

  S3Server(std::string access_key, std::string secret_key, std::string region = "us-east-1");
  ~S3Server();
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::filesystem::path object_path(const std::string& bucket, const std::string& key) const {
    return dir_ / "objects" / bucket / key;
  }
  std::vector<S3Request> requests() const;
  std::string log() const;
  void stop();

 private:
  bool start_once();

  std::string access_key_, secret_key_, region_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace brevant::test

// First line of a peer test: skips where the peer cannot run, except under CI.
#define BREVANT_REQUIRE_PEER(Server)                                            \
  do {                                                                          \
    if (std::string why_ = Server::unavailable_reason(); !why_.empty()) {       \
      if (::brevant::test::running_in_ci()) FAIL() << why_;                     \
      GTEST_SKIP() << why_;                                                     \
    }                                                                           \
  } while (0)
