#pragma once
// GroupChatService: questions about one mail group, answered from the group's
// summary and mails retrieved for each question, citing only what the answer
// was shown.
//
// Sessions: each group has any number of chats; at most one is active (new
// messages go to it; where several are marked, the highest id counts), the
// others archived. Every write takes the runtime's write_lock for one short
// transaction; reads take no lock; no model call happens under the lock.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/group_chat/citations.h"
#include "analysis/group_chat/group_chat_base.h"
#include "analysis/group_chat/retrieval.h"
#include "storage/records.h"

namespace brevant::analysis::group_chat {

// A message as it leaves the service.
struct ChatMessageValue {
  std::int64_t id = 0;
  std::string role;
  std::string content;
  std::string citations_json = "[]";  // always a JSON list
  std::optional<UtcTime> created_at;
  // A question whose answer the service's stop cut off (mark_cut_off).
  bool cut_off = false;
};

struct ChatListItem {
  std::int64_t id = 0;
  std::optional<UtcTime> created_at;
  std::int64_t message_count = 0;
  std::optional<UtcTime> last_message_at;  // of the message with the highest id
  std::string preview;                     // first message, 60 characters, trimmed
  bool is_active = false;
};

// One event of a streamed answer, handed to the caller as it arrives:
// "delta" (answer text), "thinking" (reasoning text, never kept) or "step"
// (a tool about to run, with its note).
struct ChatEvent {
  std::string type;
  std::string text;  // delta, thinking
  std::string tool;  // step
  std::string note;  // step
};
using ChatEmit = std::function<void(const ChatEvent&)>;

struct RoundResult {
  std::string text;
  std::vector<llm::ToolCall> calls;
  std::string finish;
};

class GroupChatService : public RetrievalMixin {
 public:
  explicit GroupChatService(GroupChatDeps deps);

  // The active chat, created (active, empty) when the group has none.
  storage::GroupChat active_chat(std::string_view group_id);
  std::vector<ChatMessageValue> list_messages(std::string_view group_id);
  std::vector<ChatMessageValue> messages_of(std::int64_t chat_id);
  // Active first, then by latest message time (newest first), empty chats last.
  std::vector<ChatListItem> list_chats(std::string_view group_id);
  // A new active chat; an empty active chat is answered unchanged instead.
  storage::GroupChat new_chat(std::string_view group_id);
  // False when the chat is not one of the group's.
  bool activate_chat(std::string_view group_id, std::int64_t chat_id);
  // Deletes the chat with its messages; when it was active, the group's chat
  // with the highest id becomes active. False when it is not the group's.
  bool delete_chat(std::string_view group_id, std::int64_t chat_id);
  // `citations` absent stores NULL.
  storage::GroupChatMessage append_message(std::int64_t chat_id, std::string_view role, std::string_view content,
                                           const std::optional<std::vector<Citation>>& citations = std::nullopt);
  // Marks a stored question as cut off by the service's stop, its answer
  // never given. A question has no citations of its own: the mark is kept
  // in that column as {"cut_off":"stopping"}, which readers of citations
  // take for none.
  void mark_cut_off(std::int64_t question_id);
  // Deletes the active chat; false when there is none. Archived chats stay.
  bool clear(std::string_view group_id);
  // Every message row of the chat, ascending id.
  std::vector<storage::GroupChatMessage> history_rows(std::int64_t chat_id);

  // The prompt (system, history, question) and whitelist of one answer. Reads
  // only. The caller may have stored the question already: the history is
  // taken from the rows before it, so the question reaches the model once and
  // user and assistant turns alternate. CancelledError between its steps and
  // its mails once `stop` is requested (the caller's CancellableWork ends
  // its statements).
  GroupChatContext build_context(const storage::MailGroup& group, std::string_view question, std::int64_t chat_id,
                                 const std::stop_token& stop = {});

  // Streams the answer in up to group_chat_tool_rounds rounds, running the
  // tools the model asks for in all but the last round while the material
  // budget lasts. `emit` is called on the calling thread. Throws LLMBusyError
  // when a round gets no permit in time, RuntimeError "模型返回了空回答", the
  // stream's errors, and CancelledError when `stop` is requested (the
  // transfer is aborted first, so the permit is free again).
  std::string run_answer_rounds(GroupChatContext& context, const ChatEmit& emit, std::stop_token stop = {});

  // One streamed round; the blocking stream is read on its own thread
  // "group-chat-round" and its events cross over through a queue.
  RoundResult round_stream(const std::vector<llm::ChatMessage>& messages, const std::vector<llm::ToolDefinition>* tools,
                           const ChatEmit& emit, bool skip_thinking, std::stop_token stop);
};

}  // namespace brevant::analysis::group_chat
