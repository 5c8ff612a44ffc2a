#pragma once
// Runs the local service in the foreground: refuses an unsafe bind before
// any socket opens, makes this run's bootstrap token (never printed), builds
// the application, prints where it listens, optionally opens the web
// interface in the browser, and serves until SIGINT or SIGTERM, then shuts
// down in order (server, background work, runtime).
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace brevant::api {

inline constexpr std::size_t MIN_REMOTE_TOKEN_LENGTH = 32;

struct ServeOptions {
  std::string host = "127.0.0.1";
  std::optional<int> port;   // nothing: the api.port setting
  bool open_browser = false;
};

// ValueError "绑定非本机地址前必须设置 BREVANT_API_TOKEN" without a token, or the
// length message for a token shorter than 32 characters, when `host` is not
// a loopback address.
void check_bind_allowed(std::string_view host, std::string_view token);

// "http://" + display host + ":" + port + "/app/?bootstrap=" + token; the
// display host of a wildcard bind is 127.0.0.1.
std::string build_ui_url(std::string_view host, int port, std::string_view bootstrap_token);
std::string display_host(std::string_view host);

// Returns when the server has stopped. Throws ValueError (refused bind, a
// port outside 1-65535), OSError (the port cannot be bound).
void serve(const ServeOptions& options, std::ostream& out);

}  // namespace brevant::api
