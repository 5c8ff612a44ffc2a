// Remote-move routes over HTTP: their confirmation phrases, input checks and
// the refusals that must come before anything moves. No IMAP server is
// needed for any of these: every case is decided before a connection.
#include <gtest/gtest.h>

#include <string>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "support/archive_builder.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

using json::Json;

constexpr const char* kToken = "t0123456789012345678901234567890123";

class MessageMoveRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ArchiveBuilder builder(service_.settings().archive.root_resolved());
    const Bytes raw = to_rfc822({.subject = "Shared", .message_id = "<s@x>"});
    shared_ = builder.add(raw, location(1, "INBOX", "me@example.com", "inbox")).artifact_id;
    builder.add(raw, location(1, "INBOX", "other@example.com", "inbox"));
    local_ = builder.add({.subject = "Local only", .message_id = "<l@x>"}).artifact_id;
  }

  HttpAnswer post(const std::string& target, const std::string& body, const std::string& phrase) {
    HttpCall call;
    call.method = "POST";
    call.target = "/api/v2" + target;
    call.headers = {{"X-Brevant-Token", kToken}, {"Content-Type", "application/json"}};
    if (!phrase.empty()) call.headers.emplace_back("X-Brevant-Confirm", phrase);
    call.body = body;
    return http_call(service_.port(), call);
  }
  static Json detail(const HttpAnswer& answer) {
    return json::parse(answer.body).value_or(Json())["detail"];
  }

  TestService service_{{.token = kToken, .allow_dangerous_tools = true}};
  std::int64_t shared_ = 0;
  std::int64_t local_ = 0;
};

TEST_F(MessageMoveRoutes, RefusalsComeBeforeAnyMove) {
  const std::string shared = std::to_string(shared_);
  const std::string local = std::to_string(local_);
  struct Case {
    std::string target, body, phrase;
    int status;
    std::string code;  // empty: the list-shaped 422
  };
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
    if (c.code.empty()) {
      EXPECT_TRUE(json::parse(answer.body).value_or(Json())["detail"].is_array()) << answer.body;
    } else {
      EXPECT_EQ(detail(answer).value("code", ""), c.code) << c.target << " " << c.body;
    }
  }
}

// A selection with one message held by two accounts is refused whole,
// naming that message and its accounts; nothing has moved.
TEST_F(MessageMoveRoutes, BulkMoveNeedsAnAccountForAMessageOfTwo) {
  HttpAnswer answer = post("/messages/bulk-moves",
                           "{\"ids\":[999999," + std::to_string(shared_) + "],\"target_role\":\"trash\"}",
                           "move_v2_messages:trash");
  ASSERT_EQ(answer.status, 409) << answer.body;
  Json d = detail(answer);
  EXPECT_EQ(d["code"], "remoteMove.accountRequired");
  EXPECT_EQ(d["message"], "该邮件在多个账户都有可操作的远程位置，请指定 account: me@example.com, other@example.com");
  EXPECT_EQ(d["params"]["artifact_id"], shared_);
  EXPECT_EQ(d["params"]["accounts"], Json::array({"me@example.com", "other@example.com"}));

  // Moves that cannot run are reported per id, still answering 200.
  answer = post("/messages/bulk-moves", "{\"ids\":[999999,999999," + std::to_string(local_) + "],\"target_role\":\"trash\"}",
                "move_v2_messages:trash");
  ASSERT_EQ(answer.status, 200) << answer.body;
  Json body = json::parse(answer.body).value_or(Json());
  EXPECT_EQ(body["requested"], 2);
  EXPECT_EQ(body["moved"], 0);
  ASSERT_EQ(body["failed"].size(), 2u);
  EXPECT_EQ(body["failed"][0]["id"], 999999);
  EXPECT_EQ(body["failed"][1]["id"], local_);
  EXPECT_EQ(body["failed"][1]["error"], "该邮件没有可操作的活动远程位置");
}

TEST_F(MessageMoveRoutes, UnknownOperationIsNotFound) {
  HttpAnswer answer = http_get(service_.port(), "/api/v2/remote-operations/424242", {{"X-Brevant-Token", kToken}});
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(detail(answer)["code"], "remoteMove.operationNotFound");
  EXPECT_EQ(detail(answer)["message"], "远程操作不存在");
}

}  // namespace
}  // namespace brevant::test
