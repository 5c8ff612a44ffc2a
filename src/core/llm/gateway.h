#pragma once
// LLMGateway: the one client through which the process talks to the model
// server (an OpenAI-compatible chat-completions and embeddings API).
//
// Guarantees:
// - At most `max_concurrent` requests are at the server at once: a counting
//   semaphore is held around each single chat attempt, each embeddings call
//   and each whole streamed call. Back-off waits between attempts never hold
//   a permit.
// - Non-streamed chat retries connection failures, 429 and 408/5xx with waits
//   of 1, 4, 10, 10... seconds; other statuses fail at once. An empty answer is
//   retried at once with thinking switched off, or with a doubled output
//   budget when it was cut by the budget. Streams and embeddings never retry.
// - `close` marks the gateway closed: new calls are refused with
//   LLMClosedError, calls in flight finish on the same connections, and the
//   last one to leave releases them.
// - The API key is sent only in the Authorization header; it never reaches a
//   log line or an error text.
//
// Every operation blocks on the calling thread; any number of threads may
// share one gateway. No runtime lock is expected to be held (model calls never
// run under `write_lock`).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/groups.h"
#include "core/llm/errors.h"

namespace brevant::llm {

// A tool call as the model made it. `arguments_json` is the JSON text of the
// parsed arguments ("{}" when none came; {"_raw": text} when the text was not
// JSON).
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments_json = "{}";
};

struct ChatMessage {
  std::string role;  // "system", "user", "assistant", "tool"
  std::string content;
  std::vector<ToolCall> tool_calls;  // an assistant's earlier tool calls
  std::string tool_call_id;          // a tool message's answer to that call
};

// A function tool offered to a streamed call.
struct ToolDefinition {
  std::string name;
  std::string description;
  std::string parameters_json = R"({"type":"object","properties":{}})";  // a JSON Schema object
};

struct ChatOptions {
  double temperature = 0.5;
  std::int64_t max_tokens = 0;      // 0: no budget sent
  std::string response_format_json;  // a JSON object, e.g. {"type":"json_object"}; empty: none
  bool skip_thinking = false;
};

struct StreamOptions {
  double temperature = 0.5;
  std::int64_t max_tokens = 0;
  bool skip_thinking = false;
  std::optional<double> acquire_timeout;  // seconds to wait for a permit; none: unbounded
  // With a bounded wait: when this many calls already wait for a permit,
  // LLMBusyError at once instead of one more waiter (0: no bound).
  std::size_t max_waiting = 0;
  std::vector<ToolDefinition> tools;
};

// One event of a streamed call; exactly one member is set.
struct ChatStreamEvent {
  std::optional<std::string> delta;
  std::optional<std::string> reasoning;
  std::optional<std::vector<ToolCall>> tool_calls;  // once, after the last chunk
  std::optional<std::string> finish;
};

struct LLMCapabilities {
  bool chat = false;
  bool embeddings = false;
  std::string model;
  std::string embed_model;
};

// Time as the gateway sees it: a monotonic clock for the probe caches and the
// back-off sleep. Tests inject one that records the waits instead of sleeping.
class GatewayTimer {
 public:
  virtual ~GatewayTimer() = default;
  virtual double monotonic_seconds() = 0;
  virtual void sleep_seconds(double seconds) = 0;
};

namespace detail {
struct GatewayCore;
struct StreamState;
}  // namespace detail

// A streamed call, pulled by its consumer. Nothing is sent before the first
// `next`. The permit is held from the first pull until the end of the stream,
// a failure, or `close`; a consumer that stops early must close (the
// destructor does). `close` may be called from another thread while `next`
// blocks: it aborts the transfer, `next` then returns nullopt.
class ChatStream {
 public:
  ChatStream(ChatStream&&) noexcept;
  ChatStream& operator=(ChatStream&&) noexcept;
  ~ChatStream();

  // The next event, or nullopt at the end. Throws LLMBusyError (no permit in
  // time, or too many waiting), LLMClosedError (also when closed while
  // waiting for its permit), LLMConnectionError, LLMStatusError, LLMProtocolError.
  std::optional<ChatStreamEvent> next();
  void close();

 private:
  friend class LLMGateway;
  explicit ChatStream(std::shared_ptr<detail::StreamState> state);
  std::shared_ptr<detail::StreamState> state_;
};

// The answer texts of a streamed call: its non-empty deltas only.
class ChatTextStream {
 public:
  std::optional<std::string> next();
  void close() { stream_.close(); }

 private:
  friend class LLMGateway;
  explicit ChatTextStream(ChatStream stream) : stream_(std::move(stream)) {}
  ChatStream stream_;
};

class LLMGateway {
 public:
  // Nothing is sent at construction. `timer` defaults to the real clock.
  explicit LLMGateway(config::LLMConfig config, std::shared_ptr<GatewayTimer> timer = nullptr);
  LLMGateway(const LLMGateway&) = delete;
  LLMGateway& operator=(const LLMGateway&) = delete;
  // Closes (mark and drain); streams still open keep what they need.
  ~LLMGateway();

  // The settings group this gateway was built from; never re-read.
  const config::LLMConfig& config() const;

  // The answer text of a non-streamed chat (with the retry chain above).
  // Throws LLMConnectionError, LLMRateLimitError, LLMStatusError,
  // LLMTruncatedResponseError, LLMProtocolError, LLMClosedError.
  std::string chat(const std::vector<ChatMessage>& messages, const ChatOptions& options = {});

  ChatStream chat_stream_events(std::vector<ChatMessage> messages, StreamOptions options = {});
  // As chat_stream_events without tools; only the delta texts.
  ChatTextStream chat_stream(std::vector<ChatMessage> messages, StreamOptions options = {});

  // One vector per text, in input order. An empty list sends nothing.
  std::vector<std::vector<double>> embed(const std::vector<std::string>& texts);

  // "Hello" with thinking off, one attempt, at most 10 s; true when the
  // server answered (an empty answer counts). Never throws a model error.
  bool test_connection();
  // Cached for 60 s unless `probe`.
  bool chat_available(bool probe = false);
  void invalidate_chat_probe();
  // False at once without an embeddings model; cached for 300 s unless `probe`.
  bool embed_available(bool probe = false);
  // Chat with the same `probe`; embeddings always from its cache.
  LLMCapabilities capabilities(bool probe = false);

  // No new calls; calls in flight finish, the last one releases the
  // connections. Returns at once.
  void close();

 private:
  std::string chat_impl(const std::vector<ChatMessage>& messages, const ChatOptions& options,
                        bool probe);
  std::shared_ptr<detail::GatewayCore> core_;
};

}  // namespace brevant::llm
