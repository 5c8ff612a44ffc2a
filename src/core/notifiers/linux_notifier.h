#pragma once
// Linux banners through the desktop's notify-send, one child per banner.
#include <memory>

#include "core/config/groups.h"
#include "core/notifiers/notification.h"
#include "core/notifiers/process_runner.h"

namespace brevant::notifiers {

inline constexpr std::chrono::milliseconds kNotifySendTimeout{10'000};

class LinuxNotifier final : public BaseNotifier {
 public:
  // Reads the macos_notification group of the process-wide settings.
  LinuxNotifier();
  explicit LinuxNotifier(const config::MacOSNotificationConfig& config,
                         std::shared_ptr<ProcessRunner> runner = nullptr);

  bool send(const NotificationPayload& payload) override;
  // Enabled and notify-send on the search path.
  bool test_connection() override;

  // The argument vector send runs: options end before the title, so mail text
  // is never read as an option; the body goes as escaped markup text.
  static std::vector<std::string> build_argv(const NotificationPayload& payload);

  bool enabled() const { return enabled_; }

 private:
  bool enabled_;
  std::shared_ptr<ProcessRunner> runner_;
};

}  // namespace brevant::notifiers
