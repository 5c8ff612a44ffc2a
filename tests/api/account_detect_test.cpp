// Provider detection over HTTP against a real DNS server (dnsmasq): the
// detection answer, and a create that leaves servers to detection.
#include <gtest/gtest.h>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "app/account_registry.h"
#include "support/dns_server.h"
#include "utils/env.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

using json::Json;


// Runs the service against a local DNS server whose MX records stand for a known provider, a
// vendor without known servers, and a host that matches nothing.
class AccountDetect : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANT_REQUIRE_DNS_PEER();
    dns_ = std::make_unique<DnsServer>(DnsServerOptions{
        .mx = {{"corp.test", "mx1.coremail.cn", 10},
               {"biz.test", "aspmx.l.google.com", 10},
               {"qq.test", "mxbiz1.qq.com", 10},
               {"plain.test", "mail.plain.test", 10}}});
    // The DNS address and env file path are set before the service is built, so it starts with the
    // test's resolver and a throwaway env file.
    env_.set("BREVANT_DNS_SERVERS", dns_->server_address());
    env_.set("BREVANT_ENV_FILE", (dir_.path() / "user.env").string());
    // Password variables live in the process environment and could remain from an earlier test, so
    // those of the addresses used here are cleared.
    for (const char* email : {"a@biz.test", "b@qq.test", "c@plain.test"}) env_.unset(app::password_env_key(email, {}));
    ServiceSetup s;
    s.token = kToken;
    service_ = std::make_unique<TestService>(std::move(s));
  }

  // Checks the status without stopping the test, and returns a null Json when the body does not
  // parse.
  Json call(const std::string& method, const std::string& target, int status, const std::string& body = "") {
    HttpAnswer answer = api_call(service_->port(), method, target, body, {.token = kToken});
    EXPECT_EQ(answer.status, status) << method << " " << target << "\n" << answer.raw;
    return json::parse(answer.body).value_or(Json());
  }

  // Members are destroyed in reverse order: the service goes first, then the DNS server, then the
  // environment overrides, and the directory last. Keep this order so that nothing the service
  // uses disappears while it runs.
  TempDir dir_;
  env::ScopedOverride env_;
  std::unique_ptr<DnsServer> dns_;
  std::unique_ptr<TestService> service_;
};

TEST_F(AccountDetect, AnswersTheSuggestionForAnAddress) {
  Json known = call("GET", "/accounts/detect?email=%20Boss@BIZ.test%20", 200);
  EXPECT_EQ(known, Json::parse(R"({"domain":"biz.test","detected_provider":"google","is_known":true,
    "mx_records":["aspmx.l.google.com"],"config":{"provider":"Google Workspace / Gmail",
    "imap_server":"imap.gmail.com","imap_port":993,"smtp_server":"smtp.gmail.com","smtp_port":587}})"));
  // A vendor can be recognised from its MX host without its servers being known; the provider is
  // then named but config stays null.
  Json vendor = call("GET", "/accounts/detect?email=x@corp.test", 200);
  EXPECT_EQ(vendor["detected_provider"], "coremail");
  EXPECT_EQ(vendor["is_known"], false);
  EXPECT_TRUE(vendor["config"].is_null());
  // A domain without MX records is a normal answer with an empty list, not an error.
  Json missing = call("GET", "/accounts/detect?email=x@missing.test", 200);
  EXPECT_EQ(missing["mx_records"], Json::array());
  EXPECT_TRUE(missing["detected_provider"].is_null());

  // A malformed address gives a detail object with a code, while a missing parameter gives a list
  // of validation entries with their location.
  Json bad = call("GET", "/accounts/detect?email=not-an-address", 422);
  EXPECT_EQ(bad["detail"]["code"], "account.emailInvalid");
  EXPECT_EQ(bad["detail"]["message"], "邮箱地址格式不正确: 'not-an-address'");
  Json absent = call("GET", "/accounts/detect", 422);
  EXPECT_EQ(absent["detail"][0]["loc"], Json::parse(R"(["query","email"])"));
}

TEST_F(AccountDetect, CreateFillsOnlyWhatTheBodyLeftOut) {
  // Both servers and both ports from the suggestion.
  Json a = call("POST", "/accounts", 201, R"({"email":"a@biz.test","password":"p"})");
  EXPECT_EQ(a["imap_server"], "imap.gmail.com");
  EXPECT_EQ(a["smtp_server"], "smtp.gmail.com");
  EXPECT_EQ(a["imap_port"], 993);
  EXPECT_EQ(a["smtp_port"], 587);
  // The SMTP host is Google's: its advisory limit, though the domain is not.
  EXPECT_EQ(a["attachment_limit_bytes"], 26214400);
  // A port in the body stands, even the default (QQ suggests 465); a given
  // server stays.
  Json b = call("POST", "/accounts", 201,
                R"({"email":"b@qq.test","password":"p","smtp_server":"relay.qq.test","smtp_port":587,"imap_port":1993})");
  // The IMAP host was left out of the body, so it comes from the MX suggestion, while the port
  // 1993 from the body is kept beside it.
  EXPECT_EQ(b["imap_server"], "imap.exmail.qq.com");
  EXPECT_EQ(b["imap_port"], 1993);
  EXPECT_EQ(b["smtp_server"], "relay.qq.test");
  EXPECT_EQ(b["smtp_port"], 587);
  // The given relay replaces the suggested SMTP host, and neither it nor the qq.test domain has a
  // known limit.
  EXPECT_TRUE(b["attachment_limit_bytes"].is_null());
  // No suggestion: no IMAP server to take.
  Json c = call("POST", "/accounts", 422, R"({"email":"c@plain.test","password":"p"})");
  // plain.test does have an MX record, but mail.plain.test matches no provider, so the create is
  // refused for want of an IMAP server.
  EXPECT_EQ(c["detail"]["code"], "account.imapDetectFailed");
}

}  // namespace
}  // namespace brevant::test
