#pragma once
// A push-service stand-in (Debian's /usr/bin/python3 with python3-h2) for
// tests: HTTP/2 over TLS on a loopback port of its own choosing, with a
// certificate for "localhost" made at start, run from a fresh temporary
// directory and stopped by its own pid when the object goes away. It checks
// each request's provider token (ES256 over the public half of `key_file`,
// the key id and team id) and headers, answers by device token and records
// every request:
//
//   brevant::test::ApnsServer server({.key_file = key, .key_id = "K", .team_id = "T",
//                                     .topic = "app.x", .answers = {{tok, {410}}}});
//   ... POST to server.endpoint() + "/3/device/" + tok, trusting server.ca_file() ...
//   auto seen = server.requests();
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace brevant::test {

struct ApnsAnswer {
  int status = 200;
  std::string reason;           // sent when status is not 200
  bool reason_in_header = false;  // an apns-reason header instead of a JSON body {"reason": ...}
};

struct ApnsServerOptions {
  std::filesystem::path key_file;  // the provider's private key; tokens are checked against its public half
  std::string key_id;
  std::string team_id;
  std::string topic;
  // Device token -> answer; a sound request for any other token gets 400 BadDeviceToken.
  std::map<std::string, ApnsAnswer> answers;
};

struct ApnsRequestSeen {
  std::map<std::string, std::string> headers;  // as received, pseudo-headers included
  std::string body;
  std::optional<std::string> token;  // from the /3/device/ path
  std::string jwt_header;            // decoded provider-token parts, when it had three
  std::string jwt_claims;
  std::optional<long long> iat;
  bool signature_ok = false;
  int status = 0;  // what the stand-in answered
  std::string reason;
};

class ApnsServer {
 public:
  // Empty when the stand-in can run here, else why not.
  static std::string unavailable_reason();

  explicit ApnsServer(ApnsServerOptions options);
  ~ApnsServer();
  ApnsServer(const ApnsServer&) = delete;
  ApnsServer& operator=(const ApnsServer&) = delete;

  // "https://localhost:PORT"
  std::string endpoint() const { return "https://localhost:" + std::to_string(port_); }
  int port() const { return port_; }
  std::filesystem::path ca_file() const { return dir_ / "cert.pem"; }

  // Every request answered so far, in order.
  std::vector<ApnsRequestSeen> requests() const;
  std::string log() const;
  void stop();

 private:
  ApnsServerOptions options_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace brevant::test

// First line of a test against the stand-in: skips where it cannot run, except under CI.
#define BREVANT_REQUIRE_APNS_PEER()                                                              \
  do {                                                                                           \
    if (std::string why_ = ::brevant::test::ApnsServer::unavailable_reason(); !why_.empty()) {  \
      if (::brevant::test::running_in_ci()) FAIL() << why_;                                      \
      GTEST_SKIP() << why_;                                                                      \
    }                                                                                            \
  } while (0)
