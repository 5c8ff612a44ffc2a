/*
 * Adds the `update` command group and runs its two actions, `check` and `download`, over the core
 * update functions. Each callback goes through run_command, loads the settings, calls the core and
 * prints the result. `check` has two outputs, lines for a person or one JSON object for a script,
 * and in JSON mode a failure is also written as JSON before it travels on. Text from the manifest
 * passes through printable_text before it is shown to a person, while the JSON carries it
 * unaltered.
 */
#include "cli/update_commands.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <memory>

#include "cli/command_error.h"
#include "cli/console.h"
#include "cli/helpers.h"
#include "core/config/settings.h"
#include "core/updates.h"
#include "utils/json.h"

namespace brevant::cli {

namespace {

void check_command(bool as_json) {
  const auto settings = config::get_settings();
  const core::UpdateInfo info = core::check_for_update(settings->update);
  Console& console = Console::standard();
  if (as_json) {
    json::Json out = json::Json::object();
    out["current_version"] = info.current_version;
    out["latest_version"] = info.latest_version;
    out["available"] = info.available;
    out["notes"] = info.notes;
    out["platform_supported"] = info.platform_supported();
    // Both asset keys are present even without a package for this platform; they are null then, so
    // a script can rely on the shape.
    out["download_url"] = info.asset ? json::Json(info.asset->url) : json::Json();
    out["sha256"] = info.asset ? json::Json(info.asset->sha256) : json::Json();
    // The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw and the
    // script would get no answer.
    console.line(out.dump(2, ' ', false, json::Json::error_handler_t::replace));
    return;
  }
  if (!info.available) {
    console.text("已是最新版本", Style::green);
    console.line("（" + printable_text(info.current_version) + "）");
    return;
  }
  console.text("发现新版本", Style::bold);
  console.text(": " + printable_text(info.current_version) + " → ");
  console.line(printable_text(info.latest_version), Style::cyan);
  if (!info.notes.empty()) console.line("更新说明: " + printable_text(info.notes, true));
  if (!info.asset) {
    console.line("当前平台暂无本版本安装包，可稍后再试。", Style::yellow);
  } else {
    // The address is placed inside an escape sequence below, so its control characters have to go
    // first: an ESC within it could end the link early.
    const std::string url = printable_text(info.asset->url);
    // A terminal hyperlink only where a terminal reads it.
    console.line("下载地址: " + (console.out_is_tty() ? "\x1b]8;;" + url + "\x1b\\" + url + "\x1b]8;;\x1b\\" : url));
    console.line("SHA-256: " + printable_text(info.asset->sha256));
  }
  console.text("可运行 ");
  console.text("brevant update download", Style::cyan);
  console.line(" 自动下载并校验 SHA-256（也可从上述地址手动下载核对）；当前版本不会自动安装。");
}

void download_command(const std::string& output_dir) {
  const auto settings = config::get_settings();
  const core::DownloadedUpdate done = core::download_update(settings->update, output_dir);
  Console& console = Console::standard();
  console.text("已下载 ");
  console.text(printable_text(done.info.latest_version), Style::cyan);
  console.text(" 安装包: ");
  console.line(printable_text(done.path.string()), Style::bold);
  console.line("SHA-256 校验通过: " + done.sha256);
  // A download can succeed without a newer release, so the user is told that the package matches
  // what is already running.
  if (!done.info.available) {
    console.line("该版本与当前版本相同（" + printable_text(done.info.current_version) + "）。", Style::yellow);
  }
  console.line("请手动运行安装程序完成升级；当前版本不会自动安装。");
}

}  // namespace

void add_update_commands(CLI::App& root) {
  CLI::App* group = root.add_subcommand("update", "检查 brevant 更新并显示经验证的下载信息。");
  group->require_subcommand(1);
  {
    CLI::App* check = group->add_subcommand("check", "检查是否有新版本（清单经 Ed25519 验签）。");
    // The parser writes the flag through a reference and the callback reads it after this function
    // has returned, so the value lives on the heap, shared with the callback. `output` below is
    // held the same way.
    auto as_json = std::make_shared<bool>(false);
    check->add_flag("--json", *as_json, "以 JSON 输出（供脚本/前端消费）");
    check->callback([as_json] {
      run_command([&] {
        if (!*as_json) return check_command(false);
        // A script reading the JSON gets its answer there, failures too; the
        // usual line on standard error still tells a person.
        try {
          check_command(true);
        } catch (const Error& e) {
          json::Json out{{"error", {{"type", e.type_name()}, {"message", e.message()}}}};
          Console::standard().line(out.dump(2, ' ', false, json::Json::error_handler_t::replace));
          // Rethrown so that run_command still sees the failure; printing the JSON does not turn
          // it into a success.
          throw;
        }
      });
    });
  }
  {
    CLI::App* download = group->add_subcommand("download", "下载当前平台安装包（清单验签 + 强制 SHA-256 校验）。");
    auto output = std::make_shared<std::string>(".");
    download->add_option("--output", *output, "下载落盘目录（文件名取产物 URL basename）")
        ->type_name("DIR")
        ->default_str("当前目录")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
              // With an error code status does not throw. A path that does not exist yet is
              // accepted; an existing one that is not a directory is refused. CLI11 takes a
              // non-empty return as the error text and an empty one as approval.
              std::error_code ec;
              const auto status = std::filesystem::status(value, ec);
              if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
                return "Directory '" + value + "' is a file.";
              }
              return "";
            },
            ""));
    download->callback([output] { run_command([&] { download_command(*output); }); });
  }
}

}  // namespace brevant::cli
