/*
 * Checks how a mail becomes a Windows toast: the payload is written as escaped XML, the XML is put
 * into a PowerShell script as a Base64 literal, and the script is passed to PowerShell as one
 * encoded argument. The tests undo these layers again to prove that mail text survives intact and
 * never stands in the script as code. A recording runner takes the place of PowerShell, so they
 * need no Windows.
 */
#include "core/notifiers/windows_notifier.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "recording_runner.h"
#include "utils/crypto.h"

namespace brevant::notifiers {
namespace {

// Back from UTF-16LE (the test texts stay in the basic plane).
std::string from_utf16le(const std::string& raw) {
  std::string out;
  // The bound needs a complete pair of bytes, so an odd last byte is dropped and nothing is read
  // past the end.
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    // The low byte comes first. The casts to unsigned char keep bytes from 0x80 up from being
    // sign-extended into the upper bits.
    unsigned unit = static_cast<unsigned char>(raw[i]) | (static_cast<unsigned char>(raw[i + 1]) << 8);
    if (unit < 0x80) {
      out += static_cast<char>(unit);
    } else if (unit < 0x800) {
      out += static_cast<char>(0xC0 | (unit >> 6));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      // From 0x800 up three bytes are needed: 标 is 0x6807, arrives as 07 68 and becomes E6 A0 87.
      out += static_cast<char>(0xE0 | (unit >> 12));
      out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return out;
}

// The toast document the script carries, decoded from its Base64 literal.
std::string carried_xml(const std::string& script) {
  const std::string marker = "FromBase64String('";
  auto start = script.find(marker);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // a string.
  EXPECT_NE(start, std::string::npos);
  start += marker.size();
  // Base64 has no single quote in its alphabet, so the first one after the marker ends the
  // literal.
  auto end = script.find('\'', start);
  return crypto::base64_decode(script.substr(start, end - start));
}

NotificationPayload payload(std::string title, std::string content, int importance = 3) {
  NotificationPayload p;
  p.title = std::move(title);
  p.content = std::move(content);
  p.importance = importance;
  return p;
}

TEST(WindowsNotifier, SoundByImportance) {
  WindowsNotifier notifier(config::MacOSNotificationConfig{});
  struct Case {
    int importance;
    std::optional<std::string> sound;
  };
  // Outside 1 to 5 there is no sound at all, and the toast then has no audio element.
  for (const Case& c : {Case{1, "Pop"}, Case{2, "Pop"}, Case{3, "Glass"}, Case{4, "Ping"},
                        Case{5, "Hero"}, Case{0, std::nullopt}, Case{6, std::nullopt}}) {
    EXPECT_EQ(notifier.sound_for(c.importance), c.sound) << c.importance;
    std::string xml = WindowsNotifier::build_toast_xml(payload("t", "b"), notifier.sound_for(c.importance));
    EXPECT_EQ(xml.find("<audio") != std::string::npos, c.sound.has_value()) << c.importance;
  }
  EXPECT_EQ(WindowsNotifier::build_toast_xml(payload("t", "b"), std::string("Glass")),
            "<toast scenario=\"reminder\"><visual><binding template=\"ToastGeneric\">"
            "<text>t</text><text>b</text></binding></visual>"
            "<audio src=\"ms-winsoundevent:Notification.Glass\"/></toast>");
}

TEST(WindowsNotifier, MarkupInTitleIsEscaped) {
  // The empty content still produces an empty text element, so the toast keeps its two text lines.
  std::string xml = WindowsNotifier::build_toast_xml(payload("<b>Tom & \"Jerry\"</b>", ""), std::nullopt);
  EXPECT_NE(xml.find("<text>&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt;</text><text></text>"),
            std::string::npos);
  // Text that already looks like an entity is escaped again; otherwise the toast would show "<"
  // instead of the "&lt;" the mail contained.
  EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
}

TEST(WindowsNotifier, ContentIsCutTo200Characters) {
  std::string xml = WindowsNotifier::build_toast_xml(payload("t", std::string(300, 'y')), std::nullopt);
  // With the tags on both sides this matches only a body of exactly 200 characters.
  EXPECT_NE(xml.find("<text>" + std::string(200, 'y') + "</text>"), std::string::npos);
  EXPECT_EQ(xml.find(std::string(201, 'y')), std::string::npos);
}

TEST(WindowsNotifier, PowerShellSyntaxInMailNeverReachesTheScript) {
  // Title and body hold what could end a PowerShell string: a subexpression, both kinds of quote,
  // a backtick and the closing lines of both here-string forms.
  const std::string hostile_title = "$(Remove-Item C:\\ -Recurse) `n ' \" ${env:USERPROFILE}";
  const std::string hostile_body = "line\n'@\n\"@\nWrite-Host pwned";
  auto p = payload(hostile_title, hostile_body);
  std::string plain = WindowsNotifier::build_script(payload("x", "y"), std::nullopt);
  std::string script = WindowsNotifier::build_script(p, std::nullopt);
  // Only the Base64 literal differs, and it decodes to the escaped document.
  EXPECT_EQ(script.find("Remove-Item"), std::string::npos);
  EXPECT_EQ(script.find("pwned"), std::string::npos);
  // The body brings three newlines of its own. Equal counts show that none of them reached the
  // script.
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), std::count(plain.begin(), plain.end(), '\n'));
  EXPECT_EQ(carried_xml(script), WindowsNotifier::build_toast_xml(p, std::nullopt));
  EXPECT_NE(script.find("CreateToastNotifier('app.brevant.desktop')"), std::string::npos);
}

TEST(WindowsNotifier, SendRunsPowerShellWithTheEncodedScript) {
  auto runner = std::make_shared<RecordingRunner>();
  WindowsNotifier notifier(config::MacOSNotificationConfig{}, runner);
  auto p = payload("标题", "body", 3);
  ASSERT_TRUE(notifier.send(p));
  ASSERT_EQ(runner->calls.size(), 1u);
  const auto& argv = runner->calls[0];
  // Eight fixed arguments and the encoded script.
  ASSERT_EQ(argv.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end() - 1),
            (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-InputFormat", "None",
                                      "-OutputFormat", "Text", "-EncodedCommand"}));
  std::string script = from_utf16le(crypto::base64_decode(argv.back()));
  // The argument is Base64 over UTF-16LE, hence the conversion. Importance 3 gives "Glass", so the
  // rebuilt script must use that sound to be equal.
  EXPECT_EQ(script, WindowsNotifier::build_script(p, std::string("Glass")));
  EXPECT_EQ(runner->seen_timeout, kPowerShellTimeout);
}

TEST(WindowsNotifier, FailuresAreFalseAndDisabledRunsNothing) {
  auto runner = std::make_shared<RecordingRunner>();
  WindowsNotifier notifier(config::MacOSNotificationConfig{}, runner);
  // The three ways to fail: a non-zero exit code, a time-out and a process that did not start.
  for (const ProcessOutcome& failing :
       {ProcessOutcome{true, false, 1, ""}, ProcessOutcome{true, true, -1, ""}, ProcessOutcome{false, false, -1, ""}}) {
    runner->answer = failing;
    EXPECT_FALSE(notifier.send(payload("t", "b")));
  }
  // True although the runner still answers with a failed start, because the self-test does not run
  // anything and depends only on `enabled`.
  EXPECT_TRUE(notifier.test_connection());
  EXPECT_FALSE(notifier.retract({1}));

  config::MacOSNotificationConfig off;
  off.enabled = false;
  auto idle = std::make_shared<RecordingRunner>();
  WindowsNotifier disabled(off, idle);
  EXPECT_FALSE(disabled.send(payload("t", "b")));
  EXPECT_FALSE(disabled.test_connection());
  EXPECT_TRUE(idle->calls.empty());
  // The three are the failing sends above; neither the self-test nor `retract` added a run.
  EXPECT_EQ(runner->calls.size(), 3u) << "test_connection must not start PowerShell";
}

}  // namespace
}  // namespace brevant::notifiers
