/*
 * Sends a small chat completion request and turns the HTTP status into a verdict. Control runs
 * from probe_model_server through post_once, at most twice, into a chain of status tests. Status 0
 * stands throughout for no HTTP answer, and it alone permits the second try. The answer's body
 * matters only for a status without a more specific explanation: detail_of then takes a message
 * from it, after without_key has blanked the key.
 */
#include "core/llm/server_probe.h"

#include <fmt/format.h>

#include "core/llm/internal/http.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/unicode.h"

namespace brevant::llm {

namespace {

using json::Json;

// Only an error's message is read from the answer; the rest is dropped.
constexpr std::size_t kMaxProbeAnswerBytes = 256u << 10;

struct Attempt {
  long status = 0;  // 0: no HTTP answer
  std::string body;
};

// A client that cannot even start counts as no answer.
Attempt post_once(const detail::HttpRequest& request) try {
  detail::HttpPool pool;
  Attempt attempt;
  auto slot = pool.acquire();
  bool over_cap = false;
  {
    detail::Transfer transfer(*slot, request, [&](std::string_view data) {
      if (attempt.body.size() + data.size() > kMaxProbeAnswerBytes) {
        // Returning false stops the transfer, which then counts as failed. The flag tells this
        // chosen stop from a real failure, so a 500 with a huge body is still reported as 500.
        over_cap = true;
        return false;
      }
      attempt.body.append(data);
      return true;
    });
    transfer.drive();
    // A cut-off body still carries its status; any other failure is no answer.
    if (transfer.failure().empty() || over_cap) attempt.status = transfer.status();
  }
  return attempt;
} catch (const Error&) {
  return {};
}

// The search resumes 3 characters on, behind the inserted "***", so a key made of asterisks is not
// found again in its own replacement. With the key "ab", "xabab" becomes "x***ab" and then
// "x******". An empty key would match at every position, hence the early return.
std::string without_key(std::string text, const std::string& key) {
  if (key.empty()) return text;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
    text.replace(at, key.size(), "***");
  return text;
}

// "（message）" when the JSON object carries a text message, else "". A
// server may echo what it was sent: the key goes before the message is cut,
// so no part of it survives.
std::string detail_of(const std::string& body, const std::string& key) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return "";
  const Json* message = nullptr;
  if (auto error = parsed->find("error"); error != parsed->end() && error->is_object()) {
    auto m = error->find("message");
    // Null, false, 0, "" and empty containers count as not given and fall back to the top-level
    // message. Other values win even when they are not text: an error.message of 5 hides a
    // top-level "busy", and the result is "".
    const bool given = m != error->end() && !m->is_null() && !(m->is_boolean() && !m->get<bool>()) &&
                       !(m->is_number() && m->get<double>() == 0) && !(m->is_structured() && m->empty()) &&
                       !(m->is_string() && m->get<std::string>().empty());
    if (given) message = &*m;
  }
  if (!message) {
    auto m = parsed->find("message");
    if (m != parsed->end()) message = &*m;
  }
  if (!message || !message->is_string()) return "";
  return "（" + unicode::truncate(without_key(message->get<std::string>(), key), 120) + "）";
}

}  // namespace

ModelServerProbe probe_model_server(const std::string& base_url, const std::string& model, const std::string& api_key,
                                    ProbeTimeouts timeouts) {
  detail::HttpRequest request;
  request.url = base_url + "/chat/completions";
  request.bearer = api_key.empty() ? PLACEHOLDER_API_KEY : api_key;
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", "Hello"}}});
  body["max_tokens"] = 10;
  request.body = body.dump();

  Attempt attempt;
  for (double seconds : {timeouts.first_seconds, timeouts.second_seconds}) {
    request.total_timeout_ms = static_cast<long>(seconds * 1000);
    request.connect_timeout_ms = request.total_timeout_ms;
    attempt = post_once(request);
    // Even a 500 is an answer and ends the loop; only status 0 leads to the longer second try.
    if (attempt.status != 0) break;
  }

  ModelServerProbe out;
  const long status = attempt.status;
  if (status == 200) return out;
  if (status == 0) {
    out.reason_code = "unreachable";
    out.reason = "无法连接模型服务：请确认推理服务或 SSH 端口转发已启动且地址正确";
  } else if (status == 401 || status == 403) {
    out.reason_code = "authRejected";
    out.status = static_cast<int>(status);
    out.reason = fmt::format("模型服务拒绝访问（HTTP {}）：该地址要求鉴权，请检查 API Key 是否填写正确", status);
  } else if (status == 404 && (base_url + "/").find("/v1/") == std::string::npos) {
    // The added slash lets a base ending in "/v1" match "/v1/". A 404 under such a root goes to
    // the last branch, where the server's own message is shown.
    out.reason_code = "notFound";
    out.reason = "模型服务返回 HTTP 404：请确认地址是 OpenAI 兼容根路径（通常以 /v1 结尾）";
  } else {
    out.reason_code = "httpError";
    out.status = static_cast<int>(status);
    // Set even when no message is found, so the dereference below is valid.
    out.detail = detail_of(attempt.body, api_key);
    out.reason = fmt::format(
        "模型服务返回 HTTP {}{}：请确认服务在线、模型名称存在，且地址为 OpenAI 兼容根路径（通常以 /v1 结尾）", status,
        *out.detail);
  }
  return out;
}

}  // namespace brevant::llm
