#pragma once
// signatures.yaml: the user's HTML signatures, the global default and the
// per-account defaults. User configuration, read afresh on every use and
// rewritten whole and atomically on every change. Writers hold the runtime's
// write_lock around load, change and save; readers rely on the rename.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "outbound/signature_error.h"
#include "outbound/signature_images.h"
#include "utils/yaml.h"

namespace brevant::config {
struct Settings;
}

namespace brevant::app {

using outbound::SignatureRegistryError;

inline constexpr std::int64_t SIGNATURES_SCHEMA_VERSION = 1;
inline constexpr std::size_t SIGNATURE_HTML_MAX_CHARS = 100000;
inline constexpr std::size_t SIGNATURE_MAX_IMAGES = 16;
inline constexpr std::size_t SIGNATURE_NAME_MAX_CHARS = 100;
inline constexpr std::size_t SIGNATURE_ACCOUNT_MAX_CHARS = 320;

struct SignatureEntry {
  std::string id;
  std::string name;
  std::string html;        // cleaned; images only as src="cid:…"
  std::string plain_text;
  std::vector<outbound::SignatureImage> images;  // first reference order, one per Content-ID
  std::optional<std::string> account;            // lower-cased; none: generic

  // id, name, html, plain_text, images, account (null when none).
  yaml::Value to_document() const;
};

class SignatureSet {
 public:
  SignatureSet() = default;
  SignatureSet(std::vector<SignatureEntry> signatures, std::string default_id,
               std::map<std::string, std::string> account_defaults);

  // None when no regular file is at `path`; SignatureRegistryError for any
  // invalid content.
  static std::optional<SignatureSet> load(const std::filesystem::path& path);

  std::int64_t version() const noexcept { return SIGNATURES_SCHEMA_VERSION; }
  const std::vector<SignatureEntry>& signatures() const noexcept { return signatures_; }
  const std::string& default_id() const noexcept { return default_id_; }
  const std::map<std::string, std::string>& account_defaults() const noexcept { return account_defaults_; }

  const SignatureEntry* find(std::string_view id) const;
  // The account's own default, else a global default that is generic or bound
  // to that address; else "".
  std::string default_for(const std::optional<std::string>& address) const;

  // version, default_signature, account_defaults, signatures.
  yaml::Value to_document() const;

 private:
  std::vector<SignatureEntry> signatures_;
  std::string default_id_;
  std::map<std::string, std::string> account_defaults_;
};

SignatureSet with_default(const SignatureSet& set, std::string id);

// Parent directories created; written beside the target and renamed over it.
void save_signature_set(const std::filesystem::path& path, const SignatureSet& set);

// Trimmed and lower-cased; none for an empty value. SignatureRegistryError
// "签名账户绑定不是合法的邮件地址: {value}" or "签名账户绑定不能超过 320 字".
std::optional<std::string> normalize_signature_account(const std::optional<std::string>& value);

std::filesystem::path signatures_path(const config::Settings& settings);
// "signature-images" beside signatures.yaml.
std::filesystem::path signature_image_root(const config::Settings& settings);

// A fresh id from the name: runs of anything but a-z, 0-9 and U+4E00..U+9FFF
// become "-", "signature" when nothing is left, "-2", "-3"... when taken.
std::string signature_slug(std::string_view name, const std::set<std::string>& existing);
// The same rule with another word for an empty result (shared by the registries).
std::string registry_slug(std::string_view name, std::string_view fallback, const std::set<std::string>& existing);

// The signature frozen into a send: none for no id, a missing or broken
// registry, or an id that no longer exists.
std::optional<outbound::RichSignature> resolve_signature(const config::Settings& settings,
                                                         const std::optional<std::string>& signature_id);

// A signature from editor input, without account binding. Only the edited
// signature's own images (`known_images`) survive as cid: references; others
// must come through the image endpoint. SignatureRegistryError
// "签名名称不能为空", "签名名称不能超过 100 字", "签名 HTML 超过长度限制（100 KB）"
// (before parsing), "单个签名最多 16 张图片".
SignatureEntry build_signature_entry(const std::filesystem::path& image_root, std::string signature_id,
                                     std::string_view name, std::string_view html,
                                     const std::vector<outbound::SignatureImage>& known_images = {});

// The stored HTML with its own images pointing at the image endpoint.
std::string display_signature_html(const SignatureEntry& entry);

}  // namespace brevant::app
