/*
 * Sends a notification by up to two routes: the banner notifier of the platform the program was
 * built for, and an optional push channel. from_settings builds both routes and hands them to the
 * constructor, after which the two pointers never change. notify, retract and test_all call the
 * banner directly and rely on its contract of returning false on failure, whereas push calls are
 * wrapped so that an exception is logged and the banner's result survives.
 */
#include "core/notifiers/manager.h"

#include <exception>

#include "core/config/settings.h"
#include "core/notifiers/apns_notifier.h"
#include "core/notifiers/linux_notifier.h"
#include "core/notifiers/macos_notifier.h"
#include "core/notifiers/windows_notifier.h"
#include "utils/log.h"

namespace brevant::notifiers {

namespace {

// One settings group drives the banners on all three platforms; the choice between them falls at
// compile time.
std::shared_ptr<BaseNotifier> platform_notifier(const config::MacOSNotificationConfig& config) {
#if defined(_WIN32)
  return std::make_shared<WindowsNotifier>(config);
#elif defined(__linux__)
  // Fails closed (false) wherever notify-send is absent.
  return std::make_shared<LinuxNotifier>(config);
#else
  return std::make_shared<MacOSNotifier>(config);
#endif
}

}  // namespace

NotificationManager::NotificationManager(std::shared_ptr<BaseNotifier> macos_notifier,
                                         std::shared_ptr<PushChannel> apns_channel)
    : macos(macos_notifier ? std::move(macos_notifier)
                           : platform_notifier(config::get_settings()->macos_notification)),
      apns(std::move(apns_channel)) {}

NotificationManager NotificationManager::from_settings(const config::Settings& settings,
                                                       std::shared_ptr<BaseNotifier> macos_notifier) {
  std::shared_ptr<PushChannel> channel;
  try {
    auto apns = std::make_shared<ApnsNotifier>(settings.push);
    // An unconfigured notifier is dropped here, leaving channel null, which notify and test_all
    // take as having no push.
    if (apns->configured()) channel = std::move(apns);
  } catch (const std::exception& e) {
    log::get("notifiers")->warn("APNs 通道构造失败，本次仅本地横幅: {}", e.what());
  }
  // Resolved here because the constructor would fill a null pointer from the process-wide settings
  // and so ignore the ones passed in.
  if (!macos_notifier) macos_notifier = platform_notifier(settings.macos_notification);
  return NotificationManager(std::move(macos_notifier), std::move(channel));
}

NotificationManager NotificationManager::from_settings(std::shared_ptr<BaseNotifier> macos_notifier) {
  return from_settings(*config::get_settings(), std::move(macos_notifier));
}

NotificationResult NotificationManager::notify(const NotificationPayload& payload, bool notify_macos,
                                               const std::vector<std::string>& apns_tokens) {
  NotificationResult result;
  if (notify_macos) result.macos = macos->send(payload);
  // If deliver throws, result keeps its defaults of 0 delivered and no dead tokens beside the
  // banner's outcome.
  if (apns && !apns_tokens.empty()) {
    try {
      PushOutcome outcome = apns->deliver(payload, apns_tokens);
      result.apns_delivered = outcome.delivered;
      result.apns_dead_tokens = std::move(outcome.dead_tokens);
    } catch (const std::exception& e) {
      log::get("notifiers")->error("APNs 通道推送异常: {}", e.what());
    } catch (...) {
      log::get("notifiers")->error("APNs 通道推送异常");
    }
  }
  return result;
}

bool NotificationManager::retract(const std::vector<std::int64_t>& email_ids) {
  return macos->retract(email_ids);
}

std::map<std::string, bool> NotificationManager::test_all() {
  // Stays false without a channel and also when its test throws, so the caller cannot tell the two
  // apart.
  bool apns_ok = false;
  if (apns) {
    try {
      apns_ok = apns->test_connection();
    } catch (const std::exception& e) {
      log::get("notifiers")->error("APNs 通道自检异常: {}", e.what());
    } catch (...) {
      log::get("notifiers")->error("APNs 通道自检异常");
    }
  }
  return {{"macos", macos->test_connection()}, {"apns", apns_ok}};
}

}  // namespace brevant::notifiers
