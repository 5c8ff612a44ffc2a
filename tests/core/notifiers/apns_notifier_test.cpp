/*
 * Tests ApnsNotifier without a server: StandIn takes the place of the HTTP client, records each
 * request and chooses its answer from the start of the device token. The fixture makes a new P-256
 * key and full settings for each test, and signature_valid checks provider tokens against that key
 * through OpenSSL. On this base the tests cover configuration, delivery outcomes, token renewal
 * and unusable keys. The body tests need neither key nor client, since build_body works from the
 * payload alone.
 */
#include "core/notifiers/apns_notifier.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/temp_dir.h"
#include "utils/crypto.h"
#include "utils/error.h"

namespace brevant::notifiers {
namespace {

using namespace std::chrono_literals;

// urls and headers grow together, so one index names the same request in both; last_body keeps
// only the latest.
struct StandIn : ApnsHttpClient {
  std::vector<std::string> urls;
  std::vector<std::map<std::string, std::string>> headers;
  std::string last_body;
  ApnsResponse post(const std::string& url, const std::map<std::string, std::string>& h,
                    const std::string& body) override {
    // Recorded before the answer is chosen, so a post that ends in an exception is counted as
    // well.
    urls.push_back(url);
    headers.push_back(h);
    last_body = body;
    // The device token is what follows the last slash. A prefix not listed below acts as a failed
    // connection.
    std::string token = url.substr(url.rfind('/') + 1);
    if (token.rfind("aa", 0) == 0) return {200, std::nullopt};
    if (token.rfind("bb", 0) == 0) return {410, std::nullopt};
    if (token.rfind("cc", 0) == 0) return {400, std::string("BadDeviceToken")};
    if (token.rfind("dd", 0) == 0) return {400, std::string("BadTopic")};
    throw ConnectionError("connection refused");
  }
};

class Apns : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = dir_ / "key.p8";
    ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" +
                           key_.string() + "' 2>/dev/null")
                              .c_str()),
              0);
    push_.apns_enabled = true;
    push_.apns_key_path = key_.string();
    push_.apns_key_id = "KEY123";
    push_.apns_team_id = "TEAM42";
    push_.apns_bundle_id = "app.brevant.companion";
  }

  // Checks the raw r||s signature of a token against the key.
  bool signature_valid(const std::string& token) {
    // A token reads header.claims.signature, and the signature covers everything before the last
    // dot, including the dot between the first two parts.
    auto last = token.rfind('.');
    std::string input = token.substr(0, last);
    std::string raw = crypto::base64url_decode(token.substr(last + 1));
    // ES256 uses r and s as 32 bytes each, 64 together. A DER-encoded signature has another length
    // and fails here.
    if (raw.size() != 64) return false;
    FILE* f = std::fopen(key_.c_str(), "r");
    // Reads key_, not push_.apns_key_path, so it judges only tokens signed with the fixture's own
    // key.
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // OpenSSL verifies ECDSA signatures in DER form, so r and s are wrapped again here.
    // ECDSA_SIG_set0 takes over both numbers, and freeing sig later frees them too.
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, which is why it is released with
    // OPENSSL_free.
    int der_len = i2d_ECDSA_SIG(sig, &der);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    int ok = EVP_DigestVerify(ctx, der, der_len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_free(key);
    // A mismatch gives 0 and some errors give a negative value, so only 1 may count as valid.
    return ok == 1;
  }

  test::TempDir dir_;
  std::filesystem::path key_;
  config::PushConfig push_;
};

// Leaves category and account empty, so a body built from it has no thread-id and no account
// member.
NotificationPayload payload() {
  NotificationPayload p;
  p.title = "新邮件";
  p.content = "你好";
  p.email_id = 42;
  return p;
}

TEST_F(Apns, ConfiguredNeedsEverySetting) {
  EXPECT_TRUE(ApnsNotifier(push_).configured());
  // Each round starts from a full copy and removes one setting, so no other gap can explain the
  // false. The number printed on failure tells which one.
  for (int missing = 0; missing < 5; ++missing) {
    config::PushConfig p = push_;
    if (missing == 0) p.apns_enabled = false;
    if (missing == 1) p.apns_key_path.clear();
    if (missing == 2) p.apns_key_id.clear();
    if (missing == 3) p.apns_team_id.clear();
    if (missing == 4) p.apns_bundle_id.clear();
    EXPECT_FALSE(ApnsNotifier(p).configured()) << missing;
  }
}

TEST_F(Apns, OutcomesByAnswer) {
  auto stand_in = std::make_shared<StandIn>();
  push_.apns_endpoint = "https://127.0.0.1:1";
  ApnsNotifier apns(push_, stand_in);
  // The first letters choose StandIn's answers; 'e' matches none of them and makes post throw.
  std::string t200(64, 'a'), t410(64, 'b'), t400dead(64, 'c'), t400(64, 'd'), tnet(64, 'e');
  ApnsDelivery d = apns.deliver_to(payload(), {t200, t410, t400dead, t400, tnet});
  // The exception for tnet stays inside deliver_to and counts as neither delivered nor dead, just
  // like the 400 with BadTopic.
  EXPECT_EQ(d.delivered, 1);
  EXPECT_EQ(d.dead_tokens, (std::vector<std::string>{t410, t400dead}));
  ASSERT_EQ(stand_in->urls.size(), 5u);
  EXPECT_EQ(stand_in->urls[0], "https://127.0.0.1:1/3/device/" + t200);
  const auto& h = stand_in->headers[0];
  EXPECT_EQ(h.at("apns-topic"), "app.brevant.companion");
  EXPECT_EQ(h.at("apns-push-type"), "alert");
  EXPECT_EQ(h.at("apns-priority"), "10");
  EXPECT_EQ(h.at("content-type"), "application/json");
  // rfind with position 0 tests for a prefix only. "bearer " is 7 characters long, hence the
  // substr(7) below.
  ASSERT_EQ(h.at("authorization").rfind("bearer ", 0), 0u);
  EXPECT_TRUE(signature_valid(h.at("authorization").substr(7)));

  // An empty token list sends nothing, so the count stays at the 5 requests made above.
  EXPECT_EQ(apns.deliver_to(payload(), {}).delivered, 0);
  EXPECT_EQ(stand_in->urls.size(), 5u);
}

TEST_F(Apns, ProviderTokenShapeAndReuse) {
  ManualClock clock(from_unix_seconds(1'700'000'000));
  ApnsNotifier apns(push_, std::make_shared<StandIn>(), &clock);
  std::string first = apns.provider_token();
  auto dot = first.find('.');
  EXPECT_EQ(crypto::base64url_decode(first.substr(0, dot)), R"({"alg":"ES256","kid":"KEY123"})");
  // Cuts out the claims between the two dots: from just after the first, with a length that leaves
  // out both.
  EXPECT_EQ(crypto::base64url_decode(first.substr(dot + 1, first.rfind('.') - dot - 1)),
            R"({"iss":"TEAM42","iat":1700000000})");
  // JWT parts use base64url without padding, so no '=' may appear.
  EXPECT_EQ(first.find('='), std::string::npos);
  EXPECT_TRUE(signature_valid(first));

  clock.advance(10min);
  EXPECT_EQ(apns.provider_token(), first);
  // The token is now 10 + 21 = 31 minutes old and must be replaced; its iat moves on by 1860
  // seconds.
  clock.advance(21min);
  std::string renewed = apns.provider_token();
  EXPECT_NE(renewed, first);
  // dot was found in the first token, but it fits here too because both tokens carry the same
  // header and so have their first dot in the same place.
  EXPECT_NE(crypto::base64url_decode(renewed.substr(dot + 1, renewed.rfind('.') - dot - 1))
                .find("\"iat\":1700001860"),
            std::string::npos);
}

TEST_F(Apns, NonP256KeyIsRefused) {
  auto rsa = dir_ / "rsa.pem";
  ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + rsa.string() +
                         "' 2>/dev/null")
                            .c_str()),
            0);
  push_.apns_key_path = rsa.string();
  ApnsNotifier apns(push_, std::make_shared<StandIn>());
  EXPECT_FALSE(apns.test_connection());
  try {
    apns.deliver_to(payload(), {std::string(64, 'a')});
    FAIL() << "a non-P-256 key must be refused";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "APNs 密钥必须是 P-256 (secp256r1) 椭圆曲线私钥（.p8 Auth Key）");
  }
  // A missing key file and a default configuration also give false rather than an exception.
  push_.apns_key_path = (dir_ / "missing.p8").string();
  EXPECT_FALSE(ApnsNotifier(push_).test_connection());
  config::PushConfig off;
  EXPECT_FALSE(ApnsNotifier(off).test_connection());
}

// Without a refusing callback OpenSSL asks for the pass phrase: on the
// terminal, or on standard input where there is none. The child has no
// terminal and its standard input carries the right pass phrase, so only a
// refusal makes loading fail; it must fail at once with the key error.
TEST_F(Apns, EncryptedKeyFailsWithoutAskingForItsPassPhrase) {
  const auto encrypted = dir_ / "encrypted.p8";
  ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass pass:secret "
                         "-out '" + encrypted.string() + "' 2>/dev/null")
                            .c_str()),
            0);
  push_.apns_key_path = encrypted.string();
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  // The 7 bytes fit in the pipe's buffer, so the write doesn't wait for a reader. With the write
  // end closed before the fork, a reader meets end of file after them instead of blocking.
  ASSERT_EQ(::write(input[1], "secret\n", 7), 7);
  ::close(input[1]);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();  // no controlling terminal
    ::dup2(input[0], 0);
    // The child reports through its exit code alone. It leaves by _exit, so it neither returns
    // into the test runner nor runs the exit handlers inherited from the parent.
    int code = 1;
    try {
      ApnsNotifier(push_).provider_token();
    } catch (const ValueError& e) {
      code = e.message() == "APNs 密钥必须是 P-256 (secp256r1) 椭圆曲线私钥（.p8 Auth Key）" ? 0 : 2;
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }
  ::close(input[0]);
  int status = 0;
  bool ended = false;
  // Polls instead of blocking, so a child stuck at a prompt can't hang the test: 200 rounds of 50
  // ms are about 10 seconds.
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) ::usleep(50000);
  }
  // The child is killed and then reaped before FAIL returns, so no process is left behind.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "loading the key waited for a pass phrase";
  }
  // WEXITSTATUS has a meaning only after a normal exit, not when a signal ended the child.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the key loaded, 2: another message, 3: another error";
}

TEST(ApnsBody, MembersAndCuts) {
  NotificationPayload p = payload();
  // The exact text fixes member order and spacing, and shows that empty fields are left out rather
  // than written as empty strings.
  EXPECT_EQ(ApnsNotifier::build_body(p),
            R"({"aps": {"alert": {"title": "新邮件", "body": "你好"}, "sound": "default"}, "artifactId": 42})");
  p.category = "work";
  p.account = "me@example.org";
  p.content = std::string(500, 'z');
  auto body = nlohmann::json::parse(ApnsNotifier::build_body(p));
  EXPECT_EQ(body["aps"]["thread-id"], "work");
  EXPECT_EQ(body["account"], "me@example.org");
  // The 500 characters are cut to the first 200, with no ellipsis added.
  EXPECT_EQ(body["aps"]["alert"]["body"].get<std::string>(), std::string(200, 'z'));
}

}  // namespace
}  // namespace brevant::notifiers
