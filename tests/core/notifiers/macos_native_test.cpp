// The portable notification bridge over a scripted centre: completion waits,
// the retry with the default sound, removal, the delegate and click parsing,
// and the native self-test.
#include "core/notifiers/macos_native.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <stdexcept>

namespace brevant::notifiers {
namespace {

using namespace std::chrono_literals;
using Centre = NotificationCentre;

// How the scripted centre answers one call.
enum class Reply { ok, not_allowed, error, never, raise };

// Answers inside the call itself, so a completion has already run when the method returns. The
// first fields script the answers, and the later ones record what the bridge did for the test to
// inspect.
struct ScriptedCentre : NotificationCentre {
  bool opens = true;
  // Counts the calls to open, so a test can tell a remembered result from a repeated question.
  int opened = 0;
  std::optional<Authorization> authorization = Authorization::authorized;  // none: never answers
  std::deque<Reply> add_replies;  // empty: ok
  Reply remove_reply = Reply::ok;
  bool main_thread_open = true;

  std::vector<Request> added;
  std::vector<std::vector<std::string>> removed;
  std::vector<unsigned> authorization_requests;
  // A plain pointer that owns nothing. Tests call through it while the bridge in their fixture is
  // still alive.
  CentreDelegate* delegate = nullptr;
  int queued_on_main = 0;
  int activations = 0;
  std::vector<std::string> events;  // order of delegate-side effects
  std::function<void(Added, std::string)> held;  // an add completion kept back

  bool open() override {
    ++opened;
    return opens;
  }
  void notification_settings(std::function<void(Authorization)> completion) override {
    // With no scripted status the completion is dropped uncalled, which leaves the bridge to run
    // into its own time limit.
    if (authorization) completion(*authorization);
  }
  void request_authorization(unsigned options, std::function<void(bool, std::optional<std::string>)> completion) override {
    authorization_requests.push_back(options);
    completion(true, std::nullopt);
  }
  void add(const Request& request, std::function<void(Added, std::string)> completion) override {
    // Recorded before the reply is chosen, so a submission that throws or is never answered still
    // counts in added.
    added.push_back(request);
    Reply reply = add_replies.empty() ? Reply::ok : add_replies.front();
    if (!add_replies.empty()) add_replies.pop_front();
    switch (reply) {
      case Reply::ok: completion(Added::ok, ""); break;
      case Reply::not_allowed: completion(Added::not_allowed, "not allowed"); break;
      case Reply::error: completion(Added::error, "sound unknown"); break;
      // Moving the completion out keeps it callable after add returns. A second unanswered add
      // replaces the first, so held is the latest one.
      case Reply::never: held = std::move(completion); break;
      case Reply::raise: throw std::runtime_error("submission refused");
    }
  }
  void remove_delivered(const std::vector<std::string>& ids,
                        std::function<void(std::optional<std::string>)> completion) override {
    // Recorded first, as in add, so a test can count attempts that fail. An unanswered removal
    // drops its completion, and there is no held copy to call later.
    removed.push_back(ids);
    switch (remove_reply) {
      case Reply::ok: completion(std::nullopt); break;
      case Reply::never: break;
      case Reply::raise: throw std::runtime_error("removal refused");
      default: completion(std::string("removal failed")); break;
    }
  }
  void set_delegate(CentreDelegate* d) override { delegate = d; }
  // False means the work was not run and the caller still has to do it. Accepted work has finished
  // by the time this returns true, so the tests need no event loop.
  bool run_on_main_thread(std::function<void()> work) override {
    if (!main_thread_open) return false;
    ++queued_on_main;
    work();  // stands in for the window loop running it
    return true;
  }
  void activate_application() override {
    ++activations;
    events.push_back("activate");
  }
};

// Tests keep their own share of the centre so they can script it and read its records. The bridge
// is built from that pointer, and members are initialised in declaration order, so centre must
// stay first.
struct Fixture {
  std::shared_ptr<ScriptedCentre> centre = std::make_shared<ScriptedCentre>();
  CentreBridge bridge{centre};
};

// Fills the optional fields too, so that a test can reset the ones it wants absent. The direct
// flag keeps its default, which the main-thread test relies on to get its first post queued.
NativePost quick_post() {
  NativePost p;
  p.title = "新邮件";
  p.body = "你好";
  p.subtitle = "工作";
  p.sound = "Ping";
  p.identifier = "brevant-mail-42";
  p.thread_id = "工作";
  // The explicit types pick the variant alternative. Tests read the values back with std::get for
  // the same type, which throws if another alternative is stored.
  p.user_info = UserInfo{{"artifactId", std::int64_t{42}}, {"account", std::string("me@example.org")}};
  p.timeout = 100ms;  // "never" answers must time out; nothing else waits
  return p;
}

TEST(CentreBridge, UnavailableDoesNothingAndIsAskedOnce) {
  Fixture f;
  f.centre->opens = false;
  EXPECT_FALSE(f.bridge.available());
  EXPECT_FALSE(f.bridge.available());
  // Two questions led to one open call, so a failed open is remembered as well and not tried
  // again.
  EXPECT_EQ(f.centre->opened, 1);
  EXPECT_EQ(f.bridge.authorization_status(), std::nullopt);
  EXPECT_FALSE(f.bridge.post(quick_post()));
  EXPECT_FALSE(f.bridge.remove_delivered({"brevant-mail-1"}));
  f.bridge.request_authorization_async();
  f.bridge.install_delegate();
  f.bridge.set_click_handler([](std::int64_t, std::optional<std::string>) {});
  EXPECT_TRUE(f.centre->added.empty());
  EXPECT_TRUE(f.centre->removed.empty());
  EXPECT_TRUE(f.centre->authorization_requests.empty());
  EXPECT_EQ(f.centre->delegate, nullptr);
}

TEST(CentreBridge, AuthorizationStatusNames) {
  // A status outside the four named ones is reported as "authorized", so it does not hold back
  // banners. An empty result is kept for the case where no answer came.
  const std::pair<std::optional<Centre::Authorization>, std::optional<std::string>> cases[] = {
      {Centre::Authorization::authorized, "authorized"},
      {Centre::Authorization::provisional, "provisional"},
      {Centre::Authorization::denied, "denied"},
      {Centre::Authorization::not_determined, "not_determined"},
      {Centre::Authorization::other, "authorized"},
      {std::nullopt, std::nullopt},  // no answer in time
  };
  for (const auto& [answer, expected] : cases) {
    Fixture f;
    f.centre->authorization = answer;
    EXPECT_EQ(f.bridge.authorization_status(100ms), expected);
  }
}

// A post makes at most two submissions, and a refusal for lack of permission ends it at once. In
// "time-out, then accepted" the first add stays unanswered for 100 ms, the second is answered ok,
// and post returns true after two submissions.
TEST(CentreBridge, PostRetriesOnceWithTheDefaultSoundAfterTimeOutOrError) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    bool posted;
    std::size_t submissions;
  };
  const Case cases[] = {
      {"accepted", {Reply::ok}, true, 1},
      {"not allowed is final", {Reply::not_allowed}, false, 1},
      {"time-out, then accepted", {Reply::never, Reply::ok}, true, 2},
      {"error, then accepted", {Reply::error, Reply::ok}, true, 2},
      {"submission throws, then accepted", {Reply::raise, Reply::ok}, true, 2},
      {"two time-outs", {Reply::never, Reply::never}, false, 2},
      {"error, then not allowed", {Reply::error, Reply::not_allowed}, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Each add takes one reply from the front, so the list order is the order of submissions.
    f.centre->add_replies.assign(c.replies.begin(), c.replies.end());
    EXPECT_EQ(f.bridge.post(quick_post()), c.posted);
    // Stops the test on a wrong count, because the code below indexes added[0] and, for two
    // submissions, added[1].
    ASSERT_EQ(f.centre->added.size(), c.submissions);
    const Centre::Request& first = f.centre->added[0];
    EXPECT_EQ(first.identifier, "brevant-mail-42");
    EXPECT_EQ(first.title, "新邮件");
    EXPECT_EQ(first.subtitle, "工作");
    EXPECT_EQ(first.body, "你好");
    EXPECT_EQ(first.thread_id, "工作");
    EXPECT_EQ(first.sound, Centre::Sound::named);
    EXPECT_EQ(first.sound_name, "Ping");
    ASSERT_TRUE(first.user_info.has_value());
    EXPECT_EQ(std::get<std::int64_t>(first.user_info->at("artifactId")), 42);
    EXPECT_EQ(std::get<std::string>(first.user_info->at("account")), "me@example.org");
    // The retry changes the sound and nothing else that is compared here. Keeping the identifier
    // matters because a click can be traced to its mail through it.
    if (c.submissions == 2) {
      const Centre::Request& again = f.centre->added[1];
      EXPECT_EQ(again.sound, Centre::Sound::system_default);
      EXPECT_EQ(again.identifier, "brevant-mail-42");
      EXPECT_EQ(again.title, first.title);
      EXPECT_EQ(again.user_info, first.user_info);
    }
  }
}

TEST(CentreBridge, PostWithoutIdentifierOrSound) {
  Fixture f;
  NativePost p = quick_post();
  p.identifier.reset();
  // No sound at all must give a silent banner, which differs from the default sound used by the
  // retry.
  p.sound.reset();
  p.subtitle.clear();
  p.thread_id.reset();
  p.user_info.reset();
  ASSERT_TRUE(f.bridge.post(p));
  ASSERT_TRUE(f.bridge.post(p));
  const auto& a = f.centre->added[0];
  EXPECT_EQ(a.sound, Centre::Sound::none);
  EXPECT_EQ(a.subtitle, "");
  EXPECT_EQ(a.thread_id, std::nullopt);
  EXPECT_EQ(a.user_info, std::nullopt);
  for (const auto& r : f.centre->added) {
    // A generated identifier is the 8 characters of "brevant-" followed by 32 lowercase hex
    // digits. The digit search starts at index 8 because the prefix itself contains letters
    // outside that set.
    ASSERT_EQ(r.identifier.size(), 8u + 32u) << r.identifier;
    EXPECT_EQ(r.identifier.rfind("brevant-", 0), 0u);
    EXPECT_EQ(r.identifier.find_first_not_of("0123456789abcdef", 8), std::string::npos) << r.identifier;
  }
  // Two posts without an identifier must get different ones, since a notification centre replaces
  // a banner when another arrives with the same identifier.
  EXPECT_NE(f.centre->added[0].identifier, f.centre->added[1].identifier);
}

TEST(CentreBridge, AnswerAfterTheWaitGaveUpIsHarmless) {
  Fixture f;
  f.centre->add_replies = {Reply::never, Reply::never};
  EXPECT_FALSE(f.bridge.post(quick_post()));
  ASSERT_TRUE(f.centre->held);
  // The post that passed this completion has already returned. Whatever the completion writes to
  // must therefore outlive that call, so it cannot live on the stack frame of post.
  f.centre->held(Centre::Added::ok, "");  // the framework answers at last
  // Both scripted replies are used up, so this add is answered ok. It shows that the late answer
  // left the bridge usable.
  EXPECT_TRUE(f.bridge.post(quick_post()));
}

TEST(CentreBridge, MainThreadUnlessDirectOrImpossible) {
  Fixture f;
  NativePost p = quick_post();
  ASSERT_TRUE(f.bridge.post(p));
  EXPECT_EQ(f.centre->queued_on_main, 1);
  p.direct = true;
  ASSERT_TRUE(f.bridge.post(p));
  EXPECT_TRUE(f.bridge.remove_delivered({"x"}, 100ms, true));
  // Still 1 after a direct post and a direct removal, so neither went through the main-thread
  // queue.
  EXPECT_EQ(f.centre->queued_on_main, 1);
  f.centre->main_thread_open = false;
  p.direct = false;
  EXPECT_TRUE(f.bridge.post(p));  // made directly instead
  // The three are the queued post, the direct one and the one made after the queue refused. The
  // removal is recorded elsewhere.
  EXPECT_EQ(f.centre->added.size(), 3u);
}

TEST(CentreBridge, RemoveDelivered) {
  const std::pair<Reply, bool> cases[] = {
      {Reply::ok, true}, {Reply::error, false}, {Reply::never, false}, {Reply::raise, false}};
  for (const auto& [reply, removed] : cases) {
    Fixture f;
    f.centre->remove_reply = reply;
    EXPECT_EQ(f.bridge.remove_delivered({"brevant-mail-1", "brevant-mail-2"}, 100ms), removed);
    // One call even when it fails: removal has no second attempt, unlike post. A thrown exception
    // also ends as false instead of reaching the caller.
    ASSERT_EQ(f.centre->removed.size(), 1u);
    EXPECT_EQ(f.centre->removed[0], (std::vector<std::string>{"brevant-mail-1", "brevant-mail-2"}));
  }
  Fixture f;
  // An empty list returns false without a call to the centre.
  EXPECT_FALSE(f.bridge.remove_delivered({}));
  EXPECT_TRUE(f.centre->removed.empty());
}

TEST(CentreBridge, PermissionAskedForAlertAndSound) {
  Fixture f;
  f.bridge.request_authorization_async();
  // The options are bit flags: 4 for alert plus 2 for sound gives 6. The badge flag, 1, is not
  // requested.
  EXPECT_EQ(f.centre->authorization_requests, std::vector<unsigned>{6u});
}

// The mail id comes from artifactId in the user info if it can be read as a number, and otherwise
// from the digits after "brevant-mail-". In the first case the two disagree, 7 against 9, and 7
// wins. The account is trimmed and lowercased, and a blank one counts as none.
TEST(CentreBridge, ClicksOpenTheMailTheyName) {
  struct Case {
    const char* name;
    ClickedNotification clicked;
    // Empty when the click must not reach the handler.
    std::optional<std::pair<std::int64_t, std::optional<std::string>>> opened;
  };
  const Case cases[] = {
      {"user info with account",
       {"brevant-mail-9", UserInfo{{"artifactId", std::int64_t{7}}, {"account", std::string("  Me@Example.ORG \t")}}},
       std::pair<std::int64_t, std::optional<std::string>>{7, "me@example.org"}},
      {"identifier when the user info has no id", {"brevant-mail-42", UserInfo{}},
       std::pair<std::int64_t, std::optional<std::string>>{42, std::nullopt}},
      {"identifier without user info", {"brevant-mail-42", std::nullopt},
       std::pair<std::int64_t, std::optional<std::string>>{42, std::nullopt}},
      {"id given as text", {"x", UserInfo{{"artifactId", std::string("15")}}},
       std::pair<std::int64_t, std::optional<std::string>>{15, std::nullopt}},
      {"unreadable id falls back to the identifier", {"brevant-mail-3", UserInfo{{"artifactId", std::string("x")}}},
       std::pair<std::int64_t, std::optional<std::string>>{3, std::nullopt}},
      {"blank account is none", {"brevant-mail-5", UserInfo{{"account", std::string("   ")}}},
       std::pair<std::int64_t, std::optional<std::string>>{5, std::nullopt}},
      {"not a mail banner", {"brevant-test", std::nullopt}, std::nullopt},
      {"mail prefix without a number", {"brevant-mail-abc", std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::optional<std::pair<std::int64_t, std::optional<std::string>>> opened;
    f.bridge.set_click_handler([&](std::int64_t id, std::optional<std::string> account) {
      opened.emplace(id, std::move(account));
      // Goes into the same list as activation and completion, so their relative order can be
      // compared.
      f.centre->events.push_back("open");
    });
    f.bridge.install_delegate();
    ASSERT_NE(f.centre->delegate, nullptr);
    // Presentation flags for a banner, 16, and sound, 2, so a notification is also shown while the
    // application is in front.
    EXPECT_EQ(f.centre->delegate->will_present(), 16u | 2u);
    f.centre->delegate->did_receive(c.clicked, [&] { f.centre->events.push_back("complete"); });
    EXPECT_EQ(opened, c.opened);
    // The application comes to the front and the completion runs last for each click, even one
    // that names no mail. Only the open step in between depends on the id.
    std::vector<std::string> expected = {"activate"};
    if (c.opened) expected.push_back("open");
    expected.push_back("complete");
    EXPECT_EQ(f.centre->events, expected);
  }
}

// The system waits for the completion after a click, so it has to run both without a handler and
// when the handler throws. The exception must not leave did_receive either.
TEST(CentreBridge, FailingClickHandlerStillCompletes) {
  Fixture f;
  f.bridge.install_delegate();
  bool completed = false;
  f.centre->delegate->did_receive({"brevant-mail-1", std::nullopt}, [&] { completed = true; });  // no handler yet
  EXPECT_TRUE(completed);
  f.bridge.set_click_handler([](std::int64_t, std::optional<std::string>) { throw std::runtime_error("no window"); });
  // Still true from the first click, so without this reset the second check would prove nothing.
  completed = false;
  f.centre->delegate->did_receive({"brevant-mail-1", std::nullopt}, [&] { completed = true; });
  EXPECT_TRUE(completed);
}

// A bridge whose answers the self-test tests script.
struct ScriptedBridge : NativeNotificationBridge {
  bool is_available = true;
  std::deque<std::optional<std::string>> statuses;  // the last one repeats
  bool post_result = true;
  std::vector<NativePost> posts;
  int permission_requests = 0;

  bool available() override { return is_available; }
  // Statuses must hold at least one entry, because front on an empty deque is undefined. An entry
  // that is itself empty is a valid answer and means that no status came.
  std::optional<std::string> authorization_status(std::chrono::milliseconds) override {
    auto s = statuses.front();
    if (statuses.size() > 1) statuses.pop_front();
    return s;
  }
  void request_authorization_async() override { ++permission_requests; }
  void install_delegate() override {}
  void set_click_handler(ClickHandler) override {}
  bool post(const NativePost& p) override {
    // Recorded whatever the result, so a failed post still counts as an attempt.
    posts.push_back(p);
    return post_result;
  }
  bool remove_delivered(const std::vector<std::string>&, std::chrono::milliseconds, bool) override { return false; }
};

// Exit code 0 means posted, 1 that the post failed, 2 that the bridge is unavailable and 3 that
// permission was not obtained. An undecided status is polled every 2 seconds for up to 30 seconds,
// hence 15 sleeps in the case that is never decided.
TEST(PostNotificationSelftest, ExitCodes) {
  struct Case {
    const char* name;
    bool available;
    std::vector<std::optional<std::string>> statuses;
    bool post_result;
    int exit_code;
    std::size_t sleeps;
  };
  const Case cases[] = {
      {"unavailable", false, {"authorized"}, true, 2, 0},
      {"authorized", true, {"authorized"}, true, 0, 0},
      {"provisional", true, {"provisional"}, true, 0, 0},
      {"answered while waiting", true, {"not_determined", "not_determined", "authorized"}, true, 0, 2},
      {"denied", true, {"denied"}, true, 3, 0},
      {"no status", true, {std::nullopt}, true, 3, 0},
      {"never decided within 30 s", true, {"not_determined"}, true, 3, 15},
      {"post failed", true, {"authorized"}, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBridge bridge;
    bridge.is_available = c.available;
    bridge.statuses.assign(c.statuses.begin(), c.statuses.end());
    bridge.post_result = c.post_result;
    std::vector<std::chrono::seconds> slept;
    std::ostringstream out;
    // The injected sleep only notes the duration, so the 30-second case runs without waiting.
    EXPECT_EQ(post_notification_selftest(bridge, 42, out, [&](std::chrono::seconds s) { slept.push_back(s); }),
              c.exit_code);
    EXPECT_FALSE(out.str().empty());
    // For "answered while waiting" the list is 2 s, 2 s and then 1 s. A failed post, code 1, is
    // followed by the last second too.
    std::vector<std::chrono::seconds> expected(c.sleeps, 2s);
    if (c.exit_code <= 1) expected.push_back(1s);  // the delivery settles after a post
    EXPECT_EQ(slept, expected);
    // One waiting line per 2-second wait.
    std::size_t waits = 0;
    for (auto at = out.str().find("等待授权弹窗操作"); at != std::string::npos;
         at = out.str().find("等待授权弹窗操作", at + 1))
      ++waits;
    EXPECT_EQ(waits, c.sleeps);
    EXPECT_EQ(bridge.posts.size(), c.exit_code == 0 || c.exit_code == 1 ? 1u : 0u);
    // Permission is requested once whenever the bridge is available, even if the status is already
    // authorized or denied.
    EXPECT_EQ(bridge.permission_requests, c.available ? 1 : 0);
  }
}

TEST(PostNotificationSelftest, TestBanner) {
  ScriptedBridge bridge;
  bridge.statuses = {"authorized"};
  std::ostringstream out;
  auto no_sleep = [](std::chrono::seconds) {};
  ASSERT_EQ(post_notification_selftest(bridge, 42, out, no_sleep), 0);
  // The single status repeats, so the second run finds the same permission as the first.
  ASSERT_EQ(post_notification_selftest(bridge, std::nullopt, out, no_sleep), 0);
  // Taken after both runs, because a further push_back could move the vector and leave the
  // reference dangling.
  const NativePost& p = bridge.posts[0];
  EXPECT_EQ(p.title, "brevant 原生通知实测");
  EXPECT_EQ(p.subtitle, "bundle 内 UserNotifications");
  EXPECT_EQ(p.body, "若横幅署名 brevant（而非脚本编辑器），链路验证通过");
  EXPECT_EQ(p.sound, "Glass");
  // This identifier lacks the "brevant-mail-" prefix, so a click can find a mail only through the
  // user info. With no id given there is no user info, and the banner opens nothing.
  EXPECT_EQ(p.identifier, "brevant-manual-test");
  EXPECT_TRUE(p.direct);
  EXPECT_EQ(p.user_info, (UserInfo{{"artifactId", std::int64_t{42}}}));
  EXPECT_EQ(bridge.posts[1].user_info, std::nullopt);
}

TEST(NativeNotificationBridge, ThisBuildHasNone) {
  // No user-notification binding exists in this build: callers must fall back.
  auto bridge = native_notification_bridge();
  EXPECT_FALSE(bridge->available());
  std::ostringstream out;
  EXPECT_EQ(post_notification_selftest(*bridge, std::nullopt, out, [](std::chrono::seconds) {}), 2);
  // The whole output is compared, so an unavailable bridge must print this one line and nothing
  // more.
  EXPECT_EQ(out.str(), "原生通知不可用（无 bundle 上下文或缺 UserNotifications 框架）\n");
}

}  // namespace
}  // namespace brevant::notifiers
