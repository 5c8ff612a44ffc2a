// The packaged program. No arguments run the desktop shell; other arguments
// run the command line, except `--post-notification [message id]` as the
// first argument, the native-notification self-test.
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <iostream>
#include <thread>

#include "cli/cli.h"
#include "core/notifiers/macos_native.h"
#include "desktop/shell.h"
#include "desktop/window_toolkit.h"
#include "utils/log.h"

namespace {

// Result lines on standard output; log records on standard error at info.
int post_notification(int argc, char** argv) {
  brevant::log::set_level("info");
  auto bridge = brevant::notifiers::native_notification_bridge();
  // Availability first: where there are no native notifications the id is
  // never looked at.
  if (!bridge->available()) return brevant::notifiers::post_notification_selftest(*bridge, std::nullopt, std::cout, {});
  std::optional<std::int64_t> artifact_id;
  if (argc >= 3) {
    std::int64_t id = 0;
    const char* end = argv[2] + std::strlen(argv[2]);
    auto [ptr, ec] = std::from_chars(argv[2], end, id);
    if (ec != std::errc() || ptr != end || ptr == argv[2]) {
      std::cerr << "邮件 id 必须是整数: " << argv[2] << "\n";
      return 1;
    }
    artifact_id = id;
  }
  return brevant::notifiers::post_notification_selftest(*bridge, artifact_id, std::cout,
                                                         [](std::chrono::seconds s) { std::this_thread::sleep_for(s); });
}

int desktop_shell() {
  auto toolkit = brevant::desktop::platform_window_toolkit();
  brevant::desktop::ShellEnvironment environment;
  environment.toolkit = toolkit.get();
  brevant::desktop::ShellOutcome outcome;
  try {
    outcome = brevant::desktop::run_shell({}, std::move(environment));
  } catch (const std::exception& e) {
    brevant::log::get("brevant.desktop")->error("桌面应用启动失败: {}", e.what());
    brevant::log::flush();
    std::cerr << e.what() << "\n";
    return 1;
  }
  // A status of the shell's own ends the process the ordinary way.
  if (outcome.exit_status) return *outcome.exit_status;
  brevant::desktop::end_after_shell();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--post-notification") == 0) return post_notification(argc, argv);
  if (argc < 2) return desktop_shell();
  return brevant::cli::run(argc, argv);
}
