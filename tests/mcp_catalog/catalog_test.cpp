// The tool catalogue: both readings of the tools setting as tables, the skill
// file byte for byte against golden files, and the launch command's branches.
#include "mcp_catalog/catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"
#include "utils/env.h"
#include "utils/files.h"

namespace brevant::mcp_catalog {
namespace {

namespace fs = std::filesystem;

// Repeated names collapse, because the result is a set.
ToolSet set_of(std::initializer_list<const char*> names) {
  ToolSet out;
  for (const char* n : names) out.emplace(n);
  return out;
}

TEST(McpCatalog, TiersAndPresetSizes) {
  EXPECT_EQ(read_tools().size(), 10u);
  EXPECT_EQ(light_tools().size(), 12u);
  EXPECT_EQ(all_tools().size(), 18u);
  // Light contains the whole read preset, so the sizes 10 and 12 leave exactly two tools that
  // light adds.
  for (const auto& name : read_tools()) EXPECT_TRUE(light_tools().count(name)) << name;
  EXPECT_TRUE(light_tools().count("mail_sync"));
  EXPECT_TRUE(light_tools().count("mail_set_state"));
  EXPECT_FALSE(light_tools().count("draft_update"));
  // Compared as a vector, so the order read, light, all is part of what is checked.
  const std::vector<std::pair<std::string, std::size_t>> counts{{"read", 10}, {"light", 12}, {"all", 18}};
  EXPECT_EQ(tool_counts(), counts);
  // Must stop the test on null, because the next check dereferences the result.
  ASSERT_NE(spec_by_name("mail_move"), nullptr);
  EXPECT_EQ(spec_by_name("mail_move")->tier, Tier::write);
  // The lookup compares the case of letters as well.
  EXPECT_EQ(spec_by_name("MAIL_MOVE"), nullptr);
}

TEST(McpCatalog, ResolveWhitelistTable) {
  struct Case {
    const char* raw;
    Whitelist expected;
    std::vector<std::string> notes;
  };
  // Three outcomes must be kept apart: nullopt means no restriction, a filled set allows just
  // those tools, and an empty set allows none. Blank input gives light, but ",," gives the empty
  // set. Unknown names are reported once and in sorted order, so "zz,nope,zz" yields a note for
  // nope, one for zz, and then the refusal to start.
  const std::vector<Case> cases{
      {"", light_tools(), {}},
      {"  \t", light_tools(), {}},
      {"  ALL ", std::nullopt, {}},
      {"Read-Only", read_tools(), {}},
      {"READONLY", read_tools(), {}},
      {" Light ", light_tools(), {}},
      {" mail_read , mail_search ,nope", set_of({"mail_read", "mail_search"}), {"白名单里的未知工具名被忽略: nope"}},
      {"zz,nope,zz",
       ToolSet{},
       {"白名单里的未知工具名被忽略: nope", "白名单里的未知工具名被忽略: zz",
        "工具白名单未命中任何已知工具，将拒绝启动 MCP 服务"}},
      {"nope", ToolSet{}, {"白名单里的未知工具名被忽略: nope", "工具白名单未命中任何已知工具，将拒绝启动 MCP 服务"}},
      // The read side compares names exactly as written.
      {"MAIL_READ",
       ToolSet{},
       {"白名单里的未知工具名被忽略: MAIL_READ", "工具白名单未命中任何已知工具，将拒绝启动 MCP 服务"}},
      {",,", ToolSet{}, {"工具白名单未命中任何已知工具，将拒绝启动 MCP 服务"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> notes;
    Whitelist got = resolve_whitelist(c.raw, [&](const std::string& line) { notes.push_back(line); });
    EXPECT_EQ(got, c.expected) << "'" << c.raw << "'";
    // The notes are compared in order, so the refusal must come after the unknown names.
    EXPECT_EQ(notes, c.notes) << "'" << c.raw << "'";
  }
  // Every name listed is all tools, but still a narrowing of its own.
  std::string every;
  // The trailing comma leaves an empty last item, which is skipped and does not count as a name.
  for (const auto& spec : TOOL_CATALOG) every += std::string(spec.name) + ",";
  // The expected value is the full set and not nullopt, which is what the word "all" gives.
  EXPECT_EQ(resolve_whitelist(every), all_tools());
  // Without a receiver nothing is reported, and the answer is the same.
  EXPECT_EQ(resolve_whitelist("nope"), ToolSet{});
}

TEST(McpCatalog, ParseToolsSettingTable) {
  struct Case {
    const char* raw;
    std::optional<std::string> value;  // nullopt: invalid
  };
  // This reading is stricter than the whitelist one: a blank setting, an unknown name or a preset
  // mixed with tool names makes the whole value invalid. What it accepts is normalised, so "
  // mail_search , MAIL_READ " is stored as "mail_read,mail_search", with case, spaces and order
  // evened out and duplicates dropped.
  const std::vector<Case> cases{
      {"read-only", "read"},
      {" ReadOnly ", "read"},
      {"LIGHT", "light"},
      {"all", "all"},
      {"mail_read,mail_read,mail_search", "mail_read,mail_search"},
      {" mail_search , MAIL_READ ", "mail_read,mail_search"},
      {"", std::nullopt},
      {" , ,", std::nullopt},
      {"read,mail_read", std::nullopt},
      {"mail_read,readonly", std::nullopt},
      {"mail_read,nope", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_tools_setting(c.raw);
    // Must stop the test on a mismatch, because the checks below read both values. Rows that are
    // rightly invalid end at the next line.
    ASSERT_EQ(parsed.has_value(), c.value.has_value()) << "'" << c.raw << "'";
    if (!parsed) continue;
    EXPECT_EQ(parsed->value, *c.value);
    // What is stored reads back as the same tools on the read side.
    EXPECT_EQ(resolve_whitelist(parsed->value).value_or(all_tools()), parsed->tools) << c.raw;
  }
  EXPECT_EQ(parse_tools_setting("read-only")->tools, read_tools());
}

TEST(McpCatalog, IsPreset) {
  // Case, outer spaces and the read aliases are accepted. An empty string is not a preset, even
  // though the whitelist reading turns it into light.
  for (const char* yes : {"read", " READ ", "light", "All", "read-only", "readonly"}) EXPECT_TRUE(is_preset(yes)) << yes;
  for (const char* no : {"", "write", "mail_read", "read,light"}) EXPECT_FALSE(is_preset(no)) << no;
}

std::string golden(const std::string& name) {
  // The path starts from the source directory set at build time, so the test does not depend on
  // where it is run.
  return files::read_text(fs::path(BREVANT_SOURCE_DIR) / "tests" / "data" / "mcp_catalog" / name);
}

TEST(McpCatalog, SkillFileMatchesGoldenFiles) {
  struct Case {
    const char* setting;
    bool auto_spawn;
    const char* file;
  };
  // Covers the three presets and a single custom tool. Light is the one rendered with automatic
  // start switched on.
  for (const Case& c : {Case{"read", false, "skill_read.md"}, Case{"light", true, "skill_light.md"},
                        Case{"all", false, "skill_all.md"}, Case{"draft_update", false, "skill_custom_draft_update.md"}}) {
    // The setting is passed twice over: as the text for the label and, resolved, as the set of
    // tools. For "all" the resolved value is nullopt.
    const std::string text = render_skill_markdown(c.setting, resolve_whitelist(c.setting), c.auto_spawn);
    EXPECT_EQ(text, golden(c.file)) << c.file;
  }
}

TEST(McpCatalog, SkillFileFollowsTheEnabledTools) {
  // A read alias is labelled as the preset it stands for.
  EXPECT_NE(render_skill_markdown("readonly", read_tools(), false).find("## 工具清单（当前白名单：read（只读））\n"),
            std::string::npos);
  // Only mail_move: its phrase alone in rule 2, privacy third, a write bullet.
  const std::string move = render_skill_markdown("mail_move", set_of({"mail_move"}), false);
  // In these checks, a find result other than npos means the text is present, and npos means it is
  // absent.
  EXPECT_NE(move.find("2. **防误操作短语**：`mail_move` 需要 `move_v2_message:{artifact_id}:{target_role}`（逐字"),
            std::string::npos);
  EXPECT_NE(move.find("\n3. **隐私边界**"), std::string::npos);
  EXPECT_NE(move.find("- **写操作**：当前可用 `mail_move`；"), std::string::npos);
  // A lone mail_move brings no bullet about several accounts.
  EXPECT_EQ(move.find("多账户"), std::string::npos);
  // Single halves of the paired bullets.
  const std::string halves =
      render_skill_markdown("x", set_of({"mail_read", "attachment_fetch", "mail_group_summary"}), false);
  // The bullet names two of the three enabled tools and leaves out mail_group_summary.
  EXPECT_NE(halves.find("- **多账户**：`mail_read`、`attachment_fetch` 可传 `account`"), std::string::npos);
  EXPECT_NE(halves.find("- **细读**：`mail_read(artifact_id)` 读取受截断上限保护的正文。\n"), std::string::npos);
  EXPECT_NE(halves.find("- **附件取回**：`attachment_fetch` 默认落盘返回路径与 sha256。\n"), std::string::npos);
  EXPECT_NE(halves.find("- **邮件组总结**：`mail_group_summary` 读取已生成的组总结缓存。\n"), std::string::npos);
  // The label is taken from the first argument as written, here "x", while the content follows the
  // set of tools.
  EXPECT_NE(halves.find("（当前白名单：自定义清单：x）"), std::string::npos);
  // classify_missing is never named in a bullet.
  const std::string classify = render_skill_markdown("classify_missing", set_of({"classify_missing"}), false);
  // With this tool alone there is no bullet of any kind, but the next check finds it in the table,
  // marked as writing.
  EXPECT_EQ(classify.find("- **"), std::string::npos);
  EXPECT_NE(classify.find("| `classify_missing` | 写 |"), std::string::npos);
}

TEST(McpCatalog, LaunchCommand) {
  test::TempDir dir;
  // The directory is made canonical because a temporary path may itself run through a link. The
  // function returns resolved paths, and the comparison would otherwise fail.
  const fs::path real = fs::canonical(dir.path()) / "real-brevant";
  std::ofstream(real) << "#!/bin/sh\n";
  fs::create_symlink(real, dir.path() / "link");
  const fs::path link = dir.path() / "link";

  EXPECT_EQ(mcp_launch_command({.packaged = false}), (std::vector<std::string>{"brevant", "mcp"}));
  // On macOS the command is brevant-cli beside the executable. The test creates no such file, so
  // the path is formed without it having to exist.
  EXPECT_EQ(mcp_launch_command({.packaged = true, .platform = Platform::macos, .executable = real}),
            (std::vector<std::string>{(real.parent_path() / "brevant-cli").string(), "mcp"}));
  // Linux without APPIMAGE: the executable's own resolved path.
  EXPECT_EQ(mcp_launch_command({.packaged = true, .platform = Platform::linux, .executable = link, .appimage = ""}),
            (std::vector<std::string>{real.string(), "mcp"}));
  // With APPIMAGE: that file, "~" expanded and links resolved.
  env::ScopedOverride env;
  // HOME points at the test directory, so "~/link" expands to the link made above and resolves to
  // the real file.
  env.set("HOME", fs::canonical(dir.path()).string());
  // The executable lies under a different path here, so the result shows that the AppImage path
  // takes precedence.
  EXPECT_EQ(mcp_launch_command({.packaged = true, .platform = Platform::linux, .executable = "/tmp/.mount_x/brevant",
                                .appimage = "~/link"}),
            (std::vector<std::string>{real.string(), "mcp"}));
  EXPECT_EQ(mcp_launch_command({.packaged = true, .platform = Platform::windows, .executable = link, .appimage = "~/link"}),
            (std::vector<std::string>{real.string(), "mcp"}));

  // By default: not packaged only when "brevant" on the search path is this executable.
  fs::create_directories(dir.path() / "bin");
  // The stream created the file without the right to execute, and a search for a command on PATH
  // looks for an executable file.
  fs::permissions(real, fs::perms::owner_all);
  // The entry on the path is a link, so it matches the executable only once both are resolved.
  fs::create_symlink(real, dir.path() / "bin" / "brevant");
  env.set("PATH", (dir.path() / "bin").string());
  EXPECT_EQ(mcp_launch_command({.platform = Platform::linux, .executable = real, .appimage = ""}),
            (std::vector<std::string>{"brevant", "mcp"}));
  // The brevant found on the path is another file, so this executable counts as packaged and is
  // named by its own path. The expected value is made canonical because /usr/bin/env may be a
  // link.
  EXPECT_EQ(mcp_launch_command({.platform = Platform::linux, .executable = "/usr/bin/env", .appimage = ""})[0],
            fs::canonical("/usr/bin/env").string());
}

TEST(McpCatalog, ShellJoin) {
  EXPECT_EQ(shell_join({"brevant", "mcp"}), "brevant mcp");
  // The space forces quotes around this argument; the plain word after it stays bare.
  EXPECT_EQ(shell_join({"/Applications/My App/brevant-cli", "mcp"}), "'/Applications/My App/brevant-cli' mcp");
  // A single quote cannot stand inside single quotes, so the string is closed, the quote is added
  // in double quotes, and the string is opened again. The empty argument becomes a pair of quotes,
  // or the shell would drop it.
  EXPECT_EQ(shell_join({"it's", ""}), "'it'\"'\"'s' ''");
  // The dollar sign needs quoting to stop expansion, while the punctuation in the second argument
  // is left bare.
  EXPECT_EQ(shell_join({"a$b", "x=y:z,1@2%+./_-"}), "'a$b' x=y:z,1@2%+./_-");
}

}  // namespace
}  // namespace brevant::mcp_catalog
