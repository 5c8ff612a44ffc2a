// Who may call the service: the authentication matrix over a real server,
// the login route and its limiter, the bootstrap token, CSRF, the
// confirmation guard, and the loopback-trust refusal of cross-site requests.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "api/route_module.h"
#include "api/service_fixture.h"

namespace brevant::test {
namespace {

using api::Access;
using api::Json;
using api::Request;
using api::Response;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs test services with and without a configured token and checks which credential a request is
// admitted by, how logins are limited, and when a request is refused for its origin, CSRF token or
// confirmation phrase. Small helpers log in and pull the mode, error code, cookie and CSRF token
// out of the answers, and most tests loop over a table of cases. The session store, the login
// limiter and the host and origin functions are also called directly. Where time matters, the test
// passes in a clock and moves it by hand.
const std::string kAuthToken = "0123456789abcdef0123456789abcdef-token";

// Adds one read route and one write route that answer with the mode the server settled on, so a
// test can tell how a request was admitted and not just that it was. Services receive it as
// extra_routes, and the tests call the routes below /api/v2.
void whoami_routes(api::Router& r) {
  r.get("/test/whoami", Access::auth, [](Request& request) {
    return api::json_response(Json{{"mode", request.auth()->mode}});
  });
  r.post("/test/write", Access::write, [](Request& request) {
    return api::json_response(Json{{"mode", request.auth()->mode}});
  });
}

// Gives an empty string for a body that is not an object with a mode, so an unexpected answer
// shows up as a failed comparison and not as an exception.
std::string mode_of(const HttpAnswer& answer) {
  auto body = json::parse(answer.body);
  if (!body || !body->is_object() || !body->contains("mode")) return "";
  return (*body)["mode"].get<std::string>();
}

// Reads the code from an error whose detail is an object. A validation error carries a list there
// and gives an empty string, as does a body that is not a JSON object.
std::string code_of(const HttpAnswer& answer) {
  auto body = json::parse(answer.body);
  if (!body || !body->is_object() || !(*body)["detail"].is_object()) return "";
  return (*body)["detail"]["code"].get<std::string>();
}

// The cookie value from a login answer's Set-Cookie.
std::string session_cookie_of(const HttpAnswer& answer) {
  const std::string set_cookie = answer.header("set-cookie");
  const std::string prefix = "brevant_session=";
  // Matches only at position 0, so a header that sets some other cookie gives an empty string.
  if (set_cookie.rfind(prefix, 0) != 0) return "";
  // The prefix has 16 characters: in "brevant_session=abc; Path=/" the semicolon is at 19, so 19 -
  // 16 = 3 characters are taken. Without a semicolon the length is huge and substr stops at the
  // end of the text.
  return set_cookie.substr(prefix.size(), set_cookie.find(';') - prefix.size());
}

// Posts the given JSON as a login attempt. The headers are taken by value, so adding the content
// type leaves the caller's list unchanged.
HttpAnswer login(int port, const Json& body, Headers headers = {}) {
  HttpCall call;
  call.method = "POST";
  call.target = "/api/v1/session";
  call.headers = std::move(headers);
  call.headers.emplace_back("Content-Type", "application/json");
  call.body = body.dump();
  return http_call(port, call);
}

// Cookie and CSRF token of one login. They belong together: a write is accepted only when both
// come from the same session.
struct Session {
  std::string cookie;
  std::string csrf;
};

// Logs in with the configured token and returns what the session needs. A failed login is recorded
// but does not stop the caller, who may then hold empty strings.
Session login_with_token(int port) {
  HttpAnswer answer = login(port, Json{{"api_token", kAuthToken}});
  EXPECT_EQ(answer.status, 200) << answer.raw;
  auto body = json::parse(answer.body);
  return {session_cookie_of(answer), body ? (*body)["csrf_token"].get<std::string>() : ""};
}

TEST(AuthMatrix, TokenSessionAndLoopbackInTheirOrder) {
  TestService with_token({.token = kAuthToken, .extra_routes = whoami_routes});
  TestService without_token({.extra_routes = whoami_routes});
  // Must come before the table, whose rows embed this cookie. The session exists only in the
  // service that has the token.
  const Session session = login_with_token(with_token.port());
  ASSERT_FALSE(session.cookie.empty());
  EXPECT_EQ(session.csrf.size(), 32u);

  struct Case {
    const char* name;
    bool token_configured;
    Headers headers;
    int status;
    const char* mode;
  };
  // Some rows send two credentials to show the order: a wrong bearer token is passed over and the
  // next credential decides. With a valid cookie the request ends in session mode, and with
  // nothing else it is a 401.
  const Case cases[] = {
      {"loopback without credentials, no token configured", false, {}, 200, "loopback"},
      {"a wrong token does not refuse by itself", false, {{"Authorization", "Bearer nope"}}, 200, "loopback"},
      {"a configured token switches loopback trust off", true, {}, 401, ""},
      {"wrong bearer token", true, {{"Authorization", "Bearer wrong"}}, 401, ""},
      {"right bearer token", true, {{"Authorization", "Bearer " + kAuthToken}}, 200, "token"},
      {"bearer token with blanks around it", true, {{"Authorization", "Bearer   " + kAuthToken + "  "}}, 200, "token"},
      {"X-Brevant-Token", true, {{"X-Brevant-Token", kAuthToken}}, 200, "token"},
      {"another scheme, then X-Brevant-Token", true,
       {{"Authorization", "Basic dXNlcjpwYXNz"}, {"X-Brevant-Token", kAuthToken}}, 200, "token"},
      {"lower-case bearer is not the Bearer scheme", true, {{"authorization", "bearer " + kAuthToken}}, 401, ""},
      {"wrong bearer with a valid session cookie", true,
       {{"Authorization", "Bearer wrong"}, {"Cookie", "brevant_session=" + session.cookie}}, 200, "session"},
      {"session cookie among others", true, {{"Cookie", "a=1; brevant_session=" + session.cookie + "; b=2"}}, 200,
       "session"},
      {"unknown session cookie", true, {{"Cookie", "brevant_session=forged"}}, 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestService& service = c.token_configured ? with_token : without_token;
    HttpAnswer answer = http_get(service.port(), "/api/v2/test/whoami", c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    // The mode is compared only on success, since a refused request never reaches the route that
    // reports it.
    if (c.status == 200) {
      EXPECT_EQ(mode_of(answer), c.mode);
    }
    if (c.status == 401) {
      EXPECT_EQ(code_of(answer), "auth.unauthorized");
      // Keeps a cache from storing the refusal and replaying it after the client has logged in.
      EXPECT_EQ(answer.header("cache-control"), "no-store");
    }
  }
}

TEST(AuthMatrix, WritesNeedTheCsrfTokenOnlyInSessionMode) {
  TestService with_token({.token = kAuthToken, .extra_routes = whoami_routes});
  TestService without_token({.extra_routes = whoami_routes});
  const Session session = login_with_token(with_token.port());
  const std::string cookie = "brevant_session=" + session.cookie;
  struct Case {
    const char* name;
    TestService* service;
    Headers headers;
    int status;
    const char* code;
  };
  // The wrong value is the right one with an "x" in front, so a check that merely looked for the
  // token inside the header would be caught. Token and loopback requests carry no session cookie
  // and need no CSRF token.
  const Case cases[] = {
      {"session without CSRF", &with_token, {{"Cookie", cookie}}, 403, "auth.csrfInvalid"},
      {"session with a wrong CSRF", &with_token, {{"Cookie", cookie}, {"x-csrf-token", "x" + session.csrf}}, 403,
       "auth.csrfInvalid"},
      {"session with its CSRF", &with_token, {{"Cookie", cookie}, {"X-CSRF-Token", session.csrf}}, 200, ""},
      {"token mode needs none", &with_token, {{"X-Brevant-Token", kAuthToken}}, 200, ""},
      {"loopback needs none", &without_token, {}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpCall call;
    call.method = "POST";
    call.target = "/api/v2/test/write";
    call.headers = c.headers;
    HttpAnswer answer = http_call(c.service->port(), call);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    // An empty code marks a row that succeeds, where there is no error to compare.
    if (*c.code) {
      EXPECT_EQ(code_of(answer), c.code);
    }
  }
}

TEST(AuthMatrix, IpV4MappedLoopbackIsNotTrusted) {
  // A dual-stack wildcard socket sees an IPv4 client as ::ffff:127.0.0.1.
  TestService service({.bind_host = "::", .listen_host = "::", .extra_routes = whoami_routes});
  HttpAnswer v4 = http_get(service.port(), "/api/v2/test/whoami");
  // Status 0 means that no answer came back, which is taken as a machine without such a socket and
  // not as a failure.
  if (v4.status == 0) GTEST_SKIP() << "no dual-stack socket on this machine";
  // No token is configured, so a plain loopback client would be let in; the mapped form of the
  // address is not counted as loopback.
  EXPECT_EQ(v4.status, 401) << v4.raw;
  HttpCall call;
  call.target = "/api/v2/test/whoami";
  HttpAnswer v6 = http_call(service.port(), call, "::1");
  // A machine without IPv6 loopback gives no answer here, and only this half of the test is passed
  // over.
  if (v6.status != 0) {
    EXPECT_EQ(v6.status, 200) << v6.raw;
    EXPECT_EQ(mode_of(v6), "loopback");
  }
}

TEST(Login, EleventhAttemptIsRefusedEvenWithAValidCredentialUntilTheWindowPasses) {
  // Atomic because the service may read the clock from other threads while the test moves it. The
  // lambda shares ownership, so the value lives as long as the clock does.
  auto now = std::make_shared<std::atomic<double>>(1000.0);
  TestService service({.token = kAuthToken, .monotonic_clock = [now] { return now->load(); }});
  // The failures fall at 1000, 1001 and so on up to 1009, which fills the limit of ten.
  for (int i = 0; i < 10; ++i) {
    HttpAnswer answer = login(service.port(), Json{{"api_token", "wrong"}});
    ASSERT_EQ(answer.status, 401) << answer.raw;
    EXPECT_EQ(code_of(answer), "auth.loginInvalid");
    now->store(now->load() + 1.0);
  }
  // Even the right token gets 429, so the limit is applied whatever the credential is worth.
  HttpAnswer blocked = login(service.port(), Json{{"api_token", kAuthToken}});
  EXPECT_EQ(blocked.status, 429) << blocked.raw;
  EXPECT_EQ(code_of(blocked), "auth.tooManyAttempts");
  EXPECT_TRUE(blocked.header("set-cookie").empty());

  // The block lifts 60 s after the oldest of the ten failures.
  now->store(1000.0 + 59.5);
  EXPECT_EQ(login(service.port(), Json{{"api_token", kAuthToken}}).status, 429);
  // At exactly 60 s the failure from 1000 no longer counts, and the nine that remain are below the
  // limit.
  now->store(1000.0 + 60.0);
  HttpAnswer admitted = login(service.port(), Json{{"api_token", kAuthToken}});
  EXPECT_EQ(admitted.status, 200) << admitted.raw;
  // A success clears the count: one more failure does not block.
  EXPECT_EQ(login(service.port(), Json{{"api_token", "wrong"}}).status, 401);
  // The failures from 1001 to 1009 are still inside the window. Had the success not cleared them,
  // the failure just above would have made ten again and this login would get 429.
  EXPECT_EQ(login(service.port(), Json{{"api_token", kAuthToken}}).status, 200);
}

TEST(Login, BootstrapTokenAdmitsOneLogin) {
  TestService service({.token = kAuthToken, .bootstrap_token = std::string("boot-strap-token")});
  HttpAnswer first = login(service.port(), Json{{"bootstrap_token", "boot-strap-token"}});
  ASSERT_EQ(first.status, 200) << first.raw;
  const std::string set_cookie = first.header("set-cookie");
  // Compares the whole header, so a lost attribute is noticed. 43200 seconds are 12 hours.
  EXPECT_EQ(set_cookie, "brevant_session=" + session_cookie_of(first) + "; Max-Age=43200; HttpOnly; SameSite=Strict; Path=/");
  HttpAnswer second = login(service.port(), Json{{"bootstrap_token", "boot-strap-token"}});
  // A spent bootstrap token gets the same answer as a wrong one.
  EXPECT_EQ(second.status, 401) << second.raw;
  EXPECT_EQ(code_of(second), "auth.loginInvalid");
  // The session of the first login works.
  HttpAnswer me = http_get(service.port(), "/api/v1/session", {{"Cookie", "brevant_session=" + session_cookie_of(first)}});
  EXPECT_EQ(me.status, 200);
  auto body = json::parse(me.body);
  ASSERT_TRUE(body);
  // Asking for the session returns the CSRF token issued at login, so a client that kept only its
  // cookie can obtain it again.
  EXPECT_EQ((*body)["csrf_token"], json::parse(first.body).value()["csrf_token"]);
}

TEST(Login, ConcurrentLoginsWithOneBootstrapTokenGiveOneSession) {
  TestService service({.token = kAuthToken, .bootstrap_token = std::string("one-time-bootstrap")});
  std::atomic<int> admitted{0};
  std::atomic<int> refused{0};
  std::vector<std::jthread> clients;
  for (int i = 0; i < 40; ++i) {
    clients.emplace_back([&] {
      const int status = login(service.port(), Json{{"bootstrap_token", "one-time-bootstrap"}}).status;
      if (status == 200) ++admitted;
      // Both statuses are right for a loser: all clients share one address, so after ten failures
      // the limiter starts answering 429 in place of 401.
      if (status == 401 || status == 429) ++refused;
    });
  }
  // Destroying a jthread joins it, so the counters are final only after this line.
  clients.clear();
  EXPECT_EQ(admitted.load(), 1);
  // One admitted and 39 refused account for all 40 clients, which rules out any other status and
  // any lost connection.
  EXPECT_EQ(refused.load(), 39);
  EXPECT_EQ(service.app().sessions().size(), 1u);
}

TEST(SessionStore, ExpiresAndEvictsSoTheStoreStaysBounded) {
  double now = 1000.0;
  // The store reads the time through this lambda, so changing the local variable ages every
  // session at once.
  api::SessionStore store(std::string("boot"), [&] { return now; });
  const std::string first = store.issue().first;
  const std::size_t cap = api::SessionStore::MAX_SESSIONS;
  std::string last;
  // With the first session this issues cap + 6 in all, so the six oldest must go. The clock stands
  // still meanwhile, so eviction cannot depend on a session having expired.
  for (std::size_t i = 0; i < cap + 5; ++i) last = store.issue().first;
  EXPECT_EQ(store.size(), cap);
  EXPECT_FALSE(store.find(first));  // the oldest made room
  EXPECT_TRUE(store.find(last));
  store.revoke(last);
  EXPECT_FALSE(store.find(last));
  EXPECT_EQ(store.size(), cap - 1);
  // A session is gone once exactly its full lifetime has passed, and the size no longer counts it.
  now += api::SESSION_TTL_SECONDS;
  EXPECT_EQ(store.size(), 0u);
  // The bootstrap token is spent by its first use only.
  EXPECT_FALSE(store.consume_bootstrap(""));
  // A wrong or empty guess does not use the token up; the right one still works afterwards, once.
  EXPECT_FALSE(store.consume_bootstrap("other"));
  EXPECT_TRUE(store.consume_bootstrap("boot"));
  EXPECT_FALSE(store.consume_bootstrap("boot"));
}

TEST(LoginRateLimiter, ForgetsAddressesWhoseFailuresAgedOut) {
  double now = 50.0;
  api::LoginRateLimiter limiter([&] { return now; });
  for (int i = 0; i < 1000; ++i) limiter.record_failure("10.0.0." + std::to_string(i));
  EXPECT_EQ(limiter.size(), 1000u);
  now += api::SESSION_LOGIN_WINDOW_SECONDS;
  // Recording a new failure also drops the addresses whose window has passed, which leaves just
  // this one. Without that, the table would grow with every address ever seen.
  limiter.record_failure("10.1.0.1");
  EXPECT_EQ(limiter.size(), 1u);
  EXPECT_FALSE(limiter.blocked("10.1.0.1"));
}

TEST(Login, BodyIsValidatedAndLoopbackLoginNeedsNoCredential) {
  TestService service;
  // With no token configured the loopback client is admitted already, so an empty object is enough
  // to open a session.
  HttpAnswer loopback = login(service.port(), Json::object());
  EXPECT_EQ(loopback.status, 200) << loopback.raw;
  // The type is checked even where no credential is needed: a number in place of the token is a
  // validation error, not a failed login.
  HttpAnswer bad = login(service.port(), Json{{"api_token", 5}});
  EXPECT_EQ(bad.status, 422) << bad.raw;
  auto body = json::parse(bad.body);
  ASSERT_TRUE(body && (*body)["detail"].is_array());
  EXPECT_EQ((*body)["detail"][0]["loc"], Json::array({"body", "api_token"}));
}

TEST(Session, LogoutNeedsCsrfAndRevokes) {
  TestService service({.token = kAuthToken});
  const Session session = login_with_token(service.port());
  const std::string cookie = "brevant_session=" + session.cookie;
  HttpCall call;
  call.method = "DELETE";
  call.target = "/api/v1/session";
  call.headers = {{"Cookie", cookie}};
  HttpAnswer refused = http_call(service.port(), call);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(code_of(refused), "auth.csrfInvalid");
  // The refused logout must leave the session usable.
  EXPECT_EQ(http_get(service.port(), "/api/v1/session", {{"Cookie", cookie}}).status, 200);

  // Adds the token to the same call, so the CSRF header is the only difference between the refusal
  // and the success.
  call.headers.emplace_back("x-csrf-token", session.csrf);
  HttpAnswer done = http_call(service.port(), call);
  EXPECT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.body, R"({"ok":true})");
  // An empty value with Max-Age=0 makes the browser drop its cookie.
  EXPECT_EQ(done.header("set-cookie").rfind("brevant_session=; Max-Age=0;", 0), 0u);
  // Sends the old cookie again: the session has to be gone on the server too, not just in the
  // browser.
  EXPECT_EQ(http_get(service.port(), "/api/v1/session", {{"Cookie", cookie}}).status, 401);
  // Token mode has no CSRF token to show.
  HttpAnswer token_mode = http_get(service.port(), "/api/v1/session", {{"X-Brevant-Token", kAuthToken}});
  EXPECT_EQ(token_mode.body, R"({"authenticated":true,"csrf_token":null})");
}

TEST(LoopbackTrust, RequestsThatLookCrossSiteAreRefusedForEveryMethod) {
  TestService service({.extra_routes = whoami_routes});
  // The port is known only once the service runs, and it is part of the origin, so the matching
  // rows are built from it.
  const std::string own = "http://127.0.0.1:" + std::to_string(service.port());
  struct Case {
    const char* name;
    Headers headers;
    int status;
  };
  // The same host on another port is a different origin and is refused, while a Referer may carry
  // any path below the own origin.
  const Case cases[] = {
      {"Sec-Fetch-Site cross-site", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"foreign Origin", {{"Origin", "http://evil.example"}}, 403},
      {"foreign Referer", {{"Referer", "http://evil.example/page?x=1"}}, 403},
      {"Referer of another port", {{"Referer", "http://127.0.0.1:1/app/"}}, 403},
      {"own Referer", {{"Referer", own + "/app/#/inbox"}}, 200},
      {"own Origin", {{"Origin", own}}, 200},
      {"same-origin fetch", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"typed address", {{"Sec-Fetch-Site", "none"}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer answer = http_get(service.port(), "/api/v2/test/whoami", c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    // Only refusals carry this code; the accepted rows are judged by status alone.
    if (c.status == 403) {
      EXPECT_EQ(code_of(answer), "security.originNotAllowed");
    }
  }
  // The probe still answers, without claiming the page is authenticated.
  HttpAnswer bootstrap = http_get(service.port(), "/api/v1/bootstrap", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(bootstrap.status, 200);
  EXPECT_FALSE(json::parse(bootstrap.body).value()["authenticated"].get<bool>());
  // A token holder is not affected.
  TestService with_token({.token = kAuthToken, .extra_routes = whoami_routes});
  // The header that got 403 above passes here because the request proves itself with the token and
  // does not rely on coming from loopback.
  EXPECT_EQ(http_get(with_token.port(), "/api/v2/test/whoami",
                     {{"Sec-Fetch-Site", "cross-site"}, {"X-Brevant-Token", kAuthToken}})
                .status,
            200);
}

TEST(Confirmation, TokenModeNeedsTheSettingThenEveryModeTheExactPhrase) {
  TestService service({.token = kAuthToken});
  struct Case {
    const char* name;
    const char* mode;
    bool allow;
    const char* header;  // null: absent
    int status;          // 0: passes
    const char* code;
  };
  const Case cases[] = {
      {"token mode, setting off, right phrase", "token", false, "send_v2_draft:7", 403, "auth.dangerousDisabled"},
      {"token mode, setting on, wrong phrase", "token", true, "send_v2_draft:8", 409, "security.confirmRequired"},
      {"token mode, setting on, right phrase", "token", true, "send_v2_draft:7", 0, ""},
      {"session mode needs only the phrase", "session", false, "send_v2_draft:7", 0, ""},
      {"loopback without the header", "loopback", false, nullptr, 409, "security.confirmRequired"},
      {"a prefix of the phrase is not the phrase", "loopback", false, "send_v2_draft:", 409, "security.confirmRequired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes the settings of the running service for this row; each row sets its own value, so
    // none inherits it from the one before.
    service.settings().api.allow_dangerous_tools = c.allow;
    Request request;
    request.app = &service.app();
    // The mode is placed in the request directly, so the guard is tested without a login or a
    // network call.
    request.set_auth(std::make_shared<const api::AuthContext>(api::AuthContext{c.mode, std::nullopt}));
    if (c.header) request.headers.emplace("x-brevant-confirm", c.header);
    try {
      api::require_confirmation(request, "send_v2_draft:7");
      // Reached only when the guard lets the request through, which is right just for rows with
      // status 0. A refusal skips this line and is compared in the handler below.
      EXPECT_EQ(c.status, 0);
    } catch (const api::HttpError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.detail()["code"], c.code);
    }
  }
}

TEST(Hosts, NormalisationLoopbackAndTrustedLists) {
  // Blanks and brackets go, and the long IPv6 form is shortened, so different spellings of one
  // host compare equal.
  EXPECT_EQ(api::normalize_host(" [0:0:0:0:0:0:0:1] "), "::1");
  EXPECT_EQ(api::normalize_host("LocalHost."), "localhost");
  // The zone after the percent sign names a local interface and is not part of the host.
  EXPECT_EQ(api::normalize_host("fe80::1%eth0"), "fe80::1");
  EXPECT_EQ(api::normalize_host(""), "");
  EXPECT_TRUE(api::is_loopback_host("::1%lo"));
  for (const char* host : {"127.0.0.2", "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1", "LOCALHOST", ""}) {
    EXPECT_FALSE(api::is_loopback_host(host)) << host;
  }
  // A wildcard bind can be reached under names the service cannot know, so its list accepts any
  // host.
  EXPECT_EQ(api::trusted_hosts_for("0.0.0.0"), std::vector<std::string>{"*"});
  EXPECT_EQ(api::trusted_hosts_for("[::]"), std::vector<std::string>{"*"});
  // A fixed address is listed next to the loopback names, in sorted order.
  EXPECT_EQ(api::trusted_hosts_for("192.168.1.5"),
            (std::vector<std::string>{"127.0.0.1", "192.168.1.5", "::1", "localhost"}));
  const auto list = api::trusted_hosts_for("127.0.0.1");
  // The port is left out of the comparison, also after a bracketed IPv6 address.
  EXPECT_TRUE(api::host_trusted(list, "localhost:8765"));
  EXPECT_TRUE(api::host_trusted(list, "[::1]:8765"));
  EXPECT_FALSE(api::host_trusted(list, "evil.example:8765"));
  EXPECT_FALSE(api::host_trusted(list, ""));
}

TEST(Origins, MalformedOrForeignValuesAreNoOrigin) {
  struct Case {
    const char* value;
    bool valid;
  };
  // An origin is scheme, host and port. A lone trailing slash is tolerated, but a longer path, a
  // query, a fragment or user data is not, and 99999 is above the highest port, 65535.
  const Case cases[] = {
      {"http://127.0.0.1:8765", true}, {"https://example.com", true},   {"http://example.com/", true},
      {"null", false},                 {"file://x", false},             {"http://u:p@example.com", false},
      {"http://example.com/path", false}, {"http://example.com?q", false}, {"http://example.com#f", false},
      {"http://example.com:99999", false}, {"http://example.com:x", false}, {"http://", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api::parse_origin(c.value).has_value(), c.valid) << c.value;
  }
  EXPECT_EQ(api::parse_origin("HTTP://Example.COM")->port, 80);
  EXPECT_EQ(api::parse_origin("https://example.com")->port, 443);
}

}  // namespace
}  // namespace brevant::test
