// Feedback from the page, relayed to the maker's feedback service with the
// program version and the platform added. Touches no archive: it works while
// another process holds the archive.
#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "core/config/settings.h"
#include "utils/log.h"
#include "utils/unicode.h"
#include "utils/version.h"
#include "vallor_sdk/vallor_client.h"

namespace brevant::api {
namespace {

#if defined(__APPLE__)
constexpr const char* PLATFORM = "darwin";
#elif defined(_WIN32)
constexpr const char* PLATFORM = "win32";
#else
constexpr const char* PLATFORM = "linux";
#endif

std::string trimmed(const std::optional<std::string>& s) {
  return s ? std::string(unicode::ascii_trim(*s)) : std::string();
}

Response post_feedback(Request& request) {
  Json body = json_body(request);
  Fields fields(body);
  // Lengths as sent, before trimming.
  const std::string message = required_text(fields, "message", 1, 4000);
  const auto contact = bounded_text(fields, "contact", 0, 200);
  const auto locale = bounded_text(fields, "locale", 0, 16);
  fields.finish();

  const std::string url(unicode::ascii_trim(request.app->settings()->feedback_url));
  if (url.empty()) throw HttpError(503, "feedback.serverNotConfigured", "未配置反馈服务（BREVANT_FEEDBACK_URL）");
  Json answer;
  try {
    answer = vallor_sdk::VallorClient(url).feedback(trimmed(message), trimmed(contact), VERSION, PLATFORM,
                                                    trimmed(locale));
  } catch (const vallor_sdk::VallorServiceError& e) {
    int status = e.status_code() >= 400 ? e.status_code() : 502;
    // The service refusing us is not the caller's own login failing.
    if (status == 401 || status == 403) status = 502;
    const std::string code = e.code().empty() || status != e.status_code() ? "feedback.failed" : e.code();
    throw HttpError(status, code, e.what());
  }
  const auto id = answer.find("id");
  Json id_value = id != answer.end() ? *id : Json(nullptr);
  log::get("api.feedback")->info("反馈已提交: id={}", id_value.dump());
  return json_response(Json{{"received", true}, {"id", std::move(id_value)}});
}

}  // namespace

void register_feedback_routes(Router& r) { r.post("/feedback", Access::write, post_feedback); }

}  // namespace brevant::api
