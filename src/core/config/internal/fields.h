#pragma once
// One table per settings group: each field's name, member, bound and
// variables. The loader reads the environment and the YAML section through it,
// so a field is declared once for both.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/config/settings.h"
#include "utils/env.h"
#include "utils/yaml.h"

namespace brevant::config::internal {

struct Rule {
  // mebibytes: greater than 0, and small enough that the size in bytes
  // (value × 1048576) fits a signed 64-bit integer.
  enum class Kind { none, greater_than, at_least, between, one_of, mebibytes } kind = Kind::none;
  double lo = 0, hi = 0;
  bool real = false;  // bounds of a number field print with a fraction
  std::vector<std::string_view> choices;

  static Rule gt(double lo) { return {Kind::greater_than, lo, 0}; }
  static Rule ge(double lo) { return {Kind::at_least, lo, 0}; }
  static Rule range(double lo, double hi) { return {Kind::between, lo, hi}; }
  static Rule real_range(double lo, double hi) { return {Kind::between, lo, hi, true}; }
  static Rule mebibytes() { return {Kind::mebibytes, 0, 0}; }
  static Rule choice(std::vector<std::string_view> c) { return {Kind::one_of, 0, 0, false, std::move(c)}; }
};

template <class G>
struct Field {
  std::string_view name;
  std::variant<std::string G::*, std::int64_t G::*, double G::*, bool G::*> member;
  Rule rule = {};
  // Variables read in this order; empty means prefix + NAME.
  std::vector<std::string_view> env_names = {};
};

template <class G>
struct GroupSpec {
  std::string_view name;    // "fetch"
  std::string_view prefix;  // "FETCH_"
  std::vector<Field<G>> fields;
  // Runs after every field has been read and checked (validators, clamps).
  void (*finish)(G&) = nullptr;
};

// ---- Conversions shared by every group ----------------------------------

// `source` is a text from the environment or a YAML value; the error names
// "<group>.<field>".
std::string to_text(const yaml::Value& source, const std::string& field);
std::int64_t to_int(const yaml::Value& source, const std::string& field);
double to_number(const yaml::Value& source, const std::string& field);
bool to_bool(const yaml::Value& source, const std::string& field);
void check_rule(const Rule& rule, double value, bool is_int, const std::string& field);
void check_choice(const Rule& rule, const std::string& value, const std::string& field);

std::vector<std::string> env_names_of(std::string_view prefix, std::string_view field,
                                      const std::vector<std::string_view>& declared);

// ---- Building a group ------------------------------------------------------

struct GroupInput {
  const yaml::Mapping* yaml = nullptr;  // the normalised section, when any
  // Fields whose YAML value wins over the environment.
  std::vector<std::string_view> yaml_locked = {};
};

template <class G>
G build_group(const GroupSpec<G>& spec, const GroupInput& input) {
  G group{};
  for (const auto& f : spec.fields) {
    const std::string field = std::string(spec.name) + "." + std::string(f.name);
    std::optional<yaml::Value> source;
    for (const auto& name : env_names_of(spec.prefix, f.name, f.env_names)) {
      if (auto v = env::get(name)) {
        source = yaml::Value(*v);
        break;
      }
    }
    if (input.yaml) {
      if (const yaml::Value* y = input.yaml->find(f.name)) {
        bool locked = false;
        for (auto l : input.yaml_locked) locked = locked || l == f.name;
        if (locked || !source) source = *y;
      }
    }
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(group.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (source) group.*member = to_text(*source, field);
            if (f.rule.kind == Rule::Kind::one_of) check_choice(f.rule, group.*member, field);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            if (source) group.*member = to_int(*source, field);
            check_rule(f.rule, static_cast<double>(group.*member), true, field);
          } else if constexpr (std::is_same_v<T, double>) {
            if (source) group.*member = to_number(*source, field);
            check_rule(f.rule, group.*member, false, field);
          } else {
            if (source) group.*member = to_bool(*source, field);
          }
        },
        f.member);
  }
  if (spec.finish) spec.finish(group);
  return group;
}

// The tables, one per group (settings_groups.cpp).
const GroupSpec<LLMConfig>& llm_spec();
const GroupSpec<MacOSNotificationConfig>& macos_notification_spec();
const GroupSpec<PushConfig>& push_spec();
const GroupSpec<ClassificationConfig>& classification_spec();
const GroupSpec<MailGroupsConfig>& mail_groups_spec();
const GroupSpec<AccountRegistryConfig>& account_registry_spec();
const GroupSpec<SignatureRegistryConfig>& signature_registry_spec();
const GroupSpec<TemplateRegistryConfig>& templates_registry_spec();
const GroupSpec<ThreadConfig>& thread_spec();
const GroupSpec<McpConfig>& mcp_spec();
const GroupSpec<OutboundConfig>& outbound_spec();
const GroupSpec<UpdateConfig>& update_spec();
const GroupSpec<AnalysisConfig>& analysis_spec();
const GroupSpec<AttachmentConfig>& attachment_spec();
const GroupSpec<CloudAttachmentConfig>& cloud_attachment_spec();
const GroupSpec<FetchConfig>& fetch_spec();
const GroupSpec<APIConfig>& api_spec();
const GroupSpec<ArchiveConfig>& archive_spec();

// The release checks of the root (no-ops unless distribution.release_build).
void check_release(const Settings& settings);

}  // namespace brevant::config::internal
