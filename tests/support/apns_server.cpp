#include "support/apns_server.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/child_process.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kScript = fs::path(BREVANT_SOURCE_DIR) / "tests" / "support" / "apns_server.py";

}  // namespace

std::string ApnsServer::unavailable_reason() {
  for (const char* tool : {"/usr/bin/python3", "/usr/bin/openssl"})
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing (scripts/setup installs it)";
  if (!fs::exists("/usr/lib/python3/dist-packages/h2")) return "python3-h2 is missing (scripts/setup installs it)";
  return "";
}

ApnsServer::ApnsServer(ApnsServerOptions options) : options_(std::move(options)) {
  const fs::path tools_log = dir_ / "openssl.log";
  // The certificate is self-signed, so the same file serves as the server's certificate and as the
  // CA that clients trust. The subjectAltName is needed because clients check the host name
  // against it.
  run_tool({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", (dir_ / "key.pem").string(), "-out", ca_file().string(), "-days", "2", "-subj", "/CN=localhost",
            "-addext", "subjectAltName=DNS:localhost"},
           tools_log);
  // Only the public half is derived for checking tokens; the configuration carries no path to the
  // provider's private key.
  run_tool({"/usr/bin/openssl", "pkey", "-in", options_.key_file.string(), "-pubout", "-out",
            (dir_ / "provider.pub").string()},
           tools_log);
  json::Json cfg = json::Json::object();
  cfg["dir"] = dir_.path().string();
  cfg["cert"] = ca_file().string();
  cfg["key"] = (dir_ / "key.pem").string();
  cfg["public_key"] = (dir_ / "provider.pub").string();
  cfg["key_id"] = options_.key_id;
  cfg["team_id"] = options_.team_id;
  cfg["topic"] = options_.topic;
  json::Json answers = json::Json::object();
  for (const auto& [token, a] : options_.answers) {
    // Answers are positional: status, reason, then whether the reason goes in a header.
    answers[token] = json::Json::array({a.status, a.reason, a.reason_in_header});
  }
  cfg["answers"] = answers;
  write_file(dir_ / "config.json", json::dump_stored(cfg));
  pid_ = spawn_logged({"/usr/bin/python3", kScript.string(), (dir_ / "config.json").string()}, dir_ / "server.log");
  // The server binds port 0 and publishes what it got, so no port can be taken meanwhile.
  auto started = wait_until_ready(pid_, [&] { return fs::exists(dir_ / "port"); }, 30s);
  if (started != ChildStart::ready) {
    // A constructor that throws does not get its destructor run, so the child has to be stopped
    // here. The log is still readable because dir_ is destroyed only after this body is left.
    stop();
    throw std::runtime_error("the push-service stand-in did not start: " + log());
  }
  port_ = std::stoi(read_file(dir_ / "port"));
}

// The body runs before members are destroyed, so the child is stopped while its directory still
// exists.
ApnsServer::~ApnsServer() { stop(); }

void ApnsServer::stop() { stop_child(pid_, 5s); }

std::string ApnsServer::log() const { return read_file(dir_ / "server.log"); }

// Reads the whole record file again on each call, one JSON object per line, and throws on a line
// that is not an object.
std::vector<ApnsRequestSeen> ApnsServer::requests() const {
  std::vector<ApnsRequestSeen> out;
  std::istringstream lines(read_file(dir_ / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto doc = json::parse(line);
    if (!doc || !doc->is_object()) throw std::runtime_error("bad request record: " + line);
    const json::Json& d = *doc;
    ApnsRequestSeen seen;
    for (const auto& [name, value] : d["headers"].items()) seen.headers[name] = value.get<std::string>();
    seen.body = d["body"].get<std::string>();
    // The token may be null and the fields below may be absent. They then keep their defaults, so
    // a request without a signature result reads as signature_ok false.
    if (d["token"].is_string()) seen.token = d["token"].get<std::string>();
    if (d.contains("jwt_header")) seen.jwt_header = d["jwt_header"].get<std::string>();
    if (d.contains("jwt_claims")) seen.jwt_claims = d["jwt_claims"].get<std::string>();
    if (d.contains("iat")) seen.iat = d["iat"].get<long long>();
    if (d.contains("signature_ok")) seen.signature_ok = d["signature_ok"].get<bool>();
    seen.status = d["status"].get<int>();
    seen.reason = d["reason"].get<std::string>();
    out.push_back(std::move(seen));
  }
  return out;
}

}  // namespace brevant::test
