/*
 * Checks a signed update manifest and downloads the package it names, both through one curl-based
 * GET helper. A Fetch describes the request and carries the callbacks; perform runs it with a
 * FetchState that the curl callbacks share, and they park exceptions there because C++ exceptions
 * must not unwind through curl. The manifest is held in memory under a byte cap and read for
 * platform, version and notes after its signature is verified. The package is streamed into a
 * temporary file while being hashed, and takes its final name once the digest matches. Inner
 * failures are turned into UpdateCheckError or UpdateDownloadError, while cancellation and
 * exceptions from the progress callback pass through unchanged.
 */
#include "vallor_sdk/update_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>

#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/unicode.h"
#include "utils/version.h"

namespace brevant::vallor_sdk {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxJsonDepth = 64;

// A connection, protocol, time-out or status failure, with curl's description.
class TransportError : public ConnectionError {
 public:
  using ConnectionError::ConnectionError;
};

std::string trim(std::string_view s) { return std::string(unicode::ascii_trim(s)); }

// Concurrent first calls wait here until one of them has finished the process-wide setup, so no
// easy handle is created by perform before it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A declared Content-Length: nullopt when it is not a whole number; a value
// too large for 64 bits saturates (it is above any cap).
std::optional<std::int64_t> parse_content_length(std::string_view text, bool* negative) {
  std::string t = trim(text);
  *negative = false;
  // The view points into t, the trimmed copy, which must stay alive until the digits have been
  // read.
  std::string_view digits = t;
  // The sign is reported through the flag as soon as it is seen, so a lone "-" sets the flag and
  // still returns nullopt.
  if (digits.starts_with('-')) {
    *negative = true;
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    // Tests before multiplying, so the sum cannot overflow. With value at 922337203685477580, a
    // next digit 7 still fits and gives exactly INT64_MAX, while a next digit 8 lowers the bound
    // to 922337203685477579 and saturates.
    if (value > (INT64_MAX - (c - '0')) / 10) return INT64_MAX;
    value = value * 10 + (c - '0');
  }
  return *negative ? -value : value;
}

// Parameters of one GET. The transport is borrowed and must outlive perform; on_chunk has to be
// set because on_body calls it without a check, whereas on_headers may stay empty.
struct Fetch {
  std::string url;
  bool follow_redirects = false;
  const char* redirect_protocols = "http,https";
  double timeout_seconds = 10;
  double total_timeout_seconds = 0;  // 0: none
  const UpdateTransport* transport = nullptr;
  std::stop_token stop;
  // The final answer's Content-Length (nullopt: absent), before any body byte.
  std::function<void(const std::optional<std::string>&)> on_headers;
  std::function<void(std::string_view)> on_chunk;
};

// Lives on perform's stack for one transfer and is handed to the three curl callbacks as their
// user pointer. The status, location and length fields describe the answer head read most
// recently.
struct FetchState {
  const Fetch* fetch = nullptr;
  long status = 0;
  bool has_location = false;
  std::optional<std::string> content_length;
  std::exception_ptr error;  // raised inside a callback, rethrown after the transfer
};

// Called by curl once per header line, status lines and the closing blank line included. Returning
// a count other than the line's size makes curl abort the transfer, which is how a stored
// exception stops it.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& st = *static_cast<FetchState*>(user);
  const std::string_view line(data, size * n);
  try {
    // One transfer can deliver several heads, such as a 100 or a redirect before the final answer,
    // so a new status line clears what the previous head left. Otherwise a 302's Content-Length
    // could be taken for that of the 200 that follows.
    if (line.starts_with("HTTP/")) {
      st.status = 0;
      st.has_location = false;
      st.content_length.reset();
      const auto space = line.find(' ');
      // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives 200. Without a
      // space the status stays 0, which later counts as a failure.
      if (space != std::string_view::npos) st.status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
      return line.size();
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      // Header names are case-insensitive, and HTTP/2 sends them in lower case, so they are
      // compared in lower case.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name == "content-length") st.content_length = trim(line.substr(colon + 1));
      if (name == "location") st.has_location = true;
      return line.size();
    }
    if (trim(line).empty()) {  // the end of one answer's head
      // An interim 1xx head is followed by another one, so it must not trigger the status check or
      // on_headers.
      if (st.status / 100 == 1) return line.size();
      // A redirect that curl is about to follow is passed over as well. With following switched
      // off, or without a Location, the same 3xx falls through and becomes an "HTTP 3xx" failure.
      if (st.fetch->follow_redirects && st.status / 100 == 3 && st.has_location) return line.size();
      // Thrown at the end of the head, so the body of an error page does not reach on_chunk.
      if (st.status / 100 != 2) throw TransportError("HTTP " + std::to_string(st.status));
      if (st.fetch->on_headers) st.fetch->on_headers(st.content_length);
    }
    return line.size();
  } catch (...) {
    st.error = std::current_exception();
    return 0;
  }
}

// Same contract as on_header: a return value that differs from the byte count aborts the transfer,
// and perform rethrows the stored exception.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& st = *static_cast<FetchState*>(user);
  try {
    st.fetch->on_chunk(std::string_view(data, size * n));
    return size * n;
  } catch (...) {
    st.error = std::current_exception();
    return 0;
  }
}

// curl calls this regularly, also while no data arrives, so a stop request is noticed during a
// stalled connection too. A nonzero return aborts the transfer.
int on_xfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& st = *static_cast<FetchState*>(user);
  if (st.fetch->stop.stop_requested()) {
    st.error = std::make_exception_ptr(CancelledError());
    return 1;
  }
  return 0;
}

// One GET. Throws TransportError, or what a callback raised.
void perform(const Fetch& fetch) {
  global_init();
  // The handle is released on every way out, including the rethrow of a callback's exception.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) throw TransportError("curl_easy_init failed");
  CURL* h = easy.get();
  FetchState st;
  st.fetch = &fetch;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Kept at 1 ms or more, because curl reads 0 as its own default connect time-out.
  const long timeout_ms = static_cast<long>(std::max(1.0, fetch.timeout_seconds * 1000));
  curl_easy_setopt(h, CURLOPT_URL, fetch.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_USERAGENT, (std::string(PRODUCT_NAME) + "/" + VERSION).c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // decoded bytes are what is counted
  // Without this, a proxy's answer to CONNECT would reach on_header as if it were a head from the
  // server.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Together with the next option this bounds pauses: below 1 byte per second for the given time,
  // the transfer fails. That time is in whole seconds, rounded up and at least 1, so 0.5 becomes 1
  // and 2.3 becomes 3.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(std::max(1.0, fetch.timeout_seconds))));
  if (fetch.total_timeout_seconds > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(fetch.total_timeout_seconds * 1000));
  if (fetch.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, fetch.redirect_protocols);
  }
  if (fetch.transport && !fetch.transport->ca_file.empty())
    curl_easy_setopt(h, CURLOPT_CAINFO, fetch.transport->ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  // Progress reporting is off by default in curl; unless it is switched on, on_xfer is not called
  // and stop requests go unseen.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_xfer);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);
  const CURLcode code = curl_easy_perform(h);
  // Checked before the curl code, which would merely say that a callback aborted the transfer and
  // hide the real cause.
  if (st.error) std::rethrow_exception(st.error);
  // curl refuses a Content-Length that is not a whole number (a negative one
  // included) before the header reaches us: the caller decides what that is.
  if (code == CURLE_WEIRD_SERVER_REPLY && std::string_view(errbuf).starts_with("Invalid Content-Length") &&
      fetch.on_headers)
    fetch.on_headers(std::string("invalid"));
  if (code != CURLE_OK) throw TransportError(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code));
  // A body without head (HTTP/0.9 is refused by curl) never reaches here unchecked.
  if (st.status / 100 != 2) throw TransportError("HTTP " + std::to_string(st.status));
}

// Redirects stay off here, so a 3xx answer to the manifest request is an error. With the default
// time-out of 10 seconds the whole fetch may take 30.
Json fetch_manifest(const std::string& url, const CheckOptions& options) {
  const std::int64_t cap = options.max_manifest_bytes;
  const std::string over_cap = "更新清单响应超过 " + std::to_string(cap) + " 字节上限";
  std::string body;
  Fetch fetch;
  fetch.url = url;
  fetch.timeout_seconds = options.timeout_seconds;
  fetch.total_timeout_seconds = options.timeout_seconds * 3;
  fetch.transport = &options.transport;
  fetch.stop = options.stop;
  // An early refusal that saves reading the body. A missing length is accepted, since the chunk
  // callback enforces the cap on the bytes that really arrive.
  fetch.on_headers = [&](const std::optional<std::string>& length) {
    if (!length) return;
    bool negative = false;
    const auto value = parse_content_length(*length, &negative);
    if (!value || negative) throw UpdateCheckError("更新清单响应的 Content-Length 无效");
    if (*value > cap) throw UpdateCheckError(over_cap);
  };
  fetch.on_chunk = [&](std::string_view chunk) {
    // Tested before appending, so body does not grow past the cap; a body of exactly cap bytes is
    // accepted.
    if (static_cast<std::int64_t>(body.size() + chunk.size()) > cap) throw UpdateCheckError(over_cap);
    body.append(chunk);
  };
  try {
    perform(fetch);
  } catch (const TransportError& e) {
    throw UpdateCheckError("更新清单拉取失败: " + e.message());
  }
  // Nesting is bounded while parsing, so the parser never recurses past it.
  auto parsed = json::parse(body, nullptr, kMaxJsonDepth);
  if (!parsed) throw UpdateCheckError("更新清单不是合法 JSON");
  if (!parsed->is_object()) throw UpdateCheckError("更新清单格式不正确");
  return *parsed;
}

// True for null, false, an empty string, zero and an empty array or object. check_for_update uses
// it to report a signature that is present but blank as missing.
bool false_like(const Json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_number() && v == 0) || ((v.is_array() || v.is_object()) && v.empty());
}

bool is_hex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Builds the asset from one platform entry, or throws with the platform key in the message. The
// size and digest accepted here are what download_verified_asset later enforces.
UpdateAsset read_asset(const Json& entry, const std::string& key, const std::string& manifest_url) {
  if (!entry.is_object()) throw UpdateCheckError("更新清单中的 " + key + " 安装包条目格式不正确");
  const Json* url = entry.contains("url") ? &entry["url"] : nullptr;
  if (!url || !url->is_string()) throw UpdateCheckError("更新清单中的 " + key + " 安装包 URL 无效");
  const Json* size = entry.contains("size") ? &entry["size"] : nullptr;
  const auto bytes = size ? json::strict_int64(*size) : std::nullopt;
  // Zero is refused too: the size serves as the download's byte limit and as the total given to
  // the progress callback.
  if (!bytes || *bytes <= 0)
    throw UpdateCheckError("更新清单中的 " + key + " 安装包大小无效");
  const Json* digest = entry.contains("sha256") ? &entry["sha256"] : nullptr;
  if (!digest || !digest->is_string() || !is_hex64(digest->get<std::string>()))
    throw UpdateCheckError("更新清单中的 " + key + " SHA-256 无效");
  UpdateAsset asset;
  asset.platform_key = key;
  asset.url = resolve_asset_url(manifest_url, url->get<std::string>());
  asset.size = *bytes;
  asset.sha256 = digest->get<std::string>();
  // The manifest may write the digest in either case; it is lowered because the download compares
  // it as text with a computed lower-case digest.
  std::transform(asset.sha256.begin(), asset.sha256.end(), asset.sha256.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return asset;
}

}  // namespace

UpdateClient::UpdateClient(std::string product, std::string update_key_pem, std::string manifest_url)
    : product_(trim(product)), key_pem_(std::move(update_key_pem)), manifest_url_(trim(manifest_url)) {
  // Tested on the trimmed member, so a product made of blanks is refused as well. The name is used
  // later for manifest verification and as the fallback file name.
  if (product_.empty()) throw UpdateCheckError("product must be a non-empty family name");
}

// The key is stored as given and trimmed just for this blank test, so "configured" does not mean
// that it loads; check_for_update finds that out.
std::pair<bool, bool> UpdateClient::configuration() const { return {!manifest_url_.empty(), !trim(key_pem_).empty()}; }

// The order matters: options, URL and key are checked before the request, and the platform,
// version and notes are read after the signature check. Changing it would either cause traffic for
// a broken setup or act on unverified content.
UpdateInfo UpdateClient::check_for_update(const std::string& current_version, const CheckOptions& options) const {
  if (options.max_manifest_bytes < 1) throw ValueError("max manifest bytes must be positive");
  if (manifest_url_.empty()) throw UpdateCheckError("未配置更新清单地址");
  const std::string url = safe_http_url(manifest_url_, "更新清单地址");
  if (trim(key_pem_).empty()) throw UpdateCheckError("未配置更新验签公钥");
  UpdatePublicKey key;
  try {
    key = load_public_key_pem(key_pem_);
  } catch (const CertificateError& e) {
    throw UpdateCheckError("更新验签公钥配置无效: " + e.message());
  }

  const Json manifest = fetch_manifest(url, options);
  const Json signature = manifest.contains("signature") ? manifest["signature"] : Json();
  if (false_like(signature)) throw UpdateCheckError("更新清单缺少签名");
  try {
    verify_manifest_value(manifest, signature, key, product_);
  } catch (const CertificateError& e) {
    throw UpdateCheckError("更新清单校验失败: " + e.message());
  }

  const auto platform = options.platform_key ? options.platform_key : current_platform_key();
  if (!platform) throw UpdateCheckError("当前平台不在支持列表（" + current_system_name() + "）");
  // A manifest without an entry for this platform is not an error here: the asset stays empty and
  // the version is still compared. The download methods are what refuse an empty asset.
  std::optional<UpdateAsset> asset;
  if (const Json& platforms = manifest["platforms"]; platforms.contains(*platform))
    asset = read_asset(platforms[*platform], *platform, url);

  const Json& version = manifest["version"];
  if (!version.is_string()) throw UpdateCheckError("更新清单中的版本号必须是字符串");
  const std::string latest = version.get<std::string>();
  Version latest_parsed, current_parsed;
  try {
    latest_parsed = parse_version(latest);
  } catch (const ValueError&) {
    throw UpdateCheckError("更新清单中的版本号无效: " + latest);
  }
  try {
    current_parsed = parse_version(current_version);
  } catch (const ValueError&) {
    throw UpdateCheckError("当前应用版本号无效: " + current_version);
  }

  UpdateInfo info;
  info.current_version = current_version;
  info.latest_version = latest;
  // Strictly newer, so an equal or older release gives false. The asset is filled in regardless of
  // this result.
  info.available = latest_parsed > current_parsed;
  // Notes are optional: a missing or non-string value leaves the field at its default and does not
  // fail the check.
  if (manifest.contains("notes") && manifest["notes"].is_string()) info.notes = manifest["notes"].get<std::string>();
  info.asset = std::move(asset);
  info.manifest_url = url;
  return info;
}

DownloadedUpdate UpdateClient::download_update(const std::string& current_version, const std::string& output_dir,
                                               const DownloadOptions& options) const {
  // The check runs with the download's own settings, so its time-out is 60 seconds by default, not
  // the 10 of a plain check. The progress callback is not involved until the package itself is
  // fetched.
  CheckOptions check;
  check.platform_key = options.platform_key;
  check.timeout_seconds = options.timeout_seconds;
  check.max_manifest_bytes = options.max_manifest_bytes;
  check.transport = options.transport;
  check.stop = options.stop;
  const UpdateInfo info = check_for_update(current_version, check);
  if (!info.asset) throw UpdateDownloadError("当前平台暂无本版本安装包，无法下载");
  return download_verified_asset(info, output_dir, options);
}

std::string UpdateClient::package_file_name(const UpdateInfo& info) const {
  const std::string name = info.asset ? last_path_segment(info.asset->url) : std::string();
  // The name is joined to the output folder, so a separator or dot name could lead elsewhere. For
  // product "demo" and version "1.2.0" the replacement is "demo-1.2.0".
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
    return product_ + "-" + info.latest_version;
  return name;
}

DownloadedUpdate UpdateClient::download_verified_asset(const UpdateInfo& info, const std::string& output_dir,
                                                       const DownloadOptions& options) const {
  if (!info.asset) throw UpdateDownloadError("当前平台暂无本版本安装包，无法下载");
  const UpdateAsset& asset = *info.asset;
  const std::string limit = std::to_string(asset.size);
  // Optional because the file can be created only inside the try block below, yet the callbacks
  // and the later steps need it as well.
  std::optional<files::TempFile> temp;
  const auto write_failure = [](const std::string& description) {
    return UpdateDownloadError("安装包写入失败: " + description);
  };
  fs::path destination;
  // The folder and the temporary file are set up before the request, so an unwritable destination
  // fails without downloading anything.
  try {
    const fs::path dir = files::expand_user(output_dir);
    destination = dir / package_file_name(info);
    fs::create_directories(dir);
    temp.emplace(files::TempFile::beside(destination, 0644));
  } catch (const fs::filesystem_error& e) {
    throw write_failure(e.code().message() + ": " + e.path1().string());
  } catch (const OSError& e) {
    throw write_failure(e.message());
  }

  crypto::Sha256 hash;
  std::int64_t received = 0;
  Fetch fetch;
  fetch.url = asset.url;
  fetch.follow_redirects = true;
  // An https package is never fetched over a plain connection, not even after a redirect.
  fetch.redirect_protocols = unicode::ascii_lower(asset.url).starts_with("https:") ? "https" : "http,https";
  fetch.timeout_seconds = options.timeout_seconds;
  fetch.transport = &options.transport;
  fetch.stop = options.stop;
  // Refuses early when the declared length exceeds the signed size. A smaller length passes, and a
  // body that ends up short is caught by the digest comparison.
  fetch.on_headers = [&](const std::optional<std::string>& length) {
    if (!length) return;
    bool negative = false;
    const auto value = parse_content_length(*length, &negative);
    if (!value) throw UpdateDownloadError("安装包响应的 Content-Length 无效");
    if (negative || *value > asset.size) throw UpdateDownloadError("安装包响应超过清单声明的 " + limit + " 字节上限");
  };
  fetch.on_chunk = [&](std::string_view chunk) {
    // Counted before the chunk is hashed or written, so the file does not exceed the limit. With a
    // size of 1000 and 900 received, a chunk of 200 makes 1100 and stops the download with none of
    // it written.
    received += static_cast<std::int64_t>(chunk.size());
    if (received > asset.size) throw UpdateDownloadError("安装包超过清单声明的 " + limit + " 字节上限，已中止");
    hash.update(chunk);
    // Converted here because perform passes callback exceptions on as they are, and an OSError
    // would otherwise reach the caller without the write-failure message.
    try {
      temp->write(chunk);
    } catch (const OSError& e) {
      throw write_failure(e.message());
    }
    // Runs after the write, so the reported count covers bytes already handed to the file. An
    // exception from it takes the same route through on_body and perform to the cleanup below.
    if (options.on_progress) options.on_progress(received, asset.size);
  };
  try {
    perform(fetch);
  } catch (const TransportError& e) {
    temp->discard();
    throw UpdateDownloadError("安装包下载失败: " + e.message());
  } catch (...) {
    temp->discard();
    throw;
  }

  const std::string digest = hash.finish_hex();
  // Both sides are lower-case hex, so plain text comparison is enough. This has to come before
  // publishing, as the destination name must not show an unverified package.
  if (digest != asset.sha256) {
    temp->discard();
    throw UpdateDownloadError("安装包 SHA-256 校验失败（期望 " + asset.sha256 + "，实际 " + digest + "），已删除下载文件");
  }
  try {
    // Synced before publishing, so the contents are written out before the final name refers to
    // them. If either step fails, the temporary file is discarded.
    temp->sync();
    temp->publish_replace(destination);
  } catch (const OSError& e) {
    temp->discard();
    throw write_failure(e.message());
  }
  return DownloadedUpdate{destination, digest, info};
}

}  // namespace brevant::vallor_sdk
