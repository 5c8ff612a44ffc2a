// Provider detection against a real DNS server (dnsmasq) and the login probe
// against a real Dovecot, both on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "remote/provider_detection.h"
#include "support/dns_server.h"
#include "support/dovecot_server.h"

namespace brevant::remote {
namespace {

using namespace std::chrono_literals;

DnsOptions dns_of(const test::DnsServer& server) {
  return DnsOptions{.servers = server.server_address(), .timeout = 2000ms, .tries = 2};
}

// A UDP socket bound on loopback that never answers.
class SilentUdpPort {
 public:
  // Bound but never read: a query is queued by the kernel and gets neither a reply nor a refusal,
  // so the resolver has to run into its time-out. Closing the socket turns the same port into one
  // that refuses.
  SilentUdpPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no UDP port");
    port_ = ntohs(addr.sin_port);
  }
  ~SilentUdpPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(DetectionOverDns, SuggestionsFollowTheMxAnswer) {
  BREVANT_REQUIRE_DNS_PEER();
  test::DnsServer dns({.mx = {
                           {"corp.test", "mx1.coremail.cn", 10},
                           {"ms.test", "ms-test.mail.protection.outlook.com", 10},
                           {"both.test", "mxbiz1.qq.com", 5},
                           {"both.test", "aspmx.l.google.com", 10},
                           {"plain.test", "mail.plain.test", 10},
                       },
                       .address_only = {"nomx.test"}});
  // provider is empty when there are no settings to suggest, and then is_known must be false and
  // config empty. detected can still be set, as for corp.test, whose host is recognised as
  // coremail.
  struct Case {
    std::string email;
    std::string domain;
    std::vector<std::string> mx;  // as a set: dnsmasq orders answers itself
    std::optional<std::string> detected;
    std::optional<std::string> provider;
  } cases[] = {
      // The mail-server vendor: detected, but no settings to suggest.
      {"alice@corp.test", "corp.test", {"mx1.coremail.cn"}, "coremail", std::nullopt},
      {"Bob@MS.Test", "ms.test", {"ms-test.mail.protection.outlook.com"}, "microsoft", "Microsoft 365 / Outlook"},
      // QQ's host and Google's: the google patterns come first.
      {"c@both.test", "both.test", {"mxbiz1.qq.com", "aspmx.l.google.com"}, "google", "Google Workspace / Gmail"},
      {"d@plain.test", "plain.test", {"mail.plain.test"}, std::nullopt, std::nullopt},
      // Exists without MX, does not exist, outside every zone (REFUSED).
      {"e@nomx.test", "nomx.test", {}, std::nullopt, std::nullopt},
      {"f@missing.test", "missing.test", {}, std::nullopt, std::nullopt},
      {"g@elsewhere.example", "elsewhere.example", {}, std::nullopt, std::nullopt},
      {"h@", "", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    auto s = MailServerDetector::detect_and_suggest(c.email, dns_of(dns));
    EXPECT_EQ(s.domain, c.domain);
    std::set<std::string> got(s.mx_records.begin(), s.mx_records.end());
    EXPECT_EQ(got, std::set<std::string>(c.mx.begin(), c.mx.end()));
    // The sets above would hide a host reported twice; the count would not.
    EXPECT_EQ(s.mx_records.size(), c.mx.size());
    EXPECT_EQ(s.detected_provider, c.detected);
    EXPECT_EQ(s.is_known, c.provider.has_value());
    EXPECT_EQ(s.config.has_value(), c.provider.has_value());
    if (s.config && c.provider) {
      EXPECT_EQ(s.config->provider, *c.provider);
    }
    // The short form must agree with the full suggestion, also where nothing was detected.
    EXPECT_EQ(MailServerDetector::detect_provider(c.email, dns_of(dns)), c.detected);
  }
}

TEST(DetectionOverDns, HostNamesAreLowerCasedWithoutTheTrailingDotInAnswerOrder) {
  BREVANT_REQUIRE_DNS_PEER();
  test::DnsServer dns({.mx = {{"case.test", "MX1.Example.NET", 10}}});
  EXPECT_EQ(MailServerDetector::query_mx_records("case.test", dns_of(dns)), std::vector<std::string>{"mx1.example.net"});
}

TEST(DetectionOverDns, ATimeOutReachesTheCallerAndAClosedPortIsNoServer) {
  SilentUdpPort silent;
  // One try of 300 ms: a further try would only wait on the silent port again.
  DnsOptions slow{.servers = "127.0.0.1:" + std::to_string(silent.port()), .timeout = 300ms, .tries = 1};
  // A time-out must stay distinct from an answer without MX: the caller gets an exception here,
  // but an empty suggestion for a missing domain in the test above.
  EXPECT_THROW(MailServerDetector::detect_and_suggest("a@corp.test", slow), TimeoutError);
  EXPECT_THROW(MailServerDetector::query_mx_records("corp.test", slow), TimeoutError);

  // Nothing listens on a port just closed: the server cannot be reached.
  int closed_port = 0;
  {
    SilentUdpPort gone;
    closed_port = gone.port();
  }
  DnsOptions refused{.servers = "127.0.0.1:" + std::to_string(closed_port), .timeout = 300ms, .tries = 1};
  auto r = lookup_mx("corp.test", refused);
  // Unlike silence, a refused query comes back as a status, with no hosts, and does not throw.
  EXPECT_EQ(r.status, MxLookupStatus::no_server);
  EXPECT_TRUE(r.hosts.empty());

  // A server list that cannot be parsed is an error in the options, so it throws rather than
  // passing as no_server.
  EXPECT_THROW(lookup_mx("corp.test", DnsOptions{.servers = "not a server"}), DnsError);
}

TEST(DetectionOverDns, LookupStatusTellsMissingDomainFromEmptyAnswer) {
  BREVANT_REQUIRE_DNS_PEER();
  test::DnsServer dns({.mx = {{"corp.test", "mx.corp.test", 10}}, .address_only = {"nomx.test"}});
  EXPECT_EQ(lookup_mx("corp.test", dns_of(dns)).status, MxLookupStatus::answered);
  // The domain exists but has only an address record, so its answer holds no MX; the next line's
  // name is unknown altogether. Neither has a mail host to report, and the status is what tells
  // them apart.
  EXPECT_EQ(lookup_mx("nomx.test", dns_of(dns)).status, MxLookupStatus::no_answer);
  EXPECT_EQ(lookup_mx("missing.test", dns_of(dns)).status, MxLookupStatus::no_domain);
  // dnsmasq refuses names outside its zones, which counts as not having reached a usable server.
  EXPECT_EQ(lookup_mx("elsewhere.example", dns_of(dns)).status, MxLookupStatus::no_server);
  // A label longer than DNS allows names nothing.
  EXPECT_EQ(lookup_mx(std::string(70, 'a') + ".test", dns_of(dns)).status, MxLookupStatus::no_domain);
}

TEST(ProbeImap, LogsInOverVerifiedTlsAndEveryFailureIsFalse) {
  BREVANT_REQUIRE_DOVECOT();
  test::DovecotServer server;
  ProbeOptions trusted;
  trusted.tls.ca_file = server.ca_file().string();
  trusted.deadline = 30s;
  // One true case first shows that user, password, host and port are right, so a false below comes
  // from what that call changes.
  EXPECT_TRUE(probe_imap(server.user(), server.password(), server.tls_host(), server.imaps_port(), trusted));
  EXPECT_FALSE(probe_imap(server.user(), "wrong", server.tls_host(), server.imaps_port(), trusted));
  // Unknown certificate: the platform's trust store does not know it.
  ProbeOptions untrusted;
  untrusted.deadline = 30s;
  EXPECT_FALSE(probe_imap(server.user(), server.password(), server.tls_host(), server.imaps_port(), untrusted));
  // Implicit TLS against the plain port fails; plain is for loopback tests only.
  EXPECT_FALSE(probe_imap(server.user(), server.password(), server.host(), server.imap_port(), trusted));
  // Copies trusted, so the CA file stays set and the only change from the failed call above is the
  // permission for plain text.
  ProbeOptions plain = trusted;
  plain.plain_on_loopback = true;
  EXPECT_TRUE(probe_imap(server.user(), server.password(), server.host(), server.imap_port(), plain));
  // Stopped last, since the earlier probes need it running. The final call repeats the first one,
  // so the missing server alone makes it false.
  server.stop();
  EXPECT_FALSE(probe_imap(server.user(), server.password(), server.tls_host(), server.imaps_port(), trusted));
}

TEST(ProbeImap, ASilentServerEndsAtTheDeadline) {
  // A listening socket that accepts (the kernel's backlog) and never greets.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ProbeOptions o;
  // The connection itself succeeds, so the probe is left waiting for a greeting, and this deadline
  // is what has to end it.
  o.deadline = 500ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_imap("a@b.test", "pw", "127.0.0.1", ntohs(addr.sin_port), o));
  // Generous: only a probe that waits for the server forever fails this.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ::close(fd);
}

}  // namespace
}  // namespace brevant::remote
