// The list views right after each kind of user action, through the real
// routes against a real Dovecot: marking read and unread, starring, hiding,
// moving to the Trash (the move and its follow-up sync) and back, and new
// mail arriving by a sync. Each view's answer right after the action (from
// what the service kept before it and carried across the action's commits)
// must equal its answer with every kept result and the thread index dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/conversation_pages.h"
#include "api/http_client.h"
#include "api/runtime_locator.h"
#include "api/service_fixture.h"
#include "app/archive_runtime.h"
#include "storage/list_cache.h"
#include "storage/mail_group.h"
#include "support/dovecot_server.h"
#include "support/temp_dir.h"
#include "utils/env.h"
#include "utils/json.h"
#include "utils/url.h"

namespace brevant::test::lists_after_actions {
namespace {

using namespace std::chrono_literals;
using json::Json;

// The accounts file names this variable instead of holding the password; the constructor sets it
// to the server's password.
constexpr const char* kPasswordEnv = "BREVANT_TEST_LIST_ACTIONS_PW";

// Builds one mail whose number gives its Message-ID and body, so distinct numbers give distinct
// mails. With `references` set it becomes a reply to that Message-ID, which the thread views can
// group. The day decides its place in date order.
std::string message(int n, const std::string& subject, int day, const std::string& references = "") {
  std::string raw = "From: Ann <ann" + std::to_string(n % 3) + "@example.test>\r\nTo: me@example.test\r\n"
                    "Subject: " + subject + "\r\nMessage-ID: <m" + std::to_string(n) + "@example.test>\r\n";
  if (!references.empty()) raw += "References: " + references + "\r\nIn-Reply-To: " + references + "\r\n";
  char date[64];
  std::snprintf(date, sizeof date, "Date: %02d Jun 2026 09:00:00 +0000\r\n", day);
  return raw + date + "\r\nbody " + std::to_string(n) + " 季度预算 invoice\r\n";
}

// A plain class, constructed inside the test body, so that BREVANT_REQUIRE_DOVECOT runs before a
// DovecotServer is made. Members are destroyed in reverse order, so the service goes before the
// mail server and the environment override.
class ListsAfterActions {
 public:
  ListsAfterActions() : service_(setup()) {
    // Every third mail answers the one before it: 3, 6 and 9 become "Re: invoice 2", "Re: invoice
    // 5" and "Re: invoice 8" and refer to m2, m5 and m8. The other six stand alone or start a
    // thread.
    for (int n = 1; n <= 9; ++n) {
      const std::string subject = n % 3 == 0 ? "Re: invoice " + std::to_string(n - 1) : "invoice " + std::to_string(n);
      server_.append("INBOX", message(n, subject, n, n % 3 == 0 ? "<m" + std::to_string(n - 1) + "@example.test>" : ""));
    }
    env_.set(kPasswordEnv, server_.password());
    const auto accounts = service_.root() / "accounts.yaml";
    service_.settings().account_registry.path = accounts.string();
    write_file(accounts, "accounts:\n  - email: " + server_.user() + "\n    imap_server: " + server_.host() +
                             "\n    imap_port: " + std::to_string(server_.imap_port()) +
                             "\n    password_env: " + kPasswordEnv + "\n");
    // Groups that claim inbox mail: by text, by the read flag, by date.
    storage::MailGroupSet set;
    // The actions change what these groups hold: "seen" follows the read flag, and hiding "invoice
    // 4" touches the one mail whose subject matches "bills".
    set.groups = {
        storage::MailGroup{.group_id = "bills",
                           .name = "Bills",
                           .rules = {storage::GroupRuleSpec{"subject", "contains", {"invoice 4"}}}},
        storage::MailGroup{.group_id = "seen", .name = "Seen", .rules = {storage::GroupRuleSpec{"read", "is", {}}}},
        storage::MailGroup{.group_id = "recent",
                           .name = "Recent",
                           .rules = {storage::GroupRuleSpec{"date", "within_last", {"3650"}},
                                     storage::GroupRuleSpec{"subject", "contains", {"invoice 7"}}}},
    };
    storage::save_group_set(storage::mail_groups_path(service_.settings()), set);
  }

  // Static because it runs in the constructor's initialiser list, before service_ exists.
  static ServiceSetup setup() {
    ServiceSetup s;
    s.token = kToken;
    s.allow_dangerous_tools = true;
    s.runtime_factory = plain_imap_runtime();
    return s;
  }

  // `phrase` is the confirmation text for routes that demand one; left empty, the header is not
  // sent.
  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::string& phrase = "") {
    ApiCall options{.token = kToken};
    if (!phrase.empty()) options.extra.emplace_back("X-Brevant-Confirm", phrase);
    options.timeout = 120s;
    return api_call(service_.port(), method, target, body, std::move(options));
  }
  // Any 2xx status passes, as 202 / 100 is 2. The check is not fatal, so a failing view is
  // reported and the caller goes on; a body that is not JSON gives a null value.
  Json ok(const std::string& method, const std::string& target, const std::string& body = "",
          const std::string& phrase = "") {
    const HttpAnswer answer = call(method, target, body, phrase);
    EXPECT_EQ(answer.status / 100, 2) << method << " " << target << ": " << answer.body;
    return json::parse(answer.body).value_or(Json());
  }

  // One sync job through the route, awaited (generously: a loaded CI machine).
  void sync() {
    const std::string job = ok("POST", "/sync")["job_id"].get<std::string>();
    // 1200 rounds with 50 ms of sleep make at least a minute of waiting. The ASSERT and FAIL here
    // leave only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    for (int i = 0; i < 1200; ++i) {
      Json payload = ok("GET", "/sync/jobs/" + job);
      if (payload["status"] != "running") {
        ASSERT_EQ(payload["status"], "succeeded") << payload.dump();
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "sync job still running";
  }

  // Looks the mail up by its exact subject in one page of up to 200. A miss is recorded as a
  // failure and gives 0, which the test's ASSERT_GT checks catch.
  std::int64_t id_of(const std::string& subject) {
    const Json page = ok("GET", "/messages?limit=200&visibility=all");
    for (const Json& item : page["items"]) {
      if (item["subject"] == subject) return item["id"].get<std::int64_t>();
    }
    ADD_FAILURE() << "no message " << subject;
    return 0;
  }

  void move(std::int64_t id, const std::string& role) {
    // The confirmation phrase repeats the id and the role, so it fits this one move: mail 6 to the
    // Trash needs "move_v2_message:6:trash".
    const Json op = ok("POST", "/messages/" + std::to_string(id) + "/remote-moves", "{\"target_role\":\"" + role + "\"}",
                       "move_v2_message:" + std::to_string(id) + ":" + role);
    EXPECT_EQ(op["status"], "succeeded") << op.dump();
  }

  void set_state(std::int64_t id, const std::string& body) {
    (void)ok("PATCH", "/messages/" + std::to_string(id) + "/state", body);
  }

  // What a new start of the service would answer: nothing kept.
  void drop_kept_results() {
    // The service runs inside the test process, so its kept results can be cleared directly. All
    // three must go, or the later read would be compared with something carried over.
    storage::list_cache::clear();
    analysis::clear_conversation_cache();
    service_.app().runtime_locator().current()->thread_index()->reset();
  }

  env::ScopedOverride env_;
  DovecotServer server_;
  TestService service_;
};

TEST(ListsAfterActionsOverDovecot, EveryViewRightAfterEveryActionEqualsAnUncachedRead) {
  BREVANT_REQUIRE_DOVECOT();
  ListsAfterActions t;
  ASSERT_NO_FATAL_FAILURE(t.sync());
  const std::int64_t second = t.id_of("invoice 2");
  const std::int64_t fourth = t.id_of("invoice 4");
  const std::int64_t reply = t.id_of("Re: invoice 5");
  ASSERT_GT(second, 0);
  ASSERT_GT(reply, 0);
  // Three characters out of the "季度预算" that each mail body contains, percent-encoded because the
  // target goes into the request line as it is.
  const std::string search = "/messages?limit=2&q=" + url::percent_encode("季度预");
  // A limit of 2 spreads the mails over several pages, so one changed mail can shift rows and
  // cursors on pages behind it.
  const std::vector<std::string> views = {
      "/messages?limit=2",
      "/messages?limit=2&mailbox_role=inbox",
      "/messages?limit=2&group=unread",
      "/messages?limit=2&group=starred",
      "/messages?limit=2&group=bills",
      "/messages?limit=2&group=seen",
      "/messages?limit=2&group=recent",
      search,
      "/messages?limit=2&q=invoice",
      "/messages?limit=2&grouping=thread",
      "/messages?limit=2&mailbox_role=inbox&grouping=thread",
      "/messages/page-cursors?limit=2&page=3",
      "/messages/page-cursors?limit=2&page=3&group=unread",
      "/messages/" + std::to_string(reply) + "/locate?limit=2",
      "/messages/" + std::to_string(reply) + "/locate?limit=2&grouping=thread",
  };
  // Numbers from 21 on stay clear of the first nine, so new mails never reuse a Message-ID.
  int delivered = 20;
  struct Action {
    const char* name;
    std::function<void()> act;
  };
  // The order matters, as each action starts from the state the last one left. The first eight
  // come in pairs that undo each other, and "mark all read" comes last because nothing after it
  // restores the unread mails.
  const std::vector<Action> actions = {
      {"mark read", [&] { t.set_state(second, R"({"is_read": true})"); }},
      {"mark unread", [&] { t.set_state(second, R"({"is_read": false})"); }},
      {"star", [&] { t.set_state(reply, R"({"is_starred": true})"); }},
      {"unstar", [&] { t.set_state(reply, R"({"is_starred": false})"); }},
      {"hide", [&] { t.set_state(fourth, R"({"is_hidden": true})"); }},
      {"unhide", [&] { t.set_state(fourth, R"({"is_hidden": false})"); }},
      {"move to the Trash", [&] { t.move(reply, "trash"); }},
      {"move back to the inbox", [&] { t.move(reply, "inbox"); }},
      {"new mail by sync", [&] {
         ++delivered;
         t.server_.append("INBOX", message(delivered, "Re: invoice 2", 25, "<m2@example.test>"));
         t.server_.append("INBOX", message(delivered + 100, "季度预算 new", 26));
         ASSERT_NO_FATAL_FAILURE(t.sync());
       }},
      {"mark all read", [&] { (void)t.ok("POST", "/messages/read-all?mailbox_role=inbox", ""); }},
  };
  for (const Action& action : actions) {
    SCOPED_TRACE(action.name);
    // What the views keep before the action.
    for (const std::string& view : views) (void)t.ok("GET", view);
    action.act();
    std::vector<Json> carried;
    // All views are read before anything is dropped; dropping first would compare two fresh reads
    // and prove nothing.
    for (const std::string& view : views) carried.push_back(t.ok("GET", view));
    t.drop_kept_results();
    // One drop serves all views: a later view may reuse what an earlier one just rebuilt, but
    // nothing from before the action.
    for (std::size_t v = 0; v < views.size(); ++v) EXPECT_EQ(carried[v], t.ok("GET", views[v])) << views[v];
    // HasFailure also counts the EXPECT failures, so the first action with a wrong view ends the
    // test and the trace names it.
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace brevant::test::lists_after_actions
