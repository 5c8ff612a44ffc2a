/*
 * Carries chat, streamed chat, embedding and availability calls to a model server over HTTP. A
 * non-streamed chat builds a JSON body, takes a permit for each exchange, reads the answer, and
 * then returns it, retries, or changes the body and asks again. A stream does no work until its
 * first pull, then keeps its permit, in-flight count and connection until it ends or is closed.
 * Both kinds share one GatewayCore, which holds the settings, permits, connection pool and cached
 * probe results. Closing the gateway refuses new calls and leaves the pool open until the last
 * running call has finished.
 */
#include "core/llm/gateway.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/llm/internal/http.h"
#include "core/llm/internal/sse.h"
#include "core/llm/server_probe.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/unicode.h"

namespace brevant::llm {

namespace {

using json::Json;

constexpr std::array<int, 6> kRetryableStatus{408, 429, 500, 502, 503, 504};
// Waits after the first, second and third failed attempt; later failures repeat the last value.
// With the maximum of six attempts the waits are 1, 4, 10, 10 and 10 seconds, 35 in total.
constexpr std::array<double, 3> kRetryBackoffSeconds{1.0, 4.0, 10.0};
constexpr double kChatProbeTtlSeconds = 60.0;
constexpr double kEmbedProbeTtlSeconds = 300.0;
// Ceiling for doubling the budget after an empty, length-limited answer. A caller's larger budget
// is sent as it is, but then is not doubled.
constexpr std::int64_t kMaxTokensHardCap = 4096;
constexpr std::size_t kMaxAnswerBytes = 64u << 20;  // a whole non-streamed or embeddings answer
constexpr std::size_t kMaxErrorBodyBytes = 64u << 10;
// Limit on a whole stream, however steadily data arrives; silence on the line is limited
// separately by the configured timeout.
constexpr long kStreamTotalCapMs = 30L * 60 * 1000;

std::shared_ptr<spdlog::logger> gateway_logger() {
  static auto l = log::get("llm");
  return l;
}

class RealTimer final : public GatewayTimer {
 public:
  // Reads the steady clock, so a change of the system time cannot make a cached probe look older
  // or newer than it is.
  double monotonic_seconds() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  void sleep_seconds(double seconds) override {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

bool is_retryable(int status) {
  return std::find(kRetryableStatus.begin(), kRetryableStatus.end(), status) != kRetryableStatus.end();
}

}  // namespace

namespace detail {

// The counting semaphore of model calls. A streamed call's bounded wait also
// ends when its stream is closed from another thread (the client went away,
// the service stops), and may be refused at once when enough calls wait.
class Permits {
 public:
  explicit Permits(std::int64_t count) : free_(count) {}

  // Waits without limit. Being counted in `waiting_` matters: it stops the fast path of
  // `acquire_for` from overtaking this caller.
  void acquire() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    freed_.wait(lock, [&] { return free_ > 0; });
    --waiting_;
    --free_;
  }

  enum class Outcome { granted, timed_out, abandoned, crowded };
  Outcome acquire_for(std::chrono::duration<double> wait, std::size_t max_waiting, const std::atomic<bool>& abandoned) {
    std::unique_lock lock(mutex_);
    // A free permit is taken at once just when nobody waits. After a release, `free_` can be
    // positive while the woken waiter has not yet run, and a newcomer must not take its permit.
    if (free_ > 0 && waiting_ == 0) {
      --free_;
      return Outcome::granted;
    }
    // Zero means no limit. The count includes waiters from `acquire`, so with a limit of 2 and two
    // non-streamed calls waiting, a stream is refused immediately.
    if (max_waiting > 0 && waiting_ >= max_waiting) return Outcome::crowded;
    ++waiting_;
    // `woke` is the predicate's last value, not whether the time ran out: a permit that comes free
    // right at the deadline is still granted.
    const bool woke = freed_.wait_for(lock, wait, [&] { return free_ > 0 || abandoned.load(); });
    --waiting_;
    // Looked at before the permit is taken, so a closed stream does not start a call. The single
    // notification from `release` may have woken this waiter, so it is passed on; otherwise
    // another waiter could sleep beside a free permit.
    if (abandoned.load()) {
      if (free_ > 0) freed_.notify_one();  // the permit this waiter leaves to another
      return Outcome::abandoned;
    }
    if (!woke) return Outcome::timed_out;
    --free_;
    return Outcome::granted;
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      ++free_;
    }
    freed_.notify_one();
  }

  // Wakes every waiter to look at its own abandon flag.
  void wake_all() {
    { std::lock_guard lock(mutex_); }
    // The abandon flag is set outside the mutex. Locking once before notifying means that a waiter
    // which has just read the old flag is already asleep when the notification comes, so it cannot
    // miss it.
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::int64_t free_;
  std::size_t waiting_ = 0;
};

// State shared by the gateway and its streams through a shared_ptr, so a stream that outlives the
// gateway object still has its pool, permits and settings.
struct GatewayCore {
  // The initialisers follow the order of the member declarations: `config` must stay declared
  // before `permits`, which reads it. A `max_concurrent` of 0 becomes 1 and one of 40 becomes 16.
  // A null timer selects the real clock.
  GatewayCore(config::LLMConfig c, std::shared_ptr<GatewayTimer> t)
      : config(std::move(c)),
        timer(t ? std::move(t) : std::make_shared<RealTimer>()),
        permits(std::clamp<std::int64_t>(config.max_concurrent, 1, 16)) {}

  config::LLMConfig config;
  std::shared_ptr<GatewayTimer> timer;
  Permits permits;
  // Set when the server answers 400 to a request with thinking off, and not cleared afterwards, so
  // later chats and streams leave the switch out from the start.
  std::atomic<bool> thinking_toggle_unsupported{false};

  // Guards `active_requests` and `closing` together, so that exactly one side, the closer or the
  // last call, sees the gateway both closed and idle.
  std::mutex state_lock;
  int active_requests = 0;
  bool closing = false;

  HttpPool pool;

  // An empty `result` means not probed yet or invalidated; `at` is in the timer's monotonic
  // seconds.
  struct Probe {
    std::optional<bool> result;
    double at = 0.0;
  };
  std::mutex probe_mutex;
  Probe chat_probe;
  Probe embed_probe;

  std::string bearer() const { return config.api_key.empty() ? PLACEHOLDER_API_KEY : config.api_key; }

  // A server may echo what it was sent; the key never reaches an error text.
  std::string redact(std::string text) const {
    const std::string& key = config.api_key;
    // An empty key would match at every position, so the text is returned unchanged. After a
    // replacement the search resumes behind the three asterisks, which keeps a key made of
    // asterisks from matching its own mask for ever.
    if (key.empty()) return text;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
      text.replace(at, key.size(), "***");
    return text;
  }

  // The check and the count share one lock, so `close` cannot find the gateway idle between them.
  // A refused call is not counted and must not be followed by `end_call`.
  void begin_call() {
    std::lock_guard lock(state_lock);
    if (closing) throw LLMClosedError("模型网关已关闭");
    ++active_requests;
  }

  // The last call to leave a closed gateway closes the pool. The count cannot rise again by then,
  // because `begin_call` refuses once `closing` is set.
  void end_call() {
    bool last = false;
    {
      std::lock_guard lock(state_lock);
      --active_requests;
      last = active_requests == 0 && closing;
    }
    if (last) pool.close();
  }

  // Does not wait for running calls: they finish normally, and the pool stays open for them until
  // the last `end_call`.
  void close() {
    bool idle = false;
    {
      std::lock_guard lock(state_lock);
      closing = true;
      idle = active_requests == 0;
    }
    if (idle) pool.close();
  }

  long timeout_ms(double seconds) const { return static_cast<long>(seconds * 1000.0); }
};

}  // namespace detail

namespace {

using detail::GatewayCore;

// Keeps the in-flight count balanced on every exit. If `begin_call` throws, the object was not
// constructed and its destructor does not run, which matches the call not having been counted.
struct InFlight {
  explicit InFlight(GatewayCore& c) : core(c) { core.begin_call(); }
  ~InFlight() { core.end_call(); }
  GatewayCore& core;
};

struct Permit {
  explicit Permit(GatewayCore& c) : core(c) { core.permits.acquire(); }
  ~Permit() { core.permits.release(); }
  GatewayCore& core;
};

// Returns the connection to the pool on exceptions too. Code using the slot must end before the
// lease does.
struct SlotLease {
  explicit SlotLease(GatewayCore& c) : core(c), slot(c.pool.acquire()) {}
  ~SlotLease() {
    if (slot) core.pool.release(std::move(slot));
  }
  GatewayCore& core;
  detail::SlotPtr slot;
};

// Finds the most useful text in an error body: `error` as a string, then `error.message`, then
// top-level `message` or `detail`. For {"error":{"message":"no model"}} it gives "no model".
// Anything else falls back to the raw body, repaired to valid UTF-8 and cut to 300.
std::string server_message(const std::string& body) {
  if (auto parsed = json::parse(body); parsed && parsed->is_object()) {
    const Json& obj = *parsed;
    if (auto it = obj.find("error"); it != obj.end()) {
      if (it->is_string()) return it->get<std::string>();
      if (it->is_object()) {
        if (auto m = it->find("message"); m != it->end() && m->is_string()) return m->get<std::string>();
      }
    }
    for (const char* key : {"message", "detail"})
      if (auto m = obj.find(key); m != obj.end() && m->is_string()) return m->get<std::string>();
  }
  return unicode::truncate(unicode::sanitize_utf8(body), 300);
}

// A 429 gets its own derived type because `chat_impl` catches that type separately; the numeric
// status stays readable on both.
[[noreturn]] void raise_status(const GatewayCore& core, long status, const std::string& body) {
  std::string msg = server_message(body);
  std::string text = fmt::format("模型服务返回 HTTP {}", status);
  if (!msg.empty()) text += ": " + msg;
  text = core.redact(std::move(text));
  if (status == 429) throw LLMRateLimitError(static_cast<int>(status), std::move(text));
  throw LLMStatusError(static_cast<int>(status), std::move(text));
}

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// One POST of a JSON body and its whole answer. Throws LLMConnectionError when
// no HTTP answer came, LLMProtocolError past the size cap.
HttpAnswer post_json(GatewayCore& core, const std::string& path, std::string body, double timeout_s) {
  detail::HttpRequest request;
  request.url = core.config.base_url + path;
  request.body = std::move(body);
  request.bearer = core.bearer();
  request.total_timeout_ms = core.timeout_ms(timeout_s);
  // Connecting gets at most 10 seconds of the total: a timeout of 120 gives 10000 ms to connect
  // and 120000 ms overall, while a timeout of 5 gives 5000 ms for both.
  request.connect_timeout_ms = core.timeout_ms(std::min(timeout_s, 10.0));
  HttpAnswer answer;
  bool over_cap = false;
  std::string failure;
  bool timed_out = false;
  {
    SlotLease lease(core);
    // Declared after the lease, so the transfer is destroyed while the slot it runs on is still
    // held.
    detail::Transfer transfer(*lease.slot, request, [&](std::string_view data) {
      // Tested before appending, so the stored body does not exceed the cap; returning false stops
      // the transfer.
      if (answer.body.size() + data.size() > kMaxAnswerBytes) {
        over_cap = true;
        return false;
      }
      answer.body.append(data);
      return true;
    });
    transfer.drive();
    answer.status = transfer.status();
    failure = transfer.failure();
    timed_out = transfer.timed_out();
  }
  // Comes before the failure check, because a transfer stopped by the callback may also report a
  // failure, and the size is the real cause.
  if (over_cap) throw LLMProtocolError("模型服务的回答超过大小上限");
  if (!failure.empty()) {
    if (timed_out) throw LLMConnectionError(fmt::format("模型服务请求超时（{:.0f} 秒）", timeout_s));
    throw LLMConnectionError(core.redact("无法连接模型服务: " + failure));
  }
  return answer;
}

Json message_json(const ChatMessage& m) {
  Json out = Json::object();
  out["role"] = m.role;
  out["content"] = m.content;  // empty text beside tool calls, never null
  if (!m.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& c : m.tool_calls)
      calls.push_back({{"id", c.id},
                       {"type", "function"},
                       {"function", {{"name", c.name}, {"arguments", c.arguments_json}}}});
    out["tool_calls"] = std::move(calls);
  }
  if (!m.tool_call_id.empty()) out["tool_call_id"] = m.tool_call_id;
  return out;
}

// The two pointers borrow the caller's vectors, which must live until `dump_body` returns.
// `messages` must be set; `tools` may be null.
struct ChatBody {
  const std::vector<ChatMessage>* messages = nullptr;
  double temperature = 0.5;
  std::optional<std::int64_t> max_tokens;
  std::optional<Json> response_format;
  bool thinking_off = false;
  bool stream = false;
  const std::vector<ToolDefinition>* tools = nullptr;
};

// Optional fields are left out rather than sent as null, so the server applies its own defaults. A
// tool whose parameters are not a JSON object raises ValueError before anything is sent.
std::string dump_body(const GatewayCore& core, const ChatBody& b) {
  Json body = Json::object();
  body["model"] = core.config.model;
  Json msgs = Json::array();
  for (const auto& m : *b.messages) msgs.push_back(message_json(m));
  body["messages"] = std::move(msgs);
  body["temperature"] = b.temperature;
  if (b.max_tokens) body["max_tokens"] = *b.max_tokens;
  if (b.response_format) body["response_format"] = *b.response_format;
  if (b.stream) body["stream"] = true;
  if (b.tools && !b.tools->empty()) {
    Json tools = Json::array();
    for (const auto& t : *b.tools) {
      auto params = json::parse(t.parameters_json);
      if (!params || !params->is_object()) throw ValueError("工具 " + t.name + " 的参数定义不是 JSON 对象");
      tools.push_back({{"type", "function"},
                       {"function", {{"name", t.name}, {"description", t.description}, {"parameters", *params}}}});
    }
    body["tools"] = std::move(tools);
    body["tool_choice"] = "auto";
  }
  if (b.thinking_off) body["chat_template_kwargs"] = {{"enable_thinking", false}};
  // Text that is not valid UTF-8 must not fail the request: it is replaced.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

struct ChatAnswer {
  std::string text;
  std::string finish;
};

// Reads the first choice and ignores others. A broken structure throws, but missing or non-text
// content gives an empty `text`, which `chat_impl` handles together with `finish`.
ChatAnswer read_chat_answer(const std::string& body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) throw LLMProtocolError("模型服务的回答不是 JSON 对象");
  auto choices = parsed->find("choices");
  if (choices == parsed->end() || !choices->is_array() || choices->empty())
    throw LLMProtocolError("模型服务的回答没有任何选项（choices）");
  const Json& choice = (*choices)[0];
  ChatAnswer out;
  if (!choice.is_object()) throw LLMProtocolError("模型服务的回答选项不是 JSON 对象");
  if (auto f = choice.find("finish_reason"); f != choice.end() && f->is_string()) out.finish = f->get<std::string>();
  auto msg = choice.find("message");
  if (msg != choice.end() && msg->is_object()) {
    if (auto c = msg->find("content"); c != msg->end() && c->is_string()) out.text = c->get<std::string>();
    // Reasoning stands in for empty content just when the model stopped by itself. After "length"
    // the reasoning was cut off, so the text stays empty and the budget can be doubled instead.
    if (out.text.empty() && out.finish == "stop") {
      if (auto r = msg->find("reasoning"); r != msg->end() && r->is_string()) out.text = r->get<std::string>();
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

LLMGateway::LLMGateway(config::LLMConfig config, std::shared_ptr<GatewayTimer> timer)
    : core_(std::make_shared<GatewayCore>(std::move(config), std::move(timer))) {}

LLMGateway::~LLMGateway() { core_->close(); }

const config::LLMConfig& LLMGateway::config() const { return core_->config; }

void LLMGateway::close() { core_->close(); }

std::string LLMGateway::chat(const std::vector<ChatMessage>& messages, const ChatOptions& options) {
  return chat_impl(messages, options, false);
}

// Runs the whole retry chain. A probe gets a single attempt and at most 10 seconds, and an empty
// answer counts as success for it, since the server did respond.
std::string LLMGateway::chat_impl(const std::vector<ChatMessage>& messages, const ChatOptions& options,
                                  bool probe) {
  GatewayCore& core = *core_;
  // Held across all attempts and the waits between them, so a gateway closed meanwhile keeps its
  // pool open until this chain ends.
  InFlight in_flight(core);

  ChatBody body;
  body.messages = &messages;
  body.temperature = options.temperature;
  if (options.max_tokens > 0) body.max_tokens = options.max_tokens;
  if (!options.response_format_json.empty()) {
    auto rf = json::parse(options.response_format_json);
    if (!rf || !rf->is_object()) throw ValueError("response_format 必须是 JSON 对象");
    body.response_format = std::move(*rf);
  }
  body.thinking_off = options.skip_thinking && !core.thinking_toggle_unsupported.load();

  double timeout_s = static_cast<double>(core.config.timeout);
  if (probe) timeout_s = std::min(timeout_s, 10.0);
  // The setting counts retries, so one is added for the first attempt: 2 gives three attempts, and
  // 9 is clamped to 5 and gives six.
  const int attempts = probe ? 1 : static_cast<int>(std::clamp<std::int64_t>(core.config.retry_attempts, 0, 5)) + 1;

  for (;;) {  // a refused thinking switch restarts the chain once
    std::exception_ptr last;
    bool restart = false;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      std::string error_text;
      try {
        HttpAnswer answer;
        {
          // Covers just the exchange, so the permit is free for other calls during the backoff.
          // The body is built anew each time because an earlier attempt may have changed the
          // budget or the thinking switch.
          Permit permit(core);
          answer = post_json(core, "/chat/completions", dump_body(core, body), timeout_s);
        }
        if (answer.status < 200 || answer.status >= 300) raise_status(core, answer.status, answer.body);
        ChatAnswer got = read_chat_answer(answer.body);
        if (!got.text.empty()) return got.text;

        const bool last_attempt = attempt == attempts;
        // First remedy for an empty answer: switch thinking off and ask again without a wait. It
        // is passed over if thinking is already off, the server refuses the switch, no attempt is
        // left, or the answer ran out of a known budget, which doubling treats below.
        if (!body.thinking_off && !core.thinking_toggle_unsupported.load() &&
            (got.finish != "length" || !body.max_tokens) && !last_attempt) {
          gateway_logger()->warn("LLM 返回空回答（finish={}），关闭思考降级重试",
                         got.finish.empty() ? "未知" : got.finish);
          body.thinking_off = true;
          last = std::make_exception_ptr(LLMTruncatedResponseError("回答为空，已关闭思考降级重试"));
          continue;
        }
        if (got.finish != "length") {
          if (probe) return std::string();
          // Say whether thinking was switched off: with no attempt left (no
          // retries configured) it was not.
          throw LLMTruncatedResponseError(
              body.thinking_off
                  ? "LLM 返回空回答（已尝试关闭思考；推理模型思考可能耗尽服务端输出上限，或网关间歇性异常），请重试"
                  : "LLM 返回空回答（未重试，未关闭思考；推理模型思考可能耗尽服务端输出上限，或网关间歇性异常），请重试");
        }
        // From here `finish` is "length". Doubling needs a known budget below the cap and another
        // attempt to use it.
        if (!body.max_tokens || *body.max_tokens >= kMaxTokensHardCap || last_attempt) {
          if (probe) return std::string();
          std::string budget = body.max_tokens ? std::to_string(*body.max_tokens) : "未设置";
          throw LLMTruncatedResponseError("LLM 返回空回答（max_tokens=" + budget + "，已到可重试上限），请重试");
        }
        std::int64_t old = *body.max_tokens;
        // With enough attempts a budget of 1000 grows to 2000, 4000 and then 4096, where the check
        // above ends the chain. The retry follows at once, as waiting would not help a budget that
        // is too small.
        body.max_tokens = std::min(old * 2, kMaxTokensHardCap);
        last = std::make_exception_ptr(
            LLMTruncatedResponseError("回答为空（思考耗尽 " + std::to_string(old) + " token 预算），加倍重试"));
        gateway_logger()->warn("LLM 响应被截断（第 {}/{} 次），加倍 max_tokens 重试", attempt, attempts);
        continue;
      } catch (const LLMRateLimitError& e) {
        // This handler must stand before the one for LLMStatusError, its base class. Protocol and
        // truncation errors match no handler here and leave the chain immediately.
        last = std::current_exception();
        error_text = e.message();
      } catch (const LLMStatusError& e) {
        // The refusal is remembered and the chain starts again at attempt 1 without the switch. It
        // cannot loop: `thinking_off` is now false and the stored flag keeps the empty-answer
        // fallback from setting it, so a second 400 is rethrown below.
        if (e.status() == 400 && body.thinking_off) {
          gateway_logger()->info("服务端不支持 enable_thinking 开关，回退为默认行为: {}", e.message());
          core.thinking_toggle_unsupported.store(true);
          body.thinking_off = false;
          restart = true;
          break;
        }
        // Other statuses, such as 401 or 404, would give the same answer again and go straight to
        // the caller.
        if (!is_retryable(e.status())) throw;
        last = std::current_exception();
        error_text = e.message();
      } catch (const LLMConnectionError& e) {
        last = std::current_exception();
        error_text = e.message();
      }
      if (attempt < attempts) {
        double wait = kRetryBackoffSeconds[std::min<std::size_t>(attempt - 1, kRetryBackoffSeconds.size() - 1)];
        gateway_logger()->warn("LLM 调用失败（第 {}/{} 次），{:.0f} 秒后重试: {}", attempt, attempts, wait, error_text);
        core.timer->sleep_seconds(wait);
      }
    }
    if (restart) continue;
    // Reached when the last attempt ended in a retryable error; at least one attempt runs, so
    // `last` is set.
    std::rethrow_exception(last);
  }
}

// ---------------------------------------------------------------------------
// Streams

namespace detail {

// One streamed call. `phase`, the queue and the parsers are touched under `pull_mutex`; `close`
// reaches a running pull just through the atomic flag, `transfer_mutex` and the permits.
struct StreamState {
  std::shared_ptr<GatewayCore> core;
  std::vector<ChatMessage> messages;
  StreamOptions options;
  bool text_only = false;

  std::mutex pull_mutex;      // one pull at a time; close waits for it
  std::mutex transfer_mutex;  // guards `transfer` for an abort from another thread
  std::atomic<bool> closed{false};

  enum class Phase { idle, running, ended } phase = Phase::idle;
  // This flag and `in_flight` record what `start` has obtained so far, so `release` can undo a
  // start that failed at any step.
  bool have_permit = false;
  bool in_flight = false;
  SlotPtr slot{nullptr, nullptr};
  std::unique_ptr<Transfer> transfer;

  SseParser sse;
  ToolCallAssembler tools;
  std::deque<ChatStreamEvent> queue;
  std::string error_body;
  std::exception_ptr pending;  // raised once the queued events are taken

  // Turns complete server-sent events into queued stream events. An event leaves the parser before
  // it is read, so a faulty one is not met again.
  void take_events() {
    auto& events = sse.events();
    while (!events.empty()) {
      std::string data = std::move(events.front());
      events.pop_front();
      json::ParseFailure failure;
      auto chunk = json::parse(data, &failure);
      if (!chunk && failure.kind == json::ParseFailure::Kind::too_deep)
        throw LLMProtocolError("模型服务的流式回答 JSON 嵌套过深");
      if (!chunk) throw LLMProtocolError("模型服务的流式回答不是 JSON");
      read_chunk(*chunk, queue, tools);
    }
  }

  // Receives the raw bytes. With a non-2xx status they are kept as error text up to the cap, and
  // the rest is dropped while the transfer runs on. A parse error is stored in `pending` instead
  // of being thrown through the transfer; false stops the transfer.
  bool on_data(std::string_view data) {
    long status = transfer ? transfer->status() : 0;
    if (status < 200 || status >= 300) {
      if (error_body.size() < kMaxErrorBodyBytes)
        error_body.append(data.substr(0, kMaxErrorBodyBytes - error_body.size()));
      return true;
    }
    try {
      sse.feed(data);
      take_events();
      return true;
    } catch (...) {
      if (!pending) pending = std::current_exception();
      return false;
    }
  }

  // Takes the permit, then the in-flight count, then a connection. Since the wait comes before
  // `begin_call`, a gateway closed during the wait is noticed and gives LLMClosedError. There are
  // no retries here.
  void start() {
    if (options.acquire_timeout) {
      double wait = std::max(0.0, *options.acquire_timeout);
      switch (core->permits.acquire_for(std::chrono::duration<double>(wait), options.max_waiting, closed)) {
        case Permits::Outcome::granted:
          break;
        case Permits::Outcome::timed_out:
          throw LLMBusyError(fmt::format("LLM 并发信号量等待超时（{:.0f}s）", wait));
        case Permits::Outcome::crowded:
          throw LLMBusyError(fmt::format("等待模型的请求已有 {} 个", options.max_waiting));
        case Permits::Outcome::abandoned:
          throw LLMClosedError("模型流已关闭");
      }
    } else {
      core->permits.acquire();
    }
    have_permit = true;
    core->begin_call();
    in_flight = true;

    ChatBody body;
    body.messages = &messages;
    body.temperature = options.temperature;
    if (options.max_tokens > 0) body.max_tokens = options.max_tokens;
    body.thinking_off = options.skip_thinking && !core->thinking_toggle_unsupported.load();
    body.stream = true;
    body.tools = &options.tools;

    HttpRequest request;
    request.url = core->config.base_url + "/chat/completions";
    request.body = dump_body(*core, body);
    request.bearer = core->bearer();
    request.event_stream = true;
    request.connect_timeout_ms = core->timeout_ms(std::min<double>(static_cast<double>(core->config.timeout), 10.0));
    // For a stream the configured timeout limits the time without data, not the whole answer, so a
    // long answer may run far beyond it.
    request.idle_timeout_s = static_cast<long>(core->config.timeout);
    request.total_timeout_ms = kStreamTotalCapMs;
    slot = core->pool.acquire();
    auto t = std::make_unique<Transfer>(*slot, request, [this](std::string_view d) { return on_data(d); });
    {
      std::lock_guard lock(transfer_mutex);
      transfer = std::move(t);
    }
    phase = Phase::running;
  }

  // Decides how the stream ends. The results are copied first because `drop_transfer` destroys
  // their source. The order of the checks matters: an error already stored by `on_data` must not
  // be replaced by the failure that stopping the transfer may cause.
  void finish_transfer() {
    const long status = transfer->status();
    const std::string failure = transfer->failure();
    const bool aborted = transfer->aborted();
    const bool timed_out = transfer->timed_out();
    drop_transfer();
    phase = Phase::ended;
    if (aborted) {
      queue.clear();
      return;
    }
    if (pending) return;
    if (status != 0 && (status < 200 || status >= 300)) {
      queue.clear();
      // Thrown and caught on the spot to reuse the message and error types of `raise_status`,
      // while `next` delivers the error.
      try {
        raise_status(*core, status, error_body);
      } catch (...) {
        pending = std::current_exception();
      }
      return;
    }
    // A connection that breaks after the parser has reported the end of the answer does no harm.
    // Otherwise the events already queued are still delivered before the error.
    if (!failure.empty() && !sse.done()) {
      std::string text = timed_out ? fmt::format("模型服务的流式回答超时（{} 秒无数据）", core->config.timeout)
                                   : core->redact("模型服务的流式回答中断: " + failure);
      pending = std::make_exception_ptr(LLMConnectionError(std::move(text)));
      return;
    }
    try {
      sse.finish();
      take_events();
    } catch (...) {
      pending = std::current_exception();
      return;
    }
    // Tool calls arrive in pieces, so they are handed out in one event after all the text. The
    // error paths return earlier, so a half-received call is not delivered.
    if (!tools.empty()) queue.push_back(ChatStreamEvent{.tool_calls = tools.calls()});
  }

  // The pointer is moved out under the lock, so `close` aborts either a live transfer or none. The
  // transfer is destroyed before its slot goes back, as another call may take the slot at once.
  void drop_transfer() {
    std::unique_ptr<Transfer> t;
    {
      std::lock_guard lock(transfer_mutex);
      t = std::move(transfer);
    }
    t.reset();
    if (slot) core->pool.release(std::move(slot));
  }

  // Ends the call: the connection back to the pool, the in-flight count
  // down, the permit returned. Idempotent.
  void release() {
    drop_transfer();
    phase = Phase::ended;
    if (in_flight) {
      in_flight = false;
      core->end_call();
    }
    if (have_permit) {
      have_permit = false;
      core->permits.release();
    }
  }

  // Returns the next event, or nothing at the end or after `close`. A failed start releases
  // everything and sets the phase to ended, so a further pull returns nothing rather than trying
  // again.
  std::optional<ChatStreamEvent> next() {
    std::lock_guard pull(pull_mutex);
    if (closed.load()) {
      release();
      return std::nullopt;
    }
    if (phase == Phase::idle) {
      try {
        start();
      } catch (...) {
        release();
        throw;
      }
    }
    for (;;) {
      // Queued events go first, then a stored error, then the end. The error is cleared before it
      // is thrown, so it is raised once.
      if (!queue.empty()) {
        ChatStreamEvent ev = std::move(queue.front());
        queue.pop_front();
        return ev;
      }
      if (phase == Phase::ended) {
        release();
        if (pending) {
          auto e = pending;
          pending = nullptr;
          std::rethrow_exception(e);
        }
        return std::nullopt;
      }
      // Runs the connection just until an event is queued or the transfer is done; the rest of the
      // answer is read by later pulls.
      bool done = transfer->drive([this] { return !queue.empty(); });
      if (done) finish_transfer();
    }
  }

  // May be called while another thread is inside `next`. The flag, the abort and the wake-up must
  // come before `pull_mutex` is taken, because they make the running pull give that mutex up.
  // `transfer_mutex` is released first, since a pull takes it while holding `pull_mutex`.
  void close() {
    closed.store(true);
    {
      std::lock_guard lock(transfer_mutex);
      if (transfer) transfer->abort();
    }
    core->permits.wake_all();  // a pull still waiting for its permit gives up
    std::lock_guard pull(pull_mutex);
    release();
  }
};

}  // namespace detail

ChatStream::ChatStream(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {}
ChatStream::ChatStream(ChatStream&&) noexcept = default;
// Closes the stream being replaced first: StreamState has no destructor of its own to return the
// permit and the in-flight count.
ChatStream& ChatStream::operator=(ChatStream&& other) noexcept {
  if (this != &other) {
    if (state_) state_->close();
    state_ = std::move(other.state_);
  }
  return *this;
}
ChatStream::~ChatStream() {
  if (state_) state_->close();
}

std::optional<ChatStreamEvent> ChatStream::next() {
  if (!state_) return std::nullopt;
  return state_->next();
}

void ChatStream::close() {
  if (state_) state_->close();
}

// Skips events without text, so an empty string is not mistaken for content; nothing returned
// means the stream ended.
std::optional<std::string> ChatTextStream::next() {
  while (auto ev = stream_.next()) {
    if (ev->delta && !ev->delta->empty()) return std::move(*ev->delta);
  }
  return std::nullopt;
}

// Sends nothing yet. Errors such as LLMBusyError or LLMClosedError therefore come from the first
// `next`, not from here.
ChatStream LLMGateway::chat_stream_events(std::vector<ChatMessage> messages, StreamOptions options) {
  auto state = std::make_shared<detail::StreamState>();
  state->core = core_;
  state->messages = std::move(messages);
  state->options = std::move(options);
  return ChatStream(std::move(state));
}

ChatTextStream LLMGateway::chat_stream(std::vector<ChatMessage> messages, StreamOptions options) {
  // Without tools the request offers none to the model, which suits a reader that passes on text
  // alone.
  options.tools.clear();
  return ChatTextStream(chat_stream_events(std::move(messages), std::move(options)));
}

// ---------------------------------------------------------------------------
// Embeddings and probes

std::vector<std::vector<double>> LLMGateway::embed(const std::vector<std::string>& texts) {
  // No texts means no request, so this succeeds even on a closed gateway. Otherwise one attempt is
  // made, without the retries of `chat_impl`.
  if (texts.empty()) return {};
  GatewayCore& core = *core_;
  InFlight in_flight(core);
  Json body = {{"model", core.config.embed_model}, {"input", texts}};
  HttpAnswer answer;
  {
    Permit permit(core);
    answer = post_json(core, "/embeddings", body.dump(-1, ' ', false, Json::error_handler_t::replace),
                       static_cast<double>(core.config.timeout));
  }
  if (answer.status < 200 || answer.status >= 300) raise_status(core, answer.status, answer.body);
  auto parsed = json::parse(answer.body);
  if (!parsed || !parsed->is_object()) throw LLMProtocolError("嵌入服务的回答不是 JSON 对象");
  auto data = parsed->find("data");
  if (data == parsed->end() || !data->is_array()) throw LLMProtocolError("嵌入服务的回答没有 data 列表");
  std::vector<std::pair<std::int64_t, std::vector<double>>> items;
  items.reserve(data->size());
  for (const auto& item : *data) {
    if (!item.is_object()) throw LLMProtocolError("嵌入服务的回答项不是 JSON 对象");
    // An item without an index takes its position in the list; an index that is not an integer is
    // an error.
    std::int64_t index = static_cast<std::int64_t>(items.size());
    if (auto i = item.find("index"); i != item.end()) {
      auto v = json::strict_int64(*i);
      if (!v) throw LLMProtocolError("嵌入服务的回答项序号无效");
      index = *v;
    }
    auto emb = item.find("embedding");
    if (emb == item.end() || !emb->is_array()) throw LLMProtocolError("嵌入服务的回答项没有向量");
    std::vector<double> vec;
    vec.reserve(emb->size());
    for (const auto& x : *emb) {
      if (!x.is_number()) throw LLMProtocolError("嵌入服务的向量含非数值");
      vec.push_back(x.get<double>());
    }
    items.emplace_back(index, std::move(vec));
  }
  // Servers may answer out of order: items with index 1 and 0 are swapped back to match the input
  // texts. Items with equal indexes keep their order of arrival.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::vector<double>> out;
  out.reserve(items.size());
  for (auto& [_, vec] : items) out.push_back(std::move(vec));
  return out;
}

// Any gateway error counts as no connection. A server that refuses the thinking switch can still
// pass, because the restart in `chat_impl` does not use up the probe's single attempt.
bool LLMGateway::test_connection() {
  try {
    ChatOptions options;
    options.temperature = 0.1;
    options.skip_thinking = true;
    chat_impl({ChatMessage{.role = "user", .content = "Hello"}}, options, true);
    return true;
  } catch (const Error&) {
    return false;
  }
}

bool LLMGateway::chat_available(bool probe) {
  GatewayCore& core = *core_;
  // Taken before the request, so the age includes the probe itself: after a probe of 10 seconds
  // the result serves for about 50 more. The lock is not held during the request, so two callers
  // may probe at the same time.
  double now = core.timer->monotonic_seconds();
  if (!probe) {
    std::lock_guard lock(core.probe_mutex);
    if (core.chat_probe.result && now - core.chat_probe.at < kChatProbeTtlSeconds) return *core.chat_probe.result;
  }
  bool ok = test_connection();
  std::lock_guard lock(core.probe_mutex);
  core.chat_probe = {ok, now};
  return ok;
}

// Makes the next `chat_available` ask the server, whatever the age of the stored result.
void LLMGateway::invalidate_chat_probe() {
  std::lock_guard lock(core_->probe_mutex);
  core_->chat_probe = {};
}

// Without a configured model the answer is false and nothing is sent or stored. `probe` skips the
// stored result but still renews it.
bool LLMGateway::embed_available(bool probe) {
  GatewayCore& core = *core_;
  if (core.config.embed_model.empty()) return false;
  double now = core.timer->monotonic_seconds();
  if (!probe) {
    std::lock_guard lock(core.probe_mutex);
    if (core.embed_probe.result && now - core.embed_probe.at < kEmbedProbeTtlSeconds)
      return *core.embed_probe.result;
  }
  bool ok = false;
  try {
    embed({"ping"});
    ok = true;
  } catch (const Error&) {
    gateway_logger()->debug("嵌入模型不可用: {}", core.config.embed_model);
  }
  std::lock_guard lock(core.probe_mutex);
  core.embed_probe = {ok, now};
  return ok;
}

LLMCapabilities LLMGateway::capabilities(bool probe) {
  LLMCapabilities caps;
  caps.chat = chat_available(probe);
  // `probe` applies to chat alone; the embeddings answer may come from a stored result up to five
  // minutes old.
  caps.embeddings = embed_available(false);
  caps.model = core_->config.model;
  caps.embed_model = core_->config.embed_model;
  return caps;
}

}  // namespace brevant::llm
