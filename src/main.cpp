// The packaged program. Arguments run the command line, except
// `--post-notification [message id]`, the native-notification self-test.
#include <charconv>
#include <cstring>
#include <iostream>
#include <thread>

#include "cli/cli.h"
#include "core/notifiers/macos_native.h"
#include "utils/log.h"

namespace {

// Result lines on standard output; log records on standard error at info.
int post_notification(int argc, char** argv) {
  brevant::log::set_level("info");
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
  return brevant::notifiers::post_notification_selftest(*brevant::notifiers::native_notification_bridge(),
                                                         artifact_id, std::cout,
                                                         [](std::chrono::seconds s) { std::this_thread::sleep_for(s); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--post-notification") == 0) return post_notification(argc, argv);
  return brevant::cli::run(argc, argv);
}
