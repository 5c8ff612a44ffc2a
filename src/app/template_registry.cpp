/*
 * Loads, checks and rewrites the YAML file of mail templates. TemplateSet::load turns the file
 * into entries and throws TemplateRegistryError on the first invalid one, so a set is never partly
 * loaded. User input takes another path: validate_template checks it and returns an entry without
 * an id, the caller assigns one, for example from template_slug, and save_template_set writes the
 * whole set back.
 */
#include "app/template_registry.h"

#include <system_error>

#include "app/signature_registry.h"
#include "core/config/settings.h"
#include "utils/files.h"
#include "utils/unicode.h"

namespace brevant::app {
namespace fs = std::filesystem;
namespace {

// Unquoted scalars are accepted where text is expected: 2024 reads as "2024" and true as "true".
// Reals, lists and mappings throw.
std::string template_text_of(const yaml::Value* value) {
  if (!value || value->is_null()) return {};
  switch (value->kind()) {
    case yaml::Value::Kind::string:
      return value->as_string();
    case yaml::Value::Kind::boolean:
      return value->as_bool() ? "true" : "false";
    case yaml::Value::Kind::integer:
      return std::to_string(value->as_int());
    default:
      throw TemplateRegistryError("templates.yaml 的文本字段类型不合法");
  }
}

}  // namespace

yaml::Value TemplateEntry::to_document() const {
  return yaml::Mapping{{"id", id}, {"name", name}, {"subject", subject}, {"body_text", body_text}};
}

std::optional<TemplateSet> TemplateSet::load(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  yaml::Value doc;
  try {
    doc = yaml::parse(files::read_text(path));
  } catch (const yaml::YamlError& e) {
    throw TemplateRegistryError(std::string("templates.yaml 解析失败: ") + e.what());
  }
  // An empty file gives an empty set, whereas a missing file gave none above.
  if (doc.is_empty()) doc = yaml::Mapping{};
  if (!doc.is_mapping()) throw TemplateRegistryError("templates.yaml 顶层必须是映射");
  if (const auto* version = doc.find("version"); version && !version->is_null()) {
    if (!version->is_int() || version->as_int() < 1) {
      throw TemplateRegistryError("不支持的 templates.yaml 版本: " + yaml::describe(*version));
    }
  }
  std::vector<TemplateEntry> entries;
  std::set<std::string> ids;
  if (const auto* list = doc.find("templates"); list && !list->is_null()) {
    if (!list->is_list()) throw TemplateRegistryError("templates.yaml 的 templates 必须是列表");
    for (const auto& item : list->as_list()) {
      if (!item.is_mapping()) throw TemplateRegistryError("每个模板必须是映射");
      TemplateEntry entry;
      entry.id = unicode::trim(template_text_of(item.find("id")));
      entry.name = unicode::trim(template_text_of(item.find("name")));
      // Checked after trimming, so blanks count as missing. The length limits of validate_template
      // are not applied to entries read from the file.
      if (entry.id.empty() || entry.name.empty()) throw TemplateRegistryError("模板缺少 id 或 name");
      entry.subject = template_text_of(item.find("subject"));
      entry.body_text = template_text_of(item.find("body_text"));
      // Must come before the move below, which empties entry. The whole file is refused, since
      // find could reach only the first of two equal ids.
      if (!ids.insert(entry.id).second) throw TemplateRegistryError("templates.yaml 存在重复的模板 id");
      entries.push_back(std::move(entry));
    }
  }
  return TemplateSet(std::move(entries));
}

// The pointer refers into templates_ and is valid only while the set lives unchanged.
const TemplateEntry* TemplateSet::find(std::string_view id) const {
  for (const auto& entry : templates_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// These keys and those of TemplateEntry::to_document must match what load reads, or a saved file
// would lose data.
yaml::Value TemplateSet::to_document() const {
  yaml::List docs;
  for (const auto& entry : templates_) docs.push_back(entry.to_document());
  return yaml::Mapping{{"version", TEMPLATES_SCHEMA_VERSION}, {"templates", std::move(docs)}};
}

// The name is trimmed before it is measured and stored: 100 code points pass, 101 fail. The
// subject may be empty.
TemplateEntry validate_template(std::string_view name, std::string_view subject, std::string_view body_text) {
  std::string clean = unicode::trim(name);
  if (clean.empty()) throw TemplateRegistryError("模板名称不能为空");
  if (unicode::code_point_count(clean) > TEMPLATE_NAME_MAX_CHARS) {
    throw TemplateRegistryError("模板名称不能超过 " + std::to_string(TEMPLATE_NAME_MAX_CHARS) + " 字");
  }
  if (unicode::code_point_count(subject) > TEMPLATE_SUBJECT_MAX_CHARS) {
    throw TemplateRegistryError("模板主题不能超过 " + std::to_string(TEMPLATE_SUBJECT_MAX_CHARS) + " 字");
  }
  // Trimming serves only this test; the body is stored as given, with its surrounding blanks and
  // line breaks.
  if (unicode::python_trim(body_text).empty()) throw TemplateRegistryError("模板正文不能为空");
  if (unicode::code_point_count(body_text) > TEMPLATE_BODY_MAX_CHARS) {
    throw TemplateRegistryError("模板正文超过长度限制（" + std::to_string(TEMPLATE_BODY_MAX_CHARS / 1000) + " KB）");
  }
  // The empty id must be replaced before saving, because load refuses an entry without one.
  return TemplateEntry{"", std::move(clean), std::string(subject), std::string(body_text)};
}

void save_template_set(const fs::path& path, const TemplateSet& set) {
  // A bare file name has no parent path, so the current directory is used.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) fs::create_directories(dir);
  files::atomic_write(path, yaml::emit(set.to_document()), {.settle_after_rename = true});
}

// A configured path wins and has its user prefix expanded; an empty setting falls back to the
// archive root.
fs::path templates_path(const config::Settings& settings) {
  const std::string& configured = settings.templates_registry.path;
  if (!configured.empty()) return files::expand_user(configured);
  return settings.archive.root_resolved() / "templates.yaml";
}

std::string template_slug(std::string_view name, const std::set<std::string>& existing) {
  return registry_slug(name, "template", existing);
}

}  // namespace brevant::app
