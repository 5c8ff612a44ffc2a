/*
 * Shows a mail banner through the native bridge when that is available and permitted, and through
 * an osascript child otherwise. send works out body and sound once, tries the bridge, and falls
 * back to the script on a refusal, a failed post or a standard exception; test_connection chooses
 * between the same two routes with fixed texts. Native banners are named by
 * mail_banner_identifier, so retract can find them again from the email ids alone. Settings are
 * copied at construction, so later changes to them do not reach an existing notifier.
 */
#include "core/notifiers/macos_notifier.h"

#include <exception>

#include "core/config/settings.h"
#include "utils/log.h"

namespace brevant::notifiers {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("notifiers.macos"); }

bool usable(const std::optional<std::string>& status) {
  // None compares unequal to both texts, so a status that could not be read counts as not usable.
  return status == "authorized" || status == "provisional";
}

}  // namespace

std::string applescript_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so a backslash added here is never escaped again: say "hi" becomes
  // say \"hi\". Bytes of multi-byte UTF-8 characters cannot equal these ASCII characters and pass
  // through unchanged.
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// send, retract and the click decoding in CentreBridge::clicked_artifact must agree on this form:
// id 42 gives "brevant-mail-42".
std::string mail_banner_identifier(std::int64_t email_id) { return kMailBannerPrefix + std::to_string(email_id); }

MacOSNotifier::MacOSNotifier() : MacOSNotifier(config::get_settings()->macos_notification) {}

MacOSNotifier::MacOSNotifier(const config::MacOSNotificationConfig& config,
                             std::shared_ptr<NativeNotificationBridge> bridge, std::shared_ptr<ProcessRunner> runner)
    : enabled_(config.enabled),
      sounds_(config),
      bridge_(bridge ? std::move(bridge) : native_notification_bridge()),
      runner_(runner ? std::move(runner) : std::make_shared<PosixProcessRunner>()) {}

std::string MacOSNotifier::sound_for(int importance) const {
  switch (importance) {
    case 1:
    case 2: return sounds_.sound_low;
    case 3: return sounds_.sound_medium;
    case 4: return sounds_.sound_high;
    case 5: return sounds_.sound_urgent;
    default: return "Glass";
  }
}

std::string MacOSNotifier::applescript(std::string_view content, std::string_view title, std::string_view category,
                                       std::string_view sound) {
  // The sound name comes from settings, not mail, but is escaped all the same:
  // nothing may end a literal early and turn the rest into script.
  return "display notification \"" + applescript_escape(content) + "\" with title \"" + applescript_escape(title) +
         "\" subtitle \"" + applescript_escape(category) + "\" sound name \"" + applescript_escape(sound) + "\"";
}

bool MacOSNotifier::run_osascript(const std::string& statement) {
  // The statement travels as one element of the argument vector, so it needs escaping for
  // AppleScript but no shell quoting.
  ProcessOutcome outcome = runner_->run({"osascript", "-e", statement}, kOsascriptTimeout);
  return outcome.started && !outcome.timed_out && outcome.exit_code == 0;
}

void MacOSNotifier::log_fallback_once(const std::optional<std::string>& status) {
  // exchange returns the previous value, so just one caller gets past this line even when several
  // threads fall back together. A later fallback for a different reason is not logged here.
  if (fallback_logged_.exchange(true)) return;
  if (status == "denied") {
    logger()->warn("brevant 通知授权已被拒绝（系统设置 → 通知 → brevant），回退 osascript（脚本编辑器署名）");
  } else if (status == "not_determined") {
    logger()->info("通知授权未决（等待桌面壳启动时的授权弹窗），暂走 osascript");
  } else {
    logger()->warn("原生通知投递失败，回退 osascript");
  }
}

bool MacOSNotifier::fallback(const NotificationPayload& payload, const std::string& body, const std::string& sound) {
  return run_osascript(applescript(body, payload.title, payload.category, sound));
}

bool MacOSNotifier::send(const NotificationPayload& payload) {
  if (!enabled_) return false;
  const std::string body = banner_body(payload.content);
  const std::string sound = sound_for(payload.importance);
  if (bridge_->available()) {
    try {
      // Over CentreBridge the waits add up: 3 s for the status, two tries of 5 s for the post and
      // 5 s for osascript, so a send can block for about 18 s.
      auto status = bridge_->authorization_status();
      if (usable(status)) {
        NativePost post;
        post.title = payload.title;
        post.body = body;
        post.subtitle = payload.category;
        post.sound = sound;
        post.identifier = mail_banner_identifier(payload.email_id);
        // An empty category leaves the thread id unset rather than grouping banners under an empty
        // name.
        if (!payload.category.empty()) post.thread_id = payload.category;
        UserInfo info{{"artifactId", payload.email_id}};
        if (payload.account) info.emplace("account", *payload.account);
        post.user_info = std::move(info);
        if (bridge_->post(post)) return true;
        status.reset();  // permission was there; the post itself failed
      }
      log_fallback_once(status);
    } catch (const std::exception& e) {
      logger()->warn("原生通知路径异常，回退 osascript: {}", e.what());
    }
  }
  return fallback(payload, body, sound);
}

bool MacOSNotifier::test_connection() {
  if (bridge_->available()) {
    try {
      if (usable(bridge_->authorization_status())) {
        NativePost post;
        post.title = "brevant 通知测试";
        post.body = "原生 UserNotifications 链路正常（署名 brevant）";
        post.sound = "Pop";
        post.identifier = "brevant-test";
        // Once permission is there, the native result is final: a failed post is reported as false
        // and osascript is not tried, unlike in send.
        return bridge_->post(post);
      }
    } catch (const std::exception& e) {
      logger()->warn("原生通知测试失败，回退 osascript: {}", e.what());
    }
  }
  return run_osascript("display notification \"brevant 通知测试\" with title \"测试\" sound name \"Pop\"");
}

bool MacOSNotifier::retract(const std::vector<std::int64_t>& email_ids) {
  if (!enabled_ || email_ids.empty()) return false;
  try {
    std::vector<std::string> identifiers;
    identifiers.reserve(email_ids.size());
    for (std::int64_t id : email_ids) identifiers.push_back(mail_banner_identifier(id));
    // Neither availability nor permission is checked here; the bridge itself answers false when it
    // is unavailable.
    return bridge_->remove_delivered(identifiers);
  } catch (const std::exception& e) {
    logger()->warn("邮件通知撤销失败: {}", e.what());
    return false;
  }
}

}  // namespace brevant::notifiers
