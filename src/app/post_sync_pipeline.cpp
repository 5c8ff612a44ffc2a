/*
 * Takes freshly archived mail through classification, announcement and optional AI enrichment, and
 * offers manual entry points that classify or list older mail. spawn queues work on a serial
 * executor, whose task calls process; process picks the targets, classifies, hands each result to
 * notifications_, flushes it and finally calls enrich. classify does the slow work first and takes
 * the runtime's write_lock just to store the result, while stored_outcome reads such results back
 * for mail that is not new. A failure in one message is mostly counted or logged and the loop goes
 * on. spawn_mutex_ guards the queue bookkeeping, and run_mutex_ guards the notification state that
 * lives from begin_run to flush.
 */
#include "app/post_sync_pipeline.h"

#include <algorithm>
#include <set>

#include "analysis/analysis_service.h"
#include "analysis/classify_context.h"
#include "analysis/thread_summaries.h"
#include "app/archive_runtime.h"
#include "core/llm/client.h"
#include "storage/mail_list.h"
#include "storage/sqlite.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/tasks.h"
#include "utils/unicode.h"

namespace brevant::app {

using storage::Id;
using analysis::ClassificationOutcome;

namespace {

std::shared_ptr<spdlog::logger> pipeline_logger() { return log::get("app.pipeline"); }

// A blank account and a missing one both become none, so later code can use an empty string as the
// key for "no account" without clashing with a real one. Example: "  Work " becomes "work", "   "
// becomes none.
std::optional<std::string> normalize(const std::optional<std::string>& account) {
  if (!account) return std::nullopt;
  std::string out = unicode::to_lower(unicode::trim(*account));
  if (out.empty()) return std::nullopt;
  return out;
}


}  // namespace

PostSyncPipeline::PostSyncPipeline(ArchiveRuntime& runtime, PipelineOptions options)
    : runtime_(runtime),
      options_(std::move(options)),
      notifications_(runtime, options_.manager),
      executor_(std::make_unique<tasks::SerialExecutor>("brevant-pipeline")) {}

// An exception leaving a destructor would end the program, so a failed close is logged instead.
PostSyncPipeline::~PostSyncPipeline() {
  try {
    close();
  } catch (const std::exception& e) {
    pipeline_logger()->error("同步后处理管线关闭失败: {}", e.what());
  }
}

// The settings are read anew on each call, so a changed path counts from the next load.
std::filesystem::path PostSyncPipeline::ruleset_path() const {
  const auto settings = runtime_.settings();
  const std::string& configured = settings->classification.rules_path;
  if (!configured.empty()) return files::expand_user(configured);
  return settings->archive.root_resolved() / "classification.yaml";
}

std::optional<analysis::ClassificationRuleSet> PostSyncPipeline::load_ruleset() const {
  return analysis::ClassificationRuleSet::load(ruleset_path());
}

std::optional<std::shared_future<PipelineReport>> PostSyncPipeline::spawn(
    std::vector<remote::SyncedIngest> new_messages, std::optional<std::vector<Id>> notify_ids,
    std::optional<std::vector<NotifyTarget>> notify_targets, bool reconcile_notifications) {
  // An empty list counts as no work here, but it still travels with other work. With new messages
  // and an empty notify_targets, the run classifies them and announces none of them, because
  // process takes a given list as the full choice.
  const bool no_ids = !notify_ids || notify_ids->empty();
  const bool no_targets = !notify_targets || notify_targets->empty();
  if (new_messages.empty() && no_ids && no_targets && !reconcile_notifications) return std::nullopt;
  // Held from the closed_ check to the push_back, so close cannot slip in between: a run is either
  // refused or already in in_flight_ when close starts waiting.
  std::lock_guard guard(spawn_mutex_);
  if (closed_) return std::nullopt;
  // A zero wait polls without blocking; finished runs are dropped here so the list does not grow
  // with each sync.
  in_flight_.remove_if([](const auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  auto future = executor_
                    ->submit([this, messages = std::move(new_messages), ids = std::move(notify_ids),
                              targets = std::move(notify_targets), reconcile_notifications] {
                      // The handlers turn errors into an empty report, so a caller's get() on the
                      // future yields zeros instead of throwing. Cancellation is caught first and
                      // leaves no error in the log.
                      try {
                        PipelineReport report = process(messages, true, ids, targets, reconcile_notifications);
                        pipeline_logger()->info("同步后处理完成: 新分类 {} · 待重试 {} · 已通知 {} · 失败 {}", report.classified,
                                       report.inconclusive, report.notified, report.failed);
                        return report;
                      } catch (const CancelledError&) {
                        return PipelineReport{};
                      } catch (const std::exception& e) {
                        pipeline_logger()->error("同步后分类/通知管线执行失败: {}", e.what());
                        return PipelineReport{};
                      }
                    })
                    .share();
  in_flight_.push_back(future);
  return future;
}

void PostSyncPipeline::wait_pending() {
  // The futures are copied so that waiting happens without spawn_mutex_; holding it would block
  // spawn until the runs end. Copies of a shared_future refer to the same result. Runs spawned
  // after the copy are not waited for.
  std::list<std::shared_future<PipelineReport>> runs;
  {
    std::lock_guard guard(spawn_mutex_);
    runs = in_flight_;
  }
  for (auto& run : runs) run.wait();
  std::lock_guard guard(spawn_mutex_);
  in_flight_.remove_if([](const auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
}

// The order is fixed: closed_ first, so no new run can join, then the wait, then the manager,
// which a running task may still need until that point. Only spawned runs are waited for, not a
// direct process() call on another thread.
void PostSyncPipeline::close() {
  {
    std::lock_guard guard(spawn_mutex_);
    closed_ = true;
  }
  wait_pending();
  notifications_.drop_own_manager();
}

// Returns inconclusive when classify_text gives no outcome, after recording the failure. An
// AnalysisRunError from storing passes through to the caller, which handles it per message.
PostSyncPipeline::Classification PostSyncPipeline::classify(const analysis::ClassificationRuleSet& rules,
                                                            const storage::MessageArtifact& message, bool force) {
  const auto settings = runtime_.settings();
  auto [address, name] = analysis::sender_address(message.from_json);
  // An injected client is used even with llm_fallback_enabled off; the setting only decides
  // whether one is built here. With neither, classify_text receives a null client.
  std::shared_ptr<llm::LMStudioClient> client = options_.prompt_client;
  if (!client && settings->classification.llm_fallback_enabled) {
    client = std::make_shared<llm::LMStudioClient>(runtime_.llm(), settings->llm);
  }
  std::optional<llm::ClassifyContext> context;
  if (settings->analysis.classify_thread_context || settings->analysis.classify_few_shot) {
    auto threads = runtime_.thread_index()->get();
    context = analysis::build_classify_context(runtime_.database(), *threads, message.id, std::nullopt,
                                               settings->analysis.classify_thread_context,
                                               settings->analysis.classify_few_shot);
  }
  const std::string language = settings->analysis.output_language;
  std::vector<std::string> errors;
  // The final get() blocks until the pool task ends, so the locals captured by reference, errors
  // among them, outlive their use.
  std::optional<ClassificationOutcome> outcome =
      tasks::WorkerPool::shared()
          // Structured bindings are captured by name: clang 14 cannot capture them.
          .submit([&, &address = address, &name = name] {
            return analysis::classify_text(rules, message.subject.value_or(""), message.body_text.value_or(""),
                                           address, name, settings->classification.default_category, client.get(),
                                           context, language, &errors);
          })
          .get();

  analysis::AnalysisService analysis(runtime_.database(), runtime_.clock());
  // Taken after the model call has returned, so a slow answer does not hold up other writers. The
  // held object wraps this lock and is passed to both kinds of write below, so it must not outlive
  // the guard.
  RankedGuard guard(runtime_.write_lock());
  storage::WriteLockHeld held(guard.unique_lock());
  if (!outcome) {
    // Stored as a failed run, which does not count as succeeded in newest_without_run: the message
    // stays a candidate for classify_missing.
    analysis::RunKey key{"classification", "llm", settings->llm.model, settings->llm.model_revision,
                         analysis::classification_prompt_version(context, language)};
    analysis.record_failure(held, message.id, key, message.raw_sha256,
                            errors.empty() ? std::string("LLM 分类兜底失败") : errors.front());
    return {Classified::inconclusive, std::nullopt};
  }
  // The run key names what the result depends on. Match types "rule" and "none" come from the
  // rules, so the key holds their source tag and "1"; other types hold the model name and
  // revision.
  const bool by_rules = outcome->match_type == "rule" || outcome->match_type == "none";
  analysis::RunKey key{"classification", outcome->provider(), by_rules ? rules.source_tag() : settings->llm.model,
                       by_rules ? std::string("1") : settings->llm.model_revision, outcome->prompt_version()};
  const std::string output = outcome->output_json();
  // The result is already computed, so the callback just hands it over and no model call happens
  // under the lock. Output that does not parse becomes an empty object, in which stored_outcome
  // would find no category.
  analysis.run(
      held, message.id, key,
      [&](const storage::MessageArtifact&) { return json::parse(output).value_or(json::Json::object()); }, force);
  return {Classified::outcome, std::move(outcome)};
}

// Rebuilds an outcome from stored JSON. The category spec is looked up in the rules passed in, so
// it follows the present rules file and not the one in force when the message was classified; it
// stays empty without rules or for a category they no longer hold. If the newest run is unusable
// the result is none, with no step back to an older run.
std::optional<ClassificationOutcome> PostSyncPipeline::stored_outcome(
    Id artifact_id, const std::optional<analysis::ClassificationRuleSet>& rules) {
  // The newest succeeded run only.
  for (const auto& run : runtime_.analyses().succeeded_runs({artifact_id}, "classification", 1)) {
    if (!run.output_json) return std::nullopt;
    auto parsed = json::parse(*run.output_json);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto category = parsed->find("category");
    if (category == parsed->end() || !category->is_string()) return std::nullopt;
    ClassificationOutcome outcome;
    outcome.category = category->get<std::string>();
    auto confidence = parsed->find("confidence");
    // A missing or wrongly typed confidence reads as 0.0 and match_type as "rule", whereas a
    // missing category discards the outcome.
    outcome.confidence = confidence != parsed->end() && confidence->is_number() ? confidence->get<double>() : 0.0;
    auto match = parsed->find("match_type");
    outcome.match_type = match != parsed->end() && match->is_string() ? match->get<std::string>() : "rule";
    if (rules) {
      if (const auto* spec = rules->find(outcome.category)) outcome.spec = *spec;
    }
    return outcome;
  }
  return std::nullopt;
}

PipelineReport PostSyncPipeline::process(const std::vector<remote::SyncedIngest>& new_messages, bool notify,
                                         const std::optional<std::vector<Id>>& notify_ids,
                                         const std::optional<std::vector<NotifyTarget>>& notify_targets,
                                         bool reconcile_notifications) {
  // notifications_ keeps one run's threshold, counter and pending items, so two runs interleaving
  // between begin_run and flush would mix their banners.
  std::lock_guard run_guard(run_mutex_);
  PipelineReport report;
  const auto settings = runtime_.settings();
  analysis::AnalysisService analysis(runtime_.database(), runtime_.clock());
  runtime_.database().initialize();

  std::optional<analysis::ClassificationRuleSet> rules;
  // An invalid rules file only switches classification off: rules stays empty and messages are
  // still announced, without an outcome.
  try {
    rules = load_ruleset();
  } catch (const analysis::RuleSetError& e) {
    pipeline_logger()->error("分类规则文件不合法，已跳过分类: {}", e.what());
  }

  std::optional<storage::Condition> claim;
  if (notify) {
    // On any failure but cancellation claim stays empty, so mail shown in a user group can be
    // announced in this run.
    try {
      auto host = runtime_.query_host();
      claim = storage::user_group_match_any(host.host);
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception& e) {
      pipeline_logger()->warn("邮件组认领条件加载失败，本轮通知不排除组内邮件: {}", e.what());
    }
  }

  // Targets with normalised accounts, repeats dropped, first occurrence kept.
  std::vector<std::pair<Id, std::optional<std::string>>> targets;
  {
    std::vector<std::pair<Id, std::optional<std::string>>> raw;
    if (notify_targets) {
      for (const auto& t : *notify_targets) raw.emplace_back(t.artifact_id, t.account);
    } else if (notify_ids) {
      for (Id id : *notify_ids) raw.emplace_back(id, std::nullopt);
    } else {
      for (const auto& m : new_messages) {
        if (m.mailbox_role == "inbox") raw.emplace_back(m.artifact_id, m.account);
      }
    }
    std::set<std::pair<Id, std::string>> seen;
    for (auto& [id, account] : raw) {
      auto normalized = normalize(account);
      // Example: (7, "Work"), (7, "work ") and (7, none) leave two targets, (7, "work") and (7,
      // none).
      if (!seen.insert({id, normalized.value_or("")}).second) continue;
      targets.emplace_back(id, std::move(normalized));
    }
  }
  // Groups the targets by message, so a new message is classified once and then offered once per
  // account.
  std::map<Id, std::vector<std::optional<std::string>>> accounts_of;
  for (const auto& [id, account] : targets) accounts_of[id].push_back(account);

  // Must precede the first notify_target. It is called with notify false too, because the flush
  // below is unconditional.
  notifications_.begin_run(notify ? settings->classification.notify_consolidate_threshold : 0, claim);
  NotifyTally tally;
  std::map<Id, std::optional<ClassificationOutcome>> outcomes;

  std::set<Id> new_ids;
  for (const auto& m : new_messages) new_ids.insert(m.artifact_id);

  // Announces a message with its stored classification instead of making a new one. Shared by the
  // targets that are not new and by reconciliation.
  auto notify_stored = [&](Id id, const std::optional<std::string>& account) {
    std::optional<storage::MessageArtifact> message;
    try {
      message = analysis.get_artifact(id);
    } catch (const ValueError&) {
      pipeline_logger()->warn("通知找不到邮件档案: {}", id);
      ++report.failed;
      return;
    }
    auto outcome = stored_outcome(id, rules);
    outcomes[id] = outcome;
    notifications_.notify_target(*message, outcome, account, tally);
  };

  // Targets outside new_messages go first, so they use up individual banners before the new mail
  // does; reconciled mail comes last.
  if (notify) {
    for (const auto& [id, account] : targets) {
      if (!new_ids.contains(id)) notify_stored(id, account);
    }
  }

  std::set<Id> done;
  for (const auto& m : new_messages) {
    // One message may be listed twice, for example under two accounts. It is classified once, and
    // a missing one counts as one failure; accounts_of still covers both accounts.
    if (!done.insert(m.artifact_id).second) continue;
    std::optional<storage::MessageArtifact> message;
    try {
      message = analysis.get_artifact(m.artifact_id);
    } catch (const ValueError&) {
      pipeline_logger()->warn("同步后处理找不到邮件档案: {}", m.artifact_id);
      ++report.failed;
      continue;
    }
    std::optional<ClassificationOutcome> outcome;
    if (rules && !rules->categories.empty()) {
      try {
        Classification result = classify(*rules, *message, false);
        outcome = std::move(result.outcome);
        // An inconclusive message goes on without an outcome and is still offered for
        // announcement.
        if (result.kind == Classified::inconclusive) ++report.inconclusive;
        if (result.kind == Classified::outcome) ++report.classified;
      } catch (const analysis::AnalysisRunError& e) {
        pipeline_logger()->error("邮件 {} 分类结果写入失败: {}", m.artifact_id, e.what());
        ++report.failed;
        // A message whose result could not be stored is not announced in this run. It has no entry
        // in outcomes, so enrich gives it the default importance 3.
        continue;
      }
    }
    outcomes[m.artifact_id] = outcome;
    if (!notify) continue;
    if (auto it = accounts_of.find(m.artifact_id); it != accounts_of.end()) {
      for (const auto& account : it->second) notifications_.notify_target(*message, outcome, account, tally);
    }
  }

  if (notify && reconcile_notifications) {
    std::set<std::pair<Id, std::string>> exclude;
    // Every target is excluded, including those suppressed or failed above, so reconciliation does
    // not try them a second time in the same run.
    for (const auto& [id, account] : targets) exclude.insert({id, account.value_or("")});
    for (const auto& [id, account] : notifications_.pending_targets(exclude)) notify_stored(id, account);
  }
  // Comes after the last notify_target so the summary covers all three sources. The tally is read
  // only afterwards, since delivering the summary can still change it.
  notifications_.flush(tally);
  report.notified += tally.notified;
  report.failed += tally.failed;

  // Done last, so announcements do not wait for summaries. Only targets are enriched; reconciled
  // messages are not among them.
  if (notify) {
    auto [summarized, threads] = enrich(targets, outcomes);
    report.summarized = summarized;
    report.threads_summarized = threads;
  }
  return report;
}

// Works in two passes: the first summarises messages and collects their threads, the second
// analyses each collected thread once, however many targets it holds.
std::pair<std::int64_t, std::int64_t> PostSyncPipeline::enrich(
    const std::vector<std::pair<Id, std::optional<std::string>>>& targets,
    const std::map<Id, std::optional<ClassificationOutcome>>& outcomes) {
  const auto settings = runtime_.settings();
  const auto& a = settings->analysis;
  if (targets.empty() || !options_.enricher || (!a.auto_summary_enabled && !a.thread_summary_enabled)) return {0, 0};
  if (!runtime_.llm_available()) {
    pipeline_logger()->info("LM Studio 离线，跳过同步后 AI 富化（恢复后可补跑）");
    return {0, 0};
  }
  auto threads = runtime_.thread_index()->get();
  std::int64_t summarized = 0, analysed = 0;
  std::set<Id> summarised_ids;
  std::vector<std::pair<std::string, std::int64_t>> order;  // (account, thread id) first seen
  std::map<std::pair<std::string, std::int64_t>, Id> anchors;
  for (const auto& [id, account] : targets) {
    auto found = outcomes.find(id);
    const int importance = importance_of(found == outcomes.end() ? std::nullopt : found->second);
    // The insert stands last so that an id is marked only when it qualifies. Once marked it is not
    // tried again, even for another account or after a failure. Example: with a minimum of 4, mail
    // without an outcome (importance 3) is skipped; with 3 it is summarised.
    if (a.auto_summary_enabled && importance >= a.auto_summary_min_importance && summarised_ids.insert(id).second) {
      try {
        options_.enricher->summarize_message(id);
        ++summarized;
      } catch (const CancelledError&) {
        throw;
      } catch (const analysis::AnalysisRunError& e) {
        pipeline_logger()->warn("邮件 {} 自动摘要失败: {}", id, e.what());
      }
    }
    const analysis::ThreadInfo* thread =
        account ? threads->thread_of(id, std::string_view(*account)) : threads->thread_of(id);
    if (!thread) continue;
    if (thread->count() < 2 && !a.thread_summary_single_member) continue;
    std::pair<std::string, std::int64_t> key = analysis::thread_key(*thread);
    // Only the first sighting of a thread adds to order. The separate vector keeps target order,
    // which the map, sorted by key, would lose.
    if (anchors.emplace(key, thread->last_id()).second) order.push_back(key);
  }
  if (a.thread_summary_enabled) {
    for (const auto& key : order) {
      try {
        // An empty account in the key means none and is passed as such. The anchor exists for each
        // key here, because order and anchors are filled together.
        options_.enricher->summarize_thread(anchors[key], key.first.empty() ? std::nullopt
                                                                            : std::optional<std::string>(key.first));
        ++analysed;
      } catch (const CancelledError&) {
        throw;
      } catch (const analysis::AnalysisRunError& e) {
        pipeline_logger()->warn("会话 {} 分析失败: {}", key.second, e.what());
      } catch (const ValueError&) {
      }
    }
  }
  return {summarized, analysed};
}

namespace {

// The newest mails, up to `limit`, with no succeeded run of `task_type` for their present content.
std::vector<Id> newest_without_run(storage::ArchiveDatabase& database, std::string_view task_type, std::int64_t limit) {
  database.initialize();
  auto conn = database.session();
  // The hash comparison ties a run to the content it read, so a message whose raw_sha256 has
  // changed is listed again despite an earlier success. The placeholders take the task type first,
  // then the limit.
  auto stmt = conn.prepare(
      "SELECT m.id FROM message_artifacts m WHERE NOT EXISTS (SELECT 1 FROM analysis_runs r"
      " WHERE r.artifact_id = m.id AND r.task_type = ? AND r.status = 'succeeded'"
      " AND r.input_sha256 = m.raw_sha256) ORDER BY m.id DESC LIMIT ?");
  stmt.bind_all(task_type, limit);
  std::vector<Id> ids;
  for (const auto& row : stmt.rows()) ids.push_back(row.get<Id>(0));
  return ids;
}

}  // namespace

// Without a rules file or categories, the result keeps enabled false and zero counts. This does
// not take run_mutex_ and announces nothing; its writes are ordered by the write_lock inside
// classify.
ClassifyMissingResult PostSyncPipeline::classify_missing(std::int64_t limit, bool force) {
  auto rules = load_ruleset();
  ClassifyMissingResult result;
  if (!rules || rules->categories.empty()) return result;
  result.enabled = true;
  std::vector<Id> ids = newest_without_run(runtime_.database(), "classification", limit);
  // May exceed classified plus inconclusive: with 5 candidates, 3 classified, 1 inconclusive and 1
  // failed write, the last shows only in the log.
  result.candidates = static_cast<std::int64_t>(ids.size());
  analysis::AnalysisService analysis(runtime_.database(), runtime_.clock());
  for (Id id : ids) {
    std::optional<storage::MessageArtifact> message;
    try {
      message = analysis.get_artifact(id);
    } catch (const ValueError&) {
      continue;
    }
    try {
      // force does not widen the selection above; it is only passed on to the analysis run.
      Classification c = classify(*rules, *message, force);
      if (c.kind == Classified::outcome) ++result.classified;
      if (c.kind == Classified::inconclusive) ++result.inconclusive;
    } catch (const analysis::AnalysisRunError& e) {
      pipeline_logger()->error("邮件 {} 分类结果写入失败: {}", id, e.what());
    }
  }
  return result;
}

std::int64_t PostSyncPipeline::classify_missing_candidates() {
  runtime_.database().initialize();
  auto conn = runtime_.database().session();
  // The condition must stay the same as in newest_without_run, or this count and the messages
  // classify_missing picks will disagree. No limit applies here.
  return conn
      .scalar<std::int64_t>(
          "SELECT COUNT(*) FROM message_artifacts m WHERE NOT EXISTS (SELECT 1 FROM analysis_runs r"
          " WHERE r.artifact_id = m.id AND r.task_type = 'classification' AND r.status = 'succeeded'"
          " AND r.input_sha256 = m.raw_sha256)")
      .value_or(0);
}

// The importance filter runs after the limit: if 100 messages are scanned and 30 are important
// enough, 30 are returned, and older ones are not fetched to fill up.
std::vector<Id> PostSyncPipeline::summary_backfill_candidates(std::int64_t limit) {
  std::vector<Id> ids = newest_without_run(runtime_.database(), "summary", limit);
  std::optional<analysis::ClassificationRuleSet> rules;
  // An invalid rules file is tolerated here, unlike in classify_missing; stored outcomes then
  // carry no category spec.
  try {
    rules = load_ruleset();
  } catch (const analysis::RuleSetError&) {
  }
  const std::int64_t threshold = runtime_.settings()->analysis.auto_summary_min_importance;
  std::vector<Id> out;
  for (Id id : ids) {
    // Reaching the threshold is enough. A message never classified counts as 3, so it is listed
    // for a threshold of 3 and left out for 4.
    if (importance_of(stored_outcome(id, rules)) >= threshold) out.push_back(id);
  }
  return out;
}

}  // namespace brevant::app
