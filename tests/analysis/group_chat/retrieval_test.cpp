// Retrieval inside the group and the three tools: confined to the group's
// visible mails, arguments matched literally, and only shown mails readable.
#include <gtest/gtest.h>

#include "analysis/group_chat/budgets.h"
#include "chat_fixture.h"

namespace brevant::analysis::group_chat {
namespace {

using test_support::day;

TEST(ChatKeywords, FunctionWordsGoAndPiecesAreCleaned) {
  struct Case {
    const char* question;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"最近有哪些关于发票的邮件", {"发票", "邮件"}},
      {"  为什么 有没有 是不是 我们 的 吗 ", {}},
      {"", {}},
      {"Invoice for Q3? invoice!", {"invoice", "for", "q3"}},
      {"--boss@corp.test-- __x__ +1-2+", {"boss@corp.test", "x", "1-2"}},
      {"a b c d e f g h i j", {"a", "b", "c", "d", "e", "f", "g", "h"}},
      {"为什么付款没有到账", {"付款", "账"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_question_keywords(c.question), c.expected) << c.question;
}

// The archive is a base class, so it is complete before service_ is constructed from deps() and is
// destroyed after it. GoogleTest creates a new fixture object for each test, so ids and mails do
// not carry over.
class ChatRetrieval : public ::testing::Test, public test_support::ChatArchive {
 protected:
  ChatRetrieval() : service_(deps()) {}

  // Starts with an empty whitelist. Tools add the mails they show to the context they are given,
  // so a test that reads a listed mail has to pass the same context to both calls.
  GroupChatContext context() {
    GroupChatContext c;
    c.group = group_;
    c.language = "zh";
    return c;
  }
  std::string call(const std::string& name, const std::string& args, GroupChatContext& c) {
    return service_.execute_tool(llm::ToolCall{"call-1", name, args}, c);
  }
  static std::vector<std::int64_t> ids(const std::vector<RetrievedMail>& mails) {
    std::vector<std::int64_t> out;
    for (const auto& m : mails) out.push_back(m.mail.id);
    return out;
  }

  GroupChatService service_;
};

TEST_F(ChatRetrieval, KeywordHitsRankFirstAndNewestMailsFillUp) {
  std::vector<std::int64_t> hits, others;
  // The hits are from 2025 and the fill-up mails from 2026, so a plain newest-first order would
  // put the hits last. Only the keyword score can bring them to the front.
  for (int i = 0; i < 5; ++i) hits.push_back(corp("invoice " + std::to_string(i), "see q3", day(2025, 1, 1 + i)));
  for (int i = 0; i < 20; ++i) others.push_back(corp("news " + std::to_string(i), "nothing", day(2026, 1, 1 + i)));
  // This mail and the hidden one below match both keywords and are newer than all the others. If
  // the group or visibility filter failed, they would rank at the top.
  const auto outsider = mail(R"([{"address": "x@else.test"}])", "invoice q3", "q3", day(2026, 2, 1));
  const auto hidden = corp("invoice hidden", "q3", day(2026, 2, 2));
  hide(hidden);

  const auto got = service_.retrieve_messages(group_, "invoice q3", {});
  // 25 mails are eligible: the 5 hits and the 10 newest of the 20 others make up the 15, and the
  // ten oldest "news" mails are left out.
  ASSERT_EQ(got.size(), 15u);
  // The five hits first (all score 2), newest first; then the newest others.
  const auto got_ids = ids(got);
  EXPECT_EQ(std::vector<std::int64_t>(got_ids.begin(), got_ids.begin() + 5),
            (std::vector<std::int64_t>{hits[4], hits[3], hits[2], hits[1], hits[0]}));
  EXPECT_EQ(got[5].mail.id, others[19]);
  for (auto id : ids(got)) {
    EXPECT_NE(id, outsider);
    EXPECT_NE(id, hidden);
  }

  // Only function words: the 15 newest mails of the group.
  const auto plain = service_.retrieve_messages(group_, "最近有什么", {});
  ASSERT_EQ(plain.size(), 15u);
  EXPECT_EQ(plain.front().mail.id, others[19]);
}

TEST_F(ChatRetrieval, AnchorsComeFirstOnceAndOnlyFromTheGroup) {
  const auto five = corp("old report", "body", day(2020, 1, 1));
  part(five, "r.pdf", 2);
  const auto outsider = mail(R"([{"address": "x@else.test"}])", "other", "b", day(2026, 1, 1));
  for (int i = 0; i < 20; ++i) corp("n" + std::to_string(i), "b", day(2026, 1, 1 + i));

  // The same id is passed twice because anchors taken from an answer can repeat. The outsider
  // stands for a cited mail that is not in the group. Mail `five` is from 2020, older than the
  // twenty others, and "anything" matches none of them, so only its role as an anchor can bring it
  // in.
  const auto got = service_.retrieve_messages(group_, "anything", {five, five, outsider});
  ASSERT_EQ(got.size(), 15u);
  EXPECT_EQ(got[0].mail.id, five);
  EXPECT_TRUE(got[0].anchor);
  ASSERT_EQ(got[0].parts.size(), 1u);
  EXPECT_EQ(got[0].parts[0].filename, "r.pdf");
  EXPECT_FALSE(got[1].anchor);
  const auto got_ids = ids(got);
  EXPECT_EQ(std::count(got_ids.begin(), got_ids.end(), five), 1);
  EXPECT_EQ(std::count(got_ids.begin(), got_ids.end(), outsider), 0);
}

TEST_F(ChatRetrieval, ReadMailOnlyReadsMailsShownInThisAnswer) {
  const auto m = corp("contract", std::string(9000, 'b'), day(2024, 12, 31) + std::chrono::hours(23));
  part(m, "c.pdf", 2);
  auto c = context();
  // The mail exists and belongs to the group, yet it is refused because nothing has shown it in
  // this context. The whitelist decides, not the database.
  EXPECT_EQ(call("read_mail", R"({"id": )" + std::to_string(m) + "}", c),
            "id=" + std::to_string(m) + " 不在本轮材料中，请先用 search_mails / list_mails 找到邮件。");
  // An id given as text is echoed in the refusal and is not cut down to its leading 1.
  EXPECT_EQ(call("read_mail", R"({"id": "1 OR 1=1"})", c), "id=1 OR 1=1 不在本轮材料中，请先用 search_mails / list_mails 找到邮件。");

  // Listing the mail puts it on the whitelist of `c`, which is why the same read_mail call
  // succeeds afterwards. The order of these calls matters.
  const std::string listed = call("list_mails", R"({"month": "2024-12"})", c);
  EXPECT_EQ(listed, "（列出 1 封，全文用 read_mail。）\n[信 #" + std::to_string(m) + "] 2024-12-31 · Boss · contract");
  const std::string read = call("read_mail", R"({"id": )" + std::to_string(m) + "}", c);
  EXPECT_NE(read.find("附件: [附件 #"), std::string::npos);
  // The two searches fix the cut from both sides: 8000 characters of the 9000 must be there, and a
  // run of 8001 must not.
  EXPECT_NE(read.find(std::string(8000, 'b') + "…（正文过长已截断）"), std::string::npos);
  EXPECT_EQ(read.find(std::string(8001, 'b')), std::string::npos);
  // Reading it made its attachment citable.
  EXPECT_EQ(c.whitelist.part_messages.size(), 1u);
}

TEST_F(ChatRetrieval, ListMailsMonthLimits) {
  // The three mails sit on the edges of the month: the last hour of December, the first instant of
  // January and the last hour of November. Only the first belongs to 2024-12, counted in UTC.
  const auto dec = corp("dec", "b", day(2024, 12, 31) + std::chrono::hours(23));
  corp("jan", "b", day(2025, 1, 1));
  corp("nov", "b", day(2024, 11, 30) + std::chrono::hours(23));
  auto c = context();
  // "1989-05" and "2101-01" are well formed but outside the accepted years. Bad months get the
  // format message instead of being ignored, which would list the whole group.
  for (const char* month : {"2024-13", "1989-05", "2101-01", "2024/12", "december"}) {
    EXPECT_EQ(call("list_mails", std::string(R"({"month": ")") + month + "\"}", c), "month 参数格式应为 YYYY-MM。")
        << month;
  }
  EXPECT_EQ(call("list_mails", R"({"month": "2024-12"})", c),
            "（列出 1 封，全文用 read_mail。）\n[信 #" + std::to_string(dec) + "] 2024-12-31 · Boss · dec");
  // A valid month without mails gets a different answer from a malformed one, so the model can
  // tell which argument to change.
  EXPECT_EQ(call("list_mails", R"({"month": "2023-02"})", c), "（该条件下没有邮件，请调整月份或发件人。）");
  // Without a month all three mails qualify, and the limit of 2 decides. The check compares only
  // the start of the text, so the order of the mails is not tested here.
  const std::string all = call("list_mails", R"({"limit": 2})", c);
  EXPECT_EQ(all.rfind("（列出 2 封", 0), 0u) << all;
}

TEST_F(ChatRetrieval, HostileArgumentsMatchLiterally) {
  const auto literal = corp("odd", R"(code '%" OR 1=1 -- here)", day(2025, 1, 1));
  corp("plain", "nothing special", day(2025, 1, 2));
  const auto percent =
      mail(R"([{"name": "100% Boss", "address": "pct@corp.test"}])", "pct", "b", day(2025, 1, 3));
  auto c = context();

  const std::string found = call("search_mails", R"({"query": "'%\" OR 1=1 --"})", c);
  EXPECT_NE(found.find("[信 #" + std::to_string(literal) + "]"), std::string::npos) << found;
  // Quotes and wildcards never reach a keyword; the statement stays whole.
  auto conn = archive_.db().session();
  // The three mails of this test are still stored, so the query text did not act as a statement of
  // its own.
  EXPECT_EQ(*conn.scalar<std::int64_t>("SELECT COUNT(*) FROM message_artifacts"), 3);
  // If the quote could end the SQL string, the condition 1=1 would hold for every row and all
  // three mails would be listed. The empty answer shows that the argument is compared as plain
  // text.
  EXPECT_EQ(call("list_mails", R"({"sender_contains": "' OR 1=1 --"})", c), "（该条件下没有邮件，请调整月份或发件人。）");
  EXPECT_EQ(call("list_mails", R"({"sender_contains": "\" OR \"1\"=\"1"})", c), "（该条件下没有邮件，请调整月份或发件人。）");

  // As a LIKE wildcard "%" would match every mail. It finds nothing here, even though the first
  // mail's body contains that character.
  EXPECT_EQ(call("search_mails", R"({"query": "%"})", c), "（没有命中「%」的邮件，请换关键词再试。）");
  const std::string by_sender = call("list_mails", R"({"sender_contains": "100%"})", c);
  EXPECT_NE(by_sender.find("[信 #" + std::to_string(percent) + "]"), std::string::npos);
  EXPECT_NE(by_sender.find("列出 1 封"), std::string::npos);
  // As a wildcard "_" would match any sender with at least one character. No sender has a real
  // underscore, so the list must be empty.
  EXPECT_EQ(call("list_mails", R"({"sender_contains": "_"})", c), "（该条件下没有邮件，请调整月份或发件人。）");
}

TEST_F(ChatRetrieval, SearchStaysInTheGroupWithinItsLimits) {
  // Thirty matches are more than any limit tested below, so the counts reflect the limits and not
  // a lack of mails.
  for (int i = 0; i < 30; ++i) corp("budget " + std::to_string(i), "b", day(2025, 1, 1 + i));
  const auto outsider = mail(R"([{"address": "x@else.test"}])", "budget", "b", day(2026, 1, 1));
  auto c = context();
  // Counts mail blocks by the blank line and marker that open each one. A marker elsewhere in a
  // line is not counted.
  auto count_of = [](const std::string& text) {
    std::size_t n = 0;
    for (auto pos = text.find("\n\n[信 #"); pos != std::string::npos; pos = text.find("\n\n[信 #", pos + 1)) ++n;
    return n;
  };
  // A limit of 50 is cut to 10, while a limit that is not a number, or is 0, falls back to 8.
  EXPECT_EQ(count_of(call("search_mails", R"({"query": "budget", "limit": 50})", c)), 10u);
  EXPECT_EQ(count_of(call("search_mails", R"({"query": "budget", "limit": "many"})", c)), 8u);
  EXPECT_EQ(count_of(call("search_mails", R"({"query": "budget", "limit": 0})", c)), 8u);
  EXPECT_FALSE(c.whitelist.message_ids.contains(outsider));
  // Still 10 after three searches, because the two shorter results repeat mails that the first one
  // had already registered.
  EXPECT_EQ(c.whitelist.message_ids.size(), 10u);

  // Without a group there is nothing to confine the search to, so the tool refuses instead of
  // searching the whole archive. A blank query gets the same message.
  auto no_group = context();
  no_group.group.reset();
  EXPECT_EQ(call("search_mails", R"({"query": "budget"})", no_group), "缺少 query 参数或组条件不可用，请修正后重试。");
  EXPECT_EQ(call("search_mails", R"({"query": "  "})", c), "缺少 query 参数或组条件不可用，请修正后重试。");
  // An object with "_raw" is treated as arguments that could not be parsed, and a JSON array is
  // refused in the same way. An unknown tool name also comes back as text, with the valid names in
  // it.
  EXPECT_EQ(call("search_mails", R"({"_raw": "{quer"})", c), "工具参数无法解析，请重试或直接作答。");
  EXPECT_EQ(call("search_mails", "[1]", c), "工具参数无法解析，请重试或直接作答。");
  EXPECT_EQ(call("drop_table", "{}", c), "未知工具 drop_table，可用：search_mails / read_mail / list_mails。");
}

TEST_F(ChatRetrieval, ThreadMaterialsCiteOnlyTheGroupsNewestMember) {
  const auto first = corp("合同", "b", day(2025, 1, 1));
  storage::MessageArtifact reply;
  // The reply comes from a sender outside the group and is the newest mail of the conversation, so
  // the thread's last mail is one that the group may not cite.
  reply.from_json = R"([{"address": "x@else.test"}])";
  reply.subject = "Re: 合同";
  reply.sent_at = day(2025, 1, 2);
  const auto outside_reply = archive_.message(reply);
  const auto other = corp("预算", "b", day(2025, 2, 1));
  auto index = deps().thread_index();
  ASSERT_TRUE(index->thread_of(first));
  // Without this precondition the cited_id check below would prove nothing, as `first` could be
  // the newest mail of its thread anyway.
  ASSERT_EQ(index->thread_of(first)->last_id(), outside_reply);
  fresh_[index->thread_of(first)->thread_id()] = "合同摘要";
  fresh_[index->thread_of(other)->thread_id()] = "预算摘要";

  const auto units = service_.thread_summary_units(group_, "合同");
  // The question ranks the threads but does not filter them: both come back, and the matching 合同
  // is first although 预算 is newer.
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].compact_text, "合同摘要");
  // The marker names the newest mail of the thread that belongs to the group, not the later reply
  // from outside.
  EXPECT_EQ(units[0].cited_id, first);
  EXPECT_EQ(units[1].cited_id, other);
}

TEST(ChatToolNotes, ShowWhatTheToolLooksFor) {
  // The note is the query cut to 80 of its 100 characters.
  EXPECT_EQ(tool_note({"1", "search_mails", R"({"query": ")" + std::string(100, 'q') + "\"}"}), std::string(80, 'q'));
  EXPECT_EQ(tool_note({"1", "read_mail", R"({"id": 7})"}), "#7");
  // The empty sender filter is left out, and the remaining arguments are joined with " · ".
  EXPECT_EQ(tool_note({"1", "list_mails", R"({"month": "2024-12", "sender_contains": "", "limit": 5})"}),
            "month=2024-12 · limit=5");
  // An empty object means a listing without filters and reads "list". Arguments that are not an
  // object fall back to the tool's name.
  EXPECT_EQ(tool_note({"1", "list_mails", "{}"}), "list");
  EXPECT_EQ(tool_note({"1", "list_mails", "[1]"}), "list_mails");
  EXPECT_EQ(tool_definitions().size(), 3u);
}

}  // namespace
}  // namespace brevant::analysis::group_chat
