/*
 * Turns raw transfer bytes into event payloads, and parsed payloads into chat stream events and
 * tool calls. feed() cuts the bytes into lines, line() gathers their data fields, and an empty
 * line makes dispatch() queue them as one event. Bytes may be split anywhere, so partial_ keeps an
 * unfinished line and data_ an unfinished event between calls until finish() flushes both.
 * read_chunk() works on JSON that is already parsed and passes tool-call pieces to a
 * ToolCallAssembler, whose calls() gives complete arguments only after the last piece is merged.
 */
#include "core/llm/internal/sse.h"

#include "core/llm/errors.h"

namespace brevant::llm::detail {

void SseParser::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      if (partial_.size() + bytes.size() > kMaxSseLine)
        throw LLMProtocolError("模型服务的流式回答行过长");
      partial_.append(bytes);
      return;
    }
    if (partial_.empty()) {
      line(bytes.substr(0, nl));
    } else {
      if (partial_.size() + nl > kMaxSseLine) throw LLMProtocolError("模型服务的流式回答行过长");
      partial_.append(bytes.substr(0, nl));
      std::string whole = std::move(partial_);
      // A moved-from string has an unspecified value, so it is cleared before the next line is
      // gathered; doing so before line() also holds if line() throws.
      partial_.clear();
      line(whole);
    }
    bytes.remove_prefix(nl + 1);
  }
}

void SseParser::finish() {
  if (!partial_.empty()) {
    std::string rest = std::move(partial_);
    partial_.clear();
    line(rest);
  }
  dispatch();
}

void SseParser::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty()) {
    dispatch();
    return;
  }
  if (text.front() == ':') return;  // comment (keep-alive)
  auto colon = text.find(':');
  std::string_view field = text.substr(0, colon);
  // A line without a colon is a field name with an empty value.
  std::string_view value = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field != "data") return;  // event, id, retry: unused here
  if (data_.size() + value.size() + 1 > kMaxSseLine) throw LLMProtocolError("模型服务的流式事件过长");
  // "data: a" and "data: b" give "a\nb"; has_data_ rather than data_ is tested so that an empty
  // first data line still counts.
  if (has_data_) data_.push_back('\n');
  data_.append(value);
  has_data_ = true;
}

void SseParser::dispatch() {
  if (!has_data_) return;
  std::string data = std::move(data_);
  data_.clear();
  has_data_ = false;
  // Events after "[DONE]" are dropped, but their buffer has been reset above.
  if (done_) return;
  if (data == "[DONE]") {
    done_ = true;
    return;
  }
  events_.push_back(std::move(data));
}

namespace {

const json::Json* member(const json::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_of(const json::Json* v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

void ToolCallAssembler::merge(const json::Json& piece) {
  if (!piece.is_object()) return;
  std::int64_t index = 0;
  if (const auto* i = member(piece, "index")) index = json::strict_int64(*i).value_or(0);
  Slot& slot = slots_[index];
  // A later id or name replaces the earlier one, while arguments are appended: {"a" and then :1}
  // become {"a":1}.
  if (auto id = text_of(member(piece, "id")); !id.empty()) slot.id = std::move(id);
  if (const auto* fn = member(piece, "function")) {
    if (auto name = text_of(member(*fn, "name")); !name.empty()) slot.name = std::move(name);
    if (auto args = text_of(member(*fn, "arguments")); !args.empty()) {
      if (slot.arguments.size() + args.size() > kMaxSseLine)
        throw LLMProtocolError("模型服务的工具调用参数过长");
      slot.arguments += args;
    }
  }
}

std::vector<ToolCall> ToolCallAssembler::calls() const {
  std::vector<ToolCall> out;
  out.reserve(slots_.size());
  for (const auto& [index, slot] : slots_) {
    ToolCall call;
    call.id = slot.id.empty() ? "call_" + std::to_string(index) : slot.id;
    call.name = slot.name;
    if (slot.arguments.empty()) {
      call.arguments_json = "{}";
    } else if (auto parsed = json::parse(slot.arguments)) {
      call.arguments_json = json::dump_compact_ascii(*parsed);
    } else {
      // Text that does not parse is wrapped under "_raw", so arguments_json is still a JSON
      // object.
      call.arguments_json = json::dump_compact_ascii(json::Json{{"_raw", slot.arguments}});
    }
    out.push_back(std::move(call));
  }
  return out;
}

void read_chunk(const json::Json& chunk, std::deque<ChatStreamEvent>& out, ToolCallAssembler& tools) {
  const auto* choices = member(chunk, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return;
  const json::Json& choice = (*choices)[0];
  const json::Json* delta = member(choice, "delta");
  if (delta) {
    if (auto content = text_of(member(*delta, "content")); !content.empty())
      out.push_back(ChatStreamEvent{.delta = std::move(content)});
    auto reasoning = text_of(member(*delta, "reasoning_content"));
    if (reasoning.empty()) reasoning = text_of(member(*delta, "reasoning"));
    if (!reasoning.empty()) out.push_back(ChatStreamEvent{.reasoning = std::move(reasoning)});
  }
  if (auto finish = text_of(member(choice, "finish_reason")); !finish.empty())
    out.push_back(ChatStreamEvent{.finish = std::move(finish)});
  // Handled last, so the slots change only after this chunk's events are queued.
  if (delta) {
    if (const auto* calls = member(*delta, "tool_calls"); calls && calls->is_array())
      for (const auto& piece : *calls) tools.merge(piece);
  }
}

}  // namespace brevant::llm::detail
