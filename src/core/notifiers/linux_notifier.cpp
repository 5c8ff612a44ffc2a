#include "core/notifiers/linux_notifier.h"

#include "core/config/settings.h"
#include "utils/log.h"

namespace brevant::notifiers {

LinuxNotifier::LinuxNotifier() : LinuxNotifier(config::get_settings()->macos_notification) {}

LinuxNotifier::LinuxNotifier(const config::MacOSNotificationConfig& config,
                             std::shared_ptr<ProcessRunner> runner)
    : enabled_(config.enabled),
      runner_(runner ? std::move(runner) : std::make_shared<PosixProcessRunner>()) {}

std::vector<std::string> LinuxNotifier::build_argv(const NotificationPayload& payload) {
  // The body is cut as text, then escaped: the server reads it as markup,
  // so mail text must not become a link or an image. The summary is plain
  // text to the server and goes as it stands.
  return {"notify-send", "-a", "brevant", "--", payload.title, xml_escape(banner_body(payload.content))};
}

bool LinuxNotifier::send(const NotificationPayload& payload) {
  if (!enabled_ || !find_on_path("notify-send")) return false;
  ProcessOutcome outcome = runner_->run(build_argv(payload), kNotifySendTimeout);
  if (!outcome.started || outcome.timed_out) {
    log::get("notifiers")->warn("notify-send dispatch failed");
    return false;
  }
  return outcome.exit_code == 0;
}

bool LinuxNotifier::test_connection() { return enabled_ && find_on_path("notify-send").has_value(); }

}  // namespace brevant::notifiers
