#pragma once
// Saving a message's attachments into one folder: safe and unique file names,
// the loopback-only rule for the URLs, the session cookie for the shell's own
// service, and the streamed copy with progress. No window toolkit involved.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

namespace brevant::desktop {

inline constexpr std::size_t CHUNK_SIZE = 262144;
inline constexpr std::uint64_t PROGRESS_MIN_BYTES = 1048576;
inline constexpr std::chrono::milliseconds PROGRESS_MIN_INTERVAL{250};
inline constexpr std::chrono::seconds FETCH_TIMEOUT{60};

using json::Json;

// One file-name component: the part after the last slash or backslash,
// control characters removed, trimmed, trailing dots and spaces dropped;
// `fallback` when nothing (or "." / "..") is left.
std::string sanitize_filename(std::string_view raw, std::string_view fallback);

// A destination file created exclusively, never through a symbolic link.
struct Destination {
  std::filesystem::path path;
  int fd = -1;
};

// Creates "name", else "stem 2.ext", "stem 3.ext", ... in `directory`: the
// first candidate whose case-folded name is not in `reserved` and that can be
// created with O_CREAT|O_EXCL|O_NOFOLLOW (an entry of that name appearing at
// any moment, a planted link included, only moves on to the next counter).
// Records the name in `reserved`. Other creation errors are OSError.
Destination unique_destination(const std::filesystem::path& directory, const std::string& filename,
                               std::set<std::string>& reserved);

// http or https on "::1", "127.0.0.1" or "localhost" only.
bool is_loopback_url(std::string_view url);

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
};

// "name=value; ..." of the cookies that match the host and path, in order.
std::string cookie_header_for(const std::vector<Cookie>& cookies, std::string_view host,
                              std::string_view request_path = "/");

// An answer with an error status.
class HttpStatusError : public Error {
 public:
  explicit HttpStatusError(int status) : Error("HTTP " + std::to_string(status)), status_(status) {}
  int status() const noexcept { return status_; }
  const char* type_name() const noexcept override { return "HttpStatusError"; }

 private:
  int status_;
};

// What a fetch streams into: the total once the headers are in (nullopt when
// the answer carries no plain Content-Length), then each chunk of the body.
struct DownloadSink {
  std::function<void(std::optional<std::uint64_t> total)> on_start;
  std::function<void(std::string_view chunk)> on_data;
};
// Fetches `url` into the sink; a failure (error status: HttpStatusError)
// is thrown.
using Fetch = std::function<void(const std::string& url, DownloadSink& sink)>;

// GET over libcurl in chunks of at most CHUNK_SIZE, redirects never followed.
// The Cookie header goes only to a URL of exactly the scheme, host and port
// of `service_base_url` (the shell's own service); URLs that are not
// loopback are refused.
Fetch service_fetch(std::string service_base_url, std::vector<Cookie> cookies,
                    std::chrono::milliseconds timeout = FETCH_TIMEOUT);

struct SaveItem {
  Json id;  // null: the item's position
  std::string url;
  std::string filename;
};

// Saves the items one after another; a failed item leaves no file and the
// batch goes on. Events (progress and per item) go to `on_event`; returns
// {"written": [...], "failed": [...]}.
Json save_attachments(const std::filesystem::path& directory, const std::vector<SaveItem>& items,
                      const Fetch& fetch, const std::function<void(const Json&)>& on_event,
                      const Json& request_id);

// "HTTP <status>" for an error status, else the message (or the kind).
std::string error_text(const std::exception& error);

}  // namespace brevant::desktop
