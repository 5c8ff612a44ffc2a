// The account routes over HTTP against a real Dovecot, through the runtime's
// own IMAP client (implicit TLS, the certificate verified against the trust
// store the process is given): the login test refuses a wrong password and
// admits the right one, the next sync after a password change logs in with
// the new one, and delete keeps or purges the account's mail.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "app/account_registry.h"
#include "core/config/env_file.h"
#include "support/child_process.h"
#include "support/dovecot_server.h"
#include "support/temp_dir.h"
#include "utils/env.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

using namespace std::chrono_literals;
using json::Json;


class AccountRoutesDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANT_REQUIRE_DOVECOT();
    server_ = std::make_unique<DovecotServer>();
    server_->append("INBOX", "Subject: hello\r\nMessage-ID: <hello@example.test>\r\nFrom: x@example.test\r\n"
                             "\r\nfirst body\r\n");
    env_.set("BREVANT_ENV_FILE", (dir_.path() / "user.env").string());
    // The runtime's client verifies certificates against the default trust
    // store, which OpenSSL takes from here.
    env_.set("SSL_CERT_FILE", server_->ca_file().string());
    env_.unset(app::password_env_key(server_->user(), {}));
    // The empty SMTP server asks for detection: a loopback port where nothing
    // answers, never the machine's own name servers.
    env_.set("BREVANT_DNS_SERVERS", "127.0.0.1:" + std::to_string(free_loopback_port()));
    ServiceSetup setup;
    setup.token = kToken;
    setup.allow_dangerous_tools = true;
    service_ = std::make_unique<TestService>(std::move(setup));
  }

  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> extra = {}) {
    return api_call(service_->port(), method, target, body, {.token = kToken, .extra = std::move(extra)});
  }
  Json call_json(const std::string& method, const std::string& target, const std::string& body, int status,
                 std::vector<std::pair<std::string, std::string>> extra = {}) {
    HttpAnswer answer = call(method, target, body, std::move(extra));
    EXPECT_EQ(answer.status, status) << method << " " << target << " " << body << "\n" << answer.raw;
    return json::parse(answer.body).value_or(Json());
  }
  std::string create_body(const std::string& password, bool probe) const {
    return Json{{"email", server_->user()},        {"password", password},
                {"imap_server", server_->tls_host()}, {"imap_port", server_->imaps_port()},
                {"probe", probe}}
        .dump();
  }
  // Starts a sync and waits (generously: a loaded CI machine) until it ends.
  Json sync() {
    Json started = call_json("POST", "/sync", "", 202);
    const std::string id = started.value("job_id", std::string());
    if (id.empty()) return Json();
    for (int i = 0; i < 1200; ++i) {
      Json payload = call_json("GET", "/sync/jobs/" + id, "", 200);
      if (payload["status"] != "running") return payload;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "sync job still running";
    return Json();
  }
  std::size_t listed() {
    Json page = call_json("GET", "/messages?account=" + server_->user(), "", 200);
    return page["items"].size();
  }
  std::filesystem::path registry() const { return service_->settings().archive.root_resolved() / "accounts.yaml"; }
  std::size_t registered() const {
    auto set = app::AccountSet::load(registry());
    return set ? set->accounts().size() : 0;
  }
  std::vector<config::EnvEntry> env_entries() const { return config::read_env_file(dir_.path() / "user.env"); }

  TempDir dir_;
  env::ScopedOverride env_;
  std::unique_ptr<DovecotServer> server_;
  std::unique_ptr<TestService> service_;
};

TEST_F(AccountRoutesDovecot, LoginTestChangeSyncAndDeleteWithAndWithoutPurge) {
  // A wrong password fails the login test; nothing is written.
  Json refused = call_json("POST", "/accounts", create_body("wrong", true), 422);
  EXPECT_EQ(refused["detail"]["code"], "imap.probeFailed");
  EXPECT_EQ(refused["detail"]["message"],
            "IMAP 连接测试失败：请检查密码、服务器地址或端口（确认要跳过检测可重新提交）");
  // Beside the fixed text, the reason tells a refused login from a server
  // that cannot be reached; neither carries the password.
  const std::string login_reason = refused["detail"]["params"].value("reason", "");
  EXPECT_NE(login_reason.find("LOGIN"), std::string::npos) << refused.dump();
  EXPECT_EQ(login_reason.find("wrong"), std::string::npos) << login_reason;
  Json unreachable_body = json::parse(create_body("wrong", true)).value_or(Json());
  unreachable_body["imap_port"] = 1;  // nothing listens on loopback port 1
  Json unreachable = call_json("POST", "/accounts", unreachable_body.dump(), 422);
  EXPECT_EQ(unreachable["detail"]["code"], "imap.probeFailed");
  const std::string connect_reason = unreachable["detail"]["params"].value("reason", "");
  EXPECT_FALSE(connect_reason.empty()) << unreachable.dump();
  EXPECT_NE(connect_reason, login_reason);
  EXPECT_EQ(connect_reason.find("LOGIN"), std::string::npos) << connect_reason;
  EXPECT_EQ(registered(), 0u);
  EXPECT_TRUE(env_entries().empty());

  Json created = call_json("POST", "/accounts", create_body(server_->password(), true), 201);
  EXPECT_EQ(created["email"], server_->user());
  EXPECT_EQ(created["password_set"], true);
  EXPECT_EQ(registered(), 1u);

  Json first = sync();
  EXPECT_EQ(first["status"], "succeeded") << first.dump();
  EXPECT_EQ(first["fetched_total"], 1) << first.dump();
  EXPECT_EQ(listed(), 1u);

  // The next sync logs in with the changed password: a wrong one fails the
  // account, the right one works again.
  call_json("PATCH", "/accounts/" + server_->user(), R"({"password":"no-longer-right"})", 200);
  Json failing = sync();
  ASSERT_TRUE(failing["result"].is_object()) << failing.dump();
  ASSERT_EQ(failing["result"]["account_errors"].size(), 1u) << failing.dump();
  EXPECT_EQ(failing["result"]["account_errors"][0]["email"], server_->user());
  call_json("PATCH", "/accounts/" + server_->user(), Json{{"password", server_->password()}}.dump(), 200);
  server_->append("INBOX", "Subject: second\r\nMessage-ID: <second@example.test>\r\nFrom: x@example.test\r\n"
                           "\r\nsecond body\r\n");
  Json again = sync();
  EXPECT_EQ(again["status"], "succeeded") << again.dump();
  EXPECT_TRUE(again["result"]["account_errors"].empty()) << again.dump();
  EXPECT_EQ(again["fetched_total"], 1) << again.dump();
  EXPECT_EQ(listed(), 2u);

  // Without purge the mail stays readable under the account's scope.
  Json kept = call_json("DELETE", "/accounts/" + server_->user(), "", 200);
  EXPECT_EQ(kept["data_retained"], true);
  EXPECT_TRUE(kept["purge"].is_null());
  EXPECT_EQ(registered(), 0u);
  EXPECT_TRUE(env_entries().empty());
  EXPECT_EQ(listed(), 2u);

  // Registered again (no login test this time), then deleted with its mail.
  call_json("POST", "/accounts", create_body(server_->password(), false), 201);
  Json purged = call_json("DELETE", "/accounts/" + server_->user() + "?purge=true", "", 200,
                          {{"X-Brevant-Confirm", "purge_account:" + server_->user()}});
  EXPECT_EQ(purged["data_retained"], false);
  ASSERT_TRUE(purged["purge"].is_object()) << purged.dump();
  EXPECT_EQ(purged["purge"]["deleted_artifacts"], 2) << purged.dump();
  EXPECT_GT(purged["purge"]["freed_bytes"].get<std::int64_t>(), 0);
  // Neither the registry nor the archive knows the address any more.
  Json unknown = call_json("GET", "/messages?account=" + server_->user(), "", 400);
  EXPECT_EQ(unknown["detail"]["code"], "account.unknown");
  EXPECT_TRUE(call_json("GET", "/messages", "", 200)["items"].empty());
  EXPECT_EQ(registered(), 0u);
  EXPECT_TRUE(env_entries().empty());
}

}  // namespace
}  // namespace brevant::test
