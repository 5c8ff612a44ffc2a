#pragma once
// Server-sent events as the chat-completions stream uses them: "data:" lines,
// an empty line ending each event, "[DONE]" ending the stream. The peer decides
// nothing about allocations: a line past the cap is a protocol error.
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/gateway.h"
#include "utils/json.h"

namespace brevant::llm::detail {

inline constexpr std::size_t kMaxSseLine = 1u << 20;

class SseParser {
 public:
  // Throws LLMProtocolError when a line or an event grows past the cap.
  void feed(std::string_view bytes);
  // At the end of the transfer: an event without its closing empty line.
  void finish();
  // Data payloads of complete events, oldest first.
  std::deque<std::string>& events() { return events_; }
  bool done() const { return done_; }

 private:
  void line(std::string_view text);
  void dispatch();

  std::string partial_;
  std::string data_;
  bool has_data_ = false;
  bool done_ = false;
  std::deque<std::string> events_;
};

// Reassembles tool calls from their streamed pieces, keyed by index.
class ToolCallAssembler {
 public:
  void merge(const json::Json& piece);
  bool empty() const { return slots_.empty(); }
  // Ascending index; missing ids become "call_<index>".
  std::vector<ToolCall> calls() const;

 private:
  struct Slot {
    std::string id;
    std::string name;
    std::string arguments;
  };
  std::map<std::int64_t, Slot> slots_;
};

// The events of one parsed chunk, in order: delta, reasoning, finish; its
// tool-call pieces go to `tools`. Chunks without choices give nothing.
void read_chunk(const json::Json& chunk, std::deque<ChatStreamEvent>& out, ToolCallAssembler& tools);

}  // namespace brevant::llm::detail
