#pragma once
// The one error answer of the service: {"detail": {"code", "message",
// "params"}} with `Cache-Control: no-store`, and the list-shaped 422 body of
// request validation. Route code raises these; the router turns them (and the
// query-domain and replaced-archive errors from below) into answers.
// Includes nlohmann-json: only route modules and api/*.cpp include it.
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.h"
#include "utils/json.h"

namespace brevant::api {

using json::Json;

// The detail object with exactly the keys code, message and params.
Json api_error(std::string code, std::string message, Json params = Json::object());

// An error answer: status, the `detail` value (an api_error object, or a plain
// text for the few routes that answer one), and headers of its own.
class HttpError : public std::exception {
 public:
  HttpError(int status, Json detail, HeaderMap headers = {});
  HttpError(int status, std::string code, std::string message, Json params = Json::object())
      : HttpError(status, api_error(std::move(code), std::move(message), std::move(params))) {}
  const char* what() const noexcept override { return what_.c_str(); }
  int status() const noexcept { return status_; }
  const Json& detail() const noexcept { return detail_; }
  const HeaderMap& headers() const noexcept { return headers_; }

 private:
  int status_;
  Json detail_;
  HeaderMap headers_;
  std::string what_;
};

// 500 "coldArchive.writeFailed" "写入冷归档包失败: {error}" with params
// {reason: error}: a file-system failure (a full disk above all) of the cold
// archive's work.
HttpError cold_write_failure(const std::string& error);
// A full disk, answered the same way wherever it is met (the body spool of the
// server, a route, a service below): cold_write_failure for a cold-archive
// export (which writes a pack), else 500 "storage.diskFull" with `text` (which says
// that the disk is full, and how much was needed where known) as message and
// reason.
HttpError disk_full_error(std::string_view path, const std::string& text);

// One failed field of request validation, as the list body shows it.
struct ValidationIssue {
  std::string type;  // "missing", "int_parsing", "json_invalid", ...
  Json loc;          // ["body", "limit"], ["path", "id"], ["query", "page"]
  std::string msg;
  Json input;        // the value as sent (null when missing)
  Json ctx = nullptr;  // constraint values ({"ge": 1}), omitted when null
};

// 422 {"detail": [ {type, loc, msg, input[, ctx]}, ... ]}.
class ValidationError : public std::exception {
 public:
  explicit ValidationError(std::vector<ValidationIssue> issues) : issues_(std::move(issues)) {}
  const char* what() const noexcept override { return "request validation failed"; }
  const std::vector<ValidationIssue>& issues() const noexcept { return issues_; }
  Json body() const;

 private:
  std::vector<ValidationIssue> issues_;
};

// JSON answers. Keys keep the order the value was built in.
Response json_response(const Json& value, int status = 200);
// The answer for an error escaping a handler: HttpError, ValidationError,
// MailQueryError, ArchiveReplacedError; anything else becomes a logged 500 in
// the same error form: "storage.diskFull" with the error's text for a full
// disk, else "server.internalError".
Response error_response(std::exception_ptr error);

}  // namespace brevant::api
