#include "api/errors.h"

#include "storage/errors.h"
#include "storage/mail_query.h"
#include "utils/error.h"
#include "utils/log.h"
#include "utils/unicode.h"

namespace brevant::api {

Json api_error(std::string code, std::string message, Json params) {
  if (!params.is_object()) params = Json::object();
  Json detail = Json::object();
  detail["code"] = std::move(code);
  detail["message"] = std::move(message);
  detail["params"] = std::move(params);
  return detail;
}

HttpError::HttpError(int status, Json detail, HeaderMap headers)
    : status_(status), detail_(std::move(detail)), headers_(std::move(headers)) {
  what_ = std::to_string(status_) + " " + (detail_.is_object() ? detail_.value("code", std::string()) : std::string());
}

namespace {

// An issue's `input` echoes what the client sent; a long value is cut so an
// error answer never grows with the request. Texts keep their first
// characters; a large structure becomes the start of its JSON text.
constexpr std::size_t kInputEchoChars = 256;
constexpr std::size_t kInputEchoBytes = 2048;

Json cut_input(const Json& input) {
  if (input.is_string()) {
    const auto& text = input.get_ref<const std::string&>();
    if (text.size() <= kInputEchoChars) return input;
    std::string cut = unicode::truncate(text, kInputEchoChars);
    return cut.size() < text.size() ? Json(cut + "…") : input;
  }
  if (!input.is_structured()) return input;
  std::string text = json::dump_stored(input);
  if (text.size() <= kInputEchoBytes) return input;
  return Json(unicode::truncate(text, kInputEchoChars) + "…");
}

}  // namespace

Json ValidationError::body() const {
  Json list = Json::array();
  for (const ValidationIssue& issue : issues_) {
    Json item = Json::object();
    item["type"] = issue.type;
    item["loc"] = issue.loc;
    item["msg"] = issue.msg;
    item["input"] = cut_input(issue.input);
    if (!issue.ctx.is_null()) item["ctx"] = issue.ctx;
    list.push_back(std::move(item));
  }
  return Json{{"detail", std::move(list)}};
}

HttpError cold_write_failure(const std::string& error) {
  return HttpError(500, "coldArchive.writeFailed", "写入冷归档包失败: " + error, Json{{"reason", error}});
}

HttpError disk_full_error(std::string_view path, const std::string& text) {
  // An export, which writes a pack, answers as its other write failures; an
  // import writes none and says only that the disk is full.
  if (path.starts_with("/api/v2/cold-archive/export")) {
    return cold_write_failure(text);
  }
  return HttpError(500, "storage.diskFull", text, Json{{"reason", text}});
}

Response json_response(const Json& value, int status) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  // Answers go out as UTF-8; invalid bytes from mail text become U+FFFD
  // instead of failing the answer.
  r.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return r;
}

namespace {

constexpr const char* kInternalErrorMessage = "服务内部错误";

Response internal_error(const char* code, std::string message, Json params = Json::object()) {
  Response r = json_response(Json{{"detail", api_error(code, std::move(message), std::move(params))}}, 500);
  r.set_header("Cache-Control", "no-store");
  return r;
}

}  // namespace

Response error_response(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    Response r = json_response(Json{{"detail", e.detail()}}, e.status());
    for (const auto& [name, value] : e.headers()) r.add_header(name, value);
    r.set_header("Cache-Control", "no-store");
    return r;
  } catch (const ValidationError& e) {
    return json_response(e.body(), 422);
  } catch (const storage::MailQueryError& e) {
    Json params = Json::object();
    for (const auto& [key, value] : e.params()) params[key] = value;
    return json_response(Json{{"detail", api_error(e.code(), e.message(), std::move(params))}}, e.status_code());
  } catch (const storage::ArchiveReplacedError& e) {
    Response r = json_response(Json{{"detail", api_error("archive.replaced", e.message())}}, 409);
    r.set_header("Cache-Control", "no-store");
    return r;
  } catch (const CancelledError&) {
    log::get("api")->warn("request cancelled");
    return json_response(Json{{"detail", "Internal Server Error"}}, 500);
  } catch (const DiskFullError& e) {
    // A route without a code of its own for it: the answer still says what
    // happened, in the one error form.
    log::get("api")->error("disk full in a route: {}", e.what());
    return error_response(std::make_exception_ptr(disk_full_error("", e.message())));
  } catch (const std::exception& e) {
    log::get("api")->error("unhandled error in a route: {}", e.what());
    return internal_error("server.internalError", kInternalErrorMessage);
  } catch (...) {
    log::get("api")->error("unhandled non-standard error in a route");
    return internal_error("server.internalError", kInternalErrorMessage);
  }
}

}  // namespace brevant::api
