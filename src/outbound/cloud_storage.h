#pragma once
// Storage for attachments too large for mail: the file goes to storage the
// user owns (a WebDAV collection or an S3-compatible bucket) and the mail
// carries a link. This unit only moves bytes; the routes choose paths, build
// links and keep the ledger.
//
// Guarantees:
//   - Files are streamed in 1 MiB reads with a declared Content-Length: memory
//     stays flat whatever the size, and servers that refuse chunked bodies
//     (S3) accept the upload.
//   - Credentials are read from the environment at every call, passed only to
//     the client, never logged, never part of an error text, and never sent to
//     another host (or scheme, or port) when the storage redirects.
//   - Each call opens its own HTTP client and takes no lock; calls block
//     (run them on a worker thread) and may be cut short through `stop`.
//   - The time-out bounds each network wait (connect, a stalled transfer),
//     not the whole transfer: a large upload may take its time while bytes
//     keep moving.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/config/groups.h"
#include "utils/error.h"
#include "utils/time.h"

namespace brevant::outbound {

// The only error of the entry point: the wrapped client error's message, or a
// credentials message.
BREVANT_ERROR_KIND(CloudStorageError, RuntimeError);

// A client error: its message and, for HTTP answers, the status.
class CloudClientError : public RuntimeError {
 public:
  CloudClientError(std::string message, std::optional<long> status_code)
      : RuntimeError(std::move(message)), status_code_(status_code) {}
  // Absent for transport failures.
  std::optional<long> status_code() const noexcept { return status_code_; }

 private:
  std::optional<long> status_code_;
};

class WebDavError : public CloudClientError {
 public:
  using CloudClientError::CloudClientError;
  const char* type_name() const noexcept override { return "WebDavError"; }
};

class S3Error : public CloudClientError {
 public:
  using CloudClientError::CloudClientError;
  const char* type_name() const noexcept override { return "S3Error"; }
};

inline constexpr std::size_t CLOUD_CHUNK_BYTES = 1048576;

struct TransferOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(1800)};
  // Requested: the transfer ends with CancelledError.
  std::stop_token stop;
  // The request time of S3 signatures; the system clock when null.
  const Clock* clock = nullptr;
};

namespace webdav {

// PUT of the file to {base}/{path} (exactly one "/" between them; the path
// is used as given), with `Overwrite: T` and Basic authentication; missing
// ancestor collections are made first with MKCOL (405: already there). A 401
// with a Digest challenge is answered exactly once more with Digest, the file
// read again from its start. Redirects are followed before the status is
// judged. WebDavError "WebDAV 连接失败: ..." (transport) or "WebDAV 上传失败:
// HTTP {status}" (400 or more).
void put_file(std::string_view base_url, const std::string& username, const std::string& password,
              std::string_view remote_path, const std::filesystem::path& local_file, TransferOptions options = {});

// DELETE of {base}/{path}: false when the server answered 404, true for any
// other success; WebDavError "WebDAV 删除失败: HTTP {status}" for 400 or more.
bool delete_remote(std::string_view base_url, const std::string& username, const std::string& password,
                   std::string_view remote_path,
                   TransferOptions options = {.timeout = std::chrono::seconds(60)});

// "{base without trailing /}/{path without leading /}".
std::string join_url(std::string_view base_url, std::string_view remote_path);

}  // namespace webdav

namespace s3 {

// Every UTF-8 byte outside A-Z a-z 0-9 - . _ ~ / as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// Path style: {endpoint}/{bucket}/{key}; virtual-host style:
// {scheme}://{bucket}.{host[:port]}/{key}, the endpoint's own path dropped.
// ValueError when the endpoint is no http(s) URL with a host.
std::string object_url(std::string_view endpoint, std::string_view bucket, std::string_view key,
                       bool path_style = true);

struct SignedHeaders {
  std::string host;
  std::string amz_date;        // YYYYMMDDTHHMMSSZ
  std::string content_sha256;  // UNSIGNED-PAYLOAD
  std::string authorization;
};

// AWS Signature Version 4 (service s3, unsigned payload) of `method` on
// `url` at `now`, over the host, x-amz-content-sha256 and x-amz-date headers.
SignedHeaders sign_request(std::string_view method, const std::string& url, std::string_view region,
                           std::string_view access_key, std::string_view secret_key, UtcTime now);

// One signed PUT of the whole file; answers the object URL. S3Error
// "S3 连接失败: ..." or "S3 上传失败: HTTP {status}".
std::string put_object(std::string_view endpoint, std::string_view bucket, std::string_view region,
                       const std::string& access_key, const std::string& secret_key, std::string_view key,
                       const std::filesystem::path& local_file, bool path_style = true,
                       TransferOptions options = {});

// One signed DELETE: false on 404; S3Error "S3 删除失败: HTTP {status}".
bool delete_object(std::string_view endpoint, std::string_view bucket, std::string_view region,
                   const std::string& access_key, const std::string& secret_key, std::string_view key,
                   bool path_style = true, TransferOptions options = {.timeout = std::chrono::seconds(60)});

}  // namespace s3

namespace cloud_storage {

// S3: the access-key or secret-key variable unset or empty; WebDAV: the
// user-name or password variable unset or empty.
bool missing_credentials(const config::CloudAttachmentConfig& group);

// Uploads through the group's protocol; CloudStorageError on any failure.
void put_file(const config::CloudAttachmentConfig& group, std::string_view remote_path,
              const std::filesystem::path& local_file, TransferOptions options = {});

// False when the storage answered 404 (already absent); CloudStorageError on
// any failure.
bool delete_file(const config::CloudAttachmentConfig& group, std::string_view remote_path,
                 TransferOptions options = {.timeout = std::chrono::seconds(60)});

// The URL prefix of download links: link_base_url when set, else the S3
// bucket root, else the WebDAV URL (never with a trailing "/").
std::string public_base(const config::CloudAttachmentConfig& group);

}  // namespace cloud_storage

}  // namespace brevant::outbound
