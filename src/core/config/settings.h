#pragma once
// The one typed configuration object of a process. Layers, highest first: the
// process environment (with the per-user env file loaded into it without
// overriding), the YAML file config/config.yaml, the built-in defaults.
// A loaded Settings never changes; a reload produces a new object, and holders
// compare the shared_ptr to notice one.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/config/groups.h"
#include "utils/error.h"

namespace brevant::config {

// Any bound, type or validator failure. The message is
// "配置项 <group>.<field> 无效: <reason>"; field() and reason() give the parts.
class SettingsValidationError : public ValueError {
 public:
  SettingsValidationError(std::string field, std::string reason);
  const char* type_name() const noexcept override { return "SettingsValidationError"; }
  const std::string& field() const noexcept { return field_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string field_;
  std::string reason_;
};

struct Settings {
  LLMConfig llm;
  MacOSNotificationConfig macos_notification;
  PushConfig push;
  ClassificationConfig classification;
  MailGroupsConfig mail_groups;
  AccountRegistryConfig account_registry;
  SignatureRegistryConfig signature_registry;
  TemplateRegistryConfig templates_registry;
  ThreadConfig thread;
  McpConfig mcp;
  OutboundConfig outbound;
  UpdateConfig update;
  DistributionConfig distribution;
  AnalysisConfig analysis;
  AttachmentConfig attachment;
  CloudAttachmentConfig cloud_attachment;
  FetchConfig fetch;
  APIConfig api;
  ArchiveConfig archive;
  std::string log_level = "INFO";   // LOG_LEVEL, YAML logging.level
  std::string log_format = "text";  // LOG_FORMAT, YAML logging.format
  std::string feedback_url;          // BREVANT_FEEDBACK_URL; empty: feedback not configured

  // One full load. Without a path the YAML file is looked up (development
  // checkout, then the packaged locations); a missing file is no error.
  // Throws SettingsValidationError, ValueError (unset placeholder variable),
  // yaml::YamlError, OSError.
  static Settings from_yaml(const std::optional<std::filesystem::path>& config_path = std::nullopt);
};

// The process's settings, loaded on first use and after each clear. A failed
// load is not kept: the error reaches the caller and the next call tries again.
std::shared_ptr<const Settings> get_settings();
// Drops the memo; the next get_settings loads anew.
void clear_settings_cache();
// clear_settings_cache() then get_settings().
std::shared_ptr<const Settings> reload_settings();

// The YAML file get_settings would read, or nullopt.
std::optional<std::filesystem::path> find_config_yaml();
// The development checkout the program runs from (holding CMakeLists.txt and
// config/config.yaml), or nullopt in a packaged program.
std::optional<std::filesystem::path> checkout_root();

}  // namespace brevant::config
