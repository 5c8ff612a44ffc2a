/*
 * Runs dnsmasq in the foreground as a child process, configured entirely from command-line
 * arguments built out of the options. The constructor makes up to five attempts, each on a newly
 * picked port, and returns once the log shows that the server has started. A failed attempt stops
 * its own child before the next one begins. Both log files live in the object's temporary
 * directory, and log() joins them for error messages.
 */
#include "support/dns_server.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/child_process.h"

namespace brevant::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
}

std::string DnsServer::unavailable_reason() {
  if (::access(kDnsmasq, X_OK) != 0) return "dnsmasq is missing (scripts/setup installs dnsmasq-base)";
  return "";
}

DnsServer::DnsServer(DnsServerOptions options) : options_(std::move(options)) {
  for (int attempt = 0; attempt < 5; ++attempt)
    if (start_once()) return;
  // The destructor does not run when a constructor throws, so this relies on start_once having
  // stopped its child.
  throw std::runtime_error("dnsmasq did not start: " + log());
}

DnsServer::~DnsServer() { stop(); }

bool DnsServer::start_once() {
  port_ = free_loopback_port();
  // Readiness is judged by text in this log, so a line left by an earlier attempt would make a
  // dead server look ready.
  fs::remove(dir_ / "dnsmasq.log");
  std::vector<std::string> argv{kDnsmasq,
                                "--keep-in-foreground",
                                "--conf-file=/dev/null",
                                "--no-resolv",
                                "--no-hosts",
                                "--no-poll",
                                "--bind-interfaces",
                                "--listen-address=127.0.0.1",
                                "--port=" + std::to_string(port_),
                                "--pid-file=",
                                "--log-facility=" + (dir_ / "dnsmasq.log").string()};
  // Root drops to nobody after binding; anyone else stays who they are.
  if (::geteuid() != 0) argv.push_back("--user=");
  for (const auto& zone : options_.local_zones) argv.push_back("--local=/" + zone + "/");
  for (const auto& mx : options_.mx)
    argv.push_back("--mx-host=" + mx.domain + "," + mx.host + "," + std::to_string(mx.preference));
  int n = 2;
  for (const auto& name : options_.address_only) argv.push_back("--host-record=" + name + ",127.0.0." + std::to_string(n++));
  pid_ = spawn_logged(argv, dir_ / "stderr.log");
  // The "started" line is written once the sockets are bound.
  auto started = wait_until_ready(
      pid_, [&] { return read_file(dir_ / "dnsmasq.log").find("started, version") != std::string::npos; }, 15s);
  if (started == ChildStart::ready) return true;
  // After a timeout the child is still running and is ended here; after an exit pid_ is already -1
  // and this does nothing.
  stop();
  return false;
}

void DnsServer::stop() { stop_child(pid_, 5s); }

std::string DnsServer::log() const { return read_file(dir_ / "stderr.log") + read_file(dir_ / "dnsmasq.log"); }

}  // namespace brevant::test
