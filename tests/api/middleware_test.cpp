// The security middleware and the frame around routes: origin and size
// checks before any body byte is read, the trusted-host filter, security and
// cache headers, the service routes, the web interface folder, path
// parameters of the wrong type, and header values that try to split the answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "api/http_client.h"
#include "utils/crypto.h"
#include "api/route_module.h"
#include "api/service_fixture.h"

namespace brevant::test {
namespace {

using api::Access;
using api::Json;
using api::Request;
using api::Response;

// Reads the error code from an answer whose "detail" is an object. A body that is not JSON, or a
// "detail" that is a list or plain text, gives "", so the caller's comparison fails without an
// exception.
std::string error_code_of(const HttpAnswer& answer) {
  auto body = json::parse(answer.body);
  if (!body || !body->is_object() || !(*body)["detail"].is_object()) return "";
  return (*body)["detail"]["code"].get<std::string>();
}

// Counts how often a handler got as far as reading a body. It is atomic because handlers and the
// test touch it from different threads.
struct Probe {
  std::atomic<int> body_reads{0};
};

// Builds the callback that adds the test routes to a service. The handlers that count hold a share
// of the probe, so it lives as long as either they or the test need it.
std::function<void(api::Router&)> probe_routes(std::shared_ptr<Probe> probe) {
  return [probe](api::Router& r) {
    r.post("/echo", Access::auth, [probe](Request& request) {
      // Counted before the body is touched, so a count of zero means the handler was not entered.
      probe->body_reads++;
      return api::json_response(Json{{"size", request.body().size()}});
    });
    r.get("/items/first", Access::auth, [](Request&) { return api::json_response(Json{{"item", "literal"}}); });
    // Overlaps with the literal route above: /items/first fits both patterns, and the parameter
    // takes integers only.
    r.get("/items/{item_id:int}", Access::auth, [](Request& request) {
      return api::json_response(Json{{"item", api::int_param(request, "item_id")}});
    });
    // Puts query values into headers unchecked on purpose, so that any cleaning must happen on the
    // way out of the service.
    r.get("/echo-header", Access::auth, [](Request& request) {
      Response response = api::json_response(Json{{"ok", true}});
      response.set_header("X-Echo", request.query_param("value").value_or(""));
      response.set_header("Content-Disposition", "attachment; filename=\"" + request.query_param("name").value_or("") + "\"");
      return response;
    });
    // Declared as an upload with a body limit of its own. The handler takes the body in pieces,
    // and returning true from the callback asks for the next one.
    r.upload("POST", "/uploads", Access::write, api::BodyLimit::attachment, [probe](Request& request) {
      std::size_t total = 0;
      request.read_body([&](const char*, std::size_t n) {
        total += n;
        return true;
      });
      // Raised only after the whole body has been taken in.
      probe->body_reads++;
      return api::json_response(Json{{"size", total}});
    });
  };
}

TEST(Middleware, BodiesNeedADeclaredLengthWithinTheRouteCap) {
  auto probe = std::make_shared<Probe>();
  // No token is set here, and the /echo calls below send none; the refusals are therefore about
  // the body's length alone.
  TestService service({.extra_routes = probe_routes(probe)});
  struct Case {
    const char* name;
    std::string raw_headers;  // after the request line and Host
    int status;
    const char* code;
  };
  // The standard cap is 1048576 bytes, so 1048577 is the smallest length that is too large. A
  // missing length and a chunked body both count as undeclared and get 411; a length that is not a
  // plain non-negative number gets 400.
  const Case cases[] = {
      {"no Content-Length", "", 411, "request.contentLengthRequired"},
      {"chunked", "Transfer-Encoding: chunked\r\n", 411, "request.contentLengthRequired"},
      {"not a number", "Content-Length: 12abc\r\n", 400, "request.contentLengthInvalid"},
      {"negative", "Content-Length: -5\r\n", 400, "request.contentLengthInvalid"},
      {"above the standard cap", "Content-Length: 1048577\r\n", 413, "request.tooLarge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written out by hand because the headers are missing or malformed on purpose. Nothing follows
    // the blank line, so the answer has to come from the headers alone.
    const std::string raw = "POST /api/v2/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) + "\r\n" +
                            c.raw_headers + "Connection: close\r\n\r\n";
    HttpAnswer answer = http_raw(service.port(), raw);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    EXPECT_EQ(error_code_of(answer), c.code);
    // The middleware's own refusals carry no security or cache headers.
    EXPECT_FALSE(answer.has("content-security-policy"));
    EXPECT_FALSE(answer.has("x-frame-options"));
    EXPECT_FALSE(answer.has("cache-control"));
  }
  // None of the five requests reached the handler.
  EXPECT_EQ(probe->body_reads.load(), 0);

  // This time a real body of 2 MiB goes with the request, and the client must still get the
  // refusal. The limit is given both as a parameter and in the text.
  HttpCall big;
  big.method = "POST";
  big.target = "/api/v2/echo";
  big.body = std::string(2 * 1048576, 'x');
  HttpAnswer too_large = http_call(service.port(), big);
  EXPECT_EQ(too_large.status, 413);
  auto body = json::parse(too_large.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["detail"]["params"]["limit"], 1048576);
  EXPECT_EQ((*body)["detail"]["message"], "请求体超过限制 (1048576 bytes)");

  // An empty body is not the same as an undeclared one: the first row above got 411, while this
  // request reaches the handler and reports size 0.
  HttpCall empty;
  empty.method = "POST";
  empty.target = "/api/v2/echo";
  HttpAnswer zero = http_call(service.port(), empty);
  EXPECT_EQ(zero.status, 200) << zero.raw;
  EXPECT_EQ(zero.body, R"({"size":0})");
}

// The open login route takes a login's body and no more: one past that is
// refused before a byte of it is read.
TEST(Middleware, TheLoginRouteTakesNoMoreThanALogin) {
  TestService service({.token = kToken});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port()) + "\r\n";
  // The declared length is exactly the standard cap, which other routes still accept, so a 413 can
  // only come from the login route's smaller limit. No body is sent.
  HttpAnswer large = http_raw(service.port(), "POST /api/v1/session HTTP/1.1\r\n" + host +
                                                  "Content-Type: application/json\r\nContent-Length: 1048576\r\n\r\n");
  EXPECT_EQ(large.status, 413) << large.raw;
  EXPECT_EQ(error_code_of(large), "request.tooLarge");
  EXPECT_EQ(json::parse(large.body).value()["detail"]["params"]["limit"], api::LOGIN_MAX_BODY_BYTES);
  // A login itself passes, with room for a long token.
  HttpCall login;
  login.method = "POST";
  login.target = "/api/v1/session";
  // A wrong token of 2000 characters gets 401 and not 413, which shows the body was read and
  // judged. The right token then logs in.
  login.body = Json{{"api_token", std::string(2000, 't')}}.dump();
  EXPECT_EQ(http_call(service.port(), login).status, 401);
  login.body = Json{{"api_token", kToken}}.dump();
  EXPECT_EQ(http_call(service.port(), login).status, 200);
}

TEST(Middleware, LargeLimitsBelongToTheUploadRouteOnly) {
  auto probe = std::make_shared<Probe>();
  TestService service({.token = "t0123456789012345678901234567890123", .extra_routes = probe_routes(probe)});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port()) + "\r\n";
  // Paths that merely contain an upload route's words get the standard cap,
  // and are refused on their declared length alone: no body is ever sent.
  for (const char* path : {"/api/v2/anything/cloud-attachments", "/x/cold-archive/import", "/api/v2/uploads/extra"}) {
    SCOPED_TRACE(path);
    // The time is taken because no body ever arrives: a server that waited for one would stall,
    // and the bound below would catch it.
    const auto started = std::chrono::steady_clock::now();
    // Declares 100 MiB, which is 100 times the standard cap. The third path lies one segment below
    // the real upload route, so a prefix match is not enough to get the larger limit.
    HttpAnswer answer = http_raw(service.port(), std::string("POST ") + path + " HTTP/1.1\r\n" + host +
                                                     "Content-Length: 104857600\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.status, 413) << answer.raw;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
  // The upload route takes a body past the standard cap, but not before its
  // guard has passed: unauthenticated, the body is never read.
  const std::string two_mib(2 * 1048576, 'y');
  // The length is within what the upload route accepts, so the refusal comes from the missing
  // token. The answer is 401 and not 413, and the handler has not run.
  HttpAnswer refused = http_raw(service.port(), "POST /api/v2/uploads HTTP/1.1\r\n" + host +
                                                    "Content-Length: " + std::to_string(two_mib.size()) +
                                                    "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(refused.status, 401) << refused.raw;
  EXPECT_EQ(probe->body_reads.load(), 0);
  // The same length with the token goes through: 2 * 1048576 = 2097152 bytes, twice the standard
  // cap, all counted by the handler.
  HttpCall upload;
  upload.method = "POST";
  upload.target = "/api/v2/uploads";
  upload.headers = {{"X-Brevant-Token", "t0123456789012345678901234567890123"}};
  upload.body = two_mib;
  HttpAnswer accepted = http_call(service.port(), upload);
  EXPECT_EQ(accepted.status, 200) << accepted.raw.substr(0, 400);
  EXPECT_EQ(accepted.body, R"({"size":2097152})");
}

TEST(Middleware, OriginCheckCoversNonSafeMethods) {
  auto probe = std::make_shared<Probe>();
  // With no token set, the Origin header is the only thing that differs between the cases.
  TestService service({.extra_routes = probe_routes(probe)});
  // An origin is scheme, host and port together, and the port is known only once the service runs.
  // The refused rows include one with only the port wrong and one with only the scheme wrong.
  const std::string own = "http://127.0.0.1:" + std::to_string(service.port());
  struct Case {
    const char* name;
    std::string origin;  // empty: no header
    int status;
  };
  const Case cases[] = {
      {"null origin", "null", 403},
      {"another port", "http://127.0.0.1:1", 403},
      {"https instead of http", "https://127.0.0.1:" + std::to_string(service.port()), 403},
      {"no Origin", "", 200},
      {"own origin", own, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpCall call;
    call.method = "POST";
    call.target = "/api/v2/echo";
    // An empty origin leaves the header out. Such a request is let through, unlike one that sends
    // the literal value "null".
    if (!c.origin.empty()) call.headers = {{"Origin", c.origin}};
    HttpAnswer answer = http_call(service.port(), call);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    if (c.status == 403) {
      // The whole body is compared, so the order of its keys and the empty params are fixed too.
      EXPECT_EQ(answer.body, R"({"detail":{"code":"security.originNotAllowed","message":"Origin not allowed","params":{}}})");
      EXPECT_FALSE(answer.has("content-security-policy"));
    }
  }
}

TEST(Middleware, TrustedHostFilterFollowsTheBindHost) {
  TestService local;
  HttpCall foreign;
  foreign.target = "/health";
  // Keeps the client from adding its own Host header, so the one set by the test is the only one
  // sent.
  foreign.add_host = false;
  foreign.headers = {{"Host", "evil.example:" + std::to_string(local.port())}};
  HttpAnswer refused = http_call(local.port(), foreign);
  EXPECT_EQ(refused.status, 400) << refused.raw;
  // This refusal is plain text, unlike the JSON errors elsewhere. It comes from inside the
  // middleware, so it still gets the security headers.
  EXPECT_EQ(refused.body, "Invalid host header");
  EXPECT_EQ(refused.header("x-frame-options"), "DENY");  // the middleware is the outer layer

  // The name localhost is accepted as well, here with the service's port.
  foreign.headers = {{"Host", "localhost:" + std::to_string(local.port())}};
  EXPECT_EQ(http_call(local.port(), foreign).status, 200);

  // Bound to all interfaces, the service accepts any such name: the kind of foreign host refused
  // above now gets 200.
  TestService wildcard({.bind_host = "0.0.0.0"});
  foreign.headers = {{"Host", "evil.example"}};
  EXPECT_EQ(http_call(wildcard.port(), foreign).status, 200);
}

TEST(Frame, ServiceRoutesAndErrorForms) {
  auto probe = std::make_shared<Probe>();
  TestService service({.token = "t0123456789012345678901234567890123", .extra_routes = probe_routes(probe)});
  const std::vector<std::pair<std::string, std::string>> auth = {{"X-Brevant-Token", "t0123456789012345678901234567890123"}};

  // Answers without a token and carries the full set of security headers, compared here as exact
  // text.
  HttpAnswer health = http_get(service.port(), "/health");
  EXPECT_EQ(health.body, R"({"ok":true,"version":"0.4.0"})");
  EXPECT_EQ(health.header("content-security-policy"),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; font-src 'self'; "
            "connect-src 'self'; frame-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'");
  EXPECT_EQ(health.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(health.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(health.header("permissions-policy"), "camera=(), microphone=(), geolocation=(), payment=(), usb=()");

  // The removed tool API still sits behind the guard: without a token the caller gets 401, and
  // only with one the notice that it is gone.
  EXPECT_EQ(http_get(service.port(), "/tools").status, 401);
  HttpAnswer tools = http_get(service.port(), "/tools", auth);
  EXPECT_EQ(tools.status, 404);
  EXPECT_EQ(tools.body, R"({"detail":"legacy tool API 已移除"})");
  EXPECT_EQ(tools.header("cache-control"), "no-store");

  // Literal segments win over a parameter; a bad parameter is 422, not 404.
  EXPECT_EQ(http_get(service.port(), "/api/v2/items/first", auth).body, R"({"item":"literal"})");
  EXPECT_EQ(http_get(service.port(), "/api/v2/items/42", auth).body, R"({"item":42})");
  // The path fits the route's shape but "abc" is not an integer. The error entry names where the
  // value stood, what was wrong and what was sent.
  HttpAnswer bad = http_get(service.port(), "/api/v2/items/abc", auth);
  EXPECT_EQ(bad.status, 422) << bad.raw;
  auto bad_body = json::parse(bad.body);
  ASSERT_TRUE(bad_body);
  EXPECT_EQ((*bad_body)["detail"][0]["loc"], Json::array({"path", "item_id"}));
  EXPECT_EQ((*bad_body)["detail"][0]["type"], "int_parsing");
  EXPECT_EQ((*bad_body)["detail"][0]["input"], "abc");
  // Unauthenticated, the guard answers first.
  EXPECT_EQ(http_get(service.port(), "/api/v2/items/abc").status, 401);

  // A path with no route gives "detail" as plain text, not as an object with a code.
  HttpAnswer missing = http_get(service.port(), "/api/v2/nothing-here", auth);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");
  // The path exists but not for this method, so the answer is 405 and not 404.
  HttpCall wrong_method;
  wrong_method.method = "DELETE";
  wrong_method.target = "/health";
  EXPECT_EQ(http_call(service.port(), wrong_method).status, 405);

  // Open to callers without a token, since it is where they learn that one is required and that
  // they are not logged in.
  HttpAnswer bootstrap = http_get(service.port(), "/api/v1/bootstrap");
  auto boot = json::parse(bootstrap.body);
  ASSERT_TRUE(boot) << bootstrap.raw;
  EXPECT_EQ((*boot)["app"], "brevant");
  EXPECT_EQ((*boot)["requires_token"], true);
  EXPECT_EQ((*boot)["authenticated"], false);
  EXPECT_EQ((*boot)["instance_id"].get<std::string>().size(), 64u);
  // A match at position 0 fixes the order of the first three keys, which a comparison of parsed
  // values would not.
  EXPECT_EQ(bootstrap.body.find(R"({"app":"brevant","version":"0.4.0","instance_id":)"), 0u);

  // Without a built web interface, / answers the notice and /app/ is not served.
  HttpAnswer root = http_get(service.port(), "/");
  EXPECT_EQ(root.status, 200);
  // Only this part of the notice is fixed; the rest of the text may change.
  EXPECT_NE(json::parse(root.body).value()["message"].get<std::string>().find("前端尚未构建"), std::string::npos);
  EXPECT_EQ(http_get(service.port(), "/app/").status, 404);
  EXPECT_EQ(http_get(service.port(), "/api/openapi.json").status, 200);
}

// An id past the 64-bit range names nothing: the route answers as for any
// other id that names nothing, in its own words (404 where it reads one).
TEST(Frame, IdsPastTheIntegerRangeAreTheRoutesOwnNotFound) {
  TestService service({.token = kToken});
  // The largest 64-bit value is 9223372036854775807, so the first row is one above it and the
  // second one below the smallest, -9223372036854775808. The rest have twenty digits. Deleting a
  // draft that is not there has its own answer, 409, and an oversized id must get the same.
  const struct {
    const char* method;
    const char* target;
    const char* missing;  // an id within the range that names nothing
    int status;
    const char* code;
  } cases[] = {
      {"GET", "/messages/9223372036854775808", "/messages/123456", 404, "message.notFound"},
      {"GET", "/messages/-9223372036854775809", "/messages/123456", 404, "message.notFound"},
      {"GET", "/messages/99999999999999999999/raw", "/messages/123456/raw", 404, "message.notFound"},
      {"GET", "/drafts/99999999999999999999", "/drafts/123456", 404, "draft.notFound"},
      {"DELETE", "/drafts/99999999999999999999", "/drafts/123456", 409, "draft.deleteFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Each row asks twice, with the oversized id and with an ordinary unknown one, and both
    // answers must agree in status and code.
    const HttpAnswer answer = api_call(service.port(), c.method, c.target, "", {.token = kToken});
    const HttpAnswer missing = api_call(service.port(), c.method, c.missing, "", {.token = kToken});
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(error_code_of(answer), c.code) << answer.body;
    EXPECT_EQ(missing.status, c.status) << missing.body;
    EXPECT_EQ(error_code_of(missing), c.code) << missing.body;
  }
}

TEST(Frame, HeaderValuesNeverSplitTheAnswer) {
  auto probe = std::make_shared<Probe>();
  TestService service({.extra_routes = probe_routes(probe)});
  // %0d%0a decodes to a line break. In "value" it tries to start a Set-Cookie header; in "name" it
  // comes twice, which would end the headers and make the rest look like a body.
  HttpAnswer answer = http_get(service.port(),
                               "/api/v2/echo-header?value=a%0d%0aSet-Cookie:%20evil%3d1&name=x%0d%0a%0d%0a<html>");
  ASSERT_EQ(answer.status, 200) << answer.raw;
  EXPECT_EQ(answer.raw.find("\r\nSet-Cookie"), std::string::npos) << answer.raw;
  // The carriage return and the line feed each became a space, hence the two spaces after "a". The
  // text survives, but inside the one header.
  EXPECT_EQ(answer.header("x-echo"), "a  Set-Cookie: evil=1");
  EXPECT_EQ(answer.body, R"({"ok":true})");
}

TEST(WebInterface, CachePoliciesAndFolderIndex) {
  // The file beside the web folder stays inside the test's own folder.
  TempDir folder;
  // The web folder is a subfolder, so that a real file can lie just outside it.
  const auto web = folder / "web";
  write_file(web / "index.html", "<!doctype html><title>brevant</title>");
  write_file(web / "assets" / "x.js", "console.log(1)");
  // This file exists, so a 404 for it below means the path was refused and not merely that nothing
  // was found.
  write_file(folder / "secret.txt", "no");
  TestService service({.static_dir = web});
  struct Case {
    const char* target;
    int status;
    const char* cache;
    const char* type;
  };
  // The pages must be checked again on each use, while files under assets may be kept for 31536000
  // seconds, which is 365 days. A missing asset gets no-store, so the long lifetime does not stick
  // to an error. The last two rows try to climb out of the folder, once plainly and once with the
  // dots encoded.
  const Case cases[] = {
      {"/app/", 200, "no-cache", "text/html; charset=utf-8"},
      {"/app/index.html", 200, "no-cache", "text/html; charset=utf-8"},
      {"/app/assets/x.js", 200, "public, max-age=31536000, immutable", "text/javascript; charset=utf-8"},
      {"/app/assets/missing.js", 404, "no-store", "application/json"},
      {"/app/../secret.txt", 404, "", "application/json"},
      {"/app/%2e%2e/secret.txt", 404, "", "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpAnswer answer = http_get(service.port(), c.target);
    EXPECT_EQ(answer.status, c.status) << answer.raw.substr(0, 300);
    // An empty entry means the cache header is not checked for that row.
    if (*c.cache) {
      EXPECT_EQ(answer.header("cache-control"), c.cache);
    }
    EXPECT_EQ(answer.header("content-type"), c.type);
  }
  EXPECT_NE(http_get(service.port(), "/app/").body.find("<title>brevant</title>"), std::string::npos);
  // With a web interface in place, / redirects to it and no longer answers the notice. The form
  // without the trailing slash is redirected too.
  HttpAnswer root = http_get(service.port(), "/");
  EXPECT_EQ(root.status, 307);
  EXPECT_EQ(root.header("location"), "/app/");
  EXPECT_EQ(http_get(service.port(), "/app").header("location"), "/app/");
}

// The page's document may run its own inline script (it asks for the first
// list page before the code has loaded): its hash, and only its, joins the
// policy; the document is still never framed.
TEST(WebInterface, TheDocumentsOwnInlineScriptIsAllowedByItsHash) {
  TempDir folder;
  const auto web = folder / "web";
  // The line breaks at both ends belong to the script. A policy hash covers the exact text between
  // the tags, so trimming them would give another hash and the browser would block the script.
  const std::string inline_script = "\n  window.early = fetch('/api/v2/messages');\n";
  // The second script is loaded by src and has no text of its own. 'self' already covers it, so it
  // adds no hash to the policy.
  write_file(web / "index.html", "<!doctype html><head><script>" + inline_script +
                                     "</script><script type=\"module\" src=\"/app/assets/x.js\"></script></head>");
  write_file(web / "assets" / "x.js", "console.log(1)");
  TestService service({.static_dir = web});
  // Worked out here from the script text, apart from the service, and compared with what the
  // service puts in its header.
  const auto digest = crypto::sha256(inline_script);
  // The policy form is base64 of the raw digest bytes, not of a hex string; the cast only lets
  // those bytes be passed as text.
  const std::string hash =
      "'sha256-" + crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) + "'";
  // Both addresses deliver the same document, so both must carry the hash.
  for (const char* target : {"/app/", "/app/index.html"}) {
    SCOPED_TRACE(target);
    HttpAnswer page = http_get(service.port(), target);
    ASSERT_EQ(page.status, 200);
    // The whole policy is compared, so a second hash or a loosened rule would fail the test as
    // well.
    EXPECT_EQ(page.header("content-security-policy"),
              "default-src 'self'; script-src 'self' " + hash +
                  "; style-src 'self'; img-src 'self' data: blob:; font-src 'self'; connect-src 'self'; frame-src 'self'; "
                  "object-src 'none'; base-uri 'none'; form-action 'self'");
    EXPECT_EQ(page.header("x-frame-options"), "DENY");
  }
  // The hash belongs to the document alone: the script file's answer goes without it but still
  // forbids framing.
  HttpAnswer asset = http_get(service.port(), "/app/assets/x.js");
  EXPECT_EQ(asset.header("content-security-policy").find("sha256"), std::string::npos);
  EXPECT_EQ(asset.header("x-frame-options"), "DENY");
}

}  // namespace
}  // namespace brevant::test
