#pragma once
// LMStudioClient, the prompt layer: for each structured AI task it builds the
// prompt from the catalogue, sends it through the gateway (JSON-object answer
// format, the task's temperature and budget, thinking off when the settings
// say so) and turns the answer into a validated result.
//
// Guarantees:
// - Model answers are untrusted text: they are read as JSON data only and
//   returned as plain values; nothing here interprets them as markup or SQL.
// - A result that breaks its task's contract is never returned: the task
//   fails with LLMResponseError (its prefix and the first 200 characters of
//   the answer). Every task but `extract_keywords` is run once more, from the
//   start, after an LLMResponseError or LLMTruncatedResponseError; transport
//   and status errors are not retried here (the gateway did).
// - Stateless apart from the gateway and the settings copy: one client may
//   serve several threads. Every call blocks (model traffic: never under
//   `write_lock`).
//
// Results that are mappings (thread analysis, group summary, merge, contact
// profile, drafting help) are JSON objects with exactly the keys listed per
// function; include utils/json.h to use them.
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config/groups.h"
#include "core/llm/gateway.h"
#include "core/llm/prompt_records.h"

namespace brevant::llm {

class LMStudioClient {
 public:
  // Over a shared gateway (the runtime's). `settings` is the llm group in force.
  LMStudioClient(std::shared_ptr<LLMGateway> gateway, config::LLMConfig settings);
  // With a gateway of its own built from `settings`; `close` closes it.
  explicit LMStudioClient(config::LLMConfig settings);

  const std::shared_ptr<LLMGateway>& gateway() const { return gateway_; }
  const config::LLMConfig& settings() const { return settings_; }
  const std::string& model() const { return settings_.model; }
  std::int64_t timeout() const { return settings_.timeout; }

  // The local date for the drafting prompt; tests fix it.
  void set_today(std::function<LocalDate()> today) { today_ = std::move(today); }

  // Category: one of `categories` or `default_category`; confidence clamped to
  // 0..1 (numbers or numeric text); at most 20 key signals.
  ClassificationResult classify(const std::string& subject, const std::string& content, const std::string& sender,
                                const std::vector<std::string>& categories,
                                const std::optional<ClassifyContext>& context = std::nullopt,
                                const std::string& language = "zh", const std::string& default_category = "未分类");
  // Never fails on a bad answer: an empty list and a warning instead.
  std::vector<KeywordInfo> extract_keywords(const std::string& subject, const std::string& content,
                                            const std::string& category, const std::string& language = "zh");
  std::string summarize(const std::string& content, std::int64_t max_length = 100,
                        const std::string& language = "zh");
  // Exactly as many trimmed texts as blocks; an empty text: no translation needed.
  std::vector<std::string> translate(const std::vector<std::string>& blocks, const std::string& language_label,
                                     const std::string& language = "zh");
  // Keys: summary, next_action, decisions, open_items, actions, commitments.
  nlohmann::ordered_json summarize_thread(const std::string& normalized_subject,
                                          const std::vector<ThreadMessageBrief>& briefs,
                                          const std::string& language = "zh");
  // Keys: overview, items (each sent_at, subject, summary, attachments).
  nlohmann::ordered_json summarize_group(const std::string& group_name, const std::vector<GroupSummaryUnit>& units,
                                         const std::string& language = "zh");
  // Key: overview.
  nlohmann::ordered_json merge_group_summaries(const std::string& group_name,
                                               const std::vector<GroupBatchDigest>& batches,
                                               const std::string& language = "zh");
  // Keys: overview, keywords, topics (each title, detail).
  nlohmann::ordered_json profile_contact(const std::string& address, const std::string& display_name,
                                         const std::vector<ContactMessageBrief>& briefs,
                                         const std::string& language = "zh");
  // (subject, body); a given subject wins over the model's.
  std::pair<std::string, std::string> draft_email(const std::string& purpose, const std::string& to,
                                                  const std::string& subject = "", const std::string& context = "",
                                                  const std::string& tone = "professional");
  struct DraftAssistRequest {
    std::string mode;
    std::string instruction;
    std::string tone = "formal";
    std::string length = "medium";
    std::string language;  // code; empty: no constraint
    std::optional<DraftAssistContext> context;
    std::string draft_text;
    std::optional<DraftAssistTemplate> template_;
    std::vector<std::string> recipients;
  };
  // Keys: subject, body.
  nlohmann::ordered_json draft_assist(const DraftAssistRequest& request);

  bool test_connection();
  void close();

 private:
  std::string ask(const std::string& system, const std::string& user, double temperature,
                  std::int64_t max_tokens);
  template <class F>
  auto with_parse_retry(const char* name, F&& run) -> decltype(run());

  std::shared_ptr<LLMGateway> gateway_;
  config::LLMConfig settings_;
  std::function<LocalDate()> today_;
};

}  // namespace brevant::llm
