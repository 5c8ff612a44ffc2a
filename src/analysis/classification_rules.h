#pragma once
// The user's categories and their deterministic rules (classification.yaml),
// and rules-first classification: the first matching rule decides; only when
// none matches is the model asked; when neither decides, the default category.
//
// The file is read and validated afresh on every use (no cached copy can go
// stale); an invalid file, whatever the cause, is a RuleSetError. User
// regular expressions run through PCRE2 (caseless, UTF, unanchored search).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/llm/prompt_records.h"
#include "utils/error.h"

namespace brevant::llm {
class LMStudioClient;
}

namespace brevant::analysis {

inline constexpr std::int64_t RULESET_SCHEMA_VERSION = 1;
inline constexpr const char* RULES_PROVIDER = "rules";
inline constexpr std::size_t MAX_LLM_BODY_CHARS = 6000;

// Why a rules file is invalid.
BREVANT_ERROR_KIND(RuleSetError, ValueError);

struct RuleSpec {
  std::string type;     // "sender", "subject", "keyword"
  std::string pattern;  // trimmed
  bool is_regex = false;
  bool operator==(const RuleSpec&) const = default;
};

struct CategorySpec {
  std::string name;
  std::int64_t importance = 3;  // 1..5
  bool sensitive = false;
  std::vector<RuleSpec> rules;
  bool operator==(const CategorySpec&) const = default;
};

struct ClassificationRuleSet {
  std::int64_t version = RULESET_SCHEMA_VERSION;
  std::vector<CategorySpec> categories;
  std::string source_sha256;  // of the file's raw bytes

  // nullopt when no regular file is at `path`; RuleSetError when invalid.
  static std::optional<ClassificationRuleSet> load(const std::filesystem::path& path);
  // Loads from text already read (`path` only names it in errors).
  static ClassificationRuleSet parse(std::string_view raw, const std::string& path);

  // Exact name (case matters), first in file order.
  const CategorySpec* find(std::string_view name) const;
  // "ruleset-" + the first 12 hex characters of source_sha256.
  std::string source_tag() const;
};

struct ClassificationOutcome {
  std::string category;
  double confidence = 0.0;
  std::string match_type;  // "rule", "llm", "none" (others read back from stored runs)
  std::vector<std::string> matched_patterns;
  std::string llm_reason;
  std::optional<CategorySpec> spec;
  std::string llm_prompt_version = "mail-classification-llm-v1";

  // "rules" for a rule or the default, else "llm".
  std::string provider() const;
  // The rules prompt version for a rule or the default, else llm_prompt_version.
  std::string prompt_version() const;
  // The stored object, keys category, confidence, match_type,
  // matched_patterns, llm_reason: JSON text in the stored form.
  std::string output_json() const;
};

// (address, display name) of the first sender in a from_json column; two
// empty texts for anything unreadable.
std::pair<std::string, std::string> sender_address(std::string_view from_json);

// Whether one plain sender pattern covers `address` ("@domain": that domain
// and its subdomains; a whole address: only that one; else a substring), both
// compared lower-cased.
bool sender_pattern_covers(std::string_view pattern, std::string_view address);

// The first (category, rule) in file order whose rule matches, or nullopt.
std::optional<std::pair<const CategorySpec*, const RuleSpec*>> deterministic_match(
    const ClassificationRuleSet& rules, std::string_view subject, std::string_view body,
    std::string_view sender_address);

// One decision. With a client the model is the fallback: a failing call is
// logged, appended to `errors` ("Type: message") and gives nullopt
// (inconclusive). Blocks on the model server: call it on a worker thread,
// never under write_lock.
std::optional<ClassificationOutcome> classify_text(const ClassificationRuleSet& rules, std::string_view subject,
                                                   std::string_view body, std::string_view sender_address,
                                                   std::string_view sender_name, std::string_view default_category,
                                                   llm::LMStudioClient* client = nullptr,
                                                   const std::optional<llm::ClassifyContext>& context = std::nullopt,
                                                   std::string_view language = "zh",
                                                   std::vector<std::string>* errors = nullptr);

// The prompt version a model classification is stored under: the richer
// prompt when the context carries a thread prior or examples.
std::string classification_prompt_version(const std::optional<llm::ClassifyContext>& context,
                                          std::string_view language);

}  // namespace brevant::analysis
