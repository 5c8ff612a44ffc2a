#pragma once
// The signed update manifest: its records, the exact bytes its Ed25519
// signature covers, the key loader and the verification, the strict version
// grammar, the platform keys and the URL safety rules for the addresses a
// manifest hands out. Pure functions over values in memory, product-neutral:
// the product word and the key are arguments, nothing reads settings.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "utils/error.h"

namespace brevant::vallor_sdk {

using Json = nlohmann::ordered_json;

// A signed document lacks fields or fails verification, or a key cannot be
// loaded. Short English reasons.
class CertificateError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* type_name() const noexcept override { return "CertificateError"; }
};

// An update check failed (configuration, network, manifest form, signature,
// platform, version). Chinese messages.
class UpdateCheckError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* type_name() const noexcept override { return "UpdateCheckError"; }
};

// A package download failed.
class UpdateDownloadError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* type_name() const noexcept override { return "UpdateDownloadError"; }
};

// The default cap on the manifest's decoded body.
inline constexpr std::int64_t MAX_MANIFEST_BYTES = 1048576;

struct UpdateAsset {
  std::string platform_key;
  std::string url;  // resolved, absolute, passed the URL safety rule
  std::int64_t size = 0;  // exact byte count and the download's hard cap
  std::string sha256;     // 64 lower-case hex digits
};

struct UpdateInfo {
  std::string current_version;
  std::string latest_version;
  bool available = false;  // latest orders strictly above current
  std::string notes;       // empty when none
  std::optional<UpdateAsset> asset;  // none: no package for this platform
  std::string manifest_url;
  bool platform_supported() const noexcept { return asset.has_value(); }
};

// An Ed25519 public key (RFC 8410). Copies share the key.
class UpdatePublicKey {
 public:
  // Pure Ed25519 (RFC 8032) over `message`; false for any failure.
  bool verify(std::string_view message, std::string_view signature) const;

 private:
  friend UpdatePublicKey load_public_key_pem(std::string_view text);
  std::shared_ptr<void> key_;  // EVP_PKEY
};

// The signed form of a document: the top-level "signature" dropped, no white
// space, object members by code point at every depth, strings as raw UTF-8
// with only '"', '\' and characters below U+0020 escaped (\n \r \t \b \f, else
// lower-case \u00xx), integers in decimal. Fractional numbers are refused
// (CertificateError "update manifest signature is malformed"), as is text
// that is not UTF-8.
std::string canonical_bytes(const Json& payload);

// Refuses blank text, any text naming "PRIVATE KEY", non-ASCII text, a text
// that is not a SubjectPublicKeyInfo PEM and any key other than Ed25519. The
// two characters backslash-n read as a line break (one-line settings).
UpdatePublicKey load_public_key_pem(std::string_view text);

// Required members, product, platforms, then the signature over the
// canonical bytes; CertificateError on the first failed rule.
void verify_manifest(const Json& manifest, std::string_view signature_b64, const UpdatePublicKey& key,
                     std::string_view expected_product);
// The same with the signature member as it stood in the manifest: anything
// but a string is malformed.
void verify_manifest_value(const Json& manifest, const Json& signature, const UpdatePublicKey& key,
                           std::string_view expected_product);

// Strict standard Base64 (RFC 4648): length a multiple of 4, only the
// alphabet, padding only at the end and unused bits zero. nullopt otherwise.
std::optional<std::string> strict_base64_decode(std::string_view text);

// (major, minor, patch, stage rank, stage number): a release is (…, 3, 0);
// alpha, beta, rc rank 0, 1, 2, with -1 for a stage without ".N".
using Version = std::tuple<std::int64_t, std::int64_t, std::int64_t, int, std::int64_t>;
// MAJOR.MINOR.PATCH[-alpha|beta|rc[.N]], the whole text, no leading zeros;
// ValueError otherwise.
Version parse_version(std::string_view text);

// The platform key of the running system ("linux-x86_64", "macos-arm64",
// "windows-x86_64"), or nullopt; and the system's name as it reports it.
std::optional<std::string> current_platform_key();
std::string current_system_name();

// The trimmed URL when it is a safe absolute http(s) URL: no control
// character or backslash, well-formed with a valid port, a host, no user
// information (not even "http://@host"), no non-empty fragment. Else
// UpdateCheckError whose message begins with `label`.
std::string safe_http_url(std::string_view value, std::string_view label);

// The package URL of a manifest entry: absolute, root-relative and
// scheme-relative references resolve against the manifest URL (RFC 3986
// section 5.2), a bare relative path against its site root; the result must
// pass safe_http_url, and an https manifest never points at plain http.
std::string resolve_asset_url(std::string_view manifest_url, std::string_view asset_url);

// The last segment of a URL's path, literally (no percent decoding).
std::string last_path_segment(std::string_view url);

}  // namespace brevant::vallor_sdk
