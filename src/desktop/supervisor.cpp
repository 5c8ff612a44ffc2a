/*
 * Decides whether to join a service already listening on the preferred port or to run one on a
 * thread of this process with a periodic sync. pick_server_mode looks at the port, the listener's
 * user and the archive identity; start_embedded_server then brings a server up and moves to
 * another port when a start fails. The scheduler posts to that server over loopback HTTP and polls
 * the job until it ends. Both threads share reference-counted state with their owner and report
 * their end through a Completion, so a stop that runs out of time can detach them. The scheduler
 * is stopped before the server it calls.
 */
#include "desktop/supervisor.h"

#include "clients/service_identity.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <spdlog/sinks/base_sink.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "api/app.h"
#include "api/launcher.h"
#include "api/server.h"
#include "desktop/internal/url.h"
#include "utils/crypto.h"
#include "utils/error.h"
#include "utils/log.h"
#include "utils/tasks.h"
#include "utils/version.h"

namespace brevant::desktop {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

namespace {

auto logger() { return log::get("desktop"); }

// An empty source falls back to the process-wide settings. The result is called again for fresh
// values, not read once and kept.
SettingsSource settings_or_default(const SettingsSource& source) {
  return source ? source : SettingsSource([] { return config::get_settings(); });
}

// ---- a small loopback HTTP call ----

struct HttpResult {
  int status = 0;  // 0: transport failure, `error` says why
  std::string body;
  std::string error;
};

constexpr std::size_t MAX_ANSWER_BYTES = 1 << 20;

// Returning fewer bytes than curl offered makes it abort the transfer, so an answer past 1 MiB
// ends as a transport failure with status 0 and not as a truncated success.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() + size * count > MAX_ANSWER_BYTES) return 0;
  body->append(data, size * count);
  return size * count;
}

// Callers must test the status before the body: when a transfer breaks midway the status stays 0
// while the body may hold the part already received. An HTTP error such as 404 or 500 still counts
// as an answer and leaves `error` empty.
HttpResult http_call(const std::string& method, const std::string& url, const std::string& bearer,
                     std::chrono::milliseconds timeout) {
  detail::ensure_curl();
  HttpResult result;
  CURL* c = curl_easy_init();
  if (!c) {
    result.error = "curl_easy_init failed";
    return result;
  }
  curl_slist* headers = nullptr;
  if (!bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // A redirect comes back as its 3xx status, so the bearer token is not sent on to another
  // location.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // Bypasses proxies for every host; otherwise proxy variables in the environment could route
  // these loopback calls elsewhere.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its timeouts, which does not work reliably in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (method == "POST") {
    // An empty body, announced as "Content-Length: 0".
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &result.body);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    result.status = static_cast<int>(status);
  } else {
    result.error = curl_easy_strerror(rc);
  }
  // curl keeps a pointer to the header list and does not copy it, so it can be freed only after
  // the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return result;
}

std::string base_of(const std::string& host, int port) { return "http://" + host + ":" + std::to_string(port); }

// ---- a thread that can be waited for with a limit ----

// The body runs on a detached thread holding the shared state, so a thread
// that outlives its wait is left behind safely.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void finish() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  // True when the body has finished, at once if it did so before the call; false when the limit
  // passed first. The predicate also absorbs spurious wakeups.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return done; });
  }
  bool finished() {
    std::lock_guard lock(mu);
    return done;
  }
};

}  // namespace

namespace {

// "desktop.log" rolls over to "desktop.log.1", ".1" to ".2", and so on,
// before a line would take it past the limit; every file it opens is
// private (0600) from its creation.
class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingLogSink(fs::path file, std::size_t max_bytes, int backups)
      : file_(std::move(file)), max_bytes_(max_bytes), backups_(backups) {
    open_file();
  }
  ~RotatingLogSink() override {
    if (out_) std::fclose(out_);
  }

 protected:
  // The base class calls this with its mutex held, so the file handle and the byte count need no
  // lock of their own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // The test for a non-empty file lets a single line longer than the limit go into a fresh file;
    // without it such a line would rotate an empty file and push out a backup for nothing.
    if (size_ > 0 && size_ + line.size() > max_bytes_) rotate();
    // With no file open the line is dropped, so a log that cannot be opened does not stop the
    // service.
    if (!out_) return;
    size_ += std::fwrite(line.data(), 1, line.size(), out_);
  }
  void flush_() override {
    if (out_) std::fflush(out_);
  }

 private:
  fs::path numbered(int n) const { return n == 0 ? file_ : fs::path(file_.string() + "." + std::to_string(n)); }

  void open_file() {
    // O_APPEND keeps what earlier runs wrote, and O_NOFOLLOW makes the open fail if the log's name
    // is a symbolic link. The mode applies only when the file is created.
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    out_ = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    // A successful fdopen hands the descriptor to the stream, which closes it later; after a
    // failed one it is still ours to close.
    if (fd >= 0 && !out_) ::close(fd);
    std::error_code ec;
    // Counting starts from the bytes already in the file, so the limit also holds across restarts.
    size_ = out_ ? static_cast<std::size_t>(fs::file_size(file_, ec)) : 0;
    if (ec) size_ = 0;
  }

  void rotate() {
    if (out_) std::fclose(out_);
    out_ = nullptr;
    std::error_code ec;
    fs::remove(numbered(backups_), ec);
    // Goes from the oldest copy down so that no rename overwrites a file not yet moved. With 2
    // backups, \".2\" is removed, \".1\" becomes \".2\", and the current file becomes \".1\".
    for (int n = backups_ - 1; n >= 0; --n) {
      if (fs::exists(numbered(n), ec)) fs::rename(numbered(n), numbered(n + 1), ec);
    }
    open_file();
  }

  fs::path file_;
  std::size_t max_bytes_;
  int backups_;
  std::FILE* out_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

// With two copies beside the current file, the logs take about 15 MiB at most, as long as no
// single line exceeds the 5 MiB limit.
std::shared_ptr<spdlog::sinks::sink> server_file_log_sink(const fs::path& log_file) {
  auto sink = std::make_shared<RotatingLogSink>(log_file, 5 * 1024 * 1024, 2);
  sink->set_pattern("%Y-%m-%d %H:%M:%S,%e %l %n %v");
  return sink;
}

// ---- socket owner ----

std::optional<bool> ProcNetOwnerCheck::listener_is_ours(int port) const {
  const uid_t me = geteuid();
  // Two flags keep three results apart: nothing when no table could be opened, false when a
  // listener belongs to another user or no row matches, and true when every matching row is ours.
  bool any = false;
  bool readable = false;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(tables_ / table);
    if (!in) continue;
    readable = true;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      unsigned long uid = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
      if (state != "0A") continue;  // LISTEN
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The tables write the port in hexadecimal after the last colon: a local field ending in
      // \":1F90\" is port 8080.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      any = true;
      // One foreign listener settles it, even if another row for the same port is ours, since a
      // connection might reach either.
      if (uid != me) return false;
    }
  }
  if (!readable) return std::nullopt;
  return any;
}

// ---- mode choice ----

bool port_in_use(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only a dotted IPv4 address is accepted. A name such as \"localhost\" does not parse, and the
  // port is then reported as not in use.
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    // The connect goes on in the background, and poll bounds how long it is waited for. No result
    // within the limit counts as not in use.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(PORT_CHECK_TIMEOUT.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // The socket also becomes writable when the connect fails, so only a zero SO_ERROR proves
      // that something accepted it.
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return connected;
}

namespace {

constexpr int kEngineBlockedPorts[] = {
    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,   53,
    69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,  119,  123,
    135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,  530,  531,  532,
    540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659,
    4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};

}  // namespace

bool engine_blocks_port(int port) {
  return std::find(std::begin(kEngineBlockedPorts), std::end(kEngineBlockedPorts), port) != std::end(kEngineBlockedPorts);
}

// Takes the first usable port from `preferred` upwards, skipping blocked ones: a scan from 6665
// passes over 6665 to 6669 and first tries 6670, if the span reaches that far. When the scan finds
// nothing, the system picks a port. The result is not reserved, so another process can still take
// it before the caller binds.
int find_free_port(int preferred, const std::string& host) {
  for (int port = preferred; port < preferred + PORT_SCAN_SPAN && port <= 65535; ++port) {
    if (port >= 1 && !engine_blocks_port(port) && !port_in_use(host, port)) return port;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 asks the system for a free port; getsockname then reads back which one it chose.
  addr.sin_port = 0;
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_os_error("socket", errno);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    throw_os_error("bind " + host + ":0", err);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Returns the bootstrap document only for a 200 answer holding a JSON object whose \"app\" is the
// product name; a timeout, another status or a foreign service gives nothing. This shows the kind
// of service, not whose archive it serves, which identity_matches decides.
std::optional<Json> probe_brevant(int port, const std::string& host, std::chrono::milliseconds timeout) {
  HttpResult answer = http_call("GET", base_of(host, port) + "/api/v1/bootstrap", "", timeout);
  if (answer.status != 200) return std::nullopt;
  auto doc = json::parse(answer.body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto app = doc->find("app");
  if (app == doc->end() || !app->is_string() || app->get<std::string>() != PRODUCT_NAME) return std::nullopt;
  return doc;
}

// A missing, empty or unreadable identity on either side counts as no match, so two services
// without one are never taken for the same.
bool identity_matches(const Json& info, const fs::path& archive_root) {
  auto id = info.find("instance_id");
  if (id == info.end() || !id->is_string() || id->get<std::string>().empty()) return false;
  std::optional<std::string> local;
  try {
    local = api::read_instance_id(archive_root);
  } catch (const std::exception&) {
    return false;
  }
  if (!local || local->empty()) return false;
  const std::string theirs = id->get<std::string>();
  if (theirs.size() != local->size()) return false;
  // Differences are gathered over the whole length, so the time taken does not show where the
  // first mismatch lies.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < theirs.size(); ++i) diff |= static_cast<unsigned char>(theirs[i] ^ (*local)[i]);
  return diff == 0;
}

ServerDecision pick_server_mode(int preferred, const SupervisorOptions& options) {
  // The window could open nothing there: not even a service of this
  // archive already listening is joined.
  if (engine_blocks_port(preferred)) {
    // The search starts one above: for a blocked 6000 it first tries 6001.
    ServerDecision moved{ServerDecision::Mode::embedded, find_free_port(preferred + 1, options.host), false};
    moved.preferred_blocked = true;
    return moved;
  }
  if (!port_in_use(options.host, preferred)) return {ServerDecision::Mode::embedded, preferred, false};
  ProcNetOwnerCheck proc_check;
  const SocketOwnerCheck& owner = options.owner_check ? *options.owner_check : proc_check;
  const std::optional<bool> ours = owner.listener_is_ours(preferred);
  if (!ours) logger()->info("无法判定端口 {} 上监听者的用户（无套接字表），仅凭实例身份决定是否加入", preferred);
  // An unknown owner is treated as ours here, which leaves the decision to the probe and the
  // identity check. A known foreign owner is not even probed.
  if (ours.value_or(true)) {
    if (auto info = probe_brevant(preferred, options.host, options.probe_timeout)) {
      fs::path root;
      bool have_root = true;
      try {
        root = settings_or_default(options.settings)()->archive.root_resolved();
      } catch (const std::exception&) {
        have_root = false;
      }
      if (have_root && identity_matches(*info, root)) {
        auto requires_token = info->find("requires_token");
        // Absent, null and false mean that no token is needed. Anything else, even a value of the
        // wrong type such as 1, counts as needing one.
        bool needs_token = requires_token != info->end() && !requires_token->is_null() &&
                        !(requires_token->is_boolean() && !requires_token->get<bool>());
        return {ServerDecision::Mode::client, preferred, needs_token};
      }
      logger()->warn("端口 {} 上的服务自称 brevant 但实例身份与本机档案根不符，拒绝客户端模式，内嵌服务改用其他端口",
                     preferred);
    }
  } else {
    logger()->warn("端口 {} 上的监听不属于当前用户，内嵌服务改用其他端口", preferred);
  }
  // Reached when the port is held by something that cannot be joined. The last field describes
  // that holder, so the caller can tell why the port changed.
  return {ServerDecision::Mode::embedded, find_free_port(preferred, options.host), false,
          clients::describe_port_holder(preferred)};
}

// ---- embedded server ----

struct EmbeddedServer::State {
  Completion completion;
  std::atomic<bool> started{false};
  std::atomic<bool> launched{false};
  std::mutex mu;
  // Points at a local variable of the server thread, so it is set only while that object exists,
  // and stop() uses it under the same mutex.
  api::HttpServer* server = nullptr;  // under mu while the thread runs
  bool stop_requested = false;
};

EmbeddedServer::EmbeddedServer(int port, SupervisorOptions options)
    : state_(std::make_shared<State>()), port_(port), host_(options.host),
      bootstrap_token_(crypto::base64url_encode(crypto::random_bytes(32))) {
  // Everything the thread needs is captured by value: the thread may outlive
  // this object after a stop that timed out.
  auto settings = settings_or_default(options.settings);
  // The server thread's whole life: build the app, bind, publish the server for stop(), start the
  // app, then serve until stopped. The app is declared before the server that refers to it, so the
  // server is destroyed first.
  starter_ = [state = state_, port, host = host_, token = bootstrap_token_, settings] {
    try {
      api::AppOptions app_options;
      app_options.bootstrap_token = token;
      app_options.bind_host = host;
      app_options.settings = settings;
      std::unique_ptr<api::App> app = api::create_app(std::move(app_options));
      api::ServerOptions server_options;
      server_options.host = host;
      server_options.port = port;
      api::HttpServer server(*app, server_options);
      server.bind();
      {
        std::lock_guard lock(state->mu);
        // A stop that came before the server was published found no pointer to call, so its
        // request is picked up here and the app is never started.
        if (state->stop_requested) {
          state->completion.finish();
          return;
        }
        state->server = &server;
      }
      app->start();
      // Set only after the bind and the app's start, so start() returning normally means the port
      // is held.
      state->started = true;
      server.run();
      {
        std::lock_guard lock(state->mu);
        state->server = nullptr;
      }
      app->stop();
    } catch (const std::exception& e) {
      logger()->error("内嵌 API 服务线程异常退出: {}", e.what());
    }
    state->completion.finish();
  };
}

EmbeddedServer::~EmbeddedServer() { stop(); }

// Call it once for each object. It checks every 50 ms and ends in one of three ways: normally once
// started, with RuntimeError if the thread ended first, with TimeoutError if neither happened in
// time. After a timeout the thread still runs until stop().
void EmbeddedServer::start(std::chrono::milliseconds timeout) {
  state_->launched = true;
  thread_ = tasks::spawn_thread("brevant-desktop-server", [starter = starter_](std::stop_token) { starter(); });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (state_->started) return;
    if (state_->completion.finished()) throw RuntimeError("内嵌 API 服务启动失败（端口被占用或应用构造异常）");
    std::this_thread::sleep_for(50ms);
  }
  throw TimeoutError("内嵌 API 服务启动超时（" +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + "s）");
}

void EmbeddedServer::stop(std::chrono::milliseconds timeout) {
  if (stopped_) return;
  stopped_ = true;
  // A server that was never launched has no thread to finish the completion, so waiting would use
  // up the whole timeout.
  if (!state_->launched) return;
  {
    // The lock is released before the wait below: the thread needs it to clear the pointer, and
    // holding it would make the stop time out.
    std::lock_guard lock(state_->mu);
    state_->stop_requested = true;
    if (state_->server) state_->server->stop();
  }
  if (state_->completion.wait_for(timeout)) {
    thread_.join();
  } else {
    // Left behind: it holds only its own shared state and does not keep the
    // process alive.
    logger()->warn("内嵌 API 服务线程未在 {:.0f}s 内退出", std::chrono::duration<double>(timeout).count());
    thread_.detach();
  }
}

std::string EmbeddedServer::base_url() const { return base_of(host_, port_); }

// The frame mark is joined with \"&\", so the address from build_ui_url must already carry a
// query.
std::string EmbeddedServer::ui_url(bool app_frame) const {
  return api::build_ui_url(host_, port_, bootstrap_token_) + (app_frame ? "&frame=app" : "");
}

// Another process may take the port between the check and the bind, so a failed start is tried
// again further up: after a failure on 8000 the search resumes at 8001. The port served can
// therefore differ from the preferred one, and callers must ask the server for it.
std::unique_ptr<EmbeddedServer> start_embedded_server(int preferred, const SupervisorOptions& options, int attempts) {
  attempts = std::max(1, attempts);
  int port = preferred;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto server = std::make_unique<EmbeddedServer>(port, options);
    try {
      // A timeout is passed on without another try, and leaving the scope stops that server
      // through its destructor. Its handler stands first so that it wins even if TimeoutError
      // derives from RuntimeError.
      server->start();
    } catch (const TimeoutError&) {
      throw;
    } catch (const RuntimeError&) {
      server->stop();
      port = find_free_port(port + 1, options.host);
      continue;
    }
    if (port != preferred) logger()->warn("内嵌服务端口经竞态重试后改用 {}（首选 {}）", port, preferred);
    return server;
  }
  throw RuntimeError("内嵌 API 服务连续 " + std::to_string(attempts) + " 次启动失败（端口被占用或应用构造异常）");
}

// ---- sync scheduler ----

struct SyncScheduler::State {
  int port;
  SchedulerOptions options;
  Completion completion;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;

  // False when stopped during the wait.
  bool wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, delay, [&] { return stop; });
  }

  // A job that ended as succeeded or failed (a failed sync may still have
  // stored or pruned mail, so the page must refresh either way).
  static bool known_end(const Json& job) {
    std::string status = job.value("status", Json()).is_string() ? job["status"].get<std::string>() : "";
    if (status == "failed") {
      Json error = job.value("error", Json());
      logger()->warn("定时同步任务失败: {}", error.is_string() ? error.get<std::string>() : error.dump());
    }
    return status == "succeeded" || status == "failed";
  }

  // Follows the job named in the answer to the trigger until its status is no longer \"running\".
  // A stop, a failed request or a malformed answer gives false, and so does a final status other
  // than succeeded or failed; the callback is then skipped. There is no limit on the number of
  // polls, so a long sync is followed to its end.
  bool wait_sync_finished(const std::string& base, const std::string& token, const std::string& body) {
    auto job = json::parse(body);
    if (!job || !job->is_object()) return false;
    auto id = job->find("job_id");
    if (id == job->end() || !id->is_string() || id->get<std::string>().empty()) return false;
    const std::string job_id = id->get<std::string>();
    Json current = *job;
    while (current.value("status", Json()) == "running") {
      if (!wait(options.poll_interval)) return false;
      HttpResult answer = http_call("GET", base + "/api/v2/sync/jobs/" + job_id, token, 5s);
      if (answer.status == 0) {
        logger()->debug("同步任务轮询中断: {}", answer.error);
        return false;
      }
      if (answer.status != 200) return false;
      auto next = json::parse(answer.body);
      if (!next || !next->is_object()) return false;
      current = std::move(*next);
    }
    return known_end(current);
  }

  // Runs one cycle on the scheduler thread, and a failure is logged and left to the next cycle.
  // The token comes from the settings just read, so a changed one is used from then on.
  void trigger_once(const std::shared_ptr<const config::Settings>& settings) {
    const std::string base = base_of(options.host, port);
    const std::string token = settings->api.token;
    HttpResult answer = http_call("POST", base + "/api/v2/sync", token, 10s);
    if (answer.status == 0) {
      logger()->warn("定时同步触发失败: {}", answer.error);
      return;
    }
    if (answer.status == 409) {
      logger()->debug("上一轮同步仍在进行，本轮跳过");
      return;
    }
    if (answer.status >= 400) {
      logger()->warn("定时同步触发失败: HTTP {} {}", answer.status, answer.body.substr(0, 200));
      return;
    }
    if (!wait_sync_finished(base, token, answer.body)) return;
    if (options.on_sync_finished) {
      try {
        // Called on the scheduler thread, and possibly after a stop() that timed out, so what the
        // callback uses must outlive the scheduler. An exception is caught here because it would
        // otherwise end the sync loop.
        options.on_sync_finished();
      } catch (const std::exception& e) {
        logger()->warn("同步完成回调执行失败: {}", e.what());
      }
    }
  }

  void run() {
    SettingsSource settings_source = settings_or_default(options.settings);
    std::chrono::milliseconds delay = options.first_delay;
    // The first pass waits first_delay. Later waits begin only after the triggered job has been
    // followed, so the time between two syncs is the delay plus the time the sync took.
    while (wait(delay)) {
      std::shared_ptr<const config::Settings> settings;
      try {
        settings = settings_source();
      } catch (const std::exception& e) {
        logger()->warn("定时同步读取设置失败: {}", e.what());
      }
      // Read each cycle, so a change made through the settings routes of
      // the embedded service applies from the next one.
      delay = settings ? std::max(options.min_interval, std::chrono::milliseconds(settings->fetch.interval * 1000))
                       : std::chrono::milliseconds(300s);
      if (settings) trigger_once(settings);
    }
  }
};

SyncScheduler::SyncScheduler(int port, SchedulerOptions options) : state_(std::make_shared<State>()) {
  state_->port = port;
  state_->options = std::move(options);
}

SyncScheduler::~SyncScheduler() { stop(); }

void SyncScheduler::start() {
  if (started_) return;
  started_ = true;
  thread_ = tasks::spawn_thread("brevant-desktop-sync", [state = state_](std::stop_token) {
    try {
      state->run();
    } catch (const std::exception& e) {
      logger()->error("定时同步线程异常退出: {}", e.what());
    }
    state->completion.finish();
  });
}

// Can be called repeatedly, since after a join or detach the thread is no longer joinable. The
// flag is never reset, so a scheduler started after this ends at its first wait.
void SyncScheduler::stop(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (!thread_.joinable()) return;
  // A request in flight (at most 10 s) ends the thread only when it returns.
  if (state_->completion.wait_for(timeout)) thread_.join();
  else thread_.detach();
}

// ---- composition ----

void LocalService::stop() {
  if (scheduler) scheduler->stop();
  if (server) server->stop();
}

std::unique_ptr<LocalService> start_local_service(int preferred, const SupervisorOptions& options,
                                                  SchedulerOptions scheduler) {
  auto service = std::make_unique<LocalService>();
  service->decision = pick_server_mode(preferred, options);
  // A joined service runs elsewhere, so neither a server nor a scheduler is created here.
  if (service->decision.mode == ServerDecision::Mode::client) return service;
  service->server = start_embedded_server(service->decision.port, options);
  if (!scheduler.settings) scheduler.settings = options.settings;
  scheduler.host = options.host;
  // Uses the server's own port, not the decision's, because a retry may have moved it.
  service->scheduler = std::make_unique<SyncScheduler>(service->server->port(), std::move(scheduler));
  service->scheduler->start();
  return service;
}

}  // namespace brevant::desktop
