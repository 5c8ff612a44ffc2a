#pragma once
// AIOrchestrator: the one service through which every interactive AI task
// runs (mail and thread summaries, translation, contact profiles, drafting
// help, layered mail-group summaries). Each task becomes a cached, versioned
// analysis run (analysis_service.h) through one execution path,
// `_run_llm_task`:
// - the cache is looked up before any row is written, and a hit calls no model;
// - `write_lock` is held only to write the "running" row and to finish it,
//   never across a model call;
// - a failing task leaves exactly one "failed" row holding "<Type>: <message>"
//   and raises AnalysisRunError with that row's id; a cancellation
//   (CancelledError) passes through untouched and leaves the row "running"
//   for the next start's recovery.
//
// Collaborators are getters, called again by every operation and never kept
// beyond it: settings are replaced on reload, the prompt client is handed out
// anew, the indexes are rebuilt as the archive grows.
//
// Every operation blocks on the calling thread (model traffic included), so
// callers run them on worker threads and hold no runtime lock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analysis_service.h"
#include "analysis/analysis_tasks.h"
#include "analysis/contact_index_service.h"
#include "analysis/group_summary.h"
#include "analysis/thread_index_service.h"
#include "core/config/settings.h"
#include "core/llm/client.h"
#include "core/llm/gateway.h"
#include "storage/database.h"

namespace brevant::analysis {

namespace internal {
template <class Value>
class SingleFlight;
}

struct OrchestratorDeps {
  std::function<std::shared_ptr<const config::Settings>()> settings_getter;
  storage::ArchiveDatabase& database;
  AnalysisService& analyses;
  // The runtime's write_lock (its plain mutex).
  std::mutex& write_lock;
  std::function<std::shared_ptr<llm::LLMGateway>()> llm_gateway;
  std::function<std::shared_ptr<llm::LMStudioClient>()> prompt_client;
  // The current thread index (ThreadIndexService::get of the runtime's).
  std::function<std::shared_ptr<const ThreadIndex>()> thread_index;
  // The registered accounts' addresses, lower case.
  std::function<std::set<std::string>()> own_addresses;
  std::function<std::shared_ptr<ContactIndexService>()> contact_index;
};

class OrchestratorBase {
 public:
  // The task's output mapping, from the anchor mail (which it may ignore when
  // its input is wider than one mail).
  using Generate = std::function<nlohmann::ordered_json(const storage::MessageArtifact&)>;

  explicit OrchestratorBase(OrchestratorDeps deps);

  // The `output_language` of the current analysis settings ("zh" when empty).
  std::string output_language() const;
  // The stored prompt version: bare for "zh", else "<base>@<code>". Without a
  // language, the current output language.
  std::string _versioned_prompt(std::string_view base, std::optional<std::string> language = std::nullopt) const;
  // The input digest of the thread analysis current for `info`: the thread
  // digest over (id, raw SHA-256) of its 20 newest members, oldest first,
  // members no longer in the archive left out.
  std::string _current_thread_digest(const ThreadInfo& info) const;

  // The cached run for the full key, or a new one computed by `generate`.
  // The digest is `input_digest` when given and non-empty, else the anchor's
  // raw_sha256. A call finding the same key in flight (forced or not) waits
  // for that run and shares its outcome instead of asking the model again.
  // Throws ValueError "邮件档案不存在: <id>" (nothing written),
  // AnalysisRunError (the failed row written); CancelledError unchanged.
  AnalysisRun _run_llm_task(storage::Id anchor_id, AnalysisTask task_type, const std::string& prompt_version,
                            const Generate& generate, bool force = false,
                            const std::optional<std::string>& input_digest = std::nullopt);

 protected:
  std::shared_ptr<const config::Settings> settings() const;
  // The thread of a mail in the current thread index (copied: the index may
  // be replaced meanwhile), or nothing.
  // The conversation, holding the index it views.
  std::shared_ptr<const ThreadInfo> thread_of(storage::Id artifact_id, const std::optional<std::string>& account) const;
  // The stored run of the full key unless `force`, else the run of an
  // identical call in flight, else what `compute` makes.
  AnalysisRun once_per_key(storage::Id artifact_id, const RunKey& key, const std::string& digest, bool force,
                           const std::function<AnalysisRun()>& compute);

  OrchestratorDeps deps_;
  // The runs in flight, by full key (internal/single_flight.h).
  std::shared_ptr<internal::SingleFlight<AnalysisRun>> flights_;
};

class AIOrchestrator : public OrchestratorBase {
 public:
  using OrchestratorBase::OrchestratorBase;

  // --- summaries and thread analysis ---
  // The "summary" run of one mail. ValueError for a missing mail (no row).
  AnalysisRun summarize_message(storage::Id artifact_id, bool force = false);
  // The "thread_summary" run of the mail's thread (that account's copy with
  // `account`), anchored on its newest member. ValueError
  // "该邮件不参与会话索引（如仅存草稿/垃圾箱的副本），无法会话分析" when the
  // mail is in no conversation (no row).
  AnalysisRun summarize_thread(storage::Id artifact_id, bool force = false,
                               const std::optional<std::string>& account = std::nullopt);
  // The current analysis of the thread: run_id, summary, decisions,
  // open_items, next_action, actions, commitments, member_ids, model_name,
  // prompt_version, created_at. Nothing when the thread has none (or the mail
  // no thread). Never calls the model.
  std::optional<nlohmann::ordered_json> get_thread_summary(storage::Id artifact_id,
                                                           const std::optional<std::string>& account = std::nullopt);
  // The stored error of the thread's last failed analysis, unless a current
  // success exists. Never calls the model.
  std::optional<std::string> get_thread_summary_failure(storage::Id artifact_id,
                                                        const std::optional<std::string>& account = std::nullopt);
  // The newest run of the anchor with task "thread_summary", that status and
  // that digest, whatever model and prompt version.
  std::optional<AnalysisRun> _latest_thread_run(storage::Id anchor_id, const std::string& status,
                                                const std::string& input_digest);

  // --- translation ---
  // The "translation" run of the mail's cleaned body, paragraph by paragraph
  // (at most 60 paragraphs and 12000 characters). Its output also carries
  // `source_blocks`, the paragraphs translated, so a client pairs each
  // translation with its own source. Input errors (ValueError) write nothing.
  AnalysisRun translate_message(storage::Id artifact_id, const std::optional<std::string>& target_language = std::nullopt,
                                bool force = false);
  // {target_language, language_label, text}; nothing stored, no lock taken.
  nlohmann::ordered_json translate_text(const std::string& text,
                                        const std::optional<std::string>& target_language = std::nullopt);
  // A "selection_translation" run, stored only on success; 20 kept per mail.
  AnalysisRun translate_selection_cached(storage::Id artifact_id, const std::string& text,
                                         const std::optional<std::string>& target_language = std::nullopt,
                                         bool force = false);
  // Paragraphs: non-blank lines kept unchanged, joined by "\n"; blank lines
  // close a paragraph and never make an empty one.
  static std::vector<std::string> _split_body_blocks(std::string_view text);

  // --- contact profiles and drafting help ---
  // The mails exchanged with `address` (as given: callers normalise it) in
  // From, To or Cc, neither hidden nor held only in drafts, trash or junk,
  // within the account's view with `account`; newest send time first, undated
  // last, then id descending. `mails` holds the first `limit`, `total` counts
  // them all (one read).
  struct ContactMembers {
    std::vector<storage::MessageArtifact> mails;
    std::int64_t total = 0;
  };
  ContactMembers contact_members(const std::string& address, std::int64_t limit,
                                 const std::optional<std::string>& account = std::nullopt);
  // The "contact_profile" run over the newest 30 exchanged mails, anchored on
  // the newest; its digest covers the address, the contact index's display
  // name and the window. ValueError "该联系人暂无往来邮件，无法生成画像"
  // without any exchanged mail (no row).
  AnalysisRun generate_contact_profile(const std::string& address, bool force = false,
                                       const std::optional<std::string>& account = std::nullopt);
  // The profile matching the present window and display name: address,
  // overview, keywords, topics, member_ids, member_count, truncated,
  // model_name, prompt_version, created_at. Nothing otherwise. Never calls
  // the model.
  std::optional<nlohmann::ordered_json> get_contact_profile(const std::string& address,
                                                            const std::optional<std::string>& account = std::nullopt);

  // Arguments of assist_draft. The caller has checked mode ("compose",
  // "reply" or "polish"), tone and length.
  struct DraftAssistArgs {
    std::string mode;
    std::string instruction;
    std::string tone = "formal";
    std::string length = "medium";
    // The writing language code; without one, the translation target setting.
    std::optional<std::string> language;
    // The mail answered (reply) or shown as context (any mode).
    std::optional<storage::Id> artifact_id;
    std::string draft_text;
    std::optional<llm::DraftAssistTemplate> template_;
    std::vector<std::string> recipients;
    std::optional<std::string> account;
  };
  // {subject, body} suggested by the model; nothing is written. ValueError
  // "polish 模式需要 draft_text", "reply 模式需要 artifact_id" or
  // "邮件档案不存在: <id>"; the prompt layer's failures pass unchanged.
  nlohmann::ordered_json assist_draft(const DraftAssistArgs& args);
  // The recent thread around a mail being answered: for the thread's newest
  // member with a current thread analysis, one brief "会话摘要" holding its
  // summary; otherwise up to three members before the mail (never later
  // ones), each with its newest mail summary or the start of its body. Empty
  // for a mail alone in its thread or in none.
  std::vector<llm::ThreadMessageBrief> _thread_briefs(storage::Id artifact_id,
                                                      const std::optional<std::string>& account = std::nullopt);

  // --- layered mail-group summary ---
  // The final "group_summary" run of the group, anchored on its newest mail:
  // every batch through its own cached run (newest first, one after another),
  // then one merge call when there are two batches or more. ValueError
  // "该邮件组暂无符合条件的邮件，无法生成总结" for a group without mails (no
  // row); a failing batch or merge fails the final run (AnalysisRunError),
  // batches finished before stay cached.
  AnalysisRun summarize_mail_group(const storage::MailGroup& group, bool force = false);
  // The group's summary: overview, batches, group_id, covered_count,
  // thread_count, member_count, truncated, model_name, prompt_version,
  // created_at, stale, new_mail_count, stale_reason. When the group changed,
  // its last summary marked stale. Nothing when the group has no mails or no
  // summary. Never calls the model.
  std::optional<nlohmann::ordered_json> get_mail_group_summary(const storage::MailGroup& group);
  // The group's mails (visible, not only in transient mailboxes), newest
  // first (undated last), at most `limit`, and the group's total.
  GroupMemberRefs _mail_group_member_refs(const storage::MailGroup& group, std::int64_t limit);
  // File names of the attachment parts (no content id, a name), by mail, in
  // part order.
  std::map<storage::Id, std::vector<std::string>> _group_attachment_names(const std::vector<storage::Id>& mail_ids);
  // Batches, units, reusable results and digests; nothing for a group
  // without mails. Reads no bodies.
  std::optional<GroupLayerPlan> _plan_mail_group_layers(const storage::MailGroup& group);
  // The output object of one batch run (cached or new). AnalysisRunError when
  // the run fails or its stored output is unusable.
  nlohmann::ordered_json _generate_group_batch(const storage::MailGroup& group, const GroupBatchPlan& batch,
                                               const std::map<ThreadKey, ReusedSummary>& thread_summaries,
                                               const std::map<storage::Id, ReusedSummary>& message_summaries,
                                               llm::LMStudioClient& client, const std::string& language,
                                               bool force = false);
  struct GroupStaleMeta {
    std::string reason;  // "definition_changed", "model_changed", "new_mail", "dependency_changed"
    std::optional<std::int64_t> new_mail_count;
  };
  // Why a stored summary no longer matches the plan; the first reason wins.
  GroupStaleMeta _group_stale_meta(const storage::MailGroup& group, const GroupLayerPlan& plan, const AnalysisRun& run,
                                   const nlohmann::ordered_json& stored);

 private:
  std::string target_code(const std::optional<std::string>& given) const;
};

}  // namespace brevant::analysis
