// The `update` commands against a loopback stand-in of the update service:
// the unconfigured refusal without traffic, the check as text and JSON, a
// hostile manifest's control characters, and downloads into a new folder,
// of the running version, and for a platform without a package.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cli/run_cli.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/update_server.h"
#include "utils/crypto.h"
#include "utils/json.h"
#include "utils/version.h"
#include "vallor_sdk/update_manifest.h"

namespace brevant::test {
namespace {

using json::Json;

// Each test gets its own server, signing key and home. SetUp hands the program the manifest
// address and the public half of the key, and publish signs with the same key, so a published
// manifest verifies without further settings.
class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANT_REQUIRE_UPDATE_PEER();
    server_ = std::make_unique<UpdateServer>();
    server_->set("/pkg/brevant-9.0.0.tar.gz", {.body = package_});
    env_.home = home_.path();
    env_.api_port = free_loopback_port();
    env_.extra = {"BREVANT_UPDATE_MANIFEST_URL=" + server_->url("/manifest.json"),
                  "BREVANT_UPDATE_PUBLIC_KEY_PEM=" + key_.public_pem()};
  }
  // Replaces the manifest on the server, so one test can publish several in turn. The Linux entry
  // names the same package file whatever the version, and its size and digest are taken from the
  // bytes served; without it only a macOS entry is left.
  void publish(const std::string& version, const std::string& notes, bool with_linux = true) {
    Json platforms = {{"macos-arm64", {{"url", "/pkg/x.dmg"}, {"size", 1}, {"sha256", std::string(64, 'a')}}}};
    if (with_linux) {
      platforms["linux-x86_64"] = {
          {"url", "/pkg/brevant-9.0.0.tar.gz"}, {"size", package_.size()}, {"sha256", crypto::sha256_hex(package_)}};
    }
    Json m = {{"product", "brevant"}, {"version", version}, {"released_at", nullptr}, {"notes", notes},
              {"platforms", platforms}};
    // The signature covers the manifest as it stands before this member exists, so it has to be
    // added last. A member changed after this line would no longer match it.
    m["signature"] = crypto::base64_encode(key_.sign(vallor_sdk::canonical_bytes(m)));
    server_->set("/manifest.json", {.body = m.dump()});
  }

  std::string package_ = std::string(4096, 'p');
  Ed25519Key key_;
  std::unique_ptr<UpdateServer> server_;
  TempDir home_;
  CliEnv env_;
};

TEST_F(UpdateCommands, UnconfiguredRefusesWithoutTraffic) {
  // Assigning replaces the whole list, so the public key given in SetUp is gone for this run too.
  env_.extra = {"BREVANT_UPDATE_MANIFEST_URL="};
  const CliRun run = run_cli(env_, {"update", "check"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: 未配置更新清单地址（BREVANT_UPDATE_MANIFEST_URL）\n");
  // The server is up and records what it gets, so an empty list shows that the refusal came before
  // any request.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateCommands, JsonCheckFailureIsJsonOnStandardOutput) {
  env_.extra = {"BREVANT_UPDATE_MANIFEST_URL="};
  const CliRun run = run_cli(env_, {"update", "check", "--json"});
  EXPECT_EQ(run.status, 1);
  // With --json the failure has to parse from standard output, while the readable message still
  // goes to standard error, as the last check shows.
  const auto parsed = json::parse(run.out);
  ASSERT_TRUE(parsed) << run.out;
  EXPECT_EQ((*parsed)["error"]["message"], "未配置更新清单地址（BREVANT_UPDATE_MANIFEST_URL）") << run.out;
  EXPECT_EQ((*parsed)["error"]["type"], "UpdateCheckError") << run.out;
  EXPECT_NE(run.err.find("未配置更新清单地址"), std::string::npos) << run.err;
}

TEST_F(UpdateCommands, CheckAsTextAndJson) {
  // The notes carry an ESC byte and a BEL byte. Only those two are dropped, so the harmless rest
  // of the sequence, "[2J", stays in the text expected below.
  publish("9.0.0", "修复\x1b[2J问题\x07");
  CliRun run = run_cli(env_, {"update", "check"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(std::string("发现新版本: ") + VERSION + " → 9.0.0\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("更新说明: 修复[2J问题\n"), std::string::npos);
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);  // neither the manifest's codes nor a hyperlink
  // The manifest holds only the path of the package; the program prints it resolved against the
  // manifest's server.
  EXPECT_NE(run.out.find("下载地址: " + server_->url("/pkg/brevant-9.0.0.tar.gz") + "\n"), std::string::npos);
  EXPECT_NE(run.out.find("SHA-256: " + crypto::sha256_hex(package_)), std::string::npos);
  EXPECT_NE(run.out.find("可运行 brevant update download 自动下载并校验"), std::string::npos);

  // A manifest with the running version is no update: the text is that one line and nothing else,
  // and the JSON says so while still reporting the platform as supported.
  publish(VERSION, "");
  run = run_cli(env_, {"update", "check"});
  EXPECT_EQ(run.out, std::string("已是最新版本（") + VERSION + "）\n");
  run = run_cli(env_, {"update", "check", "--json"});
  ASSERT_EQ(run.status, 0);
  const auto parsed = json::parse(run.out);
  ASSERT_TRUE(parsed) << run.out;
  EXPECT_EQ((*parsed)["available"], false);
  EXPECT_EQ((*parsed)["platform_supported"], true);
  EXPECT_EQ((*parsed)["current_version"], VERSION);

  // Without a Linux entry the check itself still works; only the download address is null, and the
  // text tells the user to try again later.
  publish("9.0.0", "", false);
  run = run_cli(env_, {"update", "check", "--json"});
  EXPECT_EQ(json::parse(run.out).value_or(Json())["download_url"], nullptr) << run.out;
  run = run_cli(env_, {"update", "check"});
  EXPECT_NE(run.out.find("当前平台暂无本版本安装包，可稍后再试。"), std::string::npos);
}

TEST_F(UpdateCommands, Download) {
  publish("9.0.0", "n");
  // Neither "new" nor "dir" exists yet, so the download has to create both levels.
  const auto folder = home_.path() / "new" / "dir";
  CliRun run = run_cli(env_, {"update", "download", "--output", folder.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto saved = folder / "brevant-9.0.0.tar.gz";
  EXPECT_NE(run.out.find("已下载 9.0.0 安装包: " + saved.string() + "\n"), std::string::npos) << run.out;
  EXPECT_TRUE(std::filesystem::is_regular_file(saved));
  EXPECT_EQ(run.out.find("该版本与当前版本相同"), std::string::npos);
  EXPECT_NE(run.out.find("请手动运行安装程序完成升级；当前版本不会自动安装。"), std::string::npos);

  // The running version: still downloaded, with the note.
  publish(VERSION, "");
  run = run_cli(env_, {"update", "download", "--output", folder.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(std::string("该版本与当前版本相同（") + VERSION + "）。\n请手动运行"), std::string::npos)
      << run.out;

  // A file given as the folder is a usage error, checked before any request.
  const auto before = server_->requests().size();
  // This uses the file saved by the first download of this test as the folder. Status 2 marks the
  // usage error, apart from the 1 of a download that fails.
  run = run_cli(env_, {"update", "download", "--output", saved.string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("Error: --output"), std::string::npos);
  EXPECT_EQ(server_->requests().size(), before);

  // The arguments are valid here and only the package is lacking, hence status 1.
  publish("9.0.0", "", false);
  run = run_cli(env_, {"update", "download", "--output", (home_.path() / "none").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Error: 当前平台暂无本版本安装包，无法下载"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace brevant::test
