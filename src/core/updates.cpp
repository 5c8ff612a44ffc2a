/*
 * Builds an update client from the given settings for each call and forwards the work to it.
 * Checking and downloading go through checked_client, which throws UpdateCheckError for a blank
 * manifest URL before a client exists. Fetching the package of an earlier check bypasses it and
 * relies on the UpdateInfo handed in.
 */
#include "core/updates.h"

#include "utils/unicode.h"

namespace brevant::core {
namespace {

std::string trim(const std::string& s) { return std::string(unicode::ascii_trim(s)); }

vallor_sdk::UpdateClient checked_client(const config::UpdateConfig& settings) {
  const std::string url = trim(settings.manifest_url);
  if (url.empty()) throw UpdateCheckError("未配置更新清单地址（BREVANT_UPDATE_MANIFEST_URL）");
  std::string key = trim(settings.public_key_pem);
  for (auto at = key.find("\\n"); at != std::string::npos; at = key.find("\\n", at + 1)) key.replace(at, 2, "\n");
  if (key.find("PRIVATE KEY") != std::string::npos)
    throw UpdateCheckError("更新验签公钥不能包含私钥（BREVANT_UPDATE_PUBLIC_KEY_PEM）");
  return vallor_sdk::UpdateClient(MANIFEST_PRODUCT, settings.public_key_pem, url);
}

}  // namespace

// Reports only whether the values are present and does not throw: a URL of spaces with a key set
// gives {false, true}, and a malformed URL still counts as set.
std::pair<bool, bool> update_configuration(const config::UpdateConfig& settings) {
  return {!trim(settings.manifest_url).empty(), !trim(settings.public_key_pem).empty()};
}

UpdateInfo check_for_update(const config::UpdateConfig& settings, const std::string& current_version,
                            const CheckOptions& options) {
  return checked_client(settings).check_for_update(current_version, options);
}

DownloadedUpdate download_update(const config::UpdateConfig& settings, const std::string& output_dir,
                                 const DownloadOptions& options) {
  // VERSION is passed as the current version, so unlike check_for_update the caller cannot choose
  // another one.
  return checked_client(settings).download_update(VERSION, output_dir, options);
}

DownloadedUpdate download_verified_asset(const UpdateInfo& info, const std::string& output_dir,
                                         const DownloadOptions& options) {
  // Skipping checked_client means that clearing the URL after a check does not stop this download.
  return vallor_sdk::UpdateClient(MANIFEST_PRODUCT, "", "").download_verified_asset(info, output_dir, options);
}

void verify_manifest(const vallor_sdk::Json& manifest, const std::string& signature_b64, const UpdatePublicKey& key) {
  vallor_sdk::verify_manifest(manifest, std::string_view(signature_b64), key, MANIFEST_PRODUCT);
}

}  // namespace brevant::core
