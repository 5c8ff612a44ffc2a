#pragma once
// The local HTTP service as an application, independent of the server that
// runs it: the session store and login limiter, the trusted hosts, the
// resource routes under /api/v2 and the service routes, the security
// middleware, the web interface under /app/, and the lifespan's background
// work. A request passes, in this order: the origin check (non-safe methods),
// the Content-Length and size check (PUT, POST, PATCH; the cap comes from the
// route that will answer, so only the upload routes get large caps), the
// trusted-host filter, routing, the route's guard, then the handler. Nothing
// of the body is read before the guard has passed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/auth.h"
#include "api/http.h"

namespace brevant::config {
struct Settings;
}
namespace brevant::app {
class ArchiveRuntime;
}

namespace brevant::api {

class Router;
struct Route;
class RuntimeLocator;
class Lifespan;
class UpdateDownloadJob;  // api/archive_routes/update_routes.cpp

inline constexpr const char* INSTANCE_ID_FILENAME = "instance-id";
inline constexpr std::int64_t AUTO_BACKUP_CHECK_INTERVAL_SECONDS = 3600;
inline constexpr std::int64_t AUTO_BACKUP_MAX_AGE_SECONDS = 86400;
// How long a single remote move waits for its follow-up sync before answering.
inline constexpr double MOVE_FOLLOWUP_TIMEOUT_SECONDS = 30.0;
// How long saving the model settings waits for its probe of the server.
inline constexpr double LLM_SETTINGS_PROBE_WAIT_SECONDS = 80.0;
// The keep-alive comment of a group-chat event stream after this much silence.
inline constexpr double STREAM_PING_SECONDS = 15.0;

using SettingsSource = std::function<std::shared_ptr<const config::Settings>()>;

struct AppOptions {
  std::optional<std::string> bootstrap_token;  // seeds the session store; random when absent
  std::optional<std::string> bind_host;        // decides the trusted hosts; else api.host
  SettingsSource settings;                     // default: config::get_settings
  // The built web interface; default: web/static of the program (the
  // checkout's in development, else beside the executable), or the folder
  // named by BREVANT_WEB_STATIC_DIR.
  std::optional<std::filesystem::path> static_dir;
  // More resource routes, registered under /api/v2 after every module (tests,
  // and front ends that embed the service).
  std::function<void(Router&)> extra_routes;
  // How the runtime is built (default: from the settings).
  std::function<std::shared_ptr<app::ArchiveRuntime>(std::shared_ptr<const config::Settings>)> runtime_factory;
  SessionStore::WallClock wall_clock;                // tests
  LoginRateLimiter::MonotonicClock monotonic_clock;  // tests
  // The single move's wait for its follow-up sync (tests shorten it).
  std::chrono::milliseconds move_followup_timeout{static_cast<std::int64_t>(MOVE_FOLLOWUP_TIMEOUT_SECONDS * 1000)};
  // The model settings' wait for their probe (tests shorten it).
  std::chrono::milliseconds llm_probe_wait{static_cast<std::int64_t>(LLM_SETTINGS_PROBE_WAIT_SECONDS * 1000)};
  // The event streams' keep-alive interval (tests shorten it).
  std::chrono::milliseconds stream_ping_interval{static_cast<std::int64_t>(STREAM_PING_SECONDS * 1000)};
};

class App {
 public:
  explicit App(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::shared_ptr<const config::Settings> settings() const;
  SessionStore& sessions() noexcept { return sessions_; }
  LoginRateLimiter& login_limiter() noexcept { return login_limiter_; }
  const std::vector<std::string>& trusted_hosts() const noexcept { return trusted_hosts_; }
  RuntimeLocator& runtime_locator() noexcept { return *runtime_; }
  bool web_built() const noexcept { return static_dir_.has_value(); }
  std::chrono::milliseconds move_followup_timeout() const noexcept { return move_followup_timeout_; }
  std::chrono::milliseconds llm_probe_wait() const noexcept { return llm_probe_wait_; }
  std::chrono::milliseconds stream_ping_interval() const noexcept { return stream_ping_interval_; }

  // The middleware's checks made on the request line and headers alone,
  // before any body byte is read. A refusal is answered as it is. Beside the
  // origin, length and host checks: a second Content-Length (400
  // request.contentLengthInvalid) or Host (400), and a body announced on a
  // method other than PUT, POST or PATCH, which no route takes (413
  // request.tooLarge, limit 0). On success `body_limit` holds the cap for
  // the body.
  std::optional<Response> admit(const Request& head, std::uint64_t* body_limit = nullptr) const;
  // admit(), then, for a request that announces a body, routing and the
  // route's guard: the server reads a body only for a request that passes
  // them. A refusal comes as the answer to send (it closes the connection).
  std::optional<Response> admit_body(Request& head) const;
  // Routing, guard and handler, errors as the error body; then the security
  // and cache headers.
  Response dispatch(Request& request);
  // The largest body cap any route may accept (the server's backstop).
  std::uint64_t largest_body_limit() const;
  // Where the server spools a large request body while it arrives: the
  // archive root, on the same file system as the archive.
  std::filesystem::path body_spool_dir() const;

  // Streamed answers and the service's stop. A stream holds a StreamHold
  // while it produces; once prepare_stop() has been called, the hold's
  // token is requested: the stream then says in a last event that the
  // service is stopping and ends. prepare_stop() waits up to `grace` for the
  // streams held, so their last events go out before the server closes its
  // connections (HttpServer::stop calls it). It asks the warm-up and the
  // auto-backup check to stop first. Idempotent.
  class StreamHold {
   public:
    StreamHold(StreamHold&& other) noexcept;
    StreamHold& operator=(StreamHold&&) = delete;
    ~StreamHold();
    std::stop_token stopping() const noexcept { return stopping_; }

   private:
    friend class App;
    StreamHold(App* app, std::stop_token stopping) : app_(app), stopping_(std::move(stopping)) {}
    App* app_;
    std::stop_token stopping_;
  };
  StreamHold hold_stream();
  void prepare_stop(std::chrono::milliseconds grace);
  // Requested once prepare_stop() has been called: long work inside a
  // request (an import) ends at its next step, so the stop does not wait
  // for all of it.
  std::stop_token service_stopping() const noexcept { return stopping_.get_token(); }

  // Lifespan: starts the scheduled-send loop, the warm-up and the auto-backup
  // loop without waiting for them. stop() cancels and waits for the warm-up
  // and auto-backup, stops the scheduled sends, then closes the runtime even
  // when an earlier step failed. Both are idempotent.
  void start();
  void stop();

  // Every route, for the interface description.
  std::vector<const Router*> routers() const;

  // The update download job: at most one per process, kept until the next
  // one replaces it; read and replaced under the mutex.
  std::mutex& update_download_mutex() noexcept { return update_download_mutex_; }
  std::shared_ptr<UpdateDownloadJob>& update_download_job() noexcept { return update_download_job_; }

 private:
  Response route(Request& request);
  // The route that answers the request (HEAD as GET), or a 404 or 405 answer.
  const Route* find_route(const Request& request, std::map<std::string, std::string>* params,
                          std::vector<std::string>* bad_int_params, std::optional<Response>* refusal) const;
  void guard(const Route& route, Request& request) const;
  void add_service_routes(Router& router);
  Response serve_static(Request& request);
  Response bootstrap(Request& request);
  Response openapi(Request& request);

  SettingsSource settings_;
  SessionStore sessions_;
  LoginRateLimiter login_limiter_;
  std::vector<std::string> trusted_hosts_;
  std::optional<std::filesystem::path> static_dir_;
  std::chrono::milliseconds move_followup_timeout_;
  std::chrono::milliseconds llm_probe_wait_;
  std::chrono::milliseconds stream_ping_interval_;
  std::unique_ptr<Router> archive_router_;
  std::unique_ptr<Router> service_router_;
  std::unique_ptr<RuntimeLocator> runtime_;
  std::unique_ptr<Lifespan> lifespan_;
  std::stop_source stopping_;
  std::mutex streams_mutex_;
  std::condition_variable streams_ended_;
  std::size_t streams_held_ = 0;  // under streams_mutex_
  // Last, so a running download is stopped and joined first.
  std::mutex update_download_mutex_;
  std::shared_ptr<UpdateDownloadJob> update_download_job_;
};

std::unique_ptr<App> create_app(AppOptions options = {});

// Security and cache headers for an answer to `path` (middleware step 4).
void add_security_headers(std::string_view path, Response& response);

// The instance identity of an archive root: 64 lower-case hex characters in
// `instance-id`. read_instance_id answers nullopt when the file is missing,
// unreadable, not ASCII or empty; ensure_instance_id creates it (mode 0600)
// race-safe, so concurrent processes agree on one value. Throws OSError when
// it can be neither read nor written.
std::optional<std::string> read_instance_id(const std::filesystem::path& root);
std::string ensure_instance_id(const std::filesystem::path& root);

// The web interface folder the program serves when it holds index.html.
std::optional<std::filesystem::path> default_static_dir();

}  // namespace brevant::api
