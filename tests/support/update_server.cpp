/*
 * Runs a Python HTTP or HTTPS server as a child process and steers it through files in one
 * temporary directory: routes.json and the body files go in, the port, request log and server log
 * come out. The constructor writes the routes, starts the child and waits for its port file, so
 * url() has a real port once construction succeeds. set() changes the route list in memory and
 * rewrites the files while the server keeps running. A separate class wraps an OpenSSL Ed25519 key
 * that exports PEM text and signs messages.
 */
#include "support/update_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "support/child_process.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kScript = fs::path(BREVANT_SOURCE_DIR) / "tests" / "support" / "update_server.py";

// The memory BIO hands out a pointer into its own buffer, with no terminator, so the text is
// copied by length before the caller frees the BIO.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

std::string UpdateServer::unavailable_reason() {
  for (const char* tool : {"/usr/bin/python3", "/usr/bin/openssl"})
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing (scripts/setup installs it)";
  return "";
}

UpdateServer::UpdateServer(UpdateServerOptions options) : options_(options) {
  write_routes();
  std::vector<std::string> argv{"/usr/bin/python3", kScript.string(), dir_.path().string()};
  if (options_.tls) {
    run_tool({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", (dir_ / "key.pem").string(), "-out", ca_file().string(), "-days", "2", "-subj",
              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
             dir_ / "openssl.log");
    argv.push_back(ca_file().string());
    argv.push_back((dir_ / "key.pem").string());
  }
  pid_ = spawn_logged(argv, dir_ / "server.log");
  // The server binds port 0 and publishes what it got, so no port can be taken meanwhile.
  if (wait_until_ready(pid_, [&] { return fs::exists(dir_ / "port"); }, 30s) != ChildStart::ready) {
    // The destructor does not run when a constructor throws, so the child is stopped here. dir_ is
    // already built and is removed during unwinding, after the log has been read into the message.
    stop();
    throw std::runtime_error("the update-service stand-in did not start: " + read_file(dir_ / "server.log"));
  }
  port_ = std::stoi(read_file(dir_ / "port"));
}

UpdateServer::~UpdateServer() { stop(); }

void UpdateServer::stop() { stop_child(pid_, 5s); }

std::string UpdateServer::url(const std::string& path) const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Replaces the route in its existing slot or appends a new one. Routes are never removed, so a
// path keeps its index and with it its body file.
void UpdateServer::set(const std::string& path, UpdateRoute route) {
  for (auto& [p, r] : routes_) {
    if (p == path) {
      r = std::move(route);
      write_routes();
      return;
    }
  }
  routes_.emplace_back(path, std::move(route));
  write_routes();
}

void UpdateServer::write_routes() {
  json::Json routes = json::Json::object();
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const auto& [path, r] = routes_[i];
    // Named by index, so slashes in the route's path do not matter: the second path ever set
    // writes body-1.
    const fs::path body = dir_ / ("body-" + std::to_string(i));
    write_file(body, r.body);
    json::Json headers = json::Json::array();
    for (const auto& [name, value] : r.headers) headers.push_back({name, value});
    // An unset content_length becomes JSON null; a set one stays a string, so a test can declare
    // text that is not a valid number.
    routes[path] = {{"status", r.status},
                    {"headers", headers},
                    {"body_file", body.string()},
                    {"content_length", r.content_length ? json::Json(*r.content_length) : json::Json()},
                    {"no_content_length", r.no_content_length},
                    {"hold_after", r.hold_after}};
  }
  // Replaced whole by a rename, so the server never reads half a file.
  write_file(dir_ / ".routes.json.tmp", json::dump_stored(routes));
  fs::rename(dir_ / ".routes.json.tmp", dir_ / "routes.json");
}

void UpdateServer::release() { write_file(dir_ / "release", ""); }

// Reads the log afresh on each call; a log that does not exist yet reads as "" and gives an empty
// list.
std::vector<std::string> UpdateServer::requests() const {
  std::vector<std::string> out;
  std::istringstream lines(read_file(dir_ / "requests.log"));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

Ed25519Key::Ed25519Key() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1)
    throw std::runtime_error("Ed25519 key generation failed");
  EVP_PKEY_CTX_free(ctx);
  key_ = key;
}

Ed25519Key::~Ed25519Key() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string Ed25519Key::public_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, static_cast<EVP_PKEY*>(key_));
  std::string out = bio_text(bio);
  BIO_free(bio);
  return out;
}

std::string Ed25519Key::private_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase, so the private key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key_), nullptr, nullptr, 0, nullptr, nullptr);
  std::string out = bio_text(bio);
  BIO_free(bio);
  return out;
}

std::string Ed25519Key::sign(const std::string& message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // Ed25519 does its own hashing, so the digest argument must be null and the whole message goes
  // through the one-shot EVP_DigestSign. len enters as the room in sig, 64 bytes, exactly one
  // signature.
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) != 1 ||
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  EVP_MD_CTX_free(ctx);
  return sig;
}

}  // namespace brevant::test
