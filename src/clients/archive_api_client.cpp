/*
 * Talks to the local service over HTTP with libcurl and turns its answers into JSON or bytes, and
 * its failures into ArchiveApiError. A public method builds a Call; perform takes a place in the
 * optional gate, checks the service's identity if asked, and hands over to exchange, which runs
 * attempt once or, for some GETs, again. Within an attempt the Exchange callbacks collect head and
 * body and cut off answers beyond their cap. The caller then judges the status first, the cap
 * second and the content last. RequestGate admits callers in order of arrival, and a stop token
 * can interrupt each of these waits.
 */
#include "clients/archive_api_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <condition_variable>

#include "clients/service_identity.h"
#include "utils/unicode.h"

namespace brevant::clients {

using json::Json;

namespace {

std::string detail_text(const Json& detail) {
  if (detail.is_string()) return detail.get<std::string>();
  return detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The text becomes a JSON string detail, so message() gives back exactly this text; check_identity
// relies on that when it compares messages.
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
  // User information is refused, and so are "?" and "#": request paths are appended to this
  // address and would otherwise end up inside its query or fragment.
  const bool plain = (scheme == "http" || scheme == "https") && has_authority && !host.empty() &&
                     at == std::string_view::npos && after.find_first_of("?#") == std::string_view::npos;
  if (!plain) throw ValueError(kBaseUrlNotPlain);
}

void check_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.substr(0, 2) == "//") fail(kBadPath);
}

std::string form_encode(std::string_view text) {
  std::string out;
  // Encodes byte by byte, unsigned so that bytes from 0x80 up print as two hex digits: "a b/é"
  // becomes "a+b%2F%C3%A9".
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

// State shared by the two libcurl callbacks of one attempt. The cap depends on the status, so the
// status has to be known before cap() is asked; while it is 0 the error cap applies.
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
    // The blank line ends the head: the status is final now and a declared length can be held
    // against the right cap. Returning 0 makes libcurl abort the transfer, and over_cap tells
    // attempt that this was deliberate.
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
    // With a cap of 10, 8 bytes held and 5 arriving, 3 are kept, making 11. The body is within the
    // cap on entry, so the count taken is at least 1 and not more than what arrived.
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
using MultiPtr = std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)>;
using ListPtr = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

// How one attempt ended: an answer (whole, or cut at its cap), or a
// failure with the client's text, and whether any byte of an answer came.
struct Attempt {
  std::optional<Answer> answer;
  std::string failure;
  bool nothing_received = false;  // closed or reset before a single answer byte
};

constexpr const char* kDropped = "本地服务连接中断，未返回完整响应";

// Runs one exchange to its end, `stop` waking it at once: the transfer is
// driven by a multi handle, whose wait a stop request interrupts.
Attempt attempt(const Call& call, const ApiClientOptions& options, double timeout, std::stop_token stop) {
  global_init();
  EasyPtr easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) fail(kNoConnection);
  CURL* h = easy.get();
  ListPtr headers(nullptr, &curl_slist_free_all);
  for (const auto& line : call.headers) headers.reset(curl_slist_append(headers.release(), line.c_str()));
  // A header name without a value removes the "Expect: 100-continue" that libcurl may add to
  // larger bodies, which could hold the body back while it waits for a go-ahead.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  Exchange x;
  x.easy = h;
  x.success_cap = call.success_cap;
  // Error answers are bounded by the JSON cap even when the call itself, as in get_bytes, allows a
  // different size for success.
  x.error_cap = options.max_json_response_bytes;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed, so the token goes to no other address; a 3xx comes back as an
  // answer and the callers treat it as an error status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (call.method == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (call.body) {
    // libcurl does not copy this data: the body has to stay alive and unchanged until the transfer
    // ends, which the caller's Call ensures. The size is set explicitly so that libcurl does not
    // look for a terminating zero.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  // At least 1 ms, since libcurl reads 0 as no limit or its own default; a remaining time that has
  // run out must not become an endless wait.
  const auto ms = [](double seconds) { return static_cast<long>(std::max(seconds, 0.001) * 1000); };
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms(timeout));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms(std::min(timeout, options.connect_timeout.value_or(timeout))));

  MultiPtr multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) fail(kNoConnection);
  CURLcode rc = CURLE_OK;
  {
    // Declared after the handles it wakes, so it is gone before they are.
    std::stop_callback wake(stop, [&multi] { curl_multi_wakeup(multi.get()); });
    for (int running = 1;;) {
      // Checked before each step. A stop that arrives after this test is not lost:
      // curl_multi_wakeup also makes the next poll return at once, so the one-second limit below
      // is not the delay of a cancel.
      if (stop.stop_requested()) {
        curl_multi_remove_handle(multi.get(), h);
        throw CancelledError();
      }
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        // Stands if libcurl reports no finished transfer, so a missing result is not taken for
        // success.
        rc = CURLE_RECV_ERROR;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
          if (message->msg == CURLMSG_DONE) rc = message->data.result;
        break;
      }
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi.get(), h);
  }

  Attempt out;
  // Comes before the look at rc: a transfer aborted by a callback ends with a libcurl error, yet
  // its status and headers have arrived and count as an answer.
  if (x.answer.over_cap) {
    out.answer = std::move(x.answer);
    return out;
  }
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &x.answer.status);
    out.answer = std::move(x.answer);
    return out;
  }
  // The connect time stays 0 when no connection was made, which separates a time-out while
  // connecting from one while waiting for the answer.
  curl_off_t connected = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
  long head_bytes = 0;
  curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &head_bytes);
  const bool connect_phase = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                             rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_SEND_ERROR ||
                             (rc == CURLE_OPERATION_TIMEDOUT && connected == 0);
  if (connect_phase) {
    out.failure = kNoConnection;
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    // Connected and sent, then no whole answer: a text of our own.
    out.failure = fmt::format("本地服务在 {:g} 秒内未返回完整响应", options.timeout);
  } else {
    out.failure = kDropped;
  }
  // Closed or reset before the request was taken, or before any answer.
  out.nothing_received = head_bytes == 0 && x.answer.body.empty() &&
                         (rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR);
  return out;
}

// Pauses before a GET is sent again; the service freed the connection
// moments ago.
constexpr std::chrono::milliseconds kRetryPauses[] = {std::chrono::milliseconds(100), std::chrono::milliseconds(400)};

void pause_for(std::chrono::milliseconds pause, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The condition is never true, so the wait ends when the pause is over or a stop is requested;
  // the check after it tells the two apart.
  wake.wait_for(lock, stop, pause, [] { return false; });
  if (stop.stop_requested()) throw CancelledError();
}

// The exchange of one call; a GET that got nothing back at all is sent
// again within the call's time-out.
Answer exchange(const Call& call, const ApiClientOptions& options, std::stop_token stop) {
  // One deadline covers all tries and pauses; later tries get just the time that is left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.timeout);
  for (std::size_t tries = 0;; ++tries) {
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    Attempt result = attempt(call, options, tries == 0 ? options.timeout : left, stop);
    if (result.answer) return std::move(*result.answer);
    // Only a GET is repeated, since a dropped POST may already have taken effect. Two pauses allow
    // three tries at most. With a time-out of 0.3 s, a drop at 0.01 s is retried after 100 ms, but
    // a second one at 0.12 s is final because the 400 ms pause would pass the deadline.
    const bool again = call.method == "GET" && result.nothing_received && tries < std::size(kRetryPauses) &&
                       std::chrono::steady_clock::now() + kRetryPauses[tries] < deadline;
    if (!again) fail(result.failure);
    pause_for(kRetryPauses[tries], stop);
  }
}

constexpr std::size_t kMaxNesting = 256;
constexpr std::int64_t kIdentityAnswerCap = 65536;

std::optional<Json> parse_json(const std::string& body);

// Whether brevant answers at `base_url`: its bootstrap route names the
// application. Sent without the token, which is for the service alone.
void check_identity(const std::string& base_url, const ApiClientOptions& options, std::stop_token stop) {
  Call probe;
  probe.method = "GET";
  probe.url = base_url + "/api/v1/bootstrap";
  probe.headers.push_back("Accept: application/json");
  probe.success_cap = kIdentityAnswerCap;
  ApiClientOptions bounded = options;
  bounded.timeout = std::min(options.timeout, kIdentityTimeout);
  bounded.max_json_response_bytes = kIdentityAnswerCap;
  std::string reason;
  try {
    const Answer answer = exchange(probe, bounded, stop);
    if (answer.status < 200 || answer.status >= 300) {
      reason = fmt::format("本地服务返回 HTTP {}", answer.status);
    } else {
      const auto parsed = answer.over_cap ? std::nullopt : parse_json(answer.body);
      // The null default makes a missing `app` compare unequal, so such an answer is treated as
      // foreign.
      if (parsed && parsed->is_object() && parsed->value("app", Json()) == "brevant") return;
      reason = "/api/v1/bootstrap 的回答不是 brevant 的";
    }
  } catch (const ArchiveApiError& e) {
    // Nothing listens, or the connection was closed unanswered (as the
    // service at its connection cap does): the usual texts. A program that
    // took the request and never answered is not the service.
    if (e.message() == kNoConnection || e.message() == kDropped) throw;
    reason = e.message();
  }
  fail(foreign_service_text(base_url, reason));
}

// One call: a place in the gate, the identity check where asked, then the
// exchange.
Answer perform(const std::string& base_url, const Call& call, const ApiClientOptions& options, std::stop_token stop) {
  // The place is held through the identity check, the exchange and its retries, and is given back
  // when this function returns or throws.
  std::optional<RequestGate::Place> place;
  if (options.gate) place.emplace(options.gate->enter(stop));
  if (options.check_identity) check_identity(base_url, options, stop);
  return exchange(call, options, stop);
}

std::optional<Json> parse_json(const std::string& body) {
  // Nesting is bounded while parsing, before the recursive parts of the JSON
  // library (destruction, dumping) could meet it.
  if (!unicode::is_valid_utf8(body)) return std::nullopt;
  return json::parse(body, nullptr, kMaxNesting);
}

// Null, false, 0, "", [] and {} carry nothing to show, so raise_status reports the HTTP status for
// them instead.
bool usable_detail(const Json& d) {
  if (d.is_null()) return false;
  if (d.is_boolean()) return d.get<bool>();
  if (d.is_number()) return d.get<double>() != 0;
  if (d.is_string()) return !d.get<std::string>().empty();
  return !d.empty();
}

// An error status: the service's detail when there is a usable one.
[[noreturn]] void raise_status(const Answer& answer) {
  // A body cut at its cap is incomplete JSON, so it is not parsed and the status alone is
  // reported.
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

// The base class is initialised first, so the text is made from `detail` before it is moved into
// the member.
ArchiveApiError::ArchiveApiError(Json detail) : RuntimeError(detail_text(detail)), detail_(std::move(detail)) {}

ArchiveApiClient::ArchiveApiClient(std::string base_url, ApiClientOptions options) : options_(std::move(options)) {
  check_base_url(base_url);
  if (options_.max_json_response_bytes <= 0) throw ValueError(kBadJsonCap);
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  base_url_ = std::move(base_url);
}

Json ArchiveApiClient::json_call(const std::string& method, const std::string& path, const std::optional<Json>& body,
                                 const std::string& confirm, std::stop_token stop) const {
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
  const Answer answer = perform(base_url_, call, options_, stop);
  const bool success = answer.status >= 200 && answer.status < 300;
  // An error status is raised ahead of the size limit, so an oversized error answer is reported by
  // its status and not as a cap failure.
  if (!success) raise_status(answer);
  if (answer.over_cap) raise_size(call.success_cap);
  // An empty success body reads as {}. Otherwise the top level has to be an object or an array; a
  // bare string or number is refused as invalid.
  if (answer.body.empty()) return Json::object();
  auto parsed = parse_json(answer.body);
  if (!parsed || !(parsed->is_object() || parsed->is_array())) fail(kInvalidJson);
  return std::move(*parsed);
}

// The path is used as it stands and just the query is encoded: {"q", "a b"} and {"limit", "5"} add
// "?q=a+b&limit=5".
Json ArchiveApiClient::get(const std::string& path, const Query& query) const {
  std::string target = path;
  if (!query.empty()) {
    target += '?';
    for (std::size_t i = 0; i < query.size(); ++i) {
      if (i) target += '&';
      target += form_encode(query[i].first) + "=" + form_encode(query[i].second);
    }
  }
  return json_call("GET", target, std::nullopt, "", options_.stop);
}

Json ArchiveApiClient::post(const std::string& path, const std::optional<Json>& payload,
                            const std::string& confirm) const {
  // Without a payload an empty object is sent, so the request still has a JSON body and content
  // type; patch does the same, while del sends no body.
  return json_call("POST", path, payload.value_or(Json::object()), confirm, options_.stop);
}

Json ArchiveApiClient::patch(const std::string& path, const std::optional<Json>& payload,
                             const std::string& confirm) const {
  return json_call("PATCH", path, payload.value_or(Json::object()), confirm, options_.stop);
}

Json ArchiveApiClient::del(const std::string& path, const std::string& confirm) const {
  return json_call("DELETE", path, std::nullopt, confirm, options_.stop);
}

BinaryAnswer ArchiveApiClient::get_bytes(const std::string& path, std::int64_t max_bytes,
                                         std::optional<ByteRange> range) const {
  if (max_bytes <= 0 || (range && range->length == 0)) throw ValueError(kBadCap);
  check_path(path);
  Call call;
  call.method = "GET";
  call.url = base_url_ + path;
  call.headers.push_back("Accept: application/octet-stream");
  // The end of an HTTP range is inclusive: first 100 with length 50 asks for bytes=100-149. A
  // length of 0 would end before its start and is refused above.
  if (range) call.headers.push_back(fmt::format("Range: bytes={}-{}", range->first, range->first + range->length - 1));
  if (!options_.token.empty()) call.headers.push_back("Authorization: Bearer " + options_.token);
  call.success_cap = max_bytes;
  Answer answer = perform(base_url_, call, options_, options_.stop);
  if (answer.status < 200 || answer.status >= 300) raise_status(answer);
  if (answer.over_cap) raise_size(max_bytes);
  // The status goes back to the caller because a server may ignore the range and send the whole
  // content with 200 instead of 206.
  return {Bytes(std::move(answer.body)), std::move(answer.headers), answer.status};
}

Json ArchiveApiClient::sync_and_wait(double poll_interval, double timeout, std::stop_token stop,
                                     const std::function<void(const Json& job)>& on_running, bool join_running) const {
  // A token with no stop source behind it can never fire, so the client's own token is used
  // instead.
  if (!stop.stop_possible()) stop = options_.stop;
  Json started;
  try {
    started = json_call("POST", "/api/v2/sync", Json::object(), "", stop);
  } catch (const ArchiveApiError& e) {
    const Json& detail = e.detail();
    const bool running = join_running && detail.is_object() && detail.value("code", "") == "sync.startFailed" &&
                         detail.contains("params") && detail["params"].is_object() &&
                         detail["params"].value("job_id", "") != "";
    if (!running) throw;
    // Joins the sync already under way: a refusal whose params hold job_id "j1" is turned into
    // {"job_id": "j1"}, as if this call had started it.
    started = Json{{"job_id", detail["params"]["job_id"]}};
  }
  const auto id = started.is_object() ? started.find("job_id") : started.end();
  if (!started.is_object() || id == started.end() || !id->is_string() || id->get<std::string>().empty()) {
    fail(kNoSyncJobId);
  }
  const std::string job_id = id->get<std::string>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (true) {
    Json job = json_call("GET", "/api/v2/sync/jobs/" + job_id, std::nullopt, "", stop);
    const auto status = job.is_object() ? job.find("status") : job.end();
    // Whatever is not "running" ends the wait, a missing status included, so the caller has to
    // read the job to learn whether it succeeded.
    if (status == job.end() || !status->is_string() || status->get<std::string>() != "running") return job;
    if (on_running) on_running(job);
    // Tested after a query, so the job is asked for at least once even with a time-out of 0, and
    // the callback has seen the last state before the failure. No gate place is held during the
    // pause that follows.
    if (std::chrono::steady_clock::now() >= deadline) fail("同步任务 " + job_id + " 超时未完成");
    pause_for(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(poll_interval)),
              stop);
  }
}

// At least one place, because with none enter would wait until it was stopped.
RequestGate::RequestGate(std::size_t places) : places_(std::max<std::size_t>(places, 1)) {}

RequestGate::Place RequestGate::enter(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  // Needs both a free place and the oldest ticket, which keeps the order of arrival. Waiters are
  // woken all together because a single wake-up could reach one that is not first in line.
  const bool admitted =
      freed_.wait(lock, stop, [&] { return in_use_ < places_ && waiting_.front() == ticket; });
  if (!admitted) {
    // The ticket may be anywhere in the queue by now. Left behind, it would reach the front with
    // nobody to claim it and block those after it.
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    freed_.notify_all();  // the one behind may be first now
    throw CancelledError();
  }
  waiting_.pop_front();
  ++in_use_;
  freed_.notify_all();  // the next in line, while places remain
  return Place(this);
}

// Takes the gate's lock, so the gate has to outlive its places. A Place without a gate gives
// nothing back.
RequestGate::Place::~Place() {
  if (!gate_) return;
  std::lock_guard lock(gate_->mutex_);
  --gate_->in_use_;
  gate_->freed_.notify_all();
}

}  // namespace brevant::clients
