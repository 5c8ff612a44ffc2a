#pragma once
// The vocabulary that keeps analysis runs comparable over time: task kinds
// (stored in task_type), prompt versions (stored in prompt_version), the size
// budgets of the AI tasks and the input digests (stored in input_sha256).
// Task kind, prompt version and digest are parts of the cache key: every text
// and formula here is a stored format, never to be changed in place.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/mail_group.h"

namespace brevant::analysis {

enum class AnalysisTask {
  CLASSIFICATION,
  SUMMARY,
  THREAD_SUMMARY,
  TRANSLATION,
  GROUP_SUMMARY,
  GROUP_BATCH,
  SELECTION_TRANSLATION,
  CONTACT_PROFILE,
};

// The stored value ("classification", "group_batch_summary", ...).
std::string_view task_value(AnalysisTask task);
// The task of a stored value, or nullopt.
std::optional<AnalysisTask> task_from_value(std::string_view value);

inline constexpr const char* RULES_PROMPT_VERSION = "mail-classification-rules-v1";
inline constexpr const char* LLM_PROMPT_VERSION = "mail-classification-llm-v1";
inline constexpr const char* LLM_PROMPT_VERSION_V2 = "mail-classification-llm-v2";
inline constexpr const char* USER_CORRECTION_PROMPT_VERSION = "user-correction-v1";
inline constexpr const char* SUMMARY_PROMPT_VERSION = "mail-summary-v2";
inline constexpr const char* THREAD_SUMMARY_PROMPT_VERSION = "thread-summary-v2";
inline constexpr const char* TRANSLATION_PROMPT_VERSION = "translation-v2";
inline constexpr const char* GROUP_BATCH_PROMPT_VERSION = "group-batch-v3";
inline constexpr const char* GROUP_SUMMARY_PROMPT_VERSION = "group-summary-v3";
inline constexpr const char* SELECTION_TRANSLATION_PROMPT_VERSION = "selection-translation-v1";
inline constexpr const char* CONTACT_PROFILE_PROMPT_VERSION = "contact-profile-v1";

// A model-produced run's prompt version: bare for "zh", else "<version>@<code>".
// Rule results and user corrections are never suffixed.
std::string versioned_prompt(std::string_view version, std::string_view language);

inline constexpr std::int64_t SELECTION_TRANSLATION_KEEP_PER_MAIL = 20;
inline constexpr std::int64_t THREAD_SUMMARY_MAX_MEMBERS = 20;
inline constexpr std::int64_t THREAD_SUMMARY_EXCERPT_CHARS = 400;
inline constexpr std::int64_t GROUP_SUMMARY_MAX_MESSAGES = 200;
inline constexpr std::int64_t GROUP_SUMMARY_MAX_UNITS = 60;
inline constexpr std::int64_t GROUP_SUMMARY_MAX_BATCHES = 10;
inline constexpr std::int64_t GROUP_SUMMARY_BRIEFS_PER_THREAD = 3;
inline constexpr std::int64_t GROUP_SUMMARY_EXCERPT_CHARS = 400;
inline constexpr std::int64_t GROUP_SUMMARY_MAX_ATTACHMENT_NAMES = 5;
inline constexpr std::int64_t CONTACT_PROFILE_MAX_MESSAGES = 30;
inline constexpr std::int64_t CONTACT_PROFILE_EXCERPT_CHARS = 300;
inline constexpr std::int64_t TRANSLATION_MAX_BLOCKS = 60;
inline constexpr std::int64_t TRANSLATION_MAX_CHARS = 12000;

// (artifact id, raw_sha256) of one covered message.
using MemberPair = std::pair<std::int64_t, std::string>;

// Each digest is the lower-case hex SHA-256 of a UTF-8 text; single-mail
// tasks (classification, summary) use the artifact's raw_sha256 unchanged.
// "id:raw" pairs joined by "|", in the order given.
std::string thread_input_digest(const std::vector<MemberPair>& members);
// raw + "|lang:" + code.
std::string translate_input_digest(std::string_view raw_sha256, std::string_view language);
// White-space runs collapsed to one blank, ends trimmed, + "|lang:" + code.
std::string selection_translate_input_digest(std::string_view selected_text, std::string_view language);
// "contact:" addr "|name:" name "|" pairs joined by "|".
std::string contact_profile_input_digest(std::string_view address, const std::optional<std::string>& display_name,
                                         const std::vector<MemberPair>& members);
// "group:" id "|name:" name "|match:" mode "|rules:" definition "|units:" units joined by "|".
std::string group_summary_input_digest(std::string_view group_id, std::string_view group_name,
                                       std::string_view match, const std::vector<storage::GroupEntry>& conditions,
                                       const std::vector<std::string>& unit_texts);

}  // namespace brevant::analysis
