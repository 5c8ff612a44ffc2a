#pragma once
// The archive tools an agent calls: each maps its arguments to routes of the
// local service through a fresh ArchiveApiClient, bounds list sizes and body
// lengths, checks confirmation phrases before anything is sent, and passes
// the service's errors through as its own.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "clients/archive_api_client.h"
#include "mcp_server/stdio_server.h"

namespace brevant::mcp_server {

inline constexpr std::int64_t kListLimitMax = 100;
inline constexpr double kClassifyTimeoutSeconds = 600;
// Most attachment bytes one base64 answer carries: 4 MiB are 5.3 MiB of
// Base64, which keeps the answer line well under its limit. A larger
// attachment is read in ranges of at most this many bytes.
inline constexpr std::int64_t kInlineMaxBytes = 4 * 1024 * 1024;

struct ToolContext {
  std::int64_t body_max_chars = 20000;
  std::int64_t attachment_max_bytes = 33554432;
  std::filesystem::path files_dir;  // default folder of attachment_fetch
  // Builds the client of one call with the given time-out in seconds; a
  // stop request ends its request in flight. It checks the service's
  // identity on every call.
  std::function<clients::ArchiveApiClient(double timeout, std::stop_token stop)> client;
};

// All 18 tools, in catalogue order.
std::vector<Tool> archive_tools(std::shared_ptr<const ToolContext> context);

// Exposed for tests.
// The saved name of an attachment: every run of characters other than
// letters, digits, "_", "." and "-" becomes "_", dot runs one ".", ".", "_"
// and "-" stripped from both ends, "attachment" when nothing is left, then
// at most 120 characters and 200 UTF-8 bytes, cut on a character boundary.
std::string safe_attachment_name(std::string_view name);
// The file name a Content-Disposition value carries, or "".
std::string disposition_filename(std::string_view header);

// Writes `data` as `dir`/`name` through a 0600 temporary beside it renamed
// over the target, so a planted link at the name is replaced, never followed.
std::filesystem::path save_file(const std::filesystem::path& dir, const std::string& name, std::string_view data);

}  // namespace brevant::mcp_server
