#pragma once
// The one implementation of the update check and of the package download.
// Bound to a product word, an update public key and a manifest URL, it fetches
// the signed manifest with a hard size cap, verifies it, picks this platform's
// package and compares versions; on request it streams the package to a
// temporary file beside its destination, hashing while it writes, cut off the
// moment it passes the signed size, and publishes it under its name only when
// the SHA-256 matches. Nothing is installed. No settings are read, no state
// is kept: every call opens and closes its own connection.
//
// Configuration problems (no URL, no key, a bad key) are reported before any
// network traffic. Time-outs bound each network wait (connecting, each pause
// in the data), not a whole download; the manifest fetch also has an overall
// bound of three time-outs.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "vallor_sdk/update_manifest.h"

namespace brevant::vallor_sdk {

// How the client reaches the network.
struct UpdateTransport {
  // A CA bundle trusted in place of the system's (a test's self-signed
  // stand-in); empty: the system's.
  std::filesystem::path ca_file;
};

// Called after every chunk written with the bytes received so far and the
// manifest's size. An exception from it stops the download, cleans up, and
// propagates unchanged (that is how callers cancel).
using ProgressFn = std::function<void(std::int64_t received, std::int64_t total)>;

struct CheckOptions {
  std::optional<std::string> platform_key;  // default: the running system's
  double timeout_seconds = 10;
  std::int64_t max_manifest_bytes = MAX_MANIFEST_BYTES;  // below 1: ValueError
  UpdateTransport transport;
  std::stop_token stop;  // a stop request aborts the transfer with CancelledError
};

struct DownloadOptions {
  std::optional<std::string> platform_key;  // download_update's check
  double timeout_seconds = 60;
  std::int64_t max_manifest_bytes = MAX_MANIFEST_BYTES;
  ProgressFn on_progress;
  UpdateTransport transport;
  std::stop_token stop;
};

struct DownloadedUpdate {
  std::filesystem::path path;
  std::string sha256;  // as computed, lower-case hex
  UpdateInfo info;
};

class UpdateClient {
 public:
  // A product blank after trimming: UpdateCheckError.
  UpdateClient(std::string product, std::string update_key_pem, std::string manifest_url);

  const std::string& product() const noexcept { return product_; }
  // (manifest URL configured, update key configured).
  std::pair<bool, bool> configuration() const;

  // UpdateCheckError with the Chinese message of the failed step.
  UpdateInfo check_for_update(const std::string& current_version, const CheckOptions& options = {}) const;
  // check_for_update with the same time-out, then download_verified_asset,
  // whether or not the release is newer.
  DownloadedUpdate download_update(const std::string& current_version, const std::string& output_dir,
                                   const DownloadOptions& options = {}) const;
  // Exactly the package `info` describes, without fetching the manifest
  // again. A leading "~" in `output_dir` is the home folder; the folder is
  // created. UpdateDownloadError; the caller's own exceptions from
  // on_progress and CancelledError pass unchanged. Leaves either nothing new
  // or a verified file under the destination name.
  DownloadedUpdate download_verified_asset(const UpdateInfo& info, const std::string& output_dir,
                                           const DownloadOptions& options = {}) const;

  // The file name a package is saved under: the URL's last path segment, or
  // "<product>-<version>" when that is empty, "." or "..", or holds a slash
  // or backslash.
  std::string package_file_name(const UpdateInfo& info) const;

 private:
  std::string product_;
  std::string key_pem_;
  std::string manifest_url_;
};

}  // namespace brevant::vallor_sdk
