#pragma once
// The settings groups: one record per concern, with its defaults. Each group
// reads the variables <prefix><FIELD> (prefixes beside each record); bounds and
// validators are applied when the settings load, never here.
#include <cstdint>
#include <filesystem>
#include <string>

namespace brevant::config {

// The floor of the sync trigger period, shared with the desktop scheduler.
inline constexpr std::int64_t FETCH_MIN_INTERVAL_SECONDS = 30;

inline constexpr std::int64_t kMiB = 1048576;

// LM_STUDIO_ (base_url: LM_STUDIO_URL, LM_STUDIO_BASE_URL;
//             api_key: LM_STUDIO_API_KEY, LM_STUDIO_API_TOKEN)
struct LLMConfig {
  std::string provider = "lm_studio";
  std::string base_url = "http://localhost:1234/v1";  // trailing slashes removed
  std::string api_key;                                // empty: none configured
  std::string model = "gemma-2-27b";
  std::string model_revision = "unknown";
  std::int64_t timeout = 120;  // seconds, > 0
  std::string embed_model;     // empty: embeddings unavailable
  std::int64_t max_concurrent = 1;  // 1..16
  std::int64_t retry_attempts = 3;  // 0..5
  bool disable_thinking = false;
  // Per task: temperature 0.0..2.0; max_tokens >= 0, 0 sends no limit.
  double classify_temperature = 0.2;
  std::int64_t classify_max_tokens = 0;
  double extract_keywords_temperature = 0.3;
  std::int64_t extract_keywords_max_tokens = 0;
  double summarize_temperature = 0.5;
  std::int64_t summarize_max_tokens = 0;
  double draft_temperature = 0.7;
  std::int64_t draft_max_tokens = 0;
  double translate_temperature = 0.3;
  std::int64_t translate_max_tokens = 0;
  double group_summary_temperature = 0.3;
  std::int64_t group_summary_max_tokens = 0;
  double contact_profile_temperature = 0.3;
  std::int64_t contact_profile_max_tokens = 0;
  double group_chat_temperature = 0.4;
  std::int64_t group_chat_max_tokens = 0;
  std::int64_t group_chat_tool_rounds = 4;  // 1..16
};

// MACOS_NOTIFICATION_: banners on every platform; sounds on macOS and Windows.
struct MacOSNotificationConfig {
  bool enabled = true;
  std::string sound_low = "Pop";       // importance 1 and 2
  std::string sound_medium = "Glass";  // 3
  std::string sound_high = "Ping";     // 4
  std::string sound_urgent = "Hero";   // 5
};

// PUSH_: the APNs channel; active only when enabled and all four ids are set.
struct PushConfig {
  bool apns_enabled = false;
  std::string apns_key_path;
  std::string apns_key_id;
  std::string apns_team_id;
  std::string apns_bundle_id = "app.brevant.companion";
  bool apns_use_sandbox = false;
  // Empty: the public host that apns_use_sandbox selects. Otherwise an https
  // origin (scheme and host, optional port) to push to instead.
  std::string apns_endpoint;
};

// CLASSIFICATION_
struct ClassificationConfig {
  double auto_confirm_threshold = 0.9;  // 0..1
  double ask_confirm_threshold = 0.7;   // 0..1, not above auto_confirm_threshold
  bool learning_enabled = true;
  std::int64_t min_feedback_for_rule = 5;  // >= 0
  std::string default_category = "未分类";
  std::string rules_path;  // empty: classification.yaml in the archive root
  bool llm_fallback_enabled = true;
  bool notify_incoming = true;
  std::int64_t notify_max_age_hours = 72;         // >= 0
  std::int64_t notify_consolidate_threshold = 5;  // >= 0
};

// Registry file paths; empty means the named file in the archive root.
struct MailGroupsConfig {  // MAIL_GROUPS_, mail-groups.yaml
  std::string path;
};
struct AccountRegistryConfig {  // ACCOUNTS_, accounts.yaml
  std::string path;
};
struct SignatureRegistryConfig {  // SIGNATURES_, signatures.yaml
  std::string path;
};
struct TemplateRegistryConfig {  // TEMPLATES_, templates.yaml
  std::string path;
};

// THREAD_
struct ThreadConfig {
  std::int64_t subject_merge_max_span_days = 90;  // >= 0
};

// BREVANT_MCP_
struct McpConfig {
  std::string tools = "light";  // a preset or a comma-separated list of tools
  bool auto_spawn = false;
};

// OUTBOUND_
struct OutboundConfig {
  bool brand_footer_enabled = false;
  std::string brand_footer_url = "https://brevant.app";
};

// BREVANT_UPDATE_
struct UpdateConfig {
  std::string manifest_url;  // empty: updates not configured
  // Ed25519 public key PEM; "\n" written as the two characters \ and n is accepted.
  std::string public_key_pem;
};

// No variables: only the YAML section `distribution`.
struct DistributionConfig {
  bool release_build = false;
};

// ANALYSIS_
struct AnalysisConfig {
  bool auto_summary_enabled = false;
  std::int64_t auto_summary_min_importance = 4;  // 1..5
  bool thread_summary_enabled = true;
  bool thread_summary_single_member = false;
  bool classify_thread_context = true;
  bool classify_few_shot = true;
  bool assistant_enabled = true;
  std::string translation_target_language = "zh";
  std::string output_language = "zh";
};

// ATTACHMENT_
struct AttachmentConfig {
  std::int64_t max_size_mb = 100;  // > 0
  std::int64_t max_size_bytes() const { return max_size_mb * kMiB; }
};

// CLOUD_ATTACHMENT_: credentials are not settings, only the names of the
// variables that hold them.
struct CloudAttachmentConfig {
  std::string protocol = "webdav";  // "webdav" or "s3"
  std::string webdav_url;
  std::string webdav_username_env = "BREVANT_WEBDAV_USERNAME";
  std::string webdav_password_env = "BREVANT_WEBDAV_PASSWORD";
  std::string s3_endpoint;
  std::string s3_bucket;
  std::string s3_region = "us-east-1";
  bool s3_path_style = true;
  std::string s3_access_key_env = "BREVANT_S3_ACCESS_KEY";
  std::string s3_secret_key_env = "BREVANT_S3_SECRET_KEY";
  std::string link_base_url;
  std::int64_t link_expiry_days = 30;  // >= 0, 0: no expiry
  std::int64_t max_size_mb = 2048;     // > 0

  // s3: endpoint and bucket set; webdav: url set (after trimming).
  bool enabled() const;
  std::int64_t max_size_bytes() const { return max_size_mb * kMiB; }
};

// FETCH_
struct FetchConfig {
  std::int64_t interval = 300;   // seconds, > 0, raised to FETCH_MIN_INTERVAL_SECONDS
  std::int64_t batch_size = 50;  // 1..1000
};

// BREVANT_API_
struct APIConfig {
  std::string host = "127.0.0.1";
  std::int64_t port = 8765;  // 1..65535
  std::string token;         // empty: loopback trust
  bool allow_dangerous_tools = false;
  std::int64_t max_request_bytes = 1048576;  // > 0
};

// BREVANT_ARCHIVE_
struct ArchiveConfig {
  std::string data_root = "~/.brevant-v2";
  std::int64_t max_message_mb = 150;             // > 0
  std::int64_t cold_import_max_total_mb = 2048;  // > 0
  // Text of one message the search index takes: the start of its decoded
  // text; the rest is stored, shown and exported, only not searched.
  std::int64_t max_indexed_text_mb = 8;  // > 0
  std::string sent_copy_policy = "local_only";   // "append", "provider", "local_only"
  std::string sent_mailbox_name = "Sent";
  // A fixed text: it does not follow a changed data_root.
  std::string backup_root = "~/.brevant-v2/backups";
  std::int64_t backup_keep = 3;  // >= 0, 0 keeps all
  bool auto_backup_enabled = false;

  // data_root with "~" expanded, made absolute, symbolic links resolved.
  std::filesystem::path root_resolved() const;
  std::filesystem::path database_path() const;  // root/data/brevant.db
  std::filesystem::path blob_root() const;      // root/store/blobs
  std::filesystem::path backup_root_resolved() const;
  std::int64_t max_message_bytes() const { return max_message_mb * kMiB; }
  std::int64_t cold_import_max_total_bytes() const { return cold_import_max_total_mb * kMiB; }
  std::int64_t max_indexed_text_bytes() const { return max_indexed_text_mb * kMiB; }
};

}  // namespace brevant::config
