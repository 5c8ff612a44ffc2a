/*
 * Checks which arguments LinuxNotifier gives to the notify-send command and how the outcome
 * becomes true or false. Most tests put a shell script of that name first on PATH, send through
 * the notifier and read back what the script logged. The time-out and spawn-failure test passes a
 * scripted process runner instead, so no process starts there. PATH belongs to the whole test
 * process, so the fixture saves it before a test and puts it back afterwards.
 */
#include "core/notifiers/linux_notifier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace brevant::notifiers {
namespace {

// A stand-in notify-send on PATH that records each argument on its own line
// (NUL-separated) and exits with the code in its environment.
class FakeNotifySend : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns null for an unset PATH, and a std::string must not be built from null. The
    // value is copied here because the setenv below may invalidate the pointer.
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    bin_ = dir_ / "bin";
    std::filesystem::create_directories(bin_);
    log_ = dir_ / "argv";
    // The script appends to the log, so the arguments of a second send in the same test follow
    // those of the first.
    test::write_file(bin_ / "notify-send",
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> '" + log_.string() +
                         "'; done\nexit ${FAKE_NOTIFY_RC:-0}\n");
    std::filesystem::permissions(bin_ / "notify-send", std::filesystem::perms::owner_all);
    ::setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
    ::unsetenv("FAKE_NOTIFY_RC");
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("FAKE_NOTIFY_RC");
  }
  // Splits the log at its NUL bytes, which no argument can contain, so spaces and line breaks
  // inside an argument survive. For "-a\0brevant\0" the NUL at index 2 yields "-a" and moves start
  // to 3.
  std::vector<std::string> recorded() const {
    std::string raw = test::read_file(log_);
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\0') {
        args.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    }
    return args;
  }

  test::TempDir dir_;
  std::filesystem::path bin_, log_;
  std::string saved_path_;
};

config::MacOSNotificationConfig enabled_config(bool enabled = true) {
  config::MacOSNotificationConfig c;
  c.enabled = enabled;
  return c;
}

// The body is markup to the notification server, so it goes escaped; the
// title is plain text there and goes as it stands.
TEST_F(FakeNotifySend, TitleLiterallyAndBodyAsEscapedTextAfterEndOfOptions) {
  LinuxNotifier notifier(enabled_config());
  NotificationPayload p;
  p.title = "-u <b>critical</b> &";
  auto marker = dir_ / "touched";
  p.content = "$(touch " + marker.string() + ") `id` ; rm -rf ~ \"' <a href=\"x\">y</a> &";
  ASSERT_TRUE(notifier.send(p));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"-a", "brevant", "--", p.title,
                                                  "$(touch " + marker.string() +
                                                      ") `id` ; rm -rf ~ &quot;' &lt;a href=&quot;x&quot;&gt;y&lt;/a&gt; &amp;"}));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(FakeNotifySend, LongBodyIsCutTo200Characters) {
  LinuxNotifier notifier(enabled_config());
  NotificationPayload p;
  p.title = "t";
  p.content = std::string(300, 'x');
  ASSERT_TRUE(notifier.send(p));
  auto args = recorded();
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[4], std::string(200, 'x'));
  // Cut as text, before escaping: 200 characters shown, no entity cut in two.
  p.content = std::string(199, 'x') + "&&";
  // The log now holds both sends, five arguments each, so index 9 is the second body. Its 201
  // characters are cut to 199 x and one &, and that & then grows to &amp;.
  ASSERT_TRUE(notifier.send(p));
  args = recorded();
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ(args[9], std::string(199, 'x') + "&amp;");
}

TEST_F(FakeNotifySend, NonZeroExitIsFalse) {
  ::setenv("FAKE_NOTIFY_RC", "1", 1);
  LinuxNotifier notifier(enabled_config());
  EXPECT_FALSE(notifier.send(NotificationPayload{}));
  // The script would still exit with 1 here, so the connection test must not depend on that exit
  // code.
  EXPECT_TRUE(notifier.test_connection());
}

TEST_F(FakeNotifySend, DisabledStartsNothing) {
  LinuxNotifier notifier(enabled_config(false));
  EXPECT_FALSE(notifier.send(NotificationPayload{}));
  EXPECT_FALSE(notifier.test_connection());
  EXPECT_TRUE(recorded().empty());
}

TEST_F(FakeNotifySend, WithoutNotifySendOnPathNothingRuns) {
  ::setenv("PATH", (dir_ / "empty").string().c_str(), 1);
  LinuxNotifier notifier(enabled_config());
  EXPECT_FALSE(notifier.test_connection());
  EXPECT_FALSE(notifier.send(NotificationPayload{}));
  EXPECT_FALSE(notifier.retract({1}));
}

// Runs nothing and returns the prepared answer, whatever the command. The recorded time-out shows
// which limit the notifier asked for.
struct ScriptedRunner : ProcessRunner {
  ProcessOutcome answer;
  std::chrono::milliseconds seen_timeout{0};
  ProcessOutcome run(const std::vector<std::string>&, std::chrono::milliseconds timeout) override {
    seen_timeout = timeout;
    return answer;
  }
};

TEST_F(FakeNotifySend, SpawnFailureOrTimeOutIsFalse) {
  auto runner = std::make_shared<ScriptedRunner>();
  LinuxNotifier notifier(enabled_config(), runner);
  // Started but timed out. The next answer never started, and the last one started, ended in time
  // and exited with 0, the one combination here that counts as sent.
  runner->answer = ProcessOutcome{true, true, -1, ""};
  EXPECT_FALSE(notifier.send(NotificationPayload{}));
  EXPECT_EQ(runner->seen_timeout, kNotifySendTimeout);
  runner->answer = ProcessOutcome{false, false, -1, ""};
  EXPECT_FALSE(notifier.send(NotificationPayload{}));
  runner->answer = ProcessOutcome{true, false, 0, ""};
  EXPECT_TRUE(notifier.send(NotificationPayload{}));
}

}  // namespace
}  // namespace brevant::notifiers
