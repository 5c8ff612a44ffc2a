#pragma once
// The service in the test's own process: an App with settings the test
// controls, served on an ephemeral loopback port by the real server.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/app.h"
#include "api/router.h"
#include "api/server.h"
#include "app/remote_client.h"
#include "core/config/settings.h"
#include "support/temp_dir.h"

namespace brevant::test {

// The API token of the services the route tests start.
inline constexpr const char* kToken = "t0123456789012345678901234567890123";

struct ServiceSetup {
  std::string token;                      // api.token
  bool allow_dangerous_tools = false;
  std::string bind_host = "127.0.0.1";    // what the trusted hosts follow
  std::string listen_host = "127.0.0.1";  // where the socket listens
  std::optional<std::filesystem::path> static_dir;
  std::function<void(api::Router&)> extra_routes;
  std::function<std::shared_ptr<app::ArchiveRuntime>(std::shared_ptr<const config::Settings>)> runtime_factory;
  api::LoginRateLimiter::MonotonicClock monotonic_clock;
  std::optional<std::string> bootstrap_token;
  std::optional<std::chrono::milliseconds> move_followup_timeout;
  std::optional<std::chrono::milliseconds> llm_probe_wait;
  std::optional<std::chrono::milliseconds> stream_ping_interval;
  std::size_t threads = 8;  // the server's worker pool
  std::function<void(api::ServerOptions&)> server_options;  // more of the server's bounds
};

// IMAP clients that speak plain IMAP (the test Dovecot's plaintext port, a
// fake server), with bounded connect and I/O times.
app::RemoteClientFactory plain_imap_clients();
// A runtime whose IMAP clients are those.
std::function<std::shared_ptr<app::ArchiveRuntime>(std::shared_ptr<const config::Settings>)> plain_imap_runtime();

class TestService {
 public:
  explicit TestService(ServiceSetup setup = {});
  ~TestService();
  int port() const { return port_; }
  api::App& app() { return *app_; }
  // Stops the server as a stop signal does; the app and its runtime stay.
  void stop_server();
  const std::filesystem::path& root() const { return root_.path(); }
  // The settings every request reads; change them between requests only.
  config::Settings& settings() { return *settings_; }

 private:
  TempDir root_;
  std::shared_ptr<config::Settings> settings_;
  std::unique_ptr<api::App> app_;
  std::unique_ptr<api::HttpServer> server_;
  std::jthread thread_;
  int port_ = 0;
};

}  // namespace brevant::test
