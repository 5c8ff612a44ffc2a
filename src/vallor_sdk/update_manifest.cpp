/*
 * Checks a signed update manifest and works out the version numbers and package addresses it leads
 * to. For a manifest, control runs from verify_manifest_value through the field checks and the
 * Base64 decoder to canonical_bytes, whose output UpdatePublicKey::verify tests against the
 * signature. Addresses take another path: split_url cuts them up, resolve_reference combines them,
 * join_url writes them back, and safe_http_url judges the finished text. The functions share no
 * mutable state, so the order is up to the caller; nothing in the address or version functions
 * checks that a manifest was verified first.
 */
#include "vallor_sdk/update_manifest.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "utils/json.h"
#include "utils/unicode.h"

namespace brevant::vallor_sdk {
namespace {

std::string_view manifest_trim(std::string_view s) { return unicode::ascii_trim(s); }

[[noreturn]] void malformed() { throw CertificateError("update manifest signature is malformed"); }

// Only integers, and only UTF-8 text: the signed form of anything else is
// not fixed. Depth is bounded by the manifest parser.
void check_signable(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!unicode::is_valid_utf8(it.key())) malformed();
        check_signable(it.value());
      }
      return;
    case Json::value_t::array:
      for (const auto& item : value) check_signable(item);
      return;
    case Json::value_t::string:
      if (!unicode::is_valid_utf8(value.get_ref<const std::string&>())) malformed();
      return;
    case Json::value_t::boolean:
    case Json::value_t::null:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return;
    default: malformed();  // fractional numbers, binary, discarded
  }
}

// ---- URL parts (RFC 3986 appendix B) ----

struct UrlParts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

UrlParts split_url(std::string_view s) {
  UrlParts p;
  const auto colon = s.find(':');
  // The colon must come before any '/', '?' or '#', so "pkg/a:b.zip" stays a path. With none of
  // these present find_first_of gives npos, the largest value, and the test still holds.
  if (colon != std::string_view::npos && colon < s.find_first_of("/?#") && is_scheme(s.substr(0, colon))) {
    p.scheme = std::string(s.substr(0, colon));
    s.remove_prefix(colon + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const auto end = s.find_first_of("/?#");
    p.authority = std::string(s.substr(0, end));
    s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
  }
  // The fragment is cut before the query because a '?' after '#' belongs to the fragment: "p#a?b"
  // has the fragment "a?b" and no query.
  if (const auto hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (const auto q = s.find('?'); q != std::string_view::npos) {
    p.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  p.path = std::string(s);
  return p;
}

// Puts back exactly the delimiters split_url removed, and none for a part that is nullopt.
std::string join_url(const UrlParts& p) {
  std::string out;
  if (p.scheme) out += *p.scheme + ":";
  if (p.authority) out += "//" + *p.authority;
  out += p.path;
  if (p.query) out += "?" + *p.query;
  if (p.fragment) out += "#" + *p.fragment;
  return out;
}

struct Authority {
  bool has_userinfo = false;
  std::string host;
};

// nullopt: malformed (an unbalanced IPv6 bracket, a port that is not 0..65535).
std::optional<Authority> parse_authority(std::string_view a) {
  Authority out;
  // The last '@' ends the user information, so "a@b@host" yields "host". The flag is set even when
  // nothing stands before the '@'.
  if (const auto at = a.rfind('@'); at != std::string_view::npos) {
    out.has_userinfo = true;
    a.remove_prefix(at + 1);
  }
  std::string_view port;
  if (a.starts_with('[')) {
    const auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay in the host: "[::1]:8080" has its ']' at index 4, giving the host "[::1]"
    // and the port "8080".
    out.host = std::string(a.substr(0, close + 1));
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
    // "[]" holds no address, so the host becomes empty and safe_http_url refuses it as a missing
    // host.
    if (close == 1) out.host.clear();
  } else {
    if (a.find(']') != std::string_view::npos) return std::nullopt;
    const auto colon = a.find(':');
    out.host = std::string(a.substr(0, colon));
    if (colon != std::string_view::npos) port = a.substr(colon + 1);
  }
  // An empty port, as in "host:", is accepted. Otherwise from_chars must consume the whole text:
  // "80:90" stops at the second colon, "-1" does not parse as unsigned, and 65536 is over the
  // limit.
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  }
  return out;
}

bool well_formed(const UrlParts& p) { return !p.authority || parse_authority(*p.authority).has_value(); }


// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  // Each pass shortens the input, so the loop ends. For "/a/b/../c" the output grows to "/a/b",
  // the input "/../c" becomes "/c" and the output drops back to "/a", and the last pass makes
  // "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Surplus ".." segments find no slash in the output and leave it empty, so a path cannot
      // climb above its root.
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search skips a leading slash, so one pass moves "/a" out of "/a/b" and keeps the next
      // slash for the following pass.
      const auto next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view{} : in.substr(next);
    }
  }
  return out;
}

// RFC 3986 section 5.2.2 (strict: a reference with a scheme is absolute).
UrlParts resolve_reference(const UrlParts& base, const UrlParts& ref) {
  UrlParts t;
  if (ref.scheme) {
    t = ref;
    t.path = remove_dot_segments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  t.fragment = ref.fragment;
  if (ref.authority) {
    t.authority = ref.authority;
    t.path = remove_dot_segments(ref.path);
    t.query = ref.query;
    return t;
  }
  t.authority = base.authority;
  // A reference without a path keeps the base path, and the base query too unless it brings its
  // own: "?y=2" against "/d/m.json?x=1" gives "/d/m.json?y=2".
  if (ref.path.empty()) {
    t.path = base.path;
    t.query = ref.query ? ref.query : base.query;
    return t;
  }
  if (ref.path.starts_with('/')) {
    t.path = remove_dot_segments(ref.path);
  } else if (base.authority && base.path.empty()) {
    t.path = remove_dot_segments("/" + ref.path);
  } else {
    // The reference replaces everything after the last slash of the base path: "/d/m.json" with
    // "p.zip" gives "/d/p.zip".
    const auto slash = base.path.rfind('/');
    const std::string merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
    t.path = remove_dot_segments(merged);
  }
  t.query = ref.query;
  return t;
}

[[noreturn]] void key_error(const char* reason) { throw CertificateError(reason); }

}  // namespace

// The check covers the whole payload, the signature member included, before anything is written
// out. Only a top-level "signature" is dropped; one nested deeper remains part of the signed
// bytes.
std::string canonical_bytes(const Json& payload) {
  check_signable(payload);
  if (!payload.is_object() || !payload.contains("signature")) return json::dump_canonical_utf8(payload);
  // Erasing from a copy leaves the caller's document unchanged.
  Json unsigned_part = payload;
  unsigned_part.erase("signature");
  return json::dump_canonical_utf8(unsigned_part);
}

// An Ed25519 signature is exactly 64 bytes, and a default-constructed key holds no EVP_PKEY; both
// are settled before OpenSSL is called. No digest is named because Ed25519 does its own hashing.
// OpenSSL reports errors as 0 or a negative number, so only 1 counts as success.
bool UpdatePublicKey::verify(std::string_view message, std::string_view signature) const {
  if (!key_ || signature.size() != 64) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_.get())) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

UpdatePublicKey load_public_key_pem(std::string_view text) {
  if (manifest_trim(text).empty()) key_error("update public key is empty");
  if (text.find("PRIVATE KEY") != std::string_view::npos)
    key_error("update public key must not contain private key material");
  std::string pem;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash followed by 'n' is consumed as a pair, hence the extra step of i. A lone
    // backslash, also at the very end, is copied as it is.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      pem += '\n';
      ++i;
    } else {
      pem += text[i];
    }
  }
  if (std::any_of(pem.begin(), pem.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
    key_error("update public key is not a valid PEM public key");
  // The BIO reads from pem's own buffer without copying it, so pem must stay alive and unchanged
  // until the key has been read.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) key_error("update public key is not a valid PEM public key");
  UpdatePublicKey out;
  // Ownership is taken before the type check, so a key of another type is freed when key_error
  // throws.
  out.key_ = std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) key_error("update public key is not an Ed25519 key");
  return out;
}

std::optional<std::string> strict_base64_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' are counted as padding. A third stays in the data, where the alphabet lookup
  // refuses it. Empty text decodes to an empty string, not to nullopt.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view data = text.substr(0, text.size() - padding);
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : data) {
    const auto index = kAlphabet.find(c);
    if (index == std::string_view::npos) return std::nullopt;  // '=' inside, white space, non-ASCII
    // For "TQ==" the values 19 and 16 make acc 1232 with 12 bits; the top 8 give 77, 'M', and the
    // 4 left over are zero. "TR==" makes 1233, whose leftover bits are 1, so it is refused. Older
    // bits may shift out of acc, since no more than 12 are in use at a time.
    acc = (acc << 6) | static_cast<std::uint32_t>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over must be zero, so each byte string has one encoding.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// The cheap checks on fields, product and platforms come first, so those mistakes get their own
// message instead of a failed signature. None of the contents are proven genuine until the last
// line has passed.
void verify_manifest_value(const Json& manifest, const Json& signature, const UpdatePublicKey& key,
                           std::string_view expected_product) {
  if (!manifest.is_object()) throw CertificateError("update manifest is missing fields: ['platforms', 'product', 'released_at', 'version']");
  std::vector<std::string> missing;
  // All absent names are gathered before throwing, so one message shows the full list, such as
  // ['product', 'version'].
  for (const char* name : {"platforms", "product", "released_at", "version"})
    if (!manifest.contains(name)) missing.emplace_back(name);
  if (!missing.empty()) {
    std::string list;
    for (const auto& name : missing) list += (list.empty() ? "'" : ", '") + name + "'";
    throw CertificateError("update manifest is missing fields: [" + list + "]");
  }
  // On a const Json, operator[] cannot insert and requires the key to exist; the check for missing
  // fields guarantees that here.
  const Json& product = manifest["product"];
  if (!product.is_string() || product.get_ref<const std::string&>() != expected_product)
    throw CertificateError("update manifest is for another product");
  const Json& platforms = manifest["platforms"];
  if (!platforms.is_object() || platforms.empty()) throw CertificateError("update manifest has no platforms");
  if (!signature.is_string()) malformed();
  const auto raw = strict_base64_decode(signature.get_ref<const std::string&>());
  if (!raw) malformed();
  // The manifest may still contain its signature member, because canonical_bytes leaves it out.
  const std::string message = canonical_bytes(manifest);
  if (!key.verify(message, *raw)) throw CertificateError("update manifest signature verification failed");
}

void verify_manifest(const Json& manifest, std::string_view signature_b64, const UpdatePublicKey& key,
                     std::string_view expected_product) {
  verify_manifest_value(manifest, Json(std::string(signature_b64)), key, expected_product);
}

// The tuple's fields are in order of weight, so plain comparison orders versions: 1.2.0-rc.1 is
// (1, 2, 0, 2, 1) and sorts below the release 1.2.0, (1, 2, 0, 3, 0).
Version parse_version(std::string_view text) {
  const auto bad = [] { return ValueError("version must use MAJOR.MINOR.PATCH[-alpha|beta|rc[.N]] format"); };
  std::size_t pos = 0;
  const auto number = [&]() -> std::int64_t {
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    const std::size_t len = pos - start;
    // "0" is accepted and "01" is not. Eighteen digits always fit in 64 bits, which is why the
    // from_chars result needs no check.
    if (len == 0 || (len > 1 && text[start] == '0') || len > 18) throw bad();
    std::int64_t value = 0;
    std::from_chars(text.data() + start, text.data() + pos, value);
    return value;
  };
  const auto expect = [&](char c) {
    if (pos >= text.size() || text[pos] != c) throw bad();
    ++pos;
  };
  const auto major = number();
  expect('.');
  const auto minor = number();
  expect('.');
  const auto patch = number();
  if (pos == text.size()) return {major, minor, patch, 3, 0};
  expect('-');
  int rank = -1;
  // No stage name is a prefix of another, so the order of tries does not matter. "alphabet"
  // matches "alpha" and then fails on the missing dot.
  for (const auto& [name, r] : {std::pair{std::string_view("alpha"), 0}, {"beta", 1}, {"rc", 2}}) {
    if (text.substr(pos).starts_with(name)) {
      rank = r;
      pos += name.size();
      break;
    }
  }
  if (rank < 0) throw bad();
  // The number -1 puts a bare "rc" below "rc.0".
  if (pos == text.size()) return {major, minor, patch, rank, -1};
  expect('.');
  const auto n = number();
  if (pos != text.size()) throw bad();
  return {major, minor, patch, rank, n};
}

// The key is fixed at build time by the platform macro; nothing is asked of the running system.
std::optional<std::string> current_platform_key() {
#if defined(__APPLE__)
  return "macos-arm64";
#elif defined(_WIN32)
  return "windows-x86_64";
#elif defined(__linux__)
  return "linux-x86_64";
#else
  return std::nullopt;
#endif
}

std::string current_system_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return u.sysname;
}

std::string safe_http_url(std::string_view value, std::string_view label) {
  const std::string l(label);
  // The checks run on the trimmed text, and that same text is returned, with the spelling of its
  // scheme and host unchanged.
  const std::string_view url = manifest_trim(value);
  if (url.empty() || std::any_of(url.begin(), url.end(), [](char c) {
        // Without the cast, bytes above 0x7F would be negative where char is signed and would
        // count as control characters.
        return c == '\\' || static_cast<unsigned char>(c) < 0x20;
      }))
    throw UpdateCheckError(l + "不是安全的 http(s) URL");
  const UrlParts parts = split_url(url);
  // A URL with no authority, such as "http:/x", gets an empty Authority and so fails the host
  // check below instead of being called malformed.
  const auto authority = parts.authority ? parse_authority(*parts.authority) : std::optional<Authority>(Authority{});
  if (!authority) throw UpdateCheckError(l + "不是合法 URL");
  const std::string scheme = unicode::ascii_lower(parts.scheme.value_or(""));
  if ((scheme != "http" && scheme != "https") || authority->host.empty())
    throw UpdateCheckError(l + "只允许 http(s) URL");
  if (authority->has_userinfo) throw UpdateCheckError(l + "不能包含用户名或密码");
  if (parts.fragment && !parts.fragment->empty()) throw UpdateCheckError(l + "不能包含片段标识");
  return std::string(url);
}

std::string resolve_asset_url(std::string_view manifest_url, std::string_view asset_url) {
  // Passing safe_http_url guarantees a scheme and a host in base, which the dereference of
  // base.scheme further down relies on.
  const UrlParts base = split_url(safe_http_url(manifest_url, "更新清单地址"));
  const std::string_view trimmed = manifest_trim(asset_url);
  if (trimmed.empty()) throw UpdateCheckError("更新安装包 URL 不能为空");
  const UrlParts ref = split_url(trimmed);
  if (!well_formed(ref)) throw UpdateCheckError("更新安装包 URL 不是合法 URL");
  UrlParts target;
  // The slash test also catches references such as "//cdn/x", which keep only the scheme of the
  // manifest URL.
  if (ref.scheme || trimmed.starts_with('/')) {
    target = resolve_reference(base, ref);
  } else {
    // A bare path is relative to the site root, not to the manifest's folder.
    UrlParts root;
    root.scheme = base.scheme;
    root.authority = base.authority;
    root.path = "/";
    target = resolve_reference(root, ref);
  }
  // The rules apply to the joined result because a reference can bring its own scheme, host or
  // user information.
  const std::string resolved = safe_http_url(join_url(target), "更新安装包 URL");
  if (unicode::ascii_lower(*base.scheme) == "https" && unicode::ascii_lower(split_url(resolved).scheme.value_or("")) != "https")
    throw UpdateCheckError("HTTPS 更新清单不能指向明文 HTTP 安装包");
  return resolved;
}

std::string last_path_segment(std::string_view url) {
  const std::string path = split_url(url).path;
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace brevant::vallor_sdk
