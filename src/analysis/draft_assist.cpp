// Drafting help: the model suggests a subject and a body for a new mail, a
// reply or a polished draft. Nothing is stored; the user edits the draft
// through the ordinary draft operations afterwards.
#include <algorithm>

#include "analysis/internal/orchestrator_support.h"
#include "analysis/orchestrator.h"
#include "utils/unicode.h"

namespace brevant::analysis {

using json::Json;
using storage::Id;

namespace {

constexpr std::size_t kOriginalExcerptChars = 1500;
constexpr std::size_t kThreadSummaryChars = 1500;
constexpr std::size_t kEarlierBodyChars = 200;
constexpr std::size_t kEarlierMembers = 3;
constexpr const char* kThreadSummarySender = "会话摘要";

// "%m-%d %H:%M" in UTC; empty when unknown.
std::string month_minutes(const std::optional<UtcTime>& at) {
  const std::string full = internal::minutes_text(at);
  return full.size() > 5 ? full.substr(5) : std::string();
}

}  // namespace

std::vector<llm::ThreadMessageBrief> AIOrchestrator::_thread_briefs(Id artifact_id,
                                                                    const std::optional<std::string>& account) {
  const auto info = thread_of(artifact_id, account);
  if (!info || info->count() <= 1) return {};

  // A thread analysis covers the thread up to its newest member, so it only
  // stands in for the context of a reply to that member.
  if (artifact_id == info->last_id()) {
    const auto run = _latest_thread_run(info->last_id(), "succeeded", _current_thread_digest(*info));
    if (run) {
      const auto output = internal::parse_object(run->output_json);
      if (output) {
        auto it = output->find("summary");
        if (it != output->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
          return {
              {kThreadSummarySender, "", unicode::truncate(it->get_ref<const std::string&>(), kThreadSummaryChars)}};
        }
      }
    }
  }

  // Otherwise the members just before the mail, never later ones.
  const auto& ids = info->member_ids();
  const auto pos = std::find(ids.begin(), ids.end(), artifact_id);
  if (pos == ids.end()) return {};
  const auto before = static_cast<std::size_t>(pos - ids.begin());
  const std::vector<Id> earlier(pos - static_cast<std::ptrdiff_t>(std::min(before, kEarlierMembers)), pos);
  const auto mails = internal::load_artifacts(deps_.database, earlier);
  const std::string language = output_language();
  const std::string summary_task(task_value(AnalysisTask::SUMMARY));

  std::vector<llm::ThreadMessageBrief> briefs;
  for (Id id : earlier) {
    auto it = mails.find(id);
    if (it == mails.end()) continue;  // removed since the index was built
    const auto& mail = it->second;
    std::string excerpt;
    const auto runs = deps_.analyses.succeeded_runs({id}, summary_task, 1);
    if (!runs.empty()) {
      if (const auto output = internal::parse_object(runs.front().output_json)) {
        auto s = output->find("summary");
        if (s != output->end() && s->is_string()) excerpt = s->get<std::string>();
      }
    }
    // A summary is short already and kept whole; a body is cut.
    if (excerpt.empty()) excerpt = unicode::truncate(mail.body_text.value_or(""), kEarlierBodyChars);
    briefs.push_back(
        {internal::sender_text(mail.from_json, language).text, month_minutes(mail.sent_at), std::move(excerpt)});
  }
  return briefs;
}

Json AIOrchestrator::assist_draft(const DraftAssistArgs& args) {
  auto client = deps_.prompt_client();
  std::string language = args.language ? unicode::trim(*args.language) : std::string();
  if (language.empty()) language = unicode::trim(settings()->analysis.translation_target_language);

  if (args.mode == "polish" && unicode::python_trim(args.draft_text).empty())
    throw ValueError("polish 模式需要 draft_text");
  if (args.mode == "reply" && !args.artifact_id) throw ValueError("reply 模式需要 artifact_id");

  llm::LMStudioClient::DraftAssistRequest request;
  if (args.artifact_id) {
    const storage::MessageArtifact mail = deps_.analyses.get_artifact(*args.artifact_id);
    llm::DraftAssistContext context;
    context.thread_briefs = _thread_briefs(mail.id, args.account);
    context.original_sender = internal::sender_text(mail.from_json, output_language()).text;
    context.original_subject = mail.subject.value_or("");
    context.original_excerpt = unicode::truncate(mail.body_text.value_or(""), kOriginalExcerptChars);
    request.context = std::move(context);
  }
  request.mode = args.mode;
  request.instruction = args.instruction;
  request.tone = args.tone;
  request.length = args.length;
  request.language = language;
  request.draft_text = args.draft_text;
  request.template_ = args.template_;
  request.recipients = args.recipients;
  return client->draft_assist(request);
}

}  // namespace brevant::analysis
