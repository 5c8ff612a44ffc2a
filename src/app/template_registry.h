#pragma once
// templates.yaml: plain-text quick replies (name, subject, body), stored
// verbatim. Placeholders such as {{name}} are never substituted here; the
// composing page expands them. Read afresh on every use, rewritten whole and
// atomically; writers hold the runtime's write_lock.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/yaml.h"

namespace brevant::config {
struct Settings;
}

namespace brevant::app {

BREVANT_ERROR_KIND(TemplateRegistryError, ValueError);

inline constexpr std::int64_t TEMPLATES_SCHEMA_VERSION = 1;
inline constexpr std::size_t TEMPLATE_NAME_MAX_CHARS = 100;
inline constexpr std::size_t TEMPLATE_SUBJECT_MAX_CHARS = 500;
inline constexpr std::size_t TEMPLATE_BODY_MAX_CHARS = 50000;

struct TemplateEntry {
  std::string id;
  std::string name;
  std::string subject;
  std::string body_text;
  // id, name, subject, body_text (also the HTTP form).
  yaml::Value to_document() const;
};

class TemplateSet {
 public:
  TemplateSet() = default;
  explicit TemplateSet(std::vector<TemplateEntry> templates) : templates_(std::move(templates)) {}
  // None when no regular file is there; TemplateRegistryError for bad content
  // (lengths are not checked on load).
  static std::optional<TemplateSet> load(const std::filesystem::path& path);
  std::int64_t version() const noexcept { return TEMPLATES_SCHEMA_VERSION; }
  const std::vector<TemplateEntry>& templates() const noexcept { return templates_; }
  const TemplateEntry* find(std::string_view id) const;
  yaml::Value to_document() const;

 private:
  std::vector<TemplateEntry> templates_;
};

// Limits counted in code points; the answer has an empty id.
TemplateEntry validate_template(std::string_view name, std::string_view subject, std::string_view body_text);
void save_template_set(const std::filesystem::path& path, const TemplateSet& set);
std::filesystem::path templates_path(const config::Settings& settings);
std::string template_slug(std::string_view name, const std::set<std::string>& existing);

}  // namespace brevant::app
