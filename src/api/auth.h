#pragma once
// Who may call the service. Three kinds of caller: holders of the API token
// (mode "token"), the browser page with a session cookie obtained once through
// the bootstrap token or a login (mode "session"), and, only while no API
// token is configured, processes on this machine (mode "loopback"). Every
// route declares require_auth or require_write (api/router.h); a dangerous
// operation also calls require_confirmation with its exact phrase. Secrets are
// compared in constant time. Refusals are HttpError with the codes below and
// reach the client with `Cache-Control: no-store`.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace brevant::api {

inline constexpr const char* SESSION_COOKIE = "brevant_session";
inline constexpr std::int64_t SESSION_TTL_SECONDS = 43200;
inline constexpr std::size_t SESSION_LOGIN_MAX_FAILURES = 10;
inline constexpr double SESSION_LOGIN_WINDOW_SECONDS = 60.0;

struct AuthContext {
  std::string mode;                       // "token", "session" or "loopback"
  std::optional<std::string> csrf_token;  // session mode only
};

struct SessionRecord {
  std::string csrf_token;  // 24 random bytes, URL-safe Base64 (32 characters)
  double expires_at = 0;   // wall-clock seconds since the epoch
};

// Browser sessions, in process memory only: a restart ends every session.
// Thread-safe. Expired sessions are dropped whenever the store is used, and
// at most MAX_SESSIONS live at once (a new one pushes out the oldest), so
// repeated logins cannot grow the store without bound.
class SessionStore {
 public:
  using WallClock = std::function<double()>;
  // Without a bootstrap token a random one is made. `now` gives wall-clock
  // seconds (tests pass their own).
  explicit SessionStore(std::optional<std::string> bootstrap_token = std::nullopt, WallClock now = {});

  static constexpr std::size_t MAX_SESSIONS = 4096;

  // When `candidate` is the current bootstrap token (constant time), replaces
  // it with an unknown random one and answers true: compared and replaced
  // under one lock, so each value admits exactly one login.
  bool consume_bootstrap(std::string_view candidate);
  // A new session: its id and record (expires 43200 s from now).
  std::pair<std::string, SessionRecord> issue();
  std::optional<SessionRecord> find(std::string_view session_id);
  void revoke(std::string_view session_id);
  std::size_t size();

 private:
  void drop_expired_locked(double now);
  WallClock now_;
  std::mutex mutex_;
  std::string bootstrap_token_;
  std::map<std::string, SessionRecord, std::less<>> sessions_;
  // Session ids by expiry, soonest first: expiry and eviction never scan.
  std::multimap<double, std::string> by_expiry_;
};

// Failed logins per client address, on a monotonic clock. Thread-safe. A key
// whose failures have all aged out is forgotten (swept at most once a window),
// so addresses that fail once and never return do not accumulate.
class LoginRateLimiter {
 public:
  using MonotonicClock = std::function<double()>;
  explicit LoginRateLimiter(MonotonicClock now = {}, std::size_t max_failures = SESSION_LOGIN_MAX_FAILURES,
                            double window_seconds = SESSION_LOGIN_WINDOW_SECONDS);
  // Keeps the failures younger than the window; blocked when at least
  // max_failures remain.
  bool blocked(const std::string& key);
  void record_failure(const std::string& key);
  void reset(const std::string& key);
  // Keys with failures inside the window.
  std::size_t size();

 private:
  std::deque<double>& recent_locked(const std::string& key, double now);
  void sweep_locked(double now);
  MonotonicClock now_;
  std::size_t max_failures_;
  double window_;
  std::mutex mutex_;
  std::map<std::string, std::deque<double>> failures_;
  double last_sweep_ = 0;
};

// --- Hosts and origins -----------------------------------------------------

// The host text, cut at "%", is "::1", "127.0.0.1" or "localhost" exactly
// (other 127/8 addresses and IPv4-mapped forms are not loopback).
bool is_loopback_host(std::string_view host);
// Trimmed, lower-cased, trailing dots and one pair of brackets dropped, zone
// cut; an IP address in its canonical compressed form.
std::string normalize_host(std::string_view host);
// ["*"] for the wildcard binds "::" and "0.0.0.0"; else the loopback names
// plus the normalised bind host, sorted.
std::vector<std::string> trusted_hosts_for(std::string_view bind_host);
// The trusted-host filter: the Host header without its port against the list.
bool host_trusted(const std::vector<std::string>& trusted, std::string_view host_header);

struct Origin {
  std::string scheme;
  std::string host;  // normalised
  int port = 0;
  bool operator==(const Origin&) const = default;
};
// An `Origin` (or a Referer's origin when `allow_path`) value; nullopt when
// malformed, not http(s), carrying credentials, or (without `allow_path`) a
// path other than "/", a query or a fragment. "null" is malformed.
std::optional<Origin> parse_origin(std::string_view value, bool allow_path = false);
// The request's own origin: its scheme with the Host header.
std::optional<Origin> request_origin(const Request& request);
// Whether the request names a foreign site: `Sec-Fetch-Site: cross-site`, or
// an `Origin` or `Referer` whose origin differs from the request's own.
bool looks_cross_site(const Request& request);

// --- Guards ----------------------------------------------------------------

// The token the request carries: "Authorization: Bearer <t>" (trimmed), else
// X-Brevant-Token, else "".
std::string supplied_token(const Request& request);

// Authenticates in the order token, session cookie, loopback trust. Loopback
// trust is refused to a request that looks cross-site (403
// security.originNotAllowed), so a page the user visits cannot fire requests
// with effects. 401 auth.unauthorized otherwise.
AuthContext require_auth(Request& request);
// require_auth, plus in session mode the header x-csrf-token equal to the
// session's token: 403 auth.csrfInvalid.
AuthContext require_write(Request& request);
// In token mode while api.allow_dangerous_tools is false: 403
// auth.dangerousDisabled, whatever the header says. Then the header
// X-Brevant-Confirm must equal `phrase`: 409 security.confirmRequired.
void require_confirmation(const Request& request, std::string_view phrase);
// Whether require_auth would accept the request (no refusal raised).
bool is_authenticated(Request& request);

// The login route and the session routes' answers.
Response login(Request& request);
// The most a login body can hold ({"api_token": ...} or {"bootstrap_token":
// ...}): the route takes no more, so a client without credentials cannot
// make the service read a large body.
inline constexpr std::uint64_t LOGIN_MAX_BODY_BYTES = 4096;
Response current_session(Request& request);
Response logout(Request& request);

// Session cookie text: "brevant_session=<id>; Max-Age=43200; HttpOnly;
// SameSite=Strict[; Secure]; Path=/".
std::string session_cookie(std::string_view session_id, bool secure);
std::string deleted_session_cookie();

// Equal in constant time for equal lengths (length itself is not hidden).
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace brevant::api
