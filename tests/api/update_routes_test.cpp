// The update routes over HTTP against a loopback stand-in of the maker's
// service: the check's configuration and failure answers, and the one
// download job with its start, poll, refusal and cancellation.
#include <gtest/gtest.h>

#include <thread>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/update_server.h"
#include "utils/crypto.h"
#include "utils/env.h"
#include "utils/json.h"
#include "utils/version.h"
#include "vallor_sdk/update_manifest.h"

namespace brevant::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

class UpdateRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANT_REQUIRE_UPDATE_PEER();
    server_ = std::make_unique<UpdateServer>();
    package_ = std::string(256 * 1024, 'p');
    server_->set("/pkg/brevant-1.5.0.tar.gz", {.body = package_});
    publish(true);
  }
  void publish(bool with_linux) {
    Json platforms = {{"macos-arm64", {{"url", "/pkg/x.dmg"}, {"size", 1}, {"sha256", std::string(64, 'a')}}}};
    if (with_linux)
      platforms["linux-x86_64"] = {
          {"url", "/pkg/brevant-1.5.0.tar.gz"}, {"size", package_.size()}, {"sha256", crypto::sha256_hex(package_)}};
    Json m = {{"product", "brevant"}, {"version", "1.5.0"}, {"released_at", nullptr}, {"notes", "新版本"},
              {"platforms", platforms}};
    m["signature"] = crypto::base64_encode(key_.sign(vallor_sdk::canonical_bytes(m)));
    server_->set("/manifest.json", {.body = m.dump()});
  }
  void configure(bool url = true, bool key = true) {
    service_.settings().update.manifest_url = url ? server_->url("/manifest.json") : "";
    service_.settings().update.public_key_pem = key ? key_.public_pem() : "";
  }
  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "") {
    return api_call(service_.port(), method, "/updates" + target, body);
  }
  static Json body_of(const HttpAnswer& a) { return json::parse(a.body).value_or(Json()); }
  // Polls the job until `done` holds for its status (bounded: a stuck job fails the test).
  Json poll_until(const std::function<bool(const Json&)>& done) {
    Json status;
    for (int i = 0; i < 3000; ++i) {
      status = body_of(call("GET", "/download"));
      if (done(status)) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the job did not get there: " << status.dump();
    return status;
  }
  Json finished() {
    return poll_until([](const Json& s) { return s["state"] != "running"; });
  }

  TestService service_;
  Ed25519Key key_;
  std::unique_ptr<UpdateServer> server_;
  std::string package_;
  TempDir out_;
};

TEST_F(UpdateRoutes, CheckAnswersConfigurationAndFailures) {
  configure(false, false);
  auto a = call("POST", "/check");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(body_of(a)["detail"]["code"], "updates.notConfigured");
  EXPECT_EQ(body_of(a)["detail"]["message"], "未配置更新清单地址（BREVANT_UPDATE_MANIFEST_URL）");
  configure(true, false);
  a = call("POST", "/check");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(body_of(a)["detail"]["code"], "updates.noPublicKey");
  EXPECT_TRUE(server_->requests().empty());

  // A URL saved at run time counts at the next check.
  configure();
  a = call("POST", "/check");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(body_of(a), (Json{{"current_version", brevant::VERSION},
                              {"latest_version", "1.5.0"},
                              {"available", true},
                              {"notes", "新版本"},
                              {"platform_supported", true},
                              {"download_url", server_->url("/pkg/brevant-1.5.0.tar.gz")},
                              {"sha256", crypto::sha256_hex(package_)}}));

  publish(false);
  Json other = body_of(call("POST", "/check"));
  EXPECT_EQ(other["platform_supported"], false);
  EXPECT_TRUE(other["download_url"].is_null());
  EXPECT_TRUE(other["sha256"].is_null());

  server_->set("/manifest.json", {.status = 500, .body = "{}"});
  a = call("POST", "/check");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(body_of(a)["detail"], (Json{{"code", "updates.checkFailed"},
                                        {"message", "更新检查失败"},
                                        {"params", {{"reason", "更新清单拉取失败: HTTP 500"}}}}));
  service_.settings().update.public_key_pem = "-----BEGIN PRIVATE KEY-----\\nabc\\n-----END PRIVATE KEY-----";
  EXPECT_EQ(body_of(call("POST", "/check"))["detail"]["params"]["reason"],
            "更新验签公钥不能包含私钥（BREVANT_UPDATE_PUBLIC_KEY_PEM）");
}

TEST_F(UpdateRoutes, DownloadJobStartsPollsAndIsReplaced) {
  EXPECT_EQ(body_of(call("GET", "/download")), (Json{{"state", "idle"}}));
  EXPECT_EQ(body_of(call("DELETE", "/download")), (Json{{"state", "idle"}}));
  configure();
  const fs::path dir = out_ / "updates";
  auto a = call("POST", "/download", Json{{"directory", "  " + dir.string() + " "}}.dump());
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(body_of(a), (Json{{"state", "running"}, {"received", 0}, {"total", nullptr}, {"version", nullptr},
                              {"directory", dir.string()}}));
  Json done = finished();
  EXPECT_EQ(done, (Json{{"state", "done"},
                        {"received", package_.size()},
                        {"total", package_.size()},
                        {"version", "1.5.0"},
                        {"directory", dir.string()},
                        {"path", (dir / "brevant-1.5.0.tar.gz").string()},
                        {"sha256", crypto::sha256_hex(package_)}}));
  EXPECT_EQ(read_file(dir / "brevant-1.5.0.tar.gz"), package_);
  EXPECT_EQ(body_of(call("DELETE", "/download")), done);  // a finished job stays as it is

  // The next job replaces it; without a package for this platform it ends in error with the version set.
  publish(false);
  ASSERT_EQ(call("POST", "/download", Json{{"directory", dir.string()}}.dump()).status, 202);
  Json none = finished();
  EXPECT_EQ(none["state"], "error");
  EXPECT_EQ(none["message"], "当前平台暂无本版本安装包，无法下载");
  EXPECT_EQ(none["version"], "1.5.0");
  EXPECT_TRUE(none["total"].is_null());
  EXPECT_FALSE(none.contains("path"));

  // With a URL but no key the check route refuses, while the job starts and ends in error.
  configure(true, false);
  ASSERT_EQ(call("POST", "/download", "{}").status, 202);
  Json unkeyed = finished();
  EXPECT_EQ(unkeyed["state"], "error");
  EXPECT_EQ(unkeyed["message"], "更新检查失败: 未配置更新验签公钥");
}

TEST_F(UpdateRoutes, DirectoryRules) {
  env::ScopedOverride env;
  env.set("HOME", out_.path().string());
  const auto start = [&](const std::string& body) {
    auto a = call("POST", "/download", body);
    if (a.status == 202) finished();  // not configured: ends at once, writing nothing
    return a;
  };
  EXPECT_EQ(body_of(start("{}"))["directory"], (out_ / "Downloads").string());
  EXPECT_EQ(body_of(start(R"({"directory": null})"))["directory"], (out_ / "Downloads").string());
  EXPECT_EQ(body_of(start(R"({"directory": "   "})"))["directory"], (out_ / "Downloads").string());
  EXPECT_EQ(body_of(start(R"({"directory": "~/pkgs"})"))["directory"], (out_ / "pkgs").string());
  EXPECT_EQ(finished()["message"], "更新检查失败: 未配置更新清单地址（BREVANT_UPDATE_MANIFEST_URL）");

  auto a = start(R"({"directory": "relative/dir"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(body_of(a)["detail"]["message"], "下载目录必须是绝对路径");
  a = start(R"({"directory": "/tmp/a\u0000b"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(body_of(a)["detail"]["code"], "updates.invalidDirectory");
  EXPECT_EQ(body_of(a)["detail"]["message"], "下载目录无效");
  EXPECT_EQ(start("").status, 422);
  EXPECT_EQ(start(Json{{"directory", "/" + std::string(1024, 'x')}}.dump()).status, 422);
  EXPECT_EQ(start(R"({"directory": 5})").status, 422);
  EXPECT_FALSE(fs::exists(out_ / "Downloads"));
}

TEST_F(UpdateRoutes, CancelOverHttpMidDownload) {
  configure();
  server_->set("/pkg/brevant-1.5.0.tar.gz", {.body = package_, .hold_after = 64 * 1024});
  const fs::path dir = out_ / "held";
  ASSERT_EQ(call("POST", "/download", Json{{"directory", dir.string()}}.dump()).status, 202);
  poll_until([](const Json& s) { return s["received"].get<std::int64_t>() > 0; });

  // A second start while it runs is refused before its directory is looked at.
  auto again = call("POST", "/download", R"({"directory": "relative"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(body_of(again)["detail"]["code"], "updates.downloadInProgress");

  Json cancelling = body_of(call("DELETE", "/download"));
  EXPECT_EQ(cancelling["state"], "running");
  server_->release();
  Json ended = finished();
  EXPECT_EQ(ended["state"], "cancelled");
  EXPECT_EQ(ended["message"], "已取消下载");
  EXPECT_LT(ended["received"].get<std::int64_t>(), static_cast<std::int64_t>(package_.size()));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(UpdateRoutes, StoppingTheServiceEndsARunningDownload) {
  configure();
  server_->set("/pkg/brevant-1.5.0.tar.gz", {.body = package_, .hold_after = 64 * 1024});
  const fs::path dir = out_ / "stopping";
  {
    TestService other;
    other.settings().update = service_.settings().update;
    ASSERT_EQ(api_call(other.port(), "POST", "/updates/download", Json{{"directory", dir.string()}}.dump()).status, 202);
    for (int i = 0; i < 3000 && !fs::exists(dir); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }  // the service goes while the stand-in holds the rest back
  EXPECT_TRUE(fs::is_empty(dir));
  server_->release();
}

}  // namespace
}  // namespace brevant::test
