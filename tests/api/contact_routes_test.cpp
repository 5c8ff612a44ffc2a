// The address book over HTTP against an archive filled through the real
// writers: the contact and domain lists, one contact's detail, the profile,
// and the blacklist routes the detail's blocked flag follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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


std::string list_recipients(int n) {
  std::string out = "me@example.com";
  for (int i = 1; i < n; ++i) out += ", list" + std::to_string(i) + "@lists.example";
  return out;
}

// The user owns me@example.com and other@example.com. Carol writes twice
// (once to a 22-recipient list), the user answers her once with Dave and
// Erin; Frank writes from a public mail domain; Ghost is known only from
// other@example.com's mail.
class ContactRoutes : public ::testing::Test {
 protected:
  // Points the service at the fake model and writes the account registry before mail is added.
  // With no retries, one queued error reply is enough to make an analysis fail. The mails are
  // dated a day apart, so tests can rely on which one is newest.
  void SetUp() override {
    service_.settings().llm.base_url = model_.base_url();
    service_.settings().llm.retry_attempts = 0;
    const auto root = service_.settings().archive.root_resolved();
    write_file(root / "accounts.yaml",
               "version: 1\naccounts:\n  - email: me@example.com\n    imap_server: 127.0.0.1\n"
               "  - email: other@example.com\n    imap_server: 127.0.0.1\n");
    builder_ = std::make_unique<ArchiveBuilder>(root);
    add({.from = "Carol Chen <Carol@Partner.example>", .to = "Me <me@example.com>", .cc = "dave@partner.example",
         .subject = "Budget review", .message_id = "<c1@x>", .date = "Mon, 01 Jun 2026 09:00:00 +0000"});
    // The user's own address stands in Cc here so that the detail test can show it is left out of
    // the related contacts.
    add({.from = "Me <me@example.com>", .to = "carol@partner.example, erin@sub.partner.example",
         .cc = "Dave <dave@partner.example>, me@example.com", .subject = "Re: Budget review",
         .message_id = "<c2@x>", .in_reply_to = "<c1@x>", .date = "Tue, 02 Jun 2026 09:00:00 +0000"},
        "sent", "Sent");
    add({.from = "carol@partner.example", .to = list_recipients(22), .subject = "Newsletter",
         .message_id = "<c3@x>", .date = "Wed, 03 Jun 2026 09:00:00 +0000"});
    add({.from = "Frank <frank@gmail.com>", .to = "me@example.com", .subject = "Hello", .message_id = "<f1@x>",
         .date = "Thu, 04 Jun 2026 09:00:00 +0000"});
    // The role and mailbox repeat the defaults only because the account is the last parameter.
    add({.from = "ghost@elsewhere.example", .to = "other@example.com", .subject = "Boo", .message_id = "<g1@x>",
         .date = "Fri, 05 Jun 2026 09:00:00 +0000"},
        "inbox", "INBOX", "other@example.com");
  }

  // Stores one mail under the next uid. The counter runs across mailboxes and accounts: SetUp uses
  // 1 to 5, and a mail added by a test gets 6.
  void add(MessageSpec spec, const std::string& role = "inbox", const std::string& mailbox = "INBOX",
           const std::string& account = "me@example.com") {
    builder_->add(spec, location(++uid_, mailbox, account, role));
  }

  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "") {
    return api_call(service_.port(), method, target, body, {.token = kToken});
  }
  // A body that is not JSON becomes a default Json value instead of an exception, so the failure
  // shows up in the expectations that follow.
  Json json_of(const HttpAnswer& answer) { return json::parse(answer.body).value_or(Json()); }
  // The status is only expected, not asserted, so the body is returned even when it differs; the
  // raw answer is printed to explain the mismatch.
  Json get_json(const std::string& target, int status = 200) {
    HttpAnswer answer = call("GET", target);
    EXPECT_EQ(answer.status, status) << target << "\n" << answer.raw;
    return json_of(answer);
  }
  // Serves both lists: a contact item is known by its address, and an item without one is taken as
  // a domain item.
  static std::vector<std::string> addresses(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.contains("address") ? item["address"] : item["domain"]);
    return out;
  }

  // Declared before the service so that it is destroyed after it: the model server outlives the
  // service that calls it.
  FakeModelServer model_;
  TestService service_{{.token = kToken}};
  std::unique_ptr<ArchiveBuilder> builder_;
  std::int64_t uid_ = 0;
};

TEST_F(ContactRoutes, ListsFilterByTextAndExactDomainAndLeaveOwnAddressesOut) {
  // The fixture holds 26 addresses besides the user's two, so a limit of 200 puts them all on one
  // page and the total must equal the number of items.
  const Json all = get_json("/contacts?limit=200");
  const auto listed = addresses(all["items"]);
  EXPECT_EQ(all["total"], static_cast<std::int64_t>(listed.size()));
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "me@example.com"), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "other@example.com"), 0);
  // The last of the 21 list addresses, which shows that a long recipient list is recorded to its
  // end.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "list21@lists.example"), 1);

  // The display name matches as well as the address, whatever the case.
  const Json chen = get_json("/contacts?q=%20CHEN%20");
  // The query decodes to CHEN with a blank on each side, so it is trimmed as well as matched
  // without case. The assertion guards the access to the first item below.
  ASSERT_EQ(addresses(chen["items"]), std::vector<std::string>{"carol@partner.example"});
  const Json& carol = chen["items"][0];
  // The name comes from the first mail; her newest one has a bare address and must not wipe it.
  EXPECT_EQ(carol["display_name"], "Carol Chen");
  // She sent c1 and c3, and c2 was addressed to her.
  EXPECT_EQ(carol["from_count"], 2);
  EXPECT_EQ(carol["to_count"], 1);
  EXPECT_EQ(carol["unread"], 2);  // both of her inbox mails
  EXPECT_EQ(carol["last_subject"], "Newsletter");

  // Exactly the domain, with or without its at-sign; never its subdomains.
  for (const char* domain : {"partner.example", "%40Partner.Example"}) {
    // The total counts every match, Carol and Dave, while the limit cuts the page to one item.
    // Erin's subdomain would make it 3.
    const Json page = get_json(std::string("/contacts?limit=1&domain=") + domain);
    EXPECT_EQ(page["total"], 2) << domain;
    EXPECT_EQ(page["items"].size(), 1u);
  }
  // A domain without a dot is refused with 400 rather than answered with an empty list.
  const Json dotless = get_json("/contacts?domain=localhost", 400);
  EXPECT_EQ(dotless["detail"]["code"], "contact.invalidDomain");
  EXPECT_EQ(dotless["detail"]["message"], "无效的邮箱域名: localhost");
  // The message list's drill-down keeps its own code for the same value.
  EXPECT_EQ(get_json("/messages?domain=localhost", 400)["detail"]["code"], "message.invalidDomain");
  EXPECT_EQ(get_json("/contacts?account=nobody%40example.com", 400)["detail"]["code"], "account.unknown");

  const Json domains = get_json("/contacts/domains?q=%40PARTNER");
  // Unlike the contact list's domain filter, this search matches part of a domain, so the
  // subdomain is found too. The leading at-sign and the case are ignored.
  EXPECT_EQ(addresses(domains["items"]), (std::vector<std::string>{"partner.example", "sub.partner.example"}));
  EXPECT_EQ(domains["items"][0]["contact_count"], 2);
  EXPECT_EQ(domains["items"][0]["is_public"], false);
  const Json gmail = get_json("/contacts/domains?q=gmail");
  ASSERT_EQ(gmail["items"].size(), 1u);
  EXPECT_EQ(gmail["items"][0]["is_public"], true);
  // The fixture has five contact domains, so a single item shows that the limit is applied.
  EXPECT_EQ(get_json("/contacts/domains?limit=1")["items"].size(), 1u);
}

// Follows Carol through the detail route: the counts, recent mail and related contacts, then the
// blocked flag once she is blacklisted, and last the answers for unknown, malformed and
// account-bound addresses.
TEST_F(ContactRoutes, DetailOfAnAddressInCapitals) {
  const Json carol = get_json("/contacts/CAROL%40PARTNER.EXAMPLE");
  EXPECT_EQ(carol["address"], "carol@partner.example");
  // Mail in both directions counts: c1 and c3 from her, c2 to her. The unread count leaves out the
  // user's sent mail.
  EXPECT_EQ(carol["message_count"], 3);
  EXPECT_EQ(carol["unread"], 2);
  EXPECT_EQ(carol["blocked"], false);
  ASSERT_EQ(carol["recent"].size(), 3u);
  EXPECT_EQ(carol["recent"][0]["subject"], "Newsletter");
  // The side is the contact's place in the mail, not the user's: "from" on her newsletter, "to" on
  // the user's answer. The newest mail comes first.
  EXPECT_EQ(carol["recent"][0]["side"], "from");
  EXPECT_EQ(carol["recent"][1]["side"], "to");
  EXPECT_EQ(carol["recent"][1]["sent_at"], "2026-06-02T09:00:00+00:00");
  // Dave shares two mails, Erin one; the list mail and the own address count
  // for nobody.
  ASSERT_EQ(carol["related"].size(), 2u);
  // Dave is in Cc on both c1 and c2, Erin only in To on c2. Comparing the whole object also fails
  // on any additional field.
  EXPECT_EQ(carol["related"][0], (Json{{"address", "dave@partner.example"}, {"display_name", "Dave"}, {"shared", 2}}));
  EXPECT_EQ(carol["related"][1]["address"], "erin@sub.partner.example");
  EXPECT_EQ(carol["related"][1]["shared"], 1);
  EXPECT_EQ(carol["name_variants"][0]["name"], "Carol Chen");

  // Blocking the sender shows on the detail; archived mail stays listed.
  HttpAnswer added = call("POST", "/blacklist", R"({"address": "  Carol@Partner.Example "})");
  // The address is sent with blanks and capitals, yet the lookups below find it in lower case, so
  // both sides must normalize alike.
  ASSERT_EQ(added.status, 201) << added.raw;
  EXPECT_EQ(get_json("/contacts/carol%40partner.example")["blocked"], true);
  EXPECT_EQ(get_json("/contacts/carol%40partner.example")["message_count"], 3);

  // A well-formed address without mail is a 404, while text that is no full address is a 400. The
  // error's parameter carries the decoded address.
  const Json missing = get_json("/contacts/nobody%40example.com", 404);
  EXPECT_EQ(missing["detail"]["code"], "contact.notFound");
  EXPECT_EQ(missing["detail"]["params"]["address"], "nobody@example.com");
  const Json invalid = get_json("/contacts/not-an-address", 400);
  EXPECT_EQ(invalid["detail"]["code"], "contact.invalidAddress");
  EXPECT_EQ(invalid["detail"]["message"], "联系人条件必须是完整邮箱地址: not-an-address");
  EXPECT_EQ(get_json("/contacts/two%40at%40signs.example/profile", 400)["detail"]["code"], "contact.invalidAddress");

  // Ghost exists only in other@example.com's view.
  EXPECT_EQ(get_json("/contacts/ghost%40elsewhere.example")["message_count"], 1);
  // The account is given in capitals and still recognized: the code is contact.notFound, not
  // account.unknown.
  EXPECT_EQ(get_json("/contacts/ghost%40elsewhere.example?account=ME%40example.com", 404)["detail"]["code"],
            "contact.notFound");
  EXPECT_EQ(get_json("/contacts/ghost%40elsewhere.example?account=other%40example.com")["message_count"], 1);
}

// An address with a quoted local part is one contact like any other: its
// detail, the drill-down into its mail and a contact group all find its mail.
TEST_F(ContactRoutes, QuotedLocalPartIsFoundEverywhere) {
  // The comma sits inside the quotes, so splitting the header at every comma would tear this
  // address into two.
  add({.from = "Q <\"a,b\"@ql.test>", .to = "me@example.com", .subject = "Quoted", .message_id = "<q1@x>",
       .date = "Sat, 06 Jun 2026 09:00:00 +0000"});
  // Percent-encoded form of "a,b"@ql.test, quotes included, since they are part of the address. It
  // serves both as a path segment and as a query value.
  const std::string path = "%22a%2Cb%22%40ql.test";
  const Json listed = get_json("/contacts?q=ql.test");
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["address"], "\"a,b\"@ql.test");
  const Json detail = get_json("/contacts/" + path);
  EXPECT_EQ(detail["message_count"], 1);
  ASSERT_EQ(detail["recent"].size(), 1u);
  EXPECT_EQ(detail["recent"][0]["subject"], "Quoted");
  EXPECT_EQ(get_json("/messages?contact=" + path)["items"].size(), 1u);
  EXPECT_EQ(get_json("/messages?contact=" + path + "&contact_side=from")["items"].size(), 1u);

  // The pattern differs in case from the stored address in both local part and domain, so the rule
  // must match without regard to case.
  const Json rule{{"field", "contact"}, {"operator", "contains"}, {"patterns", Json::array({"\"A,B\"@QL.test"})}};
  const HttpAnswer created = call("POST", "/mail-groups", Json{{"name", "Quoted"}, {"rules", Json::array({rule})}}.dump());
  ASSERT_EQ(created.status, 201) << created.raw;
  const Json group = get_json("/messages?group=" + std::string(json_of(created)["item"]["id"]));
  ASSERT_EQ(group["items"].size(), 1u);
  EXPECT_EQ(group["items"][0]["subject"], "Quoted");
}

// Walks one contact's profile through its states: none yet, made by a model call, served from the
// cache, outdated by new mail, and a failed run. Replies are queued just before the call that uses
// them.
TEST_F(ContactRoutes, ProfileIsReadFromCacheUntilNewMailArrives) {
  const std::string path = "/contacts/frank%40gmail.com/profile";
  // Having no profile yet is a normal 200 answer, not a 404.
  EXPECT_EQ(get_json(path), (Json{{"available", false}}));

  model_.push(FakeReply::chat(R"({"overview": "问候往来", "keywords": ["问候"], "topics": []})"));
  HttpAnswer made = call("POST", path, "{}");
  ASSERT_EQ(made.status, 200) << made.raw;
  const Json profile = json_of(made);
  EXPECT_EQ(profile["available"], true);
  EXPECT_EQ(profile["contact_profile"]["address"], "frank@gmail.com");
  EXPECT_EQ(profile["contact_profile"]["overview"], "问候往来");
  EXPECT_EQ(get_json(path), profile);
  // Unchanged input: the cached run, no model call.
  const auto calls = model_.requests().size();
  EXPECT_EQ(call("POST", path, "{}").status, 200);
  EXPECT_EQ(model_.requests().size(), calls);

  add({.from = "frank@gmail.com", .to = "me@example.com", .subject = "Again", .message_id = "<f2@x>",
       .date = "Sat, 06 Jun 2026 09:00:00 +0000"});
  // The new mail changes the input, so the earlier profile is no longer offered even though no new
  // run has been made.
  EXPECT_EQ(get_json(path)["available"], false);

  model_.push(FakeReply::error(400, "bad request"));
  HttpAnswer failed = call("POST", path, R"({"force": true})");
  ASSERT_EQ(failed.status, 502) << failed.raw;
  const Json detail = json_of(failed)["detail"];
  EXPECT_EQ(detail["code"], "contactProfile.analysisFailed");
  // Must hold before the id is read as an int for the message below.
  ASSERT_TRUE(detail["params"]["runId"].is_number_integer());
  // Searching backwards from position 0 tests for a prefix: with run id 2 the message must begin
  // "AI 分析 #2 失败: ". The cause after it is left open.
  EXPECT_EQ(detail["message"].get<std::string>().rfind("AI 分析 #" + std::to_string(detail["params"]["runId"].get<int>()) +
                                                           " 失败: ",
                                                       0),
            0u)
      << detail;

  // Without any mail to analyse, the POST is refused as a conflict, unlike the 404 of the detail
  // route for the same address.
  HttpAnswer none = call("POST", "/contacts/nobody%40example.com/profile", "{}");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(json_of(none)["detail"],
            (Json{{"code", "contactProfile.noCorrespondence"}, {"message", "该联系人暂无往来邮件，无法生成画像"},
                  {"params", Json::object()}}));
}

// Entries are kept trimmed and in lower case, and adding, refusing a duplicate and removing all
// work on that form.
TEST_F(ContactRoutes, BlacklistAddsOnceAndRemovesInAnyCase) {
  HttpAnswer added = call("POST", "/blacklist", R"({"address": " Spam@Example.COM "})");
  ASSERT_EQ(added.status, 201) << added.raw;
  const Json item = json_of(added)["item"];
  EXPECT_EQ(item["address"], "spam@example.com");
  // A name that was not given is null, not an empty string.
  EXPECT_TRUE(item["display_name"].is_null());
  EXPECT_TRUE(item["created_at"].is_string());

  HttpAnswer again = call("POST", "/blacklist", R"({"address": "SPAM@example.com"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json_of(again)["detail"]["code"], "blacklist.exists");
  EXPECT_EQ(json_of(again)["detail"]["message"], "该地址已在黑名单: spam@example.com");

  ASSERT_EQ(call("POST", "/blacklist", R"({"address": "later@example.com", "display_name": " Later "})").status, 201);
  const Json list = get_json("/blacklist");
  ASSERT_EQ(list["items"].size(), 2u);
  // Looks the entry up by address, so the test does not depend on the list's order.
  for (const auto& entry : list["items"]) {
    if (entry["address"] == "later@example.com") {
      EXPECT_EQ(entry["display_name"], "Later");
    }
  }

  // Two at-signs or an inner blank give 400 with the blacklist's own code; blanks around an
  // address are merely trimmed, as above.
  for (const char* bad : {"a@b@example.com", "with space@example.com"}) {
    HttpAnswer refused = call("POST", "/blacklist", Json{{"address", bad}}.dump());
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(json_of(refused)["detail"]["code"], "blacklist.invalidAddress");
  }
  // These two bodies, one too short to be an address and one lacking the field, get 422 instead of
  // 400.
  EXPECT_EQ(call("POST", "/blacklist", R"({"address": "ab"})").status, 422);
  EXPECT_EQ(call("POST", "/blacklist", R"({})").status, 422);
  // Removal does not report malformed addresses as invalid: they are simply not on the list, hence
  // 404.
  EXPECT_EQ(call("DELETE", "/blacklist/a%40b%40example.com").status, 404);
  EXPECT_EQ(call("DELETE", "/blacklist/with%20space%40example.com").status, 404);

  HttpAnswer removed = call("DELETE", "/blacklist/SPAM%40EXAMPLE.COM");
  ASSERT_EQ(removed.status, 200) << removed.raw;
  EXPECT_EQ(json_of(removed), (Json{{"deleted", true}, {"address", "spam@example.com"}}));
  // Removing the same address again is an error, not a silent success.
  HttpAnswer gone = call("DELETE", "/blacklist/spam%40example.com");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(json_of(gone)["detail"]["code"], "blacklist.notFound");
  EXPECT_EQ(json_of(gone)["detail"]["message"], "该地址不在黑名单: spam@example.com");
  EXPECT_EQ(get_json("/blacklist")["items"].size(), 1u);
}

}  // namespace
}  // namespace brevant::test
