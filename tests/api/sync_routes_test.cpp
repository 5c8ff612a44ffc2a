// The sync routes over HTTP against a real Dovecot: start, the single sync
// slot's refusal, the poll's payload, and an id no longer kept.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "api/errors.h"
#include "api/http_client.h"
#include "api/service_fixture.h"
#include "app/archive_runtime.h"
#include "app/remote_client.h"
#include "support/dovecot_server.h"
#include "support/temp_dir.h"
#include "utils/env.h"

namespace brevant::test {
namespace {

using namespace std::chrono_literals;
using api::Json;


// Holds the job's first IMAP call until the test opens it, so the job is
// certainly still running when the second start arrives.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 120s, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The real account client, its mailbox discovery held at the gate.
class GatedClient final : public app::AccountRemoteClient {
 public:
  GatedClient(std::shared_ptr<app::AccountRemoteClient> inner, Gate& gate) : inner_(std::move(inner)), gate_(gate) {}
  const std::string& account_email() const override { return inner_->account_email(); }
  std::vector<remote::RemoteMailboxInfo> discover_mailboxes(std::stop_token stop) override {
    gate_.wait();
    return inner_->discover_mailboxes(stop);
  }
  remote::RemoteMailboxState mailbox_state(const std::string& mailbox, std::stop_token stop) override {
    return inner_->mailbox_state(mailbox, stop);
  }
  remote::FetchResult fetch_after(const std::string& mailbox, std::int64_t after_uid, std::int64_t limit,
                                  std::optional<std::chrono::year_month_day> since, std::stop_token stop,
                                  const remote::MessageDelivered& delivered) override {
    return inner_->fetch_after(mailbox, after_uid, limit, since, stop, delivered);
  }
  std::set<std::int64_t> list_uids(const std::string& mailbox, std::stop_token stop) override {
    return inner_->list_uids(mailbox, stop);
  }
  void move_message(const std::string& source_mailbox, const std::string& uid_validity, std::int64_t uid,
                    const std::string& destination_mailbox, std::stop_token stop) override {
    inner_->move_message(source_mailbox, uid_validity, uid, destination_mailbox, stop);
  }
  void append_sent(const std::string& mailbox, const Bytes& raw, UtcTime message_date,
                   std::stop_token stop) override {
    inner_->append_sent(mailbox, raw, message_date, stop);
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<app::AccountRemoteClient> inner_;
  Gate& gate_;
};

HttpAnswer call(int port, const std::string& method, const std::string& target) {
  HttpCall c;
  c.method = method;
  c.target = target;
  c.headers = {{"Authorization", std::string("Bearer ") + kToken}};
  return http_call(port, c);
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Polls the job until it leaves "running" (generous: a loaded CI machine).
Json wait_done(int port, const std::string& job_id) {
  Json payload;
  for (int i = 0; i < 1200; ++i) {
    HttpAnswer answer = call(port, "GET", "/api/v2/sync/jobs/" + job_id);
    EXPECT_EQ(answer.status, 200) << answer.raw;
    if (answer.status != 200) return payload;
    payload = Json::parse(answer.body);
    if (payload["status"] != "running") return payload;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "sync job still running";
  return payload;
}

std::string start_job(int port) {
  HttpAnswer answer = call(port, "POST", "/api/v2/sync");
  EXPECT_EQ(answer.status, 202) << answer.raw;
  if (answer.status != 202) return {};
  Json body = Json::parse(answer.body);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"job_id", "status"}));
  EXPECT_EQ(body["status"], "running");
  const std::string id = body["job_id"].get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
  return id;
}

// Every account failed: the job's error is the first failure's text, with
// its one type name, as the account's own record has it.
TEST(SyncRoutes, AJobWhoseEveryAccountFailedNamesTheErrorOnce) {
  env::ScopedOverride env;
  env.unset("BREVANT_TEST_SYNC_PW_NONE");
  ServiceSetup setup;
  setup.token = kToken;
  TestService service(setup);
  const auto accounts = service.root() / "accounts.yaml";
  service.settings().account_registry.path = accounts.string();
  write_file(accounts, "accounts:\n  - email: solo@example.test\n    imap_server: 127.0.0.1\n"
                       "    password_env: BREVANT_TEST_SYNC_PW_NONE\n");
  const Json payload = wait_done(service.port(), start_job(service.port()));
  EXPECT_EQ(payload["status"], "failed") << payload.dump();
  const std::string expected = "RuntimeError: 账户 solo@example.test 未设置密码（.env 键 BREVANT_TEST_SYNC_PW_NONE）";
  EXPECT_EQ(payload["error"], expected);
  ASSERT_EQ(payload["result"]["account_errors"].size(), 1u) << payload.dump();
  EXPECT_EQ(payload["result"]["account_errors"][0]["error"], expected);
}

TEST(SyncRoutes, JobSyncsTheAccountsOverHttpWithOneSlot) {
  BREVANT_REQUIRE_DOVECOT();
  env::ScopedOverride env;
  env.unset("BREVANT_TEST_SYNC_PW_MISSING");
  Gate gate;
  DovecotServer server;
  server.append("INBOX", "Subject: one\r\nMessage-ID: <one@example.test>\r\n\r\nbody 1\r\n");
  server.append("INBOX", "Subject: two\r\nMessage-ID: <two@example.test>\r\n\r\nbody 2\r\n");
  env.set("BREVANT_TEST_SYNC_PW", server.password());

  ServiceSetup setup;
  setup.token = kToken;
  setup.runtime_factory = [&gate](std::shared_ptr<const config::Settings> settings) {
    app::RuntimeOptions options;
    options.remote_client_factory = [&gate](const app::AccountEntry& account, const std::string& password) {
      remote::ImapClientOptions o;
      o.security = remote::ImapSecurity::plain;
      o.timeouts.connect = 10s;
      o.timeouts.io = 30s;
      return std::make_shared<GatedClient>(app::make_imap_account_client(account, password, o), gate);
    };
    return std::make_shared<app::ArchiveRuntime>(std::move(settings), std::move(options));
  };
  TestService service(std::move(setup));
  // An early failure must not leave the job held while the service stops.
  struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
  } open_on_exit{gate};
  const auto accounts = service.root() / "accounts.yaml";
  service.settings().account_registry.path = accounts.string();
  write_file(accounts, "accounts:\n"
                       "  - email: first@example.test\n    imap_server: 127.0.0.1\n"
                       "    password_env: BREVANT_TEST_SYNC_PW_MISSING\n"
                       "  - email: " + server.user() + "\n    imap_server: " + server.host() +
                           "\n    imap_port: " + std::to_string(server.imap_port()) +
                           "\n    password_env: BREVANT_TEST_SYNC_PW\n");
  const int port = service.port();

  const std::string first = start_job(port);
  ASSERT_FALSE(first.empty());
  // The slot holds a running job: a second start is refused, nothing replaced.
  HttpAnswer refused = call(port, "POST", "/api/v2/sync");
  EXPECT_EQ(refused.status, 409) << refused.raw;
  Json detail = Json::parse(refused.body)["detail"];
  EXPECT_EQ(detail["code"], "sync.startFailed");
  EXPECT_EQ(detail["message"], "已有同步任务进行中");
  EXPECT_EQ(detail["params"]["job_id"], first) << "the running job, for a client to follow";
  gate.open();

  Json payload = wait_done(port, first);
  EXPECT_EQ(keys_of(payload), (std::vector<std::string>{"job_id", "status", "current_account", "current_mailbox",
                                                        "completed_mailboxes", "total_mailboxes", "fetched_total",
                                                        "skipped_blocked", "skipped_oversized", "skipped_expired",
                                                        "skipped_unreadable", "error", "result"}));
  EXPECT_EQ(payload["job_id"], first);
  EXPECT_EQ(payload["status"], "succeeded") << payload.dump();
  EXPECT_TRUE(payload["error"].is_null());
  EXPECT_EQ(payload["fetched_total"], 2);
  const Json& result = payload["result"];
  ASSERT_TRUE(result.is_object()) << payload.dump();
  ASSERT_EQ(result["account_errors"].size(), 1u) << payload.dump();
  EXPECT_EQ(result["account_errors"][0]["email"], "first@example.test");
  EXPECT_NE(result["account_errors"][0]["error"].get<std::string>().find("未设置密码"), std::string::npos);
  ASSERT_EQ(result["accounts"].size(), 1u) << payload.dump();
  EXPECT_EQ(result["accounts"][0]["email"], server.user());

  // Once it has ended a new start is accepted; only the latest job is kept.
  const std::string second = start_job(port);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  for (const std::string& gone : {first, std::string("0123456789abcdef")}) {
    SCOPED_TRACE(gone);
    HttpAnswer missing = call(port, "GET", "/api/v2/sync/jobs/" + gone);
    EXPECT_EQ(missing.status, 404) << missing.raw;
    Json d = Json::parse(missing.body)["detail"];
    EXPECT_EQ(d["code"], "sync.jobNotFound");
    EXPECT_EQ(d["message"], "同步任务不存在");
  }
  Json again = wait_done(port, second);
  EXPECT_EQ(again["status"], "succeeded") << again.dump();
  EXPECT_EQ(again["fetched_total"], 0);  // nothing new on the server
}

}  // namespace
}  // namespace brevant::test
