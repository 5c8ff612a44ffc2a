/*
 * Pins how the accounts.yaml registry is read, judged and written back, mostly by putting literal
 * YAML on disk and comparing exact messages, fields or bytes. Three outcomes of a load are kept
 * apart: no file gives an empty optional, a file wrong as a whole throws AccountRegistryError, and
 * a wrong value marks just its own entry as damaged. Changes follow one path: load a set, copy its
 * entries, edit the copy, build a set from it and save that. Later tests cover file modes, failed
 * saves, logging, e-mail checks and the link between an entry and the environment variable holding
 * its password.
 */
#include "app/account_registry.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "core/config/env_file.h"
#include "core/config/settings.h"
#include "support/temp_dir.h"
#include "utils/env.h"
#include "utils/files.h"
#include "utils/log.h"

namespace brevant::app {
namespace {

namespace fs = std::filesystem;

// Ends in a newline and leaves out the version, so cases can build on it by plain concatenation: a
// line put in front becomes a top-level key, an indented "  - email" block put after it becomes a
// second entry.
const std::string kEntry = "accounts:\n  - email: a@x.test\n    imap_server: imap.x.test\n";

// GoogleTest builds a new fixture object for each test, so each test works in its own directory
// and the exact directory listings below see nothing from another test.
class RegistryTest : public ::testing::Test {
 protected:
  // The name is fixed, so a second call in the same test replaces the first text. Loops rely on
  // this, and a set loaded earlier is not reread when the file under it changes.
  fs::path write(const std::string& text) {
    fs::path path = dir_ / "accounts.yaml";
    test::write_file(path, text);
    return path;
  }
  // Sorted because directory_iterator gives no particular order. Names with a leading dot are
  // included and sort before letters, so a leftover temporary or lock file shows up in a
  // comparison with a plain list.
  std::vector<std::string> names_in_dir() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  test::TempDir dir_;
};

// One file text that load must refuse as a whole, with the complete message expected. The name
// serves only to identify the case in a failure trace.
struct Refusal {
  const char* name;
  std::string yaml;
  std::string message;
};

// What makes the whole file unreadable: nothing of it is used. "{path}"
// stands for the file's path.
TEST_F(RegistryTest, RefusesAnUnreadableFileWithItsMessage) {
  // The version must be the integer 1. Text "1" and the float 1.0 are both refused, and both print
  // as 1 in the message, so the message alone does not show which type was written.
  const Refusal cases[] = {
      {"misspelt accounts", "acounts:\n  - email: a@x.test\n    imap_server: i\n",
       "accounts.yaml 顶层有未知的键 acounts（{path}）：只能有 version 与 accounts"},
      {"unknown key beside accounts", kEntry + "owner: me\n",
       "accounts.yaml 顶层有未知的键 owner（{path}）：只能有 version 与 accounts"},
      {"no accounts key", "version: 1\n", "accounts.yaml 缺少 accounts 键（{path}）"},
      {"version as text", "version: \"1\"\n" + kEntry, "不支持的 accounts.yaml 版本: 1"},
      {"version 2", "version: 2\n" + kEntry, "不支持的 accounts.yaml 版本: 2"},
      {"version true", "version: true\n" + kEntry, "不支持的 accounts.yaml 版本: true"},
      {"version 1.0", "version: 1.0\n" + kEntry, "不支持的 accounts.yaml 版本: 1"},
      {"top level list", "- a\n", "accounts.yaml 顶层必须是映射"},
      {"accounts mapping", "accounts: {}\n", "accounts.yaml 的 accounts 必须是列表"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = write(c.yaml);
    std::string message = c.message;
    // Six is the length of "{path}", and one replacement is enough because no message here holds
    // the marker twice. The path can't be written in the table since the directory is made at run
    // time.
    if (auto at = message.find("{path}"); at != std::string::npos) message.replace(at, 6, path.string());
    try {
      AccountSet::load(path);
      // ADD_FAILURE records the failure and carries on, so the remaining cases still run; FAIL
      // would return from the test at the first accepted file.
      ADD_FAILURE() << "accepted";
    } catch (const AccountRegistryError& e) {
      EXPECT_EQ(e.message(), message);
    }
    // The same file through the call that does not throw: the set comes back empty but carries the
    // load error's message. That is what tells it apart from a registry that really has no
    // accounts, and the save below must refuse even though the added entry is sound.
    const AccountSet read = load_account_set_or_empty(path);
    EXPECT_TRUE(read.accounts().empty());
    EXPECT_EQ(read.unreadable_reason(), message);
    // Nothing is written from a file that could not be read.
    EXPECT_THROW(save_account_set(path, read.with_accounts({{.email = "n@x.test", .imap_server = "i"}})),
                 AccountRegistryError);
    EXPECT_EQ(files::read_text(path), c.yaml);
  }
}

// A file that cannot be opened (tests run as root, for whom mode 000 opens:
// a link loop fails the open for everyone) or that is not a file says what is
// wrong and where, instead of reading as no accounts.
TEST_F(RegistryTest, AFileThatCannotBeOpenedSaysWhy) {
  // A link that points to itself can never be resolved, so opening it fails whatever the user's
  // rights are.
  const fs::path loop = dir_ / "loop.yaml";
  fs::create_symlink(loop, loop);
  const fs::path folder = dir_ / "folder.yaml";
  fs::create_directory(folder);
  // The first text is only a prefix, since the system's own reason follows the colon and its
  // wording is not pinned. The folder case is caught by file type and needs no such tail.
  const std::pair<fs::path, std::string> cases[] = {
      {loop, "accounts.yaml 无法读取（" + loop.string() + "）: "},
      {folder, "accounts.yaml 不是普通文件（" + folder.string() + "）"},
  };
  for (const auto& [path, prefix] : cases) {
    SCOPED_TRACE(path.string());
    try {
      AccountSet::load(path);
      ADD_FAILURE() << "accepted";
    } catch (const AccountRegistryError& e) {
      // rfind with position 0 can match only at the very start, so a result of 0 means "begins
      // with prefix" and anything else is npos.
      EXPECT_EQ(e.message().rfind(prefix, 0), 0u) << e.message();
    }
    const AccountSet read = load_account_set_or_empty(path);
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(read.unreadable_reason());
    EXPECT_EQ(read.unreadable_reason()->rfind(prefix, 0), 0u) << *read.unreadable_reason();
  }
}

// One wrong value spoils only its own entry: the entry is kept, says which
// field on which line is wrong, and neither syncs nor is the default; the
// entry before it works as before.
TEST_F(RegistryTest, AWrongValueDamagesOnlyItsEntry) {
  const std::string sound = "accounts:\n  - email: ok@x.test\n    imap_server: imap.ok.test\n";  // lines 1-3
  const std::string damaged = "  - email: a@x.test\n    imap_server: imap.x.test\n";          // lines 4-5
  const std::string bool_msg = "enabled 必须是布尔值 true/false（不要加引号）";
  // Text appended after the sound entry, and the first problem expected from it. An empty field
  // means the item as a whole is wrong, not one of its keys.
  struct Case {
    const char* name;
    std::string items;
    std::string field;
    std::int64_t line;
    std::string message;
  };
  const Case cases[] = {
      {"quoted imap port", damaged + "    imap_port: \"993\"\n", "imap_port", 6, "imap_port 必须是整数"},
      {"fractional imap port", damaged + "    imap_port: 993.0\n", "imap_port", 6, "imap_port 必须是整数"},
      {"boolean smtp port", damaged + "    smtp_port: true\n", "smtp_port", 6, "smtp_port 必须是整数"},
      {"imap port 0", damaged + "    imap_port: 0\n", "imap_port", 6, "a@x.test: 端口必须在 1-65535"},
      {"smtp port 65536", damaged + "    smtp_port: 65536\n", "smtp_port", 6, "a@x.test: 端口必须在 1-65535"},
      {"enabled 1", damaged + "    enabled: 1\n", "enabled", 6, bool_msg},
      {"enabled quoted", damaged + "    enabled: \"true\"\n", "enabled", 6, bool_msg},
      {"notify null", damaged + "    notify_enabled:\n", "notify_enabled", 6,
       "notify_enabled 必须是布尔值 true/false（不要加引号）"},
      {"label without value", damaged + "    label:\n", "label", 6, "label 必须是字符串"},
      {"numeric smtp server", damaged + "    smtp_server: 5\n", "smtp_server", 6, "smtp_server 必须是字符串"},
      {"retention 36501", damaged + "    retention_days: 36501\n", "retention_days", 6,
       "a@x.test: retention_days 必须在 0-36500"},
      {"retention -1", damaged + "    retention_days: -1\n", "retention_days", 6,
       "a@x.test: retention_days 必须在 0-36500"},
      {"retention as text", damaged + "    retention_days: \"30\"\n", "retention_days", 6, "retention_days 必须是整数"},
      {"security in capitals", damaged + "    smtp_security: TLS\n", "smtp_security", 6,
       "a@x.test: 未知 smtp_security: TLS"},
      {"duplicate in case and spaces", "  - email: \" OK@X.test \"\n    imap_server: j\n", "email", 4,
       "accounts.yaml 存在重复的邮箱地址"},
      {"two at signs", "  - email: a@b@x.test\n    imap_server: i\n", "email", 4, "邮箱地址格式不正确: 'a@b@x.test'"},
      {"space inside", "  - email: a b@x.test\n    imap_server: i\n", "email", 4, "邮箱地址格式不正确: 'a b@x.test'"},
      {"empty domain", "  - email: \" a@ \"\n    imap_server: i\n", "email", 4, "邮箱地址格式不正确: ' a@ '"},
      {"no email", "  - imap_server: i\n", "email", 4, "邮箱地址格式不正确: ''"},
      {"email not text", "  - email: 5\n    imap_server: i\n", "email", 4, "账户 email 必须是字符串"},
      {"email checked before ports", "  - email: x\n    imap_port: y\n", "email", 4, "邮箱地址格式不正确: 'x'"},
      {"no imap server", "  - email: a@x.test\n", "imap_server", 4, "a@x.test: imap_server 不能为空"},
      {"blank imap server", "  - email: a@x.test\n    imap_server: \"  \"\n", "imap_server", 5,
       "a@x.test: imap_server 不能为空"},
      {"item scalar", "  - a@x.test\n", "", 4, "每个账户必须是映射"},
      // A number past any integer the reader holds is this entry's alone.
      {"smtp port past 64 bits", damaged + "    smtp_port: 9223372036854775808\n", "smtp_port", 6,
       "a@x.test: 端口必须在 1-65535"},
      {"imap port far negative", damaged + "    imap_port: -99999999999999999999\n", "imap_port", 6,
       "a@x.test: 端口必须在 1-65535"},
      {"retention past 64 bits", damaged + "    retention_days: 0x10000000000000000\n", "retention_days", 6,
       "a@x.test: retention_days 必须在 0-36500"},
      // A misspelt key would leave its field at the default.
      {"unknown key", damaged + "    imap_prot: 1\n", "imap_prot", 6, "a@x.test: 未知的键 imap_prot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto set = AccountSet::load(write(sound + c.items));
    ASSERT_TRUE(set);
    // The damaged item still counts as an entry, even when it is a bare scalar, so positions in
    // the set match positions in the file.
    ASSERT_EQ(set->accounts().size(), 2u);
    const AccountEntry& ok = set->accounts()[0];
    EXPECT_FALSE(ok.damaged());
    EXPECT_EQ(set->find("ok@x.test"), ok);
    // The damaged entry is left out here although most cases never set enabled to false: damage
    // alone keeps it from syncing.
    ASSERT_EQ(set->enabled_accounts().size(), 1u);
    EXPECT_EQ(set->first_enabled(), ok);
    const AccountEntry& bad = set->accounts()[1];
    ASSERT_TRUE(bad.damaged());
    // The leading 2 is the entry's place in the list, counted from 1, as the described text
    // further down shows. Only the first problem is compared, because an entry can hold several.
    EXPECT_EQ(bad.problems.front(), (AccountProblem{2, c.line, c.field, c.message}));
    EXPECT_EQ(set->problems().front(), bad.problems.front());
  }
  // The wrong mode is kept as written, so a send from it is refused in the
  // transport's own words; the message says where it is.
  const auto set = AccountSet::load(write(sound + damaged + "    smtp_security: TLS\n"));
  // find also returns damaged entries and normalises its argument, so the capital A matches. A
  // caller that must not use a damaged entry has to check that itself.
  const auto found = set->find("A@x.test");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->smtp_security, "TLS");
  EXPECT_EQ(found->problems.front().describe(),
            "accounts.yaml 第 6 行（第 2 个账户，smtp_security）: a@x.test: 未知 smtp_security: TLS");
}

// A save writes a damaged entry back as the file held it, in its place: no
// entry is lost to a rewrite, and what was wrong is still there to mend.
TEST_F(RegistryTest, SaveKeepsDamagedEntriesAsWritten) {
  // Three kinds of entry side by side: a sound one, one with two wrong values, and one that is not
  // a mapping at all and so has no fields to rebuild it from. The last can survive a save only
  // through the text kept in as_written.
  const fs::path path = write(
      "accounts:\n"
      "  - email: ok@x.test\n"
      "    imap_server: imap.ok.test\n"
      "  - email: a@x.test\n"
      "    imap_server: imap.x.test\n"
      "    smtp_security: TLS\n"
      "    imap_port: \"993\"\n"
      "  - just text\n");
  auto set = AccountSet::load(path);
  std::vector<AccountEntry> entries = set->accounts();
  entries.push_back({.email = "new@x.test", .imap_server = "imap.new.test"});
  save_account_set(path, AccountSet(entries));
  const auto back = AccountSet::load(path);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->accounts().size(), 4u);
  EXPECT_EQ(back->accounts()[0], set->accounts()[0]);
  for (std::size_t i : {1u, 2u}) {
    const AccountEntry& was = set->accounts()[i];
    const AccountEntry& now = back->accounts()[i];
    EXPECT_EQ(now.as_written, was.as_written);
    // Must hold before the loop, which indexes both lists with one counter. Only the messages are
    // compared there, because a problem also carries a line number and a rewrite may move the
    // entry.
    ASSERT_EQ(now.problems.size(), was.problems.size());
    for (std::size_t k = 0; k < now.problems.size(); ++k) EXPECT_EQ(now.problems[k].message, was.problems[k].message);
  }
  EXPECT_EQ(back->accounts()[1].problems.size(), 2u);  // both wrong values of the entry
  EXPECT_EQ(back->accounts()[3], entries[3]);
  const std::string text = files::read_text(path);
  EXPECT_NE(text.find("smtp_security: TLS"), std::string::npos) << text;
  EXPECT_NE(text.find("imap_port: \"993\""), std::string::npos) << text;
}

// A save changes only what it was asked to: comments, the layout, and every
// entry it did not touch stay as the file held them (an address's spelling,
// "~", an escaped NUL); a new entry takes the list's indentation.
TEST_F(RegistryTest, SaveKeepsWhatItDoesNotOwn) {
  const std::string head =
      "# my accounts\n"
      "version: 1\n"
      "accounts:\n"
      "    # work first\n"
      "    - email: BOB@Work.test   # the boss\n"
      "      imap_server: imap.work.test\n"
      "      label: \"a\\0b\"\n";
  const std::string damaged =
      "    - email: old@x.test\n"
      "      imap_server: i\n"
      "      label: ~\n";
  const std::string third =
      "    # personal\n"
      "    - email: Carol@X.test\n"
      "      imap_server: imap.x.test\n";
  const fs::path path = write(head + damaged + third + "# end\n");
  const auto set = AccountSet::load(path);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->accounts().size(), 3u);
  // The length is given because the constructor from a plain literal stops at the first NUL and
  // would yield "a" alone.
  EXPECT_EQ(set->accounts()[0].label, std::string("a\0b", 3));
  // "~" is YAML's null, not text, so the label is wrong and the entry counts as damaged. This
  // makes it a good witness: writing it out again from its fields could not reproduce the "~".
  ASSERT_TRUE(set->accounts()[1].damaged());

  // Added at the end, the third changed, nothing else touched.
  std::vector<AccountEntry> entries = set->accounts();
  // Entries 0 and 2 are edited and entry 1 is left alone between them, so the save has to rewrite
  // on both sides of text it must copy unchanged.
  entries[2].label = "changed";
  entries[0].retention_days = 30;
  entries[0].label = std::string("c\0d", 3);
  entries.push_back({.email = "new@x.test", .imap_server = "imap.new.test"});
  save_account_set(path, set->with_accounts(entries));
  std::string text = files::read_text(path);
  EXPECT_NE(text.find("    - email: BOB@Work.test\n      label: \"c\\x00d\"\n"), std::string::npos) << text;
  // retention_days is the last key written, so finding the damaged text directly after it shows
  // that nothing was inserted between the two entries.
  EXPECT_NE(text.find("      retention_days: 30\n" + damaged), std::string::npos) << text;
  EXPECT_NE(text.find("    - email: Carol@X.test\n      label: changed\n"), std::string::npos) << text;
  // The four spaces before the dash come from this file's list; a file written from scratch uses
  // two, as the full text expected in a later test shows.
  EXPECT_NE(text.find("    - email: new@x.test\n      label: \"\"\n      imap_server: imap.new.test\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# end\n"), std::string::npos) << text;
  EXPECT_NE(text.find(damaged + "    # personal\n    - email: Carol@X.test\n"), std::string::npos) << text;
  const auto back = AccountSet::load(path);
  ASSERT_EQ(back->accounts().size(), 4u);
  EXPECT_EQ(back->accounts()[0], entries[0]);
  EXPECT_EQ(back->accounts()[2], entries[2]);
  EXPECT_EQ(back->accounts()[3], entries[3]);

  // Removing the first keeps the rest as written.
  std::vector<AccountEntry> rest(back->accounts().begin() + 1, back->accounts().end());
  save_account_set(path, back->with_accounts(rest));
  text = files::read_text(path);
  // The comment above the removed entry stays, since it is not part of the entry, and the damaged
  // entry now follows it directly.
  EXPECT_EQ(text.rfind("# my accounts\nversion: 1\naccounts:\n    # work first\n" + damaged + "    # personal\n", 0), 0u)
      << text;
  EXPECT_EQ(AccountSet::load(path)->accounts().size(), 3u);
}

// Where the file's layout leaves no place for a change without losing its
// comments, the save refuses and says why; an empty list takes its first entry.
TEST_F(RegistryTest, SaveRefusesWhatWouldLoseComments) {
  // The whole list sits on one line in flow style, so there are no entry lines of their own to cut
  // out. Even removing every account is refused, and the file must stay byte for byte the same
  // with no temporary beside it.
  const std::string flow = "# keep me\naccounts: [{email: a@x.test, imap_server: i}]\n";
  fs::path path = write(flow);
  auto set = AccountSet::load(path);
  try {
    save_account_set(path, set->with_accounts({}));
    ADD_FAILURE() << "saved";
  } catch (const AccountRegistryError& e) {
    EXPECT_NE(e.message().find("注释"), std::string::npos) << e.message();
  }
  EXPECT_EQ(files::read_text(path), flow);
  EXPECT_EQ(names_in_dir(), std::vector<std::string>{"accounts.yaml"});

  // The second text holds nothing but a comment and has no accounts key. It still loads as an
  // empty set, unlike "version: 1" on its own, which is refused for the missing key; the save then
  // has to add the key itself.
  for (const std::string empty : {"# none yet\naccounts: []  # later\n", "# only a comment\n"}) {
    SCOPED_TRACE(empty);
    path = write(empty);
    set = AccountSet::load(path);
    save_account_set(path, set->with_accounts({{.email = "a@x.test", .imap_server = "i"}}));
    const std::string text = files::read_text(path);
    EXPECT_EQ(text.rfind("# ", 0), 0u) << text;
    EXPECT_EQ(AccountSet::load(path)->accounts().size(), 1u) << text;
  }
}

// A change made from what the file held is refused once someone else wrote
// the file meanwhile (a hand edit takes no lock): neither write is lost.
TEST_F(RegistryTest, SaveRefusesAChangeToAFileChangedSinceItWasRead) {
  const fs::path path = write(kEntry);
  const auto set = AccountSet::load(path);
  const std::string outside = kEntry + "  - email: b@x.test\n    imap_server: i\n";
  // Stands for an edit made between the load and the save. Had the save gone through, the file
  // would hold a and c, and b would be gone.
  test::write_file(path, outside);
  std::vector<AccountEntry> entries = set->accounts();
  entries.push_back({.email = "c@x.test", .imap_server = "i"});
  EXPECT_THROW(save_account_set(path, set->with_accounts(entries)), AccountRegistryError);
  EXPECT_EQ(files::read_text(path), outside);
}

// Writers that hold the registry's lock across their read-modify-write
// never lose each other's entries (the service and the command line).
TEST_F(RegistryTest, LockedWritersLoseNoEntry) {
  const fs::path path = write("accounts:\n");
  constexpr int kEach = 25;
  // Each writer uses its own prefix, giving a0 to a24 and b0 to b24, so no address repeats and 2 ×
  // 25 = 50 entries must remain.
  const auto writer = [&](const std::string& who) {
    for (int i = 0; i < kEach; ++i) {
      // Taken before the load and released at the end of the iteration, after the save. If the
      // load came first, the other thread could write in between; the save would then refuse the
      // changed file, and an exception leaving a thread function ends the whole process.
      const AccountRegistryLock lock(path);
      const AccountSet now = *AccountSet::load(path);
      std::vector<AccountEntry> entries = now.accounts();
      entries.push_back({.email = who + std::to_string(i) + "@x.test", .imap_server = "i"});
      save_account_set(path, now.with_accounts(std::move(entries)));
    }
  };
  std::thread first(writer, "a");
  std::thread second(writer, "b");
  first.join();
  second.join();
  EXPECT_EQ(AccountSet::load(path)->accounts().size(), 2u * kEach);
}

// What a killed save leaves beside the file is removed at start; other
// files there stay.
TEST_F(RegistryTest, SweepRemovesTheTemporariesOfAKilledSave) {
  const fs::path path = write(kEntry);
  // The first two names match: a dot, the registry's file name, a dot, hex digits and ".tmp". A
  // temporary of another file and the registry's own lock file must both survive, hence the count
  // of 2.
  test::write_file(dir_ / ".accounts.yaml.0123abcd.tmp", "version: 1\n");
  test::write_file(dir_ / ".accounts.yaml.ffff.tmp", "x");
  test::write_file(dir_ / ".other.yaml.0123abcd.tmp", "x");
  test::write_file(dir_ / ".accounts.yaml.lock", "");
  EXPECT_EQ(sweep_account_registry(path), 2u);
  EXPECT_EQ(names_in_dir(), (std::vector<std::string>{".accounts.yaml.lock", ".other.yaml.0123abcd.tmp", "accounts.yaml"}));
}

TEST_F(RegistryTest, SyntaxErrorNamesTheFile) {
  fs::path path = write("accounts: [\n");
  try {
    AccountSet::load(path);
    FAIL() << "accepted";
  } catch (const AccountRegistryError& e) {
    // Only the beginning is fixed, since the rest of the message describes the syntax error
    // itself.
    EXPECT_EQ(e.message().rfind("accounts.yaml 解析失败: ", 0), 0u) << e.message();
  }
}

TEST_F(RegistryTest, AbsentOrEmptyFiles) {
  // A missing file and an empty one differ: here the optional is empty, while the texts below give
  // a set that holds no accounts and has version 1.
  EXPECT_FALSE(AccountSet::load(dir_ / "missing.yaml").has_value());
  for (const char* text : {"", "accounts:\n", "version: 1\naccounts: []\n", "# nothing\n"}) {
    SCOPED_TRACE(text);
    auto set = AccountSet::load(write(text));
    ASSERT_TRUE(set.has_value());
    EXPECT_TRUE(set->accounts().empty());
    EXPECT_EQ(set->version(), 1);
  }
}

TEST_F(RegistryTest, LoadsDefaultsTrimsAndNormalises) {
  // The unknown key is a problem of the first entry, yet its other values are still read and find
  // still returns it. 36500 is the largest retention accepted, one below the refused 36501 of the
  // earlier table, and 0x3e1 is 3·256 + 14·16 + 1 = 993.
  auto set = AccountSet::load(write(
      "accounts:\n"
      "  - email: \"  John.Doe@Example.TEST \"\n"
      "    imap_server: \" imap.example.test \"\n"
      "    smtp_security: \" tls \"\n"
      "    retention_days: 36500\n"
      "    label: \" 工作 \"\n"
      "    unknown_key: kept out\n"
      "  - email: b@x.test\n"
      "    imap_server: imap.x.test\n"
      "    imap_port: 0x3e1\n"));
  ASSERT_TRUE(set);
  ASSERT_EQ(set->accounts().size(), 2u);
  const AccountEntry& a = set->accounts()[0];
  EXPECT_EQ(a.email, "john.doe@example.test");
  EXPECT_EQ(a.imap_server, "imap.example.test");
  EXPECT_EQ(a.smtp_security, "tls");
  EXPECT_EQ(a.retention_days, 36500);
  EXPECT_EQ(a.label, "工作");
  EXPECT_EQ(a.imap_port, 993);
  EXPECT_EQ(a.smtp_port, 587);
  EXPECT_EQ(a.smtp_server, "");
  EXPECT_EQ(a.password_env, "");
  EXPECT_TRUE(a.enabled);
  EXPECT_TRUE(a.notify_enabled);
  EXPECT_EQ(set->accounts()[1].imap_port, 993);  // YAML 1.1 hex integer

  for (const char* form : {"john.doe@example.test", " JOHN.DOE@example.test  "}) {
    auto found = set->find(form);
    ASSERT_TRUE(found) << form;
    EXPECT_EQ(found->email, "john.doe@example.test");
  }
  EXPECT_FALSE(set->find("nobody@example.test"));
}

TEST_F(RegistryTest, EnabledAccountsKeepFileOrder) {
  // Designated initialisers must follow the order in which the struct declares its members, which
  // is not the order of keys in the file: label, for one, comes late in the struct but second in a
  // saved entry.
  AccountSet set(std::vector<AccountEntry>{{.email = "a@x.test", .imap_server = "i", .enabled = false},
                  {.email = "b@x.test", .imap_server = "i"},
                  {.email = "c@x.test", .imap_server = "i", .enabled = false},
                  {.email = "d@x.test", .imap_server = "i"}});
  auto enabled = set.enabled_accounts();
  ASSERT_EQ(enabled.size(), 2u);
  EXPECT_EQ(enabled[0].email, "b@x.test");
  EXPECT_EQ(enabled[1].email, "d@x.test");
  EXPECT_EQ(set.first_enabled()->email, "b@x.test");
  EXPECT_FALSE(AccountSet(std::vector<AccountEntry>{{.email = "a@x.test", .enabled = false}}).first_enabled());
}

TEST_F(RegistryTest, SaveWritesKeysInOrderAndRoundTripsTrickyTexts) {
  AccountSet set(std::vector<AccountEntry>{
      {.email = "a@x.test",
       .imap_server = "imap.x.test",
       .smtp_server = "smtp.x.test",
       .smtp_port = 465,
       .smtp_security = "tls",
       .password_env = "MAIL_ACCOUNT__A__PASSWORD",
       .label = "123",
       .notify_enabled = false,
       .retention_days = 30},
      {.email = "b@x.test", .imap_server = "10.0.0.1", .label = "工作邮箱"},
  });
  fs::path path = dir_ / "accounts.yaml";
  save_account_set(path, set);
  // The full text is compared, so key order, quoting and the writing out of defaults are all
  // fixed. The label 123 needs its quotes: bare, it would load as an integer and damage the entry.
  EXPECT_EQ(files::read_text(path),
            "version: 1\n"
            "accounts:\n"
            "  - email: a@x.test\n"
            "    label: \"123\"\n"
            "    imap_server: imap.x.test\n"
            "    imap_port: 993\n"
            "    smtp_server: smtp.x.test\n"
            "    smtp_port: 465\n"
            "    smtp_security: tls\n"
            "    password_env: MAIL_ACCOUNT__A__PASSWORD\n"
            "    enabled: true\n"
            "    notify_enabled: false\n"
            "    retention_days: 30\n"
            "  - email: b@x.test\n"
            "    label: 工作邮箱\n"
            "    imap_server: \"10.0.0.1\"\n"  // quoted: digit-led
            "    imap_port: 993\n"
            "    smtp_server: \"\"\n"
            "    smtp_port: 587\n"
            "    smtp_security: auto\n"
            "    password_env: \"\"\n"
            "    enabled: true\n"
            "    notify_enabled: true\n"
            "    retention_days: 0\n");
  EXPECT_EQ(AccountSet::load(path), set);

  // Labels that would read back as another type if written bare.
  for (const char* label : {"123", "true", "no", "null", "~", "1.5", "0x10", "", "- item", "a: b", "#tag"}) {
    SCOPED_TRACE(label);
    // A set built directly, not through with_accounts on a loaded one, replaces whatever the file
    // holds. That is why each round may overwrite the previous one without being refused as a
    // concurrent change.
    AccountSet one(std::vector<AccountEntry>{{.email = "a@x.test", .imap_server = "i", .label = label}});
    save_account_set(path, one);
    auto back = AccountSet::load(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->accounts().at(0).label, label);
  }
}

TEST_F(RegistryTest, SavedFileIsPrivateAndNoTemporaryRemains) {
  fs::path path = dir_ / "accounts.yaml";
  test::write_file(path, "accounts:\n");
  // The old file is made readable by everyone first, so the 0600 expected below can't come from a
  // mode that was already right and must not be copied from the old file.
  fs::permissions(path, fs::perms(0644));
  // With an empty mask the system strips no permission bits, so the private mode has to be asked
  // for by the save itself. The mask belongs to the whole process and is put back straight after.
  mode_t old_mask = ::umask(0);
  save_account_set(path, AccountSet(std::vector<AccountEntry>{{.email = "a@x.test", .imap_server = "i"}}));
  ::umask(old_mask);
  EXPECT_EQ(test::mode_of(path), 0600u);
  EXPECT_EQ(names_in_dir(), std::vector<std::string>{"accounts.yaml"});

  // Neither directory exists yet, so the save has to create them, and the one holding the file
  // must be closed to other users too.
  fs::path nested = dir_ / "new" / "deeper" / "accounts.yaml";
  save_account_set(nested, AccountSet());
  EXPECT_EQ(test::mode_of(nested.parent_path()), 0700u);
  EXPECT_EQ(test::mode_of(nested), 0600u);
  EXPECT_TRUE(AccountSet::load(nested)->accounts().empty());
}

TEST_F(RegistryTest, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
  fs::path path = write(kEntry);
  const std::string before = files::read_text(path);

  // The two addresses differ only in case and count as the same after normalising. On load, a
  // duplicate or a bad port merely damages its entry; in entries built in memory it stops the
  // whole save.
  AccountSet duplicates(std::vector<AccountEntry>{{.email = "a@x.test", .imap_server = "i"}, {.email = "A@X.test", .imap_server = "j"}});
  EXPECT_THROW(save_account_set(path, duplicates), AccountRegistryError);
  AccountSet bad_port(std::vector<AccountEntry>{{.email = "a@x.test", .imap_server = "i", .imap_port = 70000}});
  EXPECT_THROW(save_account_set(path, bad_port), AccountRegistryError);
  // The byte 0xFF never occurs in valid UTF-8, so this label can't be written as YAML text.
  AccountSet bad_utf8({{.email = "a@x.test", .imap_server = "i", .label = "\xff"}});
  EXPECT_THROW(save_account_set(path, bad_utf8), AccountRegistryError);
  EXPECT_EQ(files::read_text(path), before);
  EXPECT_EQ(names_in_dir(), std::vector<std::string>{"accounts.yaml"});

  // The rename itself fails: the target is a directory that is not empty.
  fs::path blocked = dir_ / "blocked";
  test::write_file(blocked / "inside", "x");
  // A failure of the file system surfaces as OSError, not AccountRegistryError, so callers of a
  // save have two kinds of error to expect.
  EXPECT_THROW(save_account_set(blocked, AccountSet()), OSError);
  EXPECT_EQ(names_in_dir(), (std::vector<std::string>{"accounts.yaml", "blocked"}));
}

TEST_F(RegistryTest, BrokenFileCountsAsNoAccountsWithAWarning) {
  std::ostringstream logs;
  // The sink refers to the local stream, so it has to be reset before the stream goes out of
  // scope. All three loads run in between, which lets the one text show that neither the missing
  // nor the good file warns.
  log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(logs));
  AccountSet broken = load_account_set_or_empty(write("version: 2\n"));
  EXPECT_EQ(broken.unreadable_reason(), "不支持的 accounts.yaml 版本: 2");
  AccountSet missing = load_account_set_or_empty(dir_ / "missing.yaml");
  AccountSet good = load_account_set_or_empty(write(kEntry));
  log::reset_sink();
  EXPECT_TRUE(broken.accounts().empty());
  EXPECT_TRUE(missing.accounts().empty());
  EXPECT_EQ(good.accounts().size(), 1u);
  const std::string text = logs.str();
  EXPECT_NE(text.find("accounts.yaml 损坏，账户注册表按空处理"), std::string::npos) << text;
  // Searches again one byte past the first hit, so npos means the word occurs exactly once. The
  // check above is needed as well: with no hit at all, npos + 1 wraps to 0 and this one would
  // pass.
  EXPECT_EQ(text.find("损坏", text.find("损坏") + 1), std::string::npos) << "warned more than once: " << text;
}

TEST(PasswordEnvKey, NamesFromTheLocalPart) {
  struct Case {
    std::string email;
    std::set<std::string> taken;
    std::string expected;
  };
  // The text before the first @ is upper-cased, each run of other characters becomes one
  // underscore, and underscores at the ends are dropped: "--a__b..c--" gives A_B_C. In "Zoë.K" the
  // ë and the dot form a single run, hence ZO_K. A taken name gets _2, then _3; only an exact
  // match counts, so JOHN_DOE does not block JOHN.
  const Case cases[] = {
      {"john.doe+news@example.test", {}, "MAIL_ACCOUNT__JOHN_DOE_NEWS__PASSWORD"},
      {"john.doe+news@example.test",
       {"MAIL_ACCOUNT__JOHN_DOE_NEWS__PASSWORD", "MAIL_ACCOUNT__JOHN_DOE_NEWS__PASSWORD_2"},
       "MAIL_ACCOUNT__JOHN_DOE_NEWS__PASSWORD_3"},
      {"john@example.test", {"MAIL_ACCOUNT__JOHN_DOE__PASSWORD"}, "MAIL_ACCOUNT__JOHN__PASSWORD"},
      {"--a__b..c--@x.test", {}, "MAIL_ACCOUNT__A_B_C__PASSWORD"},
      {"Zoë.K@x.test", {}, "MAIL_ACCOUNT__ZO_K__PASSWORD"},
      {"noat", {}, "MAIL_ACCOUNT__NOAT__PASSWORD"},
      {"a@b@c", {}, "MAIL_ACCOUNT__A__PASSWORD"},
      // Nothing ASCII left: the first 8 hex digits of SHA-1 over the address.
      {"张三@x.test", {}, "MAIL_ACCOUNT__0D2F88F3__PASSWORD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(password_env_key(c.email, c.taken), c.expected) << c.email;
  }
}

// A variable that is not set and an entry that names none both give an empty string and no error,
// so a caller can't tell the two apart from the result.
TEST(AccountPassword, ReadsTheNamedVariableOnly) {
  env::ScopedOverride overrides;
  overrides.set("BRVT_TEST_ACCOUNT_PW", "pa'ss");
  overrides.unset("BRVT_TEST_ACCOUNT_UNSET");
  EXPECT_EQ(account_password({.email = "a@x.test", .password_env = "BRVT_TEST_ACCOUNT_PW"}), "pa'ss");
  EXPECT_EQ(account_password({.email = "a@x.test", .password_env = "BRVT_TEST_ACCOUNT_UNSET"}), "");
  EXPECT_EQ(account_password({.email = "a@x.test"}), "");
}

TEST(ValidateEmail, NormalisesOrRefuses) {
  EXPECT_EQ(validate_email("  Ünïcode@Example.TEST\t"), "ünïcode@example.test");
  EXPECT_EQ(normalize_email(" A@B "), "a@b");
  // The bytes E3 80 80 are the ideographic space U+3000, so white space beyond ASCII is refused
  // inside an address too. The literal is split before "b" because a hex escape takes in all hex
  // digits that follow and would otherwise swallow it.
  for (const char* bad : {"", "@x.test", "a@", "a@@x.test", "a\xE3\x80\x80" "b@x.test", "a@x\ty.test", "plain"}) {
    try {
      validate_email(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const AccountRegistryError& e) {
      // The message quotes the input as given, before trimming or lower-casing.
      EXPECT_EQ(e.message(), std::string("邮箱地址格式不正确: '") + bad + "'");
    }
  }
}

// A new account as the routes and the command line store it: the password in
// the env file, only its variable's name in the registry.
TEST_F(RegistryTest, PasswordGoesToTheEnvFileNotTheRegistry) {
  env::ScopedOverride overrides;
  const fs::path env_file = dir_ / "state" / ".env";
  overrides.set("BREVANT_ENV_FILE", env_file.string());
  const std::string key = password_env_key("new.user@x.test", {"MAIL_ACCOUNT__NEW_USER__PASSWORD"});
  ASSERT_EQ(key, "MAIL_ACCOUNT__NEW_USER__PASSWORD_2");
  // Cleared before the save, so a value inherited from the environment can't satisfy the last
  // check; the password read there has to be the one save_env_vars stored.
  overrides.unset(key);

  config::save_env_vars({{key, "s3cret-pw"}});
  AccountEntry entry{.email = "new.user@x.test", .imap_server = "imap.x.test", .password_env = key};
  fs::path path = dir_ / "accounts.yaml";
  save_account_set(path, AccountSet(std::vector<AccountEntry>{entry}));

  EXPECT_EQ(files::read_text(path).find("s3cret"), std::string::npos);
  EXPECT_NE(files::read_text(env_file).find(key + "='s3cret-pw'"), std::string::npos);
  // Goes the whole way round: the address is found despite its capitals, the entry yields the
  // variable's name, and the name yields the password.
  EXPECT_EQ(account_password(AccountSet::load(path)->find("NEW.USER@x.test").value()), "s3cret-pw");
}

TEST(AccountsPath, SettingOrArchiveRoot) {
  test::TempDir home;
  env::ScopedOverride overrides;
  overrides.set("HOME", home.path().string());
  config::Settings settings;
  settings.archive.data_root = (home / "root").string();
  EXPECT_EQ(accounts_path(settings), settings.archive.root_resolved() / "accounts.yaml");
  settings.account_registry.path = "~/conf/../reg.yaml";
  // Paths compare element by element without looking at the disk, so this holds only if the ".."
  // is still there after "~" was replaced by HOME.
  EXPECT_EQ(accounts_path(settings), home.path() / "conf/../reg.yaml");  // expanded, not resolved
}

}  // namespace
}  // namespace brevant::app
