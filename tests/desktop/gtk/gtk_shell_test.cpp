// The desktop shell for real: the GTK/WebKitGTK window on the embedded
// service and the built web interface, under a virtual display. The test
// starts this same executable with --shell under xvfb-run; that process runs
// the shell, drives the page from a thread of its own (signed in, bridge
// calls, a menu item), writes what it saw into report.json and a
// screenshot, then waits for SIGTERM. The test then checks that the shell
// shut down in order and left the archive free for the next service.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "desktop/bridge.h"
#include "desktop/gtk/gtk_toolkit.h"
#include "desktop/shell.h"
#include "api/http_client.h"
#include "support/archive_builder.h"
#include "support/child_process.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"
#include "utils/json.h"
#include "utils/log.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brevant::json::Json;

namespace {

// ---- the shell process ----

// The folder dialog answers with the folder the test named.
class TestToolkit final : public brevant::desktop::gtk::GtkToolkit {
 public:
  explicit TestToolkit(fs::path answer) : answer_(std::move(answer)) {}
  std::optional<fs::path> choose_folder(const std::optional<fs::path>&) override { return answer_; }

 private:
  fs::path answer_;
};

// Evaluates on the main thread and waits for the value.
std::optional<std::string> eval_text(TestToolkit& toolkit, const std::string& script) {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = promise->get_future();
  if (!toolkit.post([&toolkit, promise, script] {
        toolkit.evaluate_text(script, [promise](std::optional<std::string> v) { promise->set_value(v); });
      })) {
    return std::nullopt;
  }
  if (answer.wait_for(60s) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// Polls `script` until its text satisfies `done`; the last text seen.
template <class Done>
std::string poll(TestToolkit& toolkit, const std::string& script, Done done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = eval_text(toolkit, script)) {
      last = *text;
      if (done(last)) break;
    }
    std::this_thread::sleep_for(200ms);
  }
  return last;
}

Json parse_or_null(const std::string& text) {
  auto doc = brevant::json::parse(text);
  return doc ? *doc : Json();
}

// Main thread: a key press as the window receives it from the keyboard: the
// key that types `base` unshifted, held with `state`, its keyval what the
// keymap gives for that state (Shift+] types "}").
bool press_key(guint base, GdkModifierType state) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* target = nullptr;
  for (GList* it = windows; it && !target; it = it->next)
    if (gtk_widget_get_visible(GTK_WIDGET(it->data))) target = GTK_WIDGET(it->data);
  g_list_free(windows);
  if (!target) return false;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  gdk_keymap_get_entries_for_keyval(keymap, base, &keys, &n);
  const guint16 keycode = n > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
  g_free(keys);
  guint keyval = base;
  gdk_keymap_translate_keyboard_state(keymap, keycode, state, 0, &keyval, nullptr, nullptr, nullptr);
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(target)));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.state = state;
  event->key.keyval = keyval;
  event->key.hardware_keycode = keycode;
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(target, event);
  gdk_event_free(event);
  return true;
}

// Presses a key on the main thread and waits for it to be handled.
bool press(TestToolkit& toolkit, guint base, GdkModifierType state) {
  auto done = std::make_shared<std::promise<bool>>();
  auto sent = done->get_future();
  if (!toolkit.post([done, base, state] { done->set_value(press_key(base, state)); })) return false;
  return sent.wait_for(60s) == std::future_status::ready && sent.get();
}

void write_report(const fs::path& report_dir, const Json& report) {
  std::ofstream(report_dir / "report.json.tmp") << report.dump(2);
  fs::rename(report_dir / "report.json.tmp", report_dir / "report.json");
}

// Runs the shell and ends the process with its exit status (`on_throw` when
// it throws), as the packaged program does: logs out, no static destructors.
[[noreturn]] void run_shell_and_exit(const brevant::desktop::ShellOptions& options,
                                     brevant::desktop::ShellEnvironment env, int on_throw) {
  int status = 0;
  try {
    status = brevant::desktop::run_shell(options, std::move(env)).exit_status.value_or(0);
  } catch (const std::exception& e) {
    std::cerr << "shell failed: " << e.what() << "\n";
    status = on_throw;
  }
  brevant::log::flush();
  std::cerr.flush();
  ::_exit(status);
}

void drive(TestToolkit& toolkit, std::shared_ptr<brevant::desktop::DesktopBridge> bridge, const fs::path& report_dir,
           const fs::path& pick_dir, std::int64_t artifact_id) {
  Json report;
  report["page_loaded"] = bridge->page_load().wait_for(90s);

  // A recorder for the page's events, installed from outside the page.
  eval_text(toolkit,
            "window.__t = {events: [], menu: []};"
            "window.addEventListener('brevant-bridge-result', (e) => window.__t.events.push(e.detail));"
            "for (const name of ['menu-toggle-sidebar', 'menu-help'])"
            "  window.addEventListener(name, () => window.__t.menu.push(name));"
            "'ok'");
  // The window keeps its frame here: the page must not reserve a title strip.
  report["frame_app"] = poll(
      toolkit, "document.querySelector('.app') ? String(document.querySelector('.frame-app') !== null) : 'pending'",
      [](const std::string& t) { return t != "pending"; }, 30s);
  // Signed in with a session (not only loopback trust): the session answer
  // then carries a CSRF token.
  report["session"] = parse_or_null(poll(
      toolkit,
      "fetch('/api/v1/session').then((r) => r.json()).then((j) => { window.__t.session = j; });"
      "JSON.stringify(window.__t.session || null)",
      [](const std::string& t) { return t.find("csrf_token\":\"") != std::string::npos; }));
  {
    auto promise = std::make_shared<std::promise<Json>>();
    auto answer = promise->get_future();
    toolkit.post([&toolkit, promise] {
      toolkit.cookies([promise](std::optional<std::vector<brevant::desktop::Cookie>> cookies) {
        Json names = Json::array();
        if (cookies)
          for (const auto& c : *cookies) names.push_back(c.name);
        promise->set_value(names);
      });
    });
    report["cookies"] = answer.wait_for(60s) == std::future_status::ready ? answer.get() : Json();
  }

  // A bridge call the way the page makes it; the result comes back as the
  // page event.
  eval_text(toolkit,
            "window.webkit.messageHandlers.brevant.postMessage("
            "{method: 'pick_directory', args: {request_id: 't-pick', start_directory: ''}}); 'sent'");
  std::string events = poll(toolkit, "JSON.stringify(window.__t.events)",
                            [](const std::string& t) { return t.find("t-pick") != std::string::npos; });
  report["picked"] = parse_or_null(events);

  // Two attachments of the archived message, saved into the picked folder.
  eval_text(toolkit,
            "fetch('/api/v2/messages/" + std::to_string(artifact_id) +
                "').then((r) => r.json()).then((m) => {"
                "  const items = m.attachments.map((a) => ({id: a.id, filename: a.filename,"
                "    url: location.origin + '/api/v2/parts/' + a.id + '/content'}));"
                "  window.__t.items = items.length;"
                "  window.webkit.messageHandlers.brevant.postMessage({method: 'save_attachments',"
                "    args: {request_id: 't-save', directory: " +
                brevant::json::dump_compact_ascii(pick_dir.string()) +
                ", items}});"
                "}); 'sent'");
  events = poll(toolkit, "JSON.stringify(window.__t.events)", [](const std::string& t) {
    return t.find("\"requestId\":\"t-save\",\"event\":\"done\"") != std::string::npos ||
           t.find("\"requestId\":\"t-save\",\"event\":\"error\"") != std::string::npos;
  });
  report["events"] = parse_or_null(events);

  // A menu item chosen in the native menu reaches the page. Its labels are
  // the page's own once it has pushed them; either language will do.
  std::this_thread::sleep_for(500ms);
  auto promise = std::make_shared<std::promise<bool>>();
  auto chosen = promise->get_future();
  toolkit.post([&toolkit, promise] {
    promise->set_value(toolkit.activate_menu_item("存储与备份") || toolkit.activate_menu_item("Storage & Backups"));
  });
  report["menu_item_found"] = chosen.wait_for(60s) == std::future_status::ready && chosen.get();
  report["hash"] = poll(toolkit, "window.location.hash", [](const std::string& t) { return t == "#/health"; }, 60s);

  // Edit commands are the web view's own: Ctrl+C in a field copies, and the
  // menu's Paste puts it into another field.
  eval_text(toolkit,
            "(() => { for (const id of ['__copy_from', '__copy_to']) {"
            "  const i = document.createElement('input'); i.id = id;"
            "  i.style.cssText = 'position:fixed;top:60px;left:300px;z-index:99999;width:200px';"
            "  document.body.appendChild(i); }"
            "  document.getElementById('__copy_to').style.top = '100px';"
            "  const from = document.getElementById('__copy_from');"
            "  from.value = '拷贝这段 copy me'; from.focus(); from.select(); return 'ok'; })()");
  report["focus_before_copy"] = eval_text(toolkit,
      "JSON.stringify([document.hasFocus(), document.activeElement && document.activeElement.id, "
      "window.getSelection().toString()])").value_or("");
  report["ctrl_c_sent"] = press(toolkit, GDK_KEY_c, GDK_CONTROL_MASK);
  std::this_thread::sleep_for(500ms);
  auto clip = std::make_shared<std::promise<std::string>>();
  auto clip_text = clip->get_future();
  toolkit.post([clip] {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    clip->set_value(text ? text : "");
    g_free(text);
  });
  report["clipboard"] = clip_text.wait_for(60s) == std::future_status::ready ? clip_text.get() : "";
  eval_text(toolkit, "document.getElementById('__copy_to').focus(); 'ok'");
  auto pasted = std::make_shared<std::promise<bool>>();
  auto paste_found = pasted->get_future();
  toolkit.post([&toolkit, pasted] {
    pasted->set_value(toolkit.activate_menu_item("粘贴") || toolkit.activate_menu_item("Paste"));
  });
  report["paste_found"] = paste_found.wait_for(60s) == std::future_status::ready && paste_found.get();
  report["pasted"] = poll(toolkit, "document.getElementById('__copy_to').value",
                          [](const std::string& t) { return !t.empty(); }, 60s);
  eval_text(toolkit,
            "for (const id of ['__copy_from', '__copy_to']) document.getElementById(id).remove(); 'ok'");

  // The menu's key equivalents with Shift: Ctrl+Shift+] toggles the
  // sidebar and Ctrl+Shift+/ shows the shortcuts; Ctrl+] alone is no
  // equivalent of anything.
  const bool keys_sent = press(toolkit, GDK_KEY_bracketright, GDK_CONTROL_MASK) &&
                         press(toolkit, GDK_KEY_bracketright, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK)) &&
                         press(toolkit, GDK_KEY_slash, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  report["menu_keys_sent"] = keys_sent;
  report["menu_keys"] = parse_or_null(poll(toolkit, "JSON.stringify(window.__t.menu)", [](const std::string& t) {
    return t.find("menu-help") != std::string::npos;
  }, 60s));

  std::this_thread::sleep_for(1s);
  const char* artifacts = std::getenv("BREVANT_DESKTOP_ARTIFACTS");
  fs::path shot_dir = artifacts && *artifacts ? fs::path(artifacts) : report_dir;
  std::error_code ec;
  fs::create_directories(shot_dir, ec);
  const fs::path shot = shot_dir / "desktop-window.png";
  const std::string command = "import -window root '" + shot.string() + "' >/dev/null 2>&1";
  report["screenshot"] = std::system(command.c_str()) == 0 && fs::exists(shot) ? shot.string() : "";

  write_report(report_dir, report);
}

int run_shell_process(const fs::path& report_dir) {
  std::ofstream(report_dir / "shell.pid") << ::getpid();
  const fs::path pick_dir = std::getenv("BREVANT_TEST_PICK");
  const std::int64_t artifact_id = std::atoll(std::getenv("BREVANT_TEST_ARTIFACT"));
  TestToolkit toolkit(pick_dir);
  brevant::desktop::ShellEnvironment env;
  env.toolkit = &toolkit;
  env.on_bridge = [&](const std::shared_ptr<brevant::desktop::DesktopBridge>& bridge) {
    std::thread([&toolkit, bridge, report_dir, pick_dir, artifact_id] {
      drive(toolkit, bridge, report_dir, pick_dir, artifact_id);
    }).detach();
  };
  run_shell_and_exit({}, std::move(env), 1);
}

// A loopback page whose first answers are broken (not HTTP), so navigations
// to it fail; then a small HTML page titled "ok-page", and the service's
// bootstrap answer at /api/v1/bootstrap.
class FlakyPage {
 public:
  // `broken` answers first; negative: broken until release().
  explicit FlakyPage(int broken) : broken_(broken) {
    server_.set_handler([this](const brevant::test::FakeRequest& request) {
      brevant::test::FakeReply reply;
      std::lock_guard lock(mu_);
      if (hang_pages_ && request.path != "/api/v1/bootstrap") {
        reply.hold = "never";
        return reply;
      }
      if (broken_ < 0 || served_ < broken_) {
        ++served_;
        reply.raw = "x";
        return reply;
      }
      if (request.path == "/api/v1/bootstrap") {
        reply.body = "{\"app\":\"brevant\"}";
        return reply;
      }
      const std::string html =
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>ok-page</title></head><body>ok</body></html>";
      reply.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html;
      return reply;
    });
  }
  void release() {
    std::lock_guard lock(mu_);
    broken_ = 0;
  }
  // From now on a page is asked for and never answered.
  void hang_pages() {
    std::lock_guard lock(mu_);
    hang_pages_ = true;
  }
  int port() const { return server_.port(); }
  // The broken answers given so far.
  int served() {
    std::lock_guard lock(mu_);
    return served_;
  }

 private:
  brevant::test::FakeModelServer server_;
  std::mutex mu_;
  int broken_;
  int served_ = 0;
  bool hang_pages_ = false;
};

// A running service of this archive, joined: the shell only opens its page.
class JoinedBackend final : public brevant::desktop::LocalBackend {
 public:
  explicit JoinedBackend(int port) : port_(port) {}
  brevant::desktop::ServerDecision decision() const override {
    return {brevant::desktop::ServerDecision::Mode::client, port_, false};
  }
  int port() const override { return port_; }
  std::string base_url() const override { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string ui_url(bool) const override { return base_url() + "/app/"; }
  void stop_scheduler() override {}
  void stop_server() override {}

 private:
  int port_;
};

// Runs the shell, writes what `drive_it` saw, then waits for SIGTERM.
int run_reporting_shell(const fs::path& report_dir, const brevant::desktop::ShellOptions& options,
                        brevant::desktop::ShellEnvironment env,
                        std::function<Json(TestToolkit&, std::shared_ptr<brevant::desktop::DesktopBridge>)> drive_it) {
  std::ofstream(report_dir / "shell.pid") << ::getpid();
  TestToolkit toolkit(report_dir);
  env.toolkit = &toolkit;
  env.on_bridge = [&toolkit, report_dir, drive_it](const std::shared_ptr<brevant::desktop::DesktopBridge>& bridge) {
    std::thread([&toolkit, bridge, report_dir, drive_it] { write_report(report_dir, drive_it(toolkit, bridge)); })
        .detach();
  };
  run_shell_and_exit(options, std::move(env), 1);
}

const char* const kBodyText = "document.body ? document.body.innerText : ''";

// Clicks the retry link of the failure page; "none" when there is none.
std::string click_retry(TestToolkit& toolkit) {
  return eval_text(toolkit,
                   "(() => { const a = document.getElementById('retry'); if (!a) return 'none';"
                   " a.click(); return 'clicked'; })()")
      .value_or("");
}

// The shell joined to the service at `port`, as when one already runs.
brevant::desktop::ShellEnvironment joined_to(int port) {
  brevant::desktop::ShellEnvironment env;
  env.start_local = [port](int, std::function<void()>, const fs::path&) {
    return std::make_unique<JoinedBackend>(port);
  };
  return env;
}

// The window's text once it shows the failure page.
std::string failure_page(TestToolkit& toolkit) {
  return poll(toolkit, kBodyText, [](const std::string& t) {
    return t.find("无法打开 brevant 界面") != std::string::npos;
  }, 60s);
}

// The service does not answer the first navigation; a notification click
// arrives before any page has loaded. The window shows the failure, and the
// page that loads next (the retry here, or the watchdog's reload) is where
// the click opens its message.
int run_failed_first_load_process(const fs::path& report_dir) {
  auto page = std::make_shared<FlakyPage>(-1);
  brevant::desktop::ShellEnvironment env = joined_to(page->port());
  return run_reporting_shell(report_dir, {}, std::move(env), [page](TestToolkit& toolkit, auto bridge) {
    bridge->open_mail_from_notification(42, "Bob@Example.com");
    Json report;
    report["error_page"] = failure_page(toolkit);
    page->release();
    report["retry_clicked"] = click_retry(toolkit);
    report["title"] = poll(toolkit, "document.title", [](const std::string& t) { return t == "ok-page"; }, 60s);
    report["hash"] = poll(toolkit, "window.location.hash", [](const std::string& t) { return !t.empty(); }, 60s);
    return report;
  });
}

// The failure page's retry asks a service that never answers: the failure
// page that follows names the address the retry went to.
int run_hung_retry_process(const fs::path& report_dir) {
  auto page = std::make_shared<FlakyPage>(-1);
  brevant::desktop::ShellEnvironment env = joined_to(page->port());
  env.watchdog_timeout = 2s;
  return run_reporting_shell(report_dir, {}, std::move(env), [page](TestToolkit& toolkit, auto) {
    Json report;
    report["error_page"] = failure_page(toolkit);
    page->hang_pages();
    report["retry_clicked"] = click_retry(toolkit);
    report["hung"] = poll(toolkit, kBodyText, [](const std::string& t) {
      return t.find("2 秒内页面既没有加载完成也没有失败") != std::string::npos;
    }, 60s);
    return report;
  });
}

// Remote mode on a server that cannot be reached: the window says what
// failed and its retry loads the page once the server answers.
int run_remote_unreachable_process(const fs::path& report_dir) {
  auto page = std::make_shared<FlakyPage>(-1);
  brevant::desktop::ShellOptions options;
  options.remote_url = "http://127.0.0.1:" + std::to_string(page->port());
  return run_reporting_shell(report_dir, options, {}, [page](TestToolkit& toolkit, auto) {
    Json report;
    report["error_page"] = failure_page(toolkit);
    page->release();
    report["retry_clicked"] = click_retry(toolkit);
    report["title"] = poll(toolkit, "document.title", [](const std::string& t) { return t == "ok-page"; }, 60s);
    return report;
  });
}

// The service is not there yet when the window opens: the failure page
// says it retries by itself, and it does, so the page loads once the service
// answers, with no click.
int run_retry_by_itself_process(const fs::path& report_dir) {
  auto page = std::make_shared<FlakyPage>(-1);
  brevant::desktop::ShellEnvironment env = joined_to(page->port());
  env.retry_pause = 200ms;
  return run_reporting_shell(report_dir, {}, std::move(env), [page](TestToolkit& toolkit, auto) {
    Json report;
    report["error_page"] = poll(toolkit, kBodyText, [](const std::string& t) {
      return t.find("稍后会自动重试") != std::string::npos;
    }, 60s);
    // Asked again while it still fails.
    const int first = page->served();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (page->served() < first + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    report["asked_again"] = page->served() - first;
    page->release();
    report["title"] = poll(toolkit, "document.title", [](const std::string& t) { return t == "ok-page"; }, 60s);
    return report;
  });
}

// Remote mode on a server that accepts and never answers, then on a port
// the web engine blocks itself: the failure page either way, with why.
int run_remote_silent_process(const fs::path& report_dir) {
  auto server = std::make_shared<brevant::test::FakeModelServer>();
  server->set_handler([](const brevant::test::FakeRequest&) {
    brevant::test::FakeReply reply;
    reply.hold = "never";
    return reply;
  });
  brevant::desktop::ShellOptions options;
  options.remote_url = "http://127.0.0.1:" + std::to_string(server->port());
  brevant::desktop::ShellEnvironment env;
  env.remote_load_timeout = 2s;
  return run_reporting_shell(report_dir, options, std::move(env), [server](TestToolkit& toolkit, auto) {
    Json report;
    report["silent"] = failure_page(toolkit);
    toolkit.post([&toolkit] { toolkit.load_url("http://127.0.0.1:10080/app/"); });
    report["blocked"] = poll(toolkit, kBodyText, [](const std::string& t) {
      return t.find("10080") != std::string::npos;
    }, 60s);
    return report;
  });
}

// No display at all: the shell says so and ends with 1.
int run_no_display_process() {
  brevant::desktop::gtk::GtkToolkit toolkit;
  brevant::desktop::ShellEnvironment env;
  env.toolkit = &toolkit;
  env.start_local = [](int, std::function<void()>, const fs::path&) { return std::make_unique<JoinedBackend>(1); };
  run_shell_and_exit({}, std::move(env), 2);
}

// A folder dialog is open when the terminate signal comes: the window
// closes, the dialog answers as cancelled and the loop ends without anyone
// answering it. Writes what the dialog answered into `dir`/"chosen".
int run_dialog_quit_process(const fs::path& dir) {
  std::ofstream(dir / "pid") << ::getpid();
  brevant::desktop::gtk::GtkToolkit toolkit;
  if (!toolkit.load()) return 3;
  brevant::desktop::WindowOptions window;
  window.url = "about:blank";
  if (!toolkit.create_window(window)) return 4;
  std::atomic<bool> asked{false};
  toolkit.run([&] {
    toolkit.post([&] {
      asked = true;
      auto chosen = toolkit.choose_folder(std::nullopt);
      std::ofstream(dir / "chosen") << (chosen ? chosen->string() : "none");
    });
    while (!asked) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);  // the dialog's own loop runs now
    ::kill(::getpid(), SIGTERM);
  });
  std::ofstream(dir / "returned") << "1";
  std::cerr.flush();
  ::_exit(0);
}

// ---- the test ----

bool on_path(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string two_attachment_message() {
  return "From: Alice <alice@example.com>\r\n"
         "To: Bob <bob@example.com>\r\n"
         "Subject: 两个附件\r\n"
         "Date: Mon, 01 Jun 2026 09:30:00 +0000\r\n"
         "Message-ID: <two-parts@example.com>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
         "\r\n"
         "--b1\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "\r\n"
         "See the attachments.\r\n"
         "--b1\r\n"
         "Content-Type: text/plain; name=\"one.txt\"\r\n"
         "Content-Disposition: attachment; filename=\"one.txt\"\r\n"
         "\r\n"
         "first attachment\r\n"
         "--b1\r\n"
         "Content-Type: application/octet-stream; name=\"two.bin\"\r\n"
         "Content-Disposition: attachment; filename=\"two.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n"
         "c2Vjb25kIGF0dGFjaG1lbnQ=\r\n"
         "--b1--\r\n";
}

int http_status(int port, const std::string& target) { return brevant::test::http_get(port, target).status; }

TEST(DesktopGtkShell, WindowBridgeMenuAndOrderlyShutdownAgainstTheRealService) {
  brevant::test::TempDir home;
  const fs::path archive = home / "archive";
  const fs::path pick = home / "picked";
  fs::create_directories(pick);
  std::int64_t artifact_id = 0;
  {
    brevant::test::ArchiveBuilder builder(archive);
    std::string raw = two_attachment_message();
    artifact_id = builder.add(brevant::Bytes(raw), brevant::test::location(1)).artifact_id;
  }
  const int port = brevant::test::free_loopback_port();
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("BREVANT_ARCHIVE_DATA_ROOT", archive.c_str(), 1);
  ::setenv("BREVANT_WEB_STATIC_DIR", BREVANT_TEST_STATIC_DIR, 1);
  ::setenv("BREVANT_API_PORT", std::to_string(port).c_str(), 1);
  ::setenv("BREVANT_DNS_SERVERS", ("127.0.0.1:" + std::to_string(brevant::test::free_loopback_port())).c_str(), 1);
  ::setenv("BREVANT_TEST_PICK", pick.c_str(), 1);
  ::setenv("BREVANT_TEST_ARTIFACT", std::to_string(artifact_id).c_str(), 1);
  ::setenv("LC_ALL", "C.UTF-8", 1);
  ::unsetenv("BREVANT_ENV_FILE");
  ::unsetenv("BREVANT_API_TOKEN");

  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const fs::path report_dir = home / "report";
  fs::create_directories(report_dir);
  pid_t xvfb = brevant::test::spawn_logged(
      {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1400x1000x24", self, "--shell", report_dir.string()},
      home / "shell-output.log");
  auto ready = brevant::test::wait_until_ready(xvfb, [&] { return fs::exists(report_dir / "report.json"); }, 300s);
  ASSERT_EQ(ready, brevant::test::ChildStart::ready) << brevant::test::read_file(home / "shell-output.log");

  Json report = Json::parse(brevant::test::read_file(report_dir / "report.json"));
  SCOPED_TRACE(report.dump(2));
  EXPECT_EQ(report["page_loaded"], true);
  EXPECT_EQ(report["session"]["authenticated"], true);
  EXPECT_TRUE(report["session"]["csrf_token"].is_string());
  EXPECT_NE(std::find(report["cookies"].begin(), report["cookies"].end(), Json("brevant_session")),
            report["cookies"].end());
  ASSERT_TRUE(report["picked"].is_array());
  ASSERT_FALSE(report["picked"].empty());
  EXPECT_EQ(report["picked"][0]["event"], "picked");
  EXPECT_EQ(report["picked"][0]["directory"], pick.string());

  // Per item an "item" result, then one "done" naming both files.
  int items_ok = 0;
  Json done;
  for (const auto& e : report["events"]) {
    if (e["requestId"] != "t-save") continue;
    if (e["event"] == "item" && e["ok"] == true) ++items_ok;
    if (e["event"] == "done" || e["event"] == "error") done = e;
  }
  EXPECT_EQ(items_ok, 2);
  ASSERT_EQ(done["event"], "done");
  EXPECT_EQ(done["written"].size(), 2u);
  EXPECT_TRUE(done["failed"].empty());
  EXPECT_EQ(brevant::test::read_file(pick / "one.txt"), "first attachment");
  EXPECT_EQ(brevant::test::read_file(pick / "two.bin"), "second attachment");

  EXPECT_EQ(report["menu_item_found"], true);
  EXPECT_EQ(report["hash"], "#/health");
  EXPECT_FALSE(report["screenshot"].get<std::string>().empty());
  EXPECT_EQ(report["ctrl_c_sent"], true);
  EXPECT_EQ(report["paste_found"], true);
  EXPECT_EQ(report["pasted"], "拷贝这段 copy me");
  EXPECT_EQ(report["menu_keys_sent"], true);
  EXPECT_EQ(report["menu_keys"], Json::array({"menu-toggle-sidebar", "menu-help"}));
  EXPECT_EQ(report["frame_app"], "false");

  // SIGTERM to the shell is a quit request: the window closes and the
  // cleanup runs before the process ends.
  pid_t shell = std::stoi(brevant::test::read_file(report_dir / "shell.pid"));
  ASSERT_EQ(::kill(shell, SIGTERM), 0);
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t got = ::waitpid(xvfb, &status, WNOHANG);
    if (got == xvfb) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(WIFEXITED(status)) << brevant::test::read_file(home / "shell-output.log");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  xvfb = -1;

  const std::string log = brevant::test::read_file(home / ".brevant" / "logs" / "desktop.log");
  if (const char* artifacts = std::getenv("BREVANT_DESKTOP_ARTIFACTS"); artifacts && *artifacts) {
    std::ofstream(fs::path(artifacts) / "desktop.log") << log;
  }
  // In this order: the quit request, the scheduler, the server (whose
  // thread ended within its limit, closing the runtime), the last line.
  std::vector<std::size_t> at;
  for (const char* line : {"收到退出请求，改走优雅退出路径", "定时同步已停止", "内嵌服务已停止", "桌面应用退出"}) {
    at.push_back(log.find(line));
    EXPECT_NE(at.back(), std::string::npos) << line << "\n" << log;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << log;
  EXPECT_EQ(log.find("线程未在"), std::string::npos) << log;
  EXPECT_EQ(log.find("bootstrap="), std::string::npos) << "the token-bearing address was logged";
  EXPECT_EQ(brevant::test::mode_of(home / ".brevant" / "logs"), 0700u);
  EXPECT_EQ(brevant::test::mode_of(home / ".brevant" / "logs" / "desktop.log"), 0600u);
  // The web view's store (the session cookie among it) is private too.
  EXPECT_EQ(brevant::test::mode_of(home / ".brevant" / "webview"), 0700u);

  // The archive is free: a service started now owns it (no 409).
  const int next_port = brevant::test::free_loopback_port();
  pid_t service = brevant::test::spawn_logged(
      {BREVANT_TEST_BINARY, "api", "serve", "--host", "127.0.0.1", "--port", std::to_string(next_port)},
      home / "service.log");
  ASSERT_EQ(brevant::test::wait_until_ready(service, [&] { return http_status(next_port, "/health") == 200; }, 90s),
            brevant::test::ChildStart::ready)
      << brevant::test::read_file(home / "service.log");
  EXPECT_EQ(http_status(next_port, "/api/v2/messages/" + std::to_string(artifact_id)), 200)
      << brevant::test::read_file(home / "service.log");
  brevant::test::stop_child(service, 20s);
}

// Runs this executable as `mode` under a virtual display until it has
// written report.json, then ends it with SIGTERM; the report.
Json report_of(const std::string& mode, const brevant::test::TempDir& home) {
  const fs::path report_dir = home / ("report-" + mode.substr(2));
  fs::create_directories(report_dir);
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("LC_ALL", "C.UTF-8", 1);
  char self[4096] = {};
  EXPECT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const fs::path log = home / (mode.substr(2) + ".log");
  pid_t xvfb = brevant::test::spawn_logged({"/usr/bin/xvfb-run", "-a", self, mode, report_dir.string()}, log);
  const auto ready =
      brevant::test::wait_until_ready(xvfb, [&] { return fs::exists(report_dir / "report.json"); }, 300s);
  EXPECT_EQ(ready, brevant::test::ChildStart::ready) << brevant::test::read_file(log);
  Json report = ready == brevant::test::ChildStart::ready
                    ? Json::parse(brevant::test::read_file(report_dir / "report.json"))
                    : Json();
  if (fs::exists(report_dir / "shell.pid")) ::kill(std::stoi(brevant::test::read_file(report_dir / "shell.pid")), SIGTERM);
  // The shell ends on the signal and xvfb-run then stops its display; ended
  // by a signal itself, xvfb-run would leave the display running.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (xvfb > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(xvfb, nullptr, WNOHANG) == xvfb) xvfb = -1;
    else std::this_thread::sleep_for(50ms);
  }
  if (xvfb > 0) brevant::test::stop_child(xvfb, 5s);
  return report;
}

TEST(DesktopGtkShell, AFailedFirstLoadIsNoLoadAndTheWaitingClickReachesThePage) {
  brevant::test::TempDir home;
  const Json report = report_of("--failed-first-load", home);
  SCOPED_TRACE(report.dump(2));
  EXPECT_NE(report["error_page"].get<std::string>().find("无法打开 brevant 界面"), std::string::npos);
  EXPECT_EQ(report["retry_clicked"], "clicked");
  EXPECT_EQ(report["title"], "ok-page");
  EXPECT_EQ(report["hash"], "#/archive?id=42&acct=bob%40example.com")
      << brevant::test::read_file(home / ".brevant" / "logs" / "desktop.log");
}

TEST(DesktopGtkShell, ARetryThatHangsIsNamedByTheAddressItWentTo) {
  brevant::test::TempDir home;
  const Json report = report_of("--hung-retry", home);
  SCOPED_TRACE(report.dump(2));
  EXPECT_EQ(report["retry_clicked"], "clicked");
  const std::string hung = report["hung"].get<std::string>();
  EXPECT_NE(hung.find("2 秒内页面既没有加载完成也没有失败"), std::string::npos);
  EXPECT_NE(hung.find("地址：http://127.0.0.1:"), std::string::npos);
  EXPECT_EQ(hung.find("about:blank"), std::string::npos);
}

TEST(DesktopGtkShell, AnUnreachableRemoteServerShowsTheFailureAndItsRetryWorks) {
  brevant::test::TempDir home;
  const Json report = report_of("--remote-unreachable", home);
  SCOPED_TRACE(report.dump(2));
  EXPECT_NE(report["error_page"].get<std::string>().find("无法打开 brevant 界面"), std::string::npos);
  EXPECT_EQ(report["retry_clicked"], "clicked");
  EXPECT_EQ(report["title"], "ok-page");
}

TEST(DesktopGtkShell, TheFailurePageRetriesByItselfAndLoadsOnceTheServiceAnswers) {
  brevant::test::TempDir home;
  const Json report = report_of("--retry-by-itself", home);
  SCOPED_TRACE(report.dump(2));
  EXPECT_NE(report["error_page"].get<std::string>().find("稍后会自动重试"), std::string::npos);
  EXPECT_GE(report["asked_again"].get<int>(), 2);
  EXPECT_EQ(report["title"], "ok-page");
}

TEST(DesktopGtkShell, ARemoteServerThatNeverAnswersAndABlockedPortGetTheFailurePage) {
  brevant::test::TempDir home;
  const Json report = report_of("--remote-silent", home);
  SCOPED_TRACE(report.dump(2));
  const std::string silent = report["silent"].get<std::string>();
  EXPECT_NE(silent.find("无法打开 brevant 界面"), std::string::npos);
  EXPECT_NE(silent.find("2 秒内页面既没有加载完成也没有失败"), std::string::npos);
  const std::string blocked = report["blocked"].get<std::string>();
  EXPECT_NE(blocked.find("无法打开 brevant 界面"), std::string::npos);
  EXPECT_NE(blocked.find("端口 10080 是浏览器引擎按 WHATWG Fetch 标准禁止连接的端口"), std::string::npos);
}

// Without a virtual display: an empty DISPLAY is named as the problem, not
// missing components, and logged once.
TEST(DesktopGtkShell, WithoutADisplayItSaysSoOnce) {
  brevant::test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("LC_ALL", "C.UTF-8", 1);
  const char* display = std::getenv("DISPLAY");
  const std::string kept = display ? display : "";
  ::setenv("DISPLAY", "", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  pid_t child = brevant::test::spawn_logged({self, "--no-display"}, home / "output.log");
  if (display) ::setenv("DISPLAY", kept.c_str(), 1);
  else ::unsetenv("DISPLAY");
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (child > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(child, &status, WNOHANG) == child) child = -1;
    else std::this_thread::sleep_for(100ms);
  }
  if (child > 0) brevant::test::stop_child(child, 5s);
  const std::string output = brevant::test::read_file(home / "output.log");
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  const std::string log = brevant::test::read_file(home / ".brevant" / "logs" / "desktop.log");
  const std::string said = "没有可用的图形显示：DISPLAY 和 WAYLAND_DISPLAY 都未设置";
  const auto first = log.find(said);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(said, first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("依赖未安装"), std::string::npos) << log;
  EXPECT_NE(output.find(said), std::string::npos) << output;
}

TEST(DesktopGtkShell, ATerminateSignalEndsTheLoopWhileAFolderDialogIsOpen) {
  brevant::test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  pid_t xvfb = brevant::test::spawn_logged({"/usr/bin/xvfb-run", "-a", self, "--dialog-quit", home.path().string()},
                                           home / "output.log");
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(xvfb, &status, WNOHANG) == xvfb) {
      xvfb = -1;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (xvfb > 0) {
    // A hung child: end it first, so that xvfb-run stops its display.
    if (fs::exists(home / "pid")) ::kill(std::stoi(brevant::test::read_file(home / "pid")), SIGKILL);
    for (int i = 0; i < 100 && xvfb > 0; ++i) {
      if (::waitpid(xvfb, nullptr, WNOHANG) == xvfb) xvfb = -1;
      else std::this_thread::sleep_for(100ms);
    }
    if (xvfb > 0) brevant::test::stop_child(xvfb, 5s);
  }
  ASSERT_TRUE(fs::exists(home / "returned")) << "the loop kept waiting for the dialog\n"
                                             << brevant::test::read_file(home / "output.log");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << brevant::test::read_file(home / "output.log");
  EXPECT_EQ(brevant::test::read_file(home / "chosen"), "none");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--shell") return run_shell_process(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "--dialog-quit") return run_dialog_quit_process(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "--hung-retry") return run_hung_retry_process(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "--failed-first-load") return run_failed_first_load_process(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "--remote-unreachable") return run_remote_unreachable_process(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "--retry-by-itself") return run_retry_by_itself_process(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "--remote-silent") return run_remote_silent_process(argv[2]);
  if (argc >= 2 && std::string(argv[1]) == "--no-display") return run_no_display_process();
  if (!on_path("xvfb-run") || !on_path("import")) {
    std::cerr << "xvfb-run or import (imagemagick) is missing: scripts/setup installs them\n";
    return 77;
  }
  if (!fs::exists(fs::path(BREVANT_TEST_STATIC_DIR) / "index.html")) {
    std::cerr << "the web interface is not built (target brevant_web_static)\n";
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
