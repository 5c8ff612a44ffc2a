// The service in a process of its own, so a test can attack it over real
// sockets and read its memory from /proc without counting its own:
//   http_service_probe <folder> <head time-out in ms>
// prints the port on the first line of standard output, then serves until
// SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/app.h"
#include "api/server.h"
#include "core/config/settings.h"
#include "utils/tasks.h"

int main(int argc, char** argv) {
  using namespace brevant;
  if (argc != 3) {
    std::fprintf(stderr, "usage: http_service_probe <folder> <head time-out in ms>\n");
    return 2;
  }
  const std::string folder = argv[1];
  auto settings = std::make_shared<config::Settings>();
  settings->archive.data_root = folder + "/archive";
  settings->archive.backup_root = folder + "/backups";
  api::AppOptions options;
  options.settings = [settings] { return std::shared_ptr<const config::Settings>(settings); };
  options.bind_host = "127.0.0.1";
  options.static_dir = folder + "/no-web";
  auto app = api::create_app(std::move(options));
  api::ServerOptions server_options;
  server_options.head_timeout = std::chrono::milliseconds(std::atoll(argv[2]));
  api::HttpServer server(*app, server_options);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::printf("%d\n", server.bind());
  std::fflush(stdout);
  auto watcher = tasks::spawn_thread("probe-signals", [&](std::stop_token) {
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
  });
  server.run();
  return 0;
}
