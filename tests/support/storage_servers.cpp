/*
 * Runs two storage peers for tests as child processes: Apache serving WebDAV, and a Python script
 * answering S3 requests. Both take the same path: the constructor tries up to five times to start
 * the child on a free loopback port, each start writes a fresh configuration into a temporary
 * directory and waits for a file that marks the child as up, and the destructor stops it. What the
 * peers saw comes back through their log files, which access_log() and requests() read anew on
 * each call.
 */
#include "support/storage_servers.h"

#include <grp.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "utils/crypto.h"
#include "utils/json.h"

namespace brevant::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kModules = "/usr/lib/apache2/modules";

// MD5 is what the htdigest file format prescribes. The digest is 16 bytes, so the hex text has 32
// characters.
std::string md5_hex(const std::string& s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, EVP_md5(), nullptr);
  return crypto::to_hex(std::string_view(reinterpret_cast<char*>(out), len));
}

// Returns the 20 raw bytes, not hex, because a {SHA} password entry holds the base64 of the digest
// itself.
std::string sha1_raw(const std::string& s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

void chown_tree(const fs::path& root, uid_t uid, gid_t gid) {
  ::chown(root.c_str(), uid, gid);
  // The iterator does not yield the root, hence the separate call above. lchown changes a symbolic
  // link itself and leaves its target alone.
  for (const auto& e : fs::recursive_directory_iterator(root)) ::lchown(e.path().c_str(), uid, gid);
}

}  // namespace

std::string WebDavServer::unavailable_reason() {
  if (::access(kApache, X_OK) != 0) return "apache2 is missing (scripts/setup installs apache2-bin)";
  // Only these modules are looked for. If another one that start_once() loads is absent, Apache
  // exits and the constructor throws instead.
  for (const char* m : {"mod_dav.so", "mod_dav_fs.so", "mod_auth_digest.so"})
    if (!fs::exists(fs::path(kModules) / m)) return std::string(m) + " is missing";
  return "";
}

WebDavServer::WebDavServer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  // Each authentication scheme has its own tree, so a file stored under /basic does not appear
  // under /digest.
  fs::create_directories(dir_ / "dav" / "basic");
  fs::create_directories(dir_ / "dav" / "digest");
  fs::create_directories(dir_ / "lock");
  // Apache's {SHA} form and the htdigest form of one user.
  write_file(dir_ / "htpasswd", user_ + ":{SHA}" + crypto::base64_encode(sha1_raw(password_)) + "\n");
  // The realm is part of the hash, so "brevant-digest" must equal the AuthName in start_once(), or
  // every digest login fails. User "u" with password "p" gives the MD5 of "u:brevant-digest:p".
  write_file(dir_ / "htdigest", user_ + ":brevant-digest:" + md5_hex(user_ + ":brevant-digest:" + password_) + "\n");
  // Mode 0711 lets another user pass through the top directory to paths it knows, but not list it.
  if (::geteuid() == 0) {
    // The worker processes run as www-data: they must reach and write the tree.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    if (const passwd* pw = ::getpwnam("www-data")) {
      chown_tree(dir_ / "dav", pw->pw_uid, pw->pw_gid);
      chown_tree(dir_ / "lock", pw->pw_uid, pw->pw_gid);
      ::chown((dir_ / "htpasswd").c_str(), pw->pw_uid, pw->pw_gid);
      ::chown((dir_ / "htdigest").c_str(), pw->pw_uid, pw->pw_gid);
    }
  }
  for (int attempt = 0; attempt < 5; ++attempt)
    if (start_once()) return;
  throw std::runtime_error("apache2 did not start: " + error_log());
}

WebDavServer::~WebDavServer() { stop(); }

bool WebDavServer::start_once() {
  port_ = free_loopback_port();
  const std::string d = dir_.path().string();
  const std::string p = std::to_string(port_);
  std::ostringstream c;
  c << "ServerRoot \"" << d << "\"\n"
    << "Listen 127.0.0.1:" << p << "\n"
    << "ServerName 127.0.0.1\n"
    << "PidFile " << d << "/httpd.pid\n"
    << "ErrorLog " << d << "/error.log\n"
    << "LogLevel warn\n";
  // The name "dav" becomes dav_module from mod_dav.so. Keep dav before dav_fs, which uses its
  // symbols.
  for (const char* m : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic",
                        "auth_digest", "dav", "dav_fs", "alias"})
    c << "LoadModule " << m << "_module " << kModules << "/mod_" << m << ".so\n";
  // Apache can switch user only when started as root; otherwise the workers keep the caller's
  // user, who already owns the files.
  if (::geteuid() == 0) c << "User www-data\nGroup www-data\n";
  // Each line starts with the request's arrival in microseconds: workers log
  // once their answer has gone out, so a later request's line can land first.
  c << "LogFormat \"%{begin:usec}t %m %U %>s\" brief\n"
    << "CustomLog " << d << "/access.log brief\n"
    << "LimitRequestBody 0\n"
    << "DavLockDB " << d << "/lock/davlock\n"
    << "DocumentRoot " << d << "/dav\n"
    << "Redirect 307 /same http://127.0.0.1:" << p << "/basic\n"
    << "Redirect 307 /elsewhere http://localhost:" << p << "/basic\n"
    << "<Directory " << d << "/dav/basic>\n  Dav On\n  AuthType Basic\n  AuthName brevant\n"
    << "  AuthBasicProvider file\n  AuthUserFile " << d << "/htpasswd\n  Require valid-user\n</Directory>\n"
    << "<Directory " << d << "/dav/digest>\n  Dav On\n  AuthType Digest\n  AuthName brevant-digest\n"
    << "  AuthDigestProvider file\n  AuthUserFile " << d << "/htdigest\n  Require valid-user\n</Directory>\n";
  write_file(dir_ / "httpd.conf", c.str());
  // A pid file left by an earlier attempt would make the wait below succeed at once, before this
  // child is up.
  fs::remove(dir_ / "httpd.pid");
  // FOREGROUND keeps Apache from detaching, so pid_ stays the server's own process and stop()
  // reaches it.
  pid_ = spawn_logged({kApache, "-f", (dir_ / "httpd.conf").string(), "-D", "FOREGROUND"}, dir_ / "stderr.log");
  auto started = wait_until_ready(pid_, [&] { return fs::exists(dir_ / "httpd.pid"); }, 15s);
  if (started == ChildStart::ready) return true;
  stop();
  return false;
}

void WebDavServer::stop() { stop_child(pid_, 10s); }

// Polls until the log has `at_least` lines, since a client can have its answer before the line is
// written. After ten seconds it returns what is there, which may be fewer, so callers must check
// the size before indexing.
std::vector<std::string> WebDavServer::access_log(std::size_t at_least) const {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::vector<std::pair<long long, std::string>> lines;
    std::istringstream in(read_file(dir_ / "access.log"));
    for (std::string line; std::getline(in, line);) {
      // "1700000000000000 PUT /basic/a 201" becomes the sort key 1700000000000000 and the text
      // "PUT /basic/a 201"; the time is not returned.
      const auto space = line.find(' ');
      lines.emplace_back(std::atoll(line.substr(0, space).c_str()), line.substr(space + 1));
    }
    if (lines.size() >= at_least || std::chrono::steady_clock::now() > deadline) {
      // In the order the requests arrived.
      std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::string> out;
      for (auto& l : lines) out.push_back(std::move(l.second));
      return out;
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::string WebDavServer::error_log() const {
  // Failures before Apache opens its ErrorLog, such as a configuration error, go to stderr, so
  // both files are needed to explain a failed start.
  return read_file(dir_ / "stderr.log") + read_file(dir_ / "error.log");
}

namespace {
const fs::path kS3Script = fs::path(BREVANT_SOURCE_DIR) / "tests" / "support" / "s3_server.py";
}

std::string S3Server::unavailable_reason() {
  if (::access("/usr/bin/python3", X_OK) != 0) return "/usr/bin/python3 is missing";
  // The package is looked for where Debian installs it for /usr/bin/python3, the interpreter that
  // runs the script.
  if (!fs::exists("/usr/lib/python3/dist-packages/botocore")) return "python3-botocore is missing";
  return "";
}

S3Server::S3Server(std::string access_key, std::string secret_key, std::string region)
    : access_key_(std::move(access_key)), secret_key_(std::move(secret_key)), region_(std::move(region)) {
  for (int attempt = 0; attempt < 5; ++attempt)
    if (start_once()) return;
  throw std::runtime_error("the S3 stand-in did not start: " + log());
}

S3Server::~S3Server() { stop(); }

bool S3Server::start_once() {
  port_ = free_loopback_port();
  json::Json cfg = json::Json::object();
  cfg["dir"] = dir_.path().string();
  cfg["port"] = port_;
  cfg["region"] = region_;
  cfg["access_key"] = access_key_;
  cfg["secret_key"] = secret_key_;
  write_file(dir_ / "config.json", json::dump_stored(cfg));
  // As with Apache's pid file, a stale marker would report this child ready too early.
  fs::remove(dir_ / "ready");
  pid_ = spawn_logged({"/usr/bin/python3", kS3Script.string(), (dir_ / "config.json").string()}, dir_ / "server.log");
  auto started = wait_until_ready(pid_, [&] { return fs::exists(dir_ / "ready"); }, 20s);
  if (started == ChildStart::ready) return true;
  stop();
  return false;
}

void S3Server::stop() { stop_child(pid_, 5s); }

std::vector<S3Request> S3Server::requests() const {
  std::vector<S3Request> out;
  std::istringstream in(read_file(dir_ / "requests.jsonl"));
  // A field that is absent or not a string becomes "", so a test cannot tell a missing header from
  // an empty one.
  auto text = [](const json::Json& j, const char* k) {
    return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
  };
  for (std::string line; std::getline(in, line);) {
    auto doc = json::parse(line);
    // A line that does not parse is skipped, for instance one the peer is still writing.
    if (!doc) continue;
    S3Request r;
    r.method = text(*doc, "method");
    r.path = text(*doc, "path");
    r.host = text(*doc, "host");
    r.content_length = text(*doc, "content_length");
    r.transfer_encoding = text(*doc, "transfer_encoding");
    r.x_amz_date = text(*doc, "x_amz_date");
    r.reason = text(*doc, "reason");
    // Unlike the text fields, these two have no fallback: each parsed line must hold a boolean and
    // a number here.
    r.authorization = (*doc)["authorization"].get<bool>();
    r.status = (*doc)["status"].get<int>();
    out.push_back(std::move(r));
  }
  return out;
}

std::string S3Server::log() const { return read_file(dir_ / "server.log"); }

}  // namespace brevant::test
