#include "core/config/settings.h"

#include <gtest/gtest.h>

#include <functional>

#include "config_fixture.h"
#include "core/config/env_file.h"
#include "core/config/internal/loading.h"
#include "utils/tasks.h"
#include "utils/error.h"
#include "utils/yaml.h"

namespace brevant::config {
namespace {

namespace fs = std::filesystem;
using testing::ConfigTest;
using Env = std::vector<std::pair<std::string, std::string>>;

class SettingsTest : public ConfigTest {
 protected:
  void set_env(const Env& vars) {
    for (const auto& [name, value] : vars) env::set(name, value);
  }
};

TEST_F(SettingsTest, DefaultsWithoutYaml) {
  Settings s = load_env_only();
  EXPECT_EQ(s.llm.base_url, "http://localhost:1234/v1");
  EXPECT_EQ(s.llm.provider, "lm_studio");
  EXPECT_EQ(s.llm.summarize_temperature, 0.5);
  EXPECT_EQ(s.fetch.interval, 300);
  EXPECT_EQ(s.api.port, 8765);
  EXPECT_EQ(s.archive.sent_copy_policy, "local_only");
  EXPECT_EQ(s.classification.default_category, "未分类");
  EXPECT_FALSE(s.distribution.release_build);
  EXPECT_EQ(s.log_level, "INFO");
  EXPECT_EQ(s.log_format, "text");
  EXPECT_EQ(s.attachment.max_size_bytes(), 100 * 1048576);
  EXPECT_EQ(s.cloud_attachment.max_size_bytes(), 2048LL * 1048576);
  EXPECT_FALSE(s.cloud_attachment.enabled());
  EXPECT_EQ(s.archive.root_resolved(), home_ / ".brevant-v2");
  EXPECT_EQ(s.archive.database_path(), home_ / ".brevant-v2" / "data" / "brevant.db");
  EXPECT_EQ(s.archive.blob_root(), home_ / ".brevant-v2" / "store" / "blobs");
  EXPECT_EQ(s.archive.backup_root_resolved(), home_ / ".brevant-v2" / "backups");
  EXPECT_EQ(s.archive.max_message_bytes(), 150 * 1048576);
  EXPECT_EQ(s.archive.cold_import_max_total_bytes(), 2048LL * 1048576);
  EXPECT_EQ(s.archive.max_indexed_text_bytes(), 8 * 1048576);
  // An empty YAML file is the same as none.
  Settings empty = load("");
  EXPECT_EQ(empty.fetch.interval, 300);
  EXPECT_FALSE(empty.distribution.release_build);
}

struct PrecedenceCase {
  const char* what;
  Env env;
  std::string env_file;  // contents of the per-user env file
  std::string yaml;
  std::function<void(const Settings&)> check;
};

TEST_F(SettingsTest, EnvironmentOverYamlOverDefaults) {
  const PrecedenceCase cases[] = {
      {"env wins over yaml", {{"FETCH_INTERVAL", "45"}}, "", "fetch:\n  interval: 120\n",
       [](const Settings& s) { EXPECT_EQ(s.fetch.interval, 45); }},
      {"yaml alone", {}, "", "fetch:\n  interval: 120\n", [](const Settings& s) { EXPECT_EQ(s.fetch.interval, 120); }},
      {"neither", {}, "", "fetch: {}\n", [](const Settings& s) { EXPECT_EQ(s.fetch.interval, 300); }},
      {"present but empty variable keeps its empty value", {{"LM_STUDIO_API_KEY", ""}}, "",
       "llm:\n  api_key: from-yaml\n", [](const Settings& s) { EXPECT_EQ(s.llm.api_key, ""); }},
      {"the second key variable also counts", {{"LM_STUDIO_API_TOKEN", "tok"}}, "", "llm:\n  api_key: from-yaml\n",
       [](const Settings& s) { EXPECT_EQ(s.llm.api_key, "tok"); }},
      {"first variable of a field wins", {{"LM_STUDIO_URL", "http://a:1"}, {"LM_STUDIO_BASE_URL", "http://b:2"}}, "",
       "", [](const Settings& s) { EXPECT_EQ(s.llm.base_url, "http://a:1"); }},
      {"push endpoint trimmed to its origin", {{"PUSH_APNS_ENDPOINT", " https://localhost:8443/ "}}, "", "",
       [](const Settings& s) { EXPECT_EQ(s.push.apns_endpoint, "https://localhost:8443"); }},
      {"base url from yaml", {}, "", "llm:\n  base_url: https://models.lan/v1/\n",
       [](const Settings& s) { EXPECT_EQ(s.llm.base_url, "https://models.lan/v1"); }},
      {"yaml fills the fields the environment leaves", {{"BREVANT_API_PORT", "9001"}}, "",
       "api:\n  port: 9100\n  host: 0.0.0.0\n",
       [](const Settings& s) {
         EXPECT_EQ(s.api.port, 9001);
         EXPECT_EQ(s.api.host, "0.0.0.0");
       }},
      {"per-user file over yaml", {}, "FETCH_BATCH_SIZE='70'\n", "fetch:\n  batch_size: 20\n",
       [](const Settings& s) { EXPECT_EQ(s.fetch.batch_size, 70); }},
      {"real environment over per-user file", {{"FETCH_BATCH_SIZE", "80"}}, "FETCH_BATCH_SIZE='70'\n", "",
       [](const Settings& s) { EXPECT_EQ(s.fetch.batch_size, 80); }},
      {"root fields", {{"LOG_LEVEL", "DEBUG"}}, "", "logging:\n  level: WARNING\n  format: json\n",
       [](const Settings& s) {
         EXPECT_EQ(s.log_level, "DEBUG");
         EXPECT_EQ(s.log_format, "json");
       }},
      {"null root field keeps the default", {}, "", "logging:\n  level:\n",
       [](const Settings& s) { EXPECT_EQ(s.log_level, "INFO"); }},
      {"booleans in every accepted form", {{"MACOS_NOTIFICATION_ENABLED", "Off"}, {"PUSH_APNS_ENABLED", "Y"},
                                           {"BREVANT_MCP_AUTO_SPAWN", "1"}, {"OUTBOUND_BRAND_FOOTER_ENABLED", "TRUE"},
                                           {"ANALYSIS_ASSISTANT_ENABLED", "f"}},
       "", "analysis:\n  auto_summary_enabled: yes\n  thread_summary_enabled: 'no'\n",
       [](const Settings& s) {
         EXPECT_FALSE(s.macos_notification.enabled);
         EXPECT_TRUE(s.push.apns_enabled);
         EXPECT_TRUE(s.mcp.auto_spawn);
         EXPECT_TRUE(s.outbound.brand_footer_enabled);
         EXPECT_FALSE(s.analysis.assistant_enabled);
         EXPECT_TRUE(s.analysis.auto_summary_enabled);
         EXPECT_FALSE(s.analysis.thread_summary_enabled);
       }},
      {"groups the yaml cannot set", {{"ACCOUNTS_PATH", "~/acc.yaml"}}, "",
       "mail_groups:\n  path: /x\nthread:\n  subject_merge_max_span_days: 5\nmcp:\n  tools: all\n",
       [](const Settings& s) {
         EXPECT_EQ(s.account_registry.path, "~/acc.yaml");
         EXPECT_EQ(s.mail_groups.path, "");
         EXPECT_EQ(s.thread.subject_merge_max_span_days, 90);
         EXPECT_EQ(s.mcp.tools, "light");
       }},
      {"unknown names are ignored", {{"LM_STUDIO_NOT_A_FIELD", "x"}}, "",
       "fetch:\n  no_such_key: 1\nsomething_else:\n  a: 1\n",
       [](const Settings& s) { EXPECT_EQ(s.fetch.interval, 300); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    set_env(c.env);
    if (!c.env_file.empty()) test::write_file(env_file_, c.env_file);
    c.check(load(c.yaml));
  }
}

TEST_F(SettingsTest, EmptyBrevantEnvFileMeansTheDefaultFile) {
  test::write_file(home_ / ".brevant" / ".env", "FETCH_INTERVAL=77\n");
  overrides_.set("BREVANT_ENV_FILE", "");
  EXPECT_EQ(load_env_only().fetch.interval, 77);
}

TEST_F(SettingsTest, CheckoutEnvFileOnlyWithoutBrevantEnvFile) {
  fs::path checkout = tmp_ / "checkout";
  test::write_file(checkout / ".env", "BRVT_DEV='dev'\nFETCH_INTERVAL=33\n");
  struct Case {
    const char* what;
    std::optional<std::string> brevant_env_file;
    bool loads_checkout;
  };
  const Case cases[] = {
      {"absent", std::nullopt, true},
      {"empty counts as present", std::string(""), false},
      {"set", (home_ / "mine.env").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    if (c.brevant_env_file) {
      overrides_.set("BREVANT_ENV_FILE", *c.brevant_env_file);
    } else {
      overrides_.unset("BREVANT_ENV_FILE");
    }
    internal::load_env_files(checkout);
    EXPECT_EQ(env::present("BRVT_DEV"), c.loads_checkout);
  }
  // Loaded like the per-user file: never over what is already set.
  reset();
  overrides_.unset("BREVANT_ENV_FILE");
  env::set("FETCH_INTERVAL", "44");
  internal::load_env_files(checkout);
  EXPECT_EQ(env::get("FETCH_INTERVAL"), "44");
}

TEST_F(SettingsTest, ShippedConfigurationLoads) {
  auto root = checkout_root();
  ASSERT_TRUE(root.has_value()) << "tests run from the development checkout";
  EXPECT_EQ(*root, fs::path(BREVANT_SOURCE_DIR));
  auto path = find_config_yaml();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, *root / "config" / "config.yaml");
  Settings s = Settings::from_yaml(*path);
  EXPECT_FALSE(s.distribution.release_build);
}

struct PlaceholderCase {
  const char* what;
  Env env;
  std::string value;  // written as the YAML value of llm.model
  std::string expected;
};

TEST_F(SettingsTest, PlaceholdersExpand) {
  const PlaceholderCase cases[] = {
      {"set variable", {{"BRVT_A", "1"}}, "${BRVT_A}", "1"},
      {"two in one text", {{"BRVT_A", "1"}}, "${BRVT_A}-${BRVT_B:x}", "1-x"},
      {"text around", {{"BRVT_A", "mid"}}, "pre ${BRVT_A} post", "pre mid post"},
      {"empty default", {}, "'${BRVT_B:}'", ""},
      {"present but empty beats the default", {{"BRVT_A", ""}}, "'${BRVT_A:dflt}'", ""},
      {"default with colon and spaces", {}, "'${BRVT_B:a:b c}'", "a:b c"},
      {"name starting with a digit stays", {}, "'${1BRVT}'", "${1BRVT}"},
      {"unclosed stays", {}, "'${BRVT_A'", "${BRVT_A"},
      {"default stops at the first brace", {}, "'${BRVT_B:{x}}'", "{x}"},
      {"bare dollar stays", {{"BRVT_A", "v"}}, "'$BRVT_A and $'", "$BRVT_A and $"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    set_env(c.env);
    EXPECT_EQ(load("llm:\n  model: " + c.value + "\n").llm.model, c.expected);
  }
}

TEST_F(SettingsTest, PlaceholderFillsTypedFieldsAndUnsetOneFails) {
  EXPECT_EQ(load("api:\n  port: ${BRVT_API_PORT:8765}\n").api.port, 8765);
  env::set("BRVT_API_PORT", "9000");
  EXPECT_EQ(load("api:\n  port: ${BRVT_API_PORT:8765}\n").api.port, 9000);
  // The per-user env file is loaded before expansion.
  test::write_file(env_file_, "BRVT_FROM_FILE='filed'\n");
  EXPECT_EQ(load("llm:\n  model: ${BRVT_FROM_FILE}\n").llm.model, "filed");
  // Keys are not expanded; lists are.
  Settings s = load("llm:\n  ${BRVT_API_PORT}: x\nsomething:\n  - ${BRVT_API_PORT}\n");
  EXPECT_EQ(s.llm.model, "gemma-2-27b");

  for (const char* yaml : {"api:\n  token: ${BRVT_MISSING}\n", "ignored_section:\n  - deep: ['${BRVT_MISSING}']\n"}) {
    try {
      load(yaml);
      FAIL() << yaml;
    } catch (const SettingsValidationError&) {
      FAIL() << "not a field error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "配置引用了未设置的环境变量: BRVT_MISSING");
    }
  }
}

struct InvalidCase {
  Env env;
  std::string yaml;
  std::string field;
};

TEST_F(SettingsTest, EveryBoundAndValidatorFailsTheWholeLoad) {
  const InvalidCase cases[] = {
      {{{"LM_STUDIO_TIMEOUT", "0"}}, "", "llm.timeout"},
      {{{"LM_STUDIO_TIMEOUT", ""}}, "", "llm.timeout"},
      {{{"LM_STUDIO_MAX_CONCURRENT", "17"}}, "", "llm.max_concurrent"},
      {{{"LM_STUDIO_MAX_CONCURRENT", "0"}}, "", "llm.max_concurrent"},
      {{{"LM_STUDIO_RETRY_ATTEMPTS", "6"}}, "", "llm.retry_attempts"},
      {{{"LM_STUDIO_RETRY_ATTEMPTS", "-1"}}, "", "llm.retry_attempts"},
      {{{"LM_STUDIO_DISABLE_THINKING", "maybe"}}, "", "llm.disable_thinking"},
      {{{"LM_STUDIO_CLASSIFY_TEMPERATURE", "2.01"}}, "", "llm.classify_temperature"},
      {{{"LM_STUDIO_DRAFT_TEMPERATURE", "-0.1"}}, "", "llm.draft_temperature"},
      {{{"LM_STUDIO_TRANSLATE_TEMPERATURE", "hot"}}, "", "llm.translate_temperature"},
      {{{"LM_STUDIO_TRANSLATE_TEMPERATURE", "nan"}}, "", "llm.translate_temperature"},
      {{{"LM_STUDIO_SUMMARIZE_MAX_TOKENS", "-1"}}, "", "llm.summarize_max_tokens"},
      {{}, "llm:\n  tasks:\n    group_chat:\n      max_tokens: -5\n", "llm.group_chat_max_tokens"},
      {{}, "llm:\n  tasks:\n    extract_keywords:\n      temperature: 3\n", "llm.extract_keywords_temperature"},
      {{{"LM_STUDIO_GROUP_CHAT_TOOL_ROUNDS", "0"}}, "", "llm.group_chat_tool_rounds"},
      {{{"LM_STUDIO_GROUP_CHAT_TOOL_ROUNDS", "17"}}, "", "llm.group_chat_tool_rounds"},
      {{{"LM_STUDIO_URL", "ftp://models.lan/v1"}}, "", "llm.base_url"},
      {{{"LM_STUDIO_URL", "localhost:1234"}}, "", "llm.base_url"},
      {{{"LM_STUDIO_URL", "http:///v1"}}, "", "llm.base_url"},
      {{{"LM_STUDIO_URL", ""}}, "llm:\n  base_url: http://fine\n", "llm.base_url"},
      {{}, "llm:\n  model: 123\n", "llm.model"},
      {{{"MACOS_NOTIFICATION_ENABLED", "2"}}, "", "macos_notification.enabled"},
      {{{"PUSH_APNS_USE_SANDBOX", "sandbox"}}, "", "push.apns_use_sandbox"},
      {{{"PUSH_APNS_ENDPOINT", "http://push.lan:2197"}}, "", "push.apns_endpoint"},
      {{{"PUSH_APNS_ENDPOINT", "https://push.lan/3/device"}}, "", "push.apns_endpoint"},
      {{{"PUSH_APNS_ENDPOINT", "https://user:pw@push.lan"}}, "", "push.apns_endpoint"},
      {{{"PUSH_APNS_ENDPOINT", "push.lan:443"}}, "", "push.apns_endpoint"},
      {{{"CLASSIFICATION_AUTO_CONFIRM_THRESHOLD", "1.5"}}, "", "classification.auto_confirm_threshold"},
      {{{"CLASSIFICATION_ASK_CONFIRM_THRESHOLD", "-0.5"}}, "", "classification.ask_confirm_threshold"},
      {{{"CLASSIFICATION_ASK_CONFIRM_THRESHOLD", "0.95"}}, "", "classification.ask_confirm_threshold"},
      {{}, "classification:\n  thresholds:\n    auto_confirm: 0.5\n", "classification.ask_confirm_threshold"},
      {{{"CLASSIFICATION_MIN_FEEDBACK_FOR_RULE", "-1"}}, "", "classification.min_feedback_for_rule"},
      {{{"CLASSIFICATION_NOTIFY_MAX_AGE_HOURS", "-1"}}, "", "classification.notify_max_age_hours"},
      {{{"CLASSIFICATION_NOTIFY_CONSOLIDATE_THRESHOLD", "-1"}}, "", "classification.notify_consolidate_threshold"},
      {{{"CLASSIFICATION_LEARNING_ENABLED", "enabled"}}, "", "classification.learning_enabled"},
      {{{"THREAD_SUBJECT_MERGE_MAX_SPAN_DAYS", "-1"}}, "", "thread.subject_merge_max_span_days"},
      {{{"BREVANT_MCP_AUTO_SPAWN", "sometimes"}}, "", "mcp.auto_spawn"},
      {{{"OUTBOUND_BRAND_FOOTER_ENABLED", "x"}}, "", "outbound.brand_footer_enabled"},
      {{}, "distribution:\n  release_build: maybe\n", "distribution.release_build"},
      {{{"ANALYSIS_AUTO_SUMMARY_MIN_IMPORTANCE", "0"}}, "", "analysis.auto_summary_min_importance"},
      {{{"ANALYSIS_AUTO_SUMMARY_MIN_IMPORTANCE", "6"}}, "", "analysis.auto_summary_min_importance"},
      {{{"ATTACHMENT_MAX_SIZE_MB", "0"}}, "", "attachment.max_size_mb"},
      {{}, "attachments:\n  max_size_mb: -1\n", "attachment.max_size_mb"},
      {{{"CLOUD_ATTACHMENT_PROTOCOL", "S3"}}, "", "cloud_attachment.protocol"},
      {{{"CLOUD_ATTACHMENT_PROTOCOL", "ftp"}}, "", "cloud_attachment.protocol"},
      {{{"CLOUD_ATTACHMENT_LINK_EXPIRY_DAYS", "-1"}}, "", "cloud_attachment.link_expiry_days"},
      {{{"CLOUD_ATTACHMENT_MAX_SIZE_MB", "0"}}, "", "cloud_attachment.max_size_mb"},
      {{{"CLOUD_ATTACHMENT_S3_PATH_STYLE", "virtual"}}, "", "cloud_attachment.s3_path_style"},
      {{{"FETCH_INTERVAL", "0"}}, "", "fetch.interval"},
      {{{"FETCH_INTERVAL", "-5"}}, "", "fetch.interval"},
      {{{"FETCH_INTERVAL", "1.5"}}, "", "fetch.interval"},
      {{{"FETCH_INTERVAL", "abc"}}, "", "fetch.interval"},
      {{}, "fetch:\n  interval: true\n", "fetch.interval"},
      {{}, "fetch:\n  interval:\n", "fetch.interval"},
      {{{"FETCH_BATCH_SIZE", "0"}}, "", "fetch.batch_size"},
      {{{"FETCH_BATCH_SIZE", "1001"}}, "", "fetch.batch_size"},
      {{{"BREVANT_API_PORT", "0"}}, "", "api.port"},
      {{{"BREVANT_API_PORT", "65536"}}, "", "api.port"},
      {{}, "api:\n  port: '80a'\n", "api.port"},
      {{{"BREVANT_API_MAX_REQUEST_BYTES", "0"}}, "", "api.max_request_bytes"},
      {{{"BREVANT_API_ALLOW_DANGEROUS_TOOLS", "please"}}, "", "api.allow_dangerous_tools"},
      {{{"BREVANT_ARCHIVE_MAX_MESSAGE_MB", "0"}}, "", "archive.max_message_mb"},
      {{{"BREVANT_ARCHIVE_COLD_IMPORT_MAX_TOTAL_MB", "0"}}, "", "archive.cold_import_max_total_mb"},
      {{{"BREVANT_ARCHIVE_MAX_INDEXED_TEXT_MB", "0"}}, "", "archive.max_indexed_text_mb"},
      // MiB values whose size in bytes does not fit a signed 64-bit integer.
      {{{"BREVANT_ARCHIVE_MAX_MESSAGE_MB", "8796093022208"}}, "", "archive.max_message_mb"},
      {{}, "archive:\n  cold_import_max_total_mb: 9223372036854775807\n", "archive.cold_import_max_total_mb"},
      {{{"ATTACHMENT_MAX_SIZE_MB", "8796093022208"}}, "", "attachment.max_size_mb"},
      {{{"CLOUD_ATTACHMENT_MAX_SIZE_MB", "9000000000000"}}, "", "cloud_attachment.max_size_mb"},
      {{{"BREVANT_ARCHIVE_SENT_COPY_POLICY", "Append"}}, "", "archive.sent_copy_policy"},
      {{}, "archive:\n  sent_copy_policy: everywhere\n", "archive.sent_copy_policy"},
      {{{"BREVANT_ARCHIVE_BACKUP_KEEP", "-1"}}, "", "archive.backup_keep"},
      {{{"BREVANT_ARCHIVE_AUTO_BACKUP_ENABLED", "daily"}}, "", "archive.auto_backup_enabled"},
      {{}, "logging:\n  level: 5\n", "log_level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + " with " + (c.env.empty() ? c.yaml : c.env[0].first + "=" + c.env[0].second));
    reset();
    set_env(c.env);
    try {
      load(c.yaml);
      ADD_FAILURE() << "loaded";
    } catch (const SettingsValidationError& e) {
      EXPECT_EQ(e.field(), c.field);
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
      EXPECT_STREQ(e.type_name(), "SettingsValidationError");
    }
    // get_settings fails the same way and keeps nothing.
    if (c.yaml.empty()) {
      EXPECT_THROW(get_settings(), SettingsValidationError);
    }
  }
}

TEST_F(SettingsTest, ValidatorMessages) {
  struct Case {
    Env env;
    std::string reason;
  };
  const Case cases[] = {
      {{{"LM_STUDIO_URL", "ftp://x"}}, "LLM base_url 必须是有效的 http/https URL"},
      {{{"CLASSIFICATION_ASK_CONFIRM_THRESHOLD", "0.95"}}, "ask_confirm_threshold 不能高于 auto_confirm_threshold"},
      {{{"FETCH_INTERVAL", "0"}}, "必须大于 0，收到 0"},
      {{{"FETCH_BATCH_SIZE", "1001"}}, "必须在 1 到 1000 之间，收到 1001"},
      {{{"LM_STUDIO_CLASSIFY_TEMPERATURE", "2.5"}}, "必须在 0.0 到 2.0 之间，收到 2.5"},
      {{{"BREVANT_ARCHIVE_BACKUP_KEEP", "-1"}}, "必须大于或等于 0，收到 -1"},
      {{{"BREVANT_ARCHIVE_MAX_MESSAGE_MB", "8796093022208"}}, "换算成字节后超出范围，最大 8796093022207，收到 8796093022208"},
      {{{"BREVANT_ARCHIVE_MAX_MESSAGE_MB", "0"}}, "必须大于 0，收到 0"},
      {{{"BREVANT_ARCHIVE_SENT_COPY_POLICY", "Append"}},
       "必须是 \"append\"、\"provider\"、\"local_only\" 之一，收到 \"Append\""},
      {{{"FETCH_INTERVAL", "abc"}}, "必须是整数，收到 \"abc\""},
  };
  for (const auto& c : cases) {
    reset();
    set_env(c.env);
    try {
      load_env_only();
      ADD_FAILURE() << c.reason;
    } catch (const SettingsValidationError& e) {
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(std::string(e.what()), "配置项 " + e.field() + " 无效: " + c.reason);
    }
  }
}

TEST_F(SettingsTest, AcceptedEdgeValues) {
  struct Case {
    Env env;
    std::function<void(const Settings&)> check;
  };
  const Case cases[] = {
      {{{"FETCH_INTERVAL", "10"}}, [](const Settings& s) { EXPECT_EQ(s.fetch.interval, FETCH_MIN_INTERVAL_SECONDS); }},
      {{{"FETCH_INTERVAL", "1"}}, [](const Settings& s) { EXPECT_EQ(s.fetch.interval, 30); }},
      {{{"FETCH_INTERVAL", "45"}}, [](const Settings& s) { EXPECT_EQ(s.fetch.interval, 45); }},
      {{{"FETCH_INTERVAL", " 60 "}}, [](const Settings& s) { EXPECT_EQ(s.fetch.interval, 60); }},
      {{{"LM_STUDIO_URL", "http://models.lan:1234/v1///"}},
       [](const Settings& s) { EXPECT_EQ(s.llm.base_url, "http://models.lan:1234/v1"); }},
      {{{"LM_STUDIO_URL", "HTTPS://Models.lan"}}, [](const Settings& s) { EXPECT_EQ(s.llm.base_url, "HTTPS://Models.lan"); }},
      {{{"CLASSIFICATION_ASK_CONFIRM_THRESHOLD", "0.9"}},
       [](const Settings& s) { EXPECT_EQ(s.classification.ask_confirm_threshold, 0.9); }},
      {{{"CLASSIFICATION_AUTO_CONFIRM_THRESHOLD", "1"}, {"CLASSIFICATION_ASK_CONFIRM_THRESHOLD", "0"}},
       [](const Settings& s) { EXPECT_EQ(s.classification.auto_confirm_threshold, 1.0); }},
      {{{"LM_STUDIO_MAX_CONCURRENT", "16"}, {"LM_STUDIO_RETRY_ATTEMPTS", "0"}, {"LM_STUDIO_DRAFT_TEMPERATURE", "2"}},
       [](const Settings& s) {
         EXPECT_EQ(s.llm.max_concurrent, 16);
         EXPECT_EQ(s.llm.draft_temperature, 2.0);
       }},
      // The largest MiB values whose byte size still fits.
      {{{"BREVANT_ARCHIVE_MAX_MESSAGE_MB", "8796093022207"}, {"ATTACHMENT_MAX_SIZE_MB", "8796093022207"}},
       [](const Settings& s) {
         EXPECT_EQ(s.archive.max_message_bytes(), 8796093022207 * kMiB);
         EXPECT_EQ(s.attachment.max_size_bytes(), 8796093022207 * kMiB);
       }},
      {{{"BREVANT_API_PORT", "65535"}, {"BREVANT_ARCHIVE_BACKUP_KEEP", "0"}, {"BREVANT_ARCHIVE_SENT_COPY_POLICY", "append"}},
       [](const Settings& s) {
         EXPECT_EQ(s.api.port, 65535);
         EXPECT_EQ(s.archive.backup_keep, 0);
         EXPECT_EQ(s.archive.sent_copy_policy, "append");
       }},
  };
  for (const auto& c : cases) {
    reset();
    set_env(c.env);
    c.check(load_env_only());
  }
}

TEST_F(SettingsTest, SectionsAreNormalised) {
  Settings s = load(
      "llm:\n"
      "  model: local-model\n"
      "  summarize_temperature: 0.1\n"
      "  tasks:\n"
      "    summarize: {temperature: 0.9, max_tokens: 512}\n"
      "    group_chat: {max_tokens: 64}\n"
      "    unknown_task: {temperature: 9}\n"
      "    classify: not-a-mapping\n"
      "classification:\n"
      "  thresholds: {auto_confirm: 0.8, ask_confirm: 0.6}\n"
      "  learning: {enabled: false, min_feedback_for_rule: 9}\n"
      "  pipeline: {anything: 1}\n"
      "  default_category: 其他\n"
      "notifications:\n"
      "  macos:\n"
      "    enabled: false\n"
      "    sounds: {low: Tink, urgent: Sosumi}\n"
      "  wecom: {webhook: x}\n"
      "macos_notification:\n"
      "  sound_high: Ignored\n"
      "attachments: {max_size_mb: 20}\n"
      "attachment: {max_size_mb: 30}\n"
      "cloud_attachment: {protocol: s3}\n"
      "cloud_attachments: {protocol: webdav, s3_bucket: ignored}\n"
      "analysis: {output_language: en}\n"
      "update: {manifest_url: 'https://updates.example/m.json'}\n"
      "archive: {sent_mailbox_name: 已发送}\n");
  EXPECT_EQ(s.llm.model, "local-model");
  EXPECT_EQ(s.llm.summarize_temperature, 0.9);
  EXPECT_EQ(s.llm.summarize_max_tokens, 512);
  EXPECT_EQ(s.llm.group_chat_max_tokens, 64);
  EXPECT_EQ(s.llm.classify_temperature, 0.2);
  EXPECT_EQ(s.classification.auto_confirm_threshold, 0.8);
  EXPECT_EQ(s.classification.ask_confirm_threshold, 0.6);
  EXPECT_FALSE(s.classification.learning_enabled);
  EXPECT_EQ(s.classification.min_feedback_for_rule, 9);
  EXPECT_EQ(s.classification.default_category, "其他");
  EXPECT_FALSE(s.macos_notification.enabled);
  EXPECT_EQ(s.macos_notification.sound_low, "Tink");
  EXPECT_EQ(s.macos_notification.sound_urgent, "Sosumi");
  EXPECT_EQ(s.macos_notification.sound_high, "Ping");
  EXPECT_EQ(s.attachment.max_size_mb, 20);
  EXPECT_EQ(s.cloud_attachment.protocol, "s3");
  EXPECT_EQ(s.cloud_attachment.s3_bucket, "");
  EXPECT_EQ(s.analysis.output_language, "en");
  EXPECT_EQ(s.update.manifest_url, "https://updates.example/m.json");
  EXPECT_EQ(s.archive.sent_mailbox_name, "已发送");

  // The fallback names apply when the preferred section is absent or empty.
  Settings fallback = load(
      "notifications: {macos: {}}\n"
      "macos_notification: {sound_high: Bell}\n"
      "attachments: {}\n"
      "attachment: {max_size_mb: 30}\n"
      "cloud_attachments: {protocol: s3}\n"
      "fetch: 5\n");
  EXPECT_EQ(fallback.macos_notification.sound_high, "Bell");
  EXPECT_EQ(fallback.attachment.max_size_mb, 30);
  EXPECT_EQ(fallback.cloud_attachment.protocol, "s3");
  EXPECT_EQ(fallback.fetch.interval, 300) << "a section that is not a mapping is ignored";

  EXPECT_THROW(load("- a\n- b\n"), ValueError);
  EXPECT_THROW(load("fetch: [unclosed\n"), yaml::YamlError);
}

// Public keys only: nothing secret here.
const char* kEd25519Pem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEANoVHuzu/3SMe9NFeVuSutbMj1tdM98XVIz7lB3/Fo8U=\n"
    "-----END PUBLIC KEY-----\n";
const char* kEcPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEtYHQNuf+lRu/A/9Qah1HPx3h400b\n"
    "7/nRNyxiG1wyP2kFlBiEhb0NvtiydO6R4bSyd7nJZs7BrCexbfcvuHxwgA==\n"
    "-----END PUBLIC KEY-----\n";

std::string one_line(std::string pem) {
  std::string out;
  for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

std::string release_yaml(const std::string& manifest, const std::string& key) {
  yaml::Mapping update{{"manifest_url", yaml::Value(manifest)}, {"public_key_pem", yaml::Value(key)}};
  yaml::Mapping doc{{"distribution", yaml::Value(yaml::Mapping{{"release_build", yaml::Value(true)}})},
                    {"update", yaml::Value(update)}};
  return yaml::emit(yaml::Value(doc));
}

TEST_F(SettingsTest, ReleaseBuildChecks) {
  const std::string good_url = "https://updates.example/manifest.json";
  Settings ok = load(release_yaml(good_url, kEd25519Pem));
  EXPECT_TRUE(ok.distribution.release_build);
  EXPECT_NO_THROW(load(release_yaml("HTTPS://updates.example/m", one_line(kEd25519Pem))));

  struct Case {
    std::string manifest, key, field, reason;
  };
  const std::string url_reason = "正式发布包的 update.manifest_url 必须是无凭据的 HTTPS URL";
  const Case cases[] = {
      {"https://user@updates.example/m.json", kEd25519Pem, "update.manifest_url", url_reason},
      {"https://user:pw@updates.example/m.json", kEd25519Pem, "update.manifest_url", url_reason},
      {"http://updates.example/m.json", kEd25519Pem, "update.manifest_url", url_reason},
      {"https:///m.json", kEd25519Pem, "update.manifest_url", url_reason},
      {"", kEd25519Pem, "update.manifest_url", url_reason},
      {good_url, "  ", "update.public_key_pem", "正式发布包缺少 更新验签公钥（Ed25519 PUBLIC PEM）"},
      {good_url, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "update.public_key_pem",
       "正式发布包的 更新验签公钥 不能包含私钥"},
      {good_url, "-----BEGIN PUBLIC KEY-----\ngarbage\n-----END PUBLIC KEY-----\n", "update.public_key_pem",
       "正式发布包的 更新验签公钥 不是合法的 Ed25519 公钥"},
      {good_url, std::string(kEd25519Pem) + "公钥", "update.public_key_pem",
       "正式发布包的 更新验签公钥 不是合法的 Ed25519 公钥"},
      {good_url, kEcPem, "update.public_key_pem", "正式发布包的 更新验签公钥 必须是 Ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest + " / " + c.key);
    try {
      load(release_yaml(c.manifest, c.key));
      ADD_FAILURE() << "loaded";
    } catch (const SettingsValidationError& e) {
      EXPECT_EQ(e.field(), c.field);
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
  // Without the release marker nothing is checked.
  EXPECT_NO_THROW(load("update: {manifest_url: 'http://u:p@x'}\n"));
}

TEST_F(SettingsTest, ReleaseBuildLocksTheUpdateSource) {
  env::set("BREVANT_UPDATE_MANIFEST_URL", "https://elsewhere.example/evil.json");
  env::set("BREVANT_UPDATE_PUBLIC_KEY_PEM", "bogus");
  Settings s = load(release_yaml("https://updates.example/m.json", kEd25519Pem));
  EXPECT_EQ(s.update.manifest_url, "https://updates.example/m.json");
  EXPECT_EQ(s.update.public_key_pem, kEd25519Pem);
  // Not a release build: the environment wins as everywhere else.
  Settings dev = load("update: {manifest_url: 'https://updates.example/m.json'}\n");
  EXPECT_EQ(dev.update.manifest_url, "https://elsewhere.example/evil.json");
}

TEST_F(SettingsTest, ConfigurationWarnings) {
  struct Case {
    Env env;
    std::string expected;  // empty: no warning
  };
  const Case cases[] = {
      {{}, ""},
      {{{"ATTACHMENT_MAX_SIZE_MB", "200"}},
       "ATTACHMENT_MAX_SIZE_MB=200 编码后约需 285MB 单封上限，低于当前 BREVANT_ARCHIVE_MAX_MESSAGE_MB=150，"
       "大附件草稿将无法发送；建议把归档单封上限提高到 285MB 以上"},
      {{{"ATTACHMENT_MAX_SIZE_MB", "101"}, {"BREVANT_ARCHIVE_MAX_MESSAGE_MB", "146"}},
       "ATTACHMENT_MAX_SIZE_MB=101 编码后约需 146MB 单封上限，低于当前 BREVANT_ARCHIVE_MAX_MESSAGE_MB=146，"
       "大附件草稿将无法发送；建议把归档单封上限提高到 146MB 以上"},
      {{{"CLOUD_ATTACHMENT_WEBDAV_URL", "  HTTP://nas.lan/dav "}},
       "cloud_attachment.webdav_url 配置为 http://，WebDAV Basic 凭据将以明文形式在网络上传输，建议改用 "
       "https://（局域网自建存储可自行权衡忽略本告警）"},
      {{{"CLOUD_ATTACHMENT_PROTOCOL", "s3"}, {"CLOUD_ATTACHMENT_S3_ENDPOINT", "http://minio.lan:9000"}},
       "cloud_attachment.s3_endpoint 配置为 http://，S3 访问密钥 凭据将以明文形式在网络上传输，建议改用 "
       "https://（局域网自建存储可自行权衡忽略本告警）"},
      {{{"CLOUD_ATTACHMENT_PROTOCOL", "s3"}, {"CLOUD_ATTACHMENT_WEBDAV_URL", "http://nas.lan/dav"}}, ""},
      {{{"CLOUD_ATTACHMENT_WEBDAV_URL", "https://nas.lan/dav"}}, ""},
  };
  for (const auto& c : cases) {
    reset();
    set_env(c.env);
    auto& log = capture_log();
    load_env_only();
    std::string text = log.str();
    if (c.expected.empty()) {
      EXPECT_EQ(text.find("warning"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.expected), std::string::npos) << text;
      EXPECT_NE(text.find("warning"), std::string::npos) << text;
    }
  }
}

TEST_F(SettingsTest, ArchivePathsAndCloudSwitch) {
  env::set("BREVANT_ARCHIVE_DATA_ROOT", "~/mail/archive");
  Settings s = load_env_only();
  EXPECT_EQ(s.archive.data_root, "~/mail/archive");
  EXPECT_EQ(s.archive.database_path(), home_ / "mail" / "archive" / "data" / "brevant.db");
  EXPECT_EQ(s.archive.blob_root(), home_ / "mail" / "archive" / "store" / "blobs");
  EXPECT_EQ(s.archive.backup_root_resolved(), home_ / ".brevant-v2" / "backups");

  fs::create_directories(home_ / "real-root");
  fs::create_symlink(home_ / "real-root", home_ / "linked");
  env::set("BREVANT_ARCHIVE_DATA_ROOT", (home_ / "linked").string());
  EXPECT_EQ(load_env_only().archive.root_resolved(), home_ / "real-root");

  struct Case {
    std::string protocol, webdav_url, endpoint, bucket;
    bool enabled;
  };
  const Case cases[] = {
      {"s3", "https://dav.example", "https://s3.example", " ", false},
      {"s3", "", "https://s3.example", "bucket", true},
      {"s3", "", "", "bucket", false},
      {"webdav", "https://dav.example", "", "", true},
      {"webdav", "   ", "https://s3.example", "bucket", false},
  };
  for (const auto& c : cases) {
    CloudAttachmentConfig cloud;
    cloud.protocol = c.protocol;
    cloud.webdav_url = c.webdav_url;
    cloud.s3_endpoint = c.endpoint;
    cloud.s3_bucket = c.bucket;
    EXPECT_EQ(cloud.enabled(), c.enabled) << c.protocol << " " << c.webdav_url << " " << c.bucket;
  }
}

TEST_F(SettingsTest, GetSettingsMemoisesAndRetriesAfterFailure) {
  auto first = get_settings();
  EXPECT_EQ(get_settings(), first);
  clear_settings_cache();
  auto second = get_settings();
  EXPECT_NE(second, first);
  EXPECT_NE(reload_settings(), second);

  // A failed load is not kept; once the cause is fixed the next call loads.
  clear_settings_cache();
  env::set("FETCH_INTERVAL", "0");
  EXPECT_THROW(get_settings(), SettingsValidationError);
  env::set("FETCH_INTERVAL", "120");
  auto fixed = get_settings();
  EXPECT_EQ(fixed->fetch.interval, 120);
  EXPECT_EQ(get_settings(), fixed);
}

TEST_F(SettingsTest, ConcurrentFirstCallsShareOneObject) {
  tasks::WorkerPool pool(4);
  std::vector<std::future<std::shared_ptr<const Settings>>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(pool.submit([] { return get_settings(); }));
  auto first = calls.front().get();
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].get(), first);
}

TEST_F(SettingsTest, SavedVariablesAreSeenByTheNextLoad) {
  auto before = get_settings();
  save_env_vars({{"FETCH_INTERVAL", "90"}, {"LM_STUDIO_MODEL", "saved 'model'"}});
  auto after = reload_settings();
  EXPECT_EQ(before->fetch.interval, 300);
  EXPECT_EQ(after->fetch.interval, 90);
  EXPECT_EQ(after->llm.model, "saved 'model'");
}

}  // namespace
}  // namespace brevant::config
