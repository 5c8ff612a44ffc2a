// The single-mail summary and the thread analysis.
#include "analysis/classification_rules.h"
#include "analysis/excerpt.h"
#include "analysis/internal/orchestrator_support.h"
#include "analysis/orchestrator.h"
#include "core/llm/prompts.h"
#include "utils/unicode.h"

namespace brevant::analysis {

using json::Json;
using storage::Id;

namespace {

constexpr const char* kNoThreadMessage = "该邮件不参与会话索引（如仅存草稿/垃圾箱的副本），无法会话分析";

// A key stored as JSON null counts as missing, so {"summary": null} yields the fallback. A value
// of another type is returned unchanged.
Json text_or(const Json& obj, const char* key, Json fallback) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? fallback : *it;
}

}  // namespace

namespace internal {

// `address` is trimmed and lowered for comparison with the own addresses, while `text` keeps the
// stored spelling for the prompt. A name of only blanks falls through to the address, and a blank
// address to the language's unknown-sender wording.
SenderText sender_text(const std::string& from_json, const std::string& language) {
  auto [address, name] = sender_address(from_json);
  SenderText out;
  out.address = unicode::to_lower(unicode::trim(address));
  if (!unicode::trim(name).empty()) {
    out.text = name;
  } else if (!unicode::trim(address).empty()) {
    out.text = address;
  } else {
    out.text = llm::prompts::unknown_sender(language);
  }
  return out;
}

}  // namespace internal

AnalysisRun AIOrchestrator::summarize_message(Id artifact_id, bool force) {
  auto client = deps_.prompt_client();
  const std::string language = output_language();
  // The language is read once and used for both the prompt version and the model call, so a
  // settings reload in between cannot store a text under another language's version.
  return _run_llm_task(
      artifact_id, AnalysisTask::SUMMARY, _versioned_prompt(SUMMARY_PROMPT_VERSION, language),
      [&](const storage::MessageArtifact& mail) {
        const std::string summary = client->summarize(mail.body_text.value_or(""), 100, language);
        return Json{{"summary", summary}};
      },
      force);
}

AnalysisRun AIOrchestrator::summarize_thread(Id artifact_id, bool force, const std::optional<std::string>& account) {
  // `info` holds the index it views, so the subject stays readable during the model call even if a
  // rebuild replaces the index.
  const auto info = thread_of(artifact_id, account);
  if (!info) throw ValueError(kNoThreadMessage);
  const std::vector<Id> window = internal::analysis_window(*info);
  const auto mails = internal::load_artifacts(deps_.database, window);

  const std::string language = output_language();
  const std::string marker = language == "zh" ? "我方" : "us";
  const std::set<std::string> own = deps_.own_addresses ? deps_.own_addresses() : std::set<std::string>{};

  std::vector<llm::ThreadMessageBrief> briefs;
  std::vector<MemberPair> pairs;
  // Walking the window rather than the map keeps briefs and digest pairs in thread order.
  for (Id id : window) {
    auto it = mails.find(id);
    if (it == mails.end()) continue;  // removed since the index was built
    const auto& mail = it->second;
    auto sender = internal::sender_text(mail.from_json, language);
    std::string who = sender.text;
    // A mail from a registered account reads "我方 · <name>" in a zh prompt and "us · <name>" in any
    // other. A sender without an address is never marked.
    if (!sender.address.empty() && own.contains(sender.address)) who = marker + " · " + who;
    briefs.push_back({who, internal::minutes_text(mail.sent_at),
                      unicode::truncate(clean_body_excerpt(mail.body_text), THREAD_SUMMARY_EXCERPT_CHARS)});
    pairs.emplace_back(id, mail.raw_sha256);
  }
  // The digest must equal what `_current_thread_digest` computes for the same thread, or
  // `get_thread_summary` would not find this run. It covers ids and raw hashes only, so a change
  // in the own addresses alone does not cause a new run.
  const std::string digest = thread_input_digest(pairs);

  auto client = deps_.prompt_client();
  return _run_llm_task(
      info->last_id(), AnalysisTask::THREAD_SUMMARY, _versioned_prompt(THREAD_SUMMARY_PROMPT_VERSION, language),
      [&](const storage::MessageArtifact&) {
        Json result = client->summarize_thread(std::string(info->normalized_subject()), briefs, language);
        // The whole window is recorded, including ids skipped above because their mail was gone.
        result["member_ids"] = window;
        return result;
      },
      force, digest);
}

std::optional<AnalysisRun> AIOrchestrator::_latest_thread_run(Id anchor_id, const std::string& status,
                                                              const std::string& input_digest) {
  return deps_.analyses.latest(anchor_id, std::string(task_value(AnalysisTask::THREAD_SUMMARY)), status,
                               input_digest);
}

std::optional<Json> AIOrchestrator::get_thread_summary(Id artifact_id, const std::optional<std::string>& account) {
  const auto info = thread_of(artifact_id, account);
  if (!info) return std::nullopt;
  // Anchor and digest both follow the thread's members, so a newly arrived mail hides the old
  // analysis. A changed output language does not, as the prompt version is not compared.
  const auto run = _latest_thread_run(info->last_id(), "succeeded", _current_thread_digest(*info));
  if (!run) return std::nullopt;
  const auto output = internal::parse_object(run->output_json);
  if (!output) return std::nullopt;
  Json out = Json::object();
  out["run_id"] = run->id;
  // Keys absent from the stored output get empty defaults, so the result has the same keys for
  // every run.
  out["summary"] = text_or(*output, "summary", "");
  out["decisions"] = text_or(*output, "decisions", Json::array());
  out["open_items"] = text_or(*output, "open_items", Json::array());
  out["next_action"] = text_or(*output, "next_action", "");
  out["actions"] = text_or(*output, "actions", Json::array());
  out["commitments"] = text_or(*output, "commitments", Json::array());
  out["member_ids"] = text_or(*output, "member_ids", Json::array());
  out["model_name"] = run->model_name;
  out["prompt_version"] = run->prompt_version;
  out["created_at"] = internal::created_at_value(*run);
  return out;
}

std::optional<std::string> AIOrchestrator::get_thread_summary_failure(Id artifact_id,
                                                                      const std::optional<std::string>& account) {
  const auto info = thread_of(artifact_id, account);
  if (!info) return std::nullopt;
  const std::string digest = _current_thread_digest(*info);
  // Success is checked first, so an error disappears once a retry over the same mails succeeds.
  // With new mail the digest differs and the old error is not found either.
  if (_latest_thread_run(info->last_id(), "succeeded", digest)) return std::nullopt;
  const auto failed = _latest_thread_run(info->last_id(), "failed", digest);
  if (!failed) return std::nullopt;
  return failed->error_message;
}

}  // namespace brevant::analysis
