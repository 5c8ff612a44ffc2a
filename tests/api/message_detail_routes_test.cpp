// The routes that open one message, over HTTP against an archive filled
// through the real writers: scope isolation, exact raw bytes, damaged blobs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "support/archive_builder.h"
#include "utils/crypto.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

using json::Json;

constexpr const char* kToken = "t0123456789012345678901234567890123";

// One message of me@example.com and one of other@example.com.
class MessageDetailRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ArchiveBuilder builder(service_.settings().archive.root_resolved());
    mine_ = builder.add({.subject = "Mine", .message_id = "<m@x>", .date = "Mon, 01 Jun 2026 09:00:00 +0000"},
                        location(1, "INBOX", "me@example.com", "inbox"));
    theirs_ = builder.add({.subject = "Theirs", .message_id = "<t@x>", .date = "Tue, 02 Jun 2026 09:00:00 +0000"},
                          location(1, "INBOX", "other@example.com", "inbox"));
    mine_path_ = builder.blobs().resolve(archive::BlobStore::key_for_digest(mine_.raw_sha256));
  }

  HttpAnswer get(const std::string& target) {
    return http_get(service_.port(), "/api/v2" + target, {{"X-Brevant-Token", kToken}});
  }
  static std::string code(const HttpAnswer& answer) {
    auto body = json::parse(answer.body).value_or(Json());
    return body.contains("detail") ? body["detail"].value("code", "") : "";
  }

  TestService service_{{.token = kToken}};
  archive::IngestResult mine_;
  archive::IngestResult theirs_;
  std::filesystem::path mine_path_;
};

TEST_F(MessageDetailRoutes, RawAnswersTheExactStoredBytes) {
  const std::string id = std::to_string(mine_.artifact_id);
  for (const std::string& target : {"/messages/" + id + "/raw", "/messages/" + id + "/raw?account=ME@example.com"}) {
    HttpAnswer answer = get(target);
    ASSERT_EQ(answer.status, 200) << target << "\n" << answer.raw;
    EXPECT_EQ(crypto::sha256_hex(answer.body), mine_.raw_sha256);
    EXPECT_NE(answer.raw.find("message/rfc822"), std::string::npos);
    EXPECT_NE(answer.raw.find("attachment; filename=message-" + id + ".eml"), std::string::npos);
  }
}

TEST_F(MessageDetailRoutes, RawOutOfScopeAnswersLikeAMissingMessage) {
  const std::string theirs = std::to_string(theirs_.artifact_id);
  for (const std::string& target : {"/messages/" + theirs + "/raw?account=me@example.com", std::string("/messages/999/raw")}) {
    HttpAnswer answer = get(target);
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_EQ(code(answer), "message.notFound") << answer.body;
  }
  EXPECT_EQ(get("/messages/" + theirs + "/raw").status, 200);
  EXPECT_EQ(get("/messages/" + theirs + "/raw?account=nobody@example.com").status, 400);
}

TEST_F(MessageDetailRoutes, RawRefusesATamperedOrMissingBlob) {
  const std::string target = "/messages/" + std::to_string(mine_.artifact_id) + "/raw";
  std::filesystem::permissions(mine_path_, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  {
    std::fstream file(mine_path_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0);
    file.put('X');  // same size, other digest
  }
  HttpAnswer answer = get(target);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(code(answer), "integrity.blobVerifyFailed");
  EXPECT_EQ(answer.body.find("Subject: Mine"), std::string::npos);
  std::filesystem::remove(mine_path_);
  answer = get(target);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(code(answer), "integrity.blobVerifyFailed");
}

}  // namespace
}  // namespace brevant::test
