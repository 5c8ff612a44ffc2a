// The signed manifest's pure rules: the canonical bytes (vectors written from
// the rules by hand, not by the serialiser under test), verification against
// every flipped byte, the key loader, the version grammar and order, and the
// URL safety and resolution rules.
#include <gtest/gtest.h>

#include "support/update_server.h"
#include "utils/crypto.h"
#include "utils/json.h"
#include "vallor_sdk/update_manifest.h"

namespace brevant::vallor_sdk {
namespace {

// The rules are called directly, with no server, on JSON text that parsed() turns into values.
// Canonical bytes come first, because the signatures in the later tests are made over them. The
// SignedManifest fixture signs one manifest in its constructor, and its tests change copies of it.
// Keeping the old signature tests the signature itself, while signing the changed copy again lets
// a different rule be the one that refuses.
Json parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

TEST(CanonicalBytes, FollowTheWrittenRules) {
  // Members are sorted at each depth and only the outermost signature is dropped. Sorting by UTF-8
  // bytes gives code point order: U+FF61 starts with EF and U+1F600 with F0, while in UTF-16 the
  // second would start with D83D and come first. The largest integer is 2^64-1, which must stay an
  // integer because a double would round it.
  struct Case {
    const char* name;
    std::string manifest;
    std::string expected;
  } cases[] = {
      {"order, no white space, top-level signature only",
       R"({ "b" : 1, "a" : [true, false, null, {"y": 2, "x": 1}], "signature": "x",
            "c": {"z": "q", "signature": "kept"} })",
       R"({"a":[true,false,null,{"x":1,"y":2}],"b":1,"c":{"signature":"kept","z":"q"}})"},
      {"the last duplicate wins", R"({"a": 1, "b": {"k": "first", "k": "second"}, "a": 2})",
       R"({"a":2,"b":{"k":"second"}})"},
      {"escapes", R"({"s": "\"\\\/\n\r\t\b\f\u0001\u001f\u007f\u0020"})",
       "{\"s\":\"\\\"\\\\/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f \"}"},
      {"non-ASCII raw, keys by code point (U+FF61 before U+1F600, unlike UTF-16)",
       R"({"\ud83d\ude00": 3, "\uff61": 4, "é": 1, "z": 2, "notes": "中文\u00e9"})",
       "{\"notes\":\"中文é\",\"z\":2,\"é\":1,\"｡\":4,\"😀\":3}"},
      {"integers", R"({"n": -5, "m": 18446744073709551615, "z": 0})", R"({"m":18446744073709551615,"n":-5,"z":0})"},
      {"empty containers", R"({"a": {}, "b": [], "c": ""})", R"({"a":{},"b":[],"c":""})"},
  };
  // Each text passes through the parser first, so the duplicate case covers both steps: a member
  // given as 1 and then as 2 comes out once, as 2.
  for (const auto& c : cases) EXPECT_EQ(canonical_bytes(parsed(c.manifest)), c.expected) << c.name;
}

TEST(CanonicalBytes, RefuseFractionalNumbers) {
  // The way a number is written decides, not its value: 1.0 and 1e2 are whole and still refused,
  // also when nested in an array or object.
  for (const char* text : {R"({"a": 1.5})", R"({"a": [1.0]})", R"({"a": {"b": 1e2}})"})
    EXPECT_THROW(canonical_bytes(parsed(text)), CertificateError) << text;
}

class SignedManifest : public ::testing::Test {
 protected:
  // The initialiser of key_ reads signer_, which works because members are built in the order of
  // their declaration and signer_ is declared first.
  SignedManifest() : key_(load_public_key_pem(signer_.public_pem())) {
    // The control character in the notes and the nested signature put the escaping rule and the
    // "top level only" rule under the signature as well. There is no signature member here; tests
    // that need one add it to a copy.
    manifest_ = parsed(R"({"product":"brevant","version":"1.2.0","released_at":"2026-01-01",
      "notes":"修复\u0001","platforms":{"linux-x86_64":{"url":"/p.tar","size":100,"sha256":")" +
                       std::string(64, 'a') + R"("}},"extra":[1,{"signature":"nested"}]})");
    signature_ = crypto::base64_encode(signer_.sign(canonical_bytes(manifest_)));
  }
  test::Ed25519Key signer_;
  UpdatePublicKey key_;
  Json manifest_;
  std::string signature_;
};

TEST_F(SignedManifest, VerifiesInAnyMemberOrderAndWhiteSpace) {
  // Verification reports failure by throwing, so returning normally is the whole assertion.
  verify_manifest(manifest_, signature_, key_, "brevant");
  Json reordered = parsed(json::dump_stored(manifest_));
  Json reversed = Json::object();
  for (auto it = reordered.rbegin(); it != reordered.rend(); ++it) reversed[it.key()] = it.value();
  // The document now carries its own signature, as a served manifest does. It still verifies
  // because canonical bytes leave that member out.
  reversed["signature"] = signature_;
  verify_manifest_value(reversed, reversed["signature"], key_, "brevant");
}

TEST_F(SignedManifest, FlippedByteAnywhereIsRefused) {
  Json with_sig = manifest_;
  with_sig["signature"] = signature_;
  const std::string text = with_sig.dump();
  int refused_as_json = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string mutated = text;
    // Flipping the lowest bit changes every byte to a different one. Some results are no longer
    // JSON, such as the opening brace 7B turning into the letter z, 7A.
    mutated[i] = static_cast<char>(mutated[i] ^ 0x01);
    auto doc = json::parse(mutated);
    if (!doc || !doc->is_object()) {
      ++refused_as_json;  // not JSON any more: refused before verification
      continue;
    }
    // A flip inside the name "signature" leaves the document without that member, so the known
    // signature is used instead. It must still fail, because the misnamed member now counts as
    // content.
    const Json sig = doc->contains("signature") ? (*doc)["signature"] : Json(signature_);
    try {
      verify_manifest_value(*doc, sig, key_, "brevant");
      ADD_FAILURE() << "byte " << i << " flipped still verifies: " << mutated;
    } catch (const CertificateError&) {
    }
  }
  // Guards the loop itself: if half or more of the flips were thrown out as JSON, too few would
  // have reached verification.
  EXPECT_LT(refused_as_json, static_cast<int>(text.size()) / 2);

  for (std::size_t i = 0; i < signature_.size(); ++i) {
    std::string sig = signature_;
    // The changed character either falls outside the alphabet or decodes to other bytes; both must
    // end in the same exception type.
    sig[i] = static_cast<char>(sig[i] ^ 0x01);
    EXPECT_THROW(verify_manifest(manifest_, sig, key_, "brevant"), CertificateError) << i;
  }
}

TEST_F(SignedManifest, RulesInOrderWithTheirReasons) {
  // Gives the refusal message, or "verified", so that each case can name the one rule it expects
  // to fire.
  const auto reason = [&](Json m, const std::string& sig) {
    try {
      verify_manifest(m, sig, key_, "brevant");
      return std::string("verified");
    } catch (const CertificateError& e) {
      return e.message();
    }
  };
  Json m = manifest_;
  m.erase("released_at");
  m.erase("version");
  // The copy was not signed again, so its signature is wrong too. Getting this message shows that
  // missing fields are looked for before the signature, and that all of them are listed at once.
  EXPECT_EQ(reason(m, signature_), "update manifest is missing fields: ['released_at', 'version']");
  EXPECT_EQ(reason(manifest_, signature_), "verified");
  test::Ed25519Key other;
  Json foreign = manifest_;
  foreign["product"] = "other";
  // Signed again with the right key, so the product rule is the only one broken.
  EXPECT_EQ(reason(foreign, crypto::base64_encode(signer_.sign(canonical_bytes(foreign)))),
            "update manifest is for another product");
  Json empty = manifest_;
  empty["platforms"] = Json::object();
  EXPECT_EQ(reason(empty, crypto::base64_encode(signer_.sign(canonical_bytes(empty)))),
            "update manifest has no platforms");
  Json changed = manifest_;
  changed["notes"] = "changed";
  EXPECT_EQ(reason(changed, signature_), "update manifest signature verification failed");
  Json added = manifest_;
  // A member the rules do not know is still part of the signed bytes, so adding one breaks the
  // signature.
  added["more"] = 1;
  EXPECT_EQ(reason(added, signature_), "update manifest signature verification failed");
  EXPECT_EQ(reason(manifest_, crypto::base64_encode(other.sign(canonical_bytes(manifest_)))),
            "update manifest signature verification failed");
  // Correct Base64 of 32 bytes, where an Ed25519 signature has 64. The wrong length counts as
  // failed verification, not as a malformed signature.
  EXPECT_EQ(reason(manifest_, crypto::base64_encode(std::string(32, 'x'))), "update manifest signature verification failed");
  // A 64-byte signature encodes to 88 characters ending in two padding signs. The cases add a line
  // break, a leading space, remove one padding sign and add two more; a lenient decoder might
  // accept some of them.
  for (const std::string& bad : {signature_.substr(0, 40) + "\n" + signature_.substr(40), " " + signature_,
                                 signature_.substr(0, signature_.size() - 1), signature_ + "=="})
    EXPECT_EQ(reason(manifest_, bad), "update manifest signature is malformed") << bad;
  // A signature that is not a string must raise the same exception type, not a JSON type error.
  EXPECT_THROW(verify_manifest_value(manifest_, Json(5), key_, "brevant"), CertificateError);
}

TEST(StrictBase64, DecodesOnlyTheOneEncoding) {
  EXPECT_EQ(strict_base64_decode("").value(), "");
  EXPECT_EQ(strict_base64_decode("YWI=").value(), "ab");
  EXPECT_EQ(strict_base64_decode("YQ==").value(), "a");
  EXPECT_EQ(strict_base64_decode("YWJj").value(), "abc");
  // Several of these would decode leniently. In "YR==" the R is 010001, and its last four bits are
  // padding that must be zero, as they are in Q, 010000. "YWJ=" has the same problem with its last
  // two bits. "-_==" uses the URL alphabet.
  for (const char* bad : {"YQ=", "YQ", "Y===", "YR==", "YWJ=", "YW=j", "YW J", "YWI=\n", "-_==", "ëë=="})
    EXPECT_FALSE(strict_base64_decode(bad).has_value()) << bad;
}

TEST(PublicKey, LoadsEd25519OnlyAndNeverPrivateKeys) {
  test::Ed25519Key k;
  const std::string pem = k.public_pem();
  EXPECT_NO_THROW(load_public_key_pem(pem));
  std::string one_line;
  // Turns each line break into a backslash and the letter n, the form a key takes when it is kept
  // on one line; the loader must accept it.
  for (char c : pem) one_line += c == '\n' ? std::string("\\n") : std::string(1, c);
  EXPECT_NO_THROW(load_public_key_pem(one_line));
  const std::string rsa_like =
      "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEEVs/o5+uQbTjL3chynL4wXgUg2R9\n"
      "q9UU8I5mEovUf86QZ7kOBIjJwqnzD1omageEHWwHdBO6B+dFabmdT9POxg==\n-----END PUBLIC KEY-----\n";
  // A private key is refused even when it follows a valid public one, so the loader may not simply
  // pick the block it can use. Blank text and a non-ASCII character inside the block are refused
  // as well.
  for (const std::string& bad : {std::string("  \n"), k.private_pem(), pem + k.private_pem(),
                                 std::string("not a key"), pem.substr(0, 40) + "é" + pem.substr(40), rsa_like})
    EXPECT_THROW(load_public_key_pem(bad), CertificateError) << bad;
}

TEST(Versions, GrammarAndOrder) {
  // The fourth field is the stage: 0 alpha, 1 beta, 2 rc, 3 release. The fifth is the stage's
  // number, with -1 when none is written, so "rc" stays distinct from "rc.0". A release has 3 and
  // 0.
  EXPECT_EQ(parse_version("0.4.0"), (Version{0, 4, 0, 3, 0}));
  EXPECT_EQ(parse_version("1.2.3-alpha"), (Version{1, 2, 3, 0, -1}));
  EXPECT_EQ(parse_version("1.2.3-beta.0"), (Version{1, 2, 3, 1, 0}));
  EXPECT_EQ(parse_version("10.20.30-rc.7"), (Version{10, 20, 30, 2, 7}));
  for (const char* bad : {"1.2", "01.2.3", "v1.2.3", "1.2.3-dev", "1.2.3-rc.01", "1.2.3+build", " 1.2.3",
                          "1.2.3\n", "1.2.3-", "1.2.3-rc.", "1.2.3-rc1", "1.2.3.4", "１.2.3", "1.-2.3", ""})
    EXPECT_THROW(parse_version(bad), ValueError) << bad;
  // Compared field by field, 1.0.0-rc gives (2, -1), 1.0.0-rc.0 gives (2, 0) and 1.0.0 gives (3,
  // 0), in rising order. The last pair would be reversed if the parts were compared as text.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.0", "1.0.0-alpha.1", "1.0.0-beta", "1.0.0-rc",
                             "1.0.0-rc.0",  "1.0.0-rc.1",    "1.0.0",         "1.9.9",      "1.10.0"};
  for (std::size_t i = 1; i < std::size(ascending); ++i)
    EXPECT_LT(parse_version(ascending[i - 1]), parse_version(ascending[i])) << ascending[i];
}

TEST(AssetUrls, ResolveAndRefuse) {
  const std::string m = "https://u.test/updates/p/manifest.json";
  struct Case {
    std::string manifest, asset, expected;  // expected: the URL, or the error message
  } cases[] = {
      {m, "downloads/a.dmg", "https://u.test/downloads/a.dmg"},
      {m, "/x/a.dmg", "https://u.test/x/a.dmg"},
      {m, "//cdn.test/a.dmg", "https://cdn.test/a.dmg"},
      {m, "https://cdn.test/a/../b/./a.dmg?v=1", "https://cdn.test/b/a.dmg?v=1"},
      {m, "  /x/a.dmg  ", "https://u.test/x/a.dmg"},
      {"http://u.test:8080/m.json", "http://other.test/a", "http://other.test/a"},
      {"http://u.test/m.json", "https://other.test/a", "https://other.test/a"},
      {m, "http://cdn.test/a.dmg", "HTTPS 更新清单不能指向明文 HTTP 安装包"},
      {m, "//cdn.test:99999/a", "更新安装包 URL 不是合法 URL"},
      {m, "https://user:pw@cdn.test/a", "更新安装包 URL不能包含用户名或密码"},
      {m, "http://@cdn.test/a", "更新安装包 URL不能包含用户名或密码"},
      {m, "https://cdn.test/a#frag", "更新安装包 URL不能包含片段标识"},
      {m, "https://cdn.test/a#", "https://cdn.test/a#"},
      {m, "file:///etc/passwd", "更新安装包 URL只允许 http(s) URL"},
      {m, "https://[::1/a", "更新安装包 URL 不是合法 URL"},
      {m, "   ", "更新安装包 URL 不能为空"},
      {m, "/a\\b", "更新安装包 URL不是安全的 http(s) URL"},
      {"ftp://u.test/m.json", "/a", "更新清单地址只允许 http(s) URL"},
      {"https://@u.test/m.json", "/a", "更新清单地址不能包含用户名或密码"},
      {"https://u.test:x/m.json", "/a", "更新清单地址不是合法 URL"},
      {"https:///m.json", "/a", "更新清单地址只允许 http(s) URL"},
      {"https://u.test/m\x01.json", "/a", "更新清单地址不是安全的 http(s) URL"},
  };
  for (const auto& c : cases) {
    // URL and error message share one string, so an address that is accepted by mistake appears in
    // the failure output.
    std::string got;
    try {
      got = resolve_asset_url(c.manifest, c.asset);
    } catch (const UpdateCheckError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.expected) << c.manifest << " + " << c.asset;
  }
  EXPECT_EQ(safe_http_url("  HTTPS://u.test/A/../b  ", "x"), "HTTPS://u.test/A/../b");  // trimmed, not normalised
}

}  // namespace
}  // namespace brevant::vallor_sdk
