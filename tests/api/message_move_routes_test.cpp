// Remote-move routes over HTTP: their confirmation phrases, input checks and
// the refusals that must come before anything moves. No IMAP server is
// needed for any of these: every case is decided before a connection.
// Also the withdrawal of delivered banners when state changes make messages
// read or hidden.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "api/folder_only_client.h"
#include "api/http_client.h"
#include "api/runtime_locator.h"
#include "api/service_fixture.h"
#include "app/account_registry.h"
#include "app/archive_runtime.h"
#include "app/new_mail_notifications.h"
#include "core/notifiers/manager.h"
#include "remote/types.h"
#include "support/archive_builder.h"
#include "utils/env.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

using json::Json;


// Gives each test a running service whose archive holds two messages. One lies in the INBOX of two
// accounts, so a move needs to be told which account is meant. The other has no remote location,
// so there is nothing to move.
class MessageMoveRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The builder writes into the service's own archive root, so the messages seeded here are the
    // ones the routes look up.
    ArchiveBuilder builder(service_.settings().archive.root_resolved());
    // The raw bytes are built once and added under both accounts. That makes one message with two
    // locations, and the id kept from the first add stands for both.
    const Bytes raw = to_rfc822({.subject = "Shared", .message_id = "<s@x>"});
    shared_ = builder.add(raw, location(1, "INBOX", "me@example.com", "inbox")).artifact_id;
    builder.add(raw, location(1, "INBOX", "other@example.com", "inbox"));
    // No location is passed, which is what later makes a move of this message fail with
    // remoteMove.failed.
    local_ = builder.add({.subject = "Local only", .message_id = "<l@x>"}).artifact_id;
  }

  // Sends a JSON POST with the token on every call. The path is given without the /api/v2 prefix,
  // which is added here.
  HttpAnswer post(const std::string& target, const std::string& body, const std::string& phrase) {
    HttpCall call;
    call.method = "POST";
    call.target = "/api/v2" + target;
    call.headers = {{"X-Brevant-Token", kToken}, {"Content-Type", "application/json"}};
    // An empty phrase leaves the header out altogether, so a case with "" tests a missing
    // confirmation and not a blank one.
    if (!phrase.empty()) call.headers.emplace_back("X-Brevant-Confirm", phrase);
    call.body = body;
    return http_call(service_.port(), call);
  }
  // Returns a copy, since the parsed document is a temporary that ends with this statement. A body
  // that is not JSON falls back to an empty value, and the caller's comparison then fails with a
  // readable mismatch.
  static Json detail(const HttpAnswer& answer) {
    return json::parse(answer.body).value_or(Json())["detail"];
  }

  // Dangerous tools are allowed and post() sends the right token, so the refusals asserted in
  // these tests come from the phrase, the body or the state of the message.
  TestService service_{{.token = kToken, .allow_dangerous_tools = true}};
  std::int64_t shared_ = 0;
  std::int64_t local_ = 0;
};

// Each row gets one thing wrong and keeps the rest right, so the expected status and code show
// which check answered.
TEST_F(MessageMoveRoutes, RefusalsComeBeforeAnyMove) {
  const std::string shared = std::to_string(shared_);
  const std::string local = std::to_string(local_);
  struct Case {
    std::string target, body, phrase;
    int status;
    std::string code;  // empty: the list-shaped 422
  };
  // The bulk phrase carries only the role, as in move_v2_messages:trash; the single one carries
  // the id and the role. Rows that expect 422 send a phrase matching their body, "spam" included,
  // so the refusal comes from the input. The sixth row names the other message's id in its phrase
  // and must count as unconfirmed.
  const Case cases[] = {
      {"/messages/bulk-moves", R"({"ids":[1],"target_role":"trash"})", "", 409, "security.confirmRequired"},
      {"/messages/bulk-moves", R"({"ids":[1],"target_role":"trash"})", "move_v2_messages:junk", 409,
       "security.confirmRequired"},
      {"/messages/bulk-moves", R"({"ids":[],"target_role":"trash"})", "move_v2_messages:trash", 422, ""},
      {"/messages/bulk-moves", R"({"ids":[1],"target_role":"spam"})", "move_v2_messages:spam", 422, ""},
      {"/messages/bulk-moves", R"({"ids":[1],"target_role":"trash","account":"   "})", "move_v2_messages:trash",
       422, ""},
      {"/messages/" + shared + "/remote-moves", R"({"target_role":"archive"})", "move_v2_message:" + local + ":archive", 409,
       "security.confirmRequired"},
      {"/messages/" + shared + "/remote-moves", R"({"target_role":"archive"})",
       "move_v2_message:" + shared + ":archive", 409, "remoteMove.accountRequired"},
      {"/messages/" + local + "/remote-moves", R"({"target_role":"archive"})",
       "move_v2_message:" + local + ":archive", 409, "remoteMove.failed"},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = post(c.target, c.body, c.phrase);
    EXPECT_EQ(answer.status, c.status) << c.target << " " << c.body << "\n" << answer.body;
    // A refusal has one of two shapes: input errors put a list under "detail", the others an
    // object with a "code".
    if (c.code.empty()) {
      EXPECT_TRUE(json::parse(answer.body).value_or(Json())["detail"].is_array()) << answer.body;
    } else {
      // value() yields "" when the code is absent, which matches none of the codes expected here.
      EXPECT_EQ(detail(answer).value("code", ""), c.code) << c.target << " " << c.body;
    }
  }
}

// A selection with one message held by two accounts is refused whole,
// naming that message and its accounts; nothing has moved.
TEST_F(MessageMoveRoutes, BulkMoveNeedsAnAccountForAMessageOfTwo) {
  // The unknown id 999999 stands first, yet the answer is about the shared message: one ambiguous
  // message refuses the whole request before failures are reported per id.
  HttpAnswer answer = post("/messages/bulk-moves",
                           "{\"ids\":[999999," + std::to_string(shared_) + "],\"target_role\":\"trash\"}",
                           "move_v2_messages:trash");
  ASSERT_EQ(answer.status, 409) << answer.body;
  Json d = detail(answer);
  EXPECT_EQ(d["code"], "remoteMove.accountRequired");
  // The text lists the accounts in the same order as params.accounts below.
  EXPECT_EQ(d["message"], "该邮件在多个账户都有可操作的远程位置，请指定 account: me@example.com, other@example.com");
  EXPECT_EQ(d["params"].begin().key(), "artifact_id");  // then accounts
  EXPECT_EQ(d["params"]["artifact_id"], shared_);
  EXPECT_EQ(d["params"]["accounts"], Json::array({"me@example.com", "other@example.com"}));

  // Moves that cannot run are reported per id, still answering 200.
  answer = post("/messages/bulk-moves", "{\"ids\":[999999,999999," + std::to_string(local_) + "],\"target_role\":\"trash\"}",
                "move_v2_messages:trash");
  // The checks below read into the body, so a wrong status stops the test here.
  ASSERT_EQ(answer.status, 200) << answer.body;
  Json body = json::parse(answer.body).value_or(Json());
  // Three ids were sent but 999999 came twice. Repeats are dropped before counting, which leaves
  // 999999 and the local message.
  EXPECT_EQ(body["requested"], 2);
  EXPECT_EQ(body["moved"], 0);
  // Moved and failed add up to requested: 0 + 2 = 2. The entries follow the order in which the ids
  // were first given.
  ASSERT_EQ(body["failed"].size(), 2u);
  EXPECT_EQ(body["failed"][0]["id"], 999999);
  EXPECT_EQ(body["failed"][1]["id"], local_);
  EXPECT_EQ(body["failed"][1]["error"], "该邮件没有可操作的活动远程位置");
}

TEST_F(MessageMoveRoutes, UnknownOperationIsNotFound) {
  // Reading an operation takes the token but no confirmation phrase. This fixture has started no
  // move, so the id names nothing.
  HttpAnswer answer = http_get(service_.port(), "/api/v2/remote-operations/424242", {{"X-Brevant-Token", kToken}});
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(detail(answer)["code"], "remoteMove.operationNotFound");
  EXPECT_EQ(detail(answer)["message"], "远程操作不存在");
}

// me@example.com registered with a password, and one message in its INBOX;
// the message's id.
std::string one_registered_message(const std::filesystem::path& root, env::ScopedOverride& env) {
  // The override object belongs to the caller, so it is still alive when the requests are sent
  // after this helper has returned. The account entry below holds only the variable's name, not
  // the password.
  env.set("BREVANT_TEST_MOVE_PASSWORD", "secret");
  app::AccountEntry account;
  account.email = "me@example.com";
  account.imap_server = "imap.example.com";
  account.password_env = "BREVANT_TEST_MOVE_PASSWORD";
  // The address saved here is the same as the one in the message's location below; that match ties
  // the message to an account a move can use.
  app::save_account_set(root / "accounts.yaml", app::AccountSet({account}));
  ArchiveBuilder builder(root);
  return std::to_string(
      builder.add({.subject = "M", .message_id = "<m@x>"}, location(1, "INBOX", "me@example.com", "inbox")).artifact_id);
}

// Does the same as the fixture's post() for tests that build their own service. The phrase header
// is sent on every call, so callers must pass the full phrase.
HttpAnswer post_confirmed(int port, const std::string& target, const std::string& body, const std::string& phrase) {
  HttpCall call;
  call.method = "POST";
  call.target = "/api/v2" + target;
  call.headers = {{"X-Brevant-Token", kToken}, {"Content-Type", "application/json"}, {"X-Brevant-Confirm", phrase}};
  call.body = body;
  return http_call(port, call);
}

// A restore during a move answers 409 archive.replaced, not a failed move.
TEST(MessageMoveRestore, MovesBoundBeforeARestoreAnswerArchiveReplaced) {
  // The client factory has to be set in the options before the runtime is made, so it reads the
  // runtime's address from this slot later. The slot is atomic because requests are served away
  // from the test's thread. It holds a plain pointer because a shared one would let the runtime
  // keep itself alive through its own options.
  auto runtime_of = std::make_shared<std::atomic<app::ArchiveRuntime*>>(nullptr);
  ServiceSetup setup;
  setup.token = kToken;
  setup.allow_dangerous_tools = true;
  setup.runtime_factory = [runtime_of](std::shared_ptr<const config::Settings> settings) {
    app::RuntimeOptions options;
    options.remote_client_factory = [runtime_of](const app::AccountEntry& account, const std::string&) {
      // The folder listing stands for a restore that swaps the database while the move is under way.
      return std::make_shared<FolderOnlyClient>(account.email, [runtime_of] {
        // The database closes in the middle of the listing, and a usable trash folder is still
        // returned. The move therefore gets past choosing its target and then meets the closed
        // database.
        runtime_of->load()->database().close();
        return std::vector<remote::RemoteMailboxInfo>{{"Trash", "trash", "/", true}};
      });
    };
    // The runtime must exist before its address goes into the slot, and the slot must be filled
    // before a request can list folders.
    auto runtime = std::make_shared<app::ArchiveRuntime>(std::move(settings), std::move(options));
    *runtime_of = runtime.get();
    return runtime;
  };
  TestService service(setup);
  env::ScopedOverride env;
  // The service comes first because the archive root is read from its settings.
  const auto id = one_registered_message(service.settings().archive.root_resolved(), env);
  struct Case {
    std::string target, body, phrase;
  };
  // The same move is asked for through the single and the bulk route. Bulk normally reports
  // failures per id under a 200, so this also shows that a replaced archive refuses the whole
  // request.
  const Case cases[] = {
      {"/messages/" + id + "/remote-moves", R"({"target_role":"trash"})", "move_v2_message:" + id + ":trash"},
      {"/messages/bulk-moves", "{\"ids\":[" + id + "],\"target_role\":\"trash\"}", "move_v2_messages:trash"},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = post_confirmed(service.port(), c.target, c.body, c.phrase);
    EXPECT_EQ(answer.status, 409) << c.target << "\n" << answer.body;
    // An ordinary failed move also answers 409, so only the code tells the two apart.
    EXPECT_EQ(json::parse(answer.body).value_or(Json())["detail"].value("code", ""), "archive.replaced") << c.target;
  }
}

// The account's server cannot be reached while its folders are listed: the
// single move names the cause as the bulk move does, and neither records an
// operation (nothing was sent to the server).
TEST(MessageMoveUnreachable, BothMovesNameTheConnectionFailure) {
  // The client throws this exact text, and both routes must hand it on unchanged.
  const std::string cause = "IMAP 连接失败（已重试 4 次）: ConnectionError: 连接 imap.example.com:993 被拒绝";
  ServiceSetup setup;
  setup.token = kToken;
  setup.allow_dangerous_tools = true;
  setup.runtime_factory = [cause](std::shared_ptr<const config::Settings> settings) {
    app::RuntimeOptions options;
    options.remote_client_factory = [cause](const app::AccountEntry& account, const std::string&) {
      // The return type is spelled out because the body only throws. Left to deduction it would be
      // void, which does not fit a callback that returns a folder list.
      return std::make_shared<FolderOnlyClient>(account.email, [cause]() -> std::vector<remote::RemoteMailboxInfo> {
        throw remote::ImapConnectFailedError(cause);
      });
    };
    return std::make_shared<app::ArchiveRuntime>(std::move(settings), std::move(options));
  };
  TestService service(setup);
  env::ScopedOverride env;
  const auto id = one_registered_message(service.settings().archive.root_resolved(), env);

  // A single move has no per-id list to put the failure in, so it answers 409 with the cause as
  // its message.
  HttpAnswer single = post_confirmed(service.port(), "/messages/" + id + "/remote-moves", R"({"target_role":"trash"})",
                                     "move_v2_message:" + id + ":trash");
  EXPECT_EQ(single.status, 409) << single.body;
  const Json detail = json::parse(single.body).value_or(Json())["detail"];
  EXPECT_EQ(detail.value("code", ""), "remoteMove.failed") << single.body;
  EXPECT_EQ(detail.value("message", ""), cause);

  // The bulk request itself succeeds with 200, and the same cause appears as the error of the one
  // failed id.
  HttpAnswer bulk = post_confirmed(service.port(), "/messages/bulk-moves", "{\"ids\":[" + id + "],\"target_role\":\"trash\"}",
                                   "move_v2_messages:trash");
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  const Json body = json::parse(bulk.body).value_or(Json());
  EXPECT_EQ(body["moved"], 0);
  ASSERT_EQ(body["failed"].size(), 1u) << bulk.body;
  EXPECT_EQ(body["failed"][0]["error"], cause);

  auto runtime = service.app().runtime_locator().current();
  ASSERT_TRUE(runtime);
  // The table is read directly after both moves, so one count of zero covers the two of them.
  auto conn = runtime->database().session();
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(*) FROM remote_mutations"), 0);
}

// A banner notifier that can withdraw: it records what it was asked to.
class WithdrawingNotifier final : public notifiers::BaseNotifier {
 public:
  // Sending just reports success; these tests look at withdrawals only.
  bool send(const notifiers::NotificationPayload&) override { return true; }
  bool test_connection() override { return true; }
  bool retract(const std::vector<std::int64_t>& ids) override {
    // The lock is needed because withdrawals may arrive on another thread while the test waits in
    // calls().
    std::lock_guard lock(mutex_);
    calls_.push_back(ids);
    cv_.notify_all();
    return true;
  }
  // The calls so far, after waiting (generously) until there are `n`.
  std::vector<std::vector<std::int64_t>> calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The wait ends as soon as n calls are in. On a timeout it returns what there is, so a missing
    // withdrawal fails the caller's size check and does not hang the test.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  // Guards calls_, which is appended to in retract() and copied out in calls().
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<std::int64_t>> calls_;
};

// Runs a service whose notification manager wraps a notifier the test can question. Of its four
// messages the first three are recorded as announced; the fourth, ids_[3], is the one that must
// not be withdrawn.
class MessageRetraction : public ::testing::Test {
 protected:
  // Static, because it runs while the fixture's members are still being initialised; the notifier
  // it needs is passed in.
  static ServiceSetup setup(std::shared_ptr<WithdrawingNotifier> notifier) {
    ServiceSetup s;
    s.token = kToken;
    s.runtime_factory = [notifier](std::shared_ptr<const config::Settings> settings) {
      app::RuntimeOptions options;
      // Each manager made here wraps the same notifier, so withdrawals land in one record
      // whichever manager sent them.
      options.notification_factory = [notifier] { return std::make_shared<notifiers::NotificationManager>(notifier); };
      return std::make_shared<app::ArchiveRuntime>(std::move(settings), std::move(options));
    };
    return s;
  }
  void SetUp() override {
    ArchiveBuilder builder(service_.settings().archive.root_resolved());
    // Each message gets its own subject, Message-ID and location, so the four stay separate
    // messages.
    for (int i = 0; i < 4; ++i) {
      ids_.push_back(builder
                         .add({.subject = "M" + std::to_string(i), .message_id = "<m" + std::to_string(i) + "@x>"},
                              location(i + 1))
                         .artifact_id);
    }
    // Banners were delivered for the first three only.
    (void)call("GET", "/messages?limit=1");
    // The runtime is fetched after a request has been served, and the setup stops here if there is
    // none.
    auto runtime = service_.app().runtime_locator().current();
    ASSERT_TRUE(runtime);
    // Marks the messages as announced through the service's own runtime, without sending a banner.
    // The routes then find these records when they decide what to withdraw.
    app::NewMailNotifications records(*runtime);
    for (int i = 0; i < 3; ++i) records.record_notified(ids_[i]);
  }
  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "") {
    return api_call(service_.port(), method, target, body, {.token = kToken});
  }
  std::string id(int i) const { return std::to_string(ids_[i]); }

  // Must stay declared above service_: members are initialised in this order, and service_ is
  // built from the notifier.
  std::shared_ptr<WithdrawingNotifier> notifier_ = std::make_shared<WithdrawingNotifier>();
  TestService service_{setup(notifier_)};
  std::vector<std::int64_t> ids_;
};

// Only changes that make messages read or hidden withdraw anything, and only
// for messages whose banner was delivered; switched-off banners read nothing.
TEST_F(MessageRetraction, ReadOrHiddenWithdrawsTheDeliveredBanners) {
  struct Case {
    std::string method, target, body;
  };
  // None of these may withdraw.
  const Case quiet[] = {
      {"PATCH", "/messages/" + id(0) + "/state", R"({"is_starred":true})"},
      {"PATCH", "/messages/" + id(0) + "/state", R"({"is_read":false})"},
      {"POST", "/messages/bulk-state", "{\"ids\":[" + id(1) + "],\"is_hidden\":false}"},
      {"PATCH", "/messages/" + id(3) + "/state", R"({"is_read":true})"},  // never announced
  };
  // The 200 matters: a request that failed would also withdraw nothing and would prove nothing.
  // The absence of withdrawals is checked further down, where a stray one would show up in the
  // recorded calls.
  for (const Case& c : quiet) {
    HttpAnswer answer = call(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, 200) << c.target << " " << c.body << "\n" << answer.body;
  }
  // Message 0 is marked read while banners are off, and nothing may be withdrawn. Its record
  // stays, which is why it still appears in the bulk withdrawal below.
  service_.settings().macos_notification.enabled = false;
  EXPECT_EQ(call("PATCH", "/messages/" + id(0) + "/state", R"({"is_read":true})").status, 200);
  service_.settings().macos_notification.enabled = true;

  // Hidden, one message: its banner goes.
  EXPECT_EQ(call("PATCH", "/messages/" + id(1) + "/state", R"({"is_hidden":true})").status, 200);
  // Exactly one call, holding only message 1, also confirms that the requests before it left no
  // withdrawal behind.
  auto calls = notifier_->calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::int64_t>{ids_[1]}));

  // Read, a selection with repeats and an unannounced message: the
  // announced ones, each once, in id order.
  HttpAnswer bulk = call("POST", "/messages/bulk-state",
                         "{\"ids\":[" + id(3) + "," + id(2) + "," + id(0) + "," + id(2) + "],\"is_read\":true}");
  EXPECT_EQ(bulk.status, 200) << bulk.body;
  // The request named messages 3, 2, 0 and 2. Message 3 drops out as unannounced and the second 2
  // as a repeat, leaving 0 and 2 in one call.
  calls = notifier_->calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::vector<std::int64_t>{ids_[0], ids_[2]}));

  // Read-all over the view withdraws every announced message left.
  EXPECT_EQ(call("POST", "/messages/read-all").status, 200);
  // Messages 0 and 2 appear again although the bulk change already withdrew them, so a withdrawal
  // does not use up the record. Message 1, hidden earlier, is not in the list.
  calls = notifier_->calls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], (std::vector<std::int64_t>{ids_[0], ids_[2]}));
}

}  // namespace
}  // namespace brevant::test
