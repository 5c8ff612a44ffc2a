#pragma once
// macOS banners: natively through the notification bridge when the process
// runs inside the application bundle with permission (own name and icon,
// grouped by category, withdrawable, clickable), else through osascript's
// `display notification`, whose banners cannot be withdrawn.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/config/groups.h"
#include "core/notifiers/macos_native.h"
#include "core/notifiers/notification.h"
#include "core/notifiers/process_runner.h"

namespace brevant::notifiers {

inline constexpr std::chrono::milliseconds kOsascriptTimeout{5'000};

class MacOSNotifier final : public BaseNotifier {
 public:
  // Reads the macos_notification group of the process-wide settings; the
  // process's bridge.
  MacOSNotifier();
  explicit MacOSNotifier(const config::MacOSNotificationConfig& config,
                         std::shared_ptr<NativeNotificationBridge> bridge = nullptr,
                         std::shared_ptr<ProcessRunner> runner = nullptr);

  bool send(const NotificationPayload& payload) override;
  // Posts a test banner; ignores `enabled`.
  bool test_connection() override;
  // Withdraws the native banners of these artifacts (fallback banners stay).
  bool retract(const std::vector<std::int64_t>& email_ids) override;

  // 1-2 low, 3 medium, 4 high, 5 urgent; "Glass" for any other importance.
  std::string sound_for(int importance) const;

  // The osascript statement for one fallback banner.
  static std::string applescript(std::string_view content, std::string_view title, std::string_view category,
                                 std::string_view sound);

 private:
  bool fallback(const NotificationPayload& payload, const std::string& body, const std::string& sound);
  bool run_osascript(const std::string& statement);
  void log_fallback_once(const std::optional<std::string>& status);

  bool enabled_;
  config::MacOSNotificationConfig sounds_;
  std::shared_ptr<NativeNotificationBridge> bridge_;
  std::shared_ptr<ProcessRunner> runner_;
  std::atomic<bool> fallback_logged_{false};
};

// Inside an AppleScript string literal: backslash, double quote, carriage
// return and line feed written as escapes.
std::string applescript_escape(std::string_view text);

// "brevant-mail-" and the artifact id.
std::string mail_banner_identifier(std::int64_t email_id);

}  // namespace brevant::notifiers
