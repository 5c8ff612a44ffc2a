#pragma once
// The query domain's shared pieces: its one error type (which alone below the
// HTTP layer carries a status and a stable code), the host every list
// operation reads from, and the identifiers of the built-in groups.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "utils/time.h"

namespace brevant::config {
struct Settings;
}

namespace brevant::storage {

class ArchiveDatabase;

inline constexpr std::string_view UNREAD_GROUP_ID = "unread";
inline constexpr std::string_view STARRED_GROUP_ID = "starred";
inline constexpr std::string_view TRANSIENT_MAILBOX_ROLES[] = {"drafts", "trash", "junk"};

inline constexpr std::string_view kCursorInvalidCode = "pagination.cursorInvalid";
inline constexpr std::string_view kCursorInvalidMessage = "无效分页游标";

// A refused list request. The HTTP layer answers with `status_code()` and
// {"code", "message", "params"}; the params keys are camel case.
class MailQueryError : public ValueError {
 public:
  using Params = std::vector<std::pair<std::string, std::string>>;
  MailQueryError(int status_code, std::string code, std::string message, Params params = {})
      : ValueError(std::move(message)), status_code_(status_code), code_(std::move(code)), params_(std::move(params)) {}
  const char* type_name() const noexcept override { return "MailQueryError"; }

  int status_code() const noexcept { return status_code_; }
  const std::string& code() const noexcept { return code_; }
  const Params& params() const noexcept { return params_; }

 private:
  int status_code_;
  std::string code_;
  Params params_;
};

// 400 pagination.cursorInvalid "无效分页游标".
[[noreturn]] void throw_cursor_invalid();

// What list operations read: the archive, the settings (for the mail-group
// file) and the clock that "within the last N days" groups are bound to. The
// archive runtime hands one out; tests build their own.
struct MailQueryHost {
  ArchiveDatabase& database;
  const config::Settings& settings;
  const Clock* clock = nullptr;  // nullptr: the system clock
};

}  // namespace brevant::storage
