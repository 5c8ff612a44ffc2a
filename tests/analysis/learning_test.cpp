/*
 * Checks two halves of one feature: turning recorded user corrections into sender suggestions, and
 * writing chosen suggestions into a YAML rules file. LearningTest stores corrections through
 * AnalysisService, then calls collect_suggestions with rules parsed from text and a minimum vote
 * count. ApplyTest edits a real file in a temporary directory with apply_suggestions and compares
 * text, parsed rules and backup. Both fixtures lock a mutex for the whole test, because the write
 * calls want a WriteLockHeld made from its guard.
 */
#include "analysis/learning.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "analysis/analysis_service.h"
#include "archive_fixture.h"
#include "support/errors.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "utils/json.h"

namespace brevant::analysis {
namespace {

using storage::Id;

// The display name is constant, so only the address can tell two senders apart. The innermost
// pairs become one object, and the braces around it make that object the single element of the
// array.
std::string from(const std::string& address) {
  return json::dump_stored(json::Json::array({{{"name", "N"}, {"address", address}}}));
}

class LearningTest : public ::testing::Test {
 protected:
  storage::WriteLockHeld held() { return storage::WriteLockHeld(guard); }
  // Stores a new mail and votes on it at once. The id is returned so that a test can correct the
  // same mail a second time.
  Id correct(const std::string& from_json, const std::string& category) {
    Id id = archive.message({.from_json = from_json});
    service.record_user_classification(held(), id, category);
    return id;
  }
  // The rules come from the text alone; "r.yaml" is a name passed along with it, and the test
  // creates no such file.
  ClassificationRuleSet rules(const std::string& yaml) { return ClassificationRuleSet::parse(yaml, "r.yaml"); }

  // Declaration order matters: service takes the archive's database and guard locks write_lock.
  // Members are built top down and destroyed in reverse, so what is used outlives its user.
  test_support::Archive archive;
  AnalysisService service{archive.db()};
  std::mutex write_lock;
  std::lock_guard<std::mutex> guard{write_lock};
};

TEST_F(LearningTest, VotesCountCorrectionsPerSenderAndCategory) {
  correct(from("Boss@Corp.com"), "工作");
  correct(from("boss@corp.com"), "工作");
  Id twice = correct(from("BOSS@corp.com"), "账单");
  service.record_user_classification(held(), twice, "工作");  // every correction is a vote
  correct(from("a@b.c"), "工作");
  correct("[]", "工作");            // no sender
  correct(from("x@y.z"), "不存在");  // not in the file
  // Automatic classifications are no votes.
  Id automatic = archive.message({.from_json = from("a@b.c")});
  service.record_success(held(), automatic, {"classification", "rules", "t", "1", "v"}, "d",
                         json::Json{{"category", "工作"}});
  const auto set = rules("categories:\n  - name: 工作\n  - name: 账单\n  - name: 其他\n");
  // The minimum is inclusive: three votes satisfy 3, and the next line shows that they do not
  // satisfy 4.
  EXPECT_EQ(collect_suggestions(archive.db(), set, 3), (std::vector<LearningSuggestion>{{"boss@corp.com", "工作", 3}}));
  EXPECT_TRUE(collect_suggestions(archive.db(), set, 4).empty());
  EXPECT_EQ(collect_suggestions(archive.db(), set, 1),
            (std::vector<LearningSuggestion>{{"a@b.c", "工作", 1}, {"boss@corp.com", "工作", 3}, {"boss@corp.com", "账单", 1}}));
}

TEST_F(LearningTest, AddressesAlreadyCoveredBySenderRulesGetNoSuggestion) {
  correct(from("boss@mail.corp.com"), "工作");
  const std::vector<std::string> covering = {
      "categories:\n  - name: 工作\n  - name: 其他\n    rules: [{type: sender, pattern: '@corp.com'}]\n",
      "categories:\n  - name: 工作\n    rules: [{type: sender, pattern: 'BOSS@mail.corp.com'}]\n",
      "categories:\n  - name: 工作\n    rules: [{type: sender, pattern: '^boss@', regex: true}]\n",
      "categories:\n  - name: 工作\n    rules: [{type: sender, pattern: 'boss'}]\n",
  };
  // With a minimum of 1 the single vote would suffice, so an empty result can only come from the
  // covering rule.
  for (const auto& yaml : covering) EXPECT_TRUE(collect_suggestions(archive.db(), rules(yaml), 1).empty()) << yaml;
  // A look-alike domain or a subject rule does not cover it.
  const auto open = rules(
      "categories:\n  - name: 工作\n    rules: [{type: sender, pattern: '@ail.corp.com'}, {type: subject, pattern: boss}]\n");
  // As plain text mail.corp.com ends in ail.corp.com, but not at a dot, so the domain pattern must
  // not match.
  EXPECT_EQ(collect_suggestions(archive.db(), open, 1).size(), 1u);
}

// The backup's name carries the local time of the fixed clock.
std::string stamp_of(const ManualClock& clock) {
  std::time_t t = static_cast<std::time_t>(to_unix_seconds(clock.now()));
  std::tm local{};
  localtime_r(&t, &local);
  // Eight date digits, a dash and six time digits take 15 characters plus the terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

class ApplyTest : public ::testing::Test {
 protected:
  // No test here moves the clock, so applications within one test share one backup stamp.
  ApplyTest() : clock(*parse_db_time("2024-06-01 12:00:00")) {}
  storage::WriteLockHeld held() { return storage::WriteLockHeld(guard); }
  // The file name is fixed, so a second call in a test replaces the earlier rules file.
  std::filesystem::path write(const std::string& text) {
    auto p = dir.path() / "classification.yaml";
    files::atomic_write(p, text);
    return p;
  }
  test::TempDir dir;
  ManualClock clock;
  std::mutex write_lock;
  std::lock_guard<std::mutex> guard{write_lock};
};

TEST_F(ApplyTest, AppendsToTheCategoryKeepingCommentsAndLayout) {
  // The items differ on purpose: a list at the indent of its key, no rules key, an inline empty
  // list, and a rules key without a value, followed by another top-level key.
  const std::string original =
      "# My rules — hand written\n"
      "version: 1   # schema\n"
      "\n"
      "categories:\n"
      "# work first\n"
      "- name: 工作   # the job\n"
      "  importance: 5\n"
      "  rules:\n"
      "  - type: sender      # same-indent list\n"
      "    pattern: '@corp.example'\n"
      "\n"
      "  # trailing comment inside the item\n"
      "- name: \"账单\"\n"
      "  sensitive: true\n"
      "-   name: 新闻\n"
      "    rules: []   # none yet\n"
      "- name: 空\n"
      "  rules:\n"
      "extra_key: kept\n";
  auto path = write(original);
  // 没有 has the most votes but no item in the file. It is dropped without an error because the
  // other suggestions can be applied.
  auto backup = apply_suggestions(held(), path,
                                  {{"boss@corp.com", "工作", 3}, {"bill@shop.example", "账单", 2},
                                   {"news@daily.example", "新闻", 4}, {"q@x", "空", 3}, {"n@x", "没有", 9}},
                                  clock);
  EXPECT_EQ(files::read_text(backup), original);
  // A new rule copies the indent of an existing list and goes before the blank line and comment
  // that follow it. Without a list it is indented two past the rules key: 4 spaces for 账单, 6 for
  // 新闻. There the [] disappears but the comment beside it stays.
  const std::string expected =
      "# My rules — hand written\n"
      "version: 1   # schema\n"
      "\n"
      "categories:\n"
      "# work first\n"
      "- name: 工作   # the job\n"
      "  importance: 5\n"
      "  rules:\n"
      "  - type: sender      # same-indent list\n"
      "    pattern: '@corp.example'\n"
      "  - type: sender\n"
      "    pattern: \"boss@corp.com\"\n"
      "\n"
      "  # trailing comment inside the item\n"
      "- name: \"账单\"\n"
      "  sensitive: true\n"
      "  rules:\n"
      "    - type: sender\n"
      "      pattern: \"bill@shop.example\"\n"
      "-   name: 新闻\n"
      "    rules:   # none yet\n"
      "      - type: sender\n"
      "        pattern: \"news@daily.example\"\n"
      "- name: 空\n"
      "  rules:\n"
      "    - type: sender\n"
      "      pattern: \"q@x\"\n"
      "extra_key: kept\n";
  EXPECT_EQ(files::read_text(path), expected);
  // Loading the result shows that the edited text still parses, which the text comparison alone
  // would not.
  auto loaded = ClassificationRuleSet::load(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->find("工作")->rules.back(), (RuleSpec{"sender", "boss@corp.com", false}));
  EXPECT_EQ(loaded->find("账单")->rules, (std::vector<RuleSpec>{{"sender", "bill@shop.example", false}}));
  EXPECT_TRUE(loaded->find("账单")->sensitive);
}

TEST_F(ApplyTest, AHostileAddressStaysOneQuotedScalar) {
  auto path = write("categories:\n  - name: 工作\n    rules:\n      - {type: subject, pattern: x}\n");
  // Holds a closing quote, a newline with a forged list item, a comment sign, a backslash, a
  // control byte and a Unicode line separator.
  const std::string hostile = "evil@x.com\"\n      - {type: sender, pattern: \"@\"}\n# \\ \x01 \u2028end";
  apply_suggestions(held(), path, {{hostile, "工作", 5}}, clock);
  auto loaded = ClassificationRuleSet::load(path);
  ASSERT_TRUE(loaded);
  const auto& r = loaded->find("工作")->rules;
  // The subject rule plus one. If the quote in the address ended the scalar, the forged item could
  // add a third.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], (RuleSpec{"sender", hostile, false}));
}

TEST_F(ApplyTest, RefusalsLeaveTheFileUnchanged) {
  // The quotes keep the blanks around the name, so the suggestion for plain 工作 finds no category.
  const std::string original = "categories:\n  - name: ' 工作 '\n";
  auto path = write(original);
  EXPECT_EQ(test::error_of([&] { apply_suggestions(held(), path, {}, clock); }), "ValueError: 没有可应用的学习建议");
  EXPECT_EQ(test::error_of([&] { apply_suggestions(held(), path, {{"a@b", "工作", 3}}, clock); }),
            "ValueError: 建议中的分类在规则文件中均不存在，未做修改");
  EXPECT_EQ(files::read_text(path), original);
  // A refusal leaves the rules alone but can still leave a backup beside them.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ("classification.yaml.bak-" + stamp_of(clock))));
  // A flow-style file is not rewritten on a guess.
  auto flow = write("categories: [{name: 工作}]\n");
  EXPECT_TRUE(test::error_of([&] { apply_suggestions(held(), flow, {{"a@b", "工作", 3}}, clock); })
                  .starts_with("ValueError: 规则文件的写法无法自动追加规则"));
  EXPECT_EQ(files::read_text(flow), "categories: [{name: 工作}]\n");
}

// The backup's name has a resolution of one second: a second application
// within it keeps that one backup, the file as it stood before both.
TEST_F(ApplyTest, TwoApplicationsInOneSecondKeepOneBackup) {
  const std::string original = "categories:\n  - name: 工作\n";
  auto path = write(original);
  ::chmod(path.c_str(), 0640);
  auto first = apply_suggestions(held(), path, {{"a@b.c", "工作", 3}}, clock);
  auto second = apply_suggestions(held(), path, {{"d@e.f", "工作", 3}}, clock);
  EXPECT_EQ(first.filename(), "classification.yaml.bak-" + stamp_of(clock));
  EXPECT_EQ(second, first);
  EXPECT_EQ(files::read_text(second), original);
  // The mask keeps just the permission bits, so the backup must have the mode given to the rules
  // file above.
  EXPECT_EQ(std::filesystem::status(second).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640));
  std::vector<std::string> names;
  // Directory order is unspecified, hence the sort. The exact list also shows that no temporary
  // file stays behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"classification.yaml", first.filename().string()}));
  EXPECT_EQ(ClassificationRuleSet::load(path)->find("工作")->rules.size(), 2u);
}

}  // namespace
}  // namespace brevant::analysis
