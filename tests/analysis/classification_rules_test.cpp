/*
 * Checks sorting mail into categories, from reading the YAML rule file to the final decision. A
 * parsed rule set is first tested alone for its values and error texts, then for matching, and
 * last as input to classify_text, which tries the rules, then the model, then the default
 * category. The model is a local fake server that answers with replies queued by the test, so each
 * request can be counted and read. Expected errors are compared as text, type name included.
 */
#include "analysis/classification_rules.h"

#include <gtest/gtest.h>

#include "core/llm/client.h"
#include "support/errors.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"
#include "utils/crypto.h"
#include "utils/files.h"

namespace brevant::analysis {
namespace {

// The second argument is only a label; it comes back in the error messages checked below.
ClassificationRuleSet rules_of(const std::string& yaml) { return ClassificationRuleSet::parse(yaml, "rules.yaml"); }

TEST(ClassificationRuleSet, LoadsValidFilesAndNothingForAMissingOne) {
  test::TempDir dir;
  EXPECT_FALSE(ClassificationRuleSet::load(dir.path() / "classification.yaml"));
  EXPECT_FALSE(ClassificationRuleSet::load(dir.path()));  // a directory is not a file

  // No text, a comment, an empty list and a null list all mean a valid rule set without
  // categories, not an error.
  for (const char* empty : {"", "# only a comment\n", "categories: []\n", "version: 1\ncategories:\n"}) {
    auto set = rules_of(empty);
    EXPECT_EQ(set.version, 1);
    EXPECT_TRUE(set.categories.empty()) << empty;
  }

  // Values in loose YAML forms. Names and patterns are trimmed, "4" in quotes and 4.7 both become
  // the integer 4, the number 2024 becomes a text name, and a category without an importance gets
  // 3.
  const std::string text =
      "version: 1\n"
      "categories:\n"
      "  - name: \"  工作 \"\n"
      "    importance: \"4\"\n"
      "    sensitive: yes\n"
      "    rules:\n"
      "      - {type: sender, pattern: \" @corp.example \"}\n"
      "      - {type: keyword, pattern: '[0-9]+ 号', regex: true}\n"
      "  - name: 2024\n"
      "    importance: 4.7\n"
      "  - name: 其他\n";
  const auto path = dir.path() / "classification.yaml";
  files::atomic_write(path, text);
  auto set = ClassificationRuleSet::load(path);
  // Fatal, because the set is dereferenced from here on.
  ASSERT_TRUE(set);
  ASSERT_EQ(set->categories.size(), 3u);
  const auto& work = set->categories[0];
  EXPECT_EQ(work.name, "工作");
  EXPECT_EQ(work.importance, 4);
  EXPECT_TRUE(work.sensitive);
  EXPECT_EQ(work.rules, (std::vector<RuleSpec>{{"sender", "@corp.example", false}, {"keyword", "[0-9]+ 号", true}}));
  EXPECT_EQ(set->categories[1].name, "2024");
  EXPECT_EQ(set->categories[1].importance, 4);
  EXPECT_EQ(set->categories[2].importance, 3);
  EXPECT_FALSE(set->categories[2].sensitive);
  // The hash is taken over the file text as written, so even a changed comment gives a new source
  // tag. The tag carries the first 12 of the 64 digits.
  EXPECT_EQ(set->source_sha256, crypto::sha256_hex(text));
  EXPECT_EQ(set->source_tag(), "ruleset-" + crypto::sha256_hex(text).substr(0, 12));
  // find returns a pointer into the set's own list, valid only while the set lives and the list is
  // unchanged. The name must match exactly: a trailing space, trimmed when loading, is not trimmed
  // here.
  EXPECT_EQ(set->find("工作"), &set->categories[0]);
  EXPECT_EQ(set->find("工作 "), nullptr);
}

TEST(ClassificationRuleSet, BrokenFilesGiveTheirExactError) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // A valid beginning to which the cases append one broken property; the indentation of the added
  // lines has to fit it.
  const std::string cat = "categories:\n  - name: A\n";
  // Names are compared after trimming, so "A" and " A " are duplicates. The rule type is
  // case-sensitive, and a missing type is reported as an unknown one with nothing after the colon.
  const std::vector<Case> cases = {
      {"- a\n- b\n", "RuleSetError: 分类规则 rules.yaml 顶层必须是映射"},
      {"version: 2\n", "RuleSetError: 分类规则版本不支持: 2"},
      {"categories: {a: 1}\n", "RuleSetError: categories 必须是列表"},
      {"categories:\n  - just text\n", "RuleSetError: 每个分类必须是映射"},
      {"categories:\n  - importance: 2\n", "RuleSetError: 分类缺少 name"},
      {"categories:\n  - name: '   '\n", "RuleSetError: 分类缺少 name"},
      {"categories:\n  - name: A\n  - name: ' A '\n", "RuleSetError: 分类重复: A"},
      {cat + "    importance: 0\n", "RuleSetError: 分类 A 的 importance 必须在 1-5"},
      {cat + "    importance: 6\n", "RuleSetError: 分类 A 的 importance 必须在 1-5"},
      {cat + "    importance: high\n", "RuleSetError: 分类 A 的 importance 必须在 1-5"},
      {cat + "    rules:\n      - sender\n", "RuleSetError: 分类 A 的规则必须是映射"},
      {cat + "    rules:\n      - {type: Sender, pattern: x}\n",
       "RuleSetError: 分类 A 的规则类型必须是 sender/subject/keyword: Sender"},
      {cat + "    rules:\n      - {pattern: x}\n", "RuleSetError: 分类 A 的规则类型必须是 sender/subject/keyword: "},
      {cat + "    rules:\n      - {type: subject, pattern: '  '}\n", "RuleSetError: 分类 A 的规则缺少 pattern"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::error_of([&] { rules_of(c.yaml); }), c.error) << c.yaml;

  // The ends of these messages come from the regex and YAML libraries, so only the stable parts
  // around them are compared.
  auto bad_regex = test::error_of([&] { rules_of(cat + "    rules:\n      - {type: subject, pattern: '[abc', regex: true}\n"); });
  EXPECT_TRUE(bad_regex.starts_with("RuleSetError: 分类 A 的正则无效: [abc (")) << bad_regex;
  EXPECT_TRUE(bad_regex.ends_with(")"));
  auto bad_yaml = test::error_of([&] { rules_of("categories: [\n"); });
  EXPECT_TRUE(bad_yaml.starts_with("RuleSetError: 分类规则 rules.yaml 不是合法 YAML: ")) << bad_yaml;
  // Bytes that are not UTF-8 are reported as invalid YAML.
  EXPECT_TRUE(test::error_of([&] { rules_of("name: \xff\xfe\n"); }).starts_with("RuleSetError: 分类规则 rules.yaml 不是合法 YAML"));
}

TEST(RuleMatching, EachRuleTypeAndTheFirstRuleWins) {
  // Categories are tried in file order. A sender pattern has three forms here: "@domain" matches
  // the domain and its subdomains, a full address matches only itself, and other text matches any
  // part of the address.
  auto set = rules_of(
      "categories:\n"
      "  - name: Domain\n"
      "    rules: [{type: sender, pattern: '@Example.com'}]\n"
      "  - name: Address\n"
      "    rules: [{type: sender, pattern: 'Boss@Corp.com'}]\n"
      "  - name: Fragment\n"
      "    rules: [{type: sender, pattern: 'noreply'}]\n"
      "  - name: Subject\n"
      "    rules: [{type: subject, pattern: '发票'}, {type: subject, pattern: '^$|^RE', regex: true}]\n"
      "  - name: Keyword\n"
      "    rules: [{type: keyword, pattern: 'Invoice'}, {type: keyword, pattern: 'order\\s+#[0-9]+', regex: true}]\n");
  struct Case {
    const char* subject;
    const char* body;
    const char* sender;
    const char* category;  // "" for no match
  };
  // Matching ignores case, for regular expressions too: "re: hello" meets ^RE. Subject rules do
  // not see the body, while keyword rules see both. The pattern ^$ would fit an empty subject, yet
  // the empty subjects with unmatched senders give no category, so an empty subject is not tried.
  const std::vector<Case> cases = {
      {"", "", "a@EXAMPLE.com", "Domain"},
      {"", "", "a@mail.example.com", "Domain"},
      {"", "", "a@badexample.com", ""},
      {"", "", "a@example.com.evil.net", ""},
      {"", "", "BOSS@corp.com", "Address"},
      {"", "", "xboss@corp.com", ""},
      {"", "", "noreply@shop.net", "Fragment"},
      {"", "", "no-reply@shop.net", ""},
      {"本月发票", "", "x@y.z", "Subject"},
      {"", "发票 in the body only", "x@y.z", ""},
      {"re: hello", "", "x@y.z", "Subject"},
      {"hello", "see the INVOICE", "x@y.z", "Keyword"},
      {"ORDER   #42 shipped", "", "x@y.z", "Keyword"},
      {"本月发票", "invoice", "a@example.com", "Domain"},  // the earlier category wins
  };
  for (const auto& c : cases) {
    auto m = deterministic_match(set, c.subject, c.body, c.sender);
    // No match is turned into an empty name, which the table uses for that outcome.
    EXPECT_EQ(m ? m->first->name : std::string(), c.category) << c.subject << " / " << c.sender;
  }
}

TEST(SenderAddress, FirstSenderOrTwoEmptyTexts) {
  using P = std::pair<std::string, std::string>;
  // The address comes first in the pair and the name second. Later senders are ignored.
  EXPECT_EQ(sender_address(R"([{"name": "王五", "address": "w@x.com"}, {"address": "b@y"}])"), P("w@x.com", "王五"));
  EXPECT_EQ(sender_address(R"([{"address": "w@x.com"}])"), P("w@x.com", ""));
  // Broken JSON, a wrong top level and a first element that is no object all give two empty texts,
  // without an exception.
  for (const char* bad : {"", "not json", "[]", "{}", "[\"w@x.com\"]", "[null]"})
    EXPECT_EQ(sender_address(bad), P()) << bad;
}

class ClassifyTextTest : public ::testing::Test {
 protected:
  ClassifyTextTest() {
    settings.base_url = server.base_url();
    // Without retries one failing reply means one request, so the queued replies and the request
    // count stay predictable.
    settings.retry_attempts = 0;
  }
  test::FakeModelServer server;
  config::LLMConfig settings;
  // The second category has no rules and can be reached only through the model.
  ClassificationRuleSet set = rules_of(
      "categories:\n"
      "  - name: 工作\n"
      "    rules: [{type: sender, pattern: '@corp.example'}]\n"
      "  - name: 账单\n");
};

// The calls share one server, so the requests are numbered across the whole test.
TEST_F(ClassifyTextTest, RulesFirstThenTheModelThenTheDefault) {
  llm::LMStudioClient client(settings);
  // A client is passed on purpose: the rule has to decide although the model could be asked.
  auto rule = classify_text(set, "s", "b", "a@corp.example", "", "未分类", &client);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->category, "工作");
  EXPECT_EQ(rule->match_type, "rule");
  EXPECT_DOUBLE_EQ(rule->confidence, 0.99);
  EXPECT_EQ(rule->matched_patterns, std::vector<std::string>{"@corp.example"});
  EXPECT_EQ(rule->provider(), "rules");
  EXPECT_EQ(rule->prompt_version(), "mail-classification-rules-v1");
  EXPECT_EQ(server.request_count(), 0u);  // the model is not asked

  // With no rule match and no client the default category is returned with confidence 0. The
  // language "en" leaves no mark on the rules version, since no prompt was used.
  auto none = classify_text(set, "s", "b", "x@y.z", "", "未分类", nullptr, std::nullopt, "en");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->category, "未分类");
  EXPECT_EQ(none->match_type, "none");
  EXPECT_FALSE(none->spec);
  EXPECT_EQ(none->prompt_version(), "mail-classification-rules-v1");
  // The keys stand in a fixed order of their own, not sorted as in the text that the analysis
  // service stores.
  EXPECT_EQ(none->output_json(),
            R"({"category": "未分类", "confidence": 0.0, "match_type": "none", "matched_patterns": [], "llm_reason": ""})");

  // Has to be queued before the call that consumes it.
  server.push(test::FakeReply::chat(R"({"category":"账单","confidence":0.7,"reason":"r","key_signals":["k"]})"));
  auto model = classify_text(set, "s", "b", "x@y.z", "张三", "未分类", &client, llm::ClassifyContext{}, "en");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->category, "账单");
  ASSERT_TRUE(model->spec);
  EXPECT_EQ(model->spec->name, "账单");
  EXPECT_EQ(model->match_type, "llm");
  EXPECT_EQ(model->provider(), "llm");
  EXPECT_EQ(model->prompt_version(), "mail-classification-llm-v1@en");  // an empty context is no context
  // The first request sent at all. The prompt follows the language, and a sender name is shown
  // where there is one.
  EXPECT_NE(server.requests()[0].body.find("- From: 张三"), std::string::npos);

  // An answer outside the file becomes the default category.
  server.push(test::FakeReply::chat(R"({"category":"未分类","confidence":0.2})"));
  // One earlier decision makes the context non-empty, which is what changes the prompt version
  // from v1 to v2.
  llm::ClassifyContext context;
  context.thread_prior.push_back({"旧主题", "工作"});
  auto unknown = classify_text(set, "s", "b", "x@y.z", "", "未分类", &client, context);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->category, "未分类");
  // The category is only a name here: with no entry in the file there is no spec to point to,
  // although the match type still says that the model answered.
  EXPECT_FALSE(unknown->spec);
  EXPECT_EQ(unknown->match_type, "llm");
  EXPECT_EQ(unknown->prompt_version(), "mail-classification-llm-v2");
  // Without a name the address takes its place, and with no language given the label is Chinese.
  EXPECT_NE(server.requests()[1].body.find("- 发件人: x@y.z"), std::string::npos);
}

TEST_F(ClassifyTextTest, AFailingModelCallIsInconclusive) {
  llm::LMStudioClient client(settings);
  server.push(test::FakeReply::error(500, "boom"));
  std::vector<std::string> errors;
  // A failed call gives no result at all, not the default category, so a caller can tell an outage
  // from mail that fits nowhere. The reason is added to the list passed in.
  EXPECT_FALSE(classify_text(set, "s", "b", "x@y.z", "", "未分类", &client, std::nullopt, "zh", &errors));
  EXPECT_EQ(errors, std::vector<std::string>{"LLMStatusError: 模型服务返回 HTTP 500: boom"});
}

}  // namespace
}  // namespace brevant::analysis
