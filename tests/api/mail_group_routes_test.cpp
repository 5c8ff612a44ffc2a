// The mail-group routes over HTTP: validation and ids as one table, the group
// limit, concurrent creates, updates, reorders that must leave the file alone
// when refused, the account filter of the list, deletion and the summary.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "support/archive_builder.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

using json::Json;


// Without patterns the rule carries an empty array, not null, which is also the form the service
// answers with for flag rules.
Json rule(const std::string& field, const std::string& op, Json patterns = Json::array()) {
  return Json{{"field", field}, {"operator", op}, {"patterns", std::move(patterns)}};
}
Json sender(const std::string& pattern) { return rule("sender", "contains", Json::array({pattern})); }
// Makes an "any" block with the given number of sender conditions, s0, s1 and so on, for the tests
// of the condition limit and of nesting.
Json block(int conditions) {
  Json rules = Json::array();
  for (int i = 0; i < conditions; ++i) rules.push_back(sender("s" + std::to_string(i)));
  return Json{{"match", "any"}, {"rules", std::move(rules)}};
}

// me@example.com is registered; gone@example.com only left mail behind.
// Three mails come from corp.test (one of them read), one from elsewhere.
class MailGroupRoutes : public ::testing::Test {
 protected:
  // Everything is written before the first request of a test, and the counts expected below follow
  // from these four mails.
  void SetUp() override {
    service_.settings().llm.base_url = model_.base_url();
    // Without retries a single error reply from the fake model is enough to make a summary fail.
    service_.settings().llm.retry_attempts = 0;
    const auto root = service_.settings().archive.root_resolved();
    write_file(root / "accounts.yaml", "version: 1\naccounts:\n  - email: me@example.com\n    imap_server: 127.0.0.1\n");
    ArchiveBuilder builder(root);
    int uid = 0;
    for (const char* subject : {"Plan", "Budget", "Offsite"}) {
      // "Plan" carries \Seen while "Budget" and "Offsite" carry no flag, so a group for corp.test
      // counts 3 mails, 2 of them unread.
      builder.add(MessageSpec{.from = "Boss <boss@corp.test>", .to = "me@example.com", .subject = subject,
                              .message_id = std::string("<") + subject + "@corp>"},
                  location(++uid, "INBOX", "me@example.com", "inbox",
                           std::string(subject) == "Plan" ? std::vector<std::string>{"\\Seen"}
                                                          : std::vector<std::string>{}));
    }
    // This unread mail lies in an account that accounts.yaml does not list. It lifts the unread
    // count over all accounts to 3.
    builder.add(MessageSpec{.from = "x@other.test", .subject = "Other", .message_id = "<o@x>"},
                location(++uid, "INBOX", "gone@example.com"));
  }

  // A null body sends no body and no Content-Type, whereas Json::object() sends "{}".
  HttpAnswer call(const std::string& method, const std::string& target, const Json& body = nullptr) {
    return api_call(service_.port(), method, target, body.is_null() ? "" : body.dump(), {.token = kToken});
  }
  static Json json_of(const HttpAnswer& a) { return json::parse(a.body).value_or(Json()); }
  // Gives "" when detail is not an object, as with the refusals whose detail is a list; those
  // cases are checked by the shape of detail instead.
  static std::string code_of(const HttpAnswer& a) {
    const Json body = json_of(a);
    return body.contains("detail") && body["detail"].is_object() ? body["detail"].value("code", "") : "";
  }
  // Keys in `extra` win over name and rules, because update overwrites.
  HttpAnswer create(const std::string& name, Json rules, Json extra = Json::object()) {
    Json body{{"name", name}, {"rules", std::move(rules)}};
    body.update(extra);
    return call("POST", "/mail-groups", body);
  }
  // Returns the ids in the order the service lists them, with the two built-in groups in front.
  std::vector<std::string> ids(const std::string& target = "/mail-groups") {
    std::vector<std::string> out;
    const Json list = json_of(call("GET", target));
    for (const auto& item : list["items"]) out.push_back(item["id"]);
    return out;
  }
  // The raw bytes of the file, so that a comparison also notices a rewrite with equal meaning but
  // other text. A file that does not exist yet reads as "".
  std::string group_file() {
    std::ifstream in(service_.settings().archive.root_resolved() / "mail-groups.yaml");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared before the service so that it is destroyed after it and can be reached for as long as
  // the service runs.
  FakeModelServer model_;
  TestService service_{{.token = kToken}};
};

// Runs the table against one archive without resetting it between cases, so groups made by earlier
// rows are still there for later ones.
TEST_F(MailGroupRoutes, CreationValidatesEveryConditionAndDerivesTheId) {
  struct Case {
    const char* label;
    std::string name;
    Json rules;
    Json extra;
    int status;
    std::string code;   // the error code, or the expected id ("" to skip)
    Json stored_rules;  // the rules as answered (null to skip)
  };
  // 201 characters, for the row that expects a value to be refused as too long.
  const std::string long_value(201, 'a');
  // Row order counts: "Corp  team!" becomes "corp-team-2" only because the first row took
  // "corp-team". "Unread" and "starred" get "-2" at once, since the built-in groups own the plain
  // ids. Values are stored in normal form, so " 2024-1-5 " comes back as "2024-01-05" and "0030"
  // as "30". The day window is tested at its edges: 3650 passes, while 0 and 3651 are refused.
  // Rows that must fail share the name "A", as a refused create takes no id.
  const std::vector<Case> cases = {
      {"ascii name", "Corp Team", Json::array({sender("@corp.test")}), {}, 201, "corp-team", nullptr},
      {"taken id", "Corp  team!", Json::array({sender("@corp.test")}), {}, 201, "corp-team-2", nullptr},
      {"accents folded", "Café Über", Json::array({sender("x")}), {}, 201, "cafe-uber", nullptr},
      {"built-in word", "Unread", Json::array({sender("x")}), {}, 201, "unread-2", nullptr},
      {"built-in word 2", "  starred ", Json::array({sender("x")}), {}, 201, "starred-2", nullptr},
      {"blank name", "   ", Json::array({sender("x")}), {}, 422, "mailGroup.nameBlank", nullptr},
      {"operator of another field", "A", Json::array({rule("starred", "contains")}), {}, 422,
       "mailGroup.operatorInvalid", nullptr},
      {"value on a flag", "A", Json::array({rule("starred", "is", Json::array({"x"}))}), {}, 422,
       "mailGroup.valuesNotAllowed", nullptr},
      {"blank value on a flag", "Flag", Json::array({rule("read", "is_not", Json::array({"  "}))}), {}, 201, "flag",
       Json::array({rule("read", "is_not")})},
      {"date padded", "Dated", Json::array({rule("date", "before", Json::array({" 2024-1-5 "}))}), {}, 201, "dated",
       Json::array({rule("date", "before", Json::array({"2024-01-05"}))})},
      {"days kept plain", "Recent", Json::array({rule("date", "within_last", Json::array({"0030"}))}), {}, 201,
       "recent", Json::array({rule("date", "within_last", Json::array({"30"}))})},
      {"longest window", "Decade", Json::array({rule("date", "within_last", Json::array({"3650"}))}), {}, 201,
       "decade", nullptr},
      {"zero days", "A", Json::array({rule("date", "within_last", Json::array({"0"}))}), {}, 422,
       "mailGroup.invalidDaysValue", nullptr},
      {"too many days", "A", Json::array({rule("date", "within_last", Json::array({"3651"}))}), {}, 422,
       "mailGroup.invalidDaysValue", nullptr},
      {"days not a number", "A", Json::array({rule("date", "within_last", Json::array({"week"}))}), {}, 422,
       "mailGroup.invalidDaysValue", nullptr},
      {"date not a date", "A", Json::array({rule("date", "after", Json::array({"2024/01/05"}))}), {}, 422,
       "mailGroup.invalidDateValue", nullptr},
      {"two dates", "A", Json::array({rule("date", "after", Json::array({"2024-01-05", "2024-02-05"}))}), {}, 422,
       "mailGroup.invalidDateValue", nullptr},
      {"contacts once", "People", Json::array({rule("contact", "contains", Json::array({"Bob@X.example", "bob@x.example"}))}),
       {}, 201, "people", Json::array({rule("contact", "contains", Json::array({"bob@x.example"}))})},
      {"contact not an address", "A", Json::array({rule("contact", "contains", Json::array({"bob"}))}), {}, 400,
       "mailGroup.invalidContact", nullptr},
      {"domain normalised", "Dom", Json::array({rule("sender_domain", "contains_subdomains", Json::array({"@Corp.Test"}))}),
       {}, 201, "dom", Json::array({rule("sender_domain", "contains_subdomains", Json::array({"corp.test"}))})},
      {"one-label domain", "A", Json::array({rule("sender_domain", "contains", Json::array({"localhost"}))}), {}, 400,
       "mailGroup.invalidDomain", nullptr},
      {"blank value", "A", Json::array({rule("subject", "equals", Json::array({"  "}))}), {}, 422,
       "mailGroup.patternBlank", nullptr},
      {"no value", "A", Json::array({rule("keyword", "contains")}), {}, 422, "mailGroup.patternBlank", nullptr},
      {"value too long", "A", Json::array({rule("keyword", "contains", Json::array({long_value}))}), {}, 422,
       "mailGroup.patternTooLong", nullptr},
      {"twenty conditions in blocks", "Blocks", Json::array({block(10), block(10)}), {}, 201, "blocks", nullptr},
      {"twenty-one conditions", "A", Json::array({block(10), block(10), sender("x")}), {}, 422,
       "mailGroup.tooManyRules", nullptr},
      {"nested block", "A", Json::array({Json{{"match", "all"}, {"rules", Json::array({sender("x"), block(1)})}}}), {},
       422, "mailGroup.nestedBlock", nullptr},
      {"unknown icon", "A", Json::array({sender("x")}), Json{{"icon", "rocket"}}, 422, "mailGroup.invalidIcon", nullptr},
      {"no entries", "A", Json::array(), {}, 422, "", nullptr},
      {"unknown field", "A", Json::array({rule("size", "contains", Json::array({"1"}))}), {}, 422, "", nullptr},
      {"nine values", "A", Json::array({rule("keyword", "contains", Json::array({"1", "2", "3", "4", "5", "6", "7", "8", "9"}))}),
       {}, 422, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Taken anew for each case, because every accepted row changes the file.
    const std::string before = group_file();
    // A row's {} makes `extra` null, which is replaced by an empty object before create merges it
    // into the body.
    const HttpAnswer answer = create(c.name, c.rules, c.extra.is_null() ? Json::object() : c.extra);
    // Fatal, because ids expected in later rows depend on the earlier creates having gone as
    // planned.
    ASSERT_EQ(answer.status, c.status) << answer.body;
    const Json body = json_of(answer);
    if (c.status == 201) {
      // For an accepted row `code` holds the expected id.
      EXPECT_EQ(body["item"]["id"], c.code);
      if (!c.stored_rules.is_null()) {
        EXPECT_EQ(body["item"]["rules"], c.stored_rules);
      }
      continue;
    }
    EXPECT_EQ(group_file(), before);  // a refusal writes nothing
    // An empty code marks requests refused for their shape, such as an unknown field or nine
    // values; these answer with a list in detail and carry no code of their own.
    if (c.code.empty()) {
      EXPECT_TRUE(body["detail"].is_array()) << answer.body;  // the framework's list body
    } else {
      EXPECT_EQ(code_of(answer), c.code) << answer.body;
    }
  }
  // The refused value travels as a parameter too, for a client's own wording.
  EXPECT_EQ(json_of(create("A", Json::array({rule("date", "within_last", Json::array({" 0 "}))})))["detail"]["params"],
            (Json{{"value", "0"}}));
  // The same holds for a refusal that answers 400 instead of 422.
  EXPECT_EQ(json_of(create("A", Json::array({rule("contact", "contains", Json::array({"bob"}))})))["detail"]["params"],
            (Json{{"value", "bob"}}));
}

// Covers names that leave nothing to build a readable id from, then the counts and defaults in the
// answer and in the list.
TEST_F(MailGroupRoutes, NamesWithoutLettersGetAHashIdAndCountsFollowTheConditions) {
  const Json first = json_of(create("项目组", Json::array({sender("@corp.test")})));
  const std::string id = first["item"]["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("group-[0-9a-f]{6}"))) << id;
  // The same name gives the same hash, so the second group collides with the first and gets the
  // usual suffix.
  EXPECT_EQ(json_of(create("项目组", Json::array({sender("@corp.test")})))["item"]["id"], id + "-2");
  EXPECT_EQ(first["item"]["message_count"], 3);
  // "Budget" and "Offsite"; "Plan" is read.
  EXPECT_EQ(first["item"]["unread_count"], 2);
  // The create gave neither icon nor match, so these are the defaults: no icon, and every
  // condition must hold.
  EXPECT_EQ(first["item"]["icon"], nullptr);
  EXPECT_EQ(first["item"]["match"], "all");

  const Json list = json_of(call("GET", "/mail-groups"));
  // Two built-in groups and the two created above.
  ASSERT_EQ(list["items"].size(), 4u);
  EXPECT_EQ(list["items"][0]["id"], "unread");
  EXPECT_EQ(list["items"][0]["name"], "未读邮件");
  EXPECT_EQ(list["items"][0]["built_in"], true);
  EXPECT_EQ(list["items"][0]["message_count"], 3);  // every account's inbox
  EXPECT_EQ(list["items"][1]["id"], "starred");
  EXPECT_EQ(list["items"][2]["id"], id);
  // Groups made by users leave the field out instead of setting it to false.
  EXPECT_FALSE(list["items"][2].contains("built_in"));
}

// Checks that the account parameter narrows the counts but not the groups listed, and that an
// account counts as known through its mail alone.
TEST_F(MailGroupRoutes, TheListAndTheReorderCountInAnAccountTheArchiveKnows) {
  ASSERT_EQ(create("Corp", Json::array({sender("@corp.test")})).status, 201);
  const Json mine = json_of(call("GET", "/mail-groups?account=%20ME@Example.com"));
  ASSERT_EQ(mine["items"].size(), 3u);
  EXPECT_EQ(mine["items"][0]["message_count"], 2);  // only me@example.com's unread inbox
  // All three corp.test mails belong to this account, so the filter takes none away.
  EXPECT_EQ(mine["items"][2]["message_count"], 3);

  // Removed from the registry, its mail kept: its own view, as the message routes give it.
  for (const char* target : {"GET /mail-groups?account=Gone@example.com", "PUT /mail-groups/order?account=gone@example.com"}) {
    SCOPED_TRACE(target);
    const std::string t(target);
    // Both methods are three letters long, so the text splits at fixed places: 0 to 2 is the
    // method and the target starts at 4. The PUT names the one existing group, which makes it a
    // valid order; the GET sends no body.
    const HttpAnswer answer = call(t.substr(0, 3), t.substr(4), t[0] == 'P' ? Json{{"order", Json::array({"corp"})}} : Json());
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json gone = json_of(answer);
    ASSERT_EQ(gone["items"].size(), 3u);
    EXPECT_EQ(gone["items"][0]["message_count"], 1);  // its one unread inbox mail
    EXPECT_EQ(gone["items"][2]["message_count"], 0);  // none from corp.test
  }

  const HttpAnswer list = call("GET", "/mail-groups?account=nobody@example.com");
  EXPECT_EQ(list.status, 400);
  EXPECT_EQ(code_of(list), "account.unknown");
  EXPECT_EQ(json_of(list)["detail"]["params"]["account"], "nobody@example.com");
  // The order itself is valid, so the 400 can only come from the unknown account.
  const HttpAnswer reorder = call("PUT", "/mail-groups/order?account=nobody@example.com", Json{{"order", Json::array({"corp"})}});
  EXPECT_EQ(reorder.status, 400);
}

// All fifty creates succeed, which shows that the built-in groups do not count towards the limit.
TEST_F(MailGroupRoutes, TheFiftyFirstGroupIsRefusedUntilOneIsDeleted) {
  for (int i = 0; i < 50; ++i) ASSERT_EQ(create("G " + std::to_string(i), Json::array({sender("x")})).status, 201);
  const HttpAnswer full = create("One more", Json::array({sender("x")}));
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(code_of(full), "mailGroup.limitReached");
  // The limit travels as a parameter, so a client can word the message itself.
  EXPECT_EQ(json_of(full)["detail"]["params"]["max"], 50);
  // "g-7" is the id derived from the name "G 7".
  ASSERT_EQ(call("DELETE", "/mail-groups/g-7").status, 200);
  // The same request that was refused before now passes, so the deletion did free a place.
  EXPECT_EQ(create("One more", Json::array({sender("x")})).status, 201);
}

// Creating a group means reading the file, picking a free id and writing the file back. If two
// requests overlapped there, one group would be lost or an id given twice.
TEST_F(MailGroupRoutes, ConcurrentCreatesNeverLoseAGroup) {
  constexpr int kThreads = 8;
  // Sized up front so that each thread writes its own element; no lock is needed and nothing
  // reallocates.
  std::vector<std::string> made(kThreads);
  {
    // Leaving this block joins the threads, so `made` is complete before it is read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        const HttpAnswer answer = create("Same", Json::array({sender("x" + std::to_string(i))}));
        // A create that fails leaves "" in its place, which the check for an empty id below
        // reports.
        if (answer.status == 201) made[i] = json_of(answer)["item"]["id"];
      });
    }
  }
  const std::set<std::string> distinct(made.begin(), made.end());
  // All eight asked for the same name, so eight distinct ids mean that no two requests picked the
  // same suffix.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
  EXPECT_FALSE(distinct.contains(""));
  auto listed = ids();
  listed.erase(listed.begin(), listed.begin() + 2);  // the built-in groups
  // Compared as sets, since the order in which the threads got through is open.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), distinct);
}

TEST_F(MailGroupRoutes, UpdatesKeepTheIdAndOnlyTouchTheFieldsGiven) {
  ASSERT_EQ(create("Corp", Json::array({sender("@corp.test")}), Json{{"icon", "briefcase"}}).status, 201);
  // The new name is trimmed, and the id stays "corp" although it was derived from the old name, so
  // addresses that use it keep working.
  HttpAnswer renamed = call("PATCH", "/mail-groups/corp", Json{{"name", "  Partners  "}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  Json item = json_of(renamed)["item"];
  EXPECT_EQ(item["id"], "corp");
  EXPECT_EQ(item["name"], "Partners");
  // Not part of the request, so it must survive the rename.
  EXPECT_EQ(item["icon"], "briefcase");
  EXPECT_EQ(item["message_count"], 3);

  // New rules replace the old ones as a whole, which leaves one matching mail, "Plan". An empty
  // icon string removes the icon and reads back as null.
  item = json_of(call("PATCH", "/mail-groups/corp",
                      Json{{"rules", Json::array({rule("subject", "equals", Json::array({"Plan"}))})},
                           {"match", "any"},
                           {"icon", ""}}))["item"];
  EXPECT_EQ(item["icon"], nullptr);
  EXPECT_EQ(item["match"], "any");
  EXPECT_EQ(item["message_count"], 1);
  EXPECT_EQ(item["name"], "Partners");

  // Both refusals below are checked against this one snapshot, so neither may write.
  const std::string before = group_file();
  EXPECT_EQ(code_of(call("PATCH", "/mail-groups/corp", Json{{"name", " "}})), "mailGroup.nameBlank");
  EXPECT_EQ(code_of(call("PATCH", "/mail-groups/corp", Json{{"icon", "rocket"}})), "mailGroup.invalidIcon");
  EXPECT_EQ(group_file(), before);
  // Built-in groups cannot be changed, deleted or summarised, and they answer 404 just like an id
  // that does not exist.
  for (const char* id : {"unread", "starred", "nothing"}) {
    SCOPED_TRACE(id);
    const HttpAnswer patch = call("PATCH", std::string("/mail-groups/") + id, Json{{"name", "X"}});
    EXPECT_EQ(patch.status, 404);
    EXPECT_EQ(code_of(patch), "mailGroup.notFound");
    EXPECT_EQ(json_of(patch)["detail"]["params"]["groupId"], id);
    EXPECT_EQ(call("DELETE", std::string("/mail-groups/") + id).status, 404);
    EXPECT_EQ(call("GET", std::string("/mail-groups/") + id + "/summary").status, 404);
  }
}

// The order must hold each group made by the user exactly once and no built-in group.
TEST_F(MailGroupRoutes, AReorderMustNameEveryGroupOnce) {
  for (const char* name : {"A", "B", "C"}) ASSERT_EQ(create(name, Json::array({sender("x")})).status, 201);
  // The account parameter here only affects the counts in the answer; the order applies to the
  // whole list, as the unfiltered read below shows.
  const HttpAnswer moved = call("PUT", "/mail-groups/order?account=me@example.com",
                                Json{{"order", Json::array({"c", "a", "b"})}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(json_of(moved)["items"].size(), 5u);
  // A separate request, so this proves the new order was kept and not just echoed by the PUT.
  EXPECT_EQ(ids(), (std::vector<std::string>{"unread", "starred", "c", "a", "b"}));

  const std::string before = group_file();
  // In turn: "a" twice with "b" missing, "b" missing, a built-in group added, and a built-in group
  // in the place of "b". The first and last have the right length, so counting entries would not
  // catch them.
  for (const Json& order : {Json::array({"c", "a", "a"}), Json::array({"c", "a"}), Json::array({"c", "a", "b", "unread"}),
                            Json::array({"c", "a", "starred"})}) {
    SCOPED_TRACE(order.dump());
    const HttpAnswer refused = call("PUT", "/mail-groups/order", Json{{"order", order}});
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(code_of(refused), "mailGroup.orderInvalid");
  }
  // One comparison after all four refusals; a write by any of them that altered the file would
  // show.
  EXPECT_EQ(group_file(), before);
}

TEST_F(MailGroupRoutes, AnUnreadableGroupFileIsReportedNotOverwritten) {
  // The list is never closed, so this is not valid YAML.
  write_file(service_.settings().archive.root_resolved() / "mail-groups.yaml", "version: 4\ngroups: [broken\n");
  const std::string before = group_file();
  // A braced list is evaluated from left to right, so all four requests are done before the first
  // check. Reads and writes must give the same error: a create that took the broken file for an
  // empty one would wipe the user's groups.
  for (const HttpAnswer& answer : {call("GET", "/mail-groups"), create("Corp", Json::array({sender("x")})),
                                   call("DELETE", "/mail-groups/corp"), call("GET", "/mail-groups/corp/chats")}) {
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(code_of(answer), "mailGroup.loadFailed");
  }
  EXPECT_EQ(group_file(), before);
}

// Walks through the summary's states in order: none yet, refused for built-in and empty groups,
// failed in the model, then made and read back.
TEST_F(MailGroupRoutes, SummaryIsGeneratedReadBackAndRefusedForAnEmptyGroup) {
  ASSERT_EQ(create("Corp", Json::array({sender("@corp.test")})).status, 201);
  // No mail comes from nowhere.test, so this group exists but matches nothing.
  ASSERT_EQ(create("Nobody", Json::array({sender("@nowhere.test")})).status, 201);
  // A group without a summary is a normal answer, not an error.
  EXPECT_EQ(json_of(call("GET", "/mail-groups/corp/summary")), (Json{{"available", false}}));

  // The built-in groups have no summary, and the refusal says so.
  for (const char* id : {"unread", "starred"}) {
    for (const char* method : {"GET", "POST"}) {
      // The POST sends "{}" and the GET no body at all.
      const HttpAnswer builtin = call(method, std::string("/mail-groups/") + id + "/summary",
                                      std::string(method) == "POST" ? Json::object() : Json());
      EXPECT_EQ(builtin.status, 404) << method << " " << id;
      EXPECT_EQ(code_of(builtin), "mailGroup.notFound");
      EXPECT_EQ(json_of(builtin)["detail"]["message"],
                std::string("内置邮件组 ") + id + " 没有 AI 总结：总结只适用于自建邮件组");
      EXPECT_EQ(json_of(builtin)["detail"]["params"]["groupId"], id);
    }
  }
  // An id that does not exist gets its own wording, so the two kinds of refusal can be told apart.
  EXPECT_EQ(json_of(call("GET", "/mail-groups/nope/summary"))["detail"]["message"], "邮件组不存在: nope");

  const HttpAnswer empty = call("POST", "/mail-groups/nobody/summary");
  EXPECT_EQ(empty.status, 409);
  EXPECT_EQ(code_of(empty), "groupSummary.empty");
  // Still no request to the model: the refusals above, including the one for the empty group, came
  // before it was asked.
  EXPECT_EQ(model_.request_count(), 0u);

  // With retries off, this one reply makes the whole summary run fail.
  model_.push(FakeReply::error(500, "down"));
  const HttpAnswer failed = call("POST", "/mail-groups/corp/summary", Json{{"force", true}});
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(code_of(failed), "groupSummary.analysisFailed");
  // The run's id is given with the error, so the failed run can be looked up.
  EXPECT_TRUE(json_of(failed)["detail"]["params"].contains("runId"));
  // The batch's failure is named once, not wrapped in the final run's type.
  const std::string text = json_of(failed)["detail"]["message"];
  EXPECT_TRUE(text.starts_with("AI 分析 #")) << text;
  EXPECT_EQ(text.find("AnalysisRunError"), std::string::npos) << text;
  // Equal first and last positions mean the text occurs at most once. Both would be npos if it
  // were missing, so the next line rules that out.
  EXPECT_EQ(text.find("Error: "), text.rfind("Error: ")) << text;
  EXPECT_NE(text.find("Error: "), std::string::npos) << text;

  Json item{{"sent_at", ""}, {"subject", "Plan"}, {"summary", "要点"}, {"attachments", Json::array()}};
  // From here on the model answers with a JSON text that holds an overview and an item for "Plan".
  model_.set_default(FakeReply::chat(Json{{"overview", "批次概览"}, {"items", {item}}}.dump()));
  const HttpAnswer made = call("POST", "/mail-groups/corp/summary", Json{{"force", true}});
  ASSERT_EQ(made.status, 200) << made.body;
  const Json summary = json_of(made)["group_summary"];
  EXPECT_EQ(summary["group_id"], "corp");
  // No mail or rule has changed since the summary was made.
  EXPECT_EQ(summary["stale"], false);
  // The whole object is compared, so the GET must return what was stored and not a reworded or
  // partial copy.
  EXPECT_EQ(json_of(call("GET", "/mail-groups/corp/summary"))["group_summary"], summary);
}

}  // namespace
}  // namespace brevant::test
