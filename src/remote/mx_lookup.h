#pragma once
// MX lookups through c-ares, which tells a missing domain and an empty answer
// apart from a time-out, and takes a name server address (tests run one on a
// loopback port).
#include <chrono>
#include <string>
#include <vector>

#include "utils/error.h"

namespace brevant::remote {

// A resolver failure other than a missing domain, an empty answer or
// unreachable name servers (a malformed answer, resolver setup failing).
BREVANT_ERROR_KIND(DnsError, ConnectionError);

struct DnsOptions {
  // "127.0.0.1:5353" (c-ares server list syntax); empty: the variable
  // BREVANT_DNS_SERVERS when set (same syntax; tests point the service at
  // their own server with it), else the system's resolver configuration.
  std::string servers;
  // Per try; the lookup ends after `tries` unanswered tries.
  std::chrono::milliseconds timeout{3000};
  int tries = 2;
};

enum class MxLookupStatus {
  answered,     // hosts hold the answer (possibly empty)
  no_domain,    // NXDOMAIN
  no_answer,    // the domain exists but has no MX records
  no_server,    // every name server refused, failed or could not be reached
};

struct MxLookupResult {
  MxLookupStatus status = MxLookupStatus::answered;
  // Lower-case, without the trailing dot, in the answer's order.
  std::vector<std::string> hosts;
};

// Blocks until the lookup ends. TimeoutError when no name server answered in
// time; DnsError for any other failure.
MxLookupResult lookup_mx(const std::string& domain, const DnsOptions& options = {});

}  // namespace brevant::remote
