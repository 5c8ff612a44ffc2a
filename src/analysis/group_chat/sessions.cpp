/*
 * Keeps the chats of a mail group and their messages in the database, with one chat per group
 * marked active. Writers take write_lock first, then open a session and a write transaction, and
 * look up and change rows inside it; a path that changes nothing returns without commit. A chat is
 * created on demand, filled through append_message and read back through history_rows, whose rows
 * message_value turns into the values handed out. New, activated and deleted chats move the active
 * mark within the same transaction, so two chats of a group don't end up active together.
 */
#include <algorithm>

#include "analysis/group_chat/group_chat_service.h"
#include "storage/writers.h"
#include "utils/json.h"
#include "utils/unicode.h"

namespace brevant::analysis::group_chat {

using storage::Condition;
using storage::GroupChat;
using storage::GroupChatMessage;
using storage::Session;
using storage::Sql;

// The checks read deps_ because deps has already been moved from. A missing database or write_lock
// throws here instead of failing at first use, while scope and clock fall back to defaults.
GroupChatBase::GroupChatBase(GroupChatDeps deps) : deps_(std::move(deps)) {
  if (!deps_.database || !deps_.write_lock) throw RuntimeError("group chat needs the database and its write_lock");
  if (!deps_.scope) deps_.scope = list_filter_scope();
  if (!deps_.clock) deps_.clock = &SystemClock::instance();
}

// Asks the callback again on each call, so a language changed at run time applies to the next
// answer; without a callback the result is "zh".
std::string GroupChatBase::output_language() const {
  return deps_.output_language ? deps_.output_language() : std::string("zh");
}

namespace {

constexpr std::size_t kPreviewChars = 60;

// Reads columns by position, so the SELECT lists in find_active and find_chat must keep the order
// id, group_id, is_active, created_at.
GroupChat read_chat(const storage::Row& row) {
  return GroupChat{.id = row.get<std::int64_t>(0),
                   .group_id = row.get<std::string>(1),
                   .is_active = row.get<bool>(2),
                   .created_at = row.get<std::optional<UtcTime>>(3)};
}

// The group's active chat (the highest id among those marked active).
std::optional<GroupChat> find_active(Session& conn, std::string_view group_id) {
  auto stmt = conn.prepare(
      "SELECT id, group_id, is_active, created_at FROM group_chats "
      "WHERE group_id = ? AND is_active = 1 ORDER BY id DESC LIMIT 1");
  stmt.bind_all(group_id);
  if (!stmt.step()) return std::nullopt;
  return read_chat(stmt.row());
}

// Matches the group as well as the id, so a chat id belonging to another group comes back as not
// found. activate_chat and delete_chat depend on this to stay inside their group.
std::optional<GroupChat> find_chat(Session& conn, std::string_view group_id, std::int64_t chat_id) {
  auto stmt = conn.prepare("SELECT id, group_id, is_active, created_at FROM group_chats WHERE id = ? AND group_id = ?");
  stmt.bind_all(chat_id, group_id);
  if (!stmt.step()) return std::nullopt;
  return read_chat(stmt.row());
}

// Inserts a row that is already active and doesn't look for another one. The caller must hold
// write_lock and the transaction and have made sure the group has no active chat.
GroupChat insert_chat(Session& conn, std::string_view group_id, UtcTime now) {
  GroupChat chat{.group_id = std::string(group_id), .is_active = true, .created_at = now};
  chat.id = storage::Insert("group_chats")
                .set("group_id", std::string(group_id))
                .set("is_active", std::int64_t{1})
                .set("created_at", storage::to_sql_value(now))
                .run(conn);
  return chat;
}

// Deletes the chat (its messages go with it by the cascade) and, when it was
// active, activates the group's remaining chat with the highest id. The
// caller holds write_lock and the transaction.
void delete_found(Session& conn, const GroupChat& chat) {
  conn.execute("DELETE FROM group_chats WHERE id = ?", chat.id);
  if (chat.is_active) {
    // Runs after the DELETE, so MAX(id) can't pick the chat just removed: with chats 3, 5 and 8,
    // deleting active 8 activates 5. When no chat remains, MAX(id) is NULL, no row matches, and
    // the group has no active chat until active_chat or new_chat inserts one.
    conn.execute(
        "UPDATE group_chats SET is_active = 1 WHERE id = "
        "(SELECT MAX(id) FROM group_chats WHERE group_id = ?)",
        chat.group_id);
  }
}

constexpr std::string_view kCutOffMark = R"({"cut_off":"stopping"})";

// The role test comes first because other roles keep real citations in the same column. Text that
// doesn't parse, or parses to something other than an object, counts as not cut off. The key alone
// decides; its value isn't looked at.
bool marked_cut_off(const GroupChatMessage& row) {
  if (row.role != "user" || !row.citations_json) return false;
  const auto parsed = json::parse(*row.citations_json);
  return parsed && parsed->is_object() && parsed->contains("cut_off");
}

ChatMessageValue message_value(const GroupChatMessage& row) {
  return ChatMessageValue{.id = row.id,
                          .role = row.role,
                          .content = row.content,
                          .citations_json = citations_payload(row.citations_json),
                          .created_at = row.created_at,
                          .cut_off = marked_cut_off(row)};
}

}  // namespace

GroupChatService::GroupChatService(GroupChatDeps deps) : RetrievalMixin(std::move(deps)) {}

// Looks up and inserts under one lock. If the lookup ran before the lock, two callers could both
// find nothing and each insert an active chat.
GroupChat GroupChatService::active_chat(std::string_view group_id) {
  std::lock_guard lock(write_lock());
  Session conn = database().session();
  auto tx = conn.begin_write();
  if (auto chat = find_active(conn, group_id)) return *chat;
  GroupChat chat = insert_chat(conn, group_id, now());
  tx.commit();
  return chat;
}

// Goes through active_chat, so listing a group that has no active chat creates one and returns an
// empty list.
std::vector<ChatMessageValue> GroupChatService::list_messages(std::string_view group_id) {
  return messages_of(active_chat(group_id).id);
}

std::vector<ChatMessageValue> GroupChatService::messages_of(std::int64_t chat_id) {
  std::vector<ChatMessageValue> out;
  for (const auto& row : history_rows(chat_id)) out.push_back(message_value(row));
  return out;
}

std::vector<GroupChatMessage> GroupChatService::history_rows(std::int64_t chat_id) {
  Session conn = database().session();
  auto stmt = conn.prepare(
      "SELECT id, chat_id, role, content, citations_json, created_at FROM group_chat_messages "
      "WHERE chat_id = ? ORDER BY id");
  stmt.bind_all(chat_id);
  std::vector<GroupChatMessage> rows;
  for (const auto& row : stmt.rows()) {
    rows.push_back(GroupChatMessage{.id = row.get<std::int64_t>(0),
                                    .chat_id = row.get<std::int64_t>(1),
                                    .role = row.get<std::string>(2),
                                    .content = row.get<std::string>(3),
                                    .citations_json = row.get<std::optional<std::string>>(4),
                                    .created_at = row.get<std::optional<UtcTime>>(5)});
  }
  return rows;
}

// Builds the list with three queries instead of loading whole chats: the chats, then the count
// with first and last message id per chat, then the content of just those edge messages. The read
// transaction keeps the three consistent when messages arrive in between.
std::vector<ChatListItem> GroupChatService::list_chats(std::string_view group_id) {
  Session conn = database().session();
  auto tx = conn.begin_read();
  std::vector<ChatListItem> items;
  {
    auto stmt = conn.prepare("SELECT id, created_at, is_active FROM group_chats WHERE group_id = ? ORDER BY id DESC");
    stmt.bind_all(group_id);
    for (const auto& row : stmt.rows()) {
      items.push_back(ChatListItem{.id = row.get<std::int64_t>(0),
                                   .created_at = row.get<std::optional<UtcTime>>(1),
                                   .is_active = row.get<bool>(2)});
    }
  }
  // Also keeps the in_list below from being built on an empty id list.
  if (items.empty()) return items;

  std::vector<std::int64_t> chat_ids;
  for (const auto& item : items) chat_ids.push_back(item.id);
  struct Edges {
    std::int64_t count = 0, first = 0, last = 0;
  };
  std::map<std::int64_t, Edges> edges;
  std::vector<std::int64_t> edge_ids;
  {
    Sql sql("SELECT chat_id, COUNT(*), MIN(id), MAX(id) FROM group_chat_messages WHERE ");
    sql << Condition::in_list("chat_id", chat_ids) << " GROUP BY chat_id";
    auto stmt = conn.prepare(sql);
    for (const auto& row : stmt.rows()) {
      Edges e{row.get<std::int64_t>(1), row.get<std::int64_t>(2), row.get<std::int64_t>(3)};
      edges[row.get<std::int64_t>(0)] = e;
      // A chat with a single message has first equal to last, so its id is pushed twice; edge_rows
      // is keyed by id and still holds it once.
      edge_ids.push_back(e.first);
      edge_ids.push_back(e.last);
    }
  }
  struct Edge {
    std::string content;
    std::optional<UtcTime> created_at;
  };
  std::map<std::int64_t, Edge> edge_rows;
  if (!edge_ids.empty()) {
    Sql sql("SELECT id, content, created_at FROM group_chat_messages WHERE ");
    sql << Condition::in_list("id", edge_ids);
    auto stmt = conn.prepare(sql);
    for (const auto& row : stmt.rows()) {
      edge_rows[row.get<std::int64_t>(0)] = Edge{row.get<std::string>(1), row.get<std::optional<UtcTime>>(2)};
    }
  }
  for (auto& item : items) {
    auto e = edges.find(item.id);
    // GROUP BY yields no row for a chat without messages, so such an item keeps its default count,
    // time and preview.
    if (e == edges.end()) continue;
    item.message_count = e->second.count;
    if (auto last = edge_rows.find(e->second.last); last != edge_rows.end()) item.last_message_at = last->second.created_at;
    if (auto first = edge_rows.find(e->second.first); first != edge_rows.end()) {
      // Truncates before trimming, so whitespace left at the cut goes too and the preview can come
      // out shorter than kPreviewChars.
      item.preview = unicode::python_trim(unicode::truncate(first->second.content, kPreviewChars));
    }
  }
  // Active first, then the latest message time descending; chats without
  // messages last; equal keys keep the id-descending order.
  std::stable_sort(items.begin(), items.end(), [](const ChatListItem& a, const ChatListItem& b) {
    if (a.is_active != b.is_active) return a.is_active;
    // An empty optional compares less than any time, which is what puts chats without messages
    // last in this descending order.
    return a.last_message_at > b.last_message_at;
  });
  return items;
}

// Returns the active chat as it is while it has no messages, so repeated calls don't pile up empty
// chats. Otherwise that chat is kept but deactivated, and the new one takes its place in the same
// commit.
GroupChat GroupChatService::new_chat(std::string_view group_id) {
  std::lock_guard lock(write_lock());
  Session conn = database().session();
  auto tx = conn.begin_write();
  if (auto active = find_active(conn, group_id)) {
    const bool has_messages =
        conn.scalar<std::int64_t>("SELECT 1 FROM group_chat_messages WHERE chat_id = ? LIMIT 1", active->id).has_value();
    if (!has_messages) return *active;
    conn.execute("UPDATE group_chats SET is_active = 0 WHERE id = ?", active->id);
  }
  GroupChat chat = insert_chat(conn, group_id, now());
  tx.commit();
  return chat;
}

// Returns false when the chat isn't in this group, and true without writing when it is already
// active.
bool GroupChatService::activate_chat(std::string_view group_id, std::int64_t chat_id) {
  std::lock_guard lock(write_lock());
  Session conn = database().session();
  auto tx = conn.begin_write();
  auto chat = find_chat(conn, group_id, chat_id);
  if (!chat) return false;
  if (chat->is_active) return true;
  // Clears the mark by group rather than by one id, and does so before setting the new one, so a
  // single active chat is left.
  conn.execute("UPDATE group_chats SET is_active = 0 WHERE group_id = ? AND is_active = 1", group_id);
  conn.execute("UPDATE group_chats SET is_active = 1 WHERE id = ?", chat_id);
  tx.commit();
  return true;
}

bool GroupChatService::delete_chat(std::string_view group_id, std::int64_t chat_id) {
  std::lock_guard lock(write_lock());
  Session conn = database().session();
  auto tx = conn.begin_write();
  auto chat = find_chat(conn, group_id, chat_id);
  if (!chat) return false;
  delete_found(conn, *chat);
  tx.commit();
  return true;
}

// Absent citations are stored as NULL, while an empty list still goes through citations_json. The
// time is taken after the lock is held, so waiting for another writer doesn't give a message an
// earlier time than the one stored before it.
GroupChatMessage GroupChatService::append_message(std::int64_t chat_id, std::string_view role,
                                                  std::string_view content,
                                                  const std::optional<std::vector<Citation>>& citations) {
  GroupChatMessage message{.chat_id = chat_id,
                           .role = std::string(role),
                           .content = std::string(content),
                           .citations_json = citations ? std::optional(citations_json(*citations)) : std::nullopt};
  std::lock_guard lock(write_lock());
  Session conn = database().session();
  auto tx = conn.begin_write();
  message.created_at = now();
  message.id = storage::Insert("group_chat_messages")
                   .set("chat_id", chat_id)
                   .set("role", message.role)
                   .set("content", message.content)
                   .set("citations_json", storage::to_sql_value(message.citations_json))
                   .set("created_at", storage::to_sql_value(*message.created_at))
                   .run(conn);
  tx.commit();
  return message;
}

// Replaces the whole citations_json of the question with the mark that marked_cut_off looks for.
// The role condition makes an id of another role a silent no-op, which protects the citations of
// answers.
void GroupChatService::mark_cut_off(std::int64_t question_id) {
  std::lock_guard lock(write_lock());
  Session conn = database().session();
  auto tx = conn.begin_write();
  conn.execute("UPDATE group_chat_messages SET citations_json = ? WHERE id = ? AND role = 'user'",
               std::string(kCutOffMark), question_id);
  tx.commit();
}

// What follows a clear is not necessarily an empty chat: delete_found activates the remaining chat
// with the highest id. False means the group had no active chat.
bool GroupChatService::clear(std::string_view group_id) {
  // Found and deleted in one locked transaction: looked up before the lock, a
  // new_chat in between would have archived that chat, and it would then be
  // deleted with its messages.
  std::lock_guard lock(write_lock());
  Session conn = database().session();
  auto tx = conn.begin_write();
  auto chat = find_active(conn, group_id);
  if (!chat) return false;
  delete_found(conn, *chat);
  tx.commit();
  return true;
}

}  // namespace brevant::analysis::group_chat
