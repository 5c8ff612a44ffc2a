/*
 * Checks the YAML template store from both sides: what a save followed by a load must preserve,
 * and which input is refused with which message. The refusal cases are tables of input and
 * expected text run through one loop each, so a new rule needs only a new row. Files go into a
 * temporary folder belonging to the test.
 */
#include "app/template_registry.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utils/files.h"

namespace brevant::app {
namespace {

using test::TempDir;
using test::write_file;

TEST(TemplateRegistry, RoundTripKeepsPlaceholdersAndKeyOrder) {
  TempDir dir;
  const auto path = dir.path() / "sub" / "templates.yaml";
  EXPECT_FALSE(TemplateSet::load(path));
  // The values are ones YAML could misread if written bare: "no" can load as a boolean, and a body
  // line starting with # as a comment.
  TemplateSet set({TemplateEntry{"回复", "no", "", "Hi {{name}},\n# {{unknown}}\n"}});
  save_template_set(path, set);
  const std::string text = files::read_text(path);
  EXPECT_LT(text.find("version:"), text.find("templates:"));
  EXPECT_LT(text.find("name:"), text.find("subject:"));
  EXPECT_LT(text.find("subject:"), text.find("body_text:"));
  const auto back = TemplateSet::load(path);
  ASSERT_TRUE(back && back->find("回复"));
  EXPECT_EQ(back->find("回复")->name, "no");
  EXPECT_EQ(back->find("回复")->body_text, "Hi {{name}},\n# {{unknown}}\n");
  EXPECT_EQ(template_slug("???", {}), "template");
  EXPECT_EQ(template_slug("Quick Reply", {"quick-reply"}), "quick-reply-2");
}

TEST(TemplateRegistry, RefusalsWithTheirMessages) {
  TempDir dir;
  const auto path = dir.path() / "templates.yaml";
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"templates: [x\n", "templates.yaml 解析失败: "},
           {"- 1\n", "templates.yaml 顶层必须是映射"},
           {"version: 0\n", "不支持的 templates.yaml 版本: 0"},
           {"version: [1]\n", "不支持的 templates.yaml 版本: [1]"},
           {"templates: 3\n", "templates.yaml 的 templates 必须是列表"},
           {"templates: [x]\n", "每个模板必须是映射"},
           {"templates: [{id: a}]\n", "模板缺少 id 或 name"},
           {"templates: [{id: a, name: A}, {id: a, name: B}]\n", "templates.yaml 存在重复的模板 id"}}) {
    write_file(path, text);
    try {
      TemplateSet::load(path);
      ADD_FAILURE() << text;
    } catch (const TemplateRegistryError& e) {
      // Only the beginning is compared, since the parse error goes on with detail after its colon.
      EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message) << text;
    }
  }
  std::string body_max;
  // Each character takes three bytes in UTF-8, so this body is 150,000 bytes yet must pass; one
  // more character is refused below.
  for (int i = 0; i < 50000; ++i) body_max += "字";
  EXPECT_NO_THROW(validate_template(" A ", std::string(500, 's'), body_max));
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{" ", "", "b"}, "模板名称不能为空"},
           {{std::string(101, 'n'), "", "b"}, "模板名称不能超过 100 字"},
           {{"A", std::string(501, 's'), "b"}, "模板主题不能超过 500 字"},
           {{"A", "", " \n "}, "模板正文不能为空"},
           {{"A", "", body_max + "x"}, "模板正文超过长度限制（50 KB）"}}) {
    try {
      validate_template(args[0], args[1], args[2]);
      ADD_FAILURE() << message;
    } catch (const TemplateRegistryError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

}  // namespace
}  // namespace brevant::app
