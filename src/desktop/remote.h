#pragma once
// Remote mode of the desktop shell: the saved remote configuration
// (~/.brevant/desktop.json), the rules a remote base URL must meet, the remote
// page address and the script that keeps the remote page logged in.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brevant::desktop {

struct RemoteDesktopConfig {
  std::string base_url;
  std::string token;
  std::string saved_at;
  bool allow_plain_http = false;
};

std::filesystem::path remote_config_path();

// Trimmed, trailing slashes removed; "https://..." always, "http://..." only
// for a loopback host, or with `allow_plain_http` (logged as a warning).
// Anything else is a ValueError carrying the message shown to the user.
std::string normalize_base_url(std::string_view raw, bool allow_plain_http = false);

// Nothing when there is no file or it holds no usable configuration (a damaged
// file is logged as a warning).
std::optional<RemoteDesktopConfig> load_remote_config();
// Validates, then writes desktop.json (mode 0600 from creation, its folder
// 0700); returns the path. A refused address writes nothing.
std::filesystem::path save_remote_config(std::string_view base_url, std::string_view token = "",
                                         bool allow_plain_http = false);
// True when the file was there.
bool clear_remote_config();

// The normalised base URL followed by "/app/".
std::string remote_app_url(std::string_view base_url, bool allow_plain_http = false);

// Whether the URL's host (brackets removed, lower-cased) is a loopback name;
// a URL that does not parse is not loopback. The host is the parsed one, so
// "http://127.0.0.1@evil.example" is not loopback.
bool is_loopback_http(std::string_view url);

// "scheme://host[:port]" of a URL, lower-cased, default ports dropped; empty
// when it does not parse.
std::string url_origin(std::string_view url);

// Whether the session script may run in a page loaded from `page_url`: only
// on the configured origin, so the token never reaches a page the window
// was redirected or navigated to.
bool session_script_allowed(std::string_view page_url, std::string_view base_url);

// The script evaluated in the remote page after each load when a token is
// saved. The token is a JSON string literal (U+2028/U+2029 escaped) and the
// script itself does nothing unless location.origin is `origin`.
std::string session_login_js(std::string_view token, std::string_view origin);

}  // namespace brevant::desktop
