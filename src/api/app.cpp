/*
 * Assembles the local HTTP application and carries a request from its head to its response. The
 * constructor settles the trusted hosts and the static directory, then fills two routers, of which
 * the archive router is asked first. admit_body judges a head while its body is still unread;
 * dispatch then finds the route, checks access, runs the handler and turns exceptions into
 * responses with security headers. Settings are fetched anew where a request needs them. For
 * shutdown, prepare_stop signals the open streams and waits for their holds, counted under a
 * mutex, before stop ends the lifespan.
 */
#include "api/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

#include "api/archive_routes.h"
#include "api/errors.h"
#include "api/lifespan.h"
#include "api/route_module.h"
#include "api/router.h"
#include "api/runtime_locator.h"
#include "app/account_registry.h"
#include "app/archive_runtime.h"
#include "core/config/settings.h"
#include "core/updates.h"
#include "utils/crypto.h"
#include "utils/env.h"
#include "utils/error.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/unicode.h"
#include "utils/version.h"

namespace brevant::api {

namespace fs = std::filesystem;

namespace {

// document_csp searches for the exact text "script-src 'self'" in this policy to insert its
// hashes, so that part must keep its wording.
constexpr const char* kDefaultCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; font-src 'self'; "
    "connect-src 'self'; frame-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'";

// Methods that admit lets through without comparing origins.
bool is_safe_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "TRACE" || method == "OPTIONS";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Response middleware_refusal(int status, std::string code, std::string message, Json params = Json::object()) {
  Response r = json_response(Json{{"detail", api_error(std::move(code), std::move(message), std::move(params))}}, status);
  // The body was not read: the connection cannot carry another request.
  r.set_header("Connection", "close");
  return r;
}

// Here detail is a plain string, not the coded object of middleware_refusal. no-store is set at
// once because add_security_headers adds no Cache-Control to error answers.
Response framework_error(int status, const char* detail) {
  Response r = json_response(Json{{"detail", detail}}, status);
  r.set_header("Cache-Control", "no-store");
  return r;
}

// Accepts digits only, with spaces or tabs around them; a sign, a comma or an empty value gives
// nullopt. The cap of 19 digits keeps the sum from overflowing: 9999999999999999999 is still below
// 2^64.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The extension is compared in lower case, so "LOGO.PNG" is found. Responses carry nosniff, so a
// script or style type missing from this table would be refused by browsers instead of guessed.
std::string content_type_for(const fs::path& file) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".map", "application/json"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                  {".webp", "image/webp"},
      {".ico", "image/x-icon"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},  {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"},
  };
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

// The error_code overload makes a missing or unreadable directory a plain false instead of an
// exception.
bool has_index(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "index.html", ec);
}

// The policy of a page document: the default one, with the document's own
// inline scripts allowed by their SHA-256. The page asks for its first list
// page from one before its code has loaded; any other inline script, or one
// changed on disk without its document, stays refused.
std::string document_csp(const std::string& html) {
  // Same length as the document, so its offsets hold there too.
  const std::string lower = unicode::ascii_lower(html);
  std::string hashes;
  for (std::size_t at = lower.find("<script"); at != std::string::npos; at = lower.find("<script", at)) {
    // An unfinished tag or element ends the scan; hashes collected so far are kept.
    const std::size_t open_end = lower.find('>', at);
    if (open_end == std::string::npos) break;
    const std::size_t close = lower.find("</script", open_end);
    if (close == std::string::npos) break;
    const std::string_view tag = std::string_view(lower).substr(at, open_end - at);
    // A script loaded by URL is covered by 'self' and needs no hash.
    if (tag.find(" src=") == std::string_view::npos) {
      // The browser hashes the exact text between the tags, so the bytes come from the original
      // document, not the lower-cased copy. For "<script>a()</script>" open_end is 7 and close is
      // 11, which gives 3 bytes from offset 8.
      const auto digest = crypto::sha256(std::string_view(html).substr(open_end + 1, close - open_end - 1));
      hashes += " 'sha256-" + crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) + "'";
    }
    // Resuming at the closing tag is enough to move on: "</script" does not match "<script".
    at = close;
  }
  std::string csp = kDefaultCsp;
  static constexpr std::string_view kScriptSrc = "script-src 'self'";
  // Each hash starts with a space, so the list fits directly behind 'self'. Without inline scripts
  // the policy stays the default.
  csp.insert(csp.find(kScriptSrc) + kScriptSrc.size(), hashes);
  return csp;
}

}  // namespace

// The cache rule is chosen by request path; paths matching neither form keep whatever
// Cache-Control the handler set.
void add_security_headers(std::string_view path, Response& response) {
  // Error answers keep their no-store: a missing asset must not be cached
  // for a year.
  if (response.status >= 400) {
  } else if (path == "/app" || path == "/app/" || (path.substr(0, 5) == "/app/" && ends_with(path, ".html"))) {
    // no-cache lets the browser store the page but makes it ask again before using it, so a
    // changed document is noticed on the next load.
    response.set_header("Cache-Control", "no-cache");
  } else if (path.substr(0, 12) == "/app/assets/") {
    response.set_header("Cache-Control", "public, max-age=31536000, immutable");
  }
  response.set_header("X-Content-Type-Options", "nosniff");
  // Must be read before the default is set below, or a handler's own policy, such as the hashes
  // from document_csp, would be replaced.
  const bool has_csp = response.has_header("Content-Security-Policy");
  // The sandboxed answers (a mail's body, an inline part) are framed by the
  // page; the page itself never is.
  const bool sandboxed = response.header("Content-Security-Policy").starts_with("sandbox");
  response.set_header("X-Frame-Options", sandboxed ? "SAMEORIGIN" : "DENY");
  response.set_header("Referrer-Policy", "no-referrer");
  response.set_header("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=(), usb=()");
  if (!has_csp) response.set_header("Content-Security-Policy", kDefaultCsp);
}

// Tries the configured directory, then the checkout, then places relative to the executable, and
// accepts only one holding index.html.
std::optional<fs::path> default_static_dir() {
  if (auto configured = env::get("BREVANT_WEB_STATIC_DIR"); configured && !configured->empty()) {
    fs::path dir = files::resolve(*configured);
    if (has_index(dir)) return dir;
    // A configured directory without a page ends the search, so a wrong setting shows up as a
    // missing interface instead of serving another build's pages.
    return std::nullopt;
  }
  if (auto root = config::checkout_root()) {
    if (has_index(*root / "web" / "static")) return *root / "web" / "static";
  }
  std::error_code ec;
  // Located from the executable, not the working directory: for a binary in /usr/bin the second
  // candidate is /usr/share/brevant/web/static.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (const char* relative : {"web/static", "../share/brevant/web/static"}) {
      fs::path candidate = (exe.parent_path() / relative).lexically_normal();
      if (has_index(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

// --- Instance identity ---------------------------------------------------------

std::optional<std::string> read_instance_id(const fs::path& root) {
  std::ifstream in(root / INSTANCE_ID_FILENAME, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  // A byte outside ASCII makes the whole file count as holding no identity, which
  // ensure_instance_id then overwrites.
  for (unsigned char c : content) {
    if (c >= 0x80) return std::nullopt;
  }
  const auto first = content.find_first_not_of(" \t\r\n");
  // A blank file also counts as having no identity.
  if (first == std::string::npos) return std::nullopt;
  const auto last = content.find_last_not_of(" \t\r\n");
  return content.substr(first, last - first + 1);
}

// Returns the stored identity, or writes a new random one and returns it. An identity that can be
// read is never replaced. Failure to create or write the file throws, which bootstrap catches.
std::string ensure_instance_id(const fs::path& root) {
  if (auto existing = read_instance_id(root)) return *existing;
  std::error_code ec;
  // The error is not looked at here: if the folder is missing, the open below fails and reports
  // the path.
  fs::create_directories(root, ec);
  const std::string identity = files::random_hex(32);
  const fs::path path = root / INSTANCE_ID_FILENAME;
  // O_EXCL lets just one process create the file; another gets EEXIST and reads the identity that
  // is already there. Mode 0600 keeps it to the owner.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno != EEXIST) throw_os_error("无法创建实例身份文件 " + path.string(), errno);
    // Another process made it meanwhile, or it is empty or unreadable.
    if (auto existing = read_instance_id(root)) return *existing;
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throw_os_error("无法写入实例身份文件 " + path.string(), errno);
    // Opening an existing file keeps its old mode, so the owner-only permission has to be set
    // explicitly.
    if (::fchmod(fd, 0600) != 0) {
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(fd);
      throw_os_error("无法设置实例身份文件权限 " + path.string(), err);
    }
  }
  std::size_t done = 0;
  // write may take fewer bytes than asked or be interrupted by a signal, so it goes on from the
  // bytes done.
  while (done < identity.size()) {
    const ssize_t n = ::write(fd, identity.data() + done, identity.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw_os_error("无法写入实例身份文件 " + path.string(), err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so an error here counts as one.
  if (::close(fd) != 0) throw_os_error("无法写入实例身份文件 " + path.string(), errno);
  return identity;
}

// --- App ---------------------------------------------------------------------

App::App(AppOptions options)
    : settings_(options.settings ? std::move(options.settings) : SettingsSource(config::get_settings)),
      sessions_(std::move(options.bootstrap_token), std::move(options.wall_clock)),
      login_limiter_(std::move(options.monotonic_clock)),
      move_followup_timeout_(options.move_followup_timeout),
      llm_probe_wait_(options.llm_probe_wait),
      stream_ping_interval_(options.stream_ping_interval) {
  // An explicit bind host wins over the settings. The trusted hosts are computed only here, so a
  // later settings change does not alter which Host headers admit accepts.
  const std::string bind_host = options.bind_host ? *options.bind_host : settings_()->api.host;
  trusted_hosts_ = trusted_hosts_for(bind_host);
  // A given directory without index.html means no web interface; the default places are not tried.
  // add_service_routes depends on the outcome, so an interface built later needs a new App.
  static_dir_ = options.static_dir ? (has_index(*options.static_dir) ? options.static_dir : std::nullopt)
                                   : default_static_dir();
  runtime_ = std::make_unique<RuntimeLocator>(settings_, std::move(options.runtime_factory));
  archive_router_ = std::make_unique<Router>("/api/v2");
  register_archive_routes(*archive_router_);
  // Extra routes join the archive router and so share its /api/v2 prefix.
  if (options.extra_routes) options.extra_routes(*archive_router_);
  service_router_ = std::make_unique<Router>();
  // Needs settings_ and static_dir_ in place, since both decide which routes exist.
  add_service_routes(*service_router_);
  lifespan_ = std::make_unique<Lifespan>(*this);
}

// Ends the lifespan but does not wait for open streams; prepare_stop does that and has to come
// earlier.
App::~App() { stop(); }

std::shared_ptr<const config::Settings> App::settings() const { return settings_(); }

// The archive router comes first, the same order as in find_route, so admit takes its body limit
// from the route that will be run.
std::vector<const Router*> App::routers() const { return {archive_router_.get(), service_router_.get()}; }

void App::add_service_routes(Router& r) {
  r.get("/health", Access::open, [this](Request&) {
    Json health{{"ok", true}, {"version", VERSION}};
    // A start that migrates serves nothing of the archive until it commits;
    // otherwise the answer stays the two fields clients know.
    if (auto progress = runtime_locator().migration()) {
      health["migrating"] = true;
      health["migration"] = migration_json(*progress);
    }
    return json_response(health);
  });
  r.get("/api/v1/bootstrap", Access::open, [this](Request& request) { return bootstrap(request); });
  // Login has a body limit of its own, passed with the route, so admit need not fall back on the
  // standard one.
  r.post("/api/v1/session", Access::open, login, LOGIN_MAX_BODY_BYTES);
  r.get("/api/v1/session", Access::auth, current_session);
  r.del("/api/v1/session", Access::write, logout);
  // guard runs before the handler, so only an authenticated caller sees this message.
  r.get("/tools", Access::auth, [](Request&) -> Response { throw HttpError(404, Json("legacy tool API 已移除")); });
  // Release builds do not register the API description at all, so asking for it finds no route.
  if (!settings_()->distribution.release_build) {
    r.get("/api/openapi.json", Access::open, [this](Request& request) { return openapi(request); });
  }
  if (static_dir_) {
    r.get("/", Access::open, [](Request&) {
      Response response = Response::text(307, "");
      response.set_header("Location", "/app/");
      return response;
    });
    // The trailing slash matters: relative URLs in the page resolve below /app/ only when the page
    // itself is loaded from there.
    r.get("/app", Access::open, [](Request&) {
      Response response = Response::text(307, "");
      response.set_header("Location", "/app/");
      return response;
    });
    r.get("/app/{path:path}", Access::open, [this](Request& request) { return serve_static(request); });
  } else {
    r.get("/", Access::open, [](Request&) {
      return json_response(Json{
          {"ok", true},
          {"message", "前端尚未构建：请先在 web/ 目录构建网页界面（产物输出到 web/static/，含 index.html），然后重启服务；"
                      "API 仍可通过 /api/v2 与 /health 使用"}});
    });
  }
}

// Open to callers without a session, since the page needs it before login. Trouble with the
// identity file or the accounts only weakens the answer and never fails the request.
Response App::bootstrap(Request& request) {
  const auto settings = settings_();
  // Stays null in the answer when the identity file cannot be read or made.
  Json instance_id = nullptr;
  try {
    instance_id = ensure_instance_id(settings->archive.root_resolved());
  } catch (const std::exception& e) {
    log::get("api")->warn("实例身份文件创建失败，bootstrap 不携带 instance_id: {}", e.what());
  }
  bool mail_configured = false;
  try {
    if (auto accounts = app::AccountSet::load(app::accounts_path(*settings))) {
      for (const auto& account : accounts->enabled_accounts()) {
        // One enabled account with a password is enough. An account without one could not log in
        // and does not count.
        if (!app::account_password(account).empty()) {
          mail_configured = true;
          break;
        }
      }
    }
  } catch (const std::exception&) {
    mail_configured = false;
  }
  Json body = Json::object();
  body["app"] = PRODUCT_NAME;
  body["version"] = VERSION;
  body["instance_id"] = std::move(instance_id);
  body["authenticated"] = is_authenticated(request);
  body["requires_token"] = !settings->api.token.empty();
  // Whether this build can reach the maker's services at all: without them the
  // page says so instead of offering a check or a form that can only fail.
  const auto [manifest_url, public_key] = core::update_configuration(settings->update);
  // Updates count as configured only with both the manifest address and the public key.
  body["features"] = Json{{"mail_configured", mail_configured},
                          {"updates_configured", manifest_url && public_key},
                          {"feedback_configured", !unicode::ascii_trim(settings->feedback_url).empty()}};
  return json_response(body);
}

// Lists only paths and methods, each with a generic 200 response. Routes that share a path but
// differ in method are gathered under one entry.
Response App::openapi(Request&) {
  Json paths = Json::object();
  for (const Router* router : routers()) {
    for (const Route* route_ptr : router->routes()) {
      const Route& route = *route_ptr;
      std::string method = route.method;
      // OpenAPI names methods in lower case.
      std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string pattern = route.pattern;
      // {name:type} as the plain {name} of the description format.
      for (std::size_t open = pattern.find('{'); open != std::string::npos; open = pattern.find('{', open + 1)) {
        const std::size_t close = pattern.find('}', open);
        const std::size_t colon = pattern.find(':', open);
        // "/app/{path:path}" becomes "/app/{path}". A colon beyond the closing brace belongs to a
        // later parameter, so this one is left as it is.
        if (colon != std::string::npos && colon < close) pattern.erase(colon, close - colon);
      }
      paths[pattern][method] = Json{{"responses", Json{{"200", Json{{"description", "Successful Response"}}}}}};
    }
  }
  return json_response(Json{{"openapi", "3.1.0"},
                            {"info", Json{{"title", "brevant Local API"}, {"version", VERSION}}},
                            {"paths", std::move(paths)}});
}

// Builds the target part by part, then checks where it really lies on disk. Every failure is the
// same 404, and an unknown path does not fall back to the start page.
Response App::serve_static(Request& request) {
  const std::string& relative = request.path_param("path");
  fs::path target = *static_dir_;
  std::string_view rest = relative;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // Empty parts are skipped, so "a//b" means "a/b" and an empty path leads to the root's
    // index.html.
    if (part.empty()) continue;
    if (part == "." || part == ".." || part.find('\\') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos) {
      throw HttpError(404, Json("Not Found"));
    }
    target /= std::string(part);
  }
  std::error_code ec;
  if (fs::is_directory(target, ec)) target /= "index.html";
  // Symbolic links are resolved on both sides: a link leading out of the directory is refused,
  // while a static directory that is itself reached through a link still compares correctly.
  const fs::path canonical = fs::weakly_canonical(target, ec);
  const fs::path root = fs::weakly_canonical(*static_dir_, ec);
  if (ec || !files::is_strictly_within(root, canonical) || !fs::is_regular_file(canonical, ec)) {
    throw HttpError(404, Json("Not Found"));
  }
  std::ifstream in(canonical, std::ios::binary);
  if (!in) throw HttpError(404, Json("Not Found"));
  Response response;
  response.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  response.content_type = content_type_for(canonical);
  // Hashed from the very bytes being sent, so policy and page agree even after the file changed on
  // disk. add_security_headers leaves this policy in place.
  if (canonical.extension() == ".html") response.set_header("Content-Security-Policy", document_csp(response.body));
  return response;
}

// Judges the head alone: origin, then body length, then host. nullopt means admitted, and
// body_limit, which may be null, receives the number of bytes the body may have.
std::optional<Response> App::admit(const Request& head, std::uint64_t* body_limit) const {
  if (!is_safe_method(head.method)) {
    const std::string_view origin = head.header("Origin");
    // A request without Origin passes: browsers send it with cross-origin writes, while other
    // clients often leave it out.
    if (!origin.empty()) {
      const auto theirs = parse_origin(origin);
      const auto own = request_origin(head);
      // An origin that cannot be parsed, on either side, is refused like a foreign one.
      if (!theirs || !own || !(*theirs == *own)) {
        return middleware_refusal(403, "security.originNotAllowed", "Origin not allowed");
      }
    }
  }
  // Two lengths (or two hosts) would let two readers of one request disagree
  // on where it ends (or whom it is for).
  if (head.headers.count("Content-Length") > 1) {
    return middleware_refusal(400, "request.contentLengthInvalid", "Content-Length 无效");
  }
  const auto settings = settings_();
  std::uint64_t limit = body_limit_bytes(BodyLimit::standard, *settings);
  if (head.method != "PUT" && head.method != "POST" && head.method != "PATCH") {
    // No other method's route takes a body: one that is announced is refused
    // before a byte of it is read, never taken for the next request.
    // The method is a token of the request line, which the head reader
    // bounds; it is named so the client sees what was refused.
    const std::string method = head.method.substr(0, 32);
    if (head.has_header("Transfer-Encoding")) {
      return middleware_refusal(413, "request.tooLarge", method + " 请求不能携带请求体（收到分块传输的请求体）",
                                Json{{"limit", 0}, {"method", method}});
    }
    if (head.has_header("Content-Length")) {
      const auto length = parse_content_length(head.header("Content-Length"));
      if (!length) return middleware_refusal(400, "request.contentLengthInvalid", "Content-Length 无效");
      // An announced length of zero is no body and is let through.
      if (*length > 0) {
        return middleware_refusal(413, "request.tooLarge",
                                  method + " 请求不能携带请求体（声明了 " + std::to_string(*length) + " 字节）",
                                  Json{{"limit", 0}, {"method", method}, {"declared", *length}});
      }
    }
    limit = 0;
  } else {
    // Stays null when no route matches; the standard limit then applies, and find_route later
    // answers 404 or 405.
    const Route* route = nullptr;
    for (const Router* router : routers()) {
      const Router::Match match = router->match(head.method, head.path);
      if (match.route) {
        route = match.route;
        limit = body_limit_bytes(*route, *settings);
        break;
      }
    }
    const std::string_view declared = head.header("Content-Length");
    // A body method must state its length even when empty, as Content-Length: 0. Transfer-Encoding
    // is refused even beside a length, so there is only one way to tell where the body ends.
    if (!head.has_header("Content-Length") || head.has_header("Transfer-Encoding")) {
      return middleware_refusal(411, "request.contentLengthRequired",
                                "请求必须携带 Content-Length（不支持 chunked 请求体）");
    }
    const auto length = parse_content_length(declared);
    if (!length) return middleware_refusal(400, "request.contentLengthInvalid", "Content-Length 无效");
    if (*length > limit) {
      // A route may word its own refusal. That response does not come from middleware_refusal, so
      // the Connection header is added here.
      if (route != nullptr && route->too_large) {
        Response refusal = route->too_large(*length, *settings);
        refusal.set_header("Connection", "close");
        return refusal;
      }
      return middleware_refusal(413, "request.tooLarge", "请求体超过限制 (" + std::to_string(limit) + " bytes)",
                                Json{{"limit", limit}});
    }
  }
  if (body_limit != nullptr) *body_limit = limit;
  // A missing Host header is checked as empty text. The security headers are added here because
  // admit_body returns this refusal unchanged.
  if (head.headers.count("Host") > 1 || !host_trusted(trusted_hosts_, head.header("Host"))) {
    Response refusal = Response::text(400, "Invalid host header");
    refusal.set_header("Connection", "close");
    add_security_headers(head.path, refusal);
    return refusal;
  }
  return std::nullopt;
}

// Covers the kinds listed here; a new BodyLimit kind must be added to the list to count.
std::uint64_t App::largest_body_limit() const {
  const auto settings = settings_();
  std::uint64_t largest = 0;
  for (BodyLimit limit : {BodyLimit::standard, BodyLimit::attachment, BodyLimit::cloud_attachment, BodyLimit::cold_import}) {
    largest = std::max(largest, body_limit_bytes(limit, *settings));
  }
  return largest;
}

// Returns the matched route, or null with *refusal set, so refusal must not be null while the
// other two outputs may be. 405 is given when either router knows the path under another method.
const Route* App::find_route(const Request& request, std::map<std::string, std::string>* params,
                             std::vector<std::string>* bad_int_params, std::optional<Response>* refusal) const {
  Router::Match archive = archive_router_->match(request.method, request.path);
  Router::Match service;
  Router::Match* found = nullptr;
  if (archive.route) {
    found = &archive;
  } else {
    service = service_router_->match(request.method, request.path);
    if (service.route) found = &service;
  }
  if (found == nullptr) {
    *refusal = archive.other_method || service.other_method ? framework_error(405, "Method Not Allowed")
                                                            : framework_error(404, "Not Found");
    return nullptr;
  }
  if (params) *params = std::move(found->params);
  if (bad_int_params) *bad_int_params = std::move(found->bad_int_params);
  return found->route;
}

// Returns nothing: a refusal can only leave as an exception from require_auth or require_write. On
// success the handler finds the result on the request.
void App::guard(const Route& route, Request& request) const {
  switch (route.access) {
    case Access::open:
      break;
    case Access::auth:
      request.set_auth(std::make_shared<const AuthContext>(require_auth(request)));
      break;
    case Access::write:
      request.set_auth(std::make_shared<const AuthContext>(require_write(request)));
      break;
  }
}

Response App::route(Request& request) {
  std::optional<Response> refusal;
  std::vector<std::string> bad_int_params;
  const Route* found = find_route(request, &request.path_params, &bad_int_params, &refusal);
  if (found == nullptr) return std::move(*refusal);
  const Route& route = *found;
  guard(route, request);
  // Reported only after guard, so a caller without access gets the access refusal instead of
  // details about parameters.
  if (!bad_int_params.empty()) {
    std::vector<ValidationIssue> issues;
    for (const std::string& name : bad_int_params) {
      issues.push_back({"int_parsing", Json::array({"path", name}),
                        "Input should be a valid integer, unable to parse string as an integer",
                        request.path_param(name)});
    }
    throw ValidationError(std::move(issues));
  }
  // Only a GET may run twice below; repeating another method could repeat changes it had already
  // made.
  if (request.method != "GET") return route.handler(request);
  try {
    return route.handler(request);
  } catch (const storage::FullTextIndexError& e) {
    // Garbled blocks of the search index fail the searches that read them,
    // though the index answered its readiness probe. Once noted, searches
    // match substrings until a rebuild: a read runs again that way.
    archive_runtime(request).database().note_full_text_problem(e.message());
  }
  // Second and last attempt: an error thrown here goes on to dispatch.
  return route.handler(request);
}

// nullopt means the body may be read. Access is checked here as well as in route, so an upload
// without permission is refused before its body is received.
std::optional<Response> App::admit_body(Request& head) const {
  // guard and the error path receive only the request, so the app must be set before they run.
  head.app = const_cast<App*>(this);
  // The middleware's own refusals go out bare; everything after it gets
  // the headers dispatch() adds.
  if (std::optional<Response> refusal = admit(head)) return refusal;
  std::optional<Response> refusal;
  try {
    // Malformed integer parameters are not collected here; route reports them later.
    if (const Route* route = find_route(head, nullptr, nullptr, &refusal)) guard(*route, head);
  } catch (...) {
    refusal = error_response(std::current_exception());
  }
  if (!refusal) return std::nullopt;
  refusal->set_header("Connection", "close");
  add_security_headers(head.path, *refusal);
  return refusal;
}

std::filesystem::path App::body_spool_dir() const {
  // Resolving the root asks the file system about each folder on its way:
  // once per root, not for every body that is spooled.
  static std::mutex mutex;
  static std::optional<std::string> resolved_from;
  static std::filesystem::path resolved;
  const auto settings = settings_();
  // The cached pair is shared by every App in the process; the result is copied out while the lock
  // is still held.
  std::lock_guard lock(mutex);
  if (resolved_from != settings->archive.data_root) {
    // Resolved before the key is updated: if this throws, the old key stays and the next call
    // tries again.
    resolved = settings->archive.root_resolved();
    resolved_from = settings->archive.data_root;
  }
  return resolved;
}

// Exceptions from routing, access checks and handlers all become responses here, so each one gets
// the security headers.
Response App::dispatch(Request& request) {
  request.app = this;
  Response response;
  try {
    response = route(request);
  } catch (...) {
    response = error_response(std::current_exception());
  }
  // Body bytes left unread would be taken for the start of the next request on this connection.
  if (request.content_length() > 0 && !request.body_consumed()) response.set_header("Connection", "close");
  add_security_headers(request.path, response);
  return response;
}

void App::start() { lifespan_->start(); }

// Each hold counts one open stream and carries the stop token its stream should watch. It points
// back to the App, so it must not outlive it.
App::StreamHold App::hold_stream() {
  std::lock_guard guard(streams_mutex_);
  ++streams_held_;
  return StreamHold(this, stopping_.get_token());
}

// The moved-from hold loses its App pointer, so one stream is uncounted only once.
App::StreamHold::StreamHold(StreamHold&& other) noexcept
    : app_(std::exchange(other.app_, nullptr)), stopping_(std::move(other.stopping_)) {}

App::StreamHold::~StreamHold() {
  if (!app_) return;
  std::lock_guard guard(app_->streams_mutex_);
  // Notified with the mutex held, so prepare_stop cannot go on before notify_all has returned.
  if (--app_->streams_held_ == 0) app_->streams_ended_.notify_all();
}

// The stop request comes before the wait, since streams learn from it that they should end. It
// returns after the grace time even if some are still open.
void App::prepare_stop(std::chrono::milliseconds grace) {
  stopping_.request_stop();
  if (lifespan_) lifespan_->begin_stop();
  std::unique_lock lock(streams_mutex_);
  // Returns at once when no stream is held.
  streams_ended_.wait_for(lock, grace, [this] { return streams_held_ == 0; });
}

void App::stop() {
  if (lifespan_) lifespan_->stop();
}

std::unique_ptr<App> create_app(AppOptions options) { return std::make_unique<App>(std::move(options)); }

}  // namespace brevant::api
