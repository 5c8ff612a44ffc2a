// The macOS banner logic over a scripted bridge and a recording process
// runner: sounds, the native post's identifier and user info, when and how
// it falls back to osascript, and the AppleScript text it builds.
#include "core/notifiers/macos_notifier.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <stdexcept>

#include "recording_runner.h"
#include "utils/log.h"

namespace brevant::notifiers {
namespace {

using namespace std::chrono_literals;

// The public fields script the bridge's answers, and `posts` and `removals` record what reached
// it. `raise` affects only the status read and the removal: `available` and `post` never throw, so
// a raising bridge still counts as present.
struct ScriptedNotifierBridge : NativeNotificationBridge {
  bool is_available = true;
  std::optional<std::string> status = "authorized";
  bool post_result = true;
  bool remove_result = true;
  bool raise = false;
  int status_reads = 0;
  std::vector<NativePost> posts;
  std::vector<std::vector<std::string>> removals;

  bool available() override { return is_available; }
  std::optional<std::string> authorization_status(std::chrono::milliseconds) override {
    // Counted before the throw, so zero means that the notifier did not ask at all, not that the
    // question failed.
    ++status_reads;
    if (raise) throw std::runtime_error("centre gone");
    return status;
  }
  void request_authorization_async() override {}
  void install_delegate() override {}
  void set_click_handler(ClickHandler) override {}
  bool post(const NativePost& p) override {
    // Recorded whatever the answer, so a test can tell a post that was refused from one that was
    // never tried.
    posts.push_back(p);
    return post_result;
  }
  bool remove_delivered(const std::vector<std::string>& ids, std::chrono::milliseconds, bool) override {
    if (raise) throw std::runtime_error("centre gone");
    removals.push_back(ids);
    return remove_result;
  }
};

// Every logger writes here while it lives.
class CapturedLog {
 public:
  // The sink keeps a reference to `out_`, not a copy. The destructor body puts the usual sink back
  // before the members are destroyed, so no logger writes to a dead stream.
  CapturedLog() { log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)); }
  ~CapturedLog() { log::reset_sink(); }
  std::string text() const { return out_.str(); }
  // The search resumes one byte after each hit. `at` is an offset rather than an iterator, so it
  // stays usable although `text()` returns a new copy each time.
  std::size_t occurrences(const std::string& line) const {
    std::size_t n = 0;
    for (auto at = text().find(line); at != std::string::npos; at = text().find(line, at + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
};

// The notifier from `make()` shares `bridge` and `runner` with the fixture, so a test can change
// the scripted answers between calls and read the records afterwards. The tests set `config`
// before `make()`.
struct NotifierFixture {
  std::shared_ptr<ScriptedNotifierBridge> bridge = std::make_shared<ScriptedNotifierBridge>();
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  config::MacOSNotificationConfig config;
  MacOSNotifier make() { return MacOSNotifier(config, bridge, runner); }
};

// Expected values elsewhere follow from these: id 42 gives the identifier "brevant-mail-42", and
// importance 4 gives the default sound "Ping".
NotificationPayload mail() {
  return NotificationPayload{.title = "新邮件",
                             .content = "你好",
                             .email_id = 42,
                             .category = "工作",
                             .importance = 4,
                             .account = "me@example.org"};
}

TEST(MacOSNotifier, SoundByImportance) {
  config::MacOSNotificationConfig config;
  config.sound_low = "Tink";
  config.sound_medium = "Purr";
  config.sound_high = "Sosumi";
  config.sound_urgent = "Basso";
  MacOSNotifier notifier(config, std::make_shared<ScriptedNotifierBridge>(), std::make_shared<RecordingRunner>());
  // Importance 1 and 2 share the low sound. Outside 1 to 5 the answer is the fixed name "Glass",
  // not the configured medium sound, which is "Purr" here.
  const std::pair<int, std::string> cases[] = {{1, "Tink"},   {2, "Tink"},  {3, "Purr"},  {4, "Sosumi"},
                                               {5, "Basso"}, {0, "Glass"}, {6, "Glass"}, {9, "Glass"},
                                               {-1, "Glass"}};
  for (const auto& [importance, sound] : cases) EXPECT_EQ(notifier.sound_for(importance), sound) << importance;
  MacOSNotifier defaults(config::MacOSNotificationConfig{}, std::make_shared<ScriptedNotifierBridge>(),
                         std::make_shared<RecordingRunner>());
  // With the defaults, "Glass" is both the medium sound and the out-of-range answer, so only the
  // custom names above tell the two apart.
  EXPECT_EQ(defaults.sound_for(1), "Pop");
  EXPECT_EQ(defaults.sound_for(3), "Glass");
  EXPECT_EQ(defaults.sound_for(4), "Ping");
  EXPECT_EQ(defaults.sound_for(5), "Hero");
}

TEST(MacOSNotifier, NativeBannerCarriesIdentifierThreadAndUserInfo) {
  NotifierFixture f;
  MacOSNotifier notifier = f.make();
  NotificationPayload p = mail();
  // 300 characters go in and the body must come out with 200.
  p.content = std::string(300, 'x');
  ASSERT_TRUE(notifier.send(p));
  EXPECT_TRUE(f.runner->calls.empty());
  ASSERT_EQ(f.bridge->posts.size(), 1u);
  const NativePost& post = f.bridge->posts[0];
  EXPECT_EQ(post.title, "新邮件");
  EXPECT_EQ(post.body, std::string(200, 'x'));
  EXPECT_EQ(post.subtitle, "工作");
  EXPECT_EQ(post.sound, "Ping");
  EXPECT_EQ(post.identifier, "brevant-mail-42");
  EXPECT_EQ(post.thread_id, "工作");
  // The whole map is compared, so an additional entry would fail the test as well as a missing
  // one.
  EXPECT_EQ(post.user_info, (UserInfo{{"artifactId", std::int64_t{42}}, {"account", std::string("me@example.org")}}));

  // No category: no thread; no account: no account member.
  p.category.clear();
  p.account.reset();
  p.importance = 9;
  // A "provisional" status is enough for the native route, just like "authorized".
  f.bridge->status = "provisional";
  ASSERT_TRUE(notifier.send(p));
  // Index 1, because the first send left its post at 0. The second push may have moved the
  // vector's storage, so the reference `post` must not be used from here on.
  const NativePost& bare = f.bridge->posts[1];
  EXPECT_EQ(bare.subtitle, "");
  EXPECT_EQ(bare.thread_id, std::nullopt);
  EXPECT_EQ(bare.sound, "Glass");
  EXPECT_EQ(bare.user_info, (UserInfo{{"artifactId", std::int64_t{42}}}));
}

// Each case sends twice through one notifier and expects osascript to run both times while the
// reason is logged once. Two cases share the `failed` line and build their own notifiers, so the
// memory of a logged reason must belong to the notifier and not to the process.
TEST(MacOSNotifier, FallsBackToOsascriptAndSaysWhyOnce) {
  const std::string denied =
      "brevant 通知授权已被拒绝（系统设置 → 通知 → brevant），回退 osascript（脚本编辑器署名）";
  const std::string undecided = "通知授权未决（等待桌面壳启动时的授权弹窗），暂走 osascript";
  const std::string failed = "原生通知投递失败，回退 osascript";
  const std::string broken = "原生通知路径异常，回退 osascript";
  struct Case {
    const char* name;
    bool available;
    std::optional<std::string> status;
    bool post_result;
    bool raise;
    std::size_t posts;
    std::string logged;  // expected once across two sends; empty: no reason logged
  };
  const Case cases[] = {
      {"outside a bundle", false, "authorized", true, false, 0, ""},
      {"permission undecided", true, "not_determined", true, false, 0, undecided},
      {"permission denied", true, "denied", true, false, 0, denied},
      {"no status answer", true, std::nullopt, true, false, 0, failed},
      {"native post failed", true, "authorized", false, false, 2, failed},
      {"bridge error", true, "authorized", true, true, 0, broken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case starts the counts at zero. It is made before the notifier, so it
    // sees both sends.
    CapturedLog log;
    NotifierFixture f;
    f.bridge->is_available = c.available;
    f.bridge->status = c.status;
    f.bridge->post_result = c.post_result;
    f.bridge->raise = c.raise;
    MacOSNotifier notifier = f.make();
    // True although the native route gave nothing: the runner's default answer is a started
    // process with exit code 0, and that counts as shown.
    EXPECT_TRUE(notifier.send(mail()));
    EXPECT_TRUE(notifier.send(mail()));
    EXPECT_EQ(f.runner->calls.size(), 2u);
    EXPECT_EQ(f.bridge->posts.size(), c.posts);
    // Availability is decided first; outside a bundle the authorization status must not be read.
    if (!c.available) {
      EXPECT_EQ(f.bridge->status_reads, 0);
    }
    // Checks the absent lines too: the expected reason appears once and the other two not at all.
    // For the `broken` case all three must be missing.
    for (const auto* line : {&denied, &undecided, &failed}) {
      EXPECT_EQ(log.occurrences(*line), *line == c.logged ? 1u : 0u) << *line << "\n" << log.text();
    }
    // The exception route does not remember that it has logged, so two sends give two lines.
    if (c.logged == broken) {
      EXPECT_EQ(log.occurrences(broken), 2u) << log.text();
    }
    // Both permission messages contain this word, so its absence rules out either of them.
    if (c.logged.empty()) {
      EXPECT_EQ(log.text().find("授权"), std::string::npos) << log.text();
    }
  }
}

TEST(MacOSNotifier, AppleScriptEscapesMailText) {
  NotifierFixture f;
  f.bridge->is_available = false;
  MacOSNotifier notifier = f.make();
  NotificationPayload p = mail();
  p.title = "Re: \"报价\"\nline two";
  // The quote after `end` would close the AppleScript string and turn the rest into a shell
  // command. Escaped, it stays part of the text. Backslash, quote, CR and LF each become a
  // two-character escape, so `C:\temp` is written `C:\\temp`.
  p.content = "C:\\temp\\new\r\nend\" & do shell script \"touch /tmp/x";
  // The value is a, backslash, quote, b. The backslash is doubled and the quote gets its own,
  // which gives `a\\\"b` in the script.
  p.category = "a\\\"b";
  ASSERT_TRUE(notifier.send(p));
  ASSERT_EQ(f.runner->calls.size(), 1u);
  EXPECT_EQ(f.runner->seen_timeout, 5000ms);
  EXPECT_EQ(f.runner->calls[0],
            (std::vector<std::string>{
                "osascript", "-e",
                R"(display notification "C:\\temp\\new\r\nend\" & do shell script \"touch /tmp/x")"
                R"( with title "Re: \"报价\"\nline two" subtitle "a\\\"b" sound name "Ping")"}));
  EXPECT_EQ(applescript_escape("plain 文字"), "plain 文字");
}

TEST(MacOSNotifier, OsascriptOutcomes) {
  // The outcome fields are started, timed out, exit code and output. Only a process that started,
  // ended in time and returned 0 counts as a shown banner.
  const std::pair<ProcessOutcome, bool> cases[] = {
      {{true, false, 0, ""}, true},
      {{true, false, 1, "execution error"}, false},
      {{true, true, -1, ""}, false},
      {{false, false, -1, ""}, false},
  };
  for (const auto& [outcome, shown] : cases) {
    NotifierFixture f;
    f.bridge->is_available = false;
    f.runner->answer = outcome;
    EXPECT_EQ(f.make().send(mail()), shown);
    EXPECT_EQ(f.make().test_connection(), shown);
  }
}

// `enabled` gates `send` and `retract` before they touch the bridge or the runner, but
// `test_connection` ignores it and posts natively here.
TEST(MacOSNotifier, DisabledShowsNothingButSelfTestStillRuns) {
  NotifierFixture f;
  f.config.enabled = false;
  MacOSNotifier notifier = f.make();
  EXPECT_FALSE(notifier.send(mail()));
  EXPECT_FALSE(notifier.retract({1, 2}));
  EXPECT_TRUE(f.bridge->posts.empty());
  EXPECT_TRUE(f.bridge->removals.empty());
  EXPECT_TRUE(f.runner->calls.empty());
  EXPECT_TRUE(notifier.test_connection());
  EXPECT_EQ(f.bridge->posts.size(), 1u);
}

TEST(MacOSNotifier, SelfTest) {
  {
    SCOPED_TRACE("native");
    NotifierFixture f;
    f.bridge->post_result = false;
    EXPECT_FALSE(f.make().test_connection());  // a failed native test does not fall back
    ASSERT_EQ(f.bridge->posts.size(), 1u);
    EXPECT_EQ(f.bridge->posts[0].title, "brevant 通知测试");
    EXPECT_EQ(f.bridge->posts[0].body, "原生 UserNotifications 链路正常（署名 brevant）");
    EXPECT_EQ(f.bridge->posts[0].sound, "Pop");
    EXPECT_EQ(f.bridge->posts[0].identifier, "brevant-test");
    EXPECT_TRUE(f.runner->calls.empty());
  }
  // The self-test script has no subtitle clause, unlike the one built for a mail with a category.
  const std::vector<std::string> script = {"osascript", "-e",
                                           R"(display notification "brevant 通知测试" with title "测试" sound name "Pop")"};
  // Each tuple deduces to bool, const char*, bool, which gives the braced list a single element
  // type. An unavailable bridge, a denied permission and a raising status read must all lead to
  // the same script without a native post.
  for (const auto& [available, status, raise] :
       {std::tuple{false, "authorized", false}, std::tuple{true, "denied", false}, std::tuple{true, "authorized", true}}) {
    SCOPED_TRACE(std::string(status) + (available ? " available" : "") + (raise ? " raising" : ""));
    NotifierFixture f;
    f.bridge->is_available = available;
    f.bridge->status = status;
    f.bridge->raise = raise;
    EXPECT_TRUE(f.make().test_connection());
    EXPECT_TRUE(f.bridge->posts.empty());
    EXPECT_EQ(f.runner->calls, std::vector<std::vector<std::string>>{script});
  }
}

TEST(MacOSNotifier, RetractByMailIdentifiers) {
  NotifierFixture f;
  MacOSNotifier notifier = f.make();
  // An empty list is answered with false and does not reach the bridge.
  EXPECT_FALSE(notifier.retract({}));
  EXPECT_TRUE(f.bridge->removals.empty());
  // The identifiers use the same prefix as a posted banner and keep the order of the ids, so 42
  // names the banner that a send for mail 42 creates.
  EXPECT_TRUE(notifier.retract({7, 42}));
  EXPECT_EQ(f.bridge->removals,
            (std::vector<std::vector<std::string>>{{"brevant-mail-7", "brevant-mail-42"}}));
  f.bridge->remove_result = false;
  EXPECT_FALSE(notifier.retract({7}));
  // The exception from the bridge must end inside `retract` and come out as false.
  f.bridge->raise = true;
  EXPECT_FALSE(notifier.retract({7}));
}

}  // namespace
}  // namespace brevant::notifiers
