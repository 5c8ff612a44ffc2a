// The update client against a loopback stand-in of the maker's service: the
// capped manifest fetch, the check's refusals, and the verified download with
// its size cap, digest, redirect rule, cancellation and clean-up.
#include <gtest/gtest.h>

#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/update_server.h"
#include "utils/crypto.h"
#include "utils/json.h"
#include "vallor_sdk/update_client.h"

namespace brevant::vallor_sdk {
namespace {

namespace fs = std::filesystem;
using test::UpdateRoute;
using test::UpdateServer;

// The tests serve a signed manifest and a package from a local server, run UpdateClient against
// them, and compare exact error texts, returned fields and the files left on disk. SetUp fills
// package_ first, because manifest() reads its size and digest from there. signed_text() adds the
// signature last, and publish() puts the result on the server. check_error() and download_error()
// turn the expected exception into its message, so "no error" stands for success. The package
// bytes come from a fixed seed and are the same in each run.
std::string package_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    // Each step works on the previous value of x. The seed must not be zero, because shifts and
    // xor would then give zero for ever.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

// A missing directory gives an empty list, so a test can ask for no leftovers even where the
// client may never have made the folder. The names are sorted because directory iteration has no
// fixed order, and callers compare whole lists so that a stray temporary file shows up.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class UpdateClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANT_REQUIRE_UPDATE_PEER();
    server_ = std::make_unique<UpdateServer>();
    package_ = package_bytes(300000);
    server_->set("/files/pkg.tar.gz", {.body = package_});
  }

  // Size and digest are read from package_ at the time of the call, so a test that swaps the
  // package must do so before building the manifest. The macos-arm64 entry is a second platform to
  // select, or to leave behind when the Linux entry is erased.
  Json manifest(const std::string& version = "1.2.0") const {
    Json m = {{"product", "brevant"},
              {"version", version},
              {"released_at", "2026-12-01T00:00:00Z"},
              {"notes", "修复了问题"},
              {"platforms",
               {{"linux-x86_64", {{"url", "/files/pkg.tar.gz"}, {"size", package_.size()}, {"sha256", digest()}}},
                {"macos-arm64", {{"url", "other.dmg"}, {"size", 5}, {"sha256", std::string(64, '0')}}}}}};
    return m;
  }
  std::string digest() const {
    std::string d = crypto::sha256_hex(package_);
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return d;  // upper case in the manifest; compared in lower case
  }
  // The manifest is taken by value, so the caller's copy stays unsigned and can be changed and
  // signed again. The right side of the assignment is evaluated first, so the bytes are signed
  // before the member exists; canonical_bytes leaves out a top-level signature in any case.
  std::string signed_text(Json m, const test::Ed25519Key& key) const {
    m["signature"] = crypto::base64_encode(key.sign(canonical_bytes(m)));
    return m.dump();
  }
  void publish(const Json& m) { server_->set("/m/manifest.json", {.body = signed_text(m, key_)}); }
  // An empty pem selects the fixture's own public key, so a test for a blank key has to construct
  // UpdateClient directly.
  UpdateClient client(const std::string& pem = "") const {
    return UpdateClient("brevant", pem.empty() ? key_.public_pem() : pem, server_->url("/m/manifest.json"));
  }
  // Always checks from 1.0.0, which is older than the default manifest's 1.2.0. Only
  // UpdateCheckError is turned into text; an exception of an unrelated type escapes and fails the
  // test.
  std::string check_error(const UpdateClient& c, const CheckOptions& options = {}) {
    try {
      c.check_for_update("1.0.0", options);
      return "no error";
    } catch (const UpdateCheckError& e) {
      return e.message();
    }
  }
  // The counterpart for downloads. A refusal raised as UpdateCheckError by the check inside
  // download_update would not be caught here, so a matching message also proves the error type.
  template <class F>
  std::string download_error(F&& fn) {
    try {
      fn();
      return "no error";
    } catch (const UpdateDownloadError& e) {
      return e.message();
    }
  }

  // Signs what the tests serve, while its public half is what client() hands to the code under
  // test.
  test::Ed25519Key key_;
  std::unique_ptr<UpdateServer> server_;
  std::string package_;
  test::TempDir out_;
};

TEST_F(UpdateClientTest, ChecksAndDownloadsOverHttps) {
  // A second server is needed for TLS. Both routes are set on it because the manifest's package
  // URL is relative and resolves to the host that served the manifest.
  UpdateServer tls({.tls = true});
  tls.set("/m/manifest.json", {.body = signed_text(manifest(), key_)});
  tls.set("/files/pkg.tar.gz", {.body = package_});
  // The padding around product and URL must be trimmed, which the checks of product() and
  // manifest_url confirm.
  UpdateClient c("  brevant ", key_.public_pem(), " " + tls.url("/m/manifest.json") + " ");
  EXPECT_EQ(c.product(), "brevant");
  CheckOptions options;
  options.transport.ca_file = tls.ca_file();
  const UpdateInfo info = c.check_for_update("1.1.9", options);
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.latest_version, "1.2.0");
  EXPECT_EQ(info.notes, "修复了问题");
  ASSERT_TRUE(info.platform_supported());
  EXPECT_EQ(info.asset->url, tls.url("/files/pkg.tar.gz"));
  // The manifest carries the digest in upper case, so equality here shows that the client lowers
  // it before handing it out.
  EXPECT_EQ(info.asset->sha256, crypto::sha256_hex(package_));
  EXPECT_EQ(info.manifest_url, tls.url("/m/manifest.json"));
  EXPECT_FALSE(c.check_for_update("1.2.0", options).available);
  // A pre-release of a higher version still counts as newer than 1.2.0, so nothing is offered.
  EXPECT_FALSE(c.check_for_update("2.0.0-rc", options).available);
  // The platform key overrides the default one. The manifest sits under /m/, yet "other.dmg"
  // resolves from the root of the host, not from that folder.
  EXPECT_EQ(c.check_for_update("1.0.0", {.platform_key = "macos-arm64", .transport = options.transport}).asset->url,
            tls.url("/other.dmg"));

  // Without the stand-in's certificate the connection is refused.
  EXPECT_TRUE(check_error(c).starts_with("更新清单拉取失败: ")) << check_error(c);

  const fs::path dir = out_ / "new" / "folder";
  // An older file of the same name is in place beforehand, so the later read shows that a good
  // download replaces it.
  test::write_file(dir / "pkg.tar.gz", "an older file");
  std::int64_t last = 0, total = 0;
  DownloadOptions d;
  d.transport = options.transport;
  d.on_progress = [&](std::int64_t received, std::int64_t t) {
    // Progress is a running total, not the size of a chunk: each call must report more than the
    // one before, and the first more than zero.
    EXPECT_GT(received, last);
    last = received;
    total = t;
  };
  const DownloadedUpdate done = c.download_verified_asset(info, dir.string(), d);
  EXPECT_EQ(done.path, dir / "pkg.tar.gz");
  EXPECT_EQ(done.sha256, crypto::sha256_hex(package_));
  EXPECT_EQ(test::read_file(done.path), package_);
  EXPECT_EQ(last, static_cast<std::int64_t>(package_.size()));
  EXPECT_EQ(total, static_cast<std::int64_t>(package_.size()));
  // Only the final name may remain, so a temporary file left beside it would fail here.
  EXPECT_EQ(entries(dir), std::vector<std::string>{"pkg.tar.gz"});
}

TEST_F(UpdateClientTest, ConfigurationErrorsComeBeforeAnyTraffic) {
  // A good manifest is available, so a client that skipped one of these checks would go on to
  // fetch it and appear in requests() below.
  publish(manifest());
  EXPECT_EQ(check_error(UpdateClient("brevant", key_.public_pem(), "  ")), "未配置更新清单地址");
  EXPECT_EQ(check_error(UpdateClient("brevant", key_.public_pem(), "ftp://x.test/m")), "更新清单地址只允许 http(s) URL");
  EXPECT_EQ(check_error(UpdateClient("brevant", " \n ", server_->url("/m/manifest.json"))), "未配置更新验签公钥");
  // A private key is refused as configuration, although a public key could be derived from it.
  EXPECT_TRUE(check_error(client(key_.private_pem())).starts_with("更新验签公钥配置无效: ")) << check_error(client(key_.private_pem()));
  EXPECT_TRUE(check_error(client("garbage")).starts_with("更新验签公钥配置无效: "));
  // This must come before any successful check, since it relies on the server having seen no
  // request at all so far.
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_THROW(client().check_for_update("1.0.0", {.max_manifest_bytes = 0}), ValueError);
  // A blank product is refused by the constructor, whereas a blank key or address is accepted
  // there and reported only by the check. That lets configuration() be asked on an unconfigured
  // client.
  EXPECT_THROW(UpdateClient(" ", "", ""), UpdateCheckError);
  EXPECT_EQ(UpdateClient("brevant", " ", "").configuration(), std::make_pair(false, false));
  EXPECT_EQ(client().configuration(), std::make_pair(true, true));
}

TEST_F(UpdateClientTest, ManifestFetchIsCappedAndNeverRedirected) {
  const std::string text = signed_text(manifest(), key_);
  // The cap is the exact length of the served text, so one more byte is enough to cross it.
  const std::int64_t cap = static_cast<std::int64_t>(text.size());
  const CheckOptions capped{.max_manifest_bytes = cap};
  const std::string over = "更新清单响应超过 " + std::to_string(cap) + " 字节上限";

  // With no length announced, the client can find the excess only by counting while it reads.
  server_->set("/m/manifest.json", {.body = text, .no_content_length = true});
  EXPECT_EQ(check_error(client(), capped), "no error");  // exactly the cap
  // A trailing space is legal JSON white space and does not touch the signature, so size is the
  // only possible reason for the refusal.
  server_->set("/m/manifest.json", {.body = text + " ", .no_content_length = true});
  EXPECT_EQ(check_error(client(), capped), over);
  // The body itself fits. The announced length, one above the cap, is enough to refuse it.
  server_->set("/m/manifest.json", {.body = text, .content_length = std::to_string(cap + 1)});
  EXPECT_EQ(check_error(client(), capped), over);
  // No options are passed here, so this pins the default cap of 1048576 bytes.
  server_->set("/m/manifest.json", {.body = text, .content_length = "2000000"});
  EXPECT_EQ(check_error(client()), "更新清单响应超过 1048576 字节上限");
  for (const char* bad : {"12x", "-5"}) {
    server_->set("/m/manifest.json", {.body = text, .content_length = bad});
    EXPECT_EQ(check_error(client()), "更新清单响应的 Content-Length 无效") << bad;
  }
  for (int status : {301, 302}) {
    server_->set("/m/manifest.json", {.status = status, .headers = {{"Location", "/m/other.json"}}, .body = ""});
    // The redirect target holds a valid manifest. A client that followed the redirect would
    // therefore report "no error" instead of the status.
    server_->set("/m/other.json", {.body = text});
    EXPECT_EQ(check_error(client()), "更新清单拉取失败: HTTP " + std::to_string(status));
  }
  // The body would verify, so the status alone has to cause the refusal.
  server_->set("/m/manifest.json", {.status = 500, .body = text});
  EXPECT_EQ(check_error(client()), "更新清单拉取失败: HTTP 500");
}

TEST_F(UpdateClientTest, ManifestFormAndSignatureRefusals) {
  const auto serve = [&](const std::string& body) { server_->set("/m/manifest.json", {.body = body}); };
  serve("{not json");
  EXPECT_EQ(check_error(client()), "更新清单不是合法 JSON");
  serve("\xff\xfe{}");
  EXPECT_EQ(check_error(client()), "更新清单不是合法 JSON");
  // The brackets balance and the text is well-formed, but 100 levels of nesting are more than the
  // parser accepts, and the error is the same as for broken JSON.
  serve(std::string(100, '[') + std::string(100, ']'));
  EXPECT_EQ(check_error(client()), "更新清单不是合法 JSON");
  serve("[1, 2]");
  EXPECT_EQ(check_error(client()), "更新清单格式不正确");
  // The null entry stands for leaving the member out. Zero, false and an empty string are set as
  // they are and must count as missing too, not as malformed.
  for (const Json& missing : {Json(), Json(0), Json(false), Json("")}) {
    Json m = manifest();
    if (!missing.is_null()) m["signature"] = missing;
    serve(m.dump());
    EXPECT_EQ(check_error(client()), "更新清单缺少签名") << missing;
  }
  Json foreign = manifest();
  // The product is changed before signing, so the signature is good and only the product rule can
  // refuse.
  foreign["product"] = "other";
  serve(signed_text(foreign, key_));
  EXPECT_EQ(check_error(client()), "更新清单校验失败: update manifest is for another product");
  // One flipped byte in the served text: in a value, in a name, in the signature.
  const std::string good = signed_text(manifest(), key_);
  for (const std::string& needle : {std::string("修复"), std::string("\"released_at"), std::string("\"signature\":\"")}) {
    std::string flipped = good;
    // Finds the byte to flip: the last one of the needle, or the one after it when the needle ends
    // in a quote, which is the first character of the signature. For "修复" that is 8D, the last
    // byte of 复; xor with 02 gives 8F, which is still valid UTF-8, so the text parses and the
    // refusal comes from verification.
    const auto at = flipped.find(needle) + needle.size() - 1 + (needle.back() == '"' ? 1 : 0);
    flipped[at] = static_cast<char>(flipped[at] ^ 0x02);
    serve(flipped);
    EXPECT_TRUE(check_error(client()).starts_with("更新清单校验失败: ")) << needle << ": " << check_error(client());
  }
  test::Ed25519Key other;
  serve(signed_text(manifest(), other));
  EXPECT_EQ(check_error(client()), "更新清单校验失败: update manifest signature verification failed");
}

TEST_F(UpdateClientTest, PlatformEntriesAndVersionsAreChecked) {
  // Each entry replaces the Linux one and is then signed by publish(), so the signature holds and
  // the check of the entry's form is reached. The expected texts name linux-x86_64 because no
  // platform key is passed.
  struct Case {
    Json entry;
    std::string expected;
  } cases[] = {
      {Json("x"), "更新清单中的 linux-x86_64 安装包条目格式不正确"},
      {{{"url", 5}, {"size", 1}, {"sha256", std::string(64, 'a')}}, "更新清单中的 linux-x86_64 安装包 URL 无效"},
      {{{"url", "/a"}, {"size", true}, {"sha256", std::string(64, 'a')}}, "更新清单中的 linux-x86_64 安装包大小无效"},
      {{{"url", "/a"}, {"size", 0}, {"sha256", std::string(64, 'a')}}, "更新清单中的 linux-x86_64 安装包大小无效"},
      {{{"url", "/a"}, {"size", -5}, {"sha256", std::string(64, 'a')}}, "更新清单中的 linux-x86_64 安装包大小无效"},
      {{{"url", "/a"}, {"size", "100"}, {"sha256", std::string(64, 'a')}}, "更新清单中的 linux-x86_64 安装包大小无效"},
      {{{"url", "/a"}, {"size", 1}, {"sha256", std::string(63, 'a')}}, "更新清单中的 linux-x86_64 SHA-256 无效"},
      {{{"url", "/a"}, {"size", 1}, {"sha256", std::string(63, 'a') + "g"}}, "更新清单中的 linux-x86_64 SHA-256 无效"},
      {{{"url", "file:///a"}, {"size", 1}, {"sha256", std::string(64, 'a')}}, "更新安装包 URL只允许 http(s) URL"},
  };
  for (const auto& c : cases) {
    Json m = manifest();
    m["platforms"]["linux-x86_64"] = c.entry;
    publish(m);
    EXPECT_EQ(check_error(client()), c.expected) << c.entry;
  }
  Json others = manifest();
  // The macOS entry stays, so the platform list is not empty. The check then succeeds and reports
  // a new version with no asset.
  others["platforms"].erase("linux-x86_64");
  publish(others);
  const UpdateInfo info = client().check_for_update("1.0.0");
  EXPECT_TRUE(info.available);
  EXPECT_FALSE(info.platform_supported());
  EXPECT_EQ(download_error([&] { client().download_verified_asset(info, out_.path().string()); }),
            "当前平台暂无本版本安装包，无法下载");
  // Same refusal by the other route: download_update runs its own check instead of being given the
  // result.
  EXPECT_EQ(download_error([&] { client().download_update("1.0.0", out_.path().string()); }),
            "当前平台暂无本版本安装包，无法下载");

  publish(manifest("1.2"));
  EXPECT_EQ(check_error(client()), "更新清单中的版本号无效: 1.2");
  Json numeric = manifest();
  numeric["version"] = 1;
  publish(numeric);
  EXPECT_EQ(check_error(client()), "更新清单中的版本号必须是字符串");
  publish(manifest());
  // check_error() cannot be used because it fixes the current version at 1.0.0. The first call
  // asserts that something is thrown and the second reads its message.
  EXPECT_THROW(client().check_for_update("v1.0.0"), UpdateCheckError);
  try {
    client().check_for_update("v1.0.0");
  } catch (const UpdateCheckError& e) {
    EXPECT_EQ(e.message(), "当前应用版本号无效: v1.0.0");
  }
}

TEST_F(UpdateClientTest, DownloadRefusalsLeaveNothingBehind) {
  publish(manifest());
  // The check is done once. After that only the package route changes, so each refusal below
  // belongs to the download.
  const UpdateInfo info = client().check_for_update("1.0.0");
  const fs::path dir = out_.path();
  test::write_file(dir / "pkg.tar.gz", "an older file");
  const std::string size = std::to_string(package_.size());
  const auto attempt = [&](UpdateRoute route) {
    server_->set("/files/pkg.tar.gz", std::move(route));
    return download_error([&] { client().download_verified_asset(info, dir.string()); });
  };

  // One byte too many, without a length that would give it away.
  EXPECT_EQ(attempt({.body = package_ + "x", .no_content_length = true}),
            "安装包超过清单声明的 " + size + " 字节上限，已中止");
  // Same extra byte, different message: here the length header reveals it before the body is read.
  EXPECT_EQ(attempt({.body = package_ + "x"}), "安装包响应超过清单声明的 " + size + " 字节上限");
  EXPECT_EQ(attempt({.body = package_, .content_length = "-1"}), "安装包响应的 Content-Length 无效");
  EXPECT_EQ(attempt({.body = package_, .content_length = "1e3"}), "安装包响应的 Content-Length 无效");
  std::string wrong = package_;
  // One flipped bit keeps the length the same, so the size checks pass and only the digest can
  // tell the files apart.
  wrong[1000] ^= 1;
  EXPECT_EQ(attempt({.body = wrong}), "安装包 SHA-256 校验失败（期望 " + crypto::sha256_hex(package_) + "，实际 " +
                                          crypto::sha256_hex(wrong) + "），已删除下载文件");
  EXPECT_EQ(attempt({.status = 404, .body = ""}), "安装包下载失败: HTTP 404");
  // Checked once after all the attempts: none may leave a partial file, and the older package must
  // keep its content, so a download may take the final name only after it has been verified.
  EXPECT_EQ(entries(dir), std::vector<std::string>{"pkg.tar.gz"});
  EXPECT_EQ(test::read_file(dir / "pkg.tar.gz"), "an older file");

  // A shorter body whose digest matches is accepted: the digest decides.
  UpdateInfo shorter = info;
  // The declared size becomes 300010 while the body stays at 300000 bytes; the size acts as an
  // upper limit, not as an exact length.
  shorter.asset->size += 10;
  server_->set("/files/pkg.tar.gz", {.body = package_});
  EXPECT_EQ(test::read_file(client().download_verified_asset(shorter, dir.string()).path), package_);
}

TEST_F(UpdateClientTest, RedirectsAreFollowedButNeverFromHttpsToHttp) {
  UpdateServer tls({.tls = true});
  DownloadOptions d;
  d.transport.ca_file = tls.ca_file();
  // Plain http may redirect.
  publish(manifest());
  server_->set("/files/pkg.tar.gz", {.status = 302, .headers = {{"Location", "/files/real.tar.gz"}}, .body = ""});
  server_->set("/files/real.tar.gz", {.body = package_});
  EXPECT_EQ(test::read_file(client().download_update("1.0.0", out_.path().string(), d).path), package_);

  Json m = manifest();
  m["platforms"]["linux-x86_64"]["url"] = "/pkg.tar.gz";
  tls.set("/manifest.json", {.body = signed_text(m, key_)});
  // The target is the real package on the plain server, so its size and digest would pass and the
  // change of scheme is the only ground for refusal.
  tls.set("/pkg.tar.gz", {.status = 302, .headers = {{"Location", server_->url("/files/real.tar.gz")}}, .body = ""});
  UpdateClient c("brevant", key_.public_pem(), tls.url("/manifest.json"));
  // The folder is not created here; entries() treats a missing one as empty.
  const fs::path dir = out_ / "tls";
  const std::string error = download_error([&] { c.download_update("1.0.0", dir.string(), d); });
  EXPECT_TRUE(error.starts_with("安装包下载失败: ")) << error;
  EXPECT_TRUE(entries(dir).empty());
  const auto seen = server_->requests();
  // A second request would mean that the client had contacted the http address before refusing it.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/files/real.tar.gz"), 1);  // the plain download above only
}

TEST_F(UpdateClientTest, CallbackAndStopEndTheDownloadAndRemoveTheFile) {
  // 4 MiB, so that progress is reported at least three times. It must be replaced before
  // publish(), which takes size and digest from it.
  package_ = package_bytes(4 << 20);
  publish(manifest());
  server_->set("/files/pkg.tar.gz", {.body = package_});
  const UpdateInfo info = client().check_for_update("1.0.0");
  // A type of the test's own, to show that an exception from the callback reaches the caller
  // unchanged and not wrapped in a download error.
  struct Stop {};
  int calls = 0;
  DownloadOptions d;
  d.on_progress = [&](std::int64_t, std::int64_t) {
    if (++calls == 3) throw Stop{};
  };
  EXPECT_THROW(client().download_verified_asset(info, out_.path().string(), d), Stop);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(entries(out_.path()).empty());

  // A stop request while the server holds the rest back ends the network wait.
  server_->set("/files/pkg.tar.gz", {.body = package_, .hold_after = 65536});
  std::stop_source stop;
  DownloadOptions held;
  held.stop = stop.get_token();
  // Atomic because the progress callback sets it while the stopper thread polls it.
  std::atomic<bool> started{false};
  held.on_progress = [&](std::int64_t, std::int64_t) { started = true; };
  // Waits for the first progress report, so the stop arrives in the middle of a transfer and not
  // before it has begun.
  std::jthread stopper([&] {
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  EXPECT_THROW(client().download_verified_asset(info, out_.path().string(), held), CancelledError);
  EXPECT_TRUE(entries(out_.path()).empty());
  // Released only after the checks, so the wait cannot have ended because the remaining bytes
  // arrived.
  server_->release();
}

TEST_F(UpdateClientTest, FileNameFallsBackToProductAndVersion) {
  UpdateInfo info;
  info.latest_version = "1.3.0";
  const UpdateClient c = client();
  // The name is the last path segment without the query. An empty segment, "." or ".." cannot name
  // a file, so product and version are used instead. "%2F" stays encoded, since decoding it would
  // bring a slash into the name.
  for (const auto& [url, name] : std::vector<std::pair<std::string, std::string>>{
           {"http://h.test/a/b.pkg?x=1", "b.pkg"},
           {"http://h.test/a/", "brevant-1.3.0"},
           {"http://h.test/a/..", "brevant-1.3.0"},
           {"http://h.test/a/.", "brevant-1.3.0"},
           {"http://h.test", "brevant-1.3.0"},
           {"http://h.test/a%2Fb", "a%2Fb"}}) {
    info.asset = UpdateAsset{"linux-x86_64", url, 1, std::string(64, 'a')};
    EXPECT_EQ(c.package_file_name(info), name) << url;
  }
}

}  // namespace
}  // namespace brevant::vallor_sdk
