// The update facade: its own refusals come before any traffic and name the
// setting to fix; a package of an earlier check downloads without the URL.
#include <gtest/gtest.h>

#include "core/updates.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/update_server.h"
#include "utils/crypto.h"
#include "utils/json.h"

namespace brevant::core {
namespace {

// Turns a refusal into its message so that tests can compare strings. Other exception types pass
// through and fail the test.
std::string check_error(const config::UpdateConfig& settings) {
  try {
    check_for_update(settings);
    return "no error";
  } catch (const UpdateCheckError& e) {
    return e.message();
  }
}

TEST(UpdateFacade, RefusesMissingUrlAndPrivateKeysBeforeAnyRequest) {
  BREVANT_REQUIRE_UPDATE_PEER();
  test::UpdateServer server;
  test::Ed25519Key key;
  config::UpdateConfig settings;
  // The pair says whether a manifest URL and a public key are set. A URL of only blanks counts as
  // missing, as the next check shows.
  EXPECT_EQ(update_configuration(settings), std::make_pair(false, false));
  settings.public_key_pem = key.public_pem();
  settings.manifest_url = "  ";
  EXPECT_EQ(update_configuration(settings), std::make_pair(false, true));
  EXPECT_EQ(check_error(settings), "未配置更新清单地址（BREVANT_UPDATE_MANIFEST_URL）");

  settings.manifest_url = server.url("/manifest.json");
  std::string one_line;
  // Writes the PEM on one line with a backslash and an n for each newline, the form a key can take
  // in an environment variable.
  for (char c : key.private_pem()) one_line += c == '\n' ? std::string("\\n") : std::string(1, c);
  // The last form puts the private key after a public one, so looking only at the first PEM block
  // would miss it.
  for (const std::string& pem : {key.private_pem(), one_line, key.public_pem() + key.private_pem()}) {
    settings.public_key_pem = pem;
    EXPECT_EQ(check_error(settings), "更新验签公钥不能包含私钥（BREVANT_UPDATE_PUBLIC_KEY_PEM）");
  }
  settings.public_key_pem = " ";
  EXPECT_EQ(check_error(settings), "未配置更新验签公钥");
  EXPECT_THROW(download_update(settings, "/tmp"), UpdateCheckError);
  // The manifest URL pointed at this server during the key checks, so an empty list proves that
  // they refused before connecting.
  EXPECT_TRUE(server.requests().empty());
}

TEST(UpdateFacade, ChecksTheProductAndDownloadsAnEarlierCheck) {
  BREVANT_REQUIRE_UPDATE_PEER();
  test::UpdateServer server;
  test::Ed25519Key key;
  const std::string package = "package bytes";
  server.set("/p.bin", {.body = package});
  const auto publish = [&](const std::string& product) {
    // The asset URL is relative and has to be resolved against the manifest's own address, which
    // leads to /p.bin.
    vallor_sdk::Json m = {{"product", product}, {"version", "9.0.0"}, {"released_at", 1},
                          {"platforms",
                           {{"linux-x86_64", {{"url", "p.bin"}, {"size", package.size()},
                                              {"sha256", crypto::sha256_hex(package)}}}}}};
    // The right side is evaluated first, so the signature covers the manifest without a
    // "signature" member.
    m["signature"] = crypto::base64_encode(key.sign(vallor_sdk::canonical_bytes(m)));
    server.set("/m.json", {.body = m.dump()});
  };
  config::UpdateConfig settings{server.url("/m.json"), key.public_pem()};
  // This manifest is signed correctly, so only the product name can cause the refusal.
  publish("other");
  EXPECT_EQ(check_error(settings), "更新清单校验失败: update manifest is for another product");
  publish(MANIFEST_PRODUCT);
  const UpdateInfo info = check_for_update(settings);
  EXPECT_EQ(info.current_version, VERSION);
  EXPECT_TRUE(info.available);
  test::TempDir out;
  const auto done = download_verified_asset(info, out.path().string());
  EXPECT_EQ(test::read_file(done.path), package);
  EXPECT_EQ(done.path.filename(), "p.bin");
}

}  // namespace
}  // namespace brevant::core
