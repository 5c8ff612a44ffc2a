/*
 * Connects the web page with the desktop shell in both directions. Calls from the page enter at
 * handle_message, move to a worker thread and are routed by dispatch; their answers return as a
 * script event that carries the caller's request id. Window and web-view work is posted to the
 * main thread through the toolkit, and evaluate is the single way scripts get into the page. A
 * clicked notification is stored as pending and delivered once the page has loaded. The menu data
 * and the pending click are shared between threads and guarded by mu_.
 */
#include "desktop/bridge.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "desktop/remote.h"
#include "desktop/window_toolkit.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/tasks.h"
#include "utils/unicode.h"
#include "utils/url.h"

extern char** environ;

namespace brevant::desktop {

namespace fs = std::filesystem;
using json::Json;

namespace {

auto logger() { return log::get("brevant.desktop"); }

// Names are pasted between single quotes in a script, so the narrow character set keeps a name
// from closing the quote. An empty name is refused as well.
bool event_name_ok(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Runs `fn` on a detached worker thread; the shell never joins bridge work
// (the packaged program ends the process when the shell returns).
void run_detached(const std::string& name, std::function<void()> fn) {
  tasks::spawn_thread(name, [fn = std::move(fn)](std::stop_token) { fn(); }).detach();
}

std::string text_arg(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// A member as text: a string as it is, any other non-null value in its JSON
// form, nothing when absent or null.
std::string member_text(const Json& object, const char* key) {
  // A url of 12 becomes "12" and true becomes "true", while null and an absent member both give an
  // empty string.
  if (!object.contains(key) || object[key].is_null()) return {};
  return object[key].is_string() ? object[key].get<std::string>() : object[key].dump();
}

}  // namespace

std::string event_script(std::string_view name) {
  if (!event_name_ok(name)) throw ValueError("事件名无效: " + std::string(name));
  return "window.dispatchEvent(new Event('" + std::string(name) + "'));";
}

std::string custom_event_script(std::string_view name, const Json& detail) {
  if (!event_name_ok(name)) throw ValueError("事件名无效: " + std::string(name));
  return "window.dispatchEvent(new CustomEvent('" + std::string(name) + "', {detail: " +
         json::dump_compact_ascii(detail) + "}));";
}

std::string deep_link_script(std::int64_t artifact_id, const std::string& account) {
  Json detail{{"account", account.empty() ? Json() : Json(account)}};
  // Three steps run in order: announce the account, change the route, then signal the deep link.
  // For id 42 without an account, detail is {"account":null} and the hash is
  // #/archive?id=42&acct=. The detail goes in as JSON, which is read here as a JavaScript object.
  return custom_event_script("archive-account-selected", detail) + "\nwindow.location.hash = '#/archive?id=" +
         std::to_string(artifact_id) + "&acct=" + url::percent_encode(account) + "';\n" +
         event_script("archive-deep-linked");
}

ProcessStarter default_process_starter() {
  // True means only that the program was started. Its exit status is discarded, so a file manager
  // that starts and then fails still counts as success.
  return [](const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the spawn call. The list must end with a null
    // pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    // Someone has to wait for the child or it stays behind as a zombie; a separate thread does so
    // without holding up the caller.
    run_detached("desktop-reaper", [pid] {
      int status = 0;
      ::waitpid(pid, &status, 0);
    });
    return true;
  };
}

fs::path expand_user(std::string_view path) { return files::expand_user(std::string(path)); }

bool is_plain_folder(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is not a plain folder and
  // reveal_command shows it instead of opening it.
  auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_directory(status)) return false;
  // A bundle is a folder the file manager launches instead of showing.
  const std::string ext = unicode::ascii_lower(path.extension().string());
  if (ext == ".app" || ext == ".bundle" || ext == ".framework" || ext == ".plugin") return false;
  // Catches bundles with other extensions by the layout they have on disk.
  return !fs::exists(path / "Contents" / "Info.plist", ec);
}

std::vector<std::string> open_command(const fs::path& path) {
#if defined(__APPLE__)
  return {"open", path.string()};
#else
  return {"xdg-open", path.string()};
#endif
}

std::vector<std::string> reveal_command(const fs::path& path) {
#if defined(__APPLE__)
  if (is_plain_folder(path)) return {"open", path.string()};
  return {"open", "-R", path.string()};
#else
  // xdg-open has no "select": a plain folder is opened, anything else is
  // shown through its parent folder, so the path itself is never launched.
  if (is_plain_folder(path)) return {"xdg-open", path.string()};
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  return {"xdg-open", parent.string()};
#endif
}

// ---- page-load state ----

void PageLoadState::set() {
  {
    // The lock ends before notify_all, so that a woken waiter does not at once block on it.
    std::lock_guard lock(mu_);
    loaded_ = true;
  }
  cv_.notify_all();
}

void PageLoadState::clear() {
  std::lock_guard lock(mu_);
  loaded_ = false;
}

bool PageLoadState::is_set() const {
  std::lock_guard lock(mu_);
  return loaded_;
}

bool PageLoadState::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Returns immediately when the page is already loaded. The predicate absorbs spurious wake-ups,
  // and a false result means that the limit passed with the flag still clear.
  return cv_.wait_for(lock, limit, [&] { return loaded_; });
}

// ---- bridge ----

DesktopBridge::DesktopBridge(WindowToolkit& toolkit, ProcessStarter starter)
    : toolkit_(toolkit), starter_(std::move(starter)) {}

void DesktopBridge::set_menu_dependencies(std::optional<MenuDependencies> deps) {
  std::lock_guard lock(mu_);
  deps_ = std::move(deps);
}

// Hands out a copy, so the caller can use it without the lock while another thread replaces the
// original.
std::optional<MenuDependencies> DesktopBridge::menu_dependencies() const {
  std::lock_guard lock(mu_);
  return deps_;
}

void DesktopBridge::set_menu_rebuilder(std::function<void(const MergedLabels&)> rebuild_menu) {
  std::lock_guard lock(mu_);
  rebuild_menu_ = std::move(rebuild_menu);
}

void DesktopBridge::handle_message(const std::string& body) {
  auto message = json::parse(body);
  // The object test comes first because looking up a member by name is valid only on an object. A
  // missing method then reads as null and fails the string test.
  if (!message || !message->is_object() || !(*message)["method"].is_string()) {
    logger()->warn("桥调用格式无效，忽略");
    return;
  }
  std::string method = (*message)["method"].get<std::string>();
  // Without args the call gets an empty array, so each argument reads as null and text arguments
  // become empty strings.
  Json args = message->contains("args") ? (*message)["args"] : Json::array();
  // Script messages arrive on the main thread; a call may wait for the main
  // thread itself (the folder dialog, cookies), so it runs elsewhere.
  run_detached("bridge-call", [self = shared_from_this(), method = std::move(method), args = std::move(args)] {
    try {
      self->dispatch(method, args);
    } catch (const std::exception& e) {
      logger()->warn("桥调用 {} 执行失败: {}", method, e.what());
    }
  });
}

void DesktopBridge::dispatch(const std::string& method, const Json& args) {
  // Arguments by position ([a, b]) or by name ({request_id, ...}).
  auto arg = [&](std::size_t index, const char* name) -> Json {
    // Too few positional arguments are no error: with ["r1"], index 1 yields null. Each handler
    // deals with the missing value itself.
    if (args.is_array()) return index < args.size() ? args[index] : Json();
    if (args.is_object()) {
      auto it = args.find(name);
      return it == args.end() ? Json() : *it;
    }
    return Json();
  };
  if (method == "begin_window_drag") {
    begin_window_drag();
  } else if (method == "apply_menu_labels") {
    apply_menu_labels(text_arg(arg(0, "lang")), arg(1, "labels"));
  } else if (method == "pick_directory") {
    pick_directory(arg(0, "request_id"), text_arg(arg(1, "start_directory")));
  } else if (method == "reveal_directory") {
    reveal_directory(arg(0, "request_id"), text_arg(arg(1, "path")));
  } else if (method == "reveal_path") {
    reveal_path(arg(0, "request_id"), text_arg(arg(1, "path")));
  } else if (method == "save_attachments") {
    save_attachments(arg(0, "request_id"), text_arg(arg(1, "directory")), arg(2, "items"));
  } else {
    logger()->warn("未知桥方法，忽略: {}", method);
  }
}

void DesktopBridge::begin_window_drag() {
  auto work = [this] {
    if (!toolkit_.begin_window_drag()) logger()->warn("执行窗口拖动失败");
  };
  // Posting is needed only from another thread. Calls routed through handle_message arrive on a
  // worker and so take the second branch.
  if (toolkit_.on_main_thread()) {
    work();
  } else if (!toolkit_.post(work)) {
    logger()->warn("发起窗口拖动失败");
  }
}

void DesktopBridge::apply_menu_labels(const std::string& lang, const Json& labels) {
  std::function<void(const MergedLabels&)> rebuild;
  {
    // The rebuilder is copied under the lock and called later without it, so set_menu_rebuilder
    // may replace it meanwhile and the posted work still holds a valid function.
    std::lock_guard lock(mu_);
    if (!deps_ || !rebuild_menu_) {
      logger()->warn("菜单依赖未装配，忽略文案推送");
      return;
    }
    rebuild = rebuild_menu_;
  }
  // The posted work can run after this method has returned, when the caller's labels may be gone,
  // so it carries its own copy.
  Json copy = labels;
  if (!toolkit_.post([rebuild, copy] { rebuild(merge_labels(&copy)); })) {
    logger()->warn("菜单文案重建调度失败");
    return;
  }
  logger()->info("菜单文案已更新（界面语言: {}）", lang);
}

void DesktopBridge::pick_directory(const Json& request_id, const std::string& start_directory) {
  // Stays null when there is no window, when the user picks nothing and when the dialog fails; the
  // page receives the same "picked" event for all three.
  Json directory;
  if (toolkit_.has_window()) {
    std::optional<fs::path> start;
    if (!start_directory.empty()) {
      fs::path candidate = expand_user(start_directory);
      std::error_code ec;
      // A start folder that does not exist is dropped, and the dialog opens without one.
      if (fs::is_directory(candidate, ec)) start = candidate;
    }
    // The dialog runs on the main thread while this worker blocks on the future. Calling this
    // method on the main thread would deadlock, as the posted work could not run until get
    // returned. An exception from the dialog travels through the promise and is rethrown by get.
    auto promise = std::make_shared<std::promise<std::optional<fs::path>>>();
    auto answer = promise->get_future();
    try {
      if (!toolkit_.post([this, promise, start] {
            try {
              promise->set_value(toolkit_.choose_folder(start));
            } catch (...) {
              promise->set_exception(std::current_exception());
            }
          })) {
        throw RuntimeError("主线程不可用");
      }
      if (auto chosen = answer.get()) directory = chosen->string();
    } catch (const std::exception&) {
      logger()->warn("选择目录对话框失败");
      directory = Json();
    }
  }
  emit_bridge_event(Json{{"requestId", request_id}, {"event", "picked"}, {"directory", directory}});
}

namespace {

// The page's path as an argument for the file manager: absolute, so that no
// text of the page can start with "-" and pass for one of its options.
fs::path reveal_target(const std::string& path) {
  std::error_code ec;
  fs::path target = fs::absolute(expand_user(path), ec);
  // An empty path stands for failure. Both callers treat it as a path that does not exist and
  // answer with ok false.
  return ec ? fs::path() : target;
}

}  // namespace

void DesktopBridge::reveal_directory(const Json& request_id, const std::string& path) {
  const fs::path target = reveal_target(path);
  bool ok = false;
  std::error_code ec;
  // This test follows links but reveal_command does not: a link to a folder is accepted here and
  // then shown within its parent rather than opened.
  if (fs::is_directory(target, ec)) {
    ok = starter_(reveal_command(target));
    if (!ok) logger()->warn("打开目录失败: {}", target.string());
  } else {
    logger()->warn("打开目录失败: {}", target.string());
  }
  emit_bridge_event(Json{{"requestId", request_id}, {"event", "revealed"}, {"ok", ok}});
}

void DesktopBridge::reveal_path(const Json& request_id, const std::string& path) {
  const fs::path target = reveal_target(path);
  bool ok = false;
  std::error_code ec;
  // A link whose target is gone is no existing path.
  if (!target.empty() && fs::exists(target, ec)) {
    ok = starter_(reveal_command(target));
    if (!ok) logger()->warn("定位文件失败: {}", target.string());
  } else {
    logger()->warn("定位文件失败: {}", target.string());
  }
  emit_bridge_event(Json{{"requestId", request_id}, {"event", "revealed"}, {"ok", ok}});
}

void DesktopBridge::save_attachments(const Json& request_id, const std::string& directory, const Json& items) {
  const fs::path folder = expand_user(directory);
  std::error_code ec;
  // directory is tested for emptiness before its expansion is trusted to name a folder. The page
  // gets one error event and nothing is downloaded.
  if (directory.empty() || !fs::is_directory(folder, ec)) {
    emit_bridge_event(Json{{"requestId", request_id}, {"event", "error"}, {"kind", "directoryMissing"}});
    return;
  }
  std::vector<SaveItem> kept;
  if (items.is_array()) {
    for (const auto& element : items) {
      // Unusable elements are skipped without a message. The request fails as "badRequest" only
      // when none is left: of three items with one foreign URL, two are still fetched.
      if (!element.is_object()) continue;
      std::string url = member_text(element, "url");
      if (!is_loopback_url(url)) continue;
      SaveItem item;
      // The id is kept as whatever JSON value the page sent, without conversion.
      item.id = element.contains("id") ? element["id"] : Json();
      item.url = url;
      item.filename = member_text(element, "filename");
      kept.push_back(std::move(item));
    }
  }
  if (kept.empty()) {
    emit_bridge_event(Json{{"requestId", request_id}, {"event", "error"}, {"kind", "badRequest"}});
    return;
  }
  std::string service_base;
  // The configured service address takes precedence. The origin of the first kept item serves only
  // while no menu dependencies are set or their address is empty.
  if (auto deps = menu_dependencies()) service_base = deps->base_url;
  if (service_base.empty()) service_base = url_origin(kept.front().url);

  auto self = shared_from_this();
  // Holds copies of all it needs, plus a reference to the bridge itself, because it runs after
  // this method has returned. It is called once the cookies are known, or with an empty list if
  // they cannot be had.
  auto start_saving = [self, request_id, folder, kept, service_base](std::vector<Cookie> cookies) {
    try {
      // The downloads leave the thread that delivers the cookies, which may be the main thread, so
      // the window stays responsive. Progress events go out while files are being saved, and
      // "done" follows with the totals.
      run_detached("bridge-attachments", [self, request_id, folder, kept, service_base, cookies] {
        try {
          Fetch fetch = service_fetch(service_base, cookies);
          Json summary = desktop::save_attachments(
              folder, kept, fetch, [&](const Json& event) { self->emit_bridge_event(event); }, request_id);
          self->emit_bridge_event(Json{{"requestId", request_id},
                                       {"event", "done"},
                                       {"directory", folder.string()},
                                       {"written", summary["written"]},
                                       {"failed", summary["failed"]}});
        } catch (const std::exception&) {
          logger()->warn("附件下载线程异常终止");
          self->emit_bridge_event(Json{{"requestId", request_id}, {"event", "error"}, {"kind", "internal"}});
        }
      });
    } catch (const std::exception&) {
      logger()->warn("附件下载线程启动失败");
    }
  };
  // The session cookie is HttpOnly: only the web view's store has it.
  bool posted = toolkit_.post([this, start_saving] {
    try {
      // The answer comes through a callback. A missing list is logged and the download still goes
      // ahead without cookies, since the service decides whether it needs them.
      toolkit_.cookies([start_saving](std::optional<std::vector<Cookie>> cookies) {
        if (!cookies) logger()->warn("收集 WKWebView cookie 失败，附件取件可能 401");
        start_saving(cookies ? *cookies : std::vector<Cookie>{});
      });
    } catch (const std::exception&) {
      logger()->warn("收集 WKWebView cookie 失败，附件取件可能 401");
      start_saving({});
    }
  });
  // When the main thread takes no work the callback will not come, so saving starts from here
  // instead.
  if (!posted) {
    logger()->warn("收集 WKWebView cookie 失败，附件取件可能 401");
    start_saving({});
  }
}

void DesktopBridge::evaluate(const std::string& script, const std::string& context,
                             std::function<void(bool ok)> completion) {
  // Wraps the optional completion so that an exception from it is logged here and does not reach
  // the toolkit's callback.
  auto finish = [context, completion](bool ok) {
    if (!completion) return;
    try {
      completion(ok);
    } catch (const std::exception&) {
      logger()->warn("{}：完成回调失败", context);
    }
  };
  auto work = [this, script, context, finish] {
    try {
      // Checked when the work runs, not when it is posted, because the window can close in
      // between.
      if (!toolkit_.has_window()) {
        logger()->warn("{}：窗口不存在", context);
        finish(false);
        return;
      }
      // Web-view calls belong to the main thread alone.
      if (!toolkit_.on_main_thread()) throw RuntimeError("不在主线程");
      toolkit_.evaluate(script, [context, finish](bool ok, const std::string& error) {
        if (!ok) logger()->warn("{}：注入失败: {}", context, error);
        finish(ok);
      });
    } catch (const std::exception&) {
      logger()->warn("{}：执行失败", context);
      finish(false);
    }
  };
  // The fallback runs on a worker rather than inline: there the main-thread test fails, so the web
  // view is left alone and the completion receives false. Inline, a caller on the main thread
  // would pass that test.
  if (!toolkit_.post(work)) {
    // The loop takes no more work; the evaluation reports its failure.
    run_detached("bridge-eval", work);
  }
}

void DesktopBridge::emit_bridge_event(const Json& payload) {
  evaluate(custom_event_script(BRIDGE_RESULT_EVENT, payload), "桥结果注入失败");
}

void DesktopBridge::notify_sync_finished() { evaluate(event_script(SYNC_FINISHED_EVENT), "同步完成事件注入失败"); }

void DesktopBridge::open_mail_from_notification(std::int64_t artifact_id, std::optional<std::string> account) {
  {
    std::lock_guard lock(mu_);
    // Only the latest click is kept; a second click before delivery replaces the first. The
    // account is trimmed and lowercased here, and a missing one becomes an empty string.
    pending_ = Pending{artifact_id, account ? unicode::to_lower(unicode::python_trim(*account)) : std::string()};
  }
  deliver_pending_notification();
}

std::optional<DesktopBridge::Pending> DesktopBridge::pending_notification() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void DesktopBridge::deliver_pending_notification() {
  std::optional<Pending> current;
  {
    // The click and the finished load arrive on different threads; deciding
    // under one lock keeps a click from being delivered twice.
    std::lock_guard lock(mu_);
    // Returning while a delivery is under way loses nothing, because its completion looks for a
    // newer click.
    if (!pending_ || delivering_) return;
    // This takes the page state's own lock while mu_ is held. PageLoadState calls nothing in the
    // bridge, so the two locks are not taken in the opposite order.
    if (!page_load_.is_set()) return;  // delivered by the next finished load
    delivering_ = true;
    current = pending_;
  }
  auto self = shared_from_this();
  // evaluate is called after the lock is released, because the completion takes mu_ itself.
  // Suppose mail 7 is being delivered and mail 9 is clicked: pending_ no longer equals current, so
  // 9 stays and is delivered next. Clicking 7 again with the same account leaves them equal, and
  // one delivery serves both clicks.
  evaluate(deep_link_script(current->artifact_id, current->account), "点击通知导航失败", [self, current](bool ok) {
    bool newer = false;
    {
      std::lock_guard lock(self->mu_);
      self->delivering_ = false;
      // There is no immediate retry, which could repeat without end while the page keeps failing.
      if (!ok) return;  // kept for the next finished load
      // A click that arrived meanwhile stays for its own delivery.
      if (self->pending_ == current) self->pending_.reset();
      newer = self->pending_.has_value();
    }
    // Called after the lock scope has closed, since the method locks mu_ again.
    if (newer) self->deliver_pending_notification();
  });
}

void DesktopBridge::page_loaded() {
  // The flag must be set first; deliver_pending_notification returns without doing anything while
  // it is clear.
  page_load_.set();
  deliver_pending_notification();
}

// Clearing the flag holds back later clicks. A pending one is kept, and page_loaded picks it up.
void DesktopBridge::page_failed() { page_load_.clear(); }

}  // namespace brevant::desktop
