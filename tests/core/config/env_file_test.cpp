#include "core/config/env_file.h"

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "utils/error.h"
#include "utils/files.h"

namespace brevant::config {
namespace {

namespace fs = std::filesystem;
using testing::ConfigTest;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class EnvFileTest : public ConfigTest {};

TEST_F(EnvFileTest, ValuesRoundTripThroughFileAndEnvironment) {
  const std::vector<std::string> values = {
      "plain",      "it's",        "ends with backslash\\", "\\'",     "\\\\two",  "中文 密码 ✓",
      "",           "a=b=c",       "#not a comment",       "  spaced  ", "$HOME ${X}", "\"double\"",
      "tab\there",  "x # y",       "'",                    "''",       "\\",
  };
  EnvUpdates updates;
  for (std::size_t i = 0; i < values.size(); ++i) updates.emplace_back("BRVT_V" + std::to_string(i), values[i]);
  EXPECT_EQ(save_env_vars(updates), env_file_);

  auto entries = read_env_file(env_file_);
  ASSERT_EQ(entries.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(entries[i].name, updates[i].first);
    EXPECT_EQ(entries[i].value, values[i]) << "file line for " << values[i];
    EXPECT_EQ(env::get(updates[i].first), values[i]);
  }
  // And once more as a fresh process would load it.
  for (const auto& [name, value] : updates) env::unset(name);
  load_env_file(env_file_);
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(env::get(updates[i].first), values[i]);
}

TEST_F(EnvFileTest, WriterEscapesBackslashAndQuote) {
  EXPECT_EQ(format_env_line("K", "a'b\\c"), "K='a\\'b\\\\c'");
  EXPECT_EQ(format_env_line("K", "\\"), "K='\\\\'");
}

TEST_F(EnvFileTest, RefusesBadNamesAndValuesBeforeWriting) {
  struct Case {
    std::string name, value;
  };
  const Case cases[] = {
      {"1ABC", "x"},      {"A-B", "x"},          {"", "x"},       {"A B", "x"},
      {"A=B", "x"},       {"NAMÉ", "x"},         {"BRVT_OK", "line\nbreak"},
      {"BRVT_OK", "cr\r"}, {"BRVT_OK", std::string("nul\0x", 5)},
  };
  test::write_file(env_file_, "KEEP='1'\n");
  for (const auto& c : cases) {
    // The good first pair must not be written either.
    EnvUpdates updates{{"BRVT_FIRST", "fine"}, {c.name, c.value}};
    EXPECT_THROW(save_env_vars(updates), ValueError) << c.name;
    EXPECT_EQ(files::read_text(env_file_), "KEEP='1'\n");
    EXPECT_FALSE(env::present("BRVT_FIRST"));
    EXPECT_FALSE(env::present("BRVT_OK"));
  }
  try {
    save_env_vars({{"BRVT_SECRET", "pass\nword"}});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "环境变量 BRVT_SECRET 的值不能包含换行符或空字符");
  }
  try {
    save_env_vars({{"9X", "v"}});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "环境变量名不合法: 9X");
  }
}

TEST_F(EnvFileTest, ModesOfNewAndExistingFiles) {
  // A missing directory (and its parents) is created; the directory 0700.
  fs::path nested = home_ / "a" / "b" / "state" / ".env";
  overrides_.set("BREVANT_ENV_FILE", nested.string());
  save_env_vars({{"BRVT_A", "1"}});
  EXPECT_EQ(test::mode_of(nested), 0600u);
  EXPECT_EQ(test::mode_of(nested.parent_path()), 0700u);

  // An existing directory keeps its mode; an existing file becomes 0600.
  fs::path open_dir = home_ / "shared";
  fs::create_directories(open_dir);
  fs::permissions(open_dir, fs::perms(0755));
  fs::path file = open_dir / "my.env";
  test::write_file(file, "OTHER=x\n");
  fs::permissions(file, fs::perms(0644));
  overrides_.set("BREVANT_ENV_FILE", file.string());
  save_env_vars({{"BRVT_A", "2"}});
  EXPECT_EQ(test::mode_of(file), 0600u);
  EXPECT_EQ(test::mode_of(open_dir), 0755u);
  // No temporary left behind; the writers' lock stays.
  EXPECT_EQ(names_in(open_dir), (std::vector<std::string>{".my.env.lock", "my.env"}));

  fs::permissions(file, fs::perms(0644));
  unset_env_key("OTHER");
  EXPECT_EQ(test::mode_of(file), 0600u);
}

TEST_F(EnvFileTest, ReplacesEveryLineOfTheNameInPlace) {
  test::write_file(env_file_,
                   "# settings\n"
                   "BRVT_A='old'\n"
                   "export BRVT_B=keep\n"
                   "  BRVT_A = second\n"
                   "# BRVT_A='in a comment'\n"
                   "BRVT_AB='similar name'\n"
                   "LAST=no-newline");
  save_env_vars({{"BRVT_A", "new"}, {"BRVT_C", "added"}, {"BRVT_C", "again"}});
  EXPECT_EQ(files::read_text(env_file_),
            "# settings\n"
            "BRVT_A='new'\n"
            "export BRVT_B=keep\n"
            "BRVT_A='new'\n"
            "# BRVT_A='in a comment'\n"
            "BRVT_AB='similar name'\n"
            "LAST=no-newline\n"
            "BRVT_C='again'\n");
  EXPECT_EQ(env::get("BRVT_C"), "again");
  EXPECT_EQ(env::get("BRVT_A"), "new");
}

TEST_F(EnvFileTest, UnsetRemovesLinesAndVariable) {
  test::write_file(env_file_, "BRVT_A=1\nBRVT_B=2\nexport BRVT_A='3'\n");
  env::set("BRVT_A", "1");
  EXPECT_EQ(unset_env_key("BRVT_A"), env_file_);
  EXPECT_EQ(files::read_text(env_file_), "BRVT_B=2\n");
  EXPECT_FALSE(env::present("BRVT_A"));

  // A name the file does not hold leaves it as it is.
  unset_env_key("BRVT_NONE");
  EXPECT_EQ(files::read_text(env_file_), "BRVT_B=2\n");
}

TEST_F(EnvFileTest, UnsetWithoutFileChangesNothing) {
  env::set("BRVT_A", "stays");
  unset_env_key("BRVT_A");
  EXPECT_EQ(env::get("BRVT_A"), "stays");
  EXPECT_FALSE(fs::exists(env_file_));
}

TEST_F(EnvFileTest, ReaderConventions) {
  struct Case {
    const char* line;
    const char* name;   // nullptr: the line yields nothing
    const char* value;
  };
  const Case cases[] = {
      {"", nullptr, nullptr},
      {"   ", nullptr, nullptr},
      {"# A=1", nullptr, nullptr},
      {"NOEQUALS", nullptr, nullptr},
      {"A=1", "A", "1"},
      {"export A=1", "A", "1"},
      {"  A = spaced  ", "A", "spaced"},
      {"A=bare # comment", "A", "bare"},
      {"A=bare#hash", "A", "bare#hash"},
      {"A=", "A", ""},
      {"A='single # kept' # comment", "A", "single # kept"},
      {"A='it\\'s'", "A", "it's"},
      {"A='back\\\\'", "A", "back\\"},
      {"A='raw \\n'", "A", "raw \\n"},
      {"A=\"two\\nlines\"", "A", "two\nlines"},
      {"A=\"say \\\"hi\\\"\"", "A", "say \"hi\""},
      {"A='unclosed", nullptr, nullptr},
      {"A=crlf\r", "A", "crlf"},
      {"A='中文'", "A", "中文"},
  };
  for (const auto& c : cases) {
    auto entries = parse_env_text(std::string(c.line) + "\n");
    if (!c.name) {
      EXPECT_TRUE(entries.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(entries.size(), 1u) << c.line;
    EXPECT_EQ(entries[0].name, c.name) << c.line;
    EXPECT_EQ(entries[0].value, c.value) << c.line;
  }
}

TEST_F(EnvFileTest, LoadingNeverOverridesTheEnvironment) {
  test::write_file(env_file_, "BRVT_SET=from-file\nBRVT_NEW=first\nBRVT_NEW=last\n");
  env::set("BRVT_SET", "real");
  load_env_file(env_file_);
  EXPECT_EQ(env::get("BRVT_SET"), "real");
  EXPECT_EQ(env::get("BRVT_NEW"), "last");
  load_env_file(home_ / "missing.env");  // no error
}

TEST_F(EnvFileTest, PathFollowsBrevantEnvFile) {
  EXPECT_EQ(user_state_dir(), home_ / ".brevant");
  EXPECT_EQ(get_env_file_path(), home_ / ".brevant" / ".env");

  overrides_.set("BREVANT_ENV_FILE", "");
  EXPECT_EQ(get_env_file_path(), home_ / ".brevant" / ".env");

  overrides_.set("BREVANT_ENV_FILE", "~/custom/.env");
  EXPECT_EQ(get_env_file_path(), home_ / "custom" / ".env");

  fs::create_directories(home_ / "real");
  test::write_file(home_ / "real" / "x.env", "");
  fs::create_symlink(home_ / "real" / "x.env", home_ / "link.env");
  overrides_.set("BREVANT_ENV_FILE", (home_ / "link.env").string());
  EXPECT_EQ(get_env_file_path(), home_ / "real" / "x.env");
  save_env_vars({{"BRVT_A", "1"}});
  EXPECT_TRUE(fs::is_symlink(home_ / "link.env")) << "the link stays, its target is rewritten";
  EXPECT_EQ(files::read_text(home_ / "real" / "x.env"), "BRVT_A='1'\n");
  write_env_file_vars(home_ / "link.env", {{"BRVT_B", "2"}});
  EXPECT_TRUE(fs::is_symlink(home_ / "link.env"));
  EXPECT_EQ(files::read_text(home_ / "real" / "x.env"), "BRVT_A='1'\nBRVT_B='2'\n");
  EXPECT_FALSE(env::present("BRVT_B")) << "a named file leaves the environment alone";
}

}  // namespace
}  // namespace brevant::config
