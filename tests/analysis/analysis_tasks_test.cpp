/*
 * Pins the text forms that stored analysis runs depend on, and the cleaning of mail bodies into
 * excerpts. Task names and prompt versions are compared literally, input digests against the hash
 * of a text written out in the test, and excerpts case by case through one table. A change in any
 * of these strings would make results stored earlier stop matching.
 */
#include "analysis/analysis_tasks.h"

#include <gtest/gtest.h>

#include "analysis/excerpt.h"
#include "utils/crypto.h"

namespace brevant::analysis {
namespace {

using crypto::sha256_hex;

// The names are listed one by one because they don't all follow the enumerator: GROUP_BATCH is
// stored as "group_batch_summary".
TEST(AnalysisTask, StoredValuesAndPromptVersions) {
  const std::vector<std::pair<AnalysisTask, std::string>> table = {
      {AnalysisTask::CLASSIFICATION, "classification"},
      {AnalysisTask::SUMMARY, "summary"},
      {AnalysisTask::THREAD_SUMMARY, "thread_summary"},
      {AnalysisTask::TRANSLATION, "translation"},
      {AnalysisTask::GROUP_SUMMARY, "group_summary"},
      {AnalysisTask::GROUP_BATCH, "group_batch_summary"},
      {AnalysisTask::SELECTION_TRANSLATION, "selection_translation"},
      {AnalysisTask::CONTACT_PROFILE, "contact_profile"},
  };
  // Checked in both directions, so that a stored name leads back to the same task.
  for (const auto& [task, value] : table) {
    EXPECT_EQ(task_value(task), value);
    EXPECT_EQ(task_from_value(value), task);
  }
  // The lookup is case-sensitive and gives nothing for an unknown name.
  EXPECT_FALSE(task_from_value("Summary").has_value());
  // "zh" leaves the version bare; other languages are appended after "@", which keeps their
  // results apart in the cache.
  EXPECT_EQ(versioned_prompt(SUMMARY_PROMPT_VERSION, "zh"), "mail-summary-v2");
  EXPECT_EQ(versioned_prompt(SUMMARY_PROMPT_VERSION, "en"), "mail-summary-v2@en");
  EXPECT_EQ(versioned_prompt(GROUP_BATCH_PROMPT_VERSION, "ja"), "group-batch-v3@ja");
}

// Each case holds a computed digest and the exact text that should have been hashed, so the table
// documents the format of the digest inputs.
TEST(InputDigests, TextsThatAreHashed) {
  struct Case {
    const char* name;
    std::string got;
    std::string hashed_text;
  };
  using storage::GroupBlock;
  using storage::GroupRuleSpec;
  const std::vector<storage::GroupEntry> leaves = {GroupRuleSpec{"subject", "contains", {"invoice", "receipt"}},
                                                   GroupRuleSpec{"from", "equals", {"a@x.com"}}};
  // A leaf beside a nested block, which is written as block[any](...) with its own rules inside,
  // separated by ";" like those outside.
  const std::vector<storage::GroupEntry> with_block = {
      GroupRuleSpec{"subject", "contains", {"invoice"}},
      GroupBlock{"any", {GroupRuleSpec{"from", "contains", {"a", "b"}}, GroupRuleSpec{"to", "contains", {"c"}}}}};
  // Order counts: swapping two thread entries changes the text. Missing parts keep their label, so
  // a contact without a name still has "name:" and a group without units ends in "units:".
  // Selected text is trimmed and each run of white space, the full-width space included, becomes
  // one space.
  const std::vector<Case> cases = {
      {"thread", thread_input_digest({{1, "x"}, {2, "y"}}), "1:x|2:y"},
      {"thread swapped", thread_input_digest({{2, "y"}, {1, "x"}}), "2:y|1:x"},
      {"thread empty", thread_input_digest({}), ""},
      {"translate", translate_input_digest("abc", "en"), "abc|lang:en"},
      {"selection", selection_translate_input_digest("  Hello,\n\t world \u3000 again\r\n", "de"),
       "Hello, world again|lang:de"},
      {"contact", contact_profile_input_digest("a@x.com", std::string("王五"), {{7, "r7"}, {3, "r3"}}),
       "contact:a@x.com|name:王五|7:r7|3:r3"},
      {"contact without name", contact_profile_input_digest("a@x.com", std::nullopt, {{7, "r7"}}),
       "contact:a@x.com|name:|7:r7"},
      {"group of leaves", group_summary_input_digest("g1", "账单", "all", leaves, {"u1", "u2"}),
       "group:g1|name:账单|match:all|rules:subject:contains=invoice|receipt;from:equals=a@x.com|units:u1|u2"},
      {"group with a block", group_summary_input_digest("g2", "N", "any", with_block, {}),
       "group:g2|name:N|match:any|rules:subject:contains=invoice;block[any](from:contains=a|b;to:contains=c)|units:"},
  };
  // The digests say nothing about the cause when they differ, so the case name is printed along.
  for (const auto& c : cases) EXPECT_EQ(c.got, sha256_hex(c.hashed_text)) << c.name;
  EXPECT_EQ(selection_translate_input_digest("a  b", "en"), selection_translate_input_digest("a\nb", "en"));
  EXPECT_NE(selection_translate_input_digest("a b", "en"), selection_translate_input_digest("a b", "fr"));
  EXPECT_EQ(thread_input_digest({{1, "x"}}).size(), 64u);
}

// One table for the cleaning rules. Several cases come in pairs that mark a limit, such as three
// dashes that stay and four that go.
TEST(CleanBodyExcerpt, RulesInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> in;
    std::string out;
  };
  // A single header line is kept as text, while two or more in a run are dropped, and a quoted
  // line between them does not end the run: "From: a", "> q", "To: b", "text" leaves "text". A
  // signature delimiter or a mobile tail cuts off everything after it. The literal "\x0c" "e" is
  // split because the hex escape would otherwise swallow the e.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, ""},
      {"empty", "", ""},
      {"quoted line dropped", "text one\n> quoted\ntext two", "text one\ntext two"},
      {"indented quote", "a\n   > q\nb", "a\nb"},
      {"separator, one header line, text", "正文\n-----原始邮件-----\n发件人: 张三\n你好", "正文\n发件人: 张三\n你好"},
      {"three headers then body", "From: a@x\nTo: b@y\nSubject: hi\n\nbody", "body"},
      {"quote inside a header run", "From: a\n> q\nTo: b\ntext", "text"},
      {"single header is text", "text\nDate: Monday\n\ntext2", "text\nDate: Monday\n\ntext2"},
      {"full-width colon header", "发件人：a\n主题：b\n内容", "内容"},
      {"english forward block", "see below\n---------- Forwarded message ----------\nFrom: x\nDate: y\n\nold body",
       "see below\n\nold body"},
      {"forward separator case-insensitive", "a\n== ORIGINAL   Message ==\nb", "a\nb"},
      {"signature delimiter", "text\n-- \nJohn\nphone", "text"},
      {"mobile tail", "text\nSent from my iPhone\nmore", "text"},
      {"mobile tail outlook", "text\nGet Outlook for Android", "text"},
      {"chinese mobile tail", "text\n发自我的华为手机", "text"},
      {"three dashes stay", "a\n---\nb", "a\n---\nb"},
      {"four dashes go", "a\n----\nb", "a\nb"},
      {"blank runs collapse", "\n\n p1\n\n\n\np2\n\n\n", "p1\n\np2"},
      {"only quotes and signatures", "> a\n> b\n--\nsig", ""},
      {"other line breaks", "a\rb\r\nc\u2028d\x0b> q\x0c" "e", "a\nb\nc\nd\ne"},
      {"trailing blanks of kept lines", "a   \nb\t", "a\nb"},
      {"header word must be followed by a colon", "from the team\nto all", "from the team\nto all"},
      {"sent alone is not a tail", "sent\nok", "sent\nok"},
  };
  for (const auto& c : cases) {
    // Names the case for both branches below, which print only the values.
    SCOPED_TRACE(c.name);
    if (c.in) {
      EXPECT_EQ(clean_body_excerpt(std::string_view(*c.in)), c.out);
    } else {
      EXPECT_EQ(clean_body_excerpt(std::nullopt), c.out);
    }
  }
}

}  // namespace
}  // namespace brevant::analysis
