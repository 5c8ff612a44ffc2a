// Remote moves over HTTP against a real Dovecot: the archive is synchronised
// through the sync route, a message is moved, and the follow-up sync of the
// destination finds its new location; a repeated move answers the same
// operation and moves nothing again; a follow-up that outlasts the single
// move's wait keeps running after the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "api/runtime_locator.h"
#include "app/archive_runtime.h"
#include "app/jobs.h"
#include "app/remote_client.h"
#include "support/dovecot_server.h"
#include "support/temp_dir.h"
#include "utils/env.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr const char* kMovePasswordEnv = "BREVANT_TEST_MOVE_PW";

ServiceSetup setup_for(std::optional<std::chrono::milliseconds> wait) {
  ServiceSetup setup;
  setup.token = kToken;
  setup.allow_dangerous_tools = true;
  setup.move_followup_timeout = wait;
  setup.runtime_factory = plain_imap_runtime();
  return setup;
}

// A Dovecot with two messages in INBOX and a service whose archive holds
// them after one sync through the route.
class MoveOverDovecot {
 public:
  explicit MoveOverDovecot(std::optional<std::chrono::milliseconds> wait) : service_(setup_for(wait)) {
    server_.append("INBOX", "From: Ann <ann@example.test>\r\nSubject: first\r\nMessage-ID: <first@example.test>\r\n"
                            "Date: Mon, 01 Jun 2026 09:00:00 +0000\r\n\r\nbody 1\r\n");
    server_.append("INBOX", "From: Ann <ann@example.test>\r\nSubject: second\r\nMessage-ID: <second@example.test>\r\n"
                            "Date: Tue, 02 Jun 2026 09:00:00 +0000\r\n\r\nbody 2\r\n");
    env_.set(kMovePasswordEnv, server_.password());
    const auto accounts = service_.root() / "accounts.yaml";
    service_.settings().account_registry.path = accounts.string();
    write_file(accounts, "accounts:\n  - email: " + server_.user() + "\n    imap_server: " + server_.host() +
                             "\n    imap_port: " + std::to_string(server_.imap_port()) +
                             "\n    password_env: " + kMovePasswordEnv + "\n");
  }

  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::string& phrase = "") {
    ApiCall options{.token = kToken};
    if (!phrase.empty()) options.extra.emplace_back("X-Brevant-Confirm", phrase);
    options.timeout = 120s;
    return api_call(service_.port(), method, target, body, std::move(options));
  }
  static Json body_of(const HttpAnswer& answer) { return json::parse(answer.body).value_or(Json()); }

  // One sync job through the route, awaited (generously: a loaded CI machine).
  void sync() {
    HttpAnswer started = call("POST", "/sync");
    ASSERT_EQ(started.status, 202) << started.raw;
    const std::string job = body_of(started)["job_id"].get<std::string>();
    for (int i = 0; i < 1200; ++i) {
      Json payload = body_of(call("GET", "/sync/jobs/" + job));
      if (payload["status"] != "running") {
        ASSERT_EQ(payload["status"], "succeeded") << payload.dump();
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "sync job still running";
  }

  // The artifact id of the message with that subject in the account's view.
  std::int64_t id_of(const std::string& subject) {
    Json list = body_of(call("GET", "/messages?account=" + server_.user()));
    for (const Json& item : list["items"]) {
      if (item["subject"] == subject) return item["id"].get<std::int64_t>();
    }
    ADD_FAILURE() << "no message " << subject << " in " << list.dump();
    return 0;
  }

  Json roles_of(std::int64_t id) { return body_of(call("GET", "/messages/" + std::to_string(id)))["active_mailbox_roles"]; }

  HttpAnswer move(std::int64_t id, const std::string& role) {
    return call("POST", "/messages/" + std::to_string(id) + "/remote-moves", "{\"target_role\":\"" + role + "\"}",
                "move_v2_message:" + std::to_string(id) + ":" + role);
  }

  // Messages the server holds in `mailbox`.
  std::string server_count(const std::string& mailbox) {
    std::string out = server_.doveadm_user({"mailbox", "status"}, {"messages", mailbox});
    const auto eq = out.find("messages=");
    return eq == std::string::npos ? out : out.substr(eq + 9, out.find_first_of("\r\n ", eq) - eq - 9);
  }

  std::shared_ptr<app::ArchiveRuntime> runtime() { return service_.app().runtime_locator().current(); }

  env::ScopedOverride env_;
  DovecotServer server_;
  TestService service_;
};

TEST(MessageMoveOverDovecot, MoveAwaitsTheFollowUpAndARepeatAnswersTheSameOperation) {
  BREVANT_REQUIRE_DOVECOT();
  MoveOverDovecot t(std::nullopt);  // the service's own wait
  ASSERT_NO_FATAL_FAILURE(t.sync());
  const std::int64_t id = t.id_of("first");
  ASSERT_GT(id, 0);
  EXPECT_EQ(t.roles_of(id), Json::array({"inbox"}));

  HttpAnswer moved = t.move(id, "archive");
  ASSERT_EQ(moved.status, 200) << moved.raw;
  Json op = MoveOverDovecot::body_of(moved);
  EXPECT_EQ(op["status"], "succeeded") << op.dump();
  EXPECT_EQ(op["artifact_id"], id);
  EXPECT_EQ(op["operation"], "move");
  EXPECT_EQ(op["destination_mailbox"], "Archive");
  EXPECT_TRUE(op["error"].is_null());
  EXPECT_TRUE(op["completed_at"].is_string());
  // The answer came after the follow-up: the new location is already known.
  EXPECT_EQ(t.roles_of(id), Json::array({"archive"}));
  EXPECT_EQ(t.server_count("INBOX"), "1");
  EXPECT_EQ(t.server_count("Archive"), "1");

  // Once more, after the follow-up found the new location: the same
  // operation, and the server holds the message once.
  HttpAnswer again = t.move(id, "archive");
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(MoveOverDovecot::body_of(again)["id"], op["id"]);
  EXPECT_EQ(MoveOverDovecot::body_of(again)["status"], "succeeded");
  EXPECT_EQ(t.server_count("Archive"), "1");
  EXPECT_EQ(t.server_count("INBOX"), "1");

  HttpAnswer status = t.call("GET", "/remote-operations/" + std::to_string(op["id"].get<std::int64_t>()));
  ASSERT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(MoveOverDovecot::body_of(status), op);

  // The other message is untouched.
  EXPECT_EQ(t.roles_of(t.id_of("second")), Json::array({"inbox"}));
}

TEST(MessageMoveOverDovecot, FollowUpOutlastingTheWaitGoesOnAfterTheAnswer) {
  BREVANT_REQUIRE_DOVECOT();
  MoveOverDovecot t(200ms);
  ASSERT_NO_FATAL_FAILURE(t.sync());
  const std::int64_t id = t.id_of("second");
  ASSERT_GT(id, 0);
  auto runtime = t.runtime();
  ASSERT_TRUE(runtime);
  {
    // A sync holding the account's activity lock keeps the follow-up waiting
    // for as long as this block lasts.
    std::unique_lock busy(runtime->sync_activity_lock());
    HttpAnswer moved = t.move(id, "trash");
    ASSERT_EQ(moved.status, 200) << moved.raw;
    EXPECT_EQ(MoveOverDovecot::body_of(moved)["status"], "succeeded");
    EXPECT_EQ(t.server_count("Trash"), "1");
    // Answered without the follow-up: the source is gone, the destination
    // not yet seen, and the follow-up still runs.
    EXPECT_EQ(t.roles_of(id), Json::array());
    EXPECT_EQ(runtime->jobs()->followups_running(), 1u);
    // A repeat before the new location is known: the same operation.
    HttpAnswer again = t.move(id, "trash");
    ASSERT_EQ(again.status, 200) << again.raw;
    EXPECT_EQ(MoveOverDovecot::body_of(again)["id"], MoveOverDovecot::body_of(moved)["id"]);
    EXPECT_EQ(t.server_count("Trash"), "1");
  }
  Json roles;
  for (int i = 0; i < 1200; ++i) {
    roles = t.roles_of(id);
    if (roles == Json::array({"trash"})) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(roles, Json::array({"trash"}));
}

}  // namespace
}  // namespace brevant::test
