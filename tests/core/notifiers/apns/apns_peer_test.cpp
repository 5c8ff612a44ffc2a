// The APNs channel through the real libcurl HTTP/2 client against a local
// stand-in that checks provider tokens and headers the way the service does.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/notifiers/apns_notifier.h"
#include "support/apns_server.h"
#include "support/temp_dir.h"
#include "utils/crypto.h"
#include "utils/error.h"

namespace brevant::notifiers {
namespace {

using namespace std::chrono_literals;

// Returns void because ASSERT_EQ leaves the function it stands in with a plain return. The path
// sits between single quotes in a shell command, so it must not contain one itself.
void make_key(const std::filesystem::path& path, const std::string& algorithm_options) {
  ASSERT_EQ(std::system(("/usr/bin/openssl genpkey " + algorithm_options + " -out '" + path.string() + "' 2>/dev/null")
                            .c_str()),
            0);
}

// Each token selects one scripted answer in SetUp. They differ in a single repeated letter, which
// makes a mixed-up order easy to see in a failure message.
const std::string kDelivered(64, 'a');
const std::string kGone(64, 'b');          // 410, reason in the body
const std::string kBadToken(64, 'c');      // 400 BadDeviceToken in a header
const std::string kOtherRefusal(64, 'd');  // 400 with a reason that is not about the device

// Starts a fresh key and a fresh server for each test, so the request lists checked below hold
// only what that test sent.
class ApnsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANT_REQUIRE_APNS_PEER();
    make_key(key_, "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    // The server gets the same key, key id, team id and topic as push_ below. A test that wants a
    // refusal therefore changes just one of them and leaves the rest matching.
    server_ = std::make_unique<test::ApnsServer>(test::ApnsServerOptions{
        .key_file = key_,
        .key_id = "KEY123",
        .team_id = "TEAM42",
        .topic = "app.brevant.companion",
        .answers = {{kDelivered, {200}},
                    {kGone, {410, "Unregistered"}},
                    {kBadToken, {400, "BadDeviceToken", true}},
                    {kOtherRefusal, {400, "BadExpirationDate"}}}});
    push_.apns_enabled = true;
    push_.apns_key_path = key_.string();
    push_.apns_key_id = "KEY123";
    push_.apns_team_id = "TEAM42";
    push_.apns_bundle_id = "app.brevant.companion";
    // Taken from the server object, so server_ has to be built before this line.
    push_.apns_endpoint = server_->endpoint();
  }

  // The server's certificate is accepted only through its own CA file. A client built without that
  // file fails the TLS check, which NoAnswerMarksNothing relies on.
  std::shared_ptr<ApnsHttpClient> trusting_client() const {
    return std::make_shared<CurlHttp2Client>(server_->ca_file().string());
  }

  // The Chinese text and the inner quotes make the body comparison cover unescaped UTF-8 and JSON
  // string escaping.
  static NotificationPayload payload() {
    return NotificationPayload{
        .title = "新邮件", .content = "你好 \"世界\"", .email_id = 42, .category = "工作", .account = "me@example.org"};
  }

  // Must stay declared before key_, whose initialiser uses it. Members are destroyed in reverse
  // order, so the server goes before the directory that holds its key.
  test::TempDir dir_;
  std::filesystem::path key_ = dir_ / "AuthKey.p8";
  config::PushConfig push_;
  std::unique_ptr<test::ApnsServer> server_;
};

TEST_F(ApnsPeer, OneDeliveredTwoDeadAndExactRequests) {
  ApnsNotifier apns(push_, trusting_client());
  ApnsDelivery d = apns.deliver_to(payload(), {kDelivered, kGone, kBadToken, kOtherRefusal});
  EXPECT_EQ(d.delivered, 1);
  // A 410 and a 400 with BadDeviceToken both mark the device dead, wherever the reason is carried.
  // kOtherRefusal also gets a 400 but appears in neither result.
  EXPECT_EQ(d.dead_tokens, (std::vector<std::string>{kGone, kBadToken}));

  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 4u) << server_->log();
  // Compared as exact text, so member order and the space after each colon and comma count too.
  const std::string body =
      R"({"aps": {"alert": {"title": "新邮件", "body": "你好 \"世界\""}, "sound": "default", "thread-id": "工作"}, )"
      R"("artifactId": 42, "account": "me@example.org"})";
  const std::vector<std::string> order = {kDelivered, kGone, kBadToken, kOtherRefusal};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = seen[i];
    EXPECT_EQ(r.token, order[i]);
    EXPECT_EQ(r.headers.at(":method"), "POST");
    EXPECT_EQ(r.headers.at(":path"), "/3/device/" + order[i]);
    EXPECT_EQ(r.headers.at("apns-topic"), "app.brevant.companion");
    EXPECT_EQ(r.headers.at("apns-push-type"), "alert");
    EXPECT_EQ(r.headers.at("apns-priority"), "10");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.jwt_header, R"({"alg":"ES256","kid":"KEY123"})");
    EXPECT_TRUE(r.signature_ok);
    EXPECT_EQ(r.body, body);
  }
  // One provider token serves the whole delivery.
  EXPECT_EQ(seen[0].headers.at("authorization"), seen[3].headers.at("authorization"));
}

TEST_F(ApnsPeer, ProviderTokenReusedForHalfAnHourThenRenewed) {
  // A clock moved by hand makes the token's age exact: 10 minutes is within the reuse period, 10 +
  // 21 = 31 minutes is past it, and 31 * 60 = 1860 seconds gives the second iat.
  ManualClock clock(from_unix_seconds(1'700'000'000));
  ApnsNotifier apns(push_, trusting_client(), &clock);
  EXPECT_EQ(apns.deliver_to(payload(), {kDelivered}).delivered, 1);
  clock.advance(10min);
  EXPECT_EQ(apns.deliver_to(payload(), {kDelivered}).delivered, 1);
  clock.advance(21min);
  EXPECT_EQ(apns.deliver_to(payload(), {kDelivered}).delivered, 1);

  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 3u) << server_->log();
  EXPECT_EQ(seen[0].jwt_claims, R"({"iss":"TEAM42","iat":1700000000})");
  EXPECT_EQ(seen[1].headers.at("authorization"), seen[0].headers.at("authorization"));
  EXPECT_NE(seen[2].headers.at("authorization"), seen[0].headers.at("authorization"));
  EXPECT_EQ(seen[2].jwt_claims, R"({"iss":"TEAM42","iat":1700001860})");
  for (const auto& r : seen) EXPECT_TRUE(r.signature_ok);
}

TEST_F(ApnsPeer, KeysTheServiceCannotUse) {
  // Not P-256 at all: refused before anything is sent.
  const auto rsa = dir_ / "rsa.pem";
  make_key(rsa, "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
  // Works on a copy, so push_ keeps the key the server knows.
  config::PushConfig push = push_;
  push.apns_key_path = rsa.string();
  ApnsNotifier refused(push, trusting_client());
  // The same bad key is reported in two ways: test_connection returns false, while deliver_to
  // throws.
  EXPECT_FALSE(refused.test_connection());
  try {
    refused.deliver_to(payload(), {kDelivered});
    FAIL() << "a non-P-256 key must be refused";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "APNs 密钥必须是 P-256 (secp256r1) 椭圆曲线私钥（.p8 Auth Key）");
  }
  EXPECT_TRUE(server_->requests().empty());

  // A P-256 key the service does not know: its 403 is neither a delivery nor a dead device.
  const auto stranger = dir_ / "other.p8";
  make_key(stranger, "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  // Key id and team id still match, so the signature is the only thing the server can object to.
  push.apns_key_path = stranger.string();
  ApnsDelivery d = ApnsNotifier(push, trusting_client()).deliver_to(payload(), {kDelivered});
  EXPECT_EQ(d.delivered, 0);
  EXPECT_TRUE(d.dead_tokens.empty());
  auto seen = server_->requests();
  // The RSA notifier sent nothing, so this one request belongs to the second notifier and shows
  // that a 403 is not retried.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].signature_ok);
  EXPECT_EQ(seen[0].status, 403);
}

TEST_F(ApnsPeer, NoAnswerMarksNothing) {
  // A certificate the client does not trust: the TLS check stops it before any request.
  ApnsDelivery untrusted = ApnsNotifier(push_, std::make_shared<CurlHttp2Client>()).deliver_to(payload(), {kGone});
  // kGone would be listed as dead if its 410 came back, so the empty list shows that a failed
  // connection is not taken for a verdict on the device.
  EXPECT_EQ(untrusted.delivered, 0);
  EXPECT_TRUE(untrusted.dead_tokens.empty());
  EXPECT_TRUE(server_->requests().empty());

  // Nobody listening any more.
  ApnsNotifier apns(push_, trusting_client());
  // The notifier keeps the endpoint it was given, so the delivery goes to a port where the server
  // no longer answers. Both tokens would be dead if it did.
  server_->stop();
  ApnsDelivery gone = apns.deliver_to(payload(), {kGone, kBadToken});
  EXPECT_EQ(gone.delivered, 0);
  EXPECT_TRUE(gone.dead_tokens.empty());
}

}  // namespace
}  // namespace brevant::notifiers
