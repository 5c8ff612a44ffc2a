#include <condition_variable>
#include <deque>
#include <variant>

#include "analysis/group_chat/budgets.h"
#include "analysis/group_chat/group_chat_service.h"
#include "analysis/group_chat/materials.h"
#include "core/llm/gateway.h"
#include "core/llm/prompts.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/tasks.h"
#include "utils/unicode.h"

namespace brevant::analysis::group_chat {

namespace {

constexpr const char* kEmptyAnswer = "模型返回了空回答";
constexpr const char* kBudgetSpent = "（检索材料预算已用尽，请基于现有材料直接回答。）";

// The turns carried into the prompt: an unanswered question (a user row
// followed by another user row, e.g. after a failed answer) is left out, and
// the window never opens with an answer, so roles alternate from a user turn.
std::vector<llm::ChatMessage> alternating(const std::vector<storage::GroupChatMessage>& rows) {
  std::vector<llm::ChatMessage> turns;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (row.role != "user" && row.role != "assistant") continue;
    if (row.role == "user" && (i + 1 == rows.size() || rows[i + 1].role == "user")) continue;
    if (row.role == "assistant" && (turns.empty() || turns.back().role != "user")) continue;
    turns.push_back(llm::ChatMessage{.role = row.role, .content = row.content});
  }
  return turns;
}

std::size_t text_length(const std::vector<llm::ChatMessage>& messages) {
  std::size_t n = 0;
  for (const auto& m : messages) n += unicode::code_point_count(m.content);
  return n;
}

bool blank(const std::string& text) { return unicode::is_python_blank(text); }

// Items crossing from the round's reader thread to the waiting caller. The
// queue is bounded: a caller that stops taking (its client stopped reading)
// stops the reader, and so the reading of the model's stream.
struct End {};
using Item = std::variant<llm::ChatStreamEvent, std::exception_ptr, End>;

constexpr std::size_t kRoundQueueBytes = 64 * 1024;

std::size_t item_bytes(const Item& item) {
  const auto* event = std::get_if<llm::ChatStreamEvent>(&item);
  if (!event) return 0;
  return (event->delta ? event->delta->size() : 0) + (event->reasoning ? event->reasoning->size() : 0);
}

struct RoundQueue {
  std::mutex mutex;
  std::condition_variable_any cv;     // items arrived
  std::condition_variable_any space;  // items taken
  std::deque<Item> items;
  std::size_t bytes = 0;
  std::atomic<bool> stop{false};

  // Blocks while the queue is full; false once the caller has left.
  bool post(Item item) {
    const std::size_t n = item_bytes(item);
    {
      std::unique_lock lock(mutex);
      space.wait(lock, [&] { return stop.load() || bytes < kRoundQueueBytes; });
      if (stop.load()) return false;
      bytes += n;
      items.push_back(std::move(item));
    }
    cv.notify_one();
    return true;
  }

  Item take() {
    Item item = std::move(items.front());
    items.pop_front();
    bytes -= item_bytes(item);
    space.notify_one();
    return item;
  }

  void leave() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    space.notify_all();
  }
};

}  // namespace

GroupChatContext GroupChatService::build_context(const storage::MailGroup& group, std::string_view question,
                                                 std::int64_t chat_id, const std::stop_token& stop) {
  if (deps_.on_context) deps_.on_context();
  const std::string output = output_language();
  const std::string lang = catalog_language(output);
  GroupChatContext context;
  context.group = group;
  context.language = lang;

  auto rows = history_rows(chat_id);
  const auto anchors = prior_citation_ids(rows);
  // The question stored by the caller is the prompt's last turn, not history.
  if (!rows.empty() && rows.back().role == "user" && rows.back().content == question) rows.pop_back();

  std::vector<std::string> blocks;
  tasks::check_cancelled(stop);
  for (const auto& r : retrieve_messages(group, question, anchors)) {
    tasks::check_cancelled(stop);
    blocks.push_back(message_material(r.mail, r.parts, lang, r.anchor));
    // Only what the material shows may be cited (the first attachments of each mail).
    register_mail(context.whitelist, r.mail, r.parts);
    collect_contacts(context.whitelist, r.mail);
  }
  tasks::check_cancelled(stop);
  for (const auto& unit : thread_summary_units(group, question)) {
    tasks::check_cancelled(stop);
    context.whitelist.message_ids.insert(unit.cited_id);
    // The thread's subject replaces a label the mail got as retrieved material:
    // its first mail's, as written (the index keeps only the folded form).
    const auto first = artifact_by_id(unit.thread.thread_id());
    context.whitelist.message_subjects[unit.cited_id] =
        first && first->subject ? *first->subject : std::string(unit.thread.normalized_subject());
    blocks.push_back(thread_material(unit.thread, unit.cited_id, unit.compact_text, lang));
  }
  if (!blocks.empty()) blocks.push_back(materials_footer(lang));

  tasks::check_cancelled(stop);
  auto [summary, stale] = summary_block(group, lang);

  const std::size_t window = static_cast<std::size_t>(GROUP_CHAT_HISTORY_WINDOW);
  const bool cut = rows.size() > window;
  std::vector<storage::GroupChatMessage> recent(rows.end() - static_cast<std::ptrdiff_t>(std::min(rows.size(), window)),
                                                rows.end());
  auto history = alternating(recent);

  llm::prompts::GroupChatInputs inputs;
  inputs.group_name = group.name;
  inputs.group_brief = group_brief(group, lang);
  inputs.summary_block = summary;
  inputs.history_note = cut ? history_note(lang) : std::string();
  if (blocks.empty()) {
    inputs.material_lines = no_materials(lang);
  } else {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i) inputs.material_lines += "\n\n";
      inputs.material_lines += blocks[i];
    }
  }
  inputs.question = std::string(question);
  auto prompt = llm::prompts::build_group_chat(output, inputs);
  if (stale) prompt.system += llm::prompts::stale_summary_note(lang);

  context.keywords = split_question_keywords(question);
  context.messages.push_back(llm::ChatMessage{.role = "system", .content = std::move(prompt.system)});
  for (auto& turn : history) context.messages.push_back(std::move(turn));
  context.messages.push_back(llm::ChatMessage{.role = "user", .content = std::move(prompt.user)});
  return context;
}

std::string GroupChatService::run_answer_rounds(GroupChatContext& context, const ChatEmit& emit,
                                                std::stop_token stop) {
  std::vector<llm::ChatMessage> messages = context.messages;
  std::int64_t budget = GROUP_CHAT_TOTAL_MATERIAL_CHARS - static_cast<std::int64_t>(text_length(messages));
  const std::int64_t rounds =
      std::max<std::int64_t>(1, deps_.llm_settings ? deps_.llm_settings().group_chat_tool_rounds : 4);
  std::string answer;
  for (std::int64_t round = 1; round <= rounds; ++round) {
    const bool offer = round < rounds && budget > 0;
    const auto* tools = offer ? &tool_definitions() : nullptr;
    RoundResult result = round_stream(messages, tools, emit, false, stop);
    if (result.calls.empty() && blank(result.text)) {
      log::get("analysis")->warn("组对话第 {}/{} 轮没有返回内容（结束原因: {}），关闭思考后重试", round, rounds,
                                 result.finish.empty() ? "未知" : result.finish);
      result = round_stream(messages, tools, emit, true, stop);
    }
    if (result.calls.empty()) {
      answer = std::move(result.text);
      break;
    }
    for (const auto& call : result.calls) {
      emit(ChatEvent{.type = "step", .tool = call.name, .note = tool_note(call)});
      std::string output = execute_tool(call, context);
      budget -= static_cast<std::int64_t>(unicode::code_point_count(output));
      // The arguments go back as JSON text with non-ASCII characters kept.
      llm::ToolCall echoed = call;
      if (auto parsed = json::parse(call.arguments_json)) echoed.arguments_json = json::dump_stored(*parsed);
      messages.push_back(llm::ChatMessage{.role = "assistant", .content = "", .tool_calls = {std::move(echoed)}});
      messages.push_back(llm::ChatMessage{.role = "tool", .content = std::move(output), .tool_call_id = call.id});
    }
    if (budget <= 0) messages.push_back(llm::ChatMessage{.role = "user", .content = kBudgetSpent});
  }
  if (blank(answer)) throw RuntimeError(kEmptyAnswer);
  return answer;
}

RoundResult GroupChatService::round_stream(const std::vector<llm::ChatMessage>& messages,
                                           const std::vector<llm::ToolDefinition>* tools, const ChatEmit& emit,
                                           bool skip_thinking, std::stop_token stop) {
  auto gateway = deps_.llm_gateway ? deps_.llm_gateway() : nullptr;
  if (!gateway) throw RuntimeError("模型服务未配置");
  const config::LLMConfig settings = deps_.llm_settings ? deps_.llm_settings() : config::LLMConfig{};
  llm::StreamOptions options;
  options.temperature = settings.group_chat_temperature;
  options.max_tokens = settings.group_chat_max_tokens > 0 ? settings.group_chat_max_tokens : 0;
  options.skip_thinking = skip_thinking;
  options.acquire_timeout = deps_.acquire_timeout;
  options.max_waiting = deps_.max_waiting_rounds;
  if (tools) options.tools = *tools;
  // Nothing is sent until the reader thread pulls the first event.
  auto stream = std::make_shared<llm::ChatStream>(gateway->chat_stream_events(messages, std::move(options)));
  auto queue = std::make_shared<RoundQueue>();

  RoundResult result;
  {
    std::jthread reader = tasks::spawn_thread("group-chat-round", [stream, queue, gateway](std::stop_token) {
      try {
        bool taken = true;
        while (taken) {
          auto event = stream->next();
          if (!event) break;
          taken = queue->post(std::move(*event));
        }
        if (taken) queue->post(End{});
      } catch (...) {
        queue->post(std::current_exception());
      }
      stream->close();
    });
    // Leaving early (an error, or the caller going away) stops the reader
    // and aborts the transfer (or its wait for a permit), so the gateway's
    // permit is released at once.
    auto abandon = [&] {
      queue->leave();
      try {
        stream->close();
      } catch (...) {
      }
    };
    try {
      while (true) {
        Item item;
        {
          std::unique_lock lock(queue->mutex);
          // A stop request ends the wait even while items are queued.
          queue->cv.wait(lock, stop, [&] { return !queue->items.empty(); });
          if (stop.stop_requested()) throw CancelledError();
          item = queue->take();
        }
        if (std::holds_alternative<End>(item)) break;
        if (auto* error = std::get_if<std::exception_ptr>(&item)) std::rethrow_exception(*error);
        const auto& event = std::get<llm::ChatStreamEvent>(item);
        if (event.delta && !event.delta->empty()) {
          if (result.text.size() + event.delta->size() > GROUP_CHAT_MAX_ANSWER_BYTES) {
            throw RuntimeError("模型回答超过长度上限（" + std::to_string(GROUP_CHAT_MAX_ANSWER_BYTES / 1024) +
                               " KiB），已停止读取");
          }
          result.text += *event.delta;
          emit(ChatEvent{.type = "delta", .text = *event.delta});
        }
        if (event.reasoning && !event.reasoning->empty()) emit(ChatEvent{.type = "thinking", .text = *event.reasoning});
        if (event.tool_calls) result.calls = *event.tool_calls;
        if (event.finish) result.finish = *event.finish;
      }
    } catch (...) {
      abandon();
      throw;
    }
  }
  return result;
}

}  // namespace brevant::analysis::group_chat
