/*
 * Checks how a notification manager spreads one payload over a local banner and a push channel and
 * merges both answers into one result. Fakes stand in for the channels: they count calls, return
 * scripted answers and can raise, so the tests see which channel was reached and that a failure in
 * one leaves the other's result alone. The last test builds managers from a settings object
 * instead and looks at which channels it chose.
 */
#include "core/notifiers/manager.h"

#include <gtest/gtest.h>

#include "core/config/settings.h"
#include "core/notifiers/linux_notifier.h"
#include "support/temp_dir.h"

#include <atomic>
#include <stdexcept>
#include <thread>

namespace brevant::notifiers {
namespace {

// `sends` is atomic because one test calls `send` from four threads at once. `answer` and
// `connection` are plain and must be set before such calls begin.
struct FakeBanner : BaseNotifier {
  bool answer = true;
  bool connection = true;
  std::atomic<int> sends{0};
  std::atomic<int> retracts{0};
  bool send(const NotificationPayload&) override {
    ++sends;
    return answer;
  }
  bool test_connection() override { return connection; }
  bool retract(const std::vector<std::int64_t>&) override {
    ++retracts;
    return true;
  }
};

// `calls` goes up before the throw, so a raising delivery is still counted, while `last_tokens`
// keeps its earlier value. That vector is not guarded, so `deliver` must not run concurrently.
struct FakePush : PushChannel {
  bool raise = false;
  std::atomic<int> calls{0};
  std::vector<std::string> last_tokens;
  PushOutcome deliver(const NotificationPayload&, const std::vector<std::string>& tokens) override {
    ++calls;
    if (raise) throw std::runtime_error("connection reset");
    last_tokens = tokens;
    // Reports one delivery and names the last token as dead: for "aa", "bb" the dead one is "bb".
    // `back()` needs a non-empty list, so the manager has to skip this channel when there are no
    // tokens.
    return {1, {tokens.back()}};
  }
  bool test_connection() override {
    if (raise) throw std::runtime_error("no key");
    return true;
  }
};

NotificationPayload manager_payload() {
  NotificationPayload p;
  p.title = "New email";
  p.content = "hello";
  p.email_id = 7;
  return p;
}

TEST(NotificationManager, NothingAskedNothingDone) {
  auto banner = std::make_shared<FakeBanner>();
  auto push = std::make_shared<FakePush>();
  NotificationManager manager(banner, push);
  NotificationResult result = manager.notify(manager_payload(), false, {});
  EXPECT_FALSE(result.macos);
  EXPECT_EQ(result.apns_delivered, 0);
  EXPECT_TRUE(result.apns_dead_tokens.empty());
  EXPECT_EQ(banner->sends, 0);
  EXPECT_EQ(push->calls, 0);
}

TEST(NotificationManager, FansOutToBannerAndPush) {
  auto banner = std::make_shared<FakeBanner>();
  auto push = std::make_shared<FakePush>();
  NotificationManager manager(banner, push);

  // The default arguments ask for the banner and pass no tokens.
  NotificationResult only_banner = manager.notify(manager_payload());
  EXPECT_TRUE(only_banner.macos);
  EXPECT_EQ(push->calls, 0) << "an empty token list must not reach the push channel";

  NotificationResult both = manager.notify(manager_payload(), true, {"aa", "bb"});
  EXPECT_TRUE(both.macos);
  EXPECT_EQ(both.apns_delivered, 1);
  EXPECT_EQ(both.apns_dead_tokens, std::vector<std::string>{"bb"});
  EXPECT_EQ(push->last_tokens, (std::vector<std::string>{"aa", "bb"}));
}

TEST(NotificationManager, PushFailureLeavesBannerResult) {
  auto banner = std::make_shared<FakeBanner>();
  auto push = std::make_shared<FakePush>();
  push->raise = true;
  NotificationManager manager(banner, push);
  // The exception from `deliver` must not leave `notify`. The push part of the result stays at
  // zero with no dead tokens.
  NotificationResult result = manager.notify(manager_payload(), true, {"aa"});
  EXPECT_TRUE(result.macos);
  EXPECT_EQ(result.apns_delivered, 0);
  EXPECT_TRUE(result.apns_dead_tokens.empty());

  auto checks = manager.test_all();
  EXPECT_TRUE(checks.at("macos"));
  EXPECT_FALSE(checks.at("apns")) << "a raising self-test counts as false";
}

TEST(NotificationManager, SelfTestWithoutPushChannel) {
  auto banner = std::make_shared<FakeBanner>();
  banner->connection = false;
  NotificationManager manager(banner);
  EXPECT_EQ(manager.apns, nullptr);
  auto checks = manager.test_all();
  EXPECT_FALSE(checks.at("macos"));
  // The "apns" entry exists even without a push channel; otherwise `at` would throw.
  EXPECT_FALSE(checks.at("apns"));
}

TEST(NotificationManager, RetractReachesOnlyTheBanner) {
  auto banner = std::make_shared<FakeBanner>();
  auto push = std::make_shared<FakePush>();
  NotificationManager manager(banner, push);
  EXPECT_TRUE(manager.retract({1, 2}));
  EXPECT_EQ(banner->retracts, 1);
  EXPECT_EQ(push->calls, 0);
}

TEST(NotificationManager, UsableFromSeveralThreads) {
  auto banner = std::make_shared<FakeBanner>();
  NotificationManager manager(banner);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Four threads with 50 sends each make the 200 expected below.
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(manager.notify(manager_payload()).macos);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(banner->sends, 200);
}

TEST(NotificationManager, FromSettingsUsesTheSettingsGiven) {
  // A runtime's settings object, not the process-wide one, decides both channels.
  test::TempDir dir;
  // The text is no real key, yet a push channel is expected, so building the manager must not
  // parse the file.
  test::write_file(dir / "key.p8", "unused until a push");
  config::Settings settings;
  settings.macos_notification.enabled = false;
  settings.push.apns_enabled = true;
  settings.push.apns_key_path = (dir / "key.p8").string();
  settings.push.apns_key_id = "KEY123";
  settings.push.apns_team_id = "TEAM42";
  NotificationManager configured = NotificationManager::from_settings(settings);
  EXPECT_NE(configured.apns, nullptr);
#ifdef __linux__
  auto banner = std::dynamic_pointer_cast<LinuxNotifier>(configured.macos);
  ASSERT_NE(banner, nullptr);
  EXPECT_FALSE(banner->enabled());
#endif
  EXPECT_FALSE(configured.test_all().at("macos"));

  // One empty field is enough to leave the push channel out, even though it is still enabled and
  // has its path and key id.
  settings.push.apns_team_id.clear();
  auto given = std::make_shared<FakeBanner>();
  NotificationManager unconfigured = NotificationManager::from_settings(settings, given);
  EXPECT_EQ(unconfigured.apns, nullptr);
  // A banner passed in is used as it is, although these settings disable the banner.
  EXPECT_EQ(unconfigured.macos, given);
}

}  // namespace
}  // namespace brevant::notifiers
