// The desktop shell over the fake window toolkit: the native menu's data and
// dispatch, the page bridge's results and deep links, and the shell's start
// and cleanup on every way out.
#include "desktop/shell.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "core/config/settings.h"
#include "core/notifiers/macos_native.h"
#include "desktop/bridge.h"
#include "desktop/menu.h"
#include "fake_toolkit.h"
#include "support/temp_dir.h"
#include "utils/env.h"
#include "utils/log.h"

namespace brevant::desktop {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test::FakeToolkit;

// Fake toolkits outlive their test: detached shell threads (the watchdog, a
// bridge call) may still ask them something after the test has ended.
FakeToolkit& new_toolkit() {
  // The vector holds pointers, so references handed out earlier stay valid when it grows, and
  // nothing is erased before the program ends.
  static std::vector<std::unique_ptr<FakeToolkit>> kept;
  static std::mutex mu;
  std::lock_guard lock(mu);
  kept.push_back(std::make_unique<FakeToolkit>());
  return *kept.back();
}

// Searches the menus in order for the exact label and returns the first match, or nullptr. The
// pointer leads into the given vector, so look the entry up again after a new install.
const MenuEntry* find_entry(const std::vector<RenderedMenu>& menus, const std::string& label) {
  for (const auto& m : menus)
    for (const auto& e : m.entries)
      if (e.label == label) return &e;
  return nullptr;
}

// ---- menu ----

TEST(NativeMenu, ModelHasSevenMenusThirtySixKeysAndFullPacks) {
  EXPECT_EQ(menus().size(), 7u);
  // The first menu carries no label key: its title is the application's name, which is not
  // translated.
  EXPECT_FALSE(menus().front().key.has_value());
  const auto& keys = label_keys();
  EXPECT_EQ(keys.size(), 36u);
  // A set drops duplicates, so an equal size proves that the keys are distinct.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 36u);
  for (const char* lang : {"zh", "en"}) {
    const auto& pack = fallback_pack(lang);
    EXPECT_EQ(pack.size(), 36u) << lang;
    // at() throws for an absent key. Together with the equal size this shows that a pack holds
    // exactly the label keys.
    for (const auto& key : keys) EXPECT_FALSE(pack.at(key).empty()) << lang << " " << key;
  }
  struct Case {
    const char* key;
    const char* zh;
    const char* en;
  };
  for (const Case& c : std::vector<Case>{{"menu.app.about", "关于 {{app}}", "About {{app}}"},
                                         {"menu.go.storage", "存储与备份", "Storage & Backups"},
                                         {"menu.edit.copy", "拷贝", "Copy"},
                                         {"menu.view", "显示", "View"},
                                         {"menu.help.website", "官网", "Website"}}) {
    EXPECT_EQ(fallback_pack("zh").at(c.key), c.zh);
    EXPECT_EQ(fallback_pack("en").at(c.key), c.en);
  }
  EXPECT_EQ(format_label("关于 {{app}}"), "关于 brevant");
  // A selector names a standard action of the toolkit, for which there is no page script to
  // produce.
  EXPECT_THROW(js_snippet("selector:copy:"), ValueError);
}

TEST(NativeMenu, LanguagePackFollowsTheEnvironmentInOrder) {
  struct Case {
    std::vector<std::string> tags;
    const char* pack;
  };
  // The last row gives zh although an English tag comes first, so a later Chinese tag still
  // decides, and letter case does not matter. An empty list falls back to English.
  for (const Case& c : std::vector<Case>{{{"zh-Hans-CN"}, "zh"},
                                         {{"en-US"}, "en"},
                                         {{}, "en"},
                                         {{"en_GB.UTF-8", "ZH_tw"}, "zh"}}) {
    EXPECT_EQ(initial_pack(c.tags), c.pack);
  }
  env::ScopedOverride vars;
  vars.unset("LC_ALL");
  // An empty variable counts as unset: the tag list below holds LC_ALL and LANG, with no empty
  // entry between them.
  vars.set("LC_MESSAGES", "");
  vars.set("LANG", "zh_CN.UTF-8");
  EXPECT_EQ(initial_pack(), "zh");
  vars.set("LC_ALL", "en_US.UTF-8");
  EXPECT_EQ(system_language_tags(), (std::vector<std::string>{"en_US.UTF-8", "zh_CN.UTF-8"}));
}

TEST(NativeMenu, MergeFillsMissingKeysAndIgnoresBadOnes) {
  env::ScopedOverride vars;
  vars.set("LC_ALL", "en_US.UTF-8");
  // The page pushes the Chinese pack with one key removed and three bad entries, while the
  // environment asks for English. A gap filled from the fallback therefore shows as English text
  // among Chinese labels.
  Json pushed = Json::object();
  for (const auto& [key, text] : fallback_pack("zh")) pushed[key] = text;
  pushed.erase("menu.go.junk");
  pushed["menu.go.inbox"] = "";         // empty: ignored
  pushed["menu.unknown"] = "x";         // unknown: ignored
  pushed["menu.file"] = 3;              // not text: ignored
  MergedLabels merged = merge_labels(&pushed);
  EXPECT_EQ(merged.labels.size(), 36u);
  EXPECT_EQ(merged.labels.at("menu.go.junk"), "Junk");
  EXPECT_EQ(merged.labels.at("menu.go.inbox"), "Inbox");
  EXPECT_EQ(merged.labels.at("menu.file"), "File");
  EXPECT_EQ(merged.labels.at("menu.go.sent"), "已发送");
  // Missing names the label keys without usable text, in sorted order. The unknown key is not
  // among them and does not add to the 36 labels either.
  EXPECT_EQ(merged.missing, (std::vector<std::string>{"menu.file", "menu.go.inbox", "menu.go.junk"}));
  // A null pointer is a valid argument and means that the page has pushed nothing, so the fallback
  // supplies the whole pack.
  EXPECT_EQ(merge_labels(nullptr).missing.size(), 36u);
}

TEST(NativeMenu, InstallRegistersSeventeenActionsAndDispatchesThem) {
  FakeToolkit& toolkit = new_toolkit();
  NativeMenu menu(toolkit);
  std::vector<std::string> scripts;
  int opened = 0;
  // One shell action is supplied, so the Website entry further down is installed with a tag but
  // has nothing to run.
  ShellActions actions{{"py:open_data_dir", [&] { ++opened; }}};
  ASSERT_TRUE(menu.install(fallback_pack("en"), actions, [&](const std::string& s) { scripts.push_back(s); }));
  EXPECT_EQ(menu.action_count(), 17u);
  ASSERT_EQ(toolkit.menu.size(), 7u);
  EXPECT_EQ(toolkit.menu[0].title, "brevant");
  EXPECT_TRUE(toolkit.menu[5].window_menu);
  EXPECT_EQ(find_entry(toolkit.menu, "About brevant")->standard_action, "orderFrontStandardAboutPanel:");

  // Edit items are standard actions: the web view's own clipboard commands.
  const MenuEntry* copy = find_entry(toolkit.menu, "Copy");
  EXPECT_EQ(copy->standard_action, "copy:");
  EXPECT_EQ(copy->key_equivalent, "c");
  EXPECT_EQ(copy->modifiers, (std::vector<std::string>{"cmd"}));
  EXPECT_EQ(find_entry(toolkit.menu, "Sync Now")->modifiers, (std::vector<std::string>{"cmd", "shift"}));
  EXPECT_TRUE(find_entry(toolkit.menu, "Zoom")->modifiers.empty());  // no key equivalent

  struct Case {
    const char* label;
    const char* script;
  };
  for (const Case& c : std::vector<Case>{
           {"Storage & Backups", "window.location.hash = '#/health';"},
           {"Sync Now", "window.dispatchEvent(new Event('menu-sync-now'));"},
           {"Settings…", "window.location.hash = '#/settings';"},
           {"Shortcuts", "window.dispatchEvent(new Event('menu-help'));"},
       }) {
    scripts.clear();
    // The toolkit knows an entry by its tag alone. Invoking the tag leads back into NativeMenu,
    // which hands the matching snippet to the script callback given to install.
    toolkit.invoke(find_entry(toolkit.menu, c.label)->tag);
    EXPECT_EQ(scripts, std::vector<std::string>{c.script}) << c.label;
  }
  toolkit.invoke(find_entry(toolkit.menu, "Open Data Folder")->tag);
  toolkit.invoke(find_entry(toolkit.menu, "Website")->tag);  // no action given: nothing
  // A tag that was not registered is ignored.
  toolkit.invoke(999);
  EXPECT_EQ(opened, 1);

  // A language change installs anew; the same keys still work.
  ASSERT_TRUE(menu.install(fallback_pack("zh"), actions, [&](const std::string& s) { scripts.push_back(s); }));
  // The count stays at 17, so a second install replaces the registered actions instead of adding
  // to them.
  EXPECT_EQ(menu.action_count(), 17u);
  scripts.clear();
  // The label is now Chinese, but the target and the key equivalent "8" are those of the English
  // entry.
  toolkit.invoke(find_entry(toolkit.menu, "存储与备份")->tag);
  EXPECT_EQ(scripts, std::vector<std::string>{"window.location.hash = '#/health';"});
  EXPECT_EQ(find_entry(toolkit.menu, "存储与备份")->key_equivalent, "8");
}

TEST(NativeMenu, WithoutAMenuBarNothingIsInstalledAndTheWarningSaysSo) {
  FakeToolkit& toolkit = new_toolkit();
  toolkit.menu_possible = false;
  NativeMenu menu(toolkit);
  std::ostringstream captured;
  log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
  const bool installed = menu.install(fallback_pack("en"), {}, [](const std::string&) {});
  // The sink is reset before the checks because it writes into a local stream, which is gone when
  // the test ends.
  log::reset_sink();
  EXPECT_FALSE(installed);
  EXPECT_NE(captured.str().find("AppKit 不可用，原生菜单未安装"), std::string::npos) << captured.str();
}

// ---- bridge ----

class BridgeTest : public ::testing::Test {
 protected:
  // The toolkit gets a loop thread of its own, so the bridge's posted work runs while the test
  // waits. The process launcher records the arguments and reports success without starting
  // anything.
  void SetUp() override {
    toolkit_ = &new_toolkit();
    toolkit_->start_loop_thread();
    bridge_ = std::make_shared<DesktopBridge>(*toolkit_, [this](const std::vector<std::string>& argv) {
      std::lock_guard lock(mu_);
      started_.push_back(argv);
      return true;
    });
  }
  void TearDown() override { toolkit_->stop_loop_thread(); }

  // The detail of the n-th bridge result (0-based), waiting for it.
  Json result(std::size_t n) {
    // Results are counted over the whole test and not per request. Reading them by position relies
    // on the bridge answering in the order of the calls.
    EXPECT_TRUE(toolkit_->wait_until([&] { return toolkit_->scripts.size() > n; }));
    auto scripts = toolkit_->scripts_copy();
    // After a timeout this returns a null value, so the test goes on to fail in its checks instead
    // of reading past the end.
    if (scripts.size() <= n) return Json();
    const std::string& s = scripts[n];
    const std::string prefix = "window.dispatchEvent(new CustomEvent('brevant-bridge-result', {detail: ";
    // With position 0, rfind can match at the very start only, so this is a prefix test.
    EXPECT_EQ(s.rfind(prefix, 0), 0u) << s;
    // The prefix has opened the object and both calls. The last four characters, "}));", close
    // them, and what lies between is the JSON detail.
    return Json::parse(s.substr(prefix.size(), s.size() - prefix.size() - 4));
  }

  // The click is cleared after its script has been evaluated, which may be slightly later than the
  // script shows up in the list. Hence this polls for up to 200 times 10 ms, about two seconds.
  bool eventually_empty() {
    for (int i = 0; i < 200; ++i) {
      if (!bridge_->pending_notification()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  FakeToolkit* toolkit_ = nullptr;
  std::shared_ptr<DesktopBridge> bridge_;
  // Guards started_, which the bridge's launcher may fill on another thread than the test's.
  std::mutex mu_;
  std::vector<std::vector<std::string>> started_;
  brevant::test::TempDir dir_;
};

TEST_F(BridgeTest, PickDirectoryAnswersThroughTheResultEvent) {
  toolkit_->folder_answer = dir_ / "选好的";
  brevant::test::write_file(dir_ / "a-file", "x");
  // Positional arguments, as a script message may carry them.
  toolkit_->script_message = nullptr;
  bridge_->dispatch("pick_directory", Json::array({"r1", (dir_ / "a-file").string()}));
  Json picked = result(0);
  EXPECT_EQ(picked["requestId"], "r1");
  EXPECT_EQ(picked["event"], "picked");
  // The answer is the folder chosen in the panel and not the start directory that was asked for.
  EXPECT_EQ(picked["directory"], (dir_ / "选好的").string());
  // Non-ASCII goes into the script as escapes only.
  const std::string script = toolkit_->scripts_copy()[0];
  // The bytes are read as unsigned char. A plain char may be signed, and a UTF-8 byte would then
  // be negative and pass the comparison.
  for (unsigned char c : script) EXPECT_LT(c, 0x80);
  // A start that is a file: the panel opens at its default place.
  ASSERT_EQ(toolkit_->folder_starts.size(), 1u);
  EXPECT_FALSE(toolkit_->folder_starts[0].has_value());

  // An empty answer stands for a cancelled panel. The page still gets its result, with a null
  // directory, so its request does not stay open.
  toolkit_->folder_answer.reset();
  // The same request with named members: the id goes in as request_id and comes back as requestId.
  bridge_->dispatch("pick_directory", Json{{"request_id", "r2"}, {"start_directory", dir_.path().string()}});
  Json cancelled = result(1);
  EXPECT_TRUE(cancelled["directory"].is_null());
  EXPECT_EQ(toolkit_->folder_starts[1], std::optional<std::filesystem::path>(dir_.path()));
}

TEST_F(BridgeTest, SaveAttachmentsRefusesAMissingFolderAndForeignUrls) {
  // The folder is checked before the address: both are unusable here, and the error kind names the
  // folder.
  bridge_->save_attachments("s1", (dir_ / "missing").string(),
                            Json::array({{{"id", 1}, {"url", "http://127.0.0.1:1/x"}, {"filename", "a"}}}));
  EXPECT_EQ(result(0)["kind"], "directoryMissing");
  bridge_->save_attachments("s2", dir_.path().string(),
                            Json::array({{{"id", 1}, {"url", "https://example.com/x"}, {"filename", "a"}}, "junk"}));
  Json bad = result(1);
  EXPECT_EQ(bad["event"], "error");
  EXPECT_EQ(bad["kind"], "badRequest");
  // A refused request leaves nothing behind, not even a partial file.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(BridgeTest, RevealShowsAnythingButAPlainFolderWithoutOpeningIt) {
  brevant::test::write_file(dir_ / "notes.txt", "x");
  // A macOS application bundle is a folder on disk, but opening it would start the application.
  std::filesystem::create_directories(dir_ / "Tool.app" / "Contents");
  std::filesystem::create_directories(dir_ / "plain");
  bridge_->reveal_path("p1", (dir_ / "notes.txt").string());
  bridge_->reveal_directory("p2", (dir_ / "Tool.app").string());
  bridge_->reveal_directory("p3", (dir_ / "plain").string());
  bridge_->reveal_path("p4", (dir_ / "nothing-here").string());
  bridge_->reveal_directory("p5", (dir_ / "notes.txt").string());  // not a folder
  EXPECT_EQ(result(0)["ok"], true);
  EXPECT_EQ(result(1)["ok"], true);
  EXPECT_EQ(result(2)["ok"], true);
  EXPECT_EQ(result(3)["ok"], false);
  EXPECT_EQ(result(4)["ok"], false);
  // The lock is taken after the last result has arrived. The launcher needs the same mutex, so
  // waiting for a result while holding it could block the bridge.
  std::lock_guard lock(mu_);
  // Five requests lead to three processes: the missing path and the file passed as a folder are
  // refused before anything is launched.
  ASSERT_EQ(started_.size(), 3u);
  // Neither the file nor the bundle is ever the argument: their folder is.
  EXPECT_EQ(started_[0].back(), dir_.path().string());
  EXPECT_EQ(started_[1].back(), dir_.path().string());
  EXPECT_EQ(started_[2].back(), (dir_ / "plain").string());
}

// Paths come from the page: relative ones reach the file manager absolute,
// so none can pose as one of its options, and a dangling link is no path.
TEST_F(BridgeTest, RevealPassesAbsolutePathsOnlyAndSkipsDanglingLinks) {
  // The names start with a dash, so passed on as they are they would look like command line
  // options.
  std::filesystem::create_directories(dir_ / "-x");
  brevant::test::write_file(dir_ / "-f", "x");
  std::filesystem::create_symlink(dir_ / "gone", dir_ / "dangling");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  bridge_->reveal_directory("q1", "-x");
  bridge_->reveal_path("q2", "-f");
  bridge_->reveal_path("q3", (dir_ / "dangling").string());
  // An empty path is refused and not taken for the current folder.
  bridge_->reveal_directory("q4", "");
  // The working directory is changed back before the results are awaited, so the relative paths
  // have to be resolved by the time the calls return.
  std::filesystem::current_path(before);
  EXPECT_EQ(result(0)["ok"], true);
  EXPECT_EQ(result(1)["ok"], true);
  EXPECT_EQ(result(2)["ok"], false);
  EXPECT_EQ(result(3)["ok"], false);
  std::lock_guard lock(mu_);
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_EQ(started_[0].back(), (dir_ / "-x").string());
  // A file is shown through its folder, so "-f" itself does not appear as the argument.
  EXPECT_EQ(started_[1].back(), dir_.path().string());
}

TEST_F(BridgeTest, NotificationClickBeforeLoadWaitsAndTheNewestWins) {
  // No page has loaded yet, so the bridge keeps the click in a single slot: message 7 replaces
  // message 5, and the account is trimmed and put in lower case.
  bridge_->open_mail_from_notification(5, "Alice@Example.com");
  bridge_->open_mail_from_notification(7, " Bob@Example.COM ");
  // Gives a delivery that came too early the time to show up before the list is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(toolkit_->scripts_copy().empty());
  ASSERT_TRUE(bridge_->pending_notification().has_value());
  EXPECT_EQ(bridge_->pending_notification()->account, "bob@example.com");

  // The load is reported from the loop thread, where posted work runs, and not from the test's
  // thread.
  ASSERT_TRUE(toolkit_->post([&] { bridge_->page_loaded(); }));
  ASSERT_TRUE(toolkit_->wait_until([&] { return toolkit_->scripts.size() == 1; }));
  // The order matters to the page: first the account is selected, then the hash changes, then the
  // event announces the link. The account is JSON in the event but percent-encoded in the hash, so
  // @ becomes %40 there.
  EXPECT_EQ(toolkit_->scripts_copy()[0],
            "window.dispatchEvent(new CustomEvent('archive-account-selected', {detail: "
            "{\"account\":\"bob@example.com\"}}));\n"
            "window.location.hash = '#/archive?id=7&acct=bob%40example.com';\n"
            "window.dispatchEvent(new Event('archive-deep-linked'));");
  EXPECT_TRUE(eventually_empty());

  // No account: null in the event, empty in the hash.
  bridge_->open_mail_from_notification(9, std::nullopt);
  // The page is loaded by now, so this click goes out at once without a further page_loaded.
  ASSERT_TRUE(toolkit_->wait_until([&] { return toolkit_->scripts.size() == 2; }));
  const std::string second = toolkit_->scripts_copy()[1];
  EXPECT_NE(second.find("{\"account\":null}"), std::string::npos);
  EXPECT_NE(second.find("#/archive?id=9&acct='"), std::string::npos);
}

TEST_F(BridgeTest, FailedDeliveryKeepsTheClickForTheNextLoad) {
  // The fake still records the script but reports that its evaluation failed.
  toolkit_->evaluations_succeed = false;
  ASSERT_TRUE(toolkit_->post([&] { bridge_->page_loaded(); }));
  bridge_->open_mail_from_notification(3, "a@b.c");
  ASSERT_TRUE(toolkit_->wait_until([&] { return toolkit_->scripts.size() == 1; }));
  // The failure is reported after the script was recorded. The pause lets that report arrive, so
  // that a click dropped because of it would be noticed.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(bridge_->pending_notification().has_value());
  toolkit_->evaluations_succeed = true;
  ASSERT_TRUE(toolkit_->post([&] { bridge_->page_loaded(); }));
  // The second load sends the kept click again, and this time the success clears it.
  ASSERT_TRUE(toolkit_->wait_until([&] { return toolkit_->scripts.size() == 2; }));
  EXPECT_TRUE(eventually_empty());
}

TEST_F(BridgeTest, MenuLabelsWithoutDependenciesAreIgnored) {
  std::atomic<int> rebuilt = 0;
  bridge_->set_menu_rebuilder([&](const MergedLabels&) { ++rebuilt; });
  // Without dependencies this call is dropped and not kept for later: the final count is 1, which
  // is the call after they were set.
  bridge_->apply_menu_labels("en", Json::object());
  bridge_->set_menu_dependencies(MenuDependencies{"/a", "/b", "http://127.0.0.1:1"});
  bridge_->apply_menu_labels("en", Json{{"menu.file", "F"}});
  // The loop runs its work in order: once this has run, so has every
  // rebuild posted before it, however long the loop waited for a core.
  std::promise<void> flushed;
  ASSERT_TRUE(toolkit_->post([&] { flushed.set_value(); }));
  // The limit makes a loop that is stuck fail the test instead of hanging it.
  ASSERT_EQ(flushed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(rebuilt.load(), 1);
}

// ---- shell ----

struct Recorder {
  // Needed because helper threads add events while run_shell adds its own from the test's thread.
  std::mutex mu;
  std::vector<std::string> events;
  void add(const std::string& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mu);
    return events;
  }
};

// Stands in for the local service without opening a port. It records the two stop calls by name,
// so the tests can compare their order.
class FakeBackend final : public LocalBackend {
 public:
  FakeBackend(std::shared_ptr<Recorder> r, ServerDecision d, int bound)
      : recorder_(std::move(r)), decision_(d), bound_(bound ? bound : d.port) {}
  ServerDecision decision() const override { return decision_; }
  int port() const override { return bound_; }
  std::string base_url() const override { return "http://127.0.0.1:" + std::to_string(bound_); }
  std::string ui_url(bool app_frame) const override {
    // The marker in the query lets the tests search the log for it and so prove that the start
    // address is not logged in full.
    return base_url() + "/app/?bootstrap=SECRET-TOKEN" + (app_frame ? "&frame=app" : "");
  }
  void stop_scheduler() override { recorder_->add("scheduler"); }
  void stop_server() override { recorder_->add("server"); }

 private:
  std::shared_ptr<Recorder> recorder_;
  ServerDecision decision_;
  int bound_;
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell's log file goes below HOME, so each test reads its own log in its own directory.
    vars_.set("HOME", dir_.path().string());
    vars_.unset("BREVANT_ENV_FILE");
    auto settings = std::make_shared<config::Settings>();
    settings->archive.data_root = (dir_ / "archive").string();
    settings->api.port = 18765;
    env_.settings = [settings] { return std::shared_ptr<const config::Settings>(settings); };
    env_.start_process = [](const std::vector<std::string>&) { return true; };
    env_.notifications = std::make_shared<Unavailable>();
    // Long enough to stay out of the way of tests that are not about time-outs. Those that are
    // shorten it to 100 ms.
    env_.watchdog_timeout = 10s;
    env_.retry_pause = 50ms;
    env_.probe_service = [this](int port) {
      probed_port_ = port;
      ++probes_;
      // With silent_probes_ at 2, the first two probes give 1 > 2 and 2 > 2, both false, and the
      // third gives 3 > 2. With the default of 0 the first probe already succeeds.
      return probes_ > silent_probes_;
    };
    env_.start_local = [this](int preferred, std::function<void()>, const std::filesystem::path&) {
      // Notes the port the shell asked for. It stays 0 when no local service is started, which the
      // remote tests rely on. The decision is read at the time of the call, so a test may change
      // it between two runs.
      preferred_ = preferred;
      return std::make_unique<FakeBackend>(recorder_, decision_, bound_port_);
    };
    toolkit_ = &new_toolkit();
    env_.toolkit = toolkit_;
  }
  // run_shell points the log at a file below dir_, so the sink is dropped before the directory
  // goes.
  void TearDown() override { log::reset_sink(); }

  // Native notifications are not usable here.
  struct Unavailable final : notifiers::NativeNotificationBridge {
    bool available() override { return false; }
    std::optional<std::string> authorization_status(std::chrono::milliseconds) override { return std::nullopt; }
    void request_authorization_async() override {}
    void install_delegate() override {}
    void set_click_handler(notifiers::ClickHandler) override {}
    bool post(const notifiers::NativePost&) override { return false; }
    bool remove_delivered(const std::vector<std::string>&, std::chrono::milliseconds, bool) override { return false; }
  };

  // The first navigation fails with `error`; the window closes once the
  // failure page is shown.
  void fail_once(const std::string& url, const std::string& error) {
    toolkit_->auto_load = false;
    // The address and the error are captured by value, because the scenario runs later, inside
    // run_shell, when this function has returned.
    toolkit_->scenario = [url, error](FakeToolkit& t) {
      t.page_failed(url, error);
      // The waiting is done on a helper thread, since blocking the loop would hold up the very
      // page that is awaited. Closing the windows is posted back to the loop. The other scenarios
      // follow the same pattern.
      std::thread([&t] {
        t.wait_until([&] { return !t.pages.empty(); });
        t.post([&t] { t.destroy_windows(); });
      }).detach();
    };
  }

  std::string log_text() {
    // Lines may still be buffered, so they are flushed before the file is read.
    log::flush();
    return brevant::test::read_file(dir_ / ".brevant" / "logs" / "desktop.log");
  }

  brevant::test::TempDir dir_;
  env::ScopedOverride vars_;
  ShellEnvironment env_;
  FakeToolkit* toolkit_ = nullptr;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  ServerDecision decision_{ServerDecision::Mode::embedded, 18765, false};
  int bound_port_ = 0;  // 0: the decision's
  int preferred_ = 0;
  // The service answers from the probe after these.
  std::atomic<int> silent_probes_{0}, probes_{0}, probed_port_{0};
};

TEST_F(ShellTest, WindowCloseRunsTheCleanupInOrderAfterTheLoop) {
  toolkit_->scenario = [this](FakeToolkit& t) {
    // Close once the start hook has installed the menu.
    std::thread([this, &t] {
      t.wait_until([&] { return t.menu_installs > 0; });
      recorder_->add("window closed");
      t.post([&t] { t.destroy_windows(); });
    }).detach();
  };
  // run_shell returns after the loop has ended and the cleanup is done, so the checks below need
  // no waiting.
  ShellOutcome outcome = run_shell({}, env_);
  // An empty status means a normal end, whereas a refusal gives 1.
  EXPECT_FALSE(outcome.exit_status.has_value());
  // The scheduler stops before the server, and both stop after the window has closed.
  EXPECT_EQ(recorder_->copy(), (std::vector<std::string>{"window closed", "scheduler", "server"}));
  EXPECT_EQ(preferred_, 18765);
  EXPECT_TRUE(toolkit_->window.frameless);
  EXPECT_EQ(toolkit_->window.script_handler, "brevant");
  // The frame parameter goes with the frameless window, and the bootstrap value comes from the
  // backend's ui_url.
  EXPECT_EQ(toolkit_->window.url, "http://127.0.0.1:18765/app/?bootstrap=SECRET-TOKEN&frame=app");
  EXPECT_EQ(toolkit_->window.width, 1280);
  EXPECT_EQ(toolkit_->window.min_height, 640);
  EXPECT_TRUE(toolkit_->downloads);
  EXPECT_EQ(toolkit_->menu.size(), 7u);

  const auto logs = dir_ / ".brevant" / "logs";
  // The log is kept from other users of the machine: the folder is open to its owner alone, and so
  // is the file.
  EXPECT_EQ(brevant::test::mode_of(logs), 0700u);
  EXPECT_EQ(brevant::test::mode_of(logs / "desktop.log"), 0600u);
  const std::string text = log_text();
  EXPECT_NE(text.find("内嵌服务已启动: http://127.0.0.1:18765"), std::string::npos);
  EXPECT_NE(text.find("桌面应用退出"), std::string::npos);
  EXPECT_EQ(text.find("SECRET-TOKEN"), std::string::npos);
}

TEST_F(ShellTest, QuitRequestClosesTheWindowAndSavesItsFrame) {
  toolkit_->scenario = [](FakeToolkit& t) {
    std::thread([&t] {
      // The shell registers its quit handler while it starts, so the scenario waits for the
      // handler before calling it, on the loop.
      t.wait_until([&] { return static_cast<bool>(t.quit_request); });
      t.post([&t] { t.quit_request(); });
    }).detach();
  };
  ShellOutcome outcome = run_shell({}, env_);
  EXPECT_FALSE(outcome.exit_status.has_value());
  EXPECT_EQ(recorder_->copy(), (std::vector<std::string>{"scheduler", "server"}));
  // The frame is saved on this path as well, under the window's name, so that its position is not
  // lost when the user quits.
  EXPECT_EQ(toolkit_->saved_frames, std::vector<std::string>{"BrevantMainWindow"});
  EXPECT_NE(log_text().find("收到退出请求，改走优雅退出路径"), std::string::npos);
}

TEST_F(ShellTest, FailuresBeforeTheLoopStillStopSchedulerThenServer) {
  // The backend is already running when the toolkit turns out to be unusable, so this early return
  // has to stop it too.
  toolkit_->loadable = false;
  ShellOutcome missing = run_shell({}, env_);
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(toolkit_->alerts, std::vector<std::string>{"brevant: 桌面窗口依赖未安装：请安装桌面窗口组件后重试。"});
  EXPECT_EQ(recorder_->copy(), (std::vector<std::string>{"scheduler", "server"}));

  FakeToolkit& second = new_toolkit();
  second.window_possible = false;
  env_.toolkit = &second;
  // The first run has returned, so the list can be cleared directly and the second run is judged
  // on its own events.
  recorder_->events.clear();
  try {
    // Here the failure leaves run_shell as an exception, and the cleanup still has to run while it
    // passes through.
    run_shell({}, env_);
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "未能创建桌面窗口");
  }
  EXPECT_EQ(recorder_->copy(), (std::vector<std::string>{"scheduler", "server"}));
}

TEST_F(ShellTest, ClientModeOpensTheRunningServiceOrRefusesATokenService) {
  decision_ = {ServerDecision::Mode::client, 18766, false};
  toolkit_->scenario = [](FakeToolkit& t) { t.post([&t] { t.destroy_windows(); }); };
  ShellOptions options;
  // The port in the options takes precedence over 18765 from the settings, as preferred_ shows.
  options.port = 18766;
  EXPECT_FALSE(run_shell(options, env_).exit_status.has_value());
  EXPECT_EQ(preferred_, 18766);
  // In client mode the address has no bootstrap value: the service belongs to another process, and
  // the shell builds the plain address itself.
  EXPECT_EQ(toolkit_->window.url, "http://127.0.0.1:18766/app/?frame=app");
  EXPECT_NE(log_text().find("客户端模式：连接既有服务 http://127.0.0.1:18766"), std::string::npos);

  decision_.remote_requires_token = true;
  FakeToolkit& second = new_toolkit();
  env_.toolkit = &second;
  EXPECT_EQ(run_shell(options, env_).exit_status, 1);
  ASSERT_EQ(second.alerts.size(), 1u);
  EXPECT_NE(second.alerts[0].find("该服务启用了 API 访问令牌"), std::string::npos);
  // The refusal comes before a page is loaded, so the user sees the alert and no window that
  // cannot sign in.
  EXPECT_TRUE(second.loads.empty());
}

// Configured on a port the web engine blocks, the shell serves elsewhere,
// opens the window there and says why.
TEST_F(ShellTest, APortTheEngineBlocksIsNeverTheWindowsAndIsNamed) {
  decision_ = {ServerDecision::Mode::embedded, 10081, false};
  decision_.preferred_blocked = true;
  toolkit_->scenario = [](FakeToolkit& t) { t.post([&t] { t.destroy_windows(); }); };
  ShellOptions options;
  options.port = 10080;
  EXPECT_FALSE(run_shell(options, env_).exit_status.has_value());
  // The shell passes the blocked port on unchanged. Choosing 10081 is the backend's part, and the
  // log line has to name both ports.
  EXPECT_EQ(preferred_, 10080);
  EXPECT_TRUE(toolkit_->window.url.starts_with("http://127.0.0.1:10081/app/")) << toolkit_->window.url;
  EXPECT_NE(log_text().find("首选端口 10080 是浏览器引擎按 WHATWG Fetch 标准禁止连接的端口，内嵌服务改用 10081"),
            std::string::npos)
      << log_text();
}

TEST_F(ShellTest, WithoutAToolkitItEndsWithStatusOneAndWritesNoLog) {
  env_.toolkit = nullptr;
  std::ostringstream err;
  // There is no toolkit to show an alert, so the message goes to this stream instead.
  env_.error_stream = &err;
  EXPECT_EQ(run_shell({}, env_).exit_status, 1);
  EXPECT_EQ(err.str(), "桌面应用当前仅支持 macOS。\n");
  // The run ends before logging is set up, so not even the folder is created.
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".brevant" / "logs"));
  EXPECT_TRUE(recorder_->copy().empty());
}

// A navigation that neither loads nor fails gets the failure page when its
// time is up; the failure page asks the service, with pauses, and loads the
// interface once it answers, as often as it takes.
TEST_F(ShellTest, AHangingLoadGetsTheFailurePageWhichRetriesOnceTheServiceAnswers) {
  env_.watchdog_timeout = 100ms;
  // Load one hangs and gets a failure page. Probes one and two stay silent and the third answers,
  // so load two starts. It hangs as well, and the fourth probe answers after the second failure
  // page, which brings load three.
  silent_probes_ = 2;
  toolkit_->auto_load = false;
  toolkit_->scenario = [](FakeToolkit& t) {
    std::thread([&t] {
      // Two hanging loads after the first, each after a failure page.
      t.wait_until([&] { return t.loads.size() >= 3; });
      t.post([&t] {
        t.page_loaded();
        t.destroy_windows();
      });
    }).detach();
  };
  run_shell({}, env_);
  // At least three, not exactly three: the third load may run into its own time-out before the
  // posted page_loaded gets its turn.
  ASSERT_GE(toolkit_->loads.size(), 3u);
  EXPECT_EQ(toolkit_->loads[0], toolkit_->loads[1]);
  EXPECT_EQ(toolkit_->loads[0], toolkit_->loads[2]);
  ASSERT_GE(toolkit_->pages.size(), 2u);
  // The page states the configured time in seconds, so 100 ms reads as 0.1.
  EXPECT_NE(toolkit_->pages[0].find("0.1 秒内页面既没有加载完成也没有失败：服务没有回应"), std::string::npos)
      << toolkit_->pages[0];
  EXPECT_NE(toolkit_->pages[0].find("稍后会自动重试"), std::string::npos);
  EXPECT_GE(probes_.load(), 4);  // two silent, then one answer per failure page
  EXPECT_EQ(probed_port_.load(), 18765);
  const std::string text = log_text();
  EXPECT_NE(text.find("界面加载失败（http://127.0.0.1:18765/app/）: 0.1 秒内"), std::string::npos) << text;
  EXPECT_NE(text.find("本机服务已响应，重新载入界面"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET-TOKEN"), std::string::npos);
}

// A navigation that became a download, or was replaced, leaves the page
// that was shown: no time-out, no failure page.
TEST_F(ShellTest, AnAbandonedNavigationKeepsThePageShown) {
  env_.watchdog_timeout = 100ms;
  toolkit_->scenario = [](FakeToolkit& t) {
    t.page_started("http://127.0.0.1:18765/api/v2/messages/7/attachments/0");
    t.page_abandoned("http://127.0.0.1:18765/api/v2/messages/7/attachments/0");
    std::thread([&t] {
      // Four times the time-out, so a timer that the abandoned navigation left running would have
      // put up its page by now.
      std::this_thread::sleep_for(400ms);
      t.post([&t] {
        // The streamed front() is evaluated only when the check fails, which means that there is a
        // page to show.
        EXPECT_TRUE(t.pages.empty()) << t.pages.front();
        // One that neither ends nor is abandoned is timed.
        t.page_started("http://127.0.0.1:18765/app/#/archive");
      });
      t.wait_until([&] { return !t.pages.empty(); });
      t.post([&t] { t.destroy_windows(); });
    }).detach();
  };
  run_shell({}, env_);
  // Exactly one page, and it names the second navigation, so the timer was armed anew after the
  // abandoned one.
  ASSERT_EQ(toolkit_->pages.size(), 1u);
  EXPECT_NE(toolkit_->pages[0].find("<code>http://127.0.0.1:18765/app/#/archive</code>"), std::string::npos)
      << toolkit_->pages[0];
}

// Remote mode: a server that accepts and never answers gets the failure
// page at its time-out, which promises no retry of its own and makes none.
TEST_F(ShellTest, ARemoteServerThatNeverAnswersGetsTheFailurePage) {
  env_.remote_load_timeout = 100ms;
  toolkit_->auto_load = false;
  toolkit_->scenario = [](FakeToolkit& t) {
    std::thread([&t] {
      t.wait_until([&] { return !t.pages.empty(); });
      // The window stays open for three more time-out periods, so that a retry or a probe would
      // show in the counts below.
      std::this_thread::sleep_for(300ms);
      t.post([&t] { t.destroy_windows(); });
    }).detach();
  };
  ShellOptions options;
  options.remote_url = "https://mail.example.org";
  EXPECT_FALSE(run_shell(options, env_).exit_status.has_value());
  ASSERT_EQ(toolkit_->pages.size(), 1u);
  EXPECT_NE(toolkit_->pages[0].find("0.1 秒内页面既没有加载完成也没有失败"), std::string::npos) << toolkit_->pages[0];
  EXPECT_NE(toolkit_->pages[0].find("请确认服务器在线"), std::string::npos);
  EXPECT_EQ(toolkit_->loads.size(), 1u);
  // The probe looks for a local service, so remote mode has no use for it.
  EXPECT_EQ(probes_.load(), 0);
}

// A port the web engine refuses: the failure page says so, whatever the
// engine reported.
TEST_F(ShellTest, AFailureOnAPortTheEngineBlocksNamesThePort) {
  fail_once("http://127.0.0.1:10080/app/", "浏览器引擎拒绝打开这个地址，页面未加载");
  ShellOptions options;
  // Plain http is accepted here without a further option because the host is loopback.
  options.remote_url = "http://127.0.0.1:10080";
  run_shell(options, env_);
  ASSERT_EQ(toolkit_->pages.size(), 1u);
  EXPECT_NE(toolkit_->pages[0].find("端口 10080 是浏览器引擎按 WHATWG Fetch 标准禁止连接的端口"), std::string::npos)
      << toolkit_->pages[0];
  EXPECT_NE(log_text().find("端口 10080"), std::string::npos);
}

// What keeps the toolkit from running (no display) is what the user is
// told, once in the log.
TEST_F(ShellTest, WhatKeepsTheWindowFromOpeningIsSaidAndLoggedOnce) {
  const std::string problem = "没有可用的图形显示：DISPLAY 和 WAYLAND_DISPLAY 都未设置，桌面窗口无法打开。";
  toolkit_->loadable = false;
  toolkit_->problem = problem;
  // The alert cannot be shown, so the text is also given a stream to go to. The log must still
  // hold it once.
  toolkit_->alerts_shown = false;
  std::ostringstream err;
  env_.error_stream = &err;
  EXPECT_EQ(run_shell({}, env_).exit_status, 1);
  EXPECT_EQ(toolkit_->alerts, std::vector<std::string>{"brevant: " + problem});
  const std::string text = log_text();
  // The second search starts one character after the first hit and so finds a repetition anywhere
  // behind it.
  const auto first = text.find(problem);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(problem, first + 1), std::string::npos) << text;
  // The specific problem replaces the general text about a missing component and does not stand
  // beside it.
  EXPECT_EQ(text.find("依赖未安装"), std::string::npos) << text;
}

// A window that keeps its frame (GTK) is not told it is frameless, in
// either local mode.
TEST_F(ShellTest, ThePageIsToldTheFrameTheWindowReallyHas) {
  struct Case {
    ServerDecision::Mode mode;
    bool frameless;
    std::string url;
  };
  const std::vector<Case> cases{
      {ServerDecision::Mode::embedded, true, "http://127.0.0.1:18765/app/?bootstrap=SECRET-TOKEN&frame=app"},
      {ServerDecision::Mode::embedded, false, "http://127.0.0.1:18765/app/?bootstrap=SECRET-TOKEN"},
      {ServerDecision::Mode::client, true, "http://127.0.0.1:18765/app/?frame=app"},
      {ServerDecision::Mode::client, false, "http://127.0.0.1:18765/app/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    decision_.mode = c.mode;
    // Each round needs a fresh toolkit, since a toolkit keeps what its run recorded.
    FakeToolkit& t = new_toolkit();
    t.frameless_possible = c.frameless;
    t.scenario = [](FakeToolkit& tk) { tk.post([&tk] { tk.destroy_windows(); }); };
    env_.toolkit = &t;
    run_shell({}, env_);
    EXPECT_EQ(t.window.url, c.url);
    EXPECT_EQ(t.window.frameless, c.frameless);
  }
}

// The warning about the preferred port names the port bound in the end,
// also when a retry after the scan moved it again.
TEST_F(ShellTest, ThePortWarningNamesThePortBound) {
  struct Case {
    int decided, bound;
    const char* warning;  // nullptr: none
    std::string holder = "";
  };
  const Case cases[] = {
      {18765, 18765, nullptr},
      {18765, 18767, "首选端口 18765 不可用（被非 brevant 进程占用或实例身份不符），内嵌服务改用 18767"},
      {18766, 18766, "首选端口 18765 不可用（被非 brevant 进程占用或实例身份不符），内嵌服务改用 18766"},
      {18766, 18768, "首选端口 18765 不可用（被非 brevant 进程占用或实例身份不符），内嵌服务改用 18768"},
      {18766, 18766, "内嵌服务改用 18766；占用者: PID 42 python3（python3 -m http.server）", "PID 42 python3（python3 -m http.server）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    // The log lies in the same directory for all rounds, so it is removed to keep a warning of the
    // previous round from counting here.
    std::filesystem::remove(dir_ / ".brevant" / "logs" / "desktop.log");
    decision_.port = c.decided;
    decision_.holder = c.holder;
    bound_port_ = c.bound;
    FakeToolkit& t = new_toolkit();
    t.scenario = [](FakeToolkit& tk) { tk.post([&tk] { tk.destroy_windows(); }); };
    env_.toolkit = &t;
    run_shell({}, env_);
    const std::string text = log_text();
    if (c.warning) {
      EXPECT_NE(text.find(c.warning), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("首选端口"), std::string::npos) << text;
    }
    EXPECT_TRUE(t.window.url.starts_with("http://127.0.0.1:" + std::to_string(c.bound) + "/app/")) << t.window.url;
  }
}

// A failed first navigation is no load: the window shows what failed with a
// retry, reloads once the service answers, and a notification click waiting for
// the page is delivered into the page that loads next, not the error page.
TEST_F(ShellTest, AFailedFirstLoadShowsTheFailureAndKeepsTheClickForTheNextLoad) {
  toolkit_->auto_load = false;
  std::shared_ptr<DesktopBridge> bridge;
  // The shell creates the bridge inside run_shell and hands it out through this hook. The scenario
  // captures the variable by reference because it is still empty at this point.
  env_.on_bridge = [&bridge](const std::shared_ptr<DesktopBridge>& b) { bridge = b; };
  toolkit_->scenario = [&bridge](FakeToolkit& t) {
    // The click arrives before a page has loaded, so it has to wait through the failure.
    bridge->open_mail_from_notification(7, "a@b.c");
    t.page_failed("http://127.0.0.1:18765/app/?bootstrap=SECRET-TOKEN&frame=app", "Could not connect: Connection refused");
    std::thread([&t, &bridge] {
      t.wait_until([&] { return !t.pages.empty() && t.loads.size() >= 2; });  // the error page, then the reload
      // A little time for a wrong delivery to the error page, which would have cleared the waiting
      // click.
      std::this_thread::sleep_for(50ms);
      t.post([&t, &bridge] {
        EXPECT_TRUE(bridge->pending_notification().has_value()) << "delivered into the error page";
        t.page_loaded();
      });
      // The window may close only after the click has reached the page, or the final check would
      // find it still waiting.
      t.wait_until([&] {
        for (const auto& s : t.scripts)
          if (s.find("#/archive?id=7") != std::string::npos) return true;
        return false;
      });
      t.post([&t] { t.destroy_windows(); });
    }).detach();
  };
  run_shell({}, env_);
  ASSERT_EQ(toolkit_->pages.size(), 1u);
  const std::string& page = toolkit_->pages[0];
  EXPECT_NE(page.find("无法打开 brevant 界面"), std::string::npos) << page;
  EXPECT_NE(page.find("Could not connect: Connection refused"), std::string::npos);
  // The visible address leaves out the query and with it the bootstrap value. The retry link below
  // keeps the whole address, since it has to work, with & written as &amp; inside the attribute.
  EXPECT_NE(page.find("<code>http://127.0.0.1:18765/app/</code>"), std::string::npos) << page;
  EXPECT_NE(page.find("<a id=\"retry\" href=\"http://127.0.0.1:18765/app/?bootstrap=SECRET-TOKEN&amp;frame=app\">"),
            std::string::npos)
      << page;
  EXPECT_FALSE(bridge->pending_notification().has_value());
  EXPECT_EQ(log_text().find("SECRET-TOKEN"), std::string::npos);
}

// Remote mode: an unreachable server leaves no blank window but says what
// failed, with a retry of the remote page; its text is escaped.
TEST_F(ShellTest, AnUnreachableRemoteServerShowsTheFailureWithARetry) {
  // Whatever address failed, the retry goes to the window's own page.
  fail_once("https://mail.example.org/app/elsewhere?x=1", "Cannot resolve <host> & \"more\"");
  ShellOptions options;
  options.remote_url = "https://mail.example.org";
  EXPECT_FALSE(run_shell(options, env_).exit_status.has_value());
  ASSERT_EQ(toolkit_->pages.size(), 1u);
  const std::string& page = toolkit_->pages[0];
  // The error text comes from outside the shell and goes into HTML, so its markup characters have
  // to arrive as entities.
  EXPECT_NE(page.find("Cannot resolve &lt;host&gt; &amp; &quot;more&quot;"), std::string::npos) << page;
  // The page shows the address that failed, without its query, while the link goes to the window's
  // start page.
  EXPECT_NE(page.find("<code>https://mail.example.org/app/elsewhere</code>"), std::string::npos) << page;
  EXPECT_NE(page.find("<a id=\"retry\" href=\"https://mail.example.org/app/\">重试</a>"), std::string::npos) << page;
  EXPECT_NE(page.find("请确认服务器在线"), std::string::npos);
  EXPECT_TRUE(toolkit_->scripts_copy().empty());  // no session script into the error page
}

TEST_F(ShellTest, LogLinesAndRotationAtFiveMiBWithTwoCopies) {
  const std::filesystem::path file = configure_logging();
  EXPECT_EQ(file, dir_ / ".brevant" / "logs" / "desktop.log");
  log::get("brevant.desktop")->info("第一行");
  log::flush();
  // "YYYY-MM-DD HH:MM:SS,mmm level logger message"
  const std::string first = brevant::test::read_file(file);
  // The time stamp takes 23 characters: 10 for the date, a space, 8 for the time, a comma and 3
  // for the milliseconds. The text from index 23 on therefore starts with the space before the
  // level.
  ASSERT_GE(first.size(), 24u);
  EXPECT_EQ(first[4], '-');
  EXPECT_EQ(first[10], ' ');
  EXPECT_EQ(first[19], ',');
  EXPECT_EQ(first.substr(23), " info brevant.desktop 第一行\n");

  const std::string filler(1024, 'x');
  // 11 * 1024 lines of a little over 1 KiB make more than 11 MiB, enough to fill two files of 5
  // MiB and begin a third.
  for (int i = 0; i < 11 * 1024; ++i) log::get("api")->info(filler);
  log::flush();
  const auto logs = file.parent_path();
  EXPECT_TRUE(std::filesystem::exists(logs / "desktop.log.1"));
  EXPECT_TRUE(std::filesystem::exists(logs / "desktop.log.2"));
  EXPECT_FALSE(std::filesystem::exists(logs / "desktop.log.3"));
  for (const char* name : {"desktop.log", "desktop.log.1", "desktop.log.2"}) {
    EXPECT_LE(std::filesystem::file_size(logs / name), LOG_MAX_BYTES) << name;
    EXPECT_EQ(brevant::test::mode_of(logs / name), 0600u) << name;  // also the files made by rotation
  }
}

TEST_F(ShellTest, RemoteModeOpensTheRemotePageWithoutBridgeServiceOrMenu) {
  toolkit_->scenario = [](FakeToolkit& t) {
    std::thread([&t] {
      // The first script is the session script, which runs after the page has loaded.
      t.wait_until([&] { return !t.scripts.empty(); });
      std::this_thread::sleep_for(100ms);  // the start hook's posts have run
      t.post([&t] { t.destroy_windows(); });
    }).detach();
  };
  ShellOptions options;
  options.remote_url = "https://mail.example.org/";
  options.remote_token = "  tok-123  ";
  EXPECT_FALSE(run_shell(options, env_).exit_status.has_value());
  EXPECT_EQ(toolkit_->window.url, "https://mail.example.org/app/");
  // With no handler name the remote page has no channel to the desktop bridge.
  EXPECT_TRUE(toolkit_->window.script_handler.empty());
  EXPECT_FALSE(toolkit_->window.frameless);
  EXPECT_EQ(preferred_, 0);  // no local service, no scheduler
  EXPECT_TRUE(recorder_->copy().empty());
  EXPECT_EQ(toolkit_->menu_installs, 0);
  const auto scripts = toolkit_->scripts_copy();
  ASSERT_EQ(scripts.size(), 1u);  // the session script after the load
  // The quotes are part of the search, so it also proves that the spaces around the token were
  // trimmed.
  EXPECT_NE(scripts[0].find("\"tok-123\""), std::string::npos);
  EXPECT_NE(scripts[0].find("https://mail.example.org"), std::string::npos);
  EXPECT_NE(log_text().find("桌面应用退出（远程模式）"), std::string::npos);
}

// Native notifications that are usable: the shell registers its click
// handler, installs the delegate and asks for permission.
struct Available final : notifiers::NativeNotificationBridge {
  // Guards the handler, which the shell sets while the test's helper thread looks for it. The two
  // flags are atomic because they too may be set on another thread.
  std::mutex mu;
  notifiers::ClickHandler handler;
  std::atomic<bool> delegate{false}, asked{false};
  bool available() override { return true; }
  std::optional<std::string> authorization_status(std::chrono::milliseconds) override { return "authorized"; }
  void request_authorization_async() override { asked = true; }
  void install_delegate() override { delegate = true; }
  void set_click_handler(notifiers::ClickHandler h) override {
    std::lock_guard lock(mu);
    handler = std::move(h);
  }
  bool post(const notifiers::NativePost&) override { return true; }
  bool remove_delivered(const std::vector<std::string>&, std::chrono::milliseconds, bool) override { return true; }
};

TEST_F(ShellTest, ANotificationClickOpensTheMessageInThePage) {
  auto native = std::make_shared<Available>();
  env_.notifications = native;
  toolkit_->scenario = [native](FakeToolkit& t) {
    std::thread([native, &t] {
      // The shell registers its handler at some point during the start, so this waits for it for
      // up to 500 times 10 ms, about five seconds.
      for (int i = 0; i < 500; ++i) {
        {
          std::lock_guard lock(native->mu);
          if (native->handler) break;
        }
        std::this_thread::sleep_for(10ms);
      }
      notifiers::ClickHandler click;
      {
        std::lock_guard lock(native->mu);
        // The handler is copied under the lock and called after it is released, so the click runs
        // into the bridge without holding the mutex.
        click = native->handler;
      }
      if (click) click(42, "Carol@Example.org");
      t.wait_until([&] {
        for (const auto& s : t.scripts)
          if (s.find("#/archive?id=42") != std::string::npos) return true;
        return false;
      });
      // Closing comes after the script was seen or the wait gave up, so a lost click fails the
      // check below and does not hang the test.
      t.post([&t] { t.destroy_windows(); });
    }).detach();
  };
  run_shell({}, env_);
  EXPECT_TRUE(native->delegate);
  EXPECT_TRUE(native->asked);
  bool delivered = false;
  for (const auto& s : toolkit_->scripts_copy())
    delivered = delivered || s.find("#/archive?id=42&acct=carol%40example.org") != std::string::npos;
  EXPECT_TRUE(delivered);
  EXPECT_NE(log_text().find("原生通知已启用（UserNotifications，署名 brevant）"), std::string::npos);
}

TEST_F(ShellTest, ARefusedRemoteAddressAlertsAndEndsWithOne) {
  ShellOptions options;
  // Plain http to a host that is not loopback breaks the address rule. The shell reports it as an
  // alert and a status, and no exception reaches the caller.
  options.remote_url = "http://example.com";
  EXPECT_EQ(run_shell(options, env_).exit_status, 1);
  ASSERT_EQ(toolkit_->alerts.size(), 1u);
  EXPECT_TRUE(recorder_->copy().empty());
  EXPECT_EQ(preferred_, 0);  // no local port was looked at
}

}  // namespace
}  // namespace brevant::desktop
