/*
 * Holds the menu as one static table and turns it into a rendered menu with callbacks. Tree, label
 * keys and built-in labels are all derived from that table, so a new row reaches them together.
 * Labels pushed by the page are laid over the built-in ones, and install() combines the result
 * with the tree, gives a tag to the entries that need a callback and passes the whole to the
 * toolkit. A chosen tag comes back through dispatch(), which looks it up in the registry of the
 * latest install.
 */
#include "desktop/menu.h"

#include <algorithm>
#include <set>

#include "desktop/window_toolkit.h"
#include "utils/env.h"
#include "utils/error.h"
#include "utils/log.h"

namespace brevant::desktop {

namespace {

auto logger() { return log::get("brevant.desktop"); }

// Label texts are raw here: they may contain the app placeholder, which is filled in only when a
// menu is installed.
struct Row {
  const char* key;
  const char* action;
  const char* key_equivalent;
  std::vector<std::string> modifiers;
  const char* zh;
  const char* en;
};

struct MenuRows {
  const char* key;  // nullptr: the application menu
  const char* zh;
  const char* en;
  std::vector<Row> rows;  // a row with a null key is a separator
};

// table() copies this and CMD on its first call, so no static initializer in another source file
// may call it: the two might not be constructed yet.
const Row SEP{nullptr, "", "", {}, "", ""};
const std::vector<std::string> CMD{"cmd"};

// The prefix of an action decides its route in install(): "selector:" goes to the toolkit as a
// standard action, "js:" becomes a page script, and other markers are looked up whole in the
// shell's actions. "py:services-menu" is the exception and needs no callback.
const std::vector<MenuRows>& table() {
  static const std::vector<MenuRows> rows = {
      {nullptr, "", "",
       {
           {"menu.app.about", "selector:orderFrontStandardAboutPanel:", "", CMD, "关于 {{app}}", "About {{app}}"},
           SEP,
           {"menu.app.settings", "js:hash:#/settings", ",", CMD, "设置…", "Settings…"},
           SEP,
           {"menu.app.openDataDir", "py:open_data_dir", "", CMD, "打开数据目录", "Open Data Folder"},
           {"menu.app.openLogFile", "py:open_log_file", "", CMD, "打开日志文件", "Open Log File"},
           {"menu.app.openInBrowser", "py:open_in_browser", "", CMD, "在浏览器中打开", "Open in Browser"},
           SEP,
           {"menu.app.services", "py:services-menu", "", CMD, "服务", "Services"},
           SEP,
           {"menu.app.hide", "selector:hide:", "h", CMD, "隐藏 {{app}}", "Hide {{app}}"},
           {"menu.app.hideOthers", "selector:hideOtherApplications:", "h", {"cmd", "alt"}, "隐藏其他", "Hide Others"},
           {"menu.app.showAll", "selector:unhideAllApplications:", "", CMD, "显示全部", "Show All"},
           SEP,
           {"menu.app.quit", "selector:terminate:", "q", CMD, "退出 {{app}}", "Quit {{app}}"},
       }},
      {"menu.file", "文件", "File",
       {
           {"menu.file.newMessage", "js:event:menu-compose", "n", CMD, "新邮件", "New Message"},
           SEP,
           {"menu.file.syncNow", "js:event:menu-sync-now", "s", {"cmd", "shift"}, "立即同步", "Sync Now"},
       }},
      {"menu.edit", "编辑", "Edit",
       {
           {"menu.edit.cut", "selector:cut:", "x", CMD, "剪切", "Cut"},
           {"menu.edit.copy", "selector:copy:", "c", CMD, "拷贝", "Copy"},
           {"menu.edit.paste", "selector:paste:", "v", CMD, "粘贴", "Paste"},
           {"menu.edit.selectAll", "selector:selectAll:", "a", CMD, "全选", "Select All"},
       }},
      {"menu.view", "显示", "View",
       {
           {"menu.view.toggleSidebar", "js:event:menu-toggle-sidebar", "]", {"cmd", "shift"}, "切换侧边栏",
            "Toggle Sidebar"},
           SEP,
           {"menu.view.enterFullscreen", "selector:toggleFullScreen:", "f", {"cmd", "ctrl"}, "进入全屏",
            "Enter Full Screen"},
       }},
      {"menu.go", "前往", "Go",
       {
           {"menu.go.inbox", "js:hash:#/inbox", "1", CMD, "收件箱", "Inbox"},
           {"menu.go.sent", "js:hash:#/sent", "2", CMD, "已发送", "Sent"},
           {"menu.go.drafts", "js:hash:#/drafts", "3", CMD, "草稿箱", "Drafts"},
           {"menu.go.allMail", "js:hash:#/archive", "4", CMD, "全部邮件", "All Mail"},
           {"menu.go.junk", "js:hash:#/junk", "5", CMD, "垃圾箱", "Junk"},
           {"menu.go.hidden", "js:hash:#/hidden", "6", CMD, "已隐藏", "Hidden"},
           {"menu.go.contacts", "js:hash:#/contacts", "7", CMD, "通讯录", "Contacts"},
           {"menu.go.storage", "js:hash:#/health", "8", CMD, "存储与备份", "Storage & Backups"},
       }},
      {"menu.window", "窗口", "Window",
       {
           {"menu.window.minimize", "selector:performMiniaturize:", "m", CMD, "最小化", "Minimize"},
           {"menu.window.zoom", "selector:performZoom:", "", CMD, "缩放", "Zoom"},
       }},
      {"menu.help", "帮助", "Help",
       {
           {"menu.help.shortcuts", "js:event:menu-help", "/", {"cmd", "shift"}, "快捷键", "Shortcuts"},
           {"menu.help.website", "py:open_website", "", CMD, "官网", "Website"},
       }},
  };
  return rows;
}

// substr clamps the length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Event names and routes come from the fixed table, but they still go in
// single quotes only after a check that nothing in them can end the literal.
bool plain_token(std::string_view text) {
  // all_of is true for an empty range, so emptiness is tested separately; a bare "js:hash:" is
  // thereby refused.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '#' || c == '/' || c == '.';
  });
}

}  // namespace

// Built on the first call and kept for the life of the process, so callers may hold the reference.
const std::vector<MenuDef>& menus() {
  static const std::vector<MenuDef> defs = [] {
    std::vector<MenuDef> out;
    for (const auto& menu : table()) {
      MenuDef def;
      if (menu.key) def.key = menu.key;
      for (const auto& row : menu.rows) {
        if (!row.key) {
          // The empty braces matter: leaving out the last member would give the separator the
          // default "cmd" modifier.
          def.items.push_back(ItemSpec{"", "", "", {}});
        } else {
          def.items.push_back(ItemSpec{row.key, row.action, row.key_equivalent, row.modifiers});
        }
      }
      out.push_back(std::move(def));
    }
    return out;
  }();
  return defs;
}

// A title comes before its items. Separators and the application menu have no key and add nothing.
const std::vector<std::string>& label_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& menu : table()) {
      if (menu.key) out.emplace_back(menu.key);
      for (const auto& row : menu.rows)
        if (row.key) out.emplace_back(row.key);
    }
    return out;
  }();
  return keys;
}

// Any language other than "zh" gets the English pack, so an unknown code never fails. Both packs
// are built on the first call, whichever is asked for.
const std::map<std::string, std::string>& fallback_pack(std::string_view lang) {
  static const auto build = [](bool zh) {
    std::map<std::string, std::string> pack;
    for (const auto& menu : table()) {
      if (menu.key) pack[menu.key] = zh ? menu.zh : menu.en;
      for (const auto& row : menu.rows)
        if (row.key) pack[row.key] = zh ? row.zh : row.en;
    }
    return pack;
  };
  static const std::map<std::string, std::string> zh = build(true);
  static const std::map<std::string, std::string> en = build(false);
  return lang == "zh" ? zh : en;
}

std::string format_label(std::string_view raw) {
  std::string out(raw);
  const std::string placeholder = APP_PLACEHOLDER;
  for (std::size_t at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder, at)) {
    out.replace(at, placeholder.size(), APP_NAME);
    // Moves past the inserted name so that it is not searched again. In "About {{app}}" the
    // placeholder is at 6; seven characters are replaced by the seven of "brevant", the next
    // search starts at 13, the end, and finds nothing.
    at += std::char_traits<char>::length(APP_NAME);
  }
  return out;
}

// "js:hash:#/inbox" gives window.location.hash = '#/inbox'; and "js:event:menu-help" gives a
// dispatchEvent call. A known prefix with an unacceptable token falls through to the same error as
// a foreign marker.
std::string js_snippet(std::string_view action) {
  if (starts_with(action, "js:hash:")) {
    std::string_view route = action.substr(8);
    if (plain_token(route)) return "window.location.hash = '" + std::string(route) + "';";
  } else if (starts_with(action, "js:event:")) {
    std::string_view name = action.substr(9);
    if (plain_token(name)) return "window.dispatchEvent(new Event('" + std::string(name) + "'));";
  }
  throw ValueError("非 JS 动作: " + std::string(action));
}

// With a null or non-object `incoming` the labels are the plain fallback pack and `missing` holds
// all the keys.
MergedLabels merge_labels(const json::Json* incoming) {
  const auto& keys = label_keys();
  const std::set<std::string> known(keys.begin(), keys.end());
  MergedLabels out;
  // Starting from a full pack keeps a label for each known key, whatever the page leaves out.
  out.labels = fallback_pack(initial_pack());
  std::set<std::string> accepted;
  std::vector<std::string> ignored;
  if (incoming && incoming->is_object()) {
    for (auto it = incoming->begin(); it != incoming->end(); ++it) {
      const auto& value = it.value();
      // An empty string is refused like a wrong type, so it cannot blank a menu item; its key is
      // then reported both as ignored and as missing.
      if (known.count(it.key()) && value.is_string() && !value.get<std::string>().empty()) {
        out.labels[it.key()] = value.get<std::string>();
        accepted.insert(it.key());
      } else {
        ignored.push_back(it.key());
      }
    }
  }
  if (!ignored.empty()) {
    std::sort(ignored.begin(), ignored.end());
    std::string names;
    // At most eight names are logged, which bounds the line however much the page sends.
    for (std::size_t i = 0; i < ignored.size() && i < 8; ++i) names += (i ? ", " : "") + ignored[i];
    logger()->warn("菜单文案推送含未知键或无效值，忽略: {}", names);
  }
  for (const auto& key : keys)
    if (!accepted.count(key)) out.missing.push_back(key);
  // The keys were gathered in menu order, so they need sorting here.
  std::sort(out.missing.begin(), out.missing.end());
  return out;
}

std::vector<std::string> system_language_tags() {
  std::vector<std::string> tags;
  try {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      auto value = env::get(name);
      if (value && !value->empty()) tags.push_back(*value);
    }
  } catch (const std::exception&) {
    // Tags already gathered are dropped too; with none left, initial_pack() settles on English.
    return {};
  }
  return tags;
}

// Position does not count: "en_US.UTF-8" followed by "zh_CN.UTF-8" still gives "zh". Only the
// first two letters are compared.
std::string initial_pack(const std::vector<std::string>& tags) {
  for (const auto& tag : tags) {
    if (tag.size() >= 2 && (tag[0] == 'z' || tag[0] == 'Z') && (tag[1] == 'h' || tag[1] == 'H')) return "zh";
  }
  return "en";
}

std::string initial_pack() { return initial_pack(system_language_tags()); }

bool NativeMenu::install(const std::map<std::string, std::string>& labels, ShellActions shell_actions,
                         ScriptChannel inject_js) {
  // Replaced before the menu is built, so the new channel stays in place even if this install
  // fails later.
  script_channel_ = std::move(inject_js);
  auto label = [&](const std::string& key) {
    auto it = labels.find(key);
    // A key absent from `labels` takes its built-in text. at() throws for a key that the table
    // does not have either.
    return format_label(it == labels.end() ? fallback_pack(initial_pack()).at(key) : it->second);
  };
  // Filled locally and moved into the member only when complete, so an exception while building
  // leaves the earlier registry usable.
  std::map<int, std::pair<std::string, std::function<void()>>> registry;
  std::vector<RenderedMenu> rendered;
  for (const auto& def : menus()) {
    RenderedMenu menu;
    menu.title = def.key ? label(*def.key) : APP_NAME;
    menu.window_menu = def.key && *def.key == "menu.window";
    for (const auto& item : def.items) {
      MenuEntry entry;
      if (item.key.empty()) {
        entry.kind = MenuEntry::Kind::separator;
        menu.entries.push_back(std::move(entry));
        continue;
      }
      entry.label = label(item.key);
      entry.key_equivalent = item.key_equivalent;
      // Modifiers mean something only with a key, so the table's CMD on rows without a key
      // equivalent is not passed on.
      if (!item.key_equivalent.empty()) entry.modifiers = item.modifiers;
      const std::string& marker = item.action;
      // Tested before the general branch, which would otherwise look for a shell action, warn and
      // register an empty callback.
      if (marker == "py:services-menu") {
        entry.kind = MenuEntry::Kind::services;
      } else if (starts_with(marker, "selector:")) {
        // Standard actions carry no tag and never reach dispatch().
        entry.standard_action = marker.substr(9);
      } else {
        // Tags count up from 0 in menu order over the entries with callbacks: settings gets 0, the
        // data folder 1. The present table gives 17 actions, tags 0 to 16.
        const int tag = static_cast<int>(registry.size());
        entry.tag = tag;
        std::function<void()> callback;
        if (starts_with(marker, "js:")) {
          // Built now rather than on the click, so a malformed marker makes install() throw.
          const std::string script = js_snippet(marker);
          // The channel is read through `this` at the time of the click, while the script is a
          // copy held by the callback.
          callback = [this, script] {
            if (!script_channel_) {
              logger()->warn("JS 注入通道未初始化，菜单 JS 动作丢弃");
              return;
            }
            script_channel_(script);
          };
        } else {
          auto found = shell_actions.find(marker);
          if (found != shell_actions.end() && found->second) {
            callback = found->second;
          } else {
            logger()->warn("菜单动作 {} 无对应回调，点击将无效果", marker);
            // An empty function keeps the tag valid, so a click does nothing instead of calling an
            // empty std::function, which would throw.
            callback = [] {};
          }
        }
        registry[tag] = {marker, std::move(callback)};
      }
      menu.entries.push_back(std::move(entry));
    }
    rendered.push_back(std::move(menu));
  }
  // Must come before the toolkit gets the new bar: its tags refer to this registry, and the same
  // number may have meant another action before. If the toolkit refuses, the new registry stays.
  // The handler holds `this`, so this object must outlive the toolkit's use of it.
  registry_ = std::move(registry);
  if (!toolkit_.set_menu_bar(rendered, [this](int tag) { dispatch(tag); })) {
    logger()->warn("AppKit 不可用，原生菜单未安装");
    return false;
  }
  logger()->info("原生菜单已安装（{} 项动作）", registry_.size());
  return true;
}

void NativeMenu::dispatch(int tag) {
  auto it = registry_.find(tag);
  if (it == registry_.end()) return;
  // A copy: the callback may install a new menu and replace the registry.
  auto [marker, callback] = it->second;
  // A std::exception from an action ends here as a warning, so it does not unwind into the
  // toolkit's code that reported the click.
  try {
    callback();
  } catch (const std::exception&) {
    logger()->warn("菜单动作执行失败: {}", marker);
  }
}

}  // namespace brevant::desktop
