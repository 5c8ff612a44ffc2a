/*
 * Decides who may call the API and keeps the state needed for that. A request is let in by the
 * configured token, by a session cookie, or, when no token is configured, by coming from the local
 * machine without signs of another site. Login trades a credential for a session, after asking a
 * limiter that counts failures per client address. Sessions and failures live in memory, each
 * store behind its own mutex, and expired entries are dropped during later calls. Host and origin
 * helpers bring addresses into one spelling, so that they can be compared as text.
 */
#include "api/auth.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

#include "api/app.h"
#include "api/errors.h"
#include "api/route_module.h"
#include "core/config/settings.h"
#include "utils/crypto.h"

namespace brevant::api {

namespace {

// Compared as exact text, so a host has to be in this spelling to match. The list serves both the
// loopback test and the trusted hosts.
constexpr const char* LOCAL_HOSTS[] = {"::1", "127.0.0.1", "localhost"};

// Wall-clock time, used for the expiry of sessions; setting the system clock therefore moves their
// end.
double system_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Steady time for the login limiter, so its window is not stretched or cut when the system clock
// is set.
double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The argument counts random bytes; the encoded text is longer.
std::string random_token(std::size_t bytes) { return crypto::base64url_encode(crypto::random_bytes(bytes)); }

// Returns a view into the caller's text, so the result must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Changes only A to Z, whatever the locale; bytes of non-ASCII characters stay as they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The reference points into the settings that hold keeps alive, so hold must live as long as the
// reference is used.
const config::Settings& settings_of(const Request& request, std::shared_ptr<const config::Settings>& hold) {
  hold = request.app->settings();
  return *hold;
}

std::optional<int> parse_port(std::string_view text) {
  // At most five digits, so the sum stays at or below 99999 and cannot overflow. "00080" gives 80,
  // "70000" fails the range test below, and "0" gives 0, which the callers read as no port.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

// Host and optional port of an authority ("host", "host:port", "[v6]:port").
// nullopt when malformed; port 0 when absent.
std::optional<std::pair<std::string, int>> split_authority(std::string_view authority) {
  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay on the host here and are removed by normalize_host. "[::1]:8080" gives
    // "::1" and 8080, while "[::1]8080" is malformed.
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
      has_port = true;
      // A second colon means an IPv6 address without brackets, where the port cannot be told from
      // the address: "::1" is split into ":" and "1" and refused.
      if (host.find(':') != std::string_view::npos) return std::nullopt;
    } else {
      host = authority;
    }
  }
  int port = 0;
  // "host:" with nothing after the colon is treated like "host".
  if (has_port && !port_text.empty()) {
    auto parsed = parse_port(port_text);
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  std::string normalized = normalize_host(host);
  if (normalized.empty()) return std::nullopt;
  return std::make_pair(std::move(normalized), port);
}

// Both callers pass only "http" or "https", so whatever is not https is port 80.
int default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

std::optional<std::string> configured_token(const Request& request) {
  std::shared_ptr<const config::Settings> hold;
  const auto& token = settings_of(request, hold).api.token;
  // An empty token counts as none, which is what opens the loopback mode in authenticate() and
  // login(). The value is returned as a copy, because the settings are let go at the end.
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace

// For texts of equal length the time does not depend on where they differ. Two empty texts are
// equal, so a caller for whom an empty secret must not pass has to test for that itself.
bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// --- SessionStore ------------------------------------------------------------

SessionStore::SessionStore(std::optional<std::string> bootstrap_token, WallClock now)
    : now_(now ? std::move(now) : WallClock(system_seconds)),
      bootstrap_token_(bootstrap_token && !bootstrap_token->empty() ? *bootstrap_token : random_token(32)) {}

bool SessionStore::consume_bootstrap(std::string_view candidate) {
  if (candidate.empty()) return false;
  // Made before the lock so that it is held only briefly. Comparing and replacing then happen
  // under one lock, so of two requests with the same token only one succeeds. The new value is not
  // handed out here.
  std::string fresh = random_token(32);
  std::lock_guard lock(mutex_);
  if (!constant_time_equals(candidate, bootstrap_token_)) return false;
  bootstrap_token_ = std::move(fresh);
  return true;
}

// The caller holds mutex_. The earliest expiry stands first, so the loop stops at the first live
// session. Both containers are cut together, since each session has one entry in each. A session
// whose end equals now is already gone.
void SessionStore::drop_expired_locked(double now) {
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
    sessions_.erase(by_expiry_.begin()->second);
    by_expiry_.erase(by_expiry_.begin());
  }
}

std::pair<std::string, SessionRecord> SessionStore::issue() {
  std::string id = random_token(32);
  SessionRecord record{random_token(24), 0};
  std::lock_guard lock(mutex_);
  const double now = now_();
  drop_expired_locked(now);
  record.expires_at = now + static_cast<double>(SESSION_TTL_SECONDS);
  // When the store is full, the sessions that end soonest make room. All get the same lifetime, so
  // with a steady clock those are the oldest. Expired ones were dropped just before, so a live
  // session is evicted only if that was not enough.
  while (sessions_.size() >= MAX_SESSIONS && !by_expiry_.empty()) {
    sessions_.erase(by_expiry_.begin()->second);
    by_expiry_.erase(by_expiry_.begin());
  }
  sessions_[id] = record;
  by_expiry_.emplace(record.expires_at, id);
  return {std::move(id), std::move(record)};
}

std::optional<SessionRecord> SessionStore::find(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  // Dropping first means that an expired session is never found. The record is returned as a copy
  // and stays valid after the unlock; finding it does not extend its life.
  drop_expired_locked(now_());
  if (session_id.empty()) return std::nullopt;
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void SessionStore::revoke(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  drop_expired_locked(now_());
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  // Several sessions can share one expiry time, so the entry is picked by its id within that
  // range. This has to come before sessions_.erase(it), which would destroy the expiry time being
  // looked up. An unknown id changes nothing.
  auto [first, last] = by_expiry_.equal_range(it->second.expires_at);
  for (auto e = first; e != last; ++e) {
    if (e->second == session_id) {
      by_expiry_.erase(e);
      break;
    }
  }
  sessions_.erase(it);
}

std::size_t SessionStore::size() {
  std::lock_guard lock(mutex_);
  drop_expired_locked(now_());
  return sessions_.size();
}

// --- LoginRateLimiter --------------------------------------------------------

LoginRateLimiter::LoginRateLimiter(MonotonicClock now, std::size_t max_failures, double window_seconds)
    : now_(now ? std::move(now) : MonotonicClock(monotonic_seconds)),
      max_failures_(max_failures),
      window_(window_seconds) {}

// The caller holds the mutex for as long as it uses the reference. An entry is created for an
// unknown key, so callers must fill it or remove it. With a window of 60, a failure at 100 still
// counts at 159 and is dropped at 160.
std::deque<double>& LoginRateLimiter::recent_locked(const std::string& key, double now) {
  auto& times = failures_[key];
  while (!times.empty() && !(now - times.front() < window_)) times.pop_front();
  return times;
}

bool LoginRateLimiter::blocked(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& times = recent_locked(key, now_());
  if (times.empty()) {
    // Removes the entry that recent_locked just made or emptied; otherwise every address that ever
    // asked would stay in the map.
    failures_.erase(key);
    return false;
  }
  // With a limit of 5, the fifth recorded failure makes the next check answer true. It turns false
  // again once enough of the old failures have left the window.
  return times.size() >= max_failures_;
}

// Clears keys that never come back, which recent_locked would not touch. It runs at most once per
// window, so a burst of failures does not walk the whole map each time.
void LoginRateLimiter::sweep_locked(double now) {
  if (now - last_sweep_ < window_) return;
  last_sweep_ = now;
  // Times are added in order, so the last one is the newest; when it has left the window, the
  // whole key is out of date.
  std::erase_if(failures_, [&](const auto& item) { return item.second.empty() || !(now - item.second.back() < window_); });
}

void LoginRateLimiter::record_failure(const std::string& key) {
  std::lock_guard lock(mutex_);
  const double now = now_();
  // Must run before recent_locked: that call may create an empty entry, which a later sweep would
  // erase while the reference to it is still in use.
  sweep_locked(now);
  recent_locked(key, now).push_back(now);
}

void LoginRateLimiter::reset(const std::string& key) {
  std::lock_guard lock(mutex_);
  failures_.erase(key);
}

std::size_t LoginRateLimiter::size() {
  std::lock_guard lock(mutex_);
  const double now = now_();
  // Puts the last sweep a window back so that one is due now, without waiting for the interval.
  // The result counts keys, not failures.
  last_sweep_ = now - window_;
  sweep_locked(now);
  return failures_.size();
}

// --- Hosts and origins -------------------------------------------------------

bool is_loopback_host(std::string_view host) {
  // Cuts an IPv6 zone: "::1%lo0" becomes "::1". Case and brackets are not handled here.
  host = host.substr(0, host.find('%'));
  return std::find(std::begin(LOCAL_HOSTS), std::end(LOCAL_HOSTS), host) != std::end(LOCAL_HOSTS);
}

// Brings one host to one spelling, so that equal addresses compare equal: "LocalHost." becomes
// "localhost" and "[0:0:0:0:0:0:0:1]" becomes "::1". Text that is not an address is kept as a
// name.
std::string normalize_host(std::string_view host) {
  if (host.empty()) return {};
  std::string h = lower_ascii(trim(host));
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // The zone has to go before the parsing below, as inet_pton does not accept one.
  h = h.substr(0, h.find('%'));
  unsigned char buffer[16];
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, h.c_str(), buffer) == 1) {
    if (inet_ntop(AF_INET, buffer, text, sizeof text)) return text;
  } else if (inet_pton(AF_INET6, h.c_str(), buffer) == 1) {
    if (inet_ntop(AF_INET6, buffer, text, sizeof text)) return text;
  }
  return h;
}

std::vector<std::string> trusted_hosts_for(std::string_view bind_host) {
  const std::string host = normalize_host(bind_host);
  if (host == "::" || host == "0.0.0.0") return {"*"};
  std::vector<std::string> hosts(std::begin(LOCAL_HOSTS), std::end(LOCAL_HOSTS));
  if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  std::sort(hosts.begin(), hosts.end());
  return hosts;
}

bool host_trusted(const std::vector<std::string>& trusted, std::string_view host_header) {
  if (std::find(trusted.begin(), trusted.end(), "*") != trusted.end()) return true;
  // The Host without its port, compared as sent (brackets of an IPv6 literal
  // removed, as the list holds bare addresses).
  std::string_view host = trim(host_header);
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else {
    // "localhost:8000" is cut to "localhost". An IPv6 address without brackets starts or breaks at
    // its first colon, so "::1" leaves an empty host, which matches nothing.
    host = host.substr(0, host.find(':'));
  }
  return std::find(trusted.begin(), trusted.end(), host) != trusted.end();
}

std::optional<Origin> parse_origin(std::string_view value, bool allow_path) {
  value = trim(value);
  const std::size_t sep = value.find("://");
  // An Origin of "null" has no scheme part and ends here, so looks_cross_site counts it as
  // foreign.
  if (sep == std::string_view::npos) return std::nullopt;
  Origin origin;
  origin.scheme = lower_ascii(value.substr(0, sep));
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  std::string_view rest = value.substr(sep + 3);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  // An Origin header carries no path, so only an empty tail or a lone "/" passes; a Referer is
  // parsed with allow_path.
  if (!allow_path && !tail.empty() && tail != "/") return std::nullopt;
  if (!allow_path && tail.find(';') != std::string_view::npos) return std::nullopt;
  auto split = split_authority(authority);
  if (!split) return std::nullopt;
  origin.host = split->first;
  origin.port = split->second != 0 ? split->second : default_port(origin.scheme);
  return origin;
}

std::optional<Origin> request_origin(const Request& request) {
  const std::string_view host = request.header("Host");
  if (trim(host).empty()) return std::nullopt;
  auto split = split_authority(trim(host));
  if (!split) return std::nullopt;
  Origin origin;
  // The Host header has no scheme, so it is taken from the connection.
  origin.scheme = request.secure ? "https" : "http";
  origin.host = split->first;
  origin.port = split->second != 0 ? split->second : default_port(origin.scheme);
  return origin;
}

bool looks_cross_site(const Request& request) {
  // The browser's own verdict is enough. Otherwise each of the two headers that is present must
  // match this server in scheme, host and port. A request with none of them, as command-line
  // clients send, does not look cross-site.
  if (lower_ascii(trim(request.header("Sec-Fetch-Site"))) == "cross-site") return true;
  const auto own = request_origin(request);
  for (const char* name : {"Origin", "Referer"}) {
    const std::string_view value = trim(request.header(name));
    if (value.empty()) continue;
    const auto theirs = parse_origin(value, std::string_view(name) == "Referer");
    // A header that cannot be parsed, or an own Host that cannot, counts as foreign once there is
    // something to compare.
    if (!own || !theirs || !(*own == *theirs)) return true;
  }
  return false;
}

// --- Guards ------------------------------------------------------------------

std::string supplied_token(const Request& request) {
  const std::string_view authorization = request.header("Authorization");
  // A Bearer header wins even when its token is empty; the other header is read only without that
  // prefix.
  if (authorization.substr(0, 7) == "Bearer ") return std::string(trim(authorization.substr(7)));
  return std::string(request.header("X-Brevant-Token"));
}

namespace {

enum class Refusal { none, unauthorized, cross_site };

// Tries the token, then the session, then loopback. A wrong token does not end the attempt, so a
// valid cookie beside it still lets the request in. refusal is set only when nothing is returned.
std::optional<AuthContext> authenticate(Request& request, Refusal* refusal) {
  const std::optional<std::string> token = configured_token(request);
  const std::string supplied = supplied_token(request);
  if (!supplied.empty() && token && constant_time_equals(supplied, *token)) {
    return AuthContext{"token", std::nullopt};
  }
  if (auto session_id = request.cookie(SESSION_COOKIE)) {
    if (auto record = request.app->sessions().find(*session_id)) {
      return AuthContext{"session", record->csrf_token};
    }
  }
  // Once a token is configured, local callers need a credential like all others.
  if (!token && is_loopback_host(request.client_address)) {
    if (looks_cross_site(request)) {
      *refusal = Refusal::cross_site;
      return std::nullopt;
    }
    return AuthContext{"loopback", std::nullopt};
  }
  *refusal = Refusal::unauthorized;
  return std::nullopt;
}

HttpError origin_not_allowed() { return HttpError(403, "security.originNotAllowed", "Origin not allowed"); }

}  // namespace

AuthContext require_auth(Request& request) {
  Refusal refusal = Refusal::none;
  auto context = authenticate(request, &refusal);
  if (context) return *context;
  if (refusal == Refusal::cross_site) throw origin_not_allowed();
  throw HttpError(401, "auth.unauthorized", "Unauthorized");
}

bool is_authenticated(Request& request) {
  Refusal refusal = Refusal::none;
  return authenticate(request, &refusal).has_value();
}

AuthContext require_write(Request& request) {
  AuthContext context = require_auth(request);
  // Browsers attach the cookie by themselves, so a session must also prove that its page knows the
  // CSRF token. The two other modes do not rest on a cookie.
  if (context.mode == "session") {
    const std::string_view sent = request.header("x-csrf-token");
    if (!context.csrf_token || context.csrf_token->empty() || !constant_time_equals(sent, *context.csrf_token)) {
      throw HttpError(403, "auth.csrfInvalid", "CSRF token invalid");
    }
  }
  return context;
}

void require_confirmation(const Request& request, std::string_view phrase) {
  const AuthContext* auth = request.auth();
  // The setting binds callers who use the API token; the phrase below is asked of every mode.
  if (auth != nullptr && auth->mode == "token") {
    std::shared_ptr<const config::Settings> hold;
    if (!settings_of(request, hold).api.allow_dangerous_tools) {
      throw HttpError(403, "auth.dangerousDisabled", "高风险 API 尚未启用");
    }
  }
  const std::string_view sent = request.header("X-Brevant-Confirm");
  // An empty phrase would equal a missing header, so it is refused and never counts as confirmed.
  if (phrase.empty() || !constant_time_equals(sent, phrase)) {
    throw HttpError(409, "security.confirmRequired", "缺少危险操作确认");
  }
}

std::string session_cookie(std::string_view session_id, bool secure) {
  std::string cookie = std::string(SESSION_COOKIE) + "=" + std::string(session_id) +
                       "; Max-Age=" + std::to_string(SESSION_TTL_SECONDS) + "; HttpOnly; SameSite=Strict";
  // Set only for secure requests, because browsers do not send a Secure cookie back over plain
  // http.
  if (secure) cookie += "; Secure";
  cookie += "; Path=/";
  return cookie;
}

std::string deleted_session_cookie() {
  // Name and path must equal those of session_cookie, or the browser would keep the old cookie.
  return std::string(SESSION_COOKIE) + "=; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/";
}

Response login(Request& request) {
  Fields body(json_body(request));
  const std::optional<std::string> bootstrap_token = body.optional_text("bootstrap_token");
  const std::optional<std::string> api_token = body.optional_text("api_token");
  body.finish();

  const std::string key = request.client_address;
  LoginRateLimiter& limiter = request.app->login_limiter();
  // Asked before any credential is looked at, so a blocked client cannot spend the bootstrap
  // token. Refused attempts are not recorded and do not prolong the block.
  if (limiter.blocked(key)) throw HttpError(429, "auth.tooManyAttempts", "登录尝试过于频繁，请稍后再试");

  SessionStore& sessions = request.app->sessions();
  // A valid bootstrap token always leads to a session below, so it is spent
  // here, in the same step that checks it.
  const bool bootstrap_valid = bootstrap_token && sessions.consume_bootstrap(*bootstrap_token);
  const std::optional<std::string> token = configured_token(request);
  const bool api_token_valid = api_token && !api_token->empty() && token && constant_time_equals(*api_token, *token);
  // The same conditions as the loopback case of authenticate(): a local page may log in without a
  // credential while no token is configured.
  const bool local_valid = !token && is_loopback_host(request.client_address) && !looks_cross_site(request);
  if (!bootstrap_valid && !api_token_valid && !local_valid) {
    limiter.record_failure(key);
    throw HttpError(401, "auth.loginInvalid", "登录凭证无效");
  }
  // A success clears the earlier failures of this address, so they do not add to later mistakes.
  limiter.reset(key);
  auto [session_id, record] = sessions.issue();
  Response response = json_response(Json{{"authenticated", true}, {"csrf_token", record.csrf_token}});
  response.add_header("Set-Cookie", session_cookie(session_id, request.secure));
  return response;
}

Response current_session(Request& request) {
  const AuthContext* auth = request.auth();
  // Makes no check of its own. Only a session has a CSRF token to return, which lets a reloaded
  // page get it again; other modes get null.
  Json csrf = auth != nullptr && auth->mode == "session" && auth->csrf_token ? Json(*auth->csrf_token) : Json(nullptr);
  return json_response(Json{{"authenticated", true}, {"csrf_token", std::move(csrf)}});
}

Response logout(Request& request) {
  // Revoking ends the session on the server even if a copy of the cookie remains. Without a cookie
  // the answer is the same.
  if (auto session_id = request.cookie(SESSION_COOKIE)) request.app->sessions().revoke(*session_id);
  Response response = json_response(Json{{"ok", true}});
  response.add_header("Set-Cookie", deleted_session_cookie());
  return response;
}

}  // namespace brevant::api
