// The draft routes over HTTP against a real runtime: create, read, change,
// delete, unfreeze and send, with the refusals a client sees.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "outbound/signature_images.h"
#include "support/smtp_server.h"
#include "support/temp_dir.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Follows drafts over HTTP from creation through changes, sending, refusal, unfreezing and
// deletion, and checks both the answers and the mail a local SMTP server received. Each test
// writes the account registry itself with write_accounts(), since one of them needs a service that
// has none; tests that send start the server first and put its port into the registry. A send or
// resend needs a confirmation header that names the draft or attempt. Where a test calls for it,
// the state is read back with a separate GET instead of being taken from the answer to the change.
constexpr const char* kPasswordEnv = "BREVANT_DRAFT_ROUTES_TEST_PASSWORD";

// The service is built with its defaults and call() passes no token, so these tests reach the
// routes without one.
class DraftRoutes : public ::testing::Test {
 protected:
  // Sets the password and makes the folder but writes no accounts.yaml, so a test that has not
  // called write_accounts() runs against a service without a registry.
  void SetUp() override {
    ::setenv(kPasswordEnv, "secret", 1);
    fs::create_directories(archive_root());
  }
  fs::path archive_root() { return service_.root() / "archive"; }

  // Without a password the entry names a variable that is not set anywhere in these tests. The
  // account is then known, but its password cannot be found, which is a different refusal from an
  // unknown account.
  void write_accounts(int smtp_port, bool with_password = true) {
    write_file(archive_root() / "accounts.yaml",
               "version: 1\naccounts:\n  - email: me@x.test\n    imap_server: 127.0.0.1\n    smtp_server: 127.0.0.1\n    smtp_port: " +
                   std::to_string(smtp_port) + "\n    smtp_security: plain\n    password_env: " +
                   (with_password ? std::string(kPasswordEnv) : std::string("BREVANT_DRAFT_ROUTES_UNSET")) + "\n");
  }

  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    return api_call(service_.port(), method, target, body, {.extra = std::move(headers)});
  }
  static Json body_of(const HttpAnswer& a) { return json::parse(a.body).value_or(Json()); }

  // A refusal is recorded but does not end the test; the id is then 0.
  std::int64_t create(const Json& body) {
    auto a = call("POST", "/drafts", body.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    return body_of(a).value("id", std::int64_t{0});
  }

  TestService service_;
};

TEST_F(DraftRoutes, CreateEditReadListAndDelete) {
  write_accounts(2525);
  // Addresses are trimmed, empty ones dropped and repeats removed after trimming: four entries
  // become two. The empty reference goes as well, and an empty signature id is read as none.
  const auto id = create({{"to", {" a@x.test ", "", "a@x.test", "b@x.test"}},
                          {"subject", "Hello"},
                          {"body_text", "plain"},
                          {"references", {"<r1@x>", ""}},
                          {"signature_id", ""}});
  ASSERT_GT(id, 0);

  auto detail = call("GET", "/drafts/" + std::to_string(id));
  ASSERT_EQ(detail.status, 200) << detail.body;
  Json d = body_of(detail);
  // Collected in the order of the answer and compared as a list, so a field that is added, dropped
  // or moved fails here. Clients that rely on the shape need the same care.
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "account", "to", "cc", "bcc", "subject", "status", "signature_id",
                                            "in_reply_to", "references", "scheduled_at", "updated_at", "last_attempt",
                                            "body_text",
                                            "body_html", "quote_text", "quote_html", "attachments"}));
  EXPECT_EQ(d["account"], "me@x.test");
  EXPECT_EQ(d["to"], Json({"a@x.test", "b@x.test"}));
  EXPECT_EQ(d["references"], Json({"<r1@x>"}));
  EXPECT_TRUE(d["signature_id"].is_null());
  EXPECT_EQ(d["status"], "editing");
  EXPECT_TRUE(d["last_attempt"].is_null());

  // The two changed fields come back new; the recipients, not mentioned in the request, must
  // survive.
  auto patched = call("PATCH", "/drafts/" + std::to_string(id), R"({"subject":"Changed","cc":["c@x.test"]})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(body_of(patched)["subject"], "Changed");
  EXPECT_EQ(body_of(patched)["to"], Json({"a@x.test", "b@x.test"}));  // absent fields keep their values
  EXPECT_EQ(body_of(patched)["cc"], Json({"c@x.test"}));

  // The filter starts with an encoded space and has capitals, and still has to match the account
  // as it is stored.
  auto list = call("GET", "/drafts?status=editing&account=%20ME@x.test");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(body_of(list)["items"].size(), 1u);
  // An account without drafts gives an empty list, while an unknown status on the next line is an
  // error.
  EXPECT_EQ(body_of(call("GET", "/drafts?account=other@x.test"))["items"].size(), 0u);
  EXPECT_EQ(call("GET", "/drafts?status=bogus").status, 422);

  auto deleted = call("DELETE", "/drafts/" + std::to_string(id));
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(body_of(deleted)["deleted"], true);
  // After the deletion a read answers 404 with draft.notFound, but a second delete answers with
  // its own draft.deleteFailed, so the code depends on the operation and not just on the missing
  // draft.
  auto gone = call("GET", "/drafts/" + std::to_string(id));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(body_of(gone)["detail"]["code"], "draft.notFound");
  EXPECT_EQ(body_of(call("DELETE", "/drafts/" + std::to_string(id)))["detail"]["code"], "draft.deleteFailed");
  // An id that is not a number is refused as malformed input, not as a missing draft.
  EXPECT_EQ(call("GET", "/drafts/abc").status, 422);
}

TEST_F(DraftRoutes, Refusals) {
  // No registry at all.
  auto none = call("POST", "/drafts", R"({"subject":"x"})");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(body_of(none)["detail"]["code"], "draft.accountNotConfigured");

  // The registry is replaced between two requests to the same running service, so the next request
  // must read the file as it now stands.
  write_accounts(2525, /*with_password=*/false);
  auto nopass = call("POST", "/drafts", R"({"subject":"x"})");
  EXPECT_EQ(nopass.status, 409);
  EXPECT_EQ(body_of(nopass)["detail"]["code"], "draft.accountPasswordMissing");
  EXPECT_EQ(body_of(nopass)["detail"]["params"]["account"], "me@x.test");

  write_accounts(2525);
  // An account missing from a valid registry gets the same code as a registry that is missing
  // altogether.
  auto unknown = call("POST", "/drafts", R"({"account":"who@x.test"})");
  EXPECT_EQ(body_of(unknown)["detail"]["code"], "draft.accountNotConfigured");
  // A list of strings has the right shape, so the bad address is found later, when the draft is
  // made, and answers 409. The null subject and the bare string below have the wrong type and
  // answer 422.
  auto bad_address = call("POST", "/drafts", R"({"to":["not an address"]})");
  EXPECT_EQ(bad_address.status, 409);
  EXPECT_EQ(body_of(bad_address)["detail"]["code"], "draft.createFailed");
  EXPECT_EQ(call("POST", "/drafts", R"({"subject":null})").status, 422);
  EXPECT_EQ(call("POST", "/drafts", R"({"to":"a@x.test"})").status, 422);

  // Changing, unfreezing and sending a missing draft each answer with the code of that operation,
  // not with draft.notFound.
  auto missing = call("PATCH", "/drafts/999", R"({"subject":"x"})");
  EXPECT_EQ(body_of(missing)["detail"]["code"], "draft.updateFailed");
  EXPECT_EQ(body_of(call("POST", "/drafts/999/unfreeze"))["detail"]["code"], "draft.unfreezeFailed");
  // The phrase fits the id, so the refusal comes from the send itself and not from the
  // confirmation check.
  auto send_missing = call("POST", "/drafts/999/send", "", {{"X-Brevant-Confirm", "send_v2_draft:999"}});
  EXPECT_EQ(send_missing.status, 409);
  EXPECT_EQ(body_of(send_missing)["detail"]["code"], "draft.sendFailed");

  // 17 distinct stored images are refused as a whole.
  const auto root = archive_root() / "signature-images";
  std::string html;
  // Counts 0 to 16, which makes 17 images, one over the limit of 16.
  for (int i = 0; i < 17; ++i) {
    // The PNG signature followed by the number, so the bytes of each image differ and none can
    // count as a repeat of another.
    std::string png = "\x89PNG\r\n\x1a\n" + std::to_string(i);
    // Stored straight into the archive's folder without an upload request; the body then refers to
    // each image by the file name the store gave it.
    auto image = outbound::store_signature_image(root, Bytes(png.data(), png.size()), "p.png", "image/png");
    html += "<img src=\"/api/v2/signatures/images/" + image.file + "\">";
  }
  auto too_many = call("POST", "/drafts", Json{{"body_html", html}}.dump());
  EXPECT_EQ(too_many.status, 422);
  EXPECT_EQ(body_of(too_many)["detail"]["code"], "draft.bodyHtmlInvalid");
  EXPECT_EQ(body_of(too_many)["detail"]["params"]["reason"], "正文最多 16 张内嵌图片");
}

TEST_F(DraftRoutes, HostileBodyIsStoredClean) {
  write_accounts(2525);
  const auto root = archive_root() / "signature-images";
  // A single stored image, the only one in the body below that may stay.
  std::string png = "\x89PNG\r\n\x1a\nimage";
  auto image = outbound::store_signature_image(root, Bytes(png.data(), png.size()), "logo.png", "image/png");

  // One body with a comment, event handlers, an entity without its semicolon, a script, a remote
  // image, an inline data image, a javascript link, and the stored image with a query and a style
  // added.
  const std::string hostile =
      "<!-- note --><p onclick=\"steal()\">Hi&nbsp<b>there</b><script>alert(1)</script></p>"
      "<img src=\"https://tracker.example/p.gif\" alt=\"t\">"
      "<img src=\"data:image/png;base64,AAAA\">"
      "<img onerror=\"x()\" style=\"width:1px\" alt=\"logo\" src=\"/api/v2/signatures/images/" +
      image.file + "?v=1\">" + "<a href=\"javascript:alert(1)\">link</a>";
  const auto id = create({{"body_html", hostile}, {"body_text", "ignored"}});
  auto d = body_of(call("GET", "/drafts/" + std::to_string(id)));
  const std::string shown = d["body_html"].get<std::string>();
  // Each word occurs in something that must go, such as "note" from the comment and "tracker" from
  // the remote image.
  for (const char* banned : {"script", "alert", "onclick", "onerror", "tracker", "data:", "note", "javascript"}) {
    EXPECT_EQ(shown.find(banned), std::string::npos) << banned << " in " << shown;
  }
  // The closing quote directly after the file name shows that the "?v=1" was cut off, while the
  // image itself and its alt text remain.
  EXPECT_NE(shown.find("src=\"/api/v2/signatures/images/" + image.file + "\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("alt=\"logo\""), std::string::npos) << shown;
  // The link keeps its element and gains this attribute, although its javascript address is gone.
  EXPECT_NE(shown.find("rel=\"noopener noreferrer\""), std::string::npos) << shown;
  EXPECT_EQ(shown.find("style"), std::string::npos) << shown;
  // With a rich body present the plain text is made from it: "there" comes from the bold text, and
  // the plain text sent along is dropped.
  EXPECT_NE(d["body_text"].get<std::string>().find("there"), std::string::npos);
  EXPECT_EQ(d["body_text"].get<std::string>().find("ignored"), std::string::npos);

  // A blank rich body clears the stored one.
  auto cleared = call("PATCH", "/drafts/" + std::to_string(id), R"({"body_html":"<script>x</script>"})");
  // The new body is not blank as sent. It holds just a script, so nothing is left once that is
  // removed, and the stored value becomes null instead of an empty string.
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_TRUE(body_of(call("GET", "/drafts/" + std::to_string(id)))["body_html"].is_null());
}

TEST_F(DraftRoutes, SendThroughSmtpOnceThenUnfreeze) {
  BREVANT_REQUIRE_SMTP_PEER();
  // The login matches the account in write_accounts() and the password that SetUp() put into the
  // environment.
  SmtpServer smtp({.auth_user = "me@x.test", .auth_password = "secret"});
  // The port is known only once the server exists, so the registry is written after it.
  write_accounts(smtp.port());
  // A damaged signature registry never blocks the send.
  write_file(archive_root() / "signatures.yaml", "signatures: [unclosed\n");
  // The draft names a signature, so this send does have a reason to look into the damaged
  // registry.
  const auto id = create({{"to", {"you@x.test"}}, {"subject", "Sent"}, {"body_text", "hello"},
                          {"signature_id", "gone"}});
  const std::string path = "/drafts/" + std::to_string(id) + "/send";

  // First no phrase, then the phrase of the next id. Both must be refused before anything reaches
  // the server, which the empty message list confirms.
  auto no_phrase = call("POST", path);
  EXPECT_EQ(no_phrase.status, 409) << no_phrase.body;
  auto wrong_phrase = call("POST", path, "", {{"X-Brevant-Confirm", "send_v2_draft:" + std::to_string(id + 1)}});
  EXPECT_EQ(wrong_phrase.status, 409);
  EXPECT_TRUE(smtp.messages().empty());

  const std::vector<std::pair<std::string, std::string>> confirm = {
      {"X-Brevant-Confirm", "send_v2_draft:" + std::to_string(id)}};
  auto sent = call("POST", path, "", confirm);
  ASSERT_EQ(sent.status, 200) << sent.body;
  Json s = body_of(sent);
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"attempt_id", "status", "artifact_id", "message_id", "smtp_response",
                                            "error", "error_code", "sent_copy_status", "refused_recipients",
                                            "refusals"}));
  EXPECT_EQ(s["status"], "complete") << sent.body;
  ASSERT_EQ(smtp.messages().size(), 1u);
  EXPECT_EQ(smtp.messages()[0].rcpt_tos, std::vector<std::string>{"you@x.test"});

  // The same version again: its attempt is answered, nothing is delivered twice.
  auto again = call("POST", path, "", confirm);
  ASSERT_EQ(again.status, 200) << again.body;
  // The same attempt id shows that no second attempt was made, and the message count below shows
  // that nothing more was delivered.
  EXPECT_EQ(body_of(again)["attempt_id"], s["attempt_id"]);
  EXPECT_EQ(smtp.messages().size(), 1u);

  EXPECT_EQ(body_of(call("GET", "/drafts/" + std::to_string(id)))["status"], "sent");
  // A sent draft takes no changes either.
  EXPECT_EQ(body_of(call("PATCH", "/drafts/" + std::to_string(id), R"({"subject":"x"})"))["detail"]["code"],
            "draft.updateFailed");
  // A delivered draft cannot go back to editing.
  EXPECT_EQ(body_of(call("POST", "/drafts/" + std::to_string(id) + "/unfreeze"))["detail"]["code"],
            "draft.unfreezeFailed");
}

// A frozen draft carries its current version's attempt, so a list of frozen
// drafts tells a failed send from one that never reached the server, with
// the reason as a send answers it.
TEST_F(DraftRoutes, FrozenDraftsCarryTheirLastAttempt) {
  BREVANT_REQUIRE_SMTP_PEER();
  struct Case {
    std::string data_reply;
    std::string status;  // a reply to the end of the data is the server's definite answer
    std::string error_part;
    Json error_code;
  };
  // Both replies end the send as failed. The size refusal has a code of its own for clients; the
  // policy refusal has none, so its error_code is null and only the server's text explains it.
  const std::vector<Case> cases = {
      {"554 5.7.1 policy refuses this", "failed", "policy refuses this", nullptr},
      {"552 5.3.4 Message too big", "failed", "Message too big", "attachment.smtpTooLarge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_reply);
    // A new server for each round, so the registry has to be written again with its port.
    SmtpServer smtp({.data_reply = c.data_reply, .auth_user = "me@x.test", .auth_password = "secret"});
    write_accounts(smtp.port());
    const auto id = create({{"to", {"you@x.test"}}, {"subject", "Refused"}, {"body_text", "hello"}});
    const std::string draft = "/drafts/" + std::to_string(id);
    const std::vector<std::pair<std::string, std::string>> confirm = {
        {"X-Brevant-Confirm", "send_v2_draft:" + std::to_string(id)}};
    Json sent = body_of(call("POST", draft + "/send", "", confirm));
    ASSERT_EQ(sent["status"], c.status) << sent.dump();

    Json frozen = body_of(call("GET", "/drafts?status=frozen"));
    Json item;
    // The first round leaves its draft frozen, so the second round's list holds more than one and
    // the item has to be found by id.
    for (const auto& i : frozen["items"]) {
      if (i["id"] == id) item = i;
    }
    ASSERT_TRUE(item.is_object()) << frozen.dump();
    // A reference into item, which must therefore stay unchanged until the last comparison with
    // it.
    const Json& last = item["last_attempt"];
    ASSERT_TRUE(last.is_object()) << item.dump();
    std::vector<std::string> keys;
    for (auto& [k, v] : last.items()) keys.push_back(k);
    // Fewer fields than a send answers, but the values they share must agree with that answer, as
    // the next checks show.
    EXPECT_EQ(keys, (std::vector<std::string>{"attempt_id", "status", "error", "error_code", "attempted_at"}));
    EXPECT_EQ(last["attempt_id"], sent["attempt_id"]);
    EXPECT_EQ(last["status"], c.status);
    EXPECT_EQ(last["error"], sent["error"]);
    EXPECT_NE(last["error"].get<std::string>().find(c.error_part), std::string::npos) << last.dump();
    EXPECT_EQ(last["error_code"], c.error_code);
    EXPECT_TRUE(last["attempted_at"].is_string());
    // The detail and a change answer the same.
    EXPECT_EQ(body_of(call("GET", draft))["last_attempt"], last);

    // Back to editing: the attempt stays as the draft's history.
    auto unfrozen = call("POST", draft + "/unfreeze");
    ASSERT_EQ(unfrozen.status, 200) << unfrozen.body;
    // An editing draft still shows the old attempt, unlike the draft that is frozen again at the
    // end of this round.
    EXPECT_EQ(body_of(unfrozen)["last_attempt"]["attempt_id"], sent["attempt_id"]);
    // It cannot be deleted then, and the answer says why and what to do.
    auto deleted = call("DELETE", draft);
    EXPECT_EQ(deleted.status, 409) << deleted.body;
    EXPECT_EQ(body_of(deleted)["detail"]["code"], "draft.deleteFailed");
    EXPECT_EQ(body_of(deleted)["detail"]["message"],
              "这封草稿曾经发送过（发送失败或结果未知），为保留投递记录不能删除；可以修改后重新发送");
    // The refused deletion has left the draft there and open for changes.
    EXPECT_EQ(body_of(call("GET", draft))["status"], "editing");
    // Frozen again without a recipient: the new version has no attempt, and
    // the old one's failure no longer describes it.
    ASSERT_EQ(call("PATCH", draft, R"({"to":[]})").status, 200);
    // The same phrase still serves, since it names the draft and not its version. The send fails
    // for lack of a recipient, yet it freezes the draft, as the status below shows.
    EXPECT_EQ(body_of(call("POST", draft + "/send", "", confirm))["detail"]["code"], "draft.sendFailed");
    Json refrozen = body_of(call("GET", draft));
    EXPECT_EQ(refrozen["status"], "frozen");
    EXPECT_TRUE(refrozen["last_attempt"].is_null()) << refrozen.dump();
  }
}

// A recipient refused for now is answered as such, and the message goes to
// it alone on request; the Sent copy of a delivered message may be asked for
// again.
TEST_F(DraftRoutes, AttemptStepsResendToTemporarilyRefusedRecipientsAndRetryTheCopy) {
  BREVANT_REQUIRE_SMTP_PEER();
  // With defer_once the server turns the greylisted recipient away the first time and accepts it
  // on the next try.
  SmtpServer smtp({.defer = {"grey@x.test"}, .defer_once = true, .auth_user = "me@x.test", .auth_password = "secret"});
  write_accounts(smtp.port());
  const auto id = create({{"to", {"you@x.test", "grey@x.test"}}, {"subject", "Greylisted"}, {"body_text", "hello"}});
  Json sent = body_of(call("POST", "/drafts/" + std::to_string(id) + "/send", "",
                           {{"X-Brevant-Confirm", "send_v2_draft:" + std::to_string(id)}}));
  // One recipient took the message, so the attempt counts as complete; the other appears under
  // refusals instead of failing the send.
  ASSERT_EQ(sent["status"], "complete") << sent.dump();
  ASSERT_EQ(sent["refusals"].size(), 1u) << sent.dump();
  EXPECT_EQ(sent["refusals"][0]["address"], "grey@x.test");
  // SMTP replies in the 400s are temporary, so 450 is marked as such and may be tried again.
  EXPECT_EQ(sent["refusals"][0]["code"], 450);
  EXPECT_EQ(sent["refusals"][0]["temporary"], true);
  // A resend works on the attempt, not on the draft, and has a phrase of its own with the
  // attempt's id.
  const std::string attempt = "/send-attempts/" + std::to_string(sent["attempt_id"].get<std::int64_t>());
  const std::vector<std::pair<std::string, std::string>> confirm = {
      {"X-Brevant-Confirm", "resend_v2_attempt:" + std::to_string(sent["attempt_id"].get<std::int64_t>())}};

  // Without the phrase it is refused, and the server still holds just the first message.
  EXPECT_EQ(call("POST", attempt + "/resend").status, 409);
  EXPECT_EQ(smtp.messages().size(), 1u);
  auto resent = call("POST", attempt + "/resend", "", confirm);
  ASSERT_EQ(resent.status, 200) << resent.body;
  // The resend's own reply, in its answer and in the sent message's detail.
  const std::string reply = body_of(resent)["smtp_response"].get<std::string>();
  // The server numbers what it accepts, 1 for the send and 2 for the resend. Finding 2 and not 1
  // shows that the new reply replaced the old one and was not added to it.
  EXPECT_NE(reply.find("queued as 2"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("queued as 1"), std::string::npos) << reply;
  auto detail = call("GET", "/messages/" + std::to_string(sent["artifact_id"].get<std::int64_t>()));
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(body_of(detail)["outbound"]["smtp_response"], reply) << detail.body;
  // The only refused recipient has now accepted, so both lists are empty.
  EXPECT_EQ(body_of(resent)["refusals"], Json::array());
  EXPECT_EQ(body_of(resent)["refused_recipients"], Json::array());
  ASSERT_EQ(smtp.messages().size(), 2u);
  // The second message goes to the greylisted recipient alone; the one already served must not get
  // it twice.
  EXPECT_EQ(smtp.messages()[1].rcpt_tos, std::vector<std::string>{"grey@x.test"});
  // The phrase is still right, but nobody is left to send to, so this is a refusal and not an
  // empty send.
  auto none_left = call("POST", attempt + "/resend", "", confirm);
  EXPECT_EQ(none_left.status, 409);
  EXPECT_EQ(body_of(none_left)["detail"]["code"], "sendAttempt.resendFailed");
  EXPECT_EQ(call("POST", "/send-attempts/999/resend", "", {{"X-Brevant-Confirm", "resend_v2_attempt:999"}}).status,
            404);

  // A complete attempt's copy: the attempt as it stands.
  auto copy = call("POST", attempt + "/sent-copy", R"({"force":true})");
  ASSERT_EQ(copy.status, 200) << copy.body;
  // This route was called without a phrase and answers with the same attempt. The message count at
  // the end shows that it sends nothing to the recipients.
  EXPECT_EQ(body_of(copy)["status"], "complete");
  EXPECT_EQ(body_of(copy)["attempt_id"], sent["attempt_id"]);
  EXPECT_EQ(call("POST", "/send-attempts/999/sent-copy").status, 404);
  EXPECT_EQ(smtp.messages().size(), 2u);
}

// Two editors of one draft: a change based on the state the other already
// replaced is refused with the current state named; callers that send no
// base (the command line, agents) keep writing as before.
TEST_F(DraftRoutes, ChangeBasedOnAnOlderStateIsRefused) {
  write_accounts(2525);
  auto created = call("POST", "/drafts", R"({"to":["a@x.test"],"body_text":"first"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string path = "/drafts/" + std::to_string(body_of(created)["id"].get<std::int64_t>());
  // The draft's updated_at serves as its version: an editor sends back the value it last saw.
  const std::string base = body_of(created)["updated_at"];

  auto tab_a = call("PATCH", path, Json{{"body_text", "from tab A"}, {"base_updated_at", base}}.dump());
  ASSERT_EQ(tab_a.status, 200) << tab_a.body;
  const std::string after_a = body_of(tab_a)["updated_at"];
  // The stamp must move with a change, otherwise the second editor's old base would still match
  // and overwrite the first one's text.
  EXPECT_NE(after_a, base);

  auto tab_b = call("PATCH", path, Json{{"body_text", "from tab B"}, {"base_updated_at", base}}.dump());
  EXPECT_EQ(tab_b.status, 409) << tab_b.body;
  EXPECT_EQ(body_of(tab_b)["detail"]["code"], "draft.conflict");
  EXPECT_EQ(body_of(tab_b)["detail"]["message"], "这封草稿已在别处修改");
  // The refusal names the current stamp, which is the value a client needs as its next base.
  EXPECT_EQ(body_of(tab_b)["detail"]["params"]["updated_at"], after_a);
  EXPECT_EQ(body_of(call("GET", path))["body_text"], "from tab A");

  // Kept on purpose: based on the state it was shown, it goes through.
  auto kept = call("PATCH", path, Json{{"body_text", "from tab B"}, {"base_updated_at", after_a}}.dump());
  ASSERT_EQ(kept.status, 200) << kept.body;
  // Without a base no comparison is made. The body must still be the second editor's afterwards,
  // since this change sets only the subject.
  auto unversioned = call("PATCH", path, R"({"subject":"no base"})");
  ASSERT_EQ(unversioned.status, 200) << unversioned.body;
  EXPECT_EQ(body_of(call("GET", path))["body_text"], "from tab B");

  // A base that cannot be read, or one without an offset, is malformed input and answers 422; the
  // 409 above is kept for a well-formed base that is out of date.
  EXPECT_EQ(call("PATCH", path, R"({"subject":"x","base_updated_at":"yesterday"})").status, 422);
  EXPECT_EQ(call("PATCH", path, R"({"subject":"x","base_updated_at":"2026-01-01T00:00:00"})").status, 422);
}

}  // namespace
}  // namespace brevant::test
