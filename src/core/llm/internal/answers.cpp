/*
 * Finds a JSON object in a model's free-form answer by trying ever smaller pieces of the text, and
 * renders single JSON values as plain strings. The pieces are views into the caller's buffer,
 * which must stay alive during the call.
 */
#include "core/llm/internal/answers.h"

#include <vector>

#include "core/llm/errors.h"
#include "utils/log.h"
#include "utils/unicode.h"

namespace brevant::llm::detail {

json::Json extract_json_object(std::string_view answer) {
  if (unicode::python_trim(answer).empty())
    throw LLMResponseError("LLM 返回空响应（推理模型思考可能耗尽服务端输出上限，或网关异常），请重试");
  std::vector<std::string_view> candidates{answer};
  const auto first = answer.find('{');
  const auto last = answer.rfind('}');
  // For "} {" the last "}" comes before the first "{", and the length below would wrap around, so
  // such a span is skipped.
  if (first != std::string_view::npos && last != std::string_view::npos && last > first)
    candidates.push_back(answer.substr(first, last - first + 1));
  // Flat fragments, last first: scan for "{...}" spans holding no brace.
  std::vector<std::string_view> flat;
  // A new "{" replaces the open one, so only innermost pairs are kept: {"a":{"b":1}} {"c":2} gives
  // {"b":1} and {"c":2}, and {"c":2} is tried first.
  std::size_t open = std::string_view::npos;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    if (answer[i] == '{') {
      open = i;
    } else if (answer[i] == '}') {
      if (open != std::string_view::npos) flat.push_back(answer.substr(open, i - open + 1));
      open = std::string_view::npos;
    }
  }
  candidates.insert(candidates.end(), flat.rbegin(), flat.rend());
  for (auto c : candidates) {
    json::ParseFailure failure;
    auto parsed = json::parse(c, &failure);
    // Valid JSON that is no object does not end the search: [{"a":1}] parses as an array, then its
    // span {"a":1} wins.
    if (parsed && parsed->is_object()) return std::move(*parsed);
    // No inner fragment of an over-deep answer is taken for the answer.
    if (!parsed && failure.kind == json::ParseFailure::Kind::too_deep)
      throw LLMResponseError("LLM 响应的 JSON 嵌套超过 " + std::to_string(json::MAX_DEPTH) + " 层");
  }
  log::get("llm")->warn("LLM 响应无法解析为 JSON: {}", unicode::truncate(answer, 500));
  throw LLMResponseError("LLM 响应无法解析为 JSON: " + unicode::truncate(answer, 200));
}

std::string as_text(const json::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return json::dump_stored(value);
}

}  // namespace brevant::llm::detail
