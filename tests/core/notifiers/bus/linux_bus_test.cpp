// Linux banners on a real session bus: the test runs inside dbus-run-session
// and starts python3-dbusmock's notification daemon, which logs every Notify
// call it receives with its arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/notifiers/linux_notifier.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace brevant::notifiers {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class NotificationBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "not on a session bus (run under dbus-run-session)";
    daemon_ = test::spawn_logged({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-l",
                                  calls_.string()},
                                 dir_.path() / "dbusmock.out");
    PosixProcessRunner runner;
    auto ready = [&] {
      auto probe = runner.run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.Notifications",
                               "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications.GetServerInformation"},
                              5s);
      return probe.started && !probe.timed_out && probe.exit_code == 0;
    };
    ASSERT_EQ(test::wait_until_ready(daemon_, ready, 30s), test::ChildStart::ready)
        << read_file(dir_.path() / "dbusmock.out");
  }
  void TearDown() override {
    if (daemon_ > 0) test::stop_child(daemon_, 5s);
  }
  // The Notify lines of the daemon's log once `count` have arrived.
  std::vector<std::string> notify_calls(std::size_t count) {
    std::vector<std::string> lines;
    for (int i = 0; i < 300 && lines.size() < count; ++i) {
      lines.clear();
      std::istringstream in(read_file(calls_));
      for (std::string line; std::getline(in, line);) {
        if (line.find(" Notify ") != std::string::npos) lines.push_back(line);
      }
      if (lines.size() < count) std::this_thread::sleep_for(100ms);
    }
    return lines;
  }

  test::TempDir dir_;
  std::filesystem::path calls_ = dir_.path() / "calls.log";
  pid_t daemon_ = -1;
};

// The body is read as markup by the notification server: mail text reaches
// it as escaped text, so a subject or preview can put no link or image in a
// banner. The title is plain text to the server and goes as it stands.
TEST_F(NotificationBus, BannersArriveWithTheTitleLiterallyAndTheBodyAsText) {
  LinuxNotifier notifier{config::MacOSNotificationConfig{}};
  ASSERT_TRUE(notifier.test_connection());
  const std::filesystem::path marker = dir_.path() / "ran";
  const std::string hostile_body = "a; $(touch " + marker.string() + ") `id` && b";
  EXPECT_TRUE(notifier.send(NotificationPayload{.title = "-u critical", .content = hostile_body, .email_id = 1}));
  EXPECT_TRUE(notifier.send(NotificationPayload{.title = "新邮件", .content = "你好", .email_id = 2}));
  EXPECT_TRUE(notifier.send(NotificationPayload{
      .title = "<b>R&D</b>",
      .content = "发件人: <a href=\"https://evil.example/x\">点这里</a> <img src=\"file:///etc/passwd\"/> Tom & Jerry &amp;",
      .email_id = 3}));

  auto calls = notify_calls(3);
  ASSERT_EQ(calls.size(), 3u) << read_file(calls_);
  EXPECT_NE(calls[0].find("Notify \"brevant\" 0 \"\" \"-u critical\" \"a; $(touch " + marker.string() +
                          ") `id` &amp;&amp; b\""),
            std::string::npos)
      << calls[0];
  EXPECT_NE(calls[0].find("\"urgency\": 1"), std::string::npos) << "the title was not read as -u: " << calls[0];
  EXPECT_NE(calls[1].find("\"新邮件\" \"你好\""), std::string::npos) << calls[1];
  EXPECT_NE(calls[2].find("\"<b>R&D</b>\" \"发件人: &lt;a href=&quot;https://evil.example/x&quot;&gt;点这里&lt;/a&gt; "
                          "&lt;img src=&quot;file:///etc/passwd&quot;/&gt; Tom &amp; Jerry &amp;amp;\""),
            std::string::npos)
      << calls[2];
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the body reached a shell";
}

}  // namespace
}  // namespace brevant::notifiers
