// The prompt texts of mails, threads, the group line and the summary block.
#include <gtest/gtest.h>

#include "analysis/group_chat/materials.h"
#include "chat_fixture.h"

namespace brevant::analysis::group_chat {
namespace {

using test_support::day;

// Ids start at 41, so eight parts are 41 to 48. The expected texts name the first five and count
// the remaining 8 - 5 = 3.
std::vector<AttachmentPart> parts_of(std::int64_t mail, int n) {
  std::vector<AttachmentPart> parts;
  for (int i = 1; i <= n; ++i) parts.push_back({40 + i, mail, "f" + std::to_string(i) + ".pdf"});
  return parts;
}

TEST(ChatMaterials, MailBlocksInBothCatalogues) {
  // Sent at 23:00 UTC and expected as 2026-02-03, so a conversion to a time zone further east
  // would show up as the next day. Of the body only the first line may remain: the quoted line and
  // everything from the "-- " signature mark are removed.
  const ChatMail full{.id = 12,
                      .subject = "Q3 发票",
                      .from_json = R"([{"name": "Boss", "address": "boss@corp.test"}])",
                      .sent_at = day(2026, 2, 3) + std::chrono::hours(23),
                      .body_text = "请查收。\n\n> 引用的旧邮件\n-- \n签名"};
  // The body consists of a quote and a signature only. Nothing is left after stripping, so the
  // excerpt heading has to disappear as well, just as the attachment line does when there are no
  // parts.
  const ChatMail bare{.id = 13, .from_json = "[]", .body_text = "> only a quote\n-- \nsig"};
  struct Case {
    const char* name;
    ChatMail mail;
    int parts;
    const char* language;
    bool prior;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"zh with eight attachments", full, 8, "zh", false,
       "[信 #12] 2026-02-03 · Boss <boss@corp.test>\n主题: Q3 发票\n"
       "附件: [附件 #41] f1.pdf；[附件 #42] f2.pdf；[附件 #43] f3.pdf；[附件 #44] f4.pdf；[附件 #45] f5.pdf；等 3 个\n"
       "正文摘录:\n请查收。"},
      {"en anchor with eight attachments", full, 8, "en", true,
       "[mail #12](cited in the previous answer) 2026-02-03 · Boss <boss@corp.test>\nSubject: Q3 发票\n"
       "Attachments: [attachment #41] f1.pdf; [attachment #42] f2.pdf; [attachment #43] f3.pdf; "
       "[attachment #44] f4.pdf; [attachment #45] f5.pdf; and 3 more\nExcerpt:\n请查收。"},
      {"zh anchor, no time, no sender, nothing left of the body", bare, 0, "zh", true,
       "[信 #13]（上一轮回答引用过） 未知时间 · 未知发件人 <>\n主题: (无主题)"},
      {"en, no time, no sender", bare, 0, "en", false, "[mail #13] unknown time · unknown sender <>\nSubject: (no subject)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_material(c.mail, parts_of(c.mail.id, c.parts), c.language, c.prior), c.expected) << c.name;
  }
}

TEST(ChatMaterials, ThreadBlockAndGroupLine) {
  // One conversation of three mails, with the subject or without.
  auto conversation = [](std::optional<std::string> subject) {
    std::vector<ThreadRecord> records;
    for (std::int64_t id = 1; id <= 3; ++id) {
      ThreadRecord& r = records.emplace_back();
      r.artifact_id = id;
      r.message_id = "<m" + std::to_string(id) + "@x>";
      // Mails 2 and 3 point back to the first one. In the run without a subject, these references
      // are all that joins the three into one thread, which the size assertions below depend on.
      if (id > 1) r.references = {"<m1@x>"};
      r.subject = subject;
    }
    return build_threads(records);
  };
  const ThreadIndex titled = conversation("合同");
  ASSERT_EQ(titled.threads().size(), 1u);
  // The cited id is passed in and printed as given, so the caller decides which mail the marker
  // names. The count of 3 comes from the thread.
  EXPECT_EQ(thread_material(titled.threads()[0], 2, "摘要", "zh"),
            "[信 #2]（会话「合同」，3 封往来，此为最新一封）\n已有会话摘要:\n摘要");
  const ThreadIndex untitled = conversation(std::nullopt);
  ASSERT_EQ(untitled.threads().size(), 1u);
  EXPECT_EQ(thread_material(untitled.threads()[0], 3, "text", "en"),
            "[mail #3] (thread \"(no subject)\", 3 messages, this is the latest)\nExisting thread summary:\ntext");

  storage::MailGroup group{.group_id = "g", .name = "G"};
  group.match = "any";
  // The outer rules are joined under "any", and the nested block is put in brackets with its own
  // match word. Several values are joined with "|", and a rule without values ends after its
  // operator, which explains the trailing space in "starred is ".
  group.rules = {storage::GroupRuleSpec{"sender", "contains", {"a@x", "b@y"}},
                 storage::GroupBlock{"all", {{"subject", "contains", {"发票"}}, {"starred", "is", {}}}}};
  EXPECT_EQ(group_brief_text(group, 42, day(2025, 1, 2), day(2026, 3, 4), "zh"),
            "筛选条件（any）：sender contains a@x|b@y；(subject contains 发票; starred is ) [group match all]；共 42 "
            "封邮件，时间跨度 2025-01-02 ~ 2026-03-04");
  // Without a first date the whole time span is left out, even though an end date is given. A
  // group without rules prints "(none)".
  EXPECT_EQ(group_brief_text(storage::MailGroup{}, 0, std::nullopt, day(2026, 1, 1), "en"),
            "Filter rules (match all): (none); 0 emails in total");
}

TEST(ChatMaterials, SummaryBlock) {
  // The pair is the text and the stale flag. A missing summary and one that cannot be parsed give
  // the same fixed text, and neither counts as stale.
  EXPECT_EQ(summary_block_text(std::nullopt, "zh"), std::make_pair(no_summary("zh"), false));
  EXPECT_EQ(summary_block_text("not json", "en"), std::make_pair(no_summary("en"), false));

  // The malformed entries are deliberate: the number 3 among the items and "junk" among the
  // batches are skipped, and the batch with an empty overview adds no line. The item without a
  // summary is kept with nothing after its colon.
  const std::string payload =
      R"({"overview": "总览", "stale": true, "created_at": "2026-02-28T10:00:00+00:00", "batches": [)"
      R"({"time_label": "2026-02", "overview": "二月", "items": [{"subject": "发票", "summary": "已付"}, 3, {"subject": "空"}]},)"
      R"( "junk", {"overview": ""}]})";
  EXPECT_EQ(summary_block_text(payload, "en"),
            std::make_pair(std::string("总览\n[2026-02]\n二月\n· 发票: 已付\n· 空: \n（生成于 2026-02-28）"), true));

  // A long summary is cut to its budget before the generation date is added.
  const std::string long_overview(40000, 'x');
  // The 40000 characters are cut to 30000 and the date line is added on top, so the result is
  // longer than the budget but the date survives. The payload has no "stale" field, which reads as
  // false.
  auto [text, stale] = summary_block_text(R"({"overview": ")" + long_overview + R"(", "created_at": "2026-01-01 x"})", "zh");
  EXPECT_FALSE(stale);
  EXPECT_EQ(text, std::string(30000, 'x') + "\n（生成于 2026-01-01）");
}

TEST(ChatMaterials, FixedTexts) {
  EXPECT_EQ(history_note("zh"), "（对话历史较长，只保留了最近 30 条消息。）\n");
  EXPECT_EQ(history_note("en"), "(The conversation history is long; only the most recent 30 messages are kept.)\n");
  EXPECT_EQ(format_sent(std::nullopt, "en"), "unknown time");
}

}  // namespace
}  // namespace brevant::analysis::group_chat
