// The cloud-attachment routes over HTTP against Apache's mod_dav and the S3
// stand-in: uploads streamed through to the storage with their ledger rows,
// the refusals before any byte of the body is read, and deletes that keep
// the row when the storage fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "support/storage_servers.h"
#include "support/temp_dir.h"
#include "utils/crypto.h"
#include "utils/env.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The WebDAV server starts with this pair and the service reads the same pair from the
// environment, so a test can break access by changing a variable and leaving the server alone.
constexpr const char* kUser = "dav-user";
constexpr const char* kPassword = "dav-secret";
// The header carries this text as it stands, while multipart() puts two more dashes before it in
// the body. It must not occur inside any part's content.
constexpr const char* kBoundary = "----brevant-test-boundary";

// A part without is_file is a plain field, and its filename is ignored.
struct FormPart {
  std::string name, filename, content;
  bool is_file = false;
};

// Names and filenames go into the header unescaped, so they must hold no quote or line break.
// Content is appended by length, so NUL bytes survive.
std::string multipart(const std::vector<FormPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.is_file) out += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    out += "\r\n\r\n" + p.content + "\r\n";
  }
  return out + "--" + kBoundary + "--\r\n";
}

// Looks at the top level of dir alone, and the prefix keeps unrelated files in that folder from
// counting as leftovers.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("brevant-cloud-")) out.push_back(e.path().string());
  }
  return out;
}

// A file that cannot be opened reads as no bytes, so a missing file fails the comparison whenever
// some content was expected.
bool files_equal(const fs::path& path, const std::string& content) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {}) == content;
}

class CloudAttachmentRoutes : public ::testing::Test {
 protected:
  // service_ is already constructed when this runs, so the environment and settings below reach it
  // only because it looks them up later. The tests depend on that when they change either between
  // two requests.
  void SetUp() override {
    BREVANT_REQUIRE_PEER(WebDavServer);
    dav_ = std::make_unique<WebDavServer>(kUser, kPassword);
    vars_.set("TMPDIR", tmp_.path().string());  // this test's spool folder alone
    vars_.set("BREVANT_TEST_DAV_USER", kUser);
    vars_.set("BREVANT_TEST_DAV_PASSWORD", kPassword);
    // A reference into the live settings: what is written here, or later in a test, applies to the
    // requests that follow.
    auto& g = service_.settings().cloud_attachment;
    g.protocol = "webdav";
    g.webdav_url = dav_->url("/basic/");
    // The settings hold the names of the variables, not the credentials, so vars_.set() is enough
    // to swap a password in mid-test.
    g.webdav_username_env = "BREVANT_TEST_DAV_USER";
    g.webdav_password_env = "BREVANT_TEST_DAV_PASSWORD";
  }
  HttpAnswer upload(const std::vector<FormPart>& parts) {
    return http_call(service_.port(),
                     {.method = "POST",
                      .target = "/api/v2/cloud-attachments",
                      .headers = {{"X-Brevant-Token", kToken},
                                  {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                      .body = multipart(parts)});
  }
  // The target is what follows /cloud-attachments, such as "/config" or "/" and an id. Unlike
  // http_call() in upload(), api_call() is given the path without /api/v2.
  HttpAnswer call(const std::string& method, const std::string& target) {
    return api_call(service_.port(), method, "/cloud-attachments" + target, "", {.token = kToken});
  }
  // An answer that is not JSON becomes a default value, so the test fails at its field comparison
  // rather than on the parse.
  static Json body_of(const HttpAnswer& a) { return json::parse(a.body).value_or(Json()); }
  // Maps a link back to the file on the server's disk by cutting off the base URL: what follows
  // /basic/ in the link is looked up under document_root()/basic. The link must begin with that
  // base, and nothing is percent-decoded.
  fs::path remote_file(const Json& row) const {
    const std::string link = row["link_url"];
    return dav_->document_root() / "basic" / link.substr(dav_->url("/basic/").size());
  }

  // Members are destroyed in reverse order: the service goes first, then the WebDAV server, then
  // the environment overrides, and last the folder TMPDIR pointed to. Reordering them could take
  // the folder or the server away from a live service.
  TempDir tmp_;
  env::ScopedOverride vars_;
  std::unique_ptr<WebDavServer> dav_;
  TestService service_{{.token = kToken}};
};

TEST_F(CloudAttachmentRoutes, UploadStreamsToWebDavAndListsTheLink) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The bytes repeat every 251 positions (0, 131, 11, ...), a period that does not divide a
  // power-of-two buffer size, so lost or swapped buffers would change the content. NUL, CR and LF
  // all occur in it.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) % 251);
  auto a = upload({{"account", "", "Me@Example.com"}, {"draft_id", "", "42"},
                   {"file", "dir/年度报告 final.pdf", content, true}});
  ASSERT_EQ(a.status, 201) << a.body;
  Json row = body_of(a);
  EXPECT_EQ(row["filename"], "dir/年度报告 final.pdf");
  EXPECT_EQ(row["size"], content.size());
  EXPECT_EQ(row["sha256"], crypto::sha256_hex(content));
  EXPECT_EQ(row["account_email"], "Me@Example.com");  // as sent, unchecked
  // Sent as the text "42", returned as a number.
  EXPECT_EQ(row["draft_id"], 42);
  EXPECT_FALSE(row.contains("remote_path"));
  EXPECT_TRUE(row["expires_at"].is_string());
  const std::string link = row["link_url"];
  const std::string prefix = dav_->url("/basic/") + "brevant/";
  // Fatal, because the substr() below cuts by the prefix's length and means nothing for another
  // link.
  ASSERT_TRUE(link.starts_with(prefix)) << link;
  // brevant/YYYY-MM/<12 hex>-<8 hex>-<safe name>
  const std::string rest = link.substr(prefix.size());
  // "YYYY-MM" fills positions 0 to 6, so the 13 characters from 7 on are the slash and the first
  // 12 digits of the content's hash.
  EXPECT_EQ(rest.substr(7, 1 + 12), "/" + crypto::sha256_hex(content).substr(0, 12));
  // The row keeps the filename as sent, folder and Chinese characters included, while the remote
  // path has to end in this plain ASCII tail.
  EXPECT_TRUE(rest.ends_with("-final.pdf")) << rest;
  EXPECT_TRUE(files_equal(remote_file(row), content));
  EXPECT_TRUE(temporaries(tmp_.path()).empty());

  // The same content again: another remote path, another row.
  auto again = upload({{"file", "报告", "abc", true}});
  ASSERT_EQ(again.status, 201) << again.body;
  // A name with no ASCII characters to keep falls back to "file" in the remote path.
  EXPECT_TRUE(body_of(again)["link_url"].get<std::string>().ends_with("-file"));
  Json listed = body_of(call("GET", ""));
  ASSERT_EQ(listed["items"].size(), 2u);
  EXPECT_EQ(listed["items"][0]["filename"], "报告");  // newest first

  Json config = body_of(call("GET", "/config"));
  // 2048 MiB is 2147483648, one more than a 32-bit int can hold, hence the LL.
  EXPECT_EQ(config, (Json{{"enabled", true}, {"protocol", "webdav"}, {"max_size_bytes", 2048LL * 1048576},
                          {"link_expiry_days", 30}}));
}

TEST_F(CloudAttachmentRoutes, RefusalsLeaveNoRowAndNoTemporary) {
  service_.settings().cloud_attachment.max_size_mb = 1;
  // The multipart framing makes the request body larger than 1048576 bytes, so this also shows
  // that the limit counts the file's bytes and not the body's.
  EXPECT_EQ(upload({{"file", "a.bin", std::string(1048576, 'x'), true}}).status, 201);  // exactly the limit
  auto big = upload({{"file", "b.bin", std::string(1048577, 'x'), true}});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(body_of(big)["detail"]["code"], "cloudAttachment.tooLarge");
  EXPECT_EQ(body_of(big)["detail"]["params"]["limit"], 1048576);
  auto empty = upload({{"file", "e.bin", "", true}});
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(body_of(empty)["detail"]["code"], "cloudAttachment.empty");

  vars_.set("BREVANT_TEST_DAV_PASSWORD", "");
  EXPECT_EQ(body_of(upload({{"file", "c.bin", "x", true}}))["detail"]["code"], "cloudAttachment.credentialsMissing");
  // The caller's token is right and it is the storage that refuses, so the answer is 502 and not
  // 401.
  vars_.set("BREVANT_TEST_DAV_PASSWORD", "wrong");
  auto refused = upload({{"file", "c.bin", "x", true}});
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(body_of(refused)["detail"]["code"], "cloudAttachment.uploadFailed");
  // A URL of blanks counts as not configured, both for an upload and for the enabled flag of the
  // config route.
  service_.settings().cloud_attachment.webdav_url = " ";
  EXPECT_EQ(body_of(upload({{"file", "c.bin", "x", true}}))["detail"]["code"], "cloudAttachment.notConfigured");
  EXPECT_EQ(body_of(call("GET", "/config"))["enabled"], false);

  // Six uploads were sent and the first alone was accepted, so one row is expected.
  EXPECT_EQ(body_of(call("GET", ""))["items"].size(), 1u);
  EXPECT_TRUE(temporaries(tmp_.path()).empty());
}

// 100 MB sent in 1 MiB pieces reaches each store byte for byte, and the
// spool file is gone afterwards. (How much memory the service needs on the
// way is the cloud upload benchmark's figure, not a test's.)
TEST_F(CloudAttachmentRoutes, HundredMegabytesArriveWholeAtWebDavAndS3) {
  BREVANT_REQUIRE_PEER(S3Server);
  // 95 full pieces of 1 MiB and a last one of 385280 bytes, so a short final piece is covered too.
  constexpr std::uint64_t kSize = 100ull * 1000 * 1000;
  auto& g = service_.settings().cloud_attachment;
  // Uploads to whichever protocol is set at the time and returns the row with the hash the sender
  // computed. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value; callers therefore test for link_url before using the row.
  auto send = [&](const std::string& name) {
    auto up = upload_generated_file(service_.port(), "/api/v2/cloud-attachments", kToken, name, kSize);
    EXPECT_EQ(up.answer.status, 201) << up.answer.raw.substr(0, 2000);
    Json row = body_of(up.answer);
    EXPECT_EQ(row["size"], kSize);
    EXPECT_EQ(row["sha256"], up.sha256);
    EXPECT_TRUE(temporaries(tmp_.path()).empty());
    return std::pair(row, up.sha256);
  };

  const auto [dav_row, dav_sha] = send("large.bin");
  ASSERT_TRUE(dav_row.contains("link_url"));
  const fs::path on_dav = remote_file(dav_row);
  ASSERT_TRUE(fs::exists(on_dav));
  EXPECT_EQ(fs::file_size(on_dav), kSize);
  // Compared by hash, since the generated content is not held in the test.
  EXPECT_EQ(file_sha256(on_dav.string()), dav_sha);
  // Frees 100 MB before the second copy is written.
  fs::remove(on_dav);

  S3Server s3("AKIATEST", "s3-secret");
  vars_.set("BREVANT_TEST_S3_ACCESS", "AKIATEST");
  vars_.set("BREVANT_TEST_S3_SECRET", "s3-secret");
  // The running service changes storage here, between two requests and without a restart.
  g.protocol = "s3";
  g.s3_endpoint = s3.endpoint();
  g.s3_bucket = "data";
  g.s3_access_key_env = "BREVANT_TEST_S3_ACCESS";
  g.s3_secret_key_env = "BREVANT_TEST_S3_SECRET";
  const auto [s3_row, s3_sha] = send("large.bin");
  ASSERT_TRUE(s3_row.contains("link_url")) << s3.log();
  const std::string root = s3.endpoint() + "/data/";
  // Links have the form endpoint/bucket/key, so what remains after the root is the object's key.
  const std::string key = s3_row["link_url"].get<std::string>().substr(root.size());
  const fs::path on_s3 = s3.object_path("data", key);
  ASSERT_TRUE(fs::exists(on_s3));
  EXPECT_EQ(fs::file_size(on_s3), kSize);
  EXPECT_EQ(file_sha256(on_s3.string()), s3_sha);
  fs::remove(on_s3);
}

TEST_F(CloudAttachmentRoutes, UnauthenticatedLargeUploadIsRefusedBeforeItsBody) {
  // 2 GiB declared, no byte of it sent: the answer must come without it.
  const std::string head = "POST /api/v2/cloud-attachments HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(service_.port()) +
                           "\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: 2147483648\r\n"
                           "Connection: close\r\n\r\n";
  // A service that waited for the declared body would not answer within these twenty seconds.
  auto a = http_raw(service_.port(), head, "127.0.0.1", std::chrono::seconds(20));
  EXPECT_EQ(a.status, 401) << a.raw;
  // The large limit belongs to the upload route alone.
  auto other = http_raw(service_.port(),
                        "POST /api/v2/cloud-attachments/config HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(service_.port()) + "\r\nX-Brevant-Token: " + kToken +
                            "\r\nContent-Length: 104857600\r\nConnection: close\r\n\r\n",
                        "127.0.0.1", std::chrono::seconds(20));
  // The token is valid and 100 MiB is far below the upload limit, so the refusal comes from a
  // smaller limit on other routes, even one under the same path prefix.
  EXPECT_EQ(other.status, 413) << other.raw;
}

TEST_F(CloudAttachmentRoutes, RemoteDeleteFailureKeepsTheRow) {
  auto a = upload({{"file", "keep.txt", "keep me", true}});
  ASSERT_EQ(a.status, 201) << a.body;
  const Json row = body_of(a);
  const std::string id = std::to_string(row["id"].get<std::int64_t>());

  const fs::path remote = remote_file(row);
  // The storage refuses (a wrong password: 401), then cannot be reached.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    // A piece of the expected reason, looked up with find(), as the rest of the text may vary.
    const char* reason;
  };
  for (const Case& c : {Case{"refused", [&] { vars_.set("BREVANT_TEST_DAV_PASSWORD", "wrong"); }, "HTTP 401"},
                        Case{"unreachable", [&] {
                               // The right password comes back first, so that this failure is the
                               // lost connection and not another 401. The case must stay last
                               // because the server is not started again.
                               vars_.set("BREVANT_TEST_DAV_PASSWORD", kPassword);
                               dav_->stop();
                             }, "WebDAV 连接失败"}}) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto failed = call("DELETE", "/" + id);
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(body_of(failed)["detail"]["code"], "cloudAttachment.deleteFailed");
    const std::string reason = body_of(failed)["detail"]["params"]["reason"];
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_EQ(body_of(failed)["detail"]["message"], "删除失败：" + reason);
    // Listing reads the ledger and still answers while the storage is down.
    EXPECT_EQ(body_of(call("GET", ""))["items"].size(), 1u);
    EXPECT_TRUE(fs::exists(remote));
  }

  // Storage no longer configured: only the row goes.
  service_.settings().cloud_attachment.webdav_url = "";
  EXPECT_EQ(body_of(call("DELETE", "/" + id)), (Json{{"deleted", true}}));
  EXPECT_TRUE(body_of(call("GET", ""))["items"].empty());
  // The id went with the row, so a repeated delete is a 404 and not a second success.
  EXPECT_EQ(call("DELETE", "/" + id).status, 404);
}

// A file already missing from the storage counts as deleted, in contrast to a storage that refuses
// or cannot be reached.
TEST_F(CloudAttachmentRoutes, DeletingAFileRemovedByHandSucceeds) {
  auto a = upload({{"file", "gone.txt", "bye", true}});
  ASSERT_EQ(a.status, 201) << a.body;
  fs::remove(remote_file(body_of(a)));
  EXPECT_EQ(call("DELETE", "/" + std::to_string(body_of(a)["id"].get<std::int64_t>())).status, 200);
}

TEST_F(CloudAttachmentRoutes, UploadAndDeleteOverS3) {
  BREVANT_REQUIRE_PEER(S3Server);
  S3Server s3("AKIATEST", "s3-secret");
  vars_.set("BREVANT_TEST_S3_ACCESS", "AKIATEST");
  vars_.set("BREVANT_TEST_S3_SECRET", "s3-secret");
  auto& g = service_.settings().cloud_attachment;
  g.protocol = "s3";
  g.s3_endpoint = s3.endpoint();
  g.s3_bucket = "data";
  g.s3_access_key_env = "BREVANT_TEST_S3_ACCESS";
  g.s3_secret_key_env = "BREVANT_TEST_S3_SECRET";
  // Zero days means the link does not expire, which the row shows as a null expires_at.
  g.link_expiry_days = 0;
  const std::string content(2 * 1024 * 1024 + 5, 's');
  auto a = upload({{"file", "photo.jpg", content, true}});
  ASSERT_EQ(a.status, 201) << a.body << s3.log();
  const Json row = body_of(a);
  EXPECT_TRUE(row["expires_at"].is_null());
  const std::string link = row["link_url"];
  const std::string root = s3.endpoint() + "/data/";
  ASSERT_TRUE(link.starts_with(root)) << link;
  const std::string key = link.substr(root.size());
  EXPECT_TRUE(files_equal(s3.object_path("data", key), content));
  const std::string id = std::to_string(row["id"].get<std::int64_t>());
  // A signature the storage refuses (403): the row and the object stay.
  vars_.set("BREVANT_TEST_S3_SECRET", "not-the-secret");
  auto refused = call("DELETE", "/" + id);
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(body_of(refused)["detail"]["params"]["reason"], "S3 删除失败: HTTP 403");
  EXPECT_EQ(body_of(call("GET", ""))["items"].size(), 1u);
  EXPECT_TRUE(fs::exists(s3.object_path("data", key)));
  // With the secret restored the same delete goes through, so the refused attempt left the row
  // usable for a retry.
  vars_.set("BREVANT_TEST_S3_SECRET", "s3-secret");
  EXPECT_EQ(call("DELETE", "/" + id).status, 200);
  EXPECT_FALSE(fs::exists(s3.object_path("data", key)));
  EXPECT_TRUE(body_of(call("GET", ""))["items"].empty());
}

}  // namespace
}  // namespace brevant::test
