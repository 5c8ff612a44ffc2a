/*
 * Builds an App over a temporary archive and serves it from a background thread, for tests that
 * talk to it over a socket. The constructor fills in the settings, then creates the app, the
 * server bound to it and the thread, in that order because each uses the one before. Teardown runs
 * the other way: server, thread, app.
 */
#include "api/service_fixture.h"

#include "app/archive_runtime.h"
#include "app/remote_client.h"

namespace brevant::test {

app::RemoteClientFactory plain_imap_clients() {
  return [](const app::AccountEntry& account, const std::string& password) {
    remote::ImapClientOptions o;
    o.security = remote::ImapSecurity::plain;
    o.timeouts.connect = std::chrono::seconds(10);
    o.timeouts.io = std::chrono::seconds(30);
    return app::make_imap_account_client(account, password, o);
  };
}

std::function<std::shared_ptr<app::ArchiveRuntime>(std::shared_ptr<const config::Settings>)> plain_imap_runtime() {
  return [](std::shared_ptr<const config::Settings> settings) {
    app::RuntimeOptions options;
    options.remote_client_factory = plain_imap_clients();
    return std::make_shared<app::ArchiveRuntime>(std::move(settings), std::move(options));
  };
}

TestService::TestService(ServiceSetup setup) : settings_(std::make_shared<config::Settings>()) {
  settings_->archive.data_root = (root_.path() / "archive").string();
  settings_->archive.backup_root = (root_.path() / "backups").string();
  settings_->api.token = setup.token;
  settings_->api.allow_dangerous_tools = setup.allow_dangerous_tools;
  api::AppOptions options;
  auto settings = settings_;
  // Captures a shared_ptr to the same object that settings() exposes, so a test's edits show up
  // without rebuilding the app.
  options.settings = [settings] { return std::shared_ptr<const config::Settings>(settings); };
  options.bind_host = setup.bind_host;
  options.static_dir = setup.static_dir ? setup.static_dir : std::optional<std::filesystem::path>(root_.path() / "no-web");
  options.extra_routes = std::move(setup.extra_routes);
  options.runtime_factory = std::move(setup.runtime_factory);
  options.monotonic_clock = std::move(setup.monotonic_clock);
  options.bootstrap_token = std::move(setup.bootstrap_token);
  // An unset optional leaves the default in AppOptions alone.
  if (setup.move_followup_timeout) options.move_followup_timeout = *setup.move_followup_timeout;
  if (setup.llm_probe_wait) options.llm_probe_wait = *setup.llm_probe_wait;
  if (setup.stream_ping_interval) options.stream_ping_interval = *setup.stream_ping_interval;
  app_ = api::create_app(std::move(options));
  api::ServerOptions server_options;
  server_options.host = setup.listen_host;
  server_options.port = 0;
  server_options.threads = setup.threads;
  // Runs after the assignments above, so the hook can override host, port and threads too.
  if (setup.server_options) setup.server_options(server_options);
  server_ = std::make_unique<api::HttpServer>(*app_, server_options);
  // Port 0 lets the system choose; binding before the thread starts means port() is valid once the
  // constructor returns.
  port_ = server_->bind();
  thread_ = std::jthread([this] { server_->run(); });
}

void TestService::stop_server() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

TestService::~TestService() {
  server_->stop();
  // After stop_server() the thread is already joined, and joining it again would throw.
  if (thread_.joinable()) thread_.join();
  app_->stop();
}

}  // namespace brevant::test
