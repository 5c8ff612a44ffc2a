#pragma once
// The desktop window's native menu: the whole tree as platform-neutral data
// (label keys, action markers, key equivalents), the built-in Chinese and
// English labels, the merge of the page's pushed labels, and the installer
// that renders the tree through the window toolkit and dispatches the
// chosen items. Installation and dispatch run on the main thread only.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json.h"

namespace brevant::desktop {

class WindowToolkit;

inline constexpr const char* APP_NAME = "brevant";
inline constexpr const char* APP_PLACEHOLDER = "{{app}}";
inline constexpr const char* WEBSITE_URL = "https://brevant.app";

struct ItemSpec {
  std::string key;
  std::string action;
  std::string key_equivalent;
  std::vector<std::string> modifiers{"cmd"};
};

// An entry with an empty key is a separator.
struct MenuDef {
  std::optional<std::string> key;  // nothing: the application menu
  std::vector<ItemSpec> items;
};

const std::vector<MenuDef>& menus();
// Every item key and every title key, in menu order.
const std::vector<std::string>& label_keys();
// "zh" and "en": label key -> raw label.
const std::map<std::string, std::string>& fallback_pack(std::string_view lang);

std::string format_label(std::string_view raw);
// The plain script of a "js:hash:" or "js:event:" marker; ValueError
// "非 JS 动作: <marker>" otherwise.
std::string js_snippet(std::string_view action);

struct MergedLabels {
  std::map<std::string, std::string> labels;  // every key of label_keys()
  std::vector<std::string> missing;           // sorted
};
// The fallback pack of initial_pack() overlaid with the accepted entries of
// `incoming` (known keys with non-empty text values); others are logged and
// ignored.
MergedLabels merge_labels(const json::Json* incoming);

// Preferred language tags: the non-empty values of LC_ALL, LC_MESSAGES and
// LANG, in this order.
std::vector<std::string> system_language_tags();
// "zh" when any tag begins with "zh" (any case), else "en".
std::string initial_pack(const std::vector<std::string>& tags);
std::string initial_pack();

using ShellActions = std::map<std::string, std::function<void()>>;
using ScriptChannel = std::function<void(const std::string& script)>;

// Renders menus() through the toolkit. Each install replaces the menu and
// the action registry; the script channel is the last one given.
class NativeMenu {
 public:
  explicit NativeMenu(WindowToolkit& toolkit) : toolkit_(toolkit) {}
  // `labels` must hold every key of label_keys(). Main thread.
  bool install(const std::map<std::string, std::string>& labels, ShellActions shell_actions,
               ScriptChannel inject_js);
  // Runs the action registered under `tag`; an unknown tag does nothing.
  void dispatch(int tag);
  std::size_t action_count() const { return registry_.size(); }

 private:
  WindowToolkit& toolkit_;
  std::map<int, std::pair<std::string, std::function<void()>>> registry_;
  ScriptChannel script_channel_;
};

}  // namespace brevant::desktop
