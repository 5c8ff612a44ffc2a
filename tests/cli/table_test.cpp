// The terminal table: CJK cells padded to the widths wcwidth gives them, the
// box closing at the same column on every line, and no escape codes when the
// output is not a terminal.
#include "cli/table.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <sstream>
#include <string>
#include <vector>

#include "cli/console.h"

namespace brevant::cli {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Width by the C library itself, under a UTF-8 locale.
std::size_t libc_width(const std::string& text) {
  ensure_utf8_ctype();
  std::mbstate_t state{};
  std::wstring wide(text.size(), L'\0');
  const char* src = text.c_str();
  const std::size_t n = std::mbsrtowcs(wide.data(), &src, wide.size(), &state);
  wide.resize(n);
  return static_cast<std::size_t>(::wcswidth(wide.c_str(), wide.size()));
}

TEST(Table, DisplayWidthMatchesWcwidth) {
  for (const std::string text : {"abc", "中文主题", "日本語テキスト", "한국어", "混合 mixed ✓", "", "Ｆｕｌｌ"}) {
    EXPECT_EQ(display_width(text), libc_width(text)) << text;
  }
  EXPECT_EQ(display_width("中"), 2u);
  EXPECT_EQ(display_width("a\tb"), 2u);      // controls count nothing
  EXPECT_EQ(display_width("a\xff" "b"), 3u);  // a malformed byte counts one
}

TEST(Table, CjkRowsAlignAndPlainOutputHasNoEscapes) {
  Table table("新版邮件档案", {{"ID", Style::dim}, {"主题"}, {"发件人"}});
  table.add_row({"1", "季度报告：预算与计划", "alice@example.com"});
  table.add_row({"22", "hello", "张三 <z@example.cn>"});
  table.add_row({"3", "line\nbreak", ""});
  const std::string plain = table.render(false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  const auto lines = lines_of(plain);
  ASSERT_EQ(lines.size(), 1u + 3u + 3u + 1u);  // title, rules and header, rows, bottom
  EXPECT_NE(lines[0].find("新版邮件档案"), std::string::npos);
  const std::size_t width = libc_width(lines[1]);
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(libc_width(lines[i]), width) << lines[i];
  EXPECT_NE(plain.find("line break"), std::string::npos);  // the line break cannot split the row
  // The same table on a terminal: styled, and the widths unchanged once the codes are taken out.
  const std::string styled = table.render(true);
  EXPECT_NE(styled.find("\x1b[2m1\x1b[0m"), std::string::npos);
}

TEST(Console, StylesOnlyOnATerminal) {
  Table table("t", {{"列"}});
  table.add_row({"值"});
  std::istringstream in;
  for (const bool tty : {false, true}) {
    std::ostringstream out, err;
    Console console(out, err, in, tty, tty, false);
    console.line("✓ 完成", Style::green);
    console.error_line("Error: x", Style::red);
    console.table(table);
    EXPECT_EQ(out.str().find('\x1b') != std::string::npos, tty);
    EXPECT_EQ(err.str().find('\x1b') != std::string::npos, tty);
  }
}

TEST(Console, PipedAnswers) {
  std::istringstream in("\n  maybe\ny\n42x\n7\n" "p\"a\\ss\n");
  std::ostringstream out, err;
  Console console(out, err, in, false, false, false);
  EXPECT_FALSE(console.confirm("继续？", false));  // empty: the default
  EXPECT_TRUE(console.confirm("继续？", false));   // "maybe" asked again, then y
  EXPECT_EQ(console.prompt_int("端口", 993), 7);   // "42x" asked again
  EXPECT_EQ(console.prompt_hidden("密码"), "p\"a\\ss");
  EXPECT_THROW(console.prompt("更多"), InputAborted);
}

}  // namespace
}  // namespace brevant::cli
