// The message list routes over HTTP against an archive filled through the
// real writers: paging, page jumps, locate, read-all and their refusals.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "management/local_state.h"
#include "support/archive_builder.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

using json::Json;


// Six messages of me@example.com: a conversation of two (ids 1 and 2), three
// single ones (3, 4, 5, newest first by date: 5, 4, 3...) and one without a
// date (6), which sorts after every dated one. Message 4 is hidden; message 5
// sits in the junk mailbox.
class MessageListRoutes : public ::testing::Test {
 protected:
  // The inner block ends the builder, the state service and the write lock before a test sends its
  // first request. The order of the add calls fixes the order of ids_, which every expectation in
  // the tests relies on, so a new message belongs at the end.
  void SetUp() override {
    {
      ArchiveBuilder builder(service_.settings().archive.root_resolved());
      auto add = [&](MessageSpec spec, const std::string& role = "inbox", const std::string& mailbox = "INBOX") {
        // Static, so the count runs on across the tests of one process instead of starting again
        // at 1. Messages of one archive still get distinct uids, and no test may rely on a
        // particular value.
        static std::int64_t uid = 0;
        ids_.push_back(builder.add(spec, location(++uid, mailbox, "me@example.com", role)).artifact_id);
      };
      add({.subject = "Plan", .message_id = "<a@x>", .date = "Mon, 01 Jun 2026 09:00:00 +0000"});
      // in_reply_to names the message id of "Plan"; this link makes the two one conversation.
      add({.subject = "Re: Plan", .message_id = "<b@x>", .in_reply_to = "<a@x>",
           .date = "Tue, 02 Jun 2026 09:00:00 +0000"});
      add({.subject = "Three", .message_id = "<c@x>", .date = "Wed, 03 Jun 2026 09:00:00 +0000"});
      add({.subject = "Four", .message_id = "<d@x>", .date = "Thu, 04 Jun 2026 09:00:00 +0000"});
      add({.subject = "Junk", .message_id = "<e@x>", .date = "Fri, 05 Jun 2026 09:00:00 +0000"}, "junk", "Junk");
      add({.subject = "Undated", .message_id = "<f@x>", .date = ""});
      management::LocalMessageStateService states(builder.database());
      // The lock has to be taken before WriteLockHeld is built from it, and update() wants that
      // object as its first argument. Leaving the block releases them in reverse order, the lock
      // before the builder it came from.
      std::lock_guard<std::mutex> lock(builder.write_lock());
      const storage::WriteLockHeld held(lock);
      states.update(held, ids_[3], {.is_hidden = true});
    }
  }

  // The target goes out as written, so a test that wants a blank in a parameter has to write %20
  // itself.
  HttpAnswer get(const std::string& target) {
    return http_get(service_.port(), "/api/v2" + target, {{"X-Brevant-Token", kToken}});
  }
  // A wrong status is recorded but does not end the test, and a body that does not parse becomes a
  // default Json, so control returns to the caller either way.
  Json get_json(const std::string& target, int status = 200) {
    HttpAnswer answer = get(target);
    EXPECT_EQ(answer.status, status) << target << "\n" << answer.raw;
    return json::parse(answer.body).value_or(Json());
  }
  // Sends no body: the read-all route takes its filter from the query string, like the list does.
  HttpAnswer post(const std::string& target) {
    HttpCall call;
    call.method = "POST";
    call.target = "/api/v2" + target;
    call.headers = {{"X-Brevant-Token", kToken}};
    return http_call(service_.port(), call);
  }
  // The JSON content type is sent even with an empty body, which lets a test reach the route with
  // nothing to parse.
  HttpAnswer send(const std::string& method, const std::string& target, const std::string& body) {
    HttpCall call;
    call.method = method;
    call.target = "/api/v2" + target;
    call.headers = {{"X-Brevant-Token", kToken}, {"Content-Type", "application/json"}};
    call.body = body;
    return http_call(service_.port(), call);
  }
  // Keeps the order of the page, so comparing the result checks the sorting as well as the
  // selection. Meant for flat pages; conversation rows are checked through latest.id instead.
  static std::vector<std::int64_t> item_ids(const Json& page) {
    std::vector<std::int64_t> out;
    for (const auto& item : page["items"]) out.push_back(item["id"].get<std::int64_t>());
    return out;
  }

  // GoogleTest builds a new fixture for each test, so flags changed in one test are not seen by
  // the next.
  TestService service_{{.token = kToken}};
  // Filled in the order of the add calls: message n of the list above is ids_[n - 1], so the
  // hidden message 4 is ids_[3].
  std::vector<std::int64_t> ids_;
};

TEST_F(MessageListRoutes, FlatPagesFollowTheListOrderAndStopOnTheLastFullPage) {
  // Visible and outside junk: 3, 2, 1 dated newest first, then the undated 6.
  const std::vector<std::int64_t> expected = {ids_[2], ids_[1], ids_[0], ids_[5]};
  Json first = get_json("/messages?limit=2");
  EXPECT_EQ(first["total"], 4);
  EXPECT_EQ(item_ids(first), std::vector<std::int64_t>(expected.begin(), expected.begin() + 2));
  // Fatal on purpose: the next request reads the cursor as a string, which a null could not give.
  ASSERT_TRUE(first["next_cursor"].is_string());
  Json second = get_json("/messages?limit=2&cursor=" + first["next_cursor"].get<std::string>());
  EXPECT_EQ(item_ids(second), std::vector<std::int64_t>(expected.begin() + 2, expected.end()));
  EXPECT_EQ(second["total"], 4);
  // Four rows in pages of two: the second page is the last one.
  EXPECT_TRUE(second["next_cursor"].is_null());

  // A reference into first, which therefore has to stay alive and unchanged while item is in use.
  const Json& item = first["items"][0];
  EXPECT_EQ(item["subject"], "Three");
  // None of the specs in SetUp names a sender; this address is filled in on the builder's side.
  EXPECT_EQ(item["from"][0]["address"], "alice@example.com");
  EXPECT_EQ(item["sent_at"], "2026-06-03T09:00:00+00:00");
  EXPECT_EQ(item["state"]["is_read"], false);
  EXPECT_EQ(item["thread_count"], 1);
  EXPECT_EQ(first["items"][1]["thread_count"], 2);  // the reply of the conversation
  // Row two of the second page is message 6, whose empty date is answered as null and not as an
  // empty string.
  EXPECT_TRUE(second["items"][1]["sent_at"].is_null());

  // The junk mailbox lists flat; hidden mail shows under its own visibility.
  EXPECT_EQ(item_ids(get_json("/messages?mailbox_role=junk")), std::vector<std::int64_t>{ids_[4]});
  EXPECT_EQ(item_ids(get_json("/messages?visibility=hidden")), std::vector<std::int64_t>{ids_[3]});
}

TEST_F(MessageListRoutes, ConversationPagesFoldMembers) {
  Json page = get_json("/messages?grouping=thread&limit=10");
  // Counts conversations, not messages: the four visible messages fold into 3, the pair, and 6.
  EXPECT_EQ(page["total"], 3);
  ASSERT_EQ(page["items"].size(), 3u);
  // The conversation is placed by its newest member: the reply of 2 June puts it after "Three" of
  // 3 June and before the undated message.
  const Json& convo = page["items"][1];
  EXPECT_EQ(convo["count"], 2);
  EXPECT_EQ(convo["view_count"], 2);
  EXPECT_EQ(convo["has_unread"], true);
  EXPECT_EQ(convo["account"], "me@example.com");
  EXPECT_EQ(convo["latest"]["id"], ids_[1]);
  // Members run oldest first, the opposite of the list order, while latest names the newest one.
  EXPECT_EQ(convo["message_ids"], Json::array({ids_[0], ids_[1]}));
  EXPECT_TRUE(page["next_cursor"].is_null());

  // Three rows in pages of two leave one row for the second page, so here the list ends on a page
  // that is not full.
  Json first = get_json("/messages?grouping=thread&limit=2");
  ASSERT_TRUE(first["next_cursor"].is_string());
  Json rest = get_json("/messages?grouping=thread&limit=2&cursor=" + first["next_cursor"].get<std::string>());
  ASSERT_EQ(rest["items"].size(), 1u);
  EXPECT_EQ(rest["items"][0]["latest"]["id"], ids_[5]);
  EXPECT_TRUE(rest["next_cursor"].is_null());
}

TEST_F(MessageListRoutes, RefusalsComeWithTheirCodes) {
  struct Case {
    std::string target;
    int status;
    std::string code;  // empty: the validation list body
  };
  // Refusals have two shapes: with a code, detail is an object holding it; without one, detail is
  // a list of validation errors. Malformed or out-of-range parameters mostly give the list, but a
  // bad cursor, contact or domain has a code of its own.
  const std::vector<Case> cases = {
      {"/messages?cursor=not-a-cursor!", 400, "pagination.cursorInvalid"},
      {"/messages?grouping=thread&cursor=bad", 400, "pagination.cursorInvalid"},
      {"/messages?grouping=thread&mailbox_role=junk", 422, "thread.transientMailboxUnsupported"},
      {"/messages/page-cursors?grouping=thread&mailbox_role=drafts", 422, "thread.transientMailboxUnsupported"},
      {"/messages/1/locate?grouping=thread&mailbox_role=trash", 422, "thread.transientMailboxUnsupported"},
      {"/messages?account=nobody@example.com", 400, "account.unknown"},
      {"/messages/1/locate?target_account=nobody@example.com", 400, "account.unknown"},
      {"/messages?group=no-such-group", 404, "mailGroup.notFound"},
      {"/messages?contact=not-an-address", 400, "message.invalidContact"},
      {"/messages?domain=nodot", 400, "message.invalidDomain"},
      {"/messages/999999/locate", 404, "message.notFound"},
      {"/messages?limit=0", 422, ""},
      {"/messages?limit=201", 422, ""},
      {"/messages?limit=ten", 422, ""},
      {"/messages?direction=outgoing", 422, ""},
      {"/messages?grouping=tree", 422, ""},
      {"/messages?q=" + std::string(201, 'x'), 422, ""},
      {"/messages/page-cursors?page=10001", 422, ""},
      {"/messages/abc/locate", 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Json body = get_json(c.target, c.status);
    if (c.code.empty()) {
      // Fatal, so a wrong shape here ends the whole test and the remaining cases do not run; a
      // wrong status or code lets the loop go on.
      ASSERT_TRUE(body["detail"].is_array()) << body.dump();
      EXPECT_FALSE(body["detail"].empty());
    } else {
      EXPECT_EQ(body["detail"]["code"], c.code) << body.dump();
    }
  }
  // The refusal repeats the account as sent, with its leading blank and capitals. That is why the
  // message has two blanks after the colon: one of its own and one from the parameter.
  Json unknown = get_json("/messages?account=%20Nobody@Example.com", 400);
  EXPECT_EQ(unknown["detail"]["message"], "未知账户:  Nobody@Example.com");
  EXPECT_EQ(unknown["detail"]["params"]["account"], " Nobody@Example.com");
  // A known account in capitals and with blanks is the same account.
  EXPECT_EQ(get_json("/messages?account=%20ME@Example.com%20")["total"], 4);
  // Calls http_get directly because get() would add the token.
  EXPECT_EQ(http_get(service_.port(), "/api/v2/messages").status, 401);
}

TEST_F(MessageListRoutes, PageJumpsStopAtTheLastRealPage) {
  Json chain = get_json("/messages/page-cursors?limit=2&page=9");
  // Page 9 is asked for, but four rows in pages of two end at page 2. The chain holds one cursor
  // per page up to the one reached, and the first is null because page 1 opens without a cursor.
  EXPECT_EQ(chain["page"], 2);
  ASSERT_EQ(chain["cursors"].size(), 2u);
  EXPECT_TRUE(chain["cursors"][0].is_null());
  // The page-2 cursor opens the same page as the list's own next cursor.
  EXPECT_EQ(chain["cursors"][1], get_json("/messages?limit=2")["next_cursor"]);
  Json single = get_json("/messages/page-cursors?limit=4&page=2");
  EXPECT_EQ(single["page"], 1);  // four rows in one page of four: no empty page 2
  // Nothing is starred yet, so the view is empty; it still answers page 1 with its null cursor,
  // not page 0 or an empty chain.
  Json empty = get_json("/messages/page-cursors?group=starred&page=3");
  EXPECT_EQ(empty["page"], 1);
  EXPECT_EQ(empty["cursors"], Json::array({nullptr}));

  Json threads = get_json("/messages/page-cursors?grouping=thread&limit=1&page=3");
  EXPECT_EQ(threads["page"], 3);
  // cursors is indexed from 0 and pages from 1, so the cursor of page 3 is cursors[2].
  Json third = get_json("/messages?grouping=thread&limit=1&cursor=" + threads["cursors"][2].get<std::string>());
  EXPECT_EQ(third["items"][0]["latest"]["id"], ids_[5]);
}

TEST_F(MessageListRoutes, LocateFindsThePageOfAMessage) {
  // The list order is 3, 2, 1, 6. With three rows a page, message 6 is the fourth row: page 2,
  // counted from 1, and index 0, counted from 0.
  Json flat = get_json("/messages/" + std::to_string(ids_[5]) + "/locate?limit=3");
  EXPECT_EQ(flat["found"], true);
  EXPECT_EQ(flat["page"], 2);
  EXPECT_EQ(flat["index_in_page"], 0);
  ASSERT_EQ(flat["cursors"].size(), 2u);
  EXPECT_EQ(item_ids(get_json("/messages?limit=3&cursor=" + flat["cursors"][1].get<std::string>()))[0], ids_[5]);

  // Hidden under the default visibility: it exists, so 200 with found false.
  EXPECT_EQ(get_json("/messages/" + std::to_string(ids_[3]) + "/locate"), Json({{"found", false}}));

  // The first member of the conversation is located on the folded row shown
  // through its reply.
  Json thread = get_json("/messages/" + std::to_string(ids_[0]) + "/locate?grouping=thread&limit=1");
  EXPECT_EQ(thread["found"], true);
  // One row a page: "Three" fills page 1 and the conversation page 2.
  EXPECT_EQ(thread["page"], 2);
  EXPECT_EQ(thread["index_in_page"], 0);
  // The request named the first member, but the row is represented by its newest one, the reply.
  EXPECT_EQ(thread["thread"]["representative_id"], ids_[1]);
  EXPECT_EQ(thread["thread"]["account"], "me@example.com");
  EXPECT_EQ(thread["cursors"].size(), 2u);

  // Scoped to the account, the account's own conversation is meant.
  const std::string scoped = "/messages/" + std::to_string(ids_[0]) + "/locate?grouping=thread&account=ME@example.com";
  // Compared with the earlier answer, so the test does not depend on how thread ids are formed.
  // The capitals in the account show that the filter ignores case here too.
  EXPECT_EQ(get_json(scoped)["thread"]["thread_id"], thread["thread"]["thread_id"]);
  EXPECT_EQ(get_json(scoped + "&target_account=me@example.com")["found"], true);
}

TEST_F(MessageListRoutes, ReadAllMarksExactlyTheView) {
  HttpAnswer first = post("/messages/read-all?q=Plan");
  ASSERT_EQ(first.status, 200) << first.raw;
  // matched counts the messages in the view, updated only those whose flag changed. "Plan" and
  // "Re: Plan" match and are unread, giving 2 and 2; the repeat below still matches 2 but updates
  // 0.
  EXPECT_EQ(json::parse(first.body).value(), Json({{"matched", 2}, {"updated", 2}}));
  HttpAnswer again = post("/messages/read-all?q=Plan");
  EXPECT_EQ(json::parse(again.body).value(), Json({{"matched", 2}, {"updated", 0}}));
  HttpAnswer none = post("/messages/read-all?group=starred");
  EXPECT_EQ(json::parse(none.body).value(), Json({{"matched", 0}, {"updated", 0}}));

  Json unread = get_json("/messages?group=unread");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(item_ids(unread), (std::vector<std::int64_t>{ids_[2], ids_[5]}));
  Json convo = get_json("/messages?grouping=thread&q=Plan");
  EXPECT_EQ(convo["items"][0]["has_unread"], false);

  // Built by hand because post() would add the token.
  HttpCall anonymous;
  anonymous.method = "POST";
  anonymous.target = "/api/v2/messages/read-all";
  EXPECT_EQ(http_call(service_.port(), anonymous).status, 401);
}

TEST_F(MessageListRoutes, StateChangesOneMessage) {
  const std::string path = "/messages/" + std::to_string(ids_[2]) + "/state";
  // Sets one flag and sends null for another: is_read stays false in the answer, which lists all
  // three flags and not just the changed one.
  HttpAnswer starred = send("PATCH", path, R"({"is_starred": true, "is_read": null})");
  ASSERT_EQ(starred.status, 200) << starred.raw;
  EXPECT_EQ(json::parse(starred.body).value(),
            Json({{"artifact_id", ids_[2]}, {"is_read", false}, {"is_starred", true}, {"is_hidden", false}}));
  // A null field leaves its flag alone.
  HttpAnswer read = send("PATCH", path, R"({"is_read": true})");
  // This request leaves is_starred out altogether, and the star set by the first one survives: a
  // missing field acts like a null one.
  EXPECT_EQ(json::parse(read.body).value()["is_starred"], true);
  EXPECT_EQ(item_ids(get_json("/messages?group=starred")), std::vector<std::int64_t>{ids_[2]});

  // All fields null means nothing to change, which is refused with a code. A value of the wrong
  // type, further down, gets the validation list instead, though both are 422.
  HttpAnswer none = send("PATCH", path, R"({"is_read": null, "is_starred": null, "is_hidden": null})");
  EXPECT_EQ(none.status, 422) << none.raw;
  EXPECT_EQ(json::parse(none.body).value()["detail"]["code"], "message.stateFieldRequired");
  EXPECT_EQ(send("PATCH", path, "").status, 422);
  HttpAnswer wrong = send("PATCH", path, R"({"is_read": "yes"})");
  EXPECT_EQ(wrong.status, 422);
  EXPECT_TRUE(json::parse(wrong.body).value()["detail"].is_array());
  HttpAnswer missing = send("PATCH", "/messages/999999/state", R"({"is_read": true})");
  EXPECT_EQ(missing.status, 404) << missing.raw;
  EXPECT_EQ(json::parse(missing.body).value()["detail"]["message"], "邮件档案不存在: 999999");
}

TEST_F(MessageListRoutes, BulkStateCountsOnlyRealChanges) {
  // Four entries, with ids_[0] twice and one unknown id. requested counts distinct ids, known or
  // not, so it is 3; updated counts the two messages that really change.
  const std::string body = R"({"ids": [)" + std::to_string(ids_[0]) + "," + std::to_string(ids_[1]) + "," +
                           std::to_string(ids_[0]) + R"(, 999999], "is_hidden": true})";
  HttpAnswer first = send("POST", "/messages/bulk-state", body);
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(json::parse(first.body).value(), Json({{"requested", 3}, {"updated", 2}}));
  EXPECT_EQ(json::parse(send("POST", "/messages/bulk-state", body).body).value()["updated"], 0);
  // Two of the four visible messages are now hidden, leaving 2; the hidden view grows from message
  // 4 alone to 3.
  EXPECT_EQ(get_json("/messages")["total"], 2);
  EXPECT_EQ(get_json("/messages?visibility=hidden")["total"], 3);

  // Unknown ids do not fail the call as they do on the single-message route; they just count as
  // not updated.
  HttpAnswer unknown = send("POST", "/messages/bulk-state", R"({"ids": [999998, 999999], "is_read": true})");
  EXPECT_EQ(json::parse(unknown.body).value(), Json({{"requested", 2}, {"updated", 0}}));

  // In turn: ids missing, empty, holding a fraction, and a string in place of a list.
  for (const char* bad : {R"({"is_read": true})", R"({"ids": [], "is_read": true})", R"({"ids": [1.5], "is_read": true})",
                          R"({"ids": "1", "is_read": true})"}) {
    SCOPED_TRACE(bad);
    HttpAnswer answer = send("POST", "/messages/bulk-state", bad);
    EXPECT_EQ(answer.status, 422) << answer.raw;
    EXPECT_TRUE(json::parse(answer.body).value()["detail"].is_array());
  }
  // The text opens with id 1 and the loop adds 2 to 501, so the list holds 501 ids, which is
  // refused. The closing brackets are added only when sending.
  std::string many = R"({"is_read": true, "ids": [1)";
  for (int i = 2; i <= 501; ++i) many += "," + std::to_string(i);
  EXPECT_EQ(send("POST", "/messages/bulk-state", many + "]}").status, 422);
  HttpAnswer no_field = send("POST", "/messages/bulk-state", R"({"ids": [1]})");
  EXPECT_EQ(json::parse(no_field.body).value()["detail"]["code"], "message.stateFieldRequired");
}

}  // namespace
}  // namespace brevant::test
