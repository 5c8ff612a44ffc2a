/*
 * Checks the mail group file from reading to saving: which documents are rejected and with what
 * message, how accepted values are normalised, and how groups are written back. Parsing turns YAML
 * into a MailGroupSet and lifts older versions to version 4, and saving then writes that form so
 * that loading it again gives an equal set. The later tests cover failed saves, concurrent updates
 * and the choice of the file's path. Error messages are compared word for word, so changing one
 * means changing its case here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/config/settings.h"
#include "storage/mail_group.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "utils/yaml.h"

namespace brevant::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Parses text without touching the disk. The path is passed for use in messages, and some expected
// errors contain it.
MailGroupSet parse_set(const std::string& text) {
  return MailGroupSet::from_document(yaml::parse(text), "/g/mail-groups.yaml");
}

// Returns a marker when parsing succeeds, so a document that is wrongly accepted shows up as a
// readable mismatch. Only MailGroupError is caught; another exception type fails the test.
std::string error_of(const std::string& text) {
  try {
    parse_set(text);
  } catch (const MailGroupError& e) {
    return e.what();
  }
  return "<no error>";
}

GroupRuleSpec leaf(std::string field, std::string op, std::vector<std::string> patterns) {
  return GroupRuleSpec{std::move(field), std::move(op), std::move(patterns)};
}

// Throws if the index is out of range or the entry is a block instead of a leaf. The reference
// lives only as long as the group.
const GroupRuleSpec& leaf_at(const MailGroup& g, std::size_t i) { return std::get<GroupRuleSpec>(g.rules.at(i)); }

// A YAML document and the exact message that it must be rejected with.
struct InvalidCase {
  const char* document;
  const char* message;
};

// Some neighbouring cases mark a limit. A missing version means version 1, but one written as null
// is refused, as is the string '2'. Ids are compared after trimming, so ' a ' repeats a. Day
// counts 0 and 3651 lie just outside the range 1 to 3650, and blocks may hold leaves but no
// further blocks.
TEST(MailGroupFile, InvalidDocumentsGiveTheirMessages) {
  const InvalidCase cases[] = {
      {"[1, 2]", "邮件组 /g/mail-groups.yaml 顶层必须是映射"},
      {"version: 5", "邮件组版本不支持: 5"},
      {"version: '2'", "邮件组版本不支持: 2"},
      {"version: null\ngroups: []", "邮件组版本不支持: None"},
      {"version:\ngroups: []", "邮件组版本不支持: None"},
      {"groups: {a: 1}", "groups 必须是列表"},
      {"groups: [x]", "每个邮件组必须是映射"},
      {"groups: [{id: '  ', name: W}]", "邮件组缺少 id"},
      {"groups: [{id: a, name: W}, {id: ' a ', name: V}]", "邮件组 id 重复: a"},
      {"groups: [{id: a, name: ' '}]", "邮件组 a 缺少 name"},
      {"groups: [{id: a, name: W, rules: x}]", "邮件组 W 的 rules 必须是列表"},
      {"version: 2\ngroups: [{id: a, name: W, match: some}]", "邮件组 W 的 match 必须是 all/any: some"},
      {"version: 2\ngroups: [{id: a, name: W, rules: [{field: contact, pattern: nobody}]}]",
       "邮件组 W：联系人条件必须是完整邮箱地址: nobody"},
      {"version: 2\ngroups: [{id: a, name: W, rules: [{field: sender_domain, pattern: '@Local'}]}]",
       "邮件组 W：无效的邮箱域名: @Local"},
      {"version: 2\ngroups: [{id: a, name: W, rules: [{field: date, operator: within_last, pattern: 7d}]}]",
       "邮件组 W：日期条件的天数必须是整数: 7d"},
      {"version: 2\ngroups: [{id: a, name: W, rules: [{field: date, operator: within_last, pattern: 0}]}]",
       "邮件组 W：日期条件的天数必须在 1-3650 之间: 0"},
      {"version: 2\ngroups: [{id: a, name: W, rules: [{field: date, operator: within_last, pattern: 3651}]}]",
       "邮件组 W：日期条件的天数必须在 1-3650 之间: 3651"},
      {"version: 2\ngroups: [{id: a, name: W, rules: [{field: date, operator: before, pattern: 2024/01/05}]}]",
       "邮件组 W：日期条件必须是 YYYY-MM-DD: 2024/01/05"},
      {"version: 2\ngroups: [{id: a, name: W, rules: [{field: date, operator: after, pattern: 2023-02-30}]}]",
       "邮件组 W：日期条件必须是 YYYY-MM-DD: 2023-02-30"},
      {"version: 2\ngroups: [{id: a, name: W, rules: [x]}]", "邮件组 W 的条件必须是映射"},
      {"version: 2\ngroups: [{id: a, name: W, rules: [{field: body}]}]",
       "邮件组 W 的条件字段必须是 "
       "sender/recipient/subject/keyword/contact/sender_domain/category/date/starred/attachment/read: body"},
      {"groups: [{id: a, name: W, rules: [{field: starred}]}]", "v1 邮件组不支持该条件字段: starred"},
      {"version: 2\ngroups: [{id: a, name: W, rules: [{field: subject, operator: is, pattern: x}]}]",
       "邮件组 W 的字段 subject 操作符必须是 contains/not_contains/equals/not_equals: is"},
      {"version: 2\ngroups: [{id: a, name: W, rules: [{field: subject, patterns: x}]}]",
       "邮件组 W 的条件 patterns 必须是列表"},
      {"version: 3\ngroups: [{id: a, name: W, rules: [{field: starred, operator: is, patterns: [yes]}]}]",
       "邮件组 W 的 starred 条件不需要填写值"},
      {"version: 2\ngroups: [{id: a, name: W, rules: [{field: subject, patterns: ['', ' ']}]}]",
       "邮件组 W 的条件缺少 pattern"},
      {"version: 2\ngroups: [{id: a, name: W, rules: [{field: date, operator: after, patterns: [2024-01-01, "
       "2024-02-01]}]}]",
       "邮件组 W 的日期条件只能有一个值"},
      {"version: 2\ngroups: [{id: a, name: W, rules: [{match: both, rules: []}]}]",
       "邮件组 W 的条件组 match 必须是 all/any: both"},
      {"version: 2\ngroups: [{id: a, name: W, rules: [{match: any, rules: x}]}]", "邮件组 W 的条件组 rules 必须是列表"},
      {"version: 4\ngroups: [{id: a, name: W, rules: [{rules: [{rules: [{field: read}]}]}]}]",
       "邮件组 W 的条件组不能再嵌套条件组"},
      {"version: 4\ngroups: [{id: a, name: W, rules: [{match: any, rules: []}]}]", "邮件组 W 的条件组缺少条件"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.document), c.message) << c.document;
  }
}

TEST(MailGroupFile, YamlErrorsNameThePath) {
  test::TempDir dir;
  const auto path = dir / "mail-groups.yaml";
  test::write_file(path, "groups: [unclosed\n");
  try {
    MailGroupSet::load(path);
    FAIL() << "no error";
  } catch (const MailGroupError& e) {
    // Only the start is compared, which must name the file; the detail after the colon is left
    // open.
    EXPECT_THAT(e.what(), ::testing::StartsWith("邮件组 " + path.string() + " 不是合法 YAML: "));
  }
  // Bytes that are not UTF-8 are an invalid file as well, not another error kind.
  test::write_file(path, "groups: [{id: a, name: \"\xff\xfe\"}]\n");
  EXPECT_THROW(MailGroupSet::load(path), MailGroupError);
}

TEST(MailGroupFile, MissingEmptyAndTrivialFiles) {
  test::TempDir dir;
  // A missing file gives no set, whereas an empty file gives a set without groups; callers can
  // tell the two apart.
  EXPECT_FALSE(MailGroupSet::load(dir / "absent.yaml").has_value());
  EXPECT_FALSE(MailGroupSet::load(dir.path()).has_value());  // a folder is not a file
  for (const char* text : {"", "groups: []\n", "version: 3\n", "groups:\n"}) {
    test::write_file(dir / "g.yaml", text);
    auto set = MailGroupSet::load(dir / "g.yaml");
    ASSERT_TRUE(set.has_value()) << text;
    EXPECT_TRUE(set->groups.empty());
    // The version in memory is 4 whatever the file says, even for the text that states 3 or states
    // nothing.
    EXPECT_EQ(set->version, 4);
  }
}

TEST(MailGroupFile, VersionOneLeavesMergePerFieldAndSaveAsVersionFour) {
  test::TempDir dir;
  const auto path = dir / "mail-groups.yaml";
  test::write_file(path,
                   "groups:\n"
                   "  - id: w\n"
                   "    name: Work\n"
                   "    match: any\n"
                   "    rules:\n"
                   "      - {field: sender, pattern: a}\n"
                   "      - {field: subject, pattern: b}\n"
                   "      - {field: sender, pattern: c}\n"
                   "      - {field: contact, pattern: Bob@Example.COM}\n");
  // Version 1 allows one pattern per leaf, so repeated fields are joined on loading: sender a and
  // sender c become one leaf with both values, in the place of the first. Four leaves become
  // three.
  auto set = MailGroupSet::load(path);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->version, 4);
  const MailGroup& g = set->groups.at(0);
  EXPECT_EQ(g.match, "all");  // version 1 has no match key
  ASSERT_EQ(g.rules.size(), 3u);
  EXPECT_EQ(leaf_at(g, 0), leaf("sender", "contains", {"a", "c"}));
  EXPECT_EQ(leaf_at(g, 1), leaf("subject", "contains", {"b"}));
  EXPECT_EQ(leaf_at(g, 2), leaf("contact", "contains", {"bob@example.com"}));

  // The merged form is what gets saved. Since the file now says version 4, loading it again must
  // give the same set.
  save_group_set(path, *set);
  const std::string text = files::read_text(path);
  EXPECT_THAT(text, ::testing::StartsWith("version: 4\n"));
  auto again = MailGroupSet::load(path);
  EXPECT_EQ(*again, *set);
}

// The expectations below follow the order of the rules in the document, one index for each rule.
TEST(MailGroupFile, LeafValuesAreTrimmedDeduplicatedAndNormalised) {
  auto set = parse_set(
      "version: 4\n"
      "groups:\n"
      "  - id: g\n"
      "    name: ' G '\n"
      "    icon: rocket\n"
      "    rules:\n"
      "      - {field: subject, pattern: only}\n"
      "      - {field: subject, patterns: [' x ', x, ''], pattern: ignored}\n"
      "      - {field: starred, operator: is, patterns: []}\n"
      "      - {field: date, operator: within_last, patterns: ['007']}\n"
      "      - {field: date, operator: within_last, pattern: '\xef\xbc\x91\xef\xbc\x94'}\n"  // full-width 14
      "      - {field: date, operator: before, pattern: 2024-1-5}\n"
      "      - {field: contact, pattern: '\"Jane Doe\"@Example.com'}\n"
      "      - {field: sender_domain, operator: contains_subdomains, pattern: '@@Mail.Example.ORG'}\n"
      "      - {field: category, pattern: 7}\n");
  const MailGroup& g = set.groups.at(0);
  EXPECT_EQ(g.name, "G");
  EXPECT_FALSE(g.icon.has_value());  // unknown key dropped silently
  EXPECT_EQ(leaf_at(g, 0).patterns, std::vector<std::string>{"only"});
  // When both keys are present the list wins and the single pattern is not added. Trimming ' x '
  // gives a repeat of x, and the empty entry is dropped, which leaves one value.
  EXPECT_EQ(leaf_at(g, 1).patterns, std::vector<std::string>{"x"});
  EXPECT_EQ(leaf_at(g, 2), leaf("starred", "is", {}));
  // Day counts are stored as plain numbers, so leading zeros disappear.
  EXPECT_EQ(leaf_at(g, 3).patterns, std::vector<std::string>{"7"});
  // Full-width digits are accepted and written as ASCII ones.
  EXPECT_EQ(leaf_at(g, 4).patterns, std::vector<std::string>{"14"});
  EXPECT_EQ(leaf_at(g, 5).patterns, std::vector<std::string>{"2024-01-05"});
  // The quotes and the space belong to the local part and are kept; only the case changes.
  EXPECT_EQ(leaf_at(g, 6).patterns, std::vector<std::string>{"\"jane doe\"@example.com"});
  // Leading @ signs are removed, however many there are here, and the rest is lower-cased.
  EXPECT_EQ(leaf_at(g, 7), leaf("sender_domain", "contains_subdomains", {"mail.example.org"}));
  // YAML reads this pattern as a number, and it is turned into text.
  EXPECT_EQ(leaf_at(g, 8).patterns, std::vector<std::string>{"7"});
}

TEST(MailGroupFile, BlocksAndMatchModes) {
  auto set = parse_set(
      "version: 2\n"
      "groups:\n"
      "  - {id: g, name: G, match: ' any ', icon: star, rules: [{field: read, operator: is_not}, "
      "{match: '', rules: [{field: sender, pattern: a}, {field: keyword, pattern: b}]}]}\n");
  const MailGroup& g = set.groups.at(0);
  // The mode is trimmed before it is checked, so ' any ' is valid.
  EXPECT_EQ(g.match, "any");
  EXPECT_EQ(g.icon, "star");
  const auto& block = std::get<GroupBlock>(g.rules.at(1));
  // An empty match counts as not given and falls back to "all", unlike an unknown word, which is
  // an error.
  EXPECT_EQ(block.match, "all");
  EXPECT_THAT(block.rules, ElementsAre(leaf("sender", "contains", {"a"}), leaf("keyword", "contains", {"b"})));
}

TEST(MailGroupNormalisers, ContactDomainAndDate) {
  // The @ between the quotes is part of the local part, so the address is split at the later one.
  EXPECT_EQ(normalize_contact_pattern("\"a b@c\"@X.org"), "\"a b@c\"@x.org");
  // These cover a second unquoted @, an empty local part or domain, spaces, an empty quoted part,
  // a control character and a text with no @.
  for (const char* bad : {"a@b@c.org", "@x.org", "a@", "a b@x.org", "a@x .org", "\"\"@x.org", "\"a\x01\"@x.org",
                          "plain"}) {
    EXPECT_THROW(normalize_contact_pattern(bad), MailGroupError) << bad;
  }
  EXPECT_EQ(normalize_domain_pattern(" @Example.COM "), "example.com");
  // A domain needs at least two labels, none of them empty or with a hyphen at its edge, and ASCII
  // characters only. A trailing dot is refused too.
  for (const char* bad : {"localhost", "-a.com", "a-.com", "a..com", "a.com.", "exa mple.com", "bücher.de"}) {
    EXPECT_THROW(normalize_domain_pattern(bad), MailGroupError) << bad;
  }
  EXPECT_EQ(normalize_date_rule_value("within_last", "3650"), "3650");
  EXPECT_THROW(normalize_date_rule_value("within_last", "\xc2\xb2"), MailGroupError);  // superscript two
  // Too large for a 64-bit integer, so the conversion must report a MailGroupError instead of
  // wrapping round or letting another exception out.
  EXPECT_THROW(normalize_date_rule_value("within_last", "99999999999999999999999"), MailGroupError);
  EXPECT_EQ(normalize_date_rule_value("after", "2024-12-31"), "2024-12-31");
  // The date is padded to two digits and must exist: 2024 is a leap year, whereas 2023-2-29 below
  // is refused.
  EXPECT_EQ(normalize_date_rule_value("after", "2024-2-29"), "2024-02-29");
  for (const char* bad : {"2023-2-29", "24-01-01", "2024-001-01", "2024-01", "2024-01-01T00", "0000-01-01"}) {
    EXPECT_THROW(normalize_date_rule_value("before", bad), MailGroupError) << bad;
  }
}

TEST(MailGroupIds, Slugs) {
  const std::set<std::string, std::less<>> none;
  EXPECT_EQ(slug_group_id("Work Mail", none), "work-mail");
  EXPECT_EQ(slug_group_id("Café Déjà", none), "cafe-deja");
  EXPECT_EQ(slug_group_id("项目 Alpha", none), "alpha");
  // Nothing in this name can be kept for a slug, so a fallback id is used. It must be the same on
  // each run, as it is compared with a constant.
  EXPECT_EQ(slug_group_id("工作", none), "group-dd9fc2");
  // Runs of separators become one hyphen, and those at either end are dropped.
  EXPECT_EQ(slug_group_id("--A__b--", none), "a-b");
  const std::set<std::string, std::less<>> taken{"work-mail", "work-mail-2", "starred"};
  // Suffixes start at 2 and the first free one is taken. Here work-mail and work-mail-2 are in
  // use, which gives 3.
  EXPECT_EQ(slug_group_id("Work Mail", taken), "work-mail-3");
  EXPECT_EQ(slug_group_id("Starred", taken), "starred-2");
}

TEST(MailGroupSave, AwkwardScalarsRoundTripInKeyOrder) {
  test::TempDir dir;
  // The folder "sub" does not exist yet, so saving has to create it.
  const auto path = dir / "sub" / "mail-groups.yaml";
  MailGroupSet set;
  MailGroup g;
  // Unquoted, these texts could be read back as a boolean, a null or a number, so the writer must
  // quote them for the round trip to keep them as strings.
  g.group_id = "yes";
  g.name = "null";
  g.match = "any";
  g.rules = {leaf("subject", "contains", {"~", "a: b", "true", "007", "1e3", "- x", "#c", "引号\"'"}),
             GroupBlock{"all", {leaf("starred", "is", {}), leaf("sender", "contains", {"NULL"})}}};
  set.groups.push_back(g);
  MailGroup plain;
  plain.group_id = "p";
  plain.name = "P";
  plain.icon = "tag";
  plain.rules = {leaf("read", "is_not", {})};
  set.groups.push_back(plain);

  save_group_set(path, set);
  // Only the owner may read or write the saved file.
  EXPECT_EQ(test::mode_of(path) & 0777, 0600u);
  auto again = MailGroupSet::load(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, set);

  const std::string text = files::read_text(path);
  EXPECT_THAT(text, ::testing::HasSubstr("id: \"yes\"\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("name: \"null\"\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("引号"));
  EXPECT_THAT(text, ::testing::HasSubstr("patterns: []"));
  // Keys in their written order; icon only where set.
  const auto id = text.find("id:"), name = text.find("name:"), match = text.find("match:"),
             rules = text.find("rules:");
  EXPECT_TRUE(id < name && name < match && match < rules);
  // The first and last occurrence being the same means that the key is written once, for the
  // second group, which has an icon.
  EXPECT_EQ(text.find("icon:"), text.rfind("icon:"));
  const auto field = text.find("field:"), op = text.find("operator:"), patterns = text.find("patterns:");
  EXPECT_TRUE(field < op && op < patterns);
}

TEST(MailGroupSave, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
  test::TempDir dir;
  const auto path = dir / "mail-groups.yaml";
  MailGroupSet set;
  set.groups.push_back(MailGroup{"a", "A", {}, std::nullopt, "all"});
  {
    // A rename that cannot replace the target (a non-empty folder) fails even for root.
    test::TempDir other;
    const auto blocked = other / "mail-groups.yaml";
    // Writing a file below this path turns mail-groups.yaml itself into a non-empty folder.
    test::write_file(blocked / "keep", "x");
    EXPECT_ANY_THROW(save_group_set(blocked, set));
    EXPECT_EQ(files::read_text(blocked / "keep"), "x");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(other.path())) names.push_back(e.path().filename().string());
    // Only the folder is left, so the failed save has removed its temporary file.
    EXPECT_THAT(names, ElementsAre("mail-groups.yaml"));
  }
  test::write_file(path, "version: 1\n");
  // Without write permission on the folder, no new file can be created in it, so the save should
  // fail before the old file is touched.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  bool failed = false;
  try {
    save_group_set(path, set);
  } catch (const std::exception&) {
    failed = true;
  }
  // Restored before the skip below can leave the test, so that the temporary folder can still be
  // cleaned up.
  fs::permissions(dir.path(), fs::perms::owner_all);
  // For root the permission bits do not apply and the save succeeds, which leaves no failure to
  // examine.
  if (!failed) GTEST_SKIP() << "directory permissions not enforced (running as root)";
  EXPECT_EQ(files::read_text(path), "version: 1\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ElementsAre("mail-groups.yaml"));
}

TEST(MailGroupSave, ConcurrentUpdatesLoseNoGroup) {
  test::TempDir dir;
  const auto path = dir / "mail-groups.yaml";
  {
    // The threads are joined at the end of this block, so the file is loaded only after the last
    // update.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) {
          // The callback gets the set as it is now and returns the next one. Reading, changing and
          // saving must happen as one step across threads; otherwise two of them could start from
          // the same set and one group would be lost.
          update_group_file(path, [&](const MailGroupSet& current) {
            MailGroupSet next = current;
            std::set<std::string, std::less<>> taken;
            // Ids are gathered from the current set inside the callback, so groups added by other
            // threads in the meantime count as taken.
            for (const auto& g : current.groups) taken.insert(g.group_id);
            const std::string name = "T" + std::to_string(t) + " " + std::to_string(i);
            next.groups.push_back(MailGroup{slug_group_id(name, taken), name, {}, std::nullopt, "all"});
            return next;
          });
        }
      });
    }
  }
  auto set = MailGroupSet::load(path);
  ASSERT_TRUE(set);
  // Four threads add three groups each.
  EXPECT_EQ(set->groups.size(), 12u);
  // A change that throws writes nothing.
  EXPECT_THROW(update_group_file(path, [](const MailGroupSet&) -> MailGroupSet { throw MailGroupError("no"); }),
               MailGroupError);
  EXPECT_EQ(MailGroupSet::load(path)->groups.size(), 12u);
}

TEST(MailGroupPath, ConfiguredOrArchiveRoot) {
  test::TempDir dir;
  config::Settings settings;
  settings.archive.data_root = dir.path().string();
  // Without a configured path the file lies in the archive's data root, after that root has been
  // resolved.
  EXPECT_EQ(mail_groups_path(settings), files::resolve(dir.path().string()) / "mail-groups.yaml");
  settings.mail_groups.path = (dir / "elsewhere.yaml").string();
  // A configured path takes precedence, although the data root is still set.
  EXPECT_EQ(mail_groups_path(settings), dir / "elsewhere.yaml");
}

}  // namespace
}  // namespace brevant::storage
