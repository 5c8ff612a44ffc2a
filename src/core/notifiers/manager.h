#pragma once
// Fans one payload out to the platform banner and, when configured, the push
// channel to the user's registered devices. Usable from several threads.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/notifiers/notification.h"

namespace brevant::config {
struct Settings;
}

namespace brevant::notifiers {

// Outcome of one push to a list of device tokens.
struct PushOutcome {
  std::int64_t delivered = 0;
  std::vector<std::string> dead_tokens;
};

// The push channel: serves a list of device tokens, not a banner notifier.
class PushChannel {
 public:
  virtual ~PushChannel() = default;
  virtual PushOutcome deliver(const NotificationPayload& payload,
                              const std::vector<std::string>& tokens) = 0;
  virtual bool test_connection() = 0;
};

class NotificationManager {
 public:
  // Without `macos`, the platform's banner notifier over the process settings
  // (Windows on Windows, Linux on Linux, macOS elsewhere).
  // `apns` is attached as given (null: no push channel).
  explicit NotificationManager(std::shared_ptr<BaseNotifier> macos = nullptr,
                               std::shared_ptr<PushChannel> apns = nullptr);

  // The platform banner over `settings` (or `macos`) and, when its push group
  // is fully configured, the APNs channel; a channel that cannot be built is
  // left out with a warning.
  static NotificationManager from_settings(const config::Settings& settings,
                                           std::shared_ptr<BaseNotifier> macos = nullptr);
  // The same over the process-wide settings.
  static NotificationManager from_settings(std::shared_ptr<BaseNotifier> macos = nullptr);

  NotificationResult notify(const NotificationPayload& payload, bool notify_macos = true,
                            const std::vector<std::string>& apns_tokens = {});
  // Banners only; pushes cannot be withdrawn.
  bool retract(const std::vector<std::int64_t>& email_ids);
  // Members "macos" and "apns".
  std::map<std::string, bool> test_all();

  const std::shared_ptr<BaseNotifier> macos;
  const std::shared_ptr<PushChannel> apns;
};

}  // namespace brevant::notifiers
