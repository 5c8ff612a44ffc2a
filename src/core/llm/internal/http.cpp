/*
 * Sends JSON POSTs through libcurl and keeps the handles for reuse. A caller acquires a slot,
 * builds a Transfer on it, calls `drive` until it returns true, reads the status and failure, and
 * destroys the Transfer before releasing the slot. Body bytes reach the sink inside `drive`, on
 * the driving thread, while `abort` may come from another one.
 */
#include "core/llm/internal/http.h"

#include <curl/curl.h>

#include <mutex>

#include "core/llm/errors.h"

namespace brevant::llm::detail {

namespace {

void global_init() {
  static std::once_flag once;
  // Slots may be created on several threads at once, so the process-wide libcurl setup runs
  // exactly once, before the first handle exists.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

namespace {

// A plain function as deleter lets the header hold slots while Slot is still an incomplete type
// there.
void delete_slot(Slot* s) { delete s; }

SlotPtr new_slot() {
  global_init();
  SlotPtr slot(new Slot, &delete_slot);
  slot->easy = curl_easy_init();
  slot->multi = curl_multi_init();
  // If only one of the two handles was created, the slot's destructor frees it during the throw.
  if (!slot->easy || !slot->multi) throw LLMConnectionError("无法初始化模型服务的 HTTP 客户端");
  return slot;
}

}  // namespace

HttpPool::HttpPool() = default;
HttpPool::~HttpPool() = default;

SlotPtr HttpPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      // The most recently released slot is reused first; its connection is the likeliest to be
      // still open.
      SlotPtr slot = std::move(idle_.back());
      idle_.pop_back();
      return slot;
    }
  }
  return new_slot();
}

void HttpPool::release(SlotPtr slot) {
  std::lock_guard lock(mutex_);
  if (!closed_) idle_.push_back(std::move(slot));
  // else: dropped here, which closes its connection
}

void HttpPool::close() {
  // Declared outside the locked block, so the connections are closed after the mutex is released
  // and other threads don't wait for that.
  std::vector<SlotPtr> drop;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    drop.swap(idle_);
  }
}

bool HttpPool::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

Transfer::Transfer(Slot& slot, const HttpRequest& request, DataFn on_data)
    : slot_(slot), on_data_(std::move(on_data)), body_(request.body) {
  CURL* h = slot_.easy;
  // Reset keeps the slot's live connections (they sit in its multi handle).
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the bytes, so it must point at the Transfer's own
  // copy, not at the caller's request.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
  if (request.total_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.total_timeout_ms);
  if (request.idle_timeout_s > 0) {
    // Less than 1 byte per second over the idle period ends the transfer as a timeout, so
    // `timed_out_` covers this case as well as the connect and total limits.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.idle_timeout_s);
  }
  headers_ = curl_slist_append(headers_, "Content-Type: application/json");
  headers_ = curl_slist_append(headers_, request.event_stream ? "Accept: text/event-stream"
                                                              : "Accept: application/json");
  // An empty value removes the header, so a larger body is sent without first waiting for a "100
  // Continue" reply.
  headers_ = curl_slist_append(headers_, "Expect:");
  std::string auth = "Authorization: Bearer " + request.bearer;
  headers_ = curl_slist_append(headers_, auth.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
  if (curl_multi_add_handle(slot_.multi, h) != CURLM_OK)
    throw LLMConnectionError("无法开始模型服务请求");
  added_ = true;
}

Transfer::~Transfer() {
  // The easy handle must leave the multi handle before the slot's next Transfer can add it again.
  if (added_) curl_multi_remove_handle(slot_.multi, slot_.easy);
  // The header list and the POST body must outlive the handle's use of them.
  curl_easy_setopt(slot_.easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers_);
}

std::size_t Transfer::write_cb(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t len = size * n;
  if (t->aborted_.load()) return 0;
  bool keep = false;
  try {
    keep = t->on_data_(std::string_view(data, len));
  } catch (...) {
    // An exception must not unwind through libcurl's C frames, so it becomes a refusal; returning
    // 0 for a non-empty chunk makes libcurl fail the transfer.
    keep = false;
  }
  if (!keep) {
    t->refused_by_sink_ = true;
    return 0;
  }
  return len;
}

// After false, a further call resumes the same transfer. The end is checked before `pause`, so
// true can come while the sink's last data is still untaken, and the consumer must drain it.
bool Transfer::drive(const std::function<bool()>& pause) {
  while (!finished_) {
    if (aborted_.load()) {
      finished_ = true;
      failure_ = "aborted";
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot_.multi, &running);
    if (mc != CURLM_OK) {
      finished_ = true;
      failure_ = curl_multi_strerror(mc);
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot_.multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      finished_ = true;
      CURLcode rc = msg->data.result;
      if (rc != CURLE_OK) {
        timed_out_ = rc == CURLE_OPERATION_TIMEDOUT;
        failure_ = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
        if (failure_.empty()) failure_ = "transfer failed";
      }
    }
    if (finished_) break;
    if (pause && pause()) return false;
    if (running == 0) {
      // Done without a message should not happen; avoid spinning.
      finished_ = true;
      failure_ = "transfer ended without a result";
      break;
    }
    // Sleeps until there is socket activity, a wakeup or 200 ms have passed, then checks the abort
    // flag again.
    curl_multi_poll(slot_.multi, nullptr, 0, 200, nullptr);
  }
  // An abort that arrives as the transfer completes still counts as a failure, while an error text
  // already recorded is kept.
  if (aborted_.load() && failure_.empty()) failure_ = "aborted";
  return true;
}

long Transfer::status() const {
  long code = 0;
  curl_easy_getinfo(slot_.easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

void Transfer::abort() {
  // The flag is set before the wakeup, so the woken loop is sure to see it.
  aborted_.store(true);
  curl_multi_wakeup(slot_.multi);
}

}  // namespace brevant::llm::detail
