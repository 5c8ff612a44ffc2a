// Chat sessions: one active chat per group, archived chats reachable again,
// deletes that move the active mark, and the stored message form.
#include <gtest/gtest.h>

#include "../archive_fixture.h"
#include "analysis/group_chat/group_chat_service.h"

namespace brevant::analysis::group_chat {
namespace {

using namespace std::chrono_literals;

// Drives GroupChatService over a real archive database and checks both what it returns and the
// rows it leaves behind. Tests open chats with new_chat or active_chat, fill them through say or
// append_message, then switch, delete or clear them. active_id and chats_of read the tables by
// SQL, because service reads such as list_messages can themselves create a chat and so change what
// is being counted.
class SessionsTest : public ::testing::Test {
 protected:
  SessionsTest()
      : clock_(UtcTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1))),
        service_(GroupChatDeps{.database = &archive_.db(), .write_lock = &write_lock_, .clock = &clock_}) {}

  // Appends at the clock's time, then moves the clock on.
  void say(std::int64_t chat, const std::string& text, std::chrono::seconds later = 1s) {
    service_.append_message(chat, "user", text);
    clock_.advance(later);
  }
  // Call this only for a group that has an active chat: MAX over no rows is NULL, so there is no
  // id to return otherwise.
  std::int64_t active_id(const std::string& group) {
    auto conn = archive_.db().session();
    return *conn.scalar<std::int64_t>(
        "SELECT MAX(id) FROM group_chats WHERE group_id = ? AND is_active = 1", group);
  }
  std::int64_t chats_of(const std::string& group) {
    auto conn = archive_.db().session();
    return *conn.scalar<std::int64_t>("SELECT COUNT(*) FROM group_chats WHERE group_id = ?", group);
  }

  // service_ gets pointers to the three members above it, so it is declared last: it is built
  // after them and destroyed before them.
  test_support::Archive archive_;
  std::mutex write_lock_;
  ManualClock clock_;
  GroupChatService service_;
};

TEST_F(SessionsTest, NewChatReusesAnEmptyActiveChatAndArchivesOneWithMessages) {
  const auto first = service_.new_chat("g");
  EXPECT_EQ(service_.new_chat("g").id, first.id);
  EXPECT_EQ(service_.active_chat("g").id, first.id);
  EXPECT_EQ(chats_of("g"), 1);

  say(first.id, "hello");
  const auto second = service_.new_chat("g");
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(active_id("g"), second.id);
  // The archived chat keeps its messages and can be made active again.
  EXPECT_EQ(service_.messages_of(first.id).size(), 1u);
  EXPECT_TRUE(service_.activate_chat("g", first.id));
  EXPECT_EQ(service_.active_chat("g").id, first.id);
  EXPECT_EQ(service_.list_messages("g").front().content, "hello");
}

// Reading can write: list_messages gives an unknown group its chat, while list_chats just returns
// an empty list for one.
TEST_F(SessionsTest, ReadingTheHistoryOfANewGroupCreatesItsEmptyActiveChat) {
  EXPECT_TRUE(service_.list_messages("fresh").empty());
  EXPECT_EQ(chats_of("fresh"), 1);
  EXPECT_TRUE(service_.list_chats("other").empty());
}

TEST_F(SessionsTest, DeletingTheActiveChatActivatesTheHighestRemainingIdWhateverTheMessageTimes) {
  const auto older = service_.new_chat("g");
  say(older.id, "older chat");
  const auto newer = service_.new_chat("g");
  say(newer.id, "newer chat");
  const auto active = service_.new_chat("g");
  say(active.id, "active chat");
  // The older chat holds the latest message.
  say(older.id, "late message");

  // Of the two chats left, older has the latest message but newer has the higher id, and the id
  // decides.
  EXPECT_TRUE(service_.delete_chat("g", active.id));
  EXPECT_EQ(active_id("g"), newer.id);
  EXPECT_TRUE(service_.messages_of(active.id).empty());
  auto conn = archive_.db().session();
  EXPECT_EQ(*conn.scalar<std::int64_t>("SELECT COUNT(*) FROM group_chat_messages WHERE chat_id = ?", active.id), 0);

  // Deleting an archived chat leaves the active mark where it is.
  EXPECT_TRUE(service_.delete_chat("g", older.id));
  EXPECT_EQ(active_id("g"), newer.id);
  EXPECT_TRUE(service_.delete_chat("g", newer.id));
  // Deleting the last chat leaves the group with none; no empty one is opened in its place.
  EXPECT_EQ(chats_of("g"), 0);
}

TEST_F(SessionsTest, ChatsOfAnotherGroupAreNeitherActivatedNorDeleted) {
  const auto mine = service_.new_chat("g");
  say(mine.id, "mine");
  const auto theirs = service_.new_chat("h");
  say(theirs.id, "theirs");
  // A second chat in h archives theirs, so the calls below aim at an archived chat, the kind
  // activate_chat accepts for its own group.
  service_.new_chat("h");

  EXPECT_FALSE(service_.activate_chat("g", theirs.id));
  EXPECT_FALSE(service_.delete_chat("g", theirs.id));
  EXPECT_FALSE(service_.activate_chat("g", 9999));
  EXPECT_EQ(active_id("g"), mine.id);
  EXPECT_EQ(service_.messages_of(theirs.id).size(), 1u);
  EXPECT_EQ(chats_of("h"), 2);
}

TEST_F(SessionsTest, ClearDeletesOnlyTheActiveChat) {
  EXPECT_FALSE(service_.clear("g"));

  const auto archived = service_.new_chat("g");
  say(archived.id, "keep me");
  const auto active = service_.new_chat("g");
  say(active.id, "drop me");
  EXPECT_TRUE(service_.clear("g"));
  EXPECT_EQ(chats_of("g"), 1);
  // The archived chat becomes active again, with its messages.
  EXPECT_EQ(service_.list_messages("g").front().content, "keep me");
  // This removes the chat that the first clear made active again, so the next clear has nothing to
  // delete and returns false.
  EXPECT_TRUE(service_.clear("g"));
  EXPECT_FALSE(service_.clear("g"));
}

TEST_F(SessionsTest, StoredMessagesListWithACitationList) {
  const auto chat = service_.active_chat("g");
  service_.append_message(chat.id, "user", "question");
  // The id goes in as the string "7" and is stored as a number, and the empty third field leaves
  // no key.
  service_.append_message(chat.id, "assistant", "answer [信 #7]",
                          std::vector<Citation>{{"message", "7", std::nullopt, "发票"}});
  service_.append_message(chat.id, "assistant", "broken");
  {
    auto conn = archive_.db().session();
    // Cuts the stored JSON off in the middle; the next message gets valid JSON that is an object
    // and not an array.
    conn.execute("UPDATE group_chat_messages SET citations_json = '[{\"type\": ' WHERE content = 'broken'");
  }
  service_.append_message(chat.id, "assistant", "not a list");
  {
    auto conn = archive_.db().session();
    conn.execute("UPDATE group_chat_messages SET citations_json = '{\"type\": \"message\"}' WHERE content = 'not a list'");
  }
  const auto rows = service_.history_rows(chat.id);
  ASSERT_EQ(rows.size(), 4u);
  // history_rows hands out the stored column, so a message without citations has no value here,
  // where list_messages gives "[]".
  EXPECT_FALSE(rows[0].citations_json.has_value());
  EXPECT_EQ(*rows[1].citations_json, R"([{"type": "message", "id": 7, "label": "发票"}])");

  const auto values = service_.list_messages("g");
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0].citations_json, "[]");
  EXPECT_EQ(values[1].citations_json, R"([{"type": "message", "id": 7, "label": "发票"}])");
  EXPECT_EQ(values[2].citations_json, "[]");
  EXPECT_EQ(values[3].citations_json, "[]");
  // Holds because append_message is called directly here, without say, so the clock never moves.
  EXPECT_EQ(values[0].created_at, clock_.now());
}

TEST_F(SessionsTest, ChatListOrdersActiveFirstThenLatestMessageAndShowsAPreview) {
  const auto empty_old = service_.new_chat("g");  // stays empty, archived below
  {
    auto conn = archive_.db().session();
    // Archived by hand, because new_chat would otherwise return this empty chat again for a.
    conn.execute("UPDATE group_chats SET is_active = 0 WHERE id = ?", empty_old.id);
  }
  const auto a = service_.new_chat("g");
  // A preview is cut to 60 characters and then trimmed: the 60th is a space.
  std::string long_first;
  // Each of these characters takes 3 bytes in UTF-8, so the expected preview is 59 * 3 = 177
  // bytes, while the cut itself counts characters.
  for (int i = 0; i < 59; ++i) long_first += "信";
  long_first += " " + std::string(40, 'b');
  say(a.id, long_first);
  say(a.id, "later in a", 100s);
  const auto b = service_.new_chat("g");
  say(b.id, "only in b");
  const auto active = service_.new_chat("g");
  say(active.id, "  active  ");
  say(a.id, "newest of all");

  const auto items = service_.list_chats("g");
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].id, active.id);
  EXPECT_TRUE(items[0].is_active);
  EXPECT_EQ(items[0].preview, "active");
  EXPECT_EQ(items[1].id, a.id);
  EXPECT_EQ(items[1].message_count, 3);
  // The preview comes from the chat's first message, although two later ones exist.
  EXPECT_EQ(items[1].preview, long_first.substr(0, 59 * 3));
  EXPECT_EQ(items[1].last_message_at, clock_.now() - 1s);
  EXPECT_EQ(items[2].id, b.id);
  EXPECT_EQ(items[3].id, empty_old.id);
  EXPECT_EQ(items[3].message_count, 0);
  EXPECT_EQ(items[3].preview, "");
  EXPECT_FALSE(items[3].last_message_at.has_value());
}

}  // namespace
}  // namespace brevant::analysis::group_chat
