/*
 * Runs a desktop window with one web view on the GTK main loop, and turns GTK and WebKit signals
 * into calls to the handlers registered by the shell. The state sits in one Impl, whose raw
 * address is the user data of the signal callbacks, so callbacks and methods share the same window
 * pointers, page flags and open dialogs. load() comes first: until GTK is initialised,
 * create_window() and run() return at once and post() refuses work. A page load goes from the
 * policy decision through started and committed to finished or failed, and flags set on the way
 * decide which handler hears of it. Other threads reach the window through post(), which queues
 * work on the loop that run() blocks in.
 */
#include "desktop/gtk/gtk_toolkit.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include "core/config/env_file.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/tasks.h"

namespace brevant::desktop::gtk {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("brevant.desktop"); }

// GLib hands a callback one bare pointer, so the callable travels in a heap box: post() allocates
// it and free_posted() deletes it.
struct Posted {
  std::function<void()> work;
};

// An exception must not unwind through GLib's C frames, so those derived from std::exception end
// here in a log line and later posted work still runs.
gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  try {
    posted->work();
  } catch (const std::exception& e) {
    logger()->warn("主线程任务失败: {}", e.what());
  }
  // Removing the source makes the work run once, and leads GLib to call free_posted().
  return G_SOURCE_REMOVE;
}

// The destroy notify of the idle source: it also runs when the source goes without having been
// dispatched.
void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

// The modifiers a key equivalent is matched on; others (Caps Lock, Num Lock)
// do not count.
constexpr unsigned kShortcutModifiers = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK;

// Names fold into bits, so order and duplicates do not matter: {"cmd", "shift"} gives
// Control|Shift and {"cmd", "ctrl"} gives Control alone. An unknown name adds no bit.
GdkModifierType modifier_mask(const std::vector<std::string>& modifiers) {
  unsigned mask = 0;
  for (const auto& m : modifiers) {
    // The command key of the menu's model is the primary (Control) key here.
    if (m == "cmd" || m == "ctrl") mask |= GDK_CONTROL_MASK;
    else if (m == "shift") mask |= GDK_SHIFT_MASK;
    else if (m == "alt") mask |= GDK_MOD1_MASK;
  }
  return static_cast<GdkModifierType>(mask);
}

}  // namespace

// Declared public so that the free callback functions below can take it as their user data. The
// widget pointers are null before create_window() and again after on_destroy(), so each use tests
// them first.
struct GtkToolkit::Impl {
  std::thread::id main_thread;
  bool loaded = false;
  // Atomic because post() is called from other threads. True from load() until the loop in run()
  // has ended.
  std::atomic<bool> accepting{false};
  // Lets has_window() answer off the main thread, where reading the plain `window` pointer would
  // be a race.
  std::atomic<bool> window_alive{false};
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  // The menu's key equivalents, matched on the physical key: a key
  // equivalent with Shift ("]" with Ctrl+Shift) is typed as the shifted
  // character ("}"), which an accelerator on "]" never sees.
  struct KeyBinding {
    std::vector<guint16> keycodes;  // the keys that type the equivalent unshifted
    // Compared for equality, not as a subset: Ctrl+Shift+C does not trigger a binding on Ctrl+C.
    unsigned modifiers;
    // Borrowed from the menu bar. The bindings must be cleared whenever the bar is destroyed, or
    // these pointers dangle.
    GtkMenuItem* item;
  };
  std::vector<KeyBinding> key_bindings;
  // Owned by the widget tree, not by this struct; on_destroy() clears it when the window goes.
  WebKitWebView* view = nullptr;
  // Kept when the window is destroyed, so cookies() can still ask it afterwards.
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool downloads = false;
  bool fullscreen = false;
  // WebKit sends a finished event after a failed load too; this flag keeps that event from being
  // reported as a loaded page. The next start resets it.
  bool load_failed = false;
  // A page of the shell's own: asked for (its load not started yet), and
  // the one now loading or shown. Neither is reported as the page loading.
  bool own_page_asked = false;
  bool own_page = false;
  // The address the navigation now loading started with.
  std::string started_uri;
  // The address the newest navigation asked for: when a link on a page of
  // the shell's own starts one, the view still names that page.
  std::string requested_uri;
  // Set by restore_frame(); while it is empty, closing the window saves no geometry.
  std::string frame_name;
  std::function<void(const std::string&)> page_started;
  std::function<void()> page_loaded;
  std::function<void(const std::string&, const std::string&)> page_failed;
  std::function<void(const std::string&)> page_abandoned;
  std::function<void(const std::string&)> script_message;
  std::function<void()> quit_request;
  std::function<void(int)> menu_invoke;
  // These GLib sources hold the raw address of this struct, so the destructor removes them before
  // it is freed.
  std::vector<guint> signal_sources;
  // Dialogs running their own loop: when the window goes, they are answered
  // as cancelled, or a quit would wait for the user to close them.
  std::vector<GtkDialog*> open_dialogs;

  // The name "main" gives "window-main.frame", a line of four integers: x, y, width, height.
  fs::path frame_file(const std::string& name) const { return config::user_state_dir() / ("window-" + name + ".frame"); }

  // The names are AppKit selectors, colon included, each mapped to the nearest GTK or WebKit
  // operation. A name without a branch does nothing, and once the window is gone none has any
  // effect, "terminate:" included.
  void run_standard_action(const std::string& action) {
    if (!window || !view) return;
    if (action == "cut:") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
    else if (action == "copy:") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
    else if (action == "paste:") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
    else if (action == "selectAll:") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
    else if (action == "terminate:") request_quit();
    else if (action == "hide:" || action == "performMiniaturize:") gtk_window_iconify(GTK_WINDOW(window));
    else if (action == "performZoom:") {
      if (gtk_window_is_maximized(GTK_WINDOW(window))) gtk_window_unmaximize(GTK_WINDOW(window));
      else gtk_window_maximize(GTK_WINDOW(window));
    } else if (action == "toggleFullScreen:") {
      if (fullscreen) gtk_window_unfullscreen(GTK_WINDOW(window));
      else gtk_window_fullscreen(GTK_WINDOW(window));
      fullscreen = !fullscreen;
    } else if (action == "orderFrontStandardAboutPanel:") {
      gtk_show_about_dialog(GTK_WINDOW(window), "program-name", "brevant", "version", "0.4.0", nullptr);
    }
  }

  // With a handler registered, the handler alone decides how to quit. Without one the window is
  // destroyed, and its destroy signal ends the loop.
  void request_quit() {
    if (quit_request) {
      quit_request();
    } else if (window) {
      gtk_widget_destroy(window);
    }
  }
};

namespace {

// Runs `dialog` modally and answers its response, listed as open meanwhile.
gint run_dialog(GtkToolkit::Impl* impl, GtkWidget* dialog) {
  // Listed before the nested loop starts, so that on_destroy() can find the dialog while it waits.
  impl->open_dialogs.push_back(GTK_DIALOG(dialog));
  // Other callbacks run inside this call, even on_destroy(), so impl->window may have become null
  // by the time it returns. The caller still has to destroy the dialog.
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  std::erase(impl->open_dialogs, GTK_DIALOG(dialog));
  return response;
}

// Reached whichever way the window goes: the close button, destroy_windows() or request_quit().
// The pointers are cleared before the dialogs are answered, so code that runs as those unwind
// already sees that there is no window.
void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<GtkToolkit::Impl*>(data);
  impl->window_alive = false;
  impl->window = nullptr;
  impl->view = nullptr;
  impl->box = nullptr;
  impl->menubar = nullptr;
  impl->key_bindings.clear();
  // Walks a copy, so a change to the list while responses are being delivered cannot invalidate
  // the iteration.
  for (GtkDialog* dialog : std::vector<GtkDialog*>(impl->open_dialogs)) gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
  // Ends gtk_main() in run(). A dialog's nested loop is a separate GLib loop, which the cancel
  // response above ends.
  gtk_main_quit();
}

// Before the window's own handling (and so before the page): a key
// equivalent of the menu activates its item, exactly as a click would.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* impl = static_cast<GtkToolkit::Impl*>(data);
  // Dropping the other bits means Ctrl+C with Num Lock on still compares as plain Control.
  const unsigned modifiers = event->state & kShortcutModifiers;
  for (const auto& binding : impl->key_bindings) {
    // A disabled item is passed over rather than swallowing the key, so the press can still reach
    // the page.
    if (binding.modifiers != modifiers || !gtk_widget_is_sensitive(GTK_WIDGET(binding.item))) continue;
    if (std::find(binding.keycodes.begin(), binding.keycodes.end(), event->hardware_keycode) ==
        binding.keycodes.end()) {
      continue;
    }
    // The handler may rebuild the menu and clear key_bindings, which would invalidate `binding`
    // and the loop, so nothing touches them after this call.
    gtk_menu_item_activate(binding.item);
    // TRUE stops further handling, so the page does not see a key that the menu has used.
    return TRUE;
  }
  return FALSE;
}

// The keys that type `keyval` without a modifier, in any layout group.
std::vector<guint16> unshifted_keycodes(guint keyval) {
  std::vector<guint16> out;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  GdkDisplay* display = gdk_display_get_default();
  // The entries cover all layout groups, so a letter is found even if its layout is not the active
  // one. The same key may be listed twice, which does no harm because the result is merely
  // searched.
  if (display && gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count)) {
    for (gint i = 0; i < count; ++i) {
      // Level 0 is the key without Shift. On a US layout "]" is at level 0 and kept, while "}" is
      // at level 1 of the same key and left out.
      if (keys[i].level == 0) out.push_back(static_cast<guint16>(keys[i].keycode));
    }
  }
  g_free(keys);
  return out;
}

// Runs when the user closes the window, while it still has a position and size to save.
// gtk_widget_destroy() sends no delete event, so a window destroyed from code does not pass
// through here.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<GtkToolkit::Impl*>(data);
  if (!impl->frame_name.empty() && impl->window) {
    gint x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(impl->window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(impl->window), &w, &h);
    std::ofstream(impl->frame_file(impl->frame_name)) << x << ' ' << y << ' ' << w << ' ' << h << '\n';
  }
  return FALSE;  // the window is destroyed, which ends the loop
}

constexpr const char* kBlankPage = "about:blank";

// An ordinary load reports page_started at its start and page_loaded at its finish. A page given
// to load_html() goes through the same events, but own_page keeps both handlers silent.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<GtkToolkit::Impl*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    impl->load_failed = false;
    const char* uri = webkit_web_view_get_uri(view);
    std::string started = uri ? uri : "";
    // A page of the shell's own has no address. A navigation asked for
    // before it (the window's first, on a slow start) may report its start
    // only now: that start is the navigation's, and the own page's is next.
    impl->own_page = impl->own_page_asked && (started.empty() || started == kBlankPage);
    // Used up only by the own page's start. If an earlier navigation's start arrives first, the
    // request stays pending for the next one.
    if (impl->own_page) impl->own_page_asked = false;
    // When the view reports no useful address yet, the one noted by on_decide_policy() takes its
    // place.
    if ((started.empty() || started == kBlankPage) && !impl->requested_uri.empty()) started = impl->requested_uri;
    // Cleared at each start, so a later navigation cannot inherit this address.
    impl->requested_uri.clear();
    impl->started_uri = impl->own_page ? "" : started;
    // Called once the flags are settled, because the handler may itself begin another load.
    if (!impl->own_page && impl->page_started) impl->page_started(impl->started_uri);
    return;
  }
  if (event == WEBKIT_LOAD_COMMITTED && !impl->own_page && !impl->load_failed) {
    // A port the web engine blocks itself: instead of failing, the
    // navigation commits an empty page, which must not count as loaded.
    const char* uri = webkit_web_view_get_uri(view);
    // Blank counts as a refusal only if something else was asked for; a navigation that really
    // started at about:blank passes.
    if (uri && std::string_view(uri) == kBlankPage && !impl->started_uri.empty() &&
        impl->started_uri != kBlankPage) {
      // Set so that the finished event still to come is ignored.
      impl->load_failed = true;
      if (impl->page_failed) impl->page_failed(impl->started_uri, "浏览器引擎拒绝打开这个地址，页面未加载");
    }
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED || impl->load_failed || impl->own_page) return;
  if (impl->page_loaded) impl->page_loaded();
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // New windows and response decisions are not examined here; they keep WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* impl = static_cast<GtkToolkit::Impl*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = action ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) : nullptr;
  // Just a note for the next started event in on_load_changed(); the decision itself is not
  // influenced.
  impl->requested_uri = uri ? uri : "";
  return FALSE;  // the engine decides as it would
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* impl = static_cast<GtkToolkit::Impl*>(data);
  // Set before the cases are told apart, since the finished event must be ignored for a cancelled
  // load as well as for a real failure.
  impl->load_failed = true;
  // Replaced by another navigation, or become a download: nothing failed.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD)) {
    if (!impl->own_page && impl->page_abandoned) impl->page_abandoned(uri ? uri : "");
    return FALSE;
  }
  if (impl->page_failed) impl->page_failed(uri ? uri : "", error && error->message ? error->message : "");
  // Handled: WebKit's own error page would finish loading in the page's
  // place and count as the page having loaded.
  return TRUE;
}

// The message is passed on as JSON text, whatever its type: the string hi arrives with its quotes,
// and an object {a: 1} as {"a":1}. A value with no JSON form yields null and is dropped.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* impl = static_cast<GtkToolkit::Impl*>(data);
  if (!impl->script_message) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_json(value, 0);
  if (!text) return;
  // Copied first so that the C buffer is already freed when the handler runs, even if that throws.
  std::string body(text);
  g_free(text);
  impl->script_message(body);
}

// Blocks in the dialog's nested loop until the user answers. TRUE tells WebKit that the
// destination has been dealt with, which holds for a cancelled download too.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* impl = static_cast<GtkToolkit::Impl*>(data);
  GtkWidget* dialog = gtk_file_chooser_dialog_new("保存文件", impl->window ? GTK_WINDOW(impl->window) : nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_SAVE, "取消", GTK_RESPONSE_CANCEL, "保存",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  if (suggested) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested);
  if (run_dialog(impl, dialog) == GTK_RESPONSE_ACCEPT) {
    char* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
    // The dialog has already asked about replacing an existing file; without this WebKit would
    // refuse to write over it.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
  } else {
    // Also taken when the window is destroyed while the dialog is open, as on_destroy() answers it
    // with cancel.
    webkit_download_cancel(download);
  }
  gtk_widget_destroy(dialog);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* impl = static_cast<GtkToolkit::Impl*>(data);
  // The signal belongs to the web context, so this one check covers every download the context
  // starts, whichever page began it.
  if (!impl->downloads) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), impl);
}

// Not an asynchronous signal handler: GLib dispatches it from the main loop, so it may call GTK
// and the quit handler freely.
gboolean on_signal(gpointer data) {
  auto* impl = static_cast<GtkToolkit::Impl*>(data);
  impl->request_quit();
  // Staying installed lets a second signal ask again, and keeps the stored source id valid for the
  // destructor.
  return G_SOURCE_CONTINUE;
}

// One record per connected menu item, owned by the signal connection and deleted by
// free_activation() when the item goes.
struct MenuActivation {
  GtkToolkit::Impl* impl;
  std::string standard_action;
  int tag;
};

void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto* activation = static_cast<MenuActivation*>(data);
  // A standard action takes precedence; the tag is used only for entries without one.
  if (!activation->standard_action.empty()) {
    activation->impl->run_standard_action(activation->standard_action);
  } else if (activation->impl->menu_invoke) {
    // A copy: the callback may replace the menu bar, and this item with it.
    auto invoke = activation->impl->menu_invoke;
    invoke(activation->tag);
  }
}

void free_activation(gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); }

// Searches depth first in menu order, so the first match wins. An item that has a submenu is
// searched but is itself no match: looking up the title of a top-level menu does not return that
// menu.
GtkMenuItem* find_item(GtkWidget* shell, const std::string& label) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  GtkMenuItem* found = nullptr;
  for (GList* it = children; it && !found; it = it->next) {
    if (!GTK_IS_MENU_ITEM(it->data)) continue;
    GtkMenuItem* item = GTK_MENU_ITEM(it->data);
    const char* text = gtk_menu_item_get_label(item);
    GtkWidget* sub = gtk_menu_item_get_submenu(item);
    if (text && label == text && !sub) found = item;
    else if (sub) found = find_item(sub, label);
  }
  // The list is a fresh copy but the widgets in it still belong to the menu, so just the list is
  // freed.
  g_list_free(children);
  return found;
}

}  // namespace

GtkToolkit::GtkToolkit() : impl_(std::make_unique<Impl>()) {}

// The sources carry the address of Impl, so they must be gone before impl_ is destroyed; a signal
// arriving later would otherwise use freed memory.
GtkToolkit::~GtkToolkit() {
  for (guint id : impl_->signal_sources) g_source_remove(id);
}

// Calling it again is harmless. The thread that makes the first call becomes the main thread for
// on_main_thread().
bool GtkToolkit::load() {
  if (impl_->loaded) return true;
  impl_->main_thread = std::this_thread::get_id();
  // Unlike gtk_init(), this returns false without a display instead of ending the process, which
  // leaves load_problem() to explain.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  impl_->loaded = true;
  // Work may be posted from here on, before run(); it waits in the queue until the loop turns.
  impl_->accepting = true;
  return true;
}

std::string GtkToolkit::load_problem() const {
  if (impl_->loaded) return "";
  // Unset and empty variables both come back as "", so they are treated alike.
  auto value = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  const std::string x11 = value("DISPLAY"), wayland = value("WAYLAND_DISPLAY");
  constexpr const char* kElsewhere = "请在图形桌面会话中启动，或运行 `brevant ui` 在浏览器中打开界面。";
  if (x11.empty() && wayland.empty()) {
    return std::string("没有可用的图形显示：DISPLAY 和 WAYLAND_DISPLAY 都未设置，桌面窗口无法打开。") + kElsewhere;
  }
  // DISPLAY is the one named when both are set: ":0" and "wayland-0" give "DISPLAY=:0".
  const std::string which = x11.empty() ? "WAYLAND_DISPLAY=" + wayland : "DISPLAY=" + x11;
  return "无法连接图形显示（" + which + "），桌面窗口无法打开：请确认显示服务在运行、本用户有权使用它；或运行 "
         "`brevant ui` 在浏览器中打开界面。";
}

void GtkToolkit::allow_downloads() { impl_->downloads = true; }

// Builds from the inside out: the view takes its context and content manager at construction and
// cannot change them later, so both must exist first. Signals are connected before the first load,
// so its start is not missed.
bool GtkToolkit::create_window(const WindowOptions& options) {
  if (!impl_->loaded) return false;
  // Web storage and cookies persist between runs, in the per-user state
  // directory.
  // The store holds the session cookie: a private folder.
  const fs::path base = config::user_state_dir() / "webview";
  try {
    files::ensure_private_dir(base, true);
  } catch (const std::exception& e) {
    // An unusable folder is logged and window creation goes on.
    logger()->warn("网页存储目录不可用: {}", e.what());
  }
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (base / "data").c_str(), "base-cache-directory", (base / "cache").c_str(), nullptr);
  impl_->context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager, so the local one can go.
  g_object_unref(data);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(
      webkit_web_context_get_website_data_manager(impl_->context));
  // Without a storage file WebKit keeps cookies in memory, and they would be lost when the process
  // ends.
  webkit_cookie_manager_set_persistent_storage(cookies, (base / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_signal_connect(impl_->context, "download-started", G_CALLBACK(on_download_started), impl_.get());

  impl_->content = webkit_user_content_manager_new();
  if (!options.script_handler.empty()) {
    const std::string signal = "script-message-received::" + options.script_handler;
    // Connected before the name is registered, so no early message slips through. The gtk:: prefix
    // is needed because the plain name would find the member function on_script_message here.
    g_signal_connect(impl_->content, signal.c_str(), G_CALLBACK(gtk::on_script_message), impl_.get());
    webkit_user_content_manager_register_script_message_handler(impl_->content, options.script_handler.c_str());
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                            "user-content-manager", impl_->content, nullptr));
  if (!view) return false;
  impl_->view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), impl_.get());
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), impl_.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), impl_.get());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return false;
  impl_->window = window;
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  // The flag makes GTK read the minimum size and ignore the other geometry fields.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // GTK cannot keep the window buttons over the page, so the window keeps
  // its standard frame: without it there would be no close button.
  impl_->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), impl_->box);
  // Packed at the end and expanding, so the menu bar that set_menu_bar() packs at the start sits
  // above it and the page takes the remaining height.
  gtk_box_pack_end(GTK_BOX(impl_->box), view, TRUE, TRUE, 0);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), impl_.get());
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), impl_.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), impl_.get());
  impl_->window_alive = true;
  webkit_web_view_load_uri(impl_->view, options.url.c_str());
  gtk_widget_show_all(window);
  // Keys go to the page, not to the menu bar.
  gtk_widget_grab_focus(view);
  return true;
}

bool GtkToolkit::has_window() { return impl_->window_alive; }

// GTK cannot keep the window's buttons over the page.
bool GtkToolkit::supports_frameless() const { return false; }

void GtkToolkit::on_page_started(std::function<void(const std::string&)> handler) {
  impl_->page_started = std::move(handler);
}

void GtkToolkit::on_page_loaded(std::function<void()> handler) { impl_->page_loaded = std::move(handler); }

void GtkToolkit::on_page_abandoned(std::function<void(const std::string&)> handler) {
  impl_->page_abandoned = std::move(handler);
}

void GtkToolkit::on_page_failed(std::function<void(const std::string&, const std::string&)> handler) {
  impl_->page_failed = std::move(handler);
}

void GtkToolkit::on_script_message(std::function<void(const std::string&)> handler) {
  impl_->script_message = std::move(handler);
}

void GtkToolkit::on_quit_request(std::function<void()> handler) { impl_->quit_request = std::move(handler); }

// Blocks until the window is destroyed or stop_loop() is called. With no window the loop is not
// entered and the call returns.
void GtkToolkit::run(std::function<void()> start_hook) {
  if (!impl_->loaded) return;
  for (int sig : {SIGTERM, SIGINT}) impl_->signal_sources.push_back(g_unix_signal_add(sig, on_signal, impl_.get()));
  if (start_hook) {
    // Posted rather than called, so the hook starts once the loop is turning. It runs on its own
    // thread, where it may block without freezing the window, and must use post() for anything
    // that touches GTK.
    post([start_hook] {
      tasks::spawn_thread("desktop-start", [start_hook](std::stop_token) { start_hook(); }).detach();
    });
  }
  if (impl_->window_alive) gtk_main();
  // The loop that would run posted work has ended, so post() now answers false instead of
  // queueing.
  impl_->accepting = false;
}

// May be called from any thread. False means that the work was dropped and will not run.
bool GtkToolkit::post(std::function<void()> work) {
  if (!impl_->accepting) return false;
  // The default priority ranks above GLib's usual idle priority, so posted work does not wait
  // behind redrawing.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(work)}, free_posted);
  return true;
}

bool GtkToolkit::on_main_thread() { return std::this_thread::get_id() == impl_->main_thread; }

bool GtkToolkit::load_url(const std::string& url) {
  if (!impl_->view) return false;
  // Withdraws an own page whose start has not come yet, so that this load is not taken for it.
  impl_->own_page_asked = false;
  webkit_web_view_load_uri(impl_->view, url.c_str());
  return true;
}

bool GtkToolkit::load_html(const std::string& html) {
  if (!impl_->view) return false;
  // Set before the load, because the start event reads it. The null base address makes the view
  // report about:blank, which is what on_load_changed() checks for.
  impl_->own_page_asked = true;
  webkit_web_view_load_html(impl_->view, html.c_str(), nullptr);
  return true;
}

namespace {

struct EvalCall {
  std::function<void(JSCValue*, GError*)> done;
};

// Taking ownership on entry frees the call record however `done` ends.
void eval_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // Value and error are lent for the length of this call and released right after it, so `done`
  // must copy what it wants to keep.
  call->done(value, error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
}

// Returns at once; eval_finished() delivers the result later from the main loop. The length is
// passed explicitly, so the script is not cut at a NUL byte.
void start_eval(WebKitWebView* view, const std::string& script, std::function<void(JSCValue*, GError*)> done) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, eval_finished, new EvalCall{std::move(done)});
}

}  // namespace

// An empty `done` is accepted. Without a view it is called before this returns, otherwise later
// from the main loop.
void GtkToolkit::evaluate(const std::string& script, ScriptDone done) {
  if (!impl_->view) {
    if (done) done(false, "no web view");
    return;
  }
  start_eval(impl_->view, script, [done](JSCValue*, GError* error) {
    if (done) done(error == nullptr, error ? error->message : "");
  });
}

// Here `done` is called unconditionally, so it must not be empty.
void GtkToolkit::evaluate_text(const std::string& script, std::function<void(std::optional<std::string>)> done) {
  if (!impl_->view) {
    done(std::nullopt);
    return;
  }
  start_eval(impl_->view, script, [done](JSCValue* value, GError* error) {
    if (error || !value) {
      done(std::nullopt);
      return;
    }
    // Converts as JavaScript's String() does: 1 + 1 gives "2", and a script without a result gives
    // the text "undefined", not nullopt.
    char* text = jsc_value_to_string(value);
    std::optional<std::string> out;
    if (text) out = std::string(text);
    g_free(text);
    done(out);
  });
}

namespace {

struct CookieCall {
  WindowToolkit::CookiesDone done;
};

// A failure gives nullopt, which callers can tell from an empty list, meaning that there are no
// cookies.
void cookies_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieCall> call(static_cast<CookieCall*>(data));
  GError* error = nullptr;
  GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  if (error) {
    g_error_free(error);
    call->done(std::nullopt);
    return;
  }
  std::vector<Cookie> cookies;
  for (GList* it = list; it; it = it->next) {
    auto* c = static_cast<SoupCookie*>(it->data);
    cookies.push_back(Cookie{soup_cookie_get_name(c), soup_cookie_get_value(c),
                             soup_cookie_get_domain(c) ? soup_cookie_get_domain(c) : "",
                             soup_cookie_get_path(c) ? soup_cookie_get_path(c) : "/"});
  }
  // The finish call hands over both the list and its cookies, so both are freed, after the last
  // read of them.
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  call->done(std::move(cookies));
}

}  // namespace

void GtkToolkit::cookies(CookiesDone done) {
  // The context is null until create_window() has run, but survives the window, so cookies can
  // still be read after it closes.
  if (!impl_->context) {
    done(std::nullopt);
    return;
  }
  WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(
      webkit_web_context_get_website_data_manager(impl_->context));
  webkit_cookie_manager_get_all_cookies(manager, nullptr, cookies_finished, new CookieCall{std::move(done)});
}

// Blocks in a nested loop. Nullopt means the user cancelled, the window went away meanwhile, or
// the choice has no local path.
std::optional<fs::path> GtkToolkit::choose_folder(const std::optional<fs::path>& start) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new("选择文件夹", impl_->window ? GTK_WINDOW(impl_->window) : nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消", GTK_RESPONSE_CANCEL,
                                                  "选择", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
  if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
  std::optional<fs::path> chosen;
  if (run_dialog(impl_.get(), dialog) == GTK_RESPONSE_ACCEPT) {
    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name) chosen = fs::path(name);
    g_free(name);
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

// Replaces the whole menu on each call. It needs the window's box, so create_window() has to come
// first.
bool GtkToolkit::set_menu_bar(const std::vector<RenderedMenu>& menus, std::function<void(int)> on_invoke) {
  if (!impl_->window || !impl_->box) return false;
  impl_->menu_invoke = std::move(on_invoke);
  // Cleared before the old bar is destroyed, because the bindings point at its items. Destroying
  // the bar also frees their MenuActivation records.
  impl_->key_bindings.clear();
  if (impl_->menubar) gtk_widget_destroy(impl_->menubar);
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& menu : menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(menu.title.c_str());
    GtkWidget* sub = gtk_menu_new();
    for (const auto& entry : menu.entries) {
      GtkWidget* item = nullptr;
      if (entry.kind == MenuEntry::Kind::separator) {
        item = gtk_separator_menu_item_new();
      } else {
        item = gtk_menu_item_new_with_label(entry.label.c_str());
        if (entry.kind == MenuEntry::Kind::services) {
          // No services menu on this desktop: an empty, inactive submenu.
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), gtk_menu_new());
          gtk_widget_set_sensitive(item, FALSE);
        } else {
          g_signal_connect_data(item, "activate", G_CALLBACK(on_menu_activate),
                                new MenuActivation{impl_.get(), entry.standard_action, entry.tag}, free_activation,
                                static_cast<GConnectFlags>(0));
          // run_standard_action() has no counterpart for these two, so they are shown disabled;
          // on_key_press() then skips their keys as well.
          if (entry.standard_action == "hideOtherApplications:" || entry.standard_action == "unhideAllApplications:")
            gtk_widget_set_sensitive(item, FALSE);
          if (!entry.key_equivalent.empty()) {
            // Only the first character counts, and its case is dropped: "C" and "c" bind the same
            // key, and Shift has to come from the modifiers.
            gunichar ch = g_utf8_get_char(entry.key_equivalent.c_str());
            guint key = gdk_unicode_to_keyval(g_unichar_tolower(ch));
            const GdkModifierType mask = modifier_mask(entry.modifiers);
            impl_->key_bindings.push_back({unshifted_keycodes(key), static_cast<unsigned>(mask), GTK_MENU_ITEM(item)});
            // Shown beside the label; the key press itself is matched above.
            if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(item)); label && GTK_IS_ACCEL_LABEL(label)) {
              gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mask);
            }
          }
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  impl_->menubar = bar;
  gtk_box_pack_start(GTK_BOX(impl_->box), bar, FALSE, FALSE, 0);
  // The window may already be on screen, and widgets added later stay hidden until shown.
  gtk_widget_show_all(bar);
  return true;
}

bool GtkToolkit::activate_menu_item(const std::string& label) {
  if (!impl_->menubar) return false;
  GtkMenuItem* item = find_item(impl_->menubar, label);
  if (!item) return false;
  gtk_menu_item_activate(item);
  return true;
}

bool GtkToolkit::begin_window_drag() {
  if (!impl_->window) return false;
  GdkDisplay* display = gtk_widget_get_display(impl_->window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  gint x = 0, y = 0;
  // Asked for without a window, the position is in screen coordinates, which is what the move drag
  // expects.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), 1, x, y, GDK_CURRENT_TIME);
  return true;
}

// True means there is a window, not that a saved frame was found. The name is remembered either
// way, so that on_delete() writes to the same file.
bool GtkToolkit::restore_frame(const std::string& name) {
  if (!impl_->window) return false;
  impl_->frame_name = name;
  std::ifstream in(impl_->frame_file(name));
  int x = 0, y = 0, w = 0, h = 0;
  // "10 20 800 600" resizes to 800 by 600 and moves to (10, 20). A missing file, a short line or a
  // size such as 0 by 600 leaves the window as it is.
  if (in >> x >> y >> w >> h && w > 0 && h > 0) {
    gtk_window_resize(GTK_WINDOW(impl_->window), w, h);
    gtk_window_move(GTK_WINDOW(impl_->window), x, y);
  }
  return true;
}

// Writes the format restore_frame() reads, without waiting for the window to close. False if there
// is no window or the file cannot be opened.
bool GtkToolkit::save_frame(const std::string& name) {
  if (!impl_->window) return false;
  gint x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(impl_->window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(impl_->window), &w, &h);
  std::ofstream out(impl_->frame_file(name));
  out << x << ' ' << y << ' ' << w << ' ' << h << '\n';
  return static_cast<bool>(out);
}

// on_destroy() runs inside the destroy call and clears the pointer, so a second call returns
// false.
bool GtkToolkit::destroy_windows() {
  if (!impl_->window) return false;
  gtk_widget_destroy(impl_->window);
  return true;
}

void GtkToolkit::stop_loop() {
  // gtk_main_quit() outside a running loop makes GTK log a critical error, hence the check.
  if (gtk_main_level() > 0) gtk_main_quit();
}

bool GtkToolkit::alert(const std::string& title, const std::string& message) {
  if (!impl_->loaded || !on_main_thread()) {
    // Before load() the alert initialises GTK itself, so a startup problem can still be shown. If
    // GTK is already loaded and this is another thread, or there is no display, it answers false.
    if (impl_->loaded || !gtk_init_check(nullptr, nullptr)) return false;
    impl_->loaded = true;
    impl_->main_thread = std::this_thread::get_id();
  }
  // The message goes through "%s", so a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(impl_->window ? GTK_WINDOW(impl_->window) : nullptr, GTK_DIALOG_MODAL,
                                             GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "好", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // Gives up after 60 s, like the alert of the other platform.
  struct Timer {
    GtkWidget* dialog;
    bool fired = false;
  } timer{dialog};
  guint source = g_timeout_add_seconds(
      60,
      [](gpointer d) -> gboolean {
        auto* t = static_cast<Timer*>(d);
        t->fired = true;
        gtk_dialog_response(GTK_DIALOG(t->dialog), GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
      },
      &timer);
  gtk_dialog_run(GTK_DIALOG(dialog));
  // A source that has fired is already gone, and removing it again would make GLib complain.
  if (!timer.fired) g_source_remove(source);
  gtk_widget_destroy(dialog);
  return true;
}

}  // namespace brevant::desktop::gtk
