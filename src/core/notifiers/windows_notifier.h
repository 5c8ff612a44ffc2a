#pragma once
// Windows toasts through a short-lived PowerShell child per banner. The toast
// document travels into the script as Base64 text, so no mail text can ever
// become script code.
#include <memory>
#include <optional>
#include <string>

#include "core/config/groups.h"
#include "core/notifiers/notification.h"
#include "core/notifiers/process_runner.h"

namespace brevant::notifiers {

inline constexpr std::chrono::milliseconds kPowerShellTimeout{15'000};
// The application identifier toasts are shown under (the desktop bundle's).
inline constexpr const char* kDesktopAppId = "app.brevant.desktop";

class WindowsNotifier final : public BaseNotifier {
 public:
  // Reads the macos_notification group of the process-wide settings.
  WindowsNotifier();
  explicit WindowsNotifier(const config::MacOSNotificationConfig& config,
                           std::shared_ptr<ProcessRunner> runner = nullptr);

  bool send(const NotificationPayload& payload) override;
  // Enabled; PowerShell is not started for it.
  bool test_connection() override { return enabled_; }

  // Sound name for an importance: 1-2 low, 3 medium, 4 high, 5 urgent; none otherwise.
  std::optional<std::string> sound_for(int importance) const;

  static std::string build_toast_xml(const NotificationPayload& payload,
                                     const std::optional<std::string>& sound);
  static std::string build_script(const NotificationPayload& payload,
                                  const std::optional<std::string>& sound,
                                  const std::string& app_id = kDesktopAppId);
  // The powershell argument vector for a script (UTF-16LE, then Base64).
  static std::vector<std::string> build_argv(const std::string& script);

 private:
  bool enabled_;
  config::MacOSNotificationConfig sounds_;
  std::shared_ptr<ProcessRunner> runner_;
};

}  // namespace brevant::notifiers
