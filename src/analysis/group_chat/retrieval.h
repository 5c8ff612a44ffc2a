#pragma once
// Finding the material of one chat answer inside the mail group, and the three
// read-only tools the model may call while answering. Every search is
// confined to the group: its compiled condition, not hidden, and not held
// only in transient mailboxes. Only such mails ever enter the whitelist, so
// the model can cite and read nothing outside the group. Tool arguments are
// model output that mail text can steer: they reach SQL only as bound values.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/group_chat/citations.h"
#include "analysis/group_chat/group_chat_base.h"
#include "core/llm/gateway.h"
#include "storage/condition.h"

namespace brevant::analysis::group_chat {

// One answer's prompt, whitelist and the group the tools search in.
struct GroupChatContext {
  std::vector<llm::ChatMessage> messages;  // system, history, user
  CitationWhitelist whitelist;
  std::vector<std::string> keywords;
  std::optional<storage::MailGroup> group;  // the tools refuse to search without it
  std::string language = "zh";              // catalogue language
};

struct RetrievedMail {
  ChatMail mail;
  std::vector<AttachmentPart> parts;
  bool anchor = false;
};

struct ThreadUnit {
  ThreadInfo thread;
  std::shared_ptr<const ThreadIndex> index;  // holds what `thread` views
  std::int64_t cited_id = 0;  // the thread's newest mail that is in the group
  std::string compact_text;
};

// At most GROUP_CHAT_KEYWORD_LIMIT lower-case keywords: Chinese function words
// removed (longest first), split at everything but word characters and
// ".@+-", those stripped from the ends.
std::vector<std::string> split_question_keywords(std::string_view text);

// Keywords of 3+ characters on the full-text index, shorter ones (or all, when
// the index does not answer) as literal substrings of subject, From, To and
// body. nullopt without keywords.
std::optional<storage::Condition> keyword_search_condition(const std::vector<std::string>& keywords, bool fts_ready);

// Reordered by the number of keywords in subject, From and body (stable).
std::vector<ChatMail> score_pool(std::vector<ChatMail> pool, const std::vector<std::string>& keywords);

// The three tool definitions offered to the model.
const std::vector<llm::ToolDefinition>& tool_definitions();

// The short text of a tool step shown while answering.
std::string tool_note(const llm::ToolCall& call);

class RetrievalMixin : public GroupChatBase {
 public:
  using GroupChatBase::GroupChatBase;

  // Up to 15 mails for the question: the anchors first (only those still in
  // the group and visible), then the best-scored pool.
  std::vector<RetrievedMail> retrieve_messages(const storage::MailGroup& group, std::string_view question,
                                               const std::vector<std::int64_t>& anchor_ids);
  // Up to GROUP_CHAT_RETRIEVE_THREADS recent threads of the group with a fresh
  // analysis, best fitting the question first.
  std::vector<ThreadUnit> thread_summary_units(const storage::MailGroup& group, std::string_view question);
  std::map<std::int64_t, std::vector<AttachmentPart>> attachment_parts(const std::vector<std::int64_t>& mail_ids);
  std::optional<ChatMail> artifact_by_id(std::int64_t id);

  // The tool's result text; a tool's own failure comes back as text too.
  std::string execute_tool(const llm::ToolCall& call, GroupChatContext& context);

  // The group line and the summary block with its stale flag.
  std::string group_brief(const storage::MailGroup& group, std::string_view language);
  std::pair<std::string, bool> summary_block(const storage::MailGroup& group, std::string_view language);

 protected:
  // The group's mails that may be shown (condition, visible, not only
  // transient), or nullopt when the group has no condition.
  std::optional<storage::Condition> group_scope(const storage::MailGroup& group);

 private:
  // Each reads its arguments from the call's JSON object text.
  std::string search_mails(const std::string& arguments_json, GroupChatContext& context);
  std::string read_mail(const std::string& arguments_json, GroupChatContext& context);
  std::string list_mails(const std::string& arguments_json, GroupChatContext& context);
};

}  // namespace brevant::analysis::group_chat
