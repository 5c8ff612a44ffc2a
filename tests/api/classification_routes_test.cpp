// The classification routes over HTTP: rules-first classification with the
// fake model as fallback, corrections and learning, and the rules file's
// replacement (validated first, the old file kept as ".bak", never a
// half-written or leftover temporary file). A hostile user pattern ends in
// a clear refusal instead of a hung request.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/ai_route_fixture.h"
#include "utils/files.h"

namespace brevant::test {
namespace {

using json::Json;
namespace fs = std::filesystem;

// Drives the classification routes with a fake model and a rules file that the tests write to disk
// or replace through the API. The fixture seeds three mails: one matches a subject rule, one a
// keyword rule and one neither, so a single run shows both the rules and the model fallback. No
// rules file exists until a test creates one, and its absence means that classification is off.
// Besides the answers, the tests compare the rules file, its backups and any temporary files on
// disk.
constexpr const char* kRules =
    "# my categories\n"
    "version: 1\n"
    "categories:\n"
    "  - name: 工作\n"
    "    importance: 4\n"
    "    rules:\n"
    "      - type: subject\n"
    "        pattern: report\n"
    "  - name: 账单\n"
    "    sensitive: true\n"
    "    rules:\n"
    "      - type: keyword\n"
    "        pattern: 'invoice|bill'\n"
    "        regex: true\n";

// Holds the three seeded mails and the helpers for the rules file. Each test starts without rules
// and must write them before it expects anything to be classified.
class ClassificationRoutes : public AiRouteTest {
 protected:
  void SetUp() override {
    ArchiveBuilder builder(root());
    report_ = builder.add({.from = "Boss <boss@corp.example>", .subject = "Weekly report", .message_id = "<r@x>",
                           .date = "Mon, 01 Jun 2026 09:00:00 +0000"},
                          location(1));
    // The subject says nothing of a bill; the keyword rule has to find "invoice" in the body.
    bill_ = builder.add({.from = "Shop <shop@store.example>", .subject = "Your order", .message_id = "<b@x>",
                         .date = "Tue, 02 Jun 2026 09:00:00 +0000", .body = "Here is your invoice."},
                        location(2));
    other_ = builder.add({.from = "Friend <pal@home.example>", .subject = "Hi", .message_id = "<o@x>",
                          .date = "Wed, 03 Jun 2026 09:00:00 +0000", .body = "Lunch?"},
                         location(3));
  }
  fs::path rules_path() { return root() / "classification.yaml"; }
  void write_rules(const std::string& text) {
    // The temporary stream on the next line closes at the end of its statement, so the text is
    // completely on disk before the following request reads it. Binary mode keeps the line endings
    // as given.
    fs::create_directories(root());
    std::ofstream(rules_path(), std::ios::binary) << text;
  }
  std::string read(const fs::path& path) { return files::read_text(path); }
  // Files beside the rules file whose names end in ".tmp".
  int temporaries() {
    // Looks only at the directory of the rules file itself and does not descend into others.
    int n = 0;
    for (const auto& entry : fs::directory_iterator(rules_path().parent_path())) {
      if (entry.path().string().ends_with(".tmp")) ++n;
    }
    return n;
  }
  // Files a user's correction for one mail and returns the raw body, so the same helper serves
  // expected successes and expected refusals.
  std::string correct(const archive::IngestResult& m, const std::string& category, int status = 200) {
    HttpAnswer answer = call("POST", "/messages/" + std::to_string(m.artifact_id) + "/classification",
                             Json{{"category", category}}.dump());
    EXPECT_EQ(answer.status, status) << answer.raw;
    return answer.body;
  }

  archive::IngestResult report_, bill_, other_;
};

TEST_F(ClassificationRoutes, WithoutARulesFileClassificationIsOff) {
  // Three mails are waiting, yet the answer is a plain success with zero candidates: being off is
  // not an error for this route.
  EXPECT_EQ(ok("POST", "/classify", "{}"),
            (Json{{"enabled", false}, {"candidates", 0}, {"classified", 0}, {"inconclusive", 0}}));
  EXPECT_EQ(ok("GET", "/classify/candidates"), (Json{{"enabled", false}, {"count", 0}}));
  // Off, and where the rules would live: a client can say what is needed.
  EXPECT_EQ(ok("GET", "/classification"),
            (Json{{"enabled", false}, {"categories", Json::array()}, {"rules_path", rules_path().string()}}));
  EXPECT_EQ(ok("GET", "/classification/rules"), (Json{{"status", "missing"}, {"categories", Json::array()}}));
  // Correcting and learning both depend on the configured categories, so without rules they are
  // refused with 409 and do not pretend to have worked.
  for (const auto& [target, body] : {std::pair<std::string, std::string>{"/messages/1/classification", R"({"category":"x"})"},
                                     {"/classification/learn", "{}"}}) {
    HttpAnswer answer = call("POST", target, body);
    EXPECT_EQ(answer.status, 409) << target;
    EXPECT_EQ(code(answer), "classify.notEnabled");
    EXPECT_EQ(message(answer), "分类未启用：请先创建 classification.yaml");
  }
  // With classification off, no mail may reach the model.
  EXPECT_EQ(model_.request_count(), 0u);
}

TEST_F(ClassificationRoutes, ABrokenRulesFileIsRefusedButReadableForRepair) {
  // The bracket is never closed, so the file cannot be parsed as YAML at all.
  write_rules("categories: [unclosed\n");
  for (const auto& [method, target, body] :
       {std::tuple<std::string, std::string, std::string>{"POST", "/classify", "{}"},
        {"GET", "/classify/candidates", ""},
        {"GET", "/classification", ""},
        {"POST", "/messages/1/classification", R"({"category":"x"})"},
        {"POST", "/classification/learn", "{}"}}) {
    HttpAnswer answer = call(method, target, body);
    EXPECT_EQ(answer.status, 400) << target << "\n" << answer.raw;
    EXPECT_EQ(code(answer), "classify.ruleError") << target;
    EXPECT_NE(message(answer).find("不是合法 YAML"), std::string::npos) << message(answer);
  }
  // Only this route still answers 200, with the error inside the body, so that a client can show
  // the problem and offer a repair.
  Json rules = ok("GET", "/classification/rules");
  EXPECT_EQ(rules["status"], "error");
  EXPECT_NE(rules["error"].get<std::string>().find("不是合法 YAML"), std::string::npos);
  EXPECT_EQ(rules["categories"], Json::array());
}

TEST_F(ClassificationRoutes, ClassifyTakesRulesFirstAndTheModelAsFallback) {
  write_rules(kRules);
  Json described = ok("GET", "/classification");
  EXPECT_EQ(described["enabled"], true);
  EXPECT_EQ(described["rules_path"], rules_path().string());
  EXPECT_EQ(described["source_tag"].get<std::string>().rfind("ruleset-", 0), 0u);
  // The prefix "ruleset-" has 8 characters and 12 more follow it, 20 in all.
  EXPECT_EQ(described["source_tag"].get<std::string>().size(), 8u + 12u);
  // The second category sets no importance and gets 3; the first is not marked sensitive and gets
  // false.
  EXPECT_EQ(described["categories"],
            (Json::array({Json{{"name", "工作"}, {"importance", 4}, {"sensitive", false}, {"rule_count", 1}},
                          Json{{"name", "账单"}, {"importance", 3}, {"sensitive", true}, {"rule_count", 1}}})));
  EXPECT_EQ(ok("GET", "/classify/candidates"), (Json{{"enabled", true}, {"count", 3}}));

  // The friend's mail matches no rule; the model answers garbage twice
  // (the prompt layer retries once), so that one stays a candidate.
  model_.set_default(FakeReply::chat("not json"));
  // The rules settle the report and the bill, so only the third mail goes on to the model and ends
  // as inconclusive.
  Json first = ok("POST", "/classify", "{}");
  EXPECT_EQ(first, (Json{{"enabled", true}, {"candidates", 3}, {"classified", 2}, {"inconclusive", 1}}));
  // Two requests are the first try and one retry for a single mail; the mails settled by rules
  // cost none.
  EXPECT_EQ(model_.request_count(), 2u);
  EXPECT_EQ(ok("GET", "/classify/candidates")["count"], 1);

  auto rt = runtime();
  int under_lock = 0;
  // Runs while a model request is being answered. If the lock can be taken, nobody holds it, and
  // it is given back at once; otherwise the call happened under the lock and is counted.
  model_.set_handler([&](const FakeRequest&) {
    if (rt->write_lock().native().try_lock()) {
      rt->write_lock().native().unlock();
    } else {
      ++under_lock;
    }
    return answer(Json{{"category", "工作"}, {"confidence", 0.8}, {"reason", "r"}});
  });
  // One candidate is left, so a limit of 1 is enough to finish the work.
  EXPECT_EQ(ok("POST", "/classify", R"({"limit":1})"),
            (Json{{"enabled", true}, {"candidates", 1}, {"classified", 1}, {"inconclusive", 0}}));
  EXPECT_EQ(ok("GET", "/classify/candidates")["count"], 0);
  // A model call can be slow, and holding the lock across it would keep every other writer
  // waiting.
  EXPECT_EQ(under_lock, 0) << "the fallback model call runs outside write_lock";
  // The model was set to answer with the other category, so this shows that the earlier result
  // from the rules was not overwritten.
  EXPECT_EQ(ok("GET", "/messages/" + std::to_string(bill_.artifact_id))["classification"]["category"], "账单");
}

TEST_F(ClassificationRoutes, ACorrectionNamesAConfiguredCategoryExactly) {
  write_rules(kRules);
  Json corrected = json::parse(correct(other_, "工作")).value_or(Json());
  EXPECT_EQ(corrected["artifact_id"], other_.artifact_id);
  EXPECT_EQ(corrected["category"], "工作");
  // A correction by the user is stored with full confidence, and its match type keeps it apart
  // from results of rules or the model.
  EXPECT_EQ(corrected["confidence"], 1.0);
  EXPECT_EQ(corrected["match_type"], "user");
  EXPECT_TRUE(corrected["run_id"].is_number_integer());
  EXPECT_EQ(ok("GET", "/messages/" + std::to_string(other_.artifact_id))["classification"]["match_type"], "user");

  // Written straight to disk: the next request must already use the new categories, without a
  // restart.
  write_rules("version: 1\ncategories:\n  - name: Work\n");
  // "work" differs from "Work" only in case and is refused, since a correction has to use the
  // configured spelling.
  Json refused = json::parse(correct(other_, "work", 422)).value_or(Json());
  EXPECT_EQ(refused["detail"]["code"], "classify.unknownCategory");
  EXPECT_EQ(refused["detail"]["message"], "未知分类: work（以 /api/v2/classification 列表为准）");
  EXPECT_EQ(refused["detail"]["params"], (Json{{"category", "work"}}));

  // The category is valid here, so the 404 can only come from the message id.
  HttpAnswer missing = call("POST", "/messages/999999/classification", R"({"category":"Work"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(code(missing), "message.notFound");
  EXPECT_EQ(message(missing), "邮件档案不存在: 999999");
  // An empty category and an empty body both fail validation, before any lookup of the message or
  // the category.
  EXPECT_EQ(call("POST", "/messages/1/classification", R"({"category":""})").status, 422);
  EXPECT_EQ(call("POST", "/messages/1/classification", "").status, 422);
}

TEST_F(ClassificationRoutes, LearningProposesAndAppliesSenderRules) {
  write_rules(kRules);
  ArchiveBuilder builder(root());
  std::vector<archive::IngestResult> notes;
  for (int i = 0; i < 3; ++i) {
    // Locations start at 10 to stay clear of the three used in setup. The shared sender is what
    // the learning step groups by.
    notes.push_back(builder.add({.from = "News <news@letters.example>", .subject = "Issue " + std::to_string(i),
                                 .message_id = "<n" + std::to_string(i) + "@x>"},
                                location(10 + i)));
  }
  for (const auto& n : notes) correct(n, "工作");
  // Three corrections are below the requested minimum of four, so nothing is suggested.
  EXPECT_EQ(ok("POST", "/classification/learn", R"({"min_feedback":4})"),
            (Json{{"enabled", true}, {"suggestions", Json::array()}, {"applied", false}}));
  const std::string before = read(rules_path());
  // Without an explicit minimum, three corrections for one sender are enough.
  Json proposed = ok("POST", "/classification/learn", "{}");
  EXPECT_EQ(proposed["suggestions"],
            (Json::array({Json{{"sender", "news@letters.example"}, {"category", "工作"}, {"feedback_count", 3}}})));
  EXPECT_EQ(proposed["applied"], false);
  // A proposal alone must not touch the file; only a request with apply set may write.
  EXPECT_EQ(read(rules_path()), before);

  Json applied = ok("POST", "/classification/learn", R"({"apply":true})");
  // Stops the test on failure, because the backup path read below exists only when something was
  // applied.
  ASSERT_EQ(applied["applied"], true) << applied.dump();
  EXPECT_EQ(applied["note"], "应用建议会在规则文件中追加 sender 规则（保留注释），原文件已备份");
  // Named within the archive root, never by its absolute path.
  const fs::path backup = applied["backup_path"].get<std::string>();
  // Also needed for the join below: joining the root with an absolute path would discard the root.
  EXPECT_TRUE(backup.is_relative()) << backup;
  EXPECT_EQ(backup.string().rfind("classification.yaml.bak-", 0), 0u) << backup;
  // The backup holds the rules from before the change, byte for byte.
  EXPECT_EQ(read(root() / backup), before);
  const std::string after = read(rules_path());
  EXPECT_NE(after.find("# my categories"), std::string::npos) << "comments survive";
  EXPECT_NE(after.find("news@letters.example"), std::string::npos);
  // Now covered by a rule: nothing left to learn, and no new backup.
  const auto files_before = std::distance(fs::directory_iterator(root()), fs::directory_iterator());
  EXPECT_EQ(ok("POST", "/classification/learn", R"({"apply":true})")["applied"], false);
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), files_before);
}

TEST_F(ClassificationRoutes, ReplacingTheRulesValidatesFirstAndKeepsTheOldFile) {
  write_rules(kRules);
  // Group read access is set explicitly, so the comparison below shows whether the backup kept the
  // mode.
  fs::permissions(rules_path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Two days back, so a backup stamped with the current time could not pass for one that kept the
  // old time.
  const auto old_time = fs::last_write_time(rules_path()) - std::chrono::hours(48);
  fs::last_write_time(rules_path(), old_time);
  const std::string old_tag = ok("GET", "/classification")["source_tag"];
  // Names and patterns arrive with blanks around them and must come back trimmed. "(unclosed" is
  // accepted because regex is false, which makes it plain text.
  Json answer = ok("PUT", "/classification/rules", R"({"categories":[
      {"name":"  Work  ","importance":5,"rules":[{"type":"sender","pattern":" @corp.example "}]},
      {"name":"Bills","sensitive":true,"rules":[{"type":"keyword","pattern":"(unclosed","regex":false}]}]})");
  EXPECT_EQ(answer,
            (Json{{"status", "ok"},
                  {"categories",
                   Json::array({Json{{"name", "Work"}, {"importance", 5}, {"sensitive", false},
                                     {"rules", Json::array({Json{{"type", "sender"}, {"pattern", "@corp.example"},
                                                                 {"regex", false}}})}},
                                Json{{"name", "Bills"}, {"importance", 3}, {"sensitive", true},
                                     {"rules", Json::array({Json{{"type", "keyword"}, {"pattern", "(unclosed"},
                                                                 {"regex", false}}})}}})}}));
  const fs::path first_bak = rules_path().string() + ".bak";
  EXPECT_EQ(read(first_bak), kRules);
  EXPECT_EQ(fs::status(first_bak).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fs::last_write_time(first_bak), old_time) << "the backup keeps the old file's times";
  // The tag has to change with the rules, so results can be told apart by the rule set that
  // produced them.
  EXPECT_NE(ok("GET", "/classification")["source_tag"], old_tag);
  EXPECT_EQ(ok("GET", "/classification/rules")["categories"], answer["categories"]);
  // Block style, members in the order written.
  const std::string text = read(rules_path());
  EXPECT_EQ(text.rfind("version: 1\ncategories:\n", 0), 0u) << text;
  // Each search starts where the previous member was found, so the loop checks the order of the
  // members and not just their presence.
  std::size_t at = 0;
  for (const char* member : {"name: Work", "importance: 5", "sensitive: false", "rules:", "type: sender",
                             "pattern: \"@corp.example\"", "regex: false", "name: Bills"}) {
    const std::size_t found = text.find(member, at);
    EXPECT_NE(found, std::string::npos) << member << "\n" << text;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(temporaries(), 0);

  // Each refused document leaves the file byte for byte and no temporary.
  const std::string current = read(rules_path());
  // Remembered as well, since a backup taken before validation would overwrite the older rules
  // even when the new document is refused.
  const std::string bak = read(fs::path(rules_path().string() + ".bak"));
  struct Refused {
    std::string body, message;
  };
  // The third row uses the pattern accepted above, now with regex set to true, and fails. The
  // first shows that duplicates are found after trimming, as " a " equals "a".
  for (const Refused& r : std::vector<Refused>{
           {R"({"categories":[{"name":"a"},{"name":" a "}]})", "分类重复: a"},
           {R"({"categories":[{"name":"a","rules":[{"type":"domain","pattern":"x.example"}]}]})",
            "分类 a 的规则类型必须是 sender/subject/keyword: domain"},
           {R"({"categories":[{"name":"a","rules":[{"type":"keyword","pattern":"(unclosed","regex":true}]}]})",
            "分类 a 的正则无效: (unclosed"},
           {R"({"categories":[{"name":"   "}]})", "分类缺少 name"},
           {R"({"categories":[{"name":"a","rules":[{"type":"subject","pattern":"   "}]}]})",
            "分类 a 的规则缺少 pattern"},
       }) {
    HttpAnswer refused = call("PUT", "/classification/rules", r.body);
    EXPECT_EQ(refused.status, 400) << r.body << "\n" << refused.raw;
    EXPECT_EQ(code(refused), "classify.ruleError");
    // Only the beginning is compared, which leaves room for details after it, such as the reason a
    // pattern does not compile.
    EXPECT_EQ(message(refused).rfind(r.message, 0), 0u) << message(refused);
    EXPECT_EQ(read(rules_path()), current);
    EXPECT_EQ(read(fs::path(rules_path().string() + ".bak")), bak);
    EXPECT_EQ(temporaries(), 0);
  }

  // Framework validation, with the path to the bad member.
  HttpAnswer invalid = call("PUT", "/classification/rules",
                            R"({"categories":[{"name":"a","importance":6,"rules":[{"type":"subject"}]}]})");
  ASSERT_EQ(invalid.status, 422);
  const Json issues = body_of(invalid)["detail"];
  // Both mistakes are reported in one answer: an importance of 6, above the accepted 5, and a rule
  // without a pattern.
  ASSERT_EQ(issues.size(), 2u) << issues.dump();
  // The path mixes member names with list positions, so 0 is the first category.
  EXPECT_EQ(issues[0]["loc"], (Json::array({"body", "categories", 0, "importance"})));
  EXPECT_EQ(issues[1]["loc"], (Json::array({"body", "categories", 0, "rules", 0, "pattern"})));
  EXPECT_EQ(call("PUT", "/classification/rules", R"({"categories":{}})").status, 422);
  EXPECT_EQ(read(rules_path()), current);

  // An empty list is a valid document; it leaves no categories and so switches classification off.
  EXPECT_EQ(ok("PUT", "/classification/rules", R"({"categories":[]})"),
            (Json{{"status", "missing"}, {"categories", Json::array()}}));
  EXPECT_EQ(ok("GET", "/classification")["enabled"], false);
  // There is one ".bak", now holding the rules just removed; the first set it held before is gone.
  EXPECT_EQ(read(fs::path(rules_path().string() + ".bak")), current);
}

TEST_F(ClassificationRoutes, AHostilePatternIsStoppedByTheMatchLimitNotLeftToHang) {
  // Nested quantifiers against a long run of "a" that does not match at the
  // end: exponential backtracking without PCRE2's limits.
  ArchiveBuilder builder(root());
  // The final "!" is what makes the match fail: 5000 letters can be split between the two
  // quantifiers in exponentially many ways, and each would be tried before giving up.
  builder.add({.subject = "Long", .message_id = "<long@x>", .body = std::string(5000, 'a') + "!"}, location(20));
  HttpAnswer put = call("PUT", "/classification/rules",
                        R"({"categories":[{"name":"a","rules":[{"type":"keyword","pattern":"(a+)+$","regex":true}]}]})");
  // The pattern is a valid expression, so saving it succeeds. Its cost appears only when it meets
  // a text.
  ASSERT_EQ(put.status, 200) << put.raw;
  HttpAnswer classified = call("POST", "/classify", "{}");
  // The whole run is refused instead of counting the mail as unmatched, so a pattern that hit the
  // limit does not go unnoticed.
  EXPECT_EQ(classified.status, 400) << classified.raw;
  EXPECT_EQ(code(classified), "classify.ruleError");
  // Naming the pattern tells the user which rule to change.
  EXPECT_NE(message(classified).find("(a+)+$"), std::string::npos) << message(classified);
}

}  // namespace
}  // namespace brevant::test
