#pragma once
// An update-service stand-in (Debian's /usr/bin/python3) for tests: plain
// HTTP, or HTTPS with a certificate for 127.0.0.1 made by `openssl req` at
// start, on a loopback port of its own choosing, run from a fresh temporary
// directory and stopped by its own pid when the object goes away. Each path
// answers what the test last set for it:
//
//   brevant::test::UpdateServer server({.tls = true});
//   server.set("/manifest.json", {.body = manifest_text});
//   ... fetch server.url("/manifest.json"), trusting server.ca_file() ...
//
// Also an Ed25519 key pair for signing test manifests.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace brevant::test {

struct UpdateRoute {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> content_length;  // declared in place of the body's real length
  bool no_content_length = false;             // none: the body ends when the connection closes
  std::int64_t hold_after = -1;               // pause after this many body bytes until release()
};

struct UpdateServerOptions {
  bool tls = false;
};

class UpdateServer {
 public:
  // Empty when the stand-in can run here, else why not.
  static std::string unavailable_reason();

  explicit UpdateServer(UpdateServerOptions options = {});
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  void set(const std::string& path, UpdateRoute route);
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", then the path.
  std::string url(const std::string& path = "") const;
  std::filesystem::path ca_file() const { return dir_ / "cert.pem"; }
  // Lets held answers go on.
  void release();
  // The paths requested so far, in order.
  std::vector<std::string> requests() const;
  void stop();

 private:
  void write_routes();
  UpdateServerOptions options_;
  TempDir dir_;
  std::vector<std::pair<std::string, UpdateRoute>> routes_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A fresh Ed25519 key pair.
class Ed25519Key {
 public:
  Ed25519Key();
  ~Ed25519Key();
  Ed25519Key(const Ed25519Key&) = delete;
  Ed25519Key& operator=(const Ed25519Key&) = delete;
  std::string public_pem() const;
  std::string private_pem() const;
  std::string sign(const std::string& message) const;  // 64 raw bytes

 private:
  void* key_ = nullptr;  // EVP_PKEY
};

}  // namespace brevant::test

// First line of a test against the stand-in: skips where it cannot run, except under CI.
#define BREVANT_REQUIRE_UPDATE_PEER()                                                              \
  do {                                                                                             \
    if (std::string why_ = ::brevant::test::UpdateServer::unavailable_reason(); !why_.empty()) {  \
      if (::brevant::test::running_in_ci()) FAIL() << why_;                                        \
      GTEST_SKIP() << why_;                                                                        \
    }                                                                                              \
  } while (0)
