/*
 * Decides which remote addresses the desktop shell accepts, keeps the chosen one on disk, and
 * builds the login script for the remote page. normalize_base_url() is the common gate: saving and
 * building the page address both pass through it, while loading returns the stored text unchecked.
 * Origins are compared in parsed form, so spelling differences such as letter case or a default
 * port do not matter.
 */
#include "desktop/remote.h"

#include <cerrno>
#include <system_error>

#include "core/config/env_file.h"
#include "desktop/internal/url.h"
#include "utils/error.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/time.h"
#include "utils/unicode.h"

namespace brevant::desktop {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view kRefused =
    "远程服务器地址必须以 https:// 开头；经 SSH 隧道映射到本机的地址可用 http://127.0.0.1[:端口] "
    "等回环形式，内网明文部署需显式加 --allow-http";

// Strictly longer than the prefix, so a scheme with nothing after it does not count as an address.
bool starts_with_and_more(std::string_view s, std::string_view prefix) {
  return s.size() > prefix.size() && s.substr(0, prefix.size()) == prefix;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement containing `from` cannot loop.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

fs::path remote_config_path() { return config::user_state_dir() / "desktop.json"; }

// Looks at the host only; normalize_base_url() has already checked the scheme when it asks.
bool is_loopback_http(std::string_view url) {
  auto parsed = detail::parse_url(url);
  if (!parsed) return false;
  const std::string& h = parsed->host;
  return h == "::" || h == "::1" || h == "0.0.0.0" || h == "127.0.0.1" || h == "localhost";
}

std::string normalize_base_url(std::string_view raw, bool allow_plain_http) {
  std::string url = unicode::python_trim(raw);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (starts_with_and_more(url, "https://")) return url;
  if (starts_with_and_more(url, "http://")) {
    if (is_loopback_http(url)) return url;
    if (allow_plain_http) {
      log::get("desktop")->warn("远程模式使用非回环 http 明文地址（用户已 --allow-http 确认）");
      return url;
    }
  }
  throw ValueError(std::string(kRefused));
}

std::optional<RemoteDesktopConfig> load_remote_config() {
  fs::path path = remote_config_path();
  std::error_code ec;
  // An error while checking counts as no file.
  if (!fs::exists(path, ec)) return std::nullopt;
  std::optional<Json> doc;
  try {
    std::string text = files::read_text(path);
    if (unicode::is_valid_utf8(text)) doc = json::parse(text);
  } catch (const Error&) {
  }
  // Still empty after a read error, invalid UTF-8 or a parse error, so all three end in the same
  // warning.
  if (!doc) {
    log::get("desktop")->warn("远程模式配置损坏，忽略（{}）", path.string());
    return std::nullopt;
  }
  if (!doc->is_object()) return std::nullopt;
  auto base = doc->find("base_url");
  if (base == doc->end() || !base->is_string() || base->get<std::string>().empty()) return std::nullopt;
  RemoteDesktopConfig config;
  config.base_url = base->get<std::string>();
  // The token and the fields below are optional: a missing or wrongly typed one keeps its default
  // and does not reject the file.
  if (auto t = doc->find("token"); t != doc->end() && t->is_string()) config.token = t->get<std::string>();
  if (auto s = doc->find("saved_at"); s != doc->end() && s->is_string()) config.saved_at = s->get<std::string>();
  if (auto a = doc->find("allow_plain_http"); a != doc->end() && a->is_boolean()) config.allow_plain_http = a->get<bool>();
  return config;
}

fs::path save_remote_config(std::string_view base_url, std::string_view token, bool allow_plain_http) {
  // Comes first because it throws on a refused address, before the folder or file is touched.
  std::string normalized = normalize_base_url(base_url, allow_plain_http);
  fs::path path = remote_config_path();
  files::ensure_private_dir(path.parent_path());
  Json doc = Json::object();
  doc["base_url"] = normalized;
  doc["token"] = unicode::python_trim(token);
  doc["saved_at"] = format_iso(std::chrono::time_point_cast<std::chrono::microseconds>(SystemClock::instance().now()));
  doc["allow_plain_http"] = allow_plain_http;
  // The temporary is created 0600 and renamed into place: the token is never
  // readable by anyone else, not even for a moment.
  files::atomic_write(path, doc.dump(2, ' ', false) + "\n", {.mode = 0600});
  return path;
}

bool clear_remote_config() {
  std::error_code ec;
  bool removed = fs::remove(remote_config_path(), ec);
  // A file that is already gone sets no error: remove() returns false and so does this function.
  if (ec) throw_os_error("remove " + remote_config_path().string(), ec.value());
  return removed;
}

std::string remote_app_url(std::string_view base_url, bool allow_plain_http) {
  return normalize_base_url(base_url, allow_plain_http) + "/app/";
}

std::string url_origin(std::string_view url) {
  auto parsed = detail::parse_url(url);
  if (!parsed) return "";
  // Parsing removed the IPv6 brackets. They are put back so that the port stays distinct: host
  // "::1" with port 8080 becomes "[::1]:8080".
  std::string host = parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
  std::string origin = parsed->scheme + "://" + host;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

bool session_script_allowed(std::string_view page_url, std::string_view base_url) {
  std::string configured = url_origin(base_url);
  // Without the emptiness test, two addresses that both fail to parse would have equal, empty
  // origins and the script would be allowed.
  return !configured.empty() && url_origin(page_url) == configured;
}

std::string session_login_js(std::string_view token, std::string_view origin) {
  auto literal = [](std::string_view text) {
    // The JSON dump adds the quotes and escapes; `replace` substitutes invalid UTF-8, where the
    // default handler would throw.
    std::string out = Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    // Both are line terminators in older JavaScript engines, where they would
    // end the string literal.
    replace_all(out, "\u2028", "\\u2028");
    replace_all(out, "\u2029", "\\u2029");
    return out;
  };
  // The origin is tested before the token is used. An existing session ends the script at once, so
  // the page reloads only after a login that succeeded.
  return "(async () => {\n"
         "  const expectedOrigin = " + literal(origin) + ";\n"
         "  if (location.origin !== expectedOrigin) return 'wrong-origin';\n"
         "  const token = " + literal(token) + ";\n"
         "  try {\n"
         "    const check = await fetch('/api/v1/session', {credentials: 'same-origin'});\n"
         "    if (check.ok) return 'ok';\n"
         "    const login = await fetch('/api/v1/session', {\n"
         "      method: 'POST',\n"
         "      credentials: 'same-origin',\n"
         "      headers: {'Content-Type': 'application/json'},\n"
         "      body: JSON.stringify({api_token: token}),\n"
         "    });\n"
         "    if (login.ok) { location.reload(); return 'renewed'; }\n"
         "    return 'login-failed';\n"
         "  } catch (e) {\n"
         "    return 'network-error';\n"
         "  }\n"
         "})()";
}

}  // namespace brevant::desktop
