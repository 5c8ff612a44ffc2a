#include "clients/archive_api_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <condition_variable>

#include "utils/unicode.h"

namespace brevant::clients {

using json::Json;

namespace {

std::string detail_text(const Json& detail) {
  if (detail.is_string()) return detail.get<std::string>();
  return detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

[[noreturn]] void fail(const std::string& text) { throw ArchiveApiError(Json(text)); }

// ---- Base URL -------------------------------------------------------------

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Refuses what cannot be a plain http(s) service root: kBadBaseUrl for an
// address that does not split or has a bad port, kBaseUrlNotPlain otherwise.
void check_base_url(std::string_view url) {
  const auto colon = url.find(':');
  const std::string scheme = colon == std::string_view::npos ? "" : unicode::ascii_lower(url.substr(0, colon));
  const bool has_authority = colon != std::string_view::npos && url.substr(colon + 1, 2) == "//";
  std::string_view netloc;
  std::string_view after;
  if (has_authority) {
    std::string_view rest = url.substr(colon + 3);
    const auto end = rest.find_first_of("/?#");
    netloc = rest.substr(0, end);
    after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The host and port, as they split.
  const auto at = netloc.rfind('@');
  const std::string_view hostport = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  std::string_view host = hostport;
  std::string_view port;
  bool port_given = false;
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) throw ValueError(kBadBaseUrl);
    host = hostport.substr(1, close - 1);
    std::string_view tail = hostport.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') throw ValueError(kBadBaseUrl);
      port = tail.substr(1);
      port_given = true;
    }
  } else {
    if (hostport.find_first_of("[]") != std::string_view::npos) throw ValueError(kBadBaseUrl);
    const auto c = hostport.rfind(':');
    if (c != std::string_view::npos) {
      host = hostport.substr(0, c);
      port = hostport.substr(c + 1);
      port_given = true;
    }
  }
  if (port_given && !port.empty()) {
    if (!all_digits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535) throw ValueError(kBadBaseUrl);
  }
  const bool plain = (scheme == "http" || scheme == "https") && has_authority && !host.empty() &&
                     at == std::string_view::npos && after.find_first_of("?#") == std::string_view::npos;
  if (!plain) throw ValueError(kBaseUrlNotPlain);
}

void check_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.substr(0, 2) == "//") fail(kBadPath);
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// ---- One request ----------------------------------------------------------

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Answer {
  long status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;
  bool over_cap = false;  // declared or streamed past the cap of its status
};

struct Exchange {
  std::int64_t success_cap = 0;
  std::int64_t error_cap = 0;
  CURL* easy = nullptr;
  Answer answer;
  std::optional<std::int64_t> declared_length;

  std::int64_t cap() const { return answer.status >= 200 && answer.status < 300 ? success_cap : error_cap; }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    auto& x = *static_cast<Exchange*>(self);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {  // a new answer head (after a 1xx)
      x.answer.headers.clear();
      x.declared_length.reset();
      return line.size();
    }
    if (line == "\r\n" || line == "\n") {
      curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &x.answer.status);
      if (x.declared_length && *x.declared_length > x.cap()) {
        x.answer.over_cap = true;
        return 0;  // not a byte of the body is read
      }
      return line.size();
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    std::string name(line.substr(0, colon));
    std::string value(unicode::ascii_trim(line.substr(colon + 1)));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    if (unicode::ascii_iequals(name, "content-length")) {
      // One that does not parse is ignored.
      if (!value.empty() && all_digits(value) && value.size() <= 18) x.declared_length = std::stoll(value);
    }
    x.answer.headers.emplace(std::move(name), std::move(value));
    return line.size();
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    auto& x = *static_cast<Exchange*>(self);
    const std::size_t len = size * n;
    if (x.answer.status == 0) curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &x.answer.status);
    if (static_cast<std::int64_t>(x.answer.body.size() + len) > x.cap()) {
      // Keep at most cap+1 bytes: enough to know the cap was passed.
      x.answer.body.append(data, static_cast<std::size_t>(x.cap() + 1 - static_cast<std::int64_t>(x.answer.body.size())));
      x.answer.over_cap = true;
      return 0;
    }
    x.answer.body.append(data, len);
    return len;
  }
};

struct Call {
  std::string method;
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  std::int64_t success_cap = 0;
};

using EasyPtr = std::unique_ptr<CURL, void (*)(CURL*)>;
using ListPtr = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

Answer perform(const Call& call, const ApiClientOptions& options) {
  global_init();
  EasyPtr easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) fail(kNoConnection);
  CURL* h = easy.get();
  ListPtr headers(nullptr, &curl_slist_free_all);
  for (const auto& line : call.headers) headers.reset(curl_slist_append(headers.release(), line.c_str()));
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  Exchange x;
  x.easy = h;
  x.success_cap = call.success_cap;
  x.error_cap = options.max_json_response_bytes;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (call.method == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (call.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  const auto ms = [](double seconds) { return static_cast<long>(std::max(seconds, 0.001) * 1000); };
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms(options.timeout));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms(options.connect_timeout.value_or(options.timeout)));

  const CURLcode rc = curl_easy_perform(h);
  if (x.answer.over_cap) return std::move(x.answer);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &x.answer.status);
    return std::move(x.answer);
  }
  curl_off_t connected = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
  const bool connect_phase = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                             rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_SEND_ERROR ||
                             (rc == CURLE_OPERATION_TIMEDOUT && connected == 0);
  if (connect_phase) fail(kNoConnection);
  // Connected and sent, then no whole answer: a text of our own.
  if (rc == CURLE_OPERATION_TIMEDOUT) fail(fmt::format("本地服务在 {:g} 秒内未返回完整响应", options.timeout));
  fail("本地服务连接中断，未返回完整响应");
}

constexpr std::size_t kMaxNesting = 256;

std::optional<Json> parse_json(const std::string& body) {
  // Nesting is bounded while parsing, before the recursive parts of the JSON
  // library (destruction, dumping) could meet it.
  if (!unicode::is_valid_utf8(body)) return std::nullopt;
  return json::parse(body, nullptr, kMaxNesting);
}

bool usable_detail(const Json& d) {
  if (d.is_null()) return false;
  if (d.is_boolean()) return d.get<bool>();
  if (d.is_number()) return d.get<double>() != 0;
  if (d.is_string()) return !d.get<std::string>().empty();
  return !d.empty();
}

// An error status: the service's detail when there is a usable one.
[[noreturn]] void raise_status(const Answer& answer) {
  if (!answer.over_cap) {
    if (auto parsed = parse_json(answer.body); parsed && parsed->is_object()) {
      auto it = parsed->find("detail");
      if (it != parsed->end() && usable_detail(*it)) throw ArchiveApiError(*it);
    }
  }
  fail(fmt::format("本地服务返回 HTTP {}", answer.status));
}

[[noreturn]] void raise_size(std::int64_t limit) { fail(fmt::format("本地服务响应超过 {} 字节上限", limit)); }

}  // namespace

ArchiveApiError::ArchiveApiError(Json detail) : RuntimeError(detail_text(detail)), detail_(std::move(detail)) {}

ArchiveApiClient::ArchiveApiClient(std::string base_url, ApiClientOptions options) : options_(std::move(options)) {
  check_base_url(base_url);
  if (options_.max_json_response_bytes <= 0) throw ValueError(kBadJsonCap);
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  base_url_ = std::move(base_url);
}

Json ArchiveApiClient::json_call(const std::string& method, const std::string& path, const std::optional<Json>& body,
                                 const std::string& confirm) const {
  check_path(path);
  Call call;
  call.method = method;
  call.url = base_url_ + path;
  call.headers.push_back("Accept: application/json");
  if (!options_.token.empty()) call.headers.push_back("Authorization: Bearer " + options_.token);
  if (!confirm.empty()) call.headers.push_back("X-Brevant-Confirm: " + confirm);
  if (body) {
    call.headers.push_back("Content-Type: application/json");
    call.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  call.success_cap = options_.max_json_response_bytes;
  const Answer answer = perform(call, options_);
  const bool success = answer.status >= 200 && answer.status < 300;
  if (!success) raise_status(answer);
  if (answer.over_cap) raise_size(call.success_cap);
  if (answer.body.empty()) return Json::object();
  auto parsed = parse_json(answer.body);
  if (!parsed || !(parsed->is_object() || parsed->is_array())) fail(kInvalidJson);
  return std::move(*parsed);
}

Json ArchiveApiClient::get(const std::string& path, const Query& query) const {
  std::string target = path;
  if (!query.empty()) {
    target += '?';
    for (std::size_t i = 0; i < query.size(); ++i) {
      if (i) target += '&';
      target += form_encode(query[i].first) + "=" + form_encode(query[i].second);
    }
  }
  return json_call("GET", target, std::nullopt, "");
}

Json ArchiveApiClient::post(const std::string& path, const std::optional<Json>& payload,
                            const std::string& confirm) const {
  return json_call("POST", path, payload.value_or(Json::object()), confirm);
}

Json ArchiveApiClient::patch(const std::string& path, const std::optional<Json>& payload,
                             const std::string& confirm) const {
  return json_call("PATCH", path, payload.value_or(Json::object()), confirm);
}

Json ArchiveApiClient::del(const std::string& path, const std::string& confirm) const {
  return json_call("DELETE", path, std::nullopt, confirm);
}

BinaryAnswer ArchiveApiClient::get_bytes(const std::string& path, std::int64_t max_bytes) const {
  if (max_bytes <= 0) throw ValueError(kBadCap);
  check_path(path);
  Call call;
  call.method = "GET";
  call.url = base_url_ + path;
  call.headers.push_back("Accept: application/octet-stream");
  if (!options_.token.empty()) call.headers.push_back("Authorization: Bearer " + options_.token);
  call.success_cap = max_bytes;
  Answer answer = perform(call, options_);
  if (answer.status < 200 || answer.status >= 300) raise_status(answer);
  if (answer.over_cap) raise_size(max_bytes);
  return {Bytes(std::move(answer.body)), std::move(answer.headers)};
}

Json ArchiveApiClient::sync_and_wait(double poll_interval, double timeout, std::stop_token stop,
                                     const std::function<void(const Json& job)>& on_running) const {
  const Json started = post("/api/v2/sync");
  const auto id = started.is_object() ? started.find("job_id") : started.end();
  if (!started.is_object() || id == started.end() || !id->is_string() || id->get<std::string>().empty()) {
    fail(kNoSyncJobId);
  }
  const std::string job_id = id->get<std::string>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (true) {
    Json job = get("/api/v2/sync/jobs/" + job_id);
    const auto status = job.is_object() ? job.find("status") : job.end();
    if (status == job.end() || !status->is_string() || status->get<std::string>() != "running") return job;
    if (on_running) on_running(job);
    if (std::chrono::steady_clock::now() >= deadline) fail("同步任务 " + job_id + " 超时未完成");
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, std::chrono::duration<double>(poll_interval), [] { return false; });
    if (stop.stop_requested()) throw CancelledError();
  }
}

}  // namespace brevant::clients
