/*
 * Runs a Python SMTP peer as a child process and exchanges data with it through files in a
 * temporary directory. The constructor makes the spool directory, creates a certificate if TLS is
 * wanted, and then starts the child, which gets its options from config.json and counts as up once
 * spool/ready exists. The accessors cache nothing: each call reads the spool or the log again, so
 * results can grow while the peer runs and can still be read after stop().
 */
#include "support/smtp_server.h"

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "utils/env.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;



const fs::path kScript = fs::path(BREVANT_SOURCE_DIR) / "tests" / "support" / "smtp_server.py";

}  // namespace

// Checks run in order and the first failure is returned. openssl is required even for a peer
// without TLS.
std::string SmtpServer::unavailable_reason() {
  if (::geteuid() != 0) return "SMTP peer tests need root (CI runs as root)";
  for (const char* tool : {"/usr/bin/python3", "/usr/bin/openssl"})
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing (scripts/setup installs it)";
  if (!fs::exists("/usr/lib/python3/dist-packages/aiosmtpd")) return "python3-aiosmtpd is missing";
  return "";
}

// The test:: qualifier picks the free function; without it the name would find this member and
// recurse without end.
bool SmtpServer::running_in_ci() { return test::running_in_ci(); }

SmtpServer::SmtpServer(SmtpServerOptions options) : options_(std::move(options)) {
  fs::create_directories(dir_ / "spool");
  if (options_.starttls || options_.implicit_tls) {
    // The certificate is self-signed, so the same file serves as the CA to trust. It names only
    // "localhost", so a client that verifies names must connect by tls_host(), not host(). -nodes
    // leaves the key without a passphrase, so nothing has to prompt for one.
    pid_t pid = spawn_logged({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", (dir_ / "key.pem").string(), "-out",
                       ca_file().string(), "-days", "2", "-subj", "/CN=localhost", "-addext",
                       "subjectAltName=DNS:localhost"},
                      dir_ / "openssl.log");
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal fails here too, because WIFEXITED is false for it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("openssl req failed: " + read_file(dir_ / "openssl.log"));
  }
  // Each attempt takes a new port and cleans up its own child on failure. That matters for the
  // throw below, since the destructor does not run for a half-built object.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (start_once()) return;
  throw std::runtime_error("the SMTP peer did not start: " + log());
}

SmtpServer::~SmtpServer() { stop(); }

bool SmtpServer::start_once() {
  port_ = free_loopback_port();
  json::Json cfg = json::Json::object();
  cfg["dir"] = (dir_ / "spool").string();
  cfg["port"] = port_;
  cfg["refuse"] = options_.refuse;
  cfg["defer"] = options_.defer;
  cfg["defer_once"] = options_.defer_once;
  cfg["smtputf8"] = options_.smtputf8;
  cfg["eight_bit_mime"] = options_.eight_bit_mime;
  cfg["size_limit"] = options_.size_limit;
  cfg["data_reply"] = options_.data_reply;
  cfg["stall_data"] = options_.stall_data;
  cfg["auth_user"] = options_.auth_user;
  cfg["auth_password"] = options_.auth_password;
  cfg["starttls"] = options_.starttls;
  cfg["implicit_tls"] = options_.implicit_tls;
  // Both paths are written even without TLS, when neither file exists.
  cfg["cert"] = ca_file().string();
  cfg["key"] = (dir_ / "key.pem").string();
  {
    // The inner block closes the stream, so the whole configuration is on disk before the child is
    // spawned to read it.
    std::ofstream out(dir_ / "config.json");
    out << json::dump_stored(cfg);
  }
  pid_ = spawn_logged({"/usr/bin/python3", kScript.string(), (dir_ / "config.json").string()}, dir_ / "server.log");
  // An exit means the port was taken meanwhile: the caller tries another.
  auto started = wait_until_ready(pid_, [&] { return fs::exists(dir_ / "spool" / "ready"); }, 15s);
  if (started == ChildStart::ready) return true;
  stop();
  return false;
}

void SmtpServer::stop() { stop_child(pid_, 5s); }

// Messages are numbered from 1 and the loop ends at the first gap: with msg-1, msg-2 and msg-4
// present, two are returned.
std::vector<ReceivedSmtpMessage> SmtpServer::messages() const {
  std::vector<ReceivedSmtpMessage> out;
  for (int n = 1;; ++n) {
    fs::path meta = dir_ / "spool" / ("msg-" + std::to_string(n) + ".json");
    if (!fs::exists(meta)) break;
    auto doc = json::parse(read_file(meta));
    if (!doc) throw std::runtime_error("bad envelope file " + meta.string());
    ReceivedSmtpMessage m;
    m.mail_from = (*doc)["mail_from"].get<std::string>();
    for (const auto& r : (*doc)["rcpt_tos"]) m.rcpt_tos.push_back(r.get<std::string>());
    for (const auto& o : (*doc)["mail_options"]) m.mail_options.push_back(o.get<std::string>());
    // Any value that is not a string, such as null, leaves login empty.
    if ((*doc)["login"].is_string()) m.login = (*doc)["login"].get<std::string>();
    m.tls = (*doc)["tls"].get<bool>();
    m.data = read_file(dir_ / "spool" / ("msg-" + std::to_string(n) + ".eml"));
    out.push_back(std::move(m));
  }
  return out;
}

bool SmtpServer::stalled() const { return fs::exists(dir_ / "spool" / "stalled"); }

std::vector<std::string> SmtpServer::events() const {
  std::vector<std::string> out;
  // No log yet means no commands so far, not an error.
  if (!fs::exists(dir_ / "spool" / "events.log")) return out;
  std::istringstream in(read_file(dir_ / "spool" / "events.log"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::string SmtpServer::log() const { return read_file(dir_ / "server.log"); }

}  // namespace brevant::test
