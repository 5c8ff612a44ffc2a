/*
 * Shows a toast by generating a PowerShell script and running it in a child process. send picks
 * the sound, build_script wraps the XML from build_toast_xml, build_argv encodes the script for
 * the command line, and the runner executes it. The script's exit code is the only answer that
 * comes back: 0 becomes true, and everything else is logged and becomes false.
 */
#include "core/notifiers/windows_notifier.h"

#include "core/config/settings.h"
#include "utils/crypto.h"
#include "utils/log.h"
#include "utils/unicode.h"

namespace brevant::notifiers {

namespace {

std::string utf16le(std::string_view utf8) {
  std::string out;
  for (char32_t cp : unicode::to_u32(utf8)) {
    auto put = [&out](char16_t unit) {
      out.push_back(static_cast<char>(unit & 0xFF));
      out.push_back(static_cast<char>(unit >> 8));
    };
    // Code points above U+FFFF need a surrogate pair. U+1F600 less 0x10000 is 0xF600, which gives
    // 0xD83D and 0xDE00, written as the bytes 3D D8 00 DE.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (cp >> 10)));
      put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// PowerShell single-quoted literal: only the quote characters can end it.
std::string ps_single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    // A doubled apostrophe stands for one inside the literal: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

WindowsNotifier::WindowsNotifier() : WindowsNotifier(config::get_settings()->macos_notification) {}

// Keeps its own copy of the settings group, so later changes to the caller's object do not reach
// this notifier. A null runner selects the real process runner; passing one lets a caller observe
// the command instead.
WindowsNotifier::WindowsNotifier(const config::MacOSNotificationConfig& config,
                                 std::shared_ptr<ProcessRunner> runner)
    : enabled_(config.enabled),
      sounds_(config),
      runner_(runner ? std::move(runner) : std::make_shared<PosixProcessRunner>()) {}

std::optional<std::string> WindowsNotifier::sound_for(int importance) const {
  switch (importance) {
    case 1:
    case 2: return sounds_.sound_low;
    case 3: return sounds_.sound_medium;
    case 4: return sounds_.sound_high;
    case 5: return sounds_.sound_urgent;
    // Importance 0 or 6, for example, gives no name, and the toast is then built without an audio
    // element.
    default: return std::nullopt;
  }
}

std::string WindowsNotifier::build_toast_xml(const NotificationPayload& payload,
                                             const std::optional<std::string>& sound) {
  std::string xml = "<toast scenario=\"reminder\"><visual><binding template=\"ToastGeneric\"><text>";
  xml += xml_escape(payload.title);
  xml += "</text><text>";
  // The content is cut before it is escaped; the other way round, the cut could fall inside an
  // entity such as &amp; and leave XML that does not parse.
  xml += xml_escape(banner_body(payload.content));
  xml += "</text></binding></visual>";
  if (sound) xml += "<audio src=\"ms-winsoundevent:Notification." + xml_escape(*sound) + "\"/>";
  xml += "</toast>";
  return xml;
}

std::string WindowsNotifier::build_script(const NotificationPayload& payload,
                                          const std::optional<std::string>& sound,
                                          const std::string& app_id) {
  // The document is Base64 inside a single-quoted literal: PowerShell expands
  // nothing in such a literal, and no Base64 character can end it.
  std::string encoded = crypto::base64_encode(build_toast_xml(payload, sound));
  std::string script;
  // With Stop, errors that would otherwise be printed and passed over reach the catch block, so
  // that they end in exit code 1 rather than 0.
  script += "$ErrorActionPreference = 'Stop'\n";
  script += "try {\n";
  script +=
      "  [Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
      "ContentType = WindowsRuntime] | Out-Null\n";
  script +=
      "  [Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, "
      "ContentType = WindowsRuntime] | Out-Null\n";
  // The script decodes the Base64 back to the UTF-8 bytes that build_toast_xml produced.
  script += "  $xmlText = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String(" +
            ps_single_quoted(encoded) + "))\n";
  script += "  $doc = New-Object Windows.Data.Xml.Dom.XmlDocument\n";
  script += "  $doc.LoadXml($xmlText)\n";
  script += "  $toast = New-Object Windows.UI.Notifications.ToastNotification $doc\n";
  script += "  [Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier(" +
            ps_single_quoted(app_id) + ").Show($toast)\n";
  script += "  exit 0\n";
  script += "} catch {\n";
  script += "  exit 1\n";
  script += "}\n";
  return script;
}

std::vector<std::string> WindowsNotifier::build_argv(const std::string& script) {
  // PowerShell expects -EncodedCommand to be Base64 over UTF-16LE text. It also spares the script
  // any quoting on the command line.
  return {"powershell", "-NoProfile", "-NonInteractive", "-InputFormat", "None",
          "-OutputFormat", "Text", "-EncodedCommand", crypto::base64_encode(utf16le(script))};
}

bool WindowsNotifier::send(const NotificationPayload& payload) {
  if (!enabled_) return false;
  std::string script = build_script(payload, sound_for(payload.importance));
  ProcessOutcome outcome = runner_->run(build_argv(script), kPowerShellTimeout);
  // Checked before exit_code, which holds no valid value in either of these cases.
  if (!outcome.started || outcome.timed_out) {
    log::get("notifiers")->warn("windows toast dispatch failed (spawn timeout)");
    return false;
  }
  if (outcome.exit_code != 0) {
    log::get("notifiers")->warn("windows toast rejected (rc={})", outcome.exit_code);
    return false;
  }
  return true;
}

}  // namespace brevant::notifiers
