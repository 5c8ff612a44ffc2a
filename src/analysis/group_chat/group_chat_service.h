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
#include <optional>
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
};

struct ChatListItem {
  std::int64_t id = 0;
  std::optional<UtcTime> created_at;
  std::int64_t message_count = 0;
  std::optional<UtcTime> last_message_at;  // of the message with the highest id
  std::string preview;                     // first message, 60 characters, trimmed
  bool is_active = false;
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
  // Deletes the active chat; false when there is none. Archived chats stay.
  bool clear(std::string_view group_id);
  // Every message row of the chat, ascending id.
  std::vector<storage::GroupChatMessage> history_rows(std::int64_t chat_id);
};

}  // namespace brevant::analysis::group_chat
