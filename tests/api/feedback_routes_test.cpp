// The feedback route over HTTP against a loopback stand-in of the maker's
// feedback service: what the service receives, how its answers come back,
// and the refusals when it is not configured, down, redirecting or too big.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "utils/json.h"
#include "vallor_sdk/vallor_client.h"

namespace brevant::test {
namespace {

using json::Json;

// The maker's service: each POST /v1/feedback is recorded and answered with
// the status, body and headers the test last set.
class FeedbackService {
 public:
  // The server has bound its port and is running before the constructor returns, so a test can use
  // url() at once. Requests are handled on httplib's own threads while the test thread calls
  // answer() and received(), hence the lock around everything the handler touches.
  FeedbackService() {
    server_.Post("/v1/feedback", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      received_.push_back(req.body);
      res.status = status_;
      for (const auto& [k, v] : headers_) res.set_header(k, v);
      res.set_content(body_, "application/json");
    });
    // Binding comes before the thread starts, so port_ is set once and url() may read it without
    // the lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // stop() makes listen_after_bind() return. Joining first would wait forever, and destroying the
  // thread unjoined would terminate the process.
  ~FeedbackService() {
    server_.stop();
    thread_.join();
  }
  // Replaces status, body and headers together and holds for every later request until the next
  // call. Leaving out the headers clears those of an earlier answer.
  void answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    headers_ = std::move(headers);
  }
  // Hands out a copy taken under the lock, so a test can walk it while a handler may still append.
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = R"({"id": "fb-1"})";
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::string> received_;
};

// The zeroed sin_port asks the kernel for a free port, and getsockname() reads back which one it
// chose, in network byte order.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// upstream_ is declared before service_ and so is destroyed after it: the service under test goes
// down while its upstream still exists. Tests change settings() between requests and expect the
// next request to follow the new value.
class FeedbackRoute : public ::testing::Test {
 protected:
  void SetUp() override { service_.settings().feedback_url = upstream_.url() + "/"; }
  HttpAnswer post(const Json& body) { return api_call(service_.port(), "POST", "/feedback", body.dump()); }
  // A body that does not parse becomes a null Json, so the comparison that follows fails as an
  // ordinary expectation.
  static Json body_of(const HttpAnswer& a) { return json::parse(a.body).value_or(Json()); }
  // For refusals whose `detail` is an object with a code. Each must also forbid caching.
  static void expect_error(const HttpAnswer& a, int status, const std::string& code) {
    EXPECT_EQ(a.status, status) << a.body;
    EXPECT_EQ(body_of(a)["detail"]["code"], code) << a.body;
    EXPECT_EQ(a.header("cache-control"), "no-store");
  }

  FeedbackService upstream_;
  TestService service_;
};

TEST_F(FeedbackRoute, TheServiceReceivesExactlyTheFiveTrimmedTexts) {
  // The comparison below is on the whole object, so a passed-on archive_root would fail it.
  // app_version and platform are not in the request; they are added on the way to the upstream.
  auto a = post({{"message", "  导出很慢 \n"}, {"contact", " me@example.com "}, {"locale", "zh-CN"},
                 {"archive_root", "/secret"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(body_of(a), (Json{{"received", true}, {"id", "fb-1"}}));
  const auto received = upstream_.received();
  ASSERT_EQ(received.size(), 1u);  // the trailing "/" of the base URL made no "//v1"
  EXPECT_EQ(json::parse(received[0]).value_or(Json()),
            (Json{{"message", "导出很慢"}, {"contact", "me@example.com"}, {"app_version", "0.4.0"},
                  {"platform", "linux"}, {"locale", "zh-CN"}}));

  // An accepted answer need not carry an id; the caller then gets a null one.
  upstream_.answer(200, R"({"ok": true})");
  // Three blanks pass the length check and are trimmed only afterwards, so the upstream receives
  // an empty message.
  EXPECT_EQ(body_of(post({{"message", "   "}})), (Json{{"received", true}, {"id", nullptr}}));
  EXPECT_EQ(json::parse(upstream_.received().back()).value()["message"], "");
}

TEST_F(FeedbackRoute, LengthsAreCheckedAsSent) {
  EXPECT_EQ(post({{"message", std::string(4000, 'm')}}).status, 200);
  // Each body is just past a limit: 4000 for the message, 200 for the contact, 16 for the locale,
  // or has no message text. The last one would trim to 3999 characters, but counts 3999 + 2 = 4001
  // as sent and is refused.
  for (const Json& body : {Json{{"message", std::string(4001, 'm')}}, Json{{"message", ""}}, Json::object(),
                           Json{{"message", "x"}, {"contact", std::string(201, 'c')}},
                           Json{{"message", "x"}, {"locale", std::string(17, 'l')}},
                           Json{{"message", std::string(3999, 'm') + "  "}}}) {
    auto a = post(body);
    EXPECT_EQ(a.status, 422) << body.dump().substr(0, 80);
    // Validation errors carry a list in `detail`, not an object with a code, so expect_error does
    // not fit here.
    EXPECT_TRUE(body_of(a)["detail"].is_array());
  }
  // Only the 4000-character message got through; the refused ones never reached the upstream.
  EXPECT_EQ(upstream_.received().size(), 1u);
}

TEST_F(FeedbackRoute, NotConfiguredAndUnreachable) {
  for (const char* url : {"", "  \t"}) {
    service_.settings().feedback_url = url;
    expect_error(post({{"message", "hi"}}), 503, "feedback.serverNotConfigured");
  }
  // A port nothing listens on: bound, then closed.
  const int port = closed_port();
  service_.settings().feedback_url = "http://127.0.0.1:" + std::to_string(port);
  expect_error(post({{"message", "hi"}}), 502, "feedback.failed");
  // An unsupported scheme counts as a failed delivery, 502, and not as a missing configuration,
  // 503.
  service_.settings().feedback_url = "ftp://127.0.0.1/";
  expect_error(post({{"message", "hi"}}), 502, "feedback.failed");
  EXPECT_TRUE(upstream_.received().empty());
}

// The page leaves out what cannot work here; the bootstrap says which.
TEST_F(FeedbackRoute, TheBootstrapSaysWhetherFeedbackAndUpdatesAreConfigured) {
  // Fetches the bootstrap anew on each call, so every expectation sees the settings as they are at
  // that moment.
  auto features = [&] { return json::parse(http_get(service_.port(), "/api/v1/bootstrap").body).value()["features"]; };
  EXPECT_EQ(features()["feedback_configured"], true);
  EXPECT_EQ(features()["updates_configured"], false);
  service_.settings().feedback_url = "  \t";
  EXPECT_EQ(features()["feedback_configured"], false);
  service_.settings().update.manifest_url = "http://127.0.0.1:1/manifest.json";
  EXPECT_EQ(features()["updates_configured"], false) << "a manifest without its key checks nothing";
  service_.settings().update.public_key_pem = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----";
  EXPECT_EQ(features()["updates_configured"], true);
}

TEST_F(FeedbackRoute, UpstreamAnswersAreRelayedOrRefused) {
  // Both error shapes give the same relayed error.
  for (const char* body : {R"({"detail": {"code": "rate.limited", "message": "请稍后再试"}})",
                           R"({"code": "rate.limited", "message": "请稍后再试"})"}) {
    upstream_.answer(429, body);
    auto a = post({{"message", "hi"}});
    expect_error(a, 429, "rate.limited");
    EXPECT_EQ(body_of(a)["detail"]["message"], "请稍后再试");
  }
  // An error without a JSON body keeps its status but gets the generic code, with the status
  // number in the message.
  upstream_.answer(500, "<html>oops</html>");
  auto generic = post({{"message", "hi"}});
  expect_error(generic, 500, "feedback.failed");
  EXPECT_NE(body_of(generic)["detail"]["message"].get<std::string>().find("500"), std::string::npos);

  struct Case {
    int status;
    std::string body;
  };
  // All of these become 502 whatever the upstream's status. A 401 or 403 is not relayed even with
  // a well-formed code, and a 200 counts only if its body is a JSON object within the size cap.
  const std::vector<Case> refused = {
      {302, R"({"id": "looks-accepted"})"},                      // a redirect is no acceptance
      {401, R"({"detail": {"code": "auth.bad", "message": "x"}})"},  // not the caller's own login
      {403, R"({"code": "forbidden", "message": "x"})"},
      {200, "not json"},
      {200, "[1, 2]"},
      {200, R"({"id": ")" + std::string(3 * 1024 * 1024, 'x') + R"("})"},  // past the 2 MiB cap
  };
  for (const auto& c : refused) {
    upstream_.answer(c.status, c.body, c.status == 302 ? std::vector<std::pair<std::string, std::string>>{
                                                             {"Location", upstream_.url() + "/elsewhere"}}
                                                       : std::vector<std::pair<std::string, std::string>>{});
    SCOPED_TRACE(c.status);
    expect_error(post({{"message", "hi"}}), 502, "feedback.failed");
  }
}

// The client alone, over a transport of the test's own.
struct ScriptedTransport : vallor_sdk::ServiceTransport {
  vallor_sdk::ServiceAnswer answer;
  std::vector<vallor_sdk::ServiceRequest> seen;
  // Nothing goes over the network: the request is recorded for inspection and the preset answer
  // returned, the same one until a test replaces it.
  vallor_sdk::ServiceAnswer send(const vallor_sdk::ServiceRequest& request) override {
    seen.push_back(request);
    return answer;
  }
};

TEST(VallorClient, NormalisesTheBaseAndMapsStatuses) {
  auto transport = std::make_shared<ScriptedTransport>();
  vallor_sdk::VallorClient a("http://svc.example//", 10, transport), b("http://svc.example", 10, transport);
  EXPECT_EQ(a.base_url(), b.base_url());
  // An empty 204 is a valid outcome for request(), which returns no value, but feedback() needs an
  // object and throws. Status 0 marks an error that is not an HTTP error status.
  transport->answer = {.status = 204};
  EXPECT_FALSE(a.request("GET", "/v1/ping", std::nullopt, {{"q", "a b&c"}}).has_value());
  // The "&" inside the value must be escaped, or it would start a second parameter.
  EXPECT_EQ(transport->seen.back().url, "http://svc.example/v1/ping?q=a%20b%26c");
  try {
    a.feedback("hi");
    ADD_FAILURE() << "a 204 is no answer object";
  } catch (const vallor_sdk::VallorServiceError& e) {
    EXPECT_EQ(e.status_code(), 0);
  }
  // An oversized error answer still reports its own status, 413, and with no JSON to read the code
  // stays empty.
  transport->answer = {.status = 413, .body = "big", .too_large = true};
  try {
    a.feedback("hi");
    ADD_FAILURE();
  } catch (const vallor_sdk::VallorServiceError& e) {
    EXPECT_EQ(e.status_code(), 413);
    EXPECT_TRUE(e.code().empty());
  }
}

// A service that trickles its answer, a byte now and then, keeps the
// connection busy; the time-out still ends the request as a whole.
TEST(VallorClient, TheTimeOutBoundsTheWholeRequest) {
  httplib::Server server;
  server.Post("/v1/feedback", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
      // Forty blanks, then the object: a valid answer about six seconds on.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      // offset is the number of bytes written so far, so each of the first 40 calls adds one blank
      // and the 41st sends the object, after 41 × 150 ms = 6.15 s. Leading blanks are legal JSON,
      // so a client that waited would succeed.
      const std::string piece = offset < 40 ? std::string(" ") : std::string(R"({"id": "late"})");
      // The write fails once the client has hung up; returning false ends the answer early.
      if (!sink.write(piece.data(), piece.size())) return false;
      if (offset >= 40) sink.done();
      return true;
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  // The limit is one second while bytes arrive every 150 ms, so a time-out that restarted with
  // each read would never fire.
  vallor_sdk::VallorClient client("http://127.0.0.1:" + std::to_string(port), 1);
  try {
    const Json answer = client.feedback("hi");
    ADD_FAILURE() << "answered past the time-out: " << answer.dump();
  } catch (const vallor_sdk::VallorServiceError& e) {
    EXPECT_EQ(e.status_code(), 0);
    EXPECT_NE(std::string(e.what()).find("Timeout"), std::string::npos) << e.what();
  }
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace brevant::test
