/*
 * Turns the parsed configuration file into sections keyed by settings group, in two passes.
 * expand_placeholders first rebuilds the tree with environment values put into its texts;
 * normalise then picks each group's section and flattens nested keys into the field names the
 * group tables look up. Values are moved but not converted or range-checked here, since that
 * happens when a group is built.
 */
#include "core/config/internal/yaml_config.h"

#include "utils/env.h"
#include "utils/error.h"

namespace brevant::config::internal {
namespace {

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// Shared null that member returns by reference for a missing key; it lives as long as the program,
// so such references never dangle.
const yaml::Value kNull;

const yaml::Value& member(const yaml::Value& mapping, std::string_view key) {
  const yaml::Value* v = mapping.find(key);
  return v ? *v : kNull;
}

// A section: absent, null and empty count as an empty mapping.
yaml::Value section_or_empty(const yaml::Value& v) { return v.is_empty() ? yaml::Value(yaml::Mapping{}) : v; }

// The first section unless it is absent or empty.
const yaml::Value& preferred(const yaml::Value& first, const yaml::Value& second) {
  // Returns one of its arguments by reference, so both must outlive the use of the result.
  return first.is_empty() ? second : first;
}

// Flattens tasks into per-task fields: tasks, draft, temperature becomes draft_temperature. The
// tasks key itself is dropped, and a section that is not a mapping passes through unchanged.
yaml::Value normalise_llm(const yaml::Value& raw) {
  if (!raw.is_mapping()) return raw;
  yaml::Mapping out;
  for (const auto& [k, v] : raw.as_mapping())
    if (k != "tasks") out.set(k, v);
  const yaml::Value& tasks = member(raw, "tasks");
  if (tasks.is_mapping()) {
    for (const auto& [name, task] : tasks.as_mapping()) {
      // A task written as a plain value has no parameters to take, so it is skipped without an
      // error.
      if (!task.is_mapping()) continue;
      // Names without such fields produce keys that the merge ignores.
      for (const char* param : {"temperature", "max_tokens"}) {
        if (const yaml::Value* p = task.find(param)) out.set(name + "_" + param, *p);
      }
    }
  }
  return yaml::Value(std::move(out));
}

// Renames the nested thresholds and learning keys to flat fields: thresholds, auto_confirm becomes
// auto_confirm_threshold. The pipeline key is left out of the result.
yaml::Value normalise_classification(const yaml::Value& raw) {
  if (!raw.is_mapping()) return raw;
  yaml::Mapping out;
  for (const auto& [k, v] : raw.as_mapping())
    if (k != "thresholds" && k != "learning" && k != "pipeline") out.set(k, v);
  // Without a thresholds key this is kNull, so the find calls below must accept a null value; the
  // same goes for learning.
  const yaml::Value& thresholds = member(raw, "thresholds");
  if (const yaml::Value* v = thresholds.find("auto_confirm")) out.set("auto_confirm_threshold", *v);
  if (const yaml::Value* v = thresholds.find("ask_confirm")) out.set("ask_confirm_threshold", *v);
  const yaml::Value& learning = member(raw, "learning");
  if (const yaml::Value* v = learning.find("enabled")) out.set("learning_enabled", *v);
  if (const yaml::Value* v = learning.find("min_feedback_for_rule")) out.set("min_feedback_for_rule", *v);
  return yaml::Value(std::move(out));
}

yaml::Value normalise_notification(const yaml::Value& raw) {
  if (!raw.is_mapping()) return raw;
  yaml::Mapping out;
  for (const auto& [k, v] : raw.as_mapping())
    if (k != "sounds") out.set(k, v);
  const yaml::Value& sounds = member(raw, "sounds");
  for (const char* level : {"low", "medium", "high", "urgent"}) {
    if (const yaml::Value* v = sounds.find(level)) out.set(std::string("sound_") + level, *v);
  }
  return yaml::Value(std::move(out));
}

}  // namespace

// Scans once from left to right. Inserted values are not scanned again, so a "${X}" inside a
// variable's value stays literal. Text that does not form a whole placeholder, such as "$5" or
// "${1A}", is copied character by character.
std::string expand_placeholders_in(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '$' && i + 2 < s.size() && s[i + 1] == '{' && name_start(s[i + 2])) {
      std::size_t j = i + 3;
      while (j < s.size() && name_char(s[j])) ++j;
      std::string_view name = s.substr(i + 2, j - (i + 2));
      std::optional<std::string_view> fallback;
      std::size_t end = std::string_view::npos;
      if (j < s.size() && s[j] == '}') {
        end = j;
      } else if (j < s.size() && s[j] == ':') {
        // The default runs to the first closing brace and so cannot contain one. "${A:b:c}" has
        // the default "b:c", and "${A:}" has an empty default, which counts as given and avoids
        // the error below.
        auto close = s.find('}', j + 1);
        if (close != std::string_view::npos) {
          fallback = s.substr(j + 1, close - (j + 1));
          end = close;
        }
      }
      if (end != std::string_view::npos) {
        if (auto value = env::get(name)) {
          out += *value;
        } else if (fallback) {
          out += *fallback;
        } else {
          throw ValueError("配置引用了未设置的环境变量: " + std::string(name));
        }
        i = end + 1;
        continue;
      }
    }
    out += s[i];
    ++i;
  }
  return out;
}

// Builds a new tree and leaves the input alone. An expanded text stays a text: "${PORT}" with 8765
// gives a string, which to_int converts later.
yaml::Value expand_placeholders(const yaml::Value& v) {
  if (v.is_string()) return yaml::Value(expand_placeholders_in(v.as_string()));
  if (v.is_list()) {
    yaml::List out;
    for (const auto& item : v.as_list()) out.push_back(expand_placeholders(item));
    return yaml::Value(std::move(out));
  }
  if (v.is_mapping()) {
    yaml::Mapping out;
    for (const auto& [k, item] : v.as_mapping()) out.set(k, expand_placeholders(item));
    return yaml::Value(std::move(out));
  }
  return v;
}

NormalisedYaml normalise(const yaml::Value& doc) {
  NormalisedYaml out;
  // An empty file gives no sections, so every group falls back to the environment and its
  // defaults.
  if (doc.is_null()) return out;
  if (!doc.is_mapping()) throw ValueError("配置文件的顶层必须是键值映射");

  out.sections["llm"] = normalise_llm(section_or_empty(member(doc, "llm")));
  out.sections["classification"] = normalise_classification(section_or_empty(member(doc, "classification")));
  out.sections["analysis"] = section_or_empty(member(doc, "analysis"));
  // When notifications is absent, the lookup of macos in it also gives null, and the top-level
  // macos_notification section is used.
  const yaml::Value& notifications = member(doc, "notifications");
  out.sections["macos_notification"] = normalise_notification(
      section_or_empty(preferred(member(notifications, "macos"), member(doc, "macos_notification"))));
  // Opposite preferences on purpose: the singular wins for cloud attachments,
  // the plural for attachments.
  out.sections["cloud_attachment"] =
      section_or_empty(preferred(member(doc, "cloud_attachment"), member(doc, "cloud_attachments")));
  out.sections["attachment"] = section_or_empty(preferred(member(doc, "attachments"), member(doc, "attachment")));
  // These sections already use the field names of their groups, so nothing is renamed.
  for (const char* name : {"fetch", "api", "archive", "update"}) out.sections[name] = section_or_empty(member(doc, name));
  // Kept as found, not turned into an empty mapping; build_distribution checks its type itself.
  out.distribution = member(doc, "distribution");
  const yaml::Value& logging = member(doc, "logging");
  out.log_level = member(logging, "level");
  out.log_format = member(logging, "format");
  return out;
}

}  // namespace brevant::config::internal
