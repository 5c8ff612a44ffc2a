#pragma once
// The program's only entry to updates: the update client bound to this
// product, to the settings group `update` and to the running version. Every
// call takes the settings as they are now, so a manifest URL or key saved and
// reloaded at run time counts at the next check. No state of its own: a new
// client per call.
#include <string>
#include <utility>

#include "core/config/groups.h"
#include "utils/version.h"
#include "vallor_sdk/update_client.h"
#include "vallor_sdk/update_manifest.h"

namespace brevant::core {

using vallor_sdk::CertificateError;
using vallor_sdk::CheckOptions;
using vallor_sdk::DownloadedUpdate;
using vallor_sdk::DownloadOptions;
using vallor_sdk::MAX_MANIFEST_BYTES;
using vallor_sdk::parse_version;
using vallor_sdk::resolve_asset_url;
using vallor_sdk::UpdateAsset;
using vallor_sdk::UpdateCheckError;
using vallor_sdk::UpdateDownloadError;
using vallor_sdk::UpdateInfo;
using vallor_sdk::UpdatePublicKey;

// The manifest's `product` and the stem of the fallback package name.
inline constexpr const char* MANIFEST_PRODUCT = "brevant";

// (manifest URL set, public key set), each not blank after trimming.
std::pair<bool, bool> update_configuration(const config::UpdateConfig& settings);

// Refuses, before any traffic, a blank manifest URL ("未配置更新清单地址（
// BREVANT_UPDATE_MANIFEST_URL）") and a key setting holding private-key
// material, also in its one-line form; the client's errors pass unchanged.
UpdateInfo check_for_update(const config::UpdateConfig& settings, const std::string& current_version = VERSION,
                            const CheckOptions& options = {});
// Checks against the running version, then downloads this platform's package.
DownloadedUpdate download_update(const config::UpdateConfig& settings, const std::string& output_dir,
                                 const DownloadOptions& options = {});
// The package of an earlier check; needs neither the URL nor the key.
DownloadedUpdate download_verified_asset(const UpdateInfo& info, const std::string& output_dir,
                                         const DownloadOptions& options = {});

// The manifest verification with the product fixed to MANIFEST_PRODUCT.
void verify_manifest(const vallor_sdk::Json& manifest, const std::string& signature_b64, const UpdatePublicKey& key);

}  // namespace brevant::core
