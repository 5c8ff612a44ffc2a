#pragma once
// A real DNS server (Debian's dnsmasq) for tests, answering only from the
// records given, on a free loopback port from a fresh temporary directory,
// stopped by its own pid when the object goes away:
//
//   brevant::test::DnsServer dns({.mx = {{"corp.test", "mx1.example.net", 10}}});
//   // ask dns.server_address() ("127.0.0.1:PORT")
//
// Names under a `local_zones` entry that have no record answer NXDOMAIN; a
// name with an address but no MX answers NOERROR without records; names
// outside every local zone are REFUSED (no upstream servers).
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace brevant::test {

struct DnsMxRecord {
  std::string domain;
  std::string host;
  int preference = 10;
};

struct DnsServerOptions {
  std::vector<DnsMxRecord> mx;
  // Names with an A record (127.0.0.x) and no MX.
  std::vector<std::string> address_only;
  // Zones answered from the records above alone.
  std::vector<std::string> local_zones{"test"};
};

class DnsServer {
 public:
  // Empty when a server can be started here, else why not.
  static std::string unavailable_reason();

  explicit DnsServer(DnsServerOptions options = {});
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  int port() const { return port_; }
  std::string server_address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const;
  void stop();

 private:
  bool start_once();

  DnsServerOptions options_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace brevant::test

// First line of a peer test: skips where dnsmasq cannot run, except under CI.
#define BREVANT_REQUIRE_DNS_PEER()                                                               \
  do {                                                                                           \
    if (std::string why_ = ::brevant::test::DnsServer::unavailable_reason(); !why_.empty()) {   \
      if (::brevant::test::running_in_ci()) FAIL() << why_;                                      \
      GTEST_SKIP() << why_;                                                                      \
    }                                                                                            \
  } while (0)
