/*
 * Exercises the YAML signature registry from file to finished entry. SignatureSet::load gives an
 * empty optional for a missing file, throws SignatureRegistryError for a malformed one and tidies
 * up what it accepts. resolve_signature sits above it and answers both failures with no signature.
 * Saving is checked by loading the file back, and entry building works on images first stored
 * through outbound::store_signature_image.
 */
#include "app/signature_registry.h"

#include <gtest/gtest.h>

#include "core/config/settings.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace brevant::app {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Has the shape of a SHA-256 in hex. No image file of this name is written here, so loading and
// resolving have to work from the registry text alone.
const std::string kDigest(64, 'a');

TEST(SignatureRegistry, LoadsDefaultsAndDropsDanglingOnes) {
  TempDir dir;
  const auto path = dir.path() / "signatures.yaml";
  // A missing file and an empty one differ: the first yields no set, the second a set without
  // signatures.
  EXPECT_FALSE(SignatureSet::load(path).has_value());
  write_file(path, "");
  ASSERT_TRUE(SignatureSet::load(path).has_value());
  EXPECT_TRUE(SignatureSet::load(path)->signatures().empty());

  write_file(path,
             "version: 3\n"
             "default_signature: nobody\n"
             "account_defaults:\n  ' Me@X.test ': work\n  you@x.test: gone\n"
             "signatures:\n"
             "  - id: work\n    name: Work\n    html: '<p>w</p>'\n    account: ME@x.test\n"
             "    images:\n"
             "      - {sha256: " + kDigest + ", file: " + kDigest + ".png, size: 4}\n"
             "      - {sha256: " + kDigest + ", file: " + kDigest + ".png, filename: again.png}\n"
             "  - id: home\n    name: Home\n");
  const auto set = SignatureSet::load(path);
  ASSERT_TRUE(set);
  // The file says 3 but the loaded set reports 1, so version() does not echo the number in the
  // file.
  EXPECT_EQ(set->version(), 1);
  // "nobody" matches no signature id, so the default is cleared and the file still loads.
  EXPECT_EQ(set->default_id(), "");
  EXPECT_EQ(set->account_defaults(), (std::map<std::string, std::string>{{"me@x.test", "work"}}));
  const auto* work = set->find("work");
  ASSERT_TRUE(work);
  EXPECT_EQ(work->account, "me@x.test");
  ASSERT_EQ(work->images.size(), 1u);  // one per Content-ID, the first kept
  // The first image gives neither filename nor type: the name falls back to the stored file name
  // and the type follows from .png. Had the second entry won, this would be again.png.
  EXPECT_EQ(work->images[0].filename, kDigest + ".png");
  EXPECT_EQ(work->images[0].mime_type, "image/png");
  EXPECT_EQ(work->images[0].cid, outbound::signature_cid(kDigest));

  EXPECT_EQ(set->default_for("ME@x.test"), "work");
  // A global default bound to another account is not offered.
  const auto bound_default = with_default(*set, "work");
  EXPECT_EQ(bound_default.default_for("other@x.test"), "");
  EXPECT_EQ(bound_default.default_for(std::nullopt), "");
  EXPECT_EQ(with_default(*set, "home").default_for("other@x.test"), "home");
}

TEST(SignatureRegistry, BrokenFilesAreRefusedWithTheirReason) {
  TempDir dir;
  const auto path = dir.path() / "signatures.yaml";
  // File text paired with the start of the expected message. In the two file-name cases, one name
  // leaves the image directory and the other is well formed but carries a digest different from
  // its sha256; both get the same refusal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"signatures: [unclosed\n", "signatures.yaml 解析失败: "},
      {"- a\n", "signatures.yaml 顶层必须是映射"},
      {"version: 0\n", "不支持的 signatures.yaml 版本: 0"},
      {"version: [1, 2]\n", "不支持的 signatures.yaml 版本: [1, 2]"},
      {"version: {a: 1}\n", "不支持的 signatures.yaml 版本: {a: 1}"},
      {"signatures: {}\n", "signatures.yaml 的 signatures 必须是列表"},
      {"signatures: [x]\n", "每个签名必须是映射"},
      {"signatures: [{id: a}]\n", "签名缺少 id 或 name"},
      {"signatures: [{id: a, name: A}, {id: a, name: B}]\n", "signatures.yaml 存在重复的签名 id"},
      {"signatures: [{id: a, name: A, images: x}]\n", "签名的 images 必须是列表"},
      {"signatures: [{id: a, name: A, images: [x]}]\n", "签名图片必须是映射"},
      {"signatures: [{id: a, name: A, images: [{sha256: " + kDigest + ", file: ../x.png}]}]\n",
       "A: 签名图片文件名不合法: '../x.png'"},
      {"signatures: [{id: a, name: A, images: [{sha256: " + std::string(64, 'b') + ", file: " + kDigest +
           ".png}]}]\n",
       "A: 签名图片文件名不合法: '" + kDigest + ".png'"},
      {"signatures: [{id: a, name: A, account: 'a@b@c'}]\n", "签名账户绑定不是合法的邮件地址: a@b@c"},
  };
  for (const auto& [text, message] : cases) {
    write_file(path, text);
    try {
      SignatureSet::load(path);
      // Reached when load() did not throw. ADD_FAILURE records that and lets the remaining cases
      // run.
      ADD_FAILURE() << "loaded: " << text;
    } catch (const SignatureRegistryError& e) {
      // Compares the beginning only, since the message for unparsable YAML goes on with further
      // detail.
      EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message) << text;
    }
  }
}

TEST(SignatureRegistry, SavedFileKeepsKeyOrderAndAwkwardTextsRoundTrip) {
  TempDir dir;
  // "nested" does not exist yet, so saving has to create the parent directory.
  const auto path = dir.path() / "nested" / "signatures.yaml";
  SignatureEntry entry;
  entry.id = "签名";
  entry.name = "yes";  // would read back as a boolean unquoted
  // Quotes, a colon, a line break and a # can each change how YAML reads a plain value. The plain
  // text "null" below would likewise come back as no value if left unquoted.
  entry.html = "<p>\"007\": 1</p>\n# not a comment";
  entry.plain_text = "null";
  entry.images.push_back({outbound::signature_cid(kDigest), kDigest, kDigest + ".png", "a: b.png", "image/png", 4});
  SignatureSet set({entry}, "签名", {{"me@x.test", "签名"}});
  save_signature_set(path, set);

  const std::string text = files::read_text(path);
  // Offset of the first match, which is why "name:" finds the signature's own name and not the
  // later "filename:".
  const auto at = [&](const char* key) { return text.find(key); };
  EXPECT_LT(at("version:"), at("default_signature:"));
  EXPECT_LT(at("default_signature:"), at("account_defaults:"));
  EXPECT_LT(at("account_defaults:"), at("signatures:"));
  EXPECT_LT(at("id:"), at("name:"));
  EXPECT_LT(at("plain_text:"), at("images:"));
  EXPECT_LT(at("images:"), at("account:"));
  EXPECT_NE(text.find("签名"), std::string::npos);  // written unescaped
  // Saving must leave no temporary file beside the registry.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  const auto back = SignatureSet::load(path);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->signatures().size(), 1u);
  const auto& got = back->signatures()[0];
  EXPECT_EQ(got.name, "yes");
  EXPECT_EQ(got.html, entry.html);
  EXPECT_EQ(got.plain_text, "null");
  EXPECT_EQ(got.images, entry.images);
  // An unset account comes back unset, not as an empty string.
  EXPECT_FALSE(got.account.has_value());
  EXPECT_EQ(back->default_id(), "签名");
}

TEST(SignatureRegistry, SlugsAndAccountBindings) {
  // Letters are lowercased, spaces become a dash and outer dashes go. Chinese characters are kept,
  // and a name with nothing usable becomes "signature".
  EXPECT_EQ(signature_slug("Work Mail", {}), "work-mail");
  EXPECT_EQ(signature_slug("工作 签名", {}), "工作-签名");
  EXPECT_EQ(signature_slug("!!!", {}), "signature");
  EXPECT_EQ(signature_slug("  --Work--  ", {}), "work");
  // A taken slug gets a number starting at 2, raised until it is free: with work and work-2 in use
  // the result is work-3.
  EXPECT_EQ(signature_slug("Work", {"work"}), "work-2");
  EXPECT_EQ(signature_slug("Work", {"work", "work-2"}), "work-3");

  // No value and a blank one both mean "not bound"; neither is an error.
  EXPECT_EQ(normalize_signature_account(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_signature_account("  "), std::nullopt);
  EXPECT_EQ(normalize_signature_account(" Me@X.test "), "me@x.test");
  for (const char* bad : {"me", "@x", "me@", "a@b@c", "a b@x"}) {
    EXPECT_THROW(normalize_signature_account(std::string(bad)), SignatureRegistryError) << bad;
  }
  try {
    // 320 + 2 = 322 characters in an otherwise well-formed address, so the length is what gets it
    // refused.
    normalize_signature_account(std::string(320, 'a') + "@x");
    ADD_FAILURE();
  } catch (const SignatureRegistryError& e) {
    EXPECT_STREQ(e.what(), "签名账户绑定不能超过 320 字");
  }
}

TEST(SignatureRegistry, ResolveIgnoresMissingAndBrokenRegistries) {
  TempDir dir;
  config::Settings settings;
  settings.signature_registry.path = (dir.path() / "signatures.yaml").string();
  // The image directory is derived from the registry path: signature-images beside the YAML file.
  EXPECT_EQ(signature_image_root(settings), dir.path() / "signature-images");
  EXPECT_FALSE(resolve_signature(settings, "work"));
  write_file(dir.path() / "signatures.yaml",
             "signatures:\n  - id: work\n    name: Work\n    html: <p>w</p>\n    plain_text: w\n"
             "    images: [{sha256: " + kDigest + ", file: " + kDigest + ".png}]\n");
  const auto found = resolve_signature(settings, "work");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->html, "<p>w</p>");
  ASSERT_EQ(found->images.size(), 1u);
  EXPECT_EQ(found->images[0].file, kDigest + ".png");
  EXPECT_FALSE(resolve_signature(settings, "deleted"));
  EXPECT_FALSE(resolve_signature(settings, ""));
  write_file(dir.path() / "signatures.yaml", "signatures: [unclosed\n");
  // SignatureSet::load throws on this same text; here the caller just gets no signature.
  EXPECT_FALSE(resolve_signature(settings, "work"));
}

TEST(SignatureRegistry, BuildingAnEntryKeepsOnlyItsOwnImages) {
  TempDir dir;
  const auto store = [&](const std::string& seed) {
    // The seed follows the PNG signature, so different seeds give different content and separately
    // stored images.
    const std::string png = "\x89PNG\r\n\x1a\n" + seed;
    return outbound::store_signature_image(dir.path(), Bytes(png.data(), png.size()), "p.png", "image/png");
  };
  const auto own = store("own");
  const auto other = store("other");
  // "own" is passed in as a known image and referenced by cid. "other" is not passed in and
  // appears twice, by cid and by URL, yet must be listed once.
  const auto entry = build_signature_entry(
      dir.path(), "work", "  Work  ",
      "<p>Hi</p><img src=\"cid:" + own.cid + "\"><img src=\"cid:" + other.cid + "\">"
      "<img src=\"/api/v2/signatures/images/" + other.file + "\">",
      {own});
  EXPECT_EQ(entry.name, "Work");
  // No plain text was supplied; it is derived from the HTML, with the tags and images left out.
  EXPECT_EQ(entry.plain_text, "Hi");
  ASSERT_EQ(entry.images.size(), 2u);
  EXPECT_EQ(entry.images[0].cid, own.cid);
  EXPECT_EQ(entry.images[1].cid, other.cid);  // accepted through its endpoint URL only
  // For display the cid reference is turned into the endpoint URL; the input named this image by
  // cid alone.
  EXPECT_NE(display_signature_html(entry).find("src=\"/api/v2/signatures/images/" + own.file + "\""),
            std::string::npos);

  // The length limit is inclusive: 100000 characters pass here and 100001 are refused below.
  EXPECT_NO_THROW(build_signature_entry(dir.path(), "a", "A", std::string(100000, 'x')));
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> refusals = {
      {{"  ", "<p>x</p>"}, "签名名称不能为空"},
      {{std::string(101, 'n'), "<p>x</p>"}, "签名名称不能超过 100 字"},
      {{"A", std::string(100001, 'x')}, "签名 HTML 超过长度限制（100 KB）"},
  };
  for (const auto& [input, message] : refusals) {
    try {
      build_signature_entry(dir.path(), "a", input.first, input.second);
      ADD_FAILURE() << message;
    } catch (const SignatureRegistryError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  std::string many;
  // Numbered seeds keep the 17 images distinct, one more than the limit of 16.
  for (int i = 0; i < 17; ++i) many += "<img src=\"/api/v2/signatures/images/" + store(std::to_string(i)).file + "\">";
  try {
    build_signature_entry(dir.path(), "a", "A", many);
    ADD_FAILURE();
  } catch (const SignatureRegistryError& e) {
    EXPECT_STREQ(e.what(), "单个签名最多 16 张图片");
  }
}

}  // namespace
}  // namespace brevant::app
