/*
 * Sends JSON requests to a web service and turns each outcome into a parsed value or one kind of
 * exception. VallorClient::request builds the URL and body, passes them to a ServiceTransport, and
 * then sorts the answer by size, status and content. The libcurl transport only reports the status
 * and the bytes it read; judging the status is left to request. Calls share no connection, just
 * the one-time libcurl set-up.
 */
#include "vallor_sdk/vallor_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

#include "utils/json.h"
#include "utils/url.h"

namespace brevant::vallor_sdk {
namespace {

// libcurl's global set-up must run before the first handle is used and should not race with
// itself, so call_once guards it for all threads.
void client_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Reading {
  ServiceAnswer answer;
  std::int64_t cap = 0;
};

// libcurl calls this once per chunk. The chunk is appended before the test, so the body can pass
// the cap by up to one chunk, while a body of exactly cap bytes is still accepted.
std::size_t client_on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& r = *static_cast<Reading*>(user);
  const std::size_t len = size * n;
  r.answer.body.append(data, len);
  if (static_cast<std::int64_t>(r.answer.body.size()) > r.cap) {
    // The flag lets send tell this deliberate stop from a real transfer error, since libcurl
    // reports both as a failure.
    r.answer.too_large = true;
    return 0;  // stops the transfer: the rest is never read
  }
  return len;
}

class CurlTransport final : public ServiceTransport {
 public:
  ServiceAnswer send(const ServiceRequest& request) override {
    client_global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw ConnectionError("curl_easy_init failed");
    CURL* h = curl.get();
    // libcurl reads 0 as "no time-out set", so the value is kept at 1 ms or more: 0.0004 seconds
    // rounds to 0 and becomes 1.
    const long timeout_ms = std::max(1L, std::lround(request.timeout_seconds * 1000));
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect therefore comes back as a plain 3xx answer, which VallorClient::request refuses.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which would be unsuitable in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The time-out bounds the whole request, connect to last byte: a stall
    // rule would count the body just sent as progress and let a slow answer
    // run on well past it.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    // curl_slist_append takes the old head and returns the current one, so ownership is released
    // to it and taken back from its result.
    headers.reset(curl_slist_append(headers.release(), "Accept: application/json"));
    if (request.body) {
      headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
      // libcurl keeps only the pointer, so the request's body must outlive the transfer. The size
      // is given separately, so the text is not measured by a terminator.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else if (request.method == "HEAD") {
      // CUSTOMREQUEST changes only the method word. Without NOBODY libcurl would wait for a body
      // that a HEAD answer does not have.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    Reading reading;
    reading.cap = request.max_body_bytes;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, client_on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reading);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    reading.answer.status = static_cast<int>(status);
    // This test comes before the one on rc because stopping at the cap makes curl_easy_perform
    // return a write error, which would otherwise be thrown as a lost connection.
    if (reading.answer.too_large) return std::move(reading.answer);
    if (rc != CURLE_OK) throw ConnectionError(curl_easy_strerror(rc));
    return std::move(reading.answer);
  }
};

// A missing member and one that is not a string both give an empty text, which request takes as
// "not supplied".
std::string text_of(const Json& details, const char* key) {
  const auto it = details.find(key);
  return it != details.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::shared_ptr<ServiceTransport> network_transport() { return std::make_shared<CurlTransport>(); }

VallorClient::VallorClient(std::string base_url, double timeout_seconds, std::shared_ptr<ServiceTransport> transport,
                           std::int64_t max_response_bytes)
    : base_url_(std::move(base_url)),
      timeout_seconds_(timeout_seconds),
      transport_(transport ? std::move(transport) : network_transport()),
      max_response_bytes_(max_response_bytes) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::optional<Json> VallorClient::request(const std::string& method, const std::string& path,
                                          const std::optional<Json>& body,
                                          const std::vector<std::pair<std::string, std::string>>& query) const {
  ServiceRequest req{.method = method,
                     .url = base_url_ + path,
                     .body = body ? std::optional<std::string>(body->dump()) : std::nullopt,
                     .timeout_seconds = timeout_seconds_,
                     .max_body_bytes = max_response_bytes_};
  for (std::size_t i = 0; i < query.size(); ++i) {
    // The pairs ("a", "1") and ("b", "2") append "?a=1&b=2". The path must not already contain a
    // query, since the first pair always starts with '?'.
    req.url += (i == 0 ? '?' : '&') + url::percent_encode(query[i].first) + '=' + url::percent_encode(query[i].second);
  }
  ServiceAnswer answer;
  try {
    answer = transport_->send(req);
  } catch (const std::exception& e) {
    // Whatever exception the transport throws ends up here with status 0, the mark for no usable
    // HTTP answer.
    throw VallorServiceError(std::string("无法连接反馈服务：") + e.what());
  }
  // Size is judged before status, since a body cut off at the cap cannot be relied on to parse.
  if (answer.too_large) throw VallorServiceError("反馈服务的响应超过大小限制", answer.status);
  // A 204 has no body, so it must leave before the JSON parse below, which would report it as an
  // error.
  if (answer.status == 204) return std::nullopt;
  if (answer.status >= 400) {
    // The fields may sit inside a "detail" object or at the top level. A body that is not a JSON
    // object leaves details empty, which gives the generic message with the HTTP status and an
    // empty code.
    Json details = Json::object();
    if (auto parsed = json::parse(answer.body); parsed && parsed->is_object()) {
      const auto detail = parsed->find("detail");
      details = detail != parsed->end() && detail->is_object() ? *detail : *parsed;
    }
    std::string message = text_of(details, "message");
    if (message.empty()) message = "反馈服务错误（HTTP " + std::to_string(answer.status) + "）";
    throw VallorServiceError(std::move(message), answer.status, text_of(details, "code"));
  }
  // A redirect (not followed) or an interim status is no answer of the
  // service, whatever its body holds.
  if (answer.status < 200 || answer.status >= 300) {
    throw VallorServiceError("反馈服务返回了意外的状态（HTTP " + std::to_string(answer.status) + "）", answer.status);
  }
  auto parsed = json::parse(answer.body);
  if (!parsed) throw VallorServiceError("反馈服务的响应不是 JSON");
  return parsed;
}

// All five members are always sent, an omitted argument as an empty string.
Json VallorClient::feedback(const std::string& message, const std::string& contact, const std::string& app_version,
                            const std::string& platform, const std::string& locale) const {
  const Json body = {{"message", message},
                     {"contact", contact},
                     {"app_version", app_version},
                     {"platform", platform},
                     {"locale", locale}};
  auto answer = request("POST", "/v1/feedback", body);
  // A 204 or a JSON value other than an object counts as a failure here, although request accepts
  // both.
  if (!answer || !answer->is_object()) throw VallorServiceError("反馈服务的响应格式不正确");
  return std::move(*answer);
}

}  // namespace brevant::vallor_sdk
