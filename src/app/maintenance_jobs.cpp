// The jobs that work on what is already archived, without a mail server:
// batch enrichment (missing summaries and thread analyses through the AI
// orchestrator) and re-derivation (stored raw messages parsed again by the
// current parser, batch by batch).
#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <typeinfo>

#include "analysis/analysis_service.h"
#include "app/archive_runtime.h"
#include "app/internal/job_support.h"
#include "app/jobs.h"
#include "app/post_sync_pipeline.h"
#include "storage/writers.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/tasks.h"

namespace brevant::app {

using internal::describe;
using internal::nullable;
using storage::Id;

namespace {

std::shared_ptr<spdlog::logger> maintenance_logger() { return log::get("app.jobs"); }

// One enrichment work item: a message's automatic summary, or the analysis
// of the conversation anchored on `id` (its newest member) in `account`.
struct EnrichItem {
  bool message = true;
  Id id = 0;
  // Empty for messages, and for a conversation whose index entry names no account; label() then
  // prints "-".
  std::optional<std::string> account;

  std::string label() const {
    if (message) return "邮件 " + std::to_string(id) + " 自动摘要";
    return "会话锚点 " + std::to_string(id) + "/" + account.value_or("-") + " 分析";
  }
};

// A setting of 0 or below still gives one worker, since with none the items would never be taken;
// values above ENRICH_MAX_WIDTH are cut to it.
std::int64_t enrich_width(std::int64_t max_concurrent) {
  return std::clamp<std::int64_t>(max_concurrent, 1, ENRICH_MAX_WIDTH);
}

// Reads and parses one item's raw bytes; never throws for a bad blob or message.
ReparseOutcome parse_blob(ArchiveRuntime& runtime, const ReparseCandidate& row) {
  // Starts with neither a message nor an error. A failed read returns early with the "blob: "
  // prefix, so the log line in reparse() tells an unreadable blob from a message the parser
  // refused.
  ReparseOutcome out{row.artifact_id, std::nullopt, std::nullopt};
  Bytes raw;
  try {
    raw = runtime.blob_store().read_bytes(row.raw_key);
  } catch (const std::exception& e) {
    out.error = "blob: " + describe(e);
    return out;
  }
  try {
    auto [parsed, error] = runtime.archive().parse(raw);
    out.parsed = std::move(parsed);
    out.error = std::move(error);
  } catch (const std::exception& e) {  // parse itself never throws; memory might run out
    out.error = describe(e);
  }
  return out;
}

}  // namespace

// The runner's frame: "succeeded" when `work` returns, "cancelled" when it is
// cancelled, "failed" with the error's text for any other error. A runner
// never lets an error escape its thread.
template <class Job, class Work>
void JobManager::run_recorded(Job& job, Work&& work) {
  using State = decltype(job.snapshot());
  try {
    work();
    job.update([](State& s) { s.status = JOB_SUCCEEDED; });
  } catch (const CancelledError&) {
    // Caught ahead of the general handler, so a cancelled run ends as cancelled and carries no
    // error text.
    job.update([](State& s) { s.status = JOB_CANCELLED; });
  } catch (const std::exception& e) {
    const std::string text = describe(e);
    job.update([&](State& s) {
      s.status = JOB_FAILED;
      s.error = text;
    });
  }
}

// The "result" key is present in every payload and null until enrich() has finished in full; a
// cancelled or failed run keeps its counters but shows no result.
std::string enrichment_job_payload(const EnrichmentJobState& s) {
  json::Json out = json::Json::object();
  out["job_id"] = s.job_id;
  out["status"] = s.status;
  out["total"] = s.total;
  out["completed"] = s.completed;
  out["failed"] = s.failed;
  out["error"] = nullable(s.error);
  if (s.result) {
    json::Json result = json::Json::object();
    result["summarized"] = s.result->summarized;
    result["threads_summarized"] = s.result->threads_summarized;
    result["failed"] = s.result->failed;
    out["result"] = std::move(result);
  } else {
    out["result"] = nullptr;
  }
  return internal::payload_text(out);
}

// processed also counts rows that were skipped or left unchanged, so updated plus failed may be
// smaller than it.
std::string reparse_job_payload(const ReparseJobState& s) {
  json::Json out = json::Json::object();
  out["job_id"] = s.job_id;
  out["status"] = s.status;
  out["total"] = s.total;
  out["processed"] = s.processed;
  out["updated"] = s.updated;
  out["failed"] = s.failed;
  out["error"] = nullable(s.error);
  return internal::payload_text(out);
}

// --- enrichment ------------------------------------------------------------------

std::shared_ptr<EnrichmentJob> JobManager::enrich_job(std::optional<std::string> job_id) const {
  std::lock_guard guard(mutex_);
  if (enrich_.empty()) return nullptr;
  // New jobs are appended, so the last one is the newest. An id that has already left the history
  // gives null, the same as an id that never existed.
  if (!job_id) return enrich_.back();
  for (const auto& job : enrich_) {
    if (job->job_id() == *job_id) return job;
  }
  return nullptr;
}

std::shared_ptr<EnrichmentJob> JobManager::start_enrich_job(std::int64_t limit, bool force) {
  std::list<std::shared_ptr<EnrichmentJob>> dropped;  // released after the lock
  std::lock_guard guard(mutex_);
  if (closed_) throw RuntimeError("任务管理器已关闭");
  // The check and the insertion happen under one lock, so two callers cannot both find the list
  // idle and start a job each.
  for (const auto& kept : enrich_) {
    if (kept->running()) throw RuntimeError(kEnrichRunningMessage);
  }
  auto job = std::make_shared<EnrichmentJob>(new_job_id());
  enrich_.push_back(job);
  while (enrich_.size() > ENRICH_JOB_HISTORY) dropped.splice(dropped.end(), enrich_, enrich_.begin());
  // A raw pointer, as for the sync job: the record owns its thread.
  EnrichmentJob* raw = job.get();
  // If the closure held a shared_ptr, the thread could release the last reference to the record
  // that owns it and end up joining itself.
  job->runner_ = tasks::spawn_thread("brevant-enrich", [this, raw, limit, force](std::stop_token stop) {
    run_recorded(*raw, [&] { enrich(*raw, limit, force, stop); });
  });
  return job;
}

// Collects the work first, then lets workers draw from the list until it is used up or the group
// is stopped. A failed analysis or a vanished target costs only that item; a cancellation or any
// other error stops the whole run, and the verdict is reached after the workers have been joined.
void JobManager::enrich(EnrichmentJob& job, std::int64_t limit, bool force, std::stop_token stop) {
  if (!runtime_.llm_available()) throw RuntimeError(kEnrichModelOfflineMessage);
  tasks::check_cancelled(stop);
  // Held to the end of the run: `analysis` refers into this object, and one run sees one set of
  // settings even if they change meanwhile.
  const auto settings = runtime_.settings();
  const auto& analysis = settings->analysis;

  std::vector<EnrichItem> items;
  if (analysis.auto_summary_enabled) {
    for (Id id : runtime_.post_sync_pipeline()->summary_backfill_candidates(limit)) items.push_back({true, id, {}});
  }
  if (analysis.thread_summary_enabled) {
    const auto index = runtime_.thread_index()->get();
    // The same conversation listed under two accounts is analysed once.
    std::set<std::vector<std::int64_t>> taken;
    std::int64_t anchors = 0;
    for (std::size_t k = 0; k < index->size(); ++k) {
      const auto& thread = index->at(k);
      // The limit is spent on conversations separately from messages: with a limit of 20, 20
      // messages and 20 conversations make a total of 40.
      if (anchors >= limit) break;
      if (thread.count() < 2 && !analysis.thread_summary_single_member) continue;
      // The whole member list is the key and the first account in index order wins. A second {4,
      // 9} is dropped, while {4, 9, 12} is a conversation of its own.
      if (!taken.emplace(thread.member_ids().begin(), thread.member_ids().end()).second) continue;
      items.push_back(
          {false, thread.last_id(), thread.account().empty() ? std::nullopt : std::optional<std::string>(std::string(thread.account()))});
      ++anchors;
    }
  }
  // Published before any worker starts, so completed never rises against a total that is still
  // unset.
  job.update([&](EnrichmentJobState& s) { s.total = static_cast<std::int64_t>(items.size()); });

  // Items are admitted in order (messages first) by `width` workers; the
  // model gateway limits concurrent model calls further.
  const auto width = static_cast<std::size_t>(enrich_width(settings->llm.max_concurrent));
  // Kept apart from the job's own stop: a worker's error can end the group without the job looking
  // cancelled, which the checks after the join rely on.
  std::stop_source group;
  // Passes a stop of the job on to the group, at once if it was requested before this line.
  // Declared after `group`, so it is gone before the source it refers to.
  std::stop_callback relay(stop, [&group] { group.request_stop(); });
  std::atomic<std::size_t> next{0};
  // Guards result, cancelled and first_error. The failed and completed counters go through
  // job.update instead, so progress is visible during the run.
  std::mutex outcome_mutex;
  std::exception_ptr first_error;
  bool cancelled = false;
  EnrichmentJobResult result;

  // The thread's own token is ignored on purpose. Leaving the block below destroys the jthreads,
  // which requests a stop on each before joining it; a worker obeying that token would quit with
  // items still in the list.
  auto work = [&](std::stop_token) {
    for (;;) {
      if (group.stop_requested()) return;
      // Hands each index to one worker only. Workers that come too late push the counter past the
      // end, which does no harm.
      const std::size_t i = next.fetch_add(1);
      if (i >= items.size()) return;
      const EnrichItem& item = items[i];
      try {
        if (item.message) {
          runtime_.summarize_message(item.id, force);
        } else {
          runtime_.summarize_thread(item.id, force, item.account);
        }
        std::lock_guard guard(outcome_mutex);
        ++(item.message ? result.summarized : result.threads_summarized);
      } catch (const CancelledError&) {
        std::lock_guard guard(outcome_mutex);
        cancelled = true;
        group.request_stop();
      } catch (const analysis::AnalysisRunError& e) {
        maintenance_logger()->error("富化任务处理{}失败: {}", item.label(), e.what());
        // Counted and passed over: the other items still run, and the job can succeed with
        // failures in its result.
        job.update([](EnrichmentJobState& s) { ++s.failed; });
      } catch (const ValueError&) {
        // Logged only, so the item appears in completed but in neither failed nor the two success
        // counters.
        maintenance_logger()->warn("富化任务跳过{}：目标已不存在", item.label());
      } catch (const std::exception&) {
        std::lock_guard guard(outcome_mutex);
        // The first error is the one rethrown at the end; later ones from workers still busy are
        // dropped.
        if (!first_error) first_error = std::current_exception();
        group.request_stop();
      }
      // Reached after every handler above, so it counts items tried. Ten items with two failed and
      // one skipped end at completed 10, failed 2 and seven successes.
      job.update([](EnrichmentJobState& s) { ++s.completed; });
    }
  };
  {
    std::vector<std::jthread> workers;
    try {
      // Two items at width 4 start two threads. An empty list starts none, and the job succeeds
      // with zero counts.
      for (std::size_t w = 0; w < std::min(width, items.size()); ++w) {
        workers.push_back(tasks::spawn_thread("brevant-enrich-w", work));
      }
    } catch (...) {
      // Without this the join would wait until the workers already started had gone through the
      // whole list.
      group.request_stop();
      throw;  // the started workers are joined on the way out
    }
  }  // every worker joined

  // Cancellation outranks an error that another worker met in the meantime.
  if (cancelled || stop.stop_requested()) throw CancelledError();
  if (first_error) std::rethrow_exception(first_error);
  // Read after the join, when no worker can raise the counter any more.
  result.failed = job.snapshot().failed;
  job.update([&](EnrichmentJobState& s) { s.result = result; });
}

// --- re-derivation ---------------------------------------------------------------

std::shared_ptr<ReparseJob> JobManager::reparse_job(std::optional<std::string> job_id) const {
  std::lock_guard guard(mutex_);
  // Only the latest job is kept, so the id of an earlier one gives null.
  if (!reparse_ || (job_id && *job_id != reparse_->job_id())) return nullptr;
  return reparse_;
}

std::shared_ptr<ReparseJob> JobManager::start_reparse_job() {
  std::shared_ptr<ReparseJob> previous;  // released after the lock
  std::lock_guard guard(mutex_);
  if (closed_) throw RuntimeError("任务管理器已关闭");
  if (reparse_ && reparse_->running()) throw RuntimeError(kReparseRunningMessage);
  auto job = std::make_shared<ReparseJob>(new_job_id());
  previous = std::exchange(reparse_, job);
  ReparseJob* raw = job.get();
  job->runner_ = tasks::spawn_thread("brevant-reparse", [this, raw](std::stop_token stop) {
    run_recorded(*raw, [&] { reparse(*raw, stop); });
  });
  return job;
}

// Pages by id instead of by offset. A row that fails to parse keeps its old version and still
// matches the query, so only the rising `last_id` moves the run past it; without that bound the
// loop in reparse() would read the same failures forever.
std::vector<ReparseCandidate> JobManager::reparse_candidates(Id last_id, std::int64_t limit) {
  auto& database = runtime_.database();
  database.initialize();
  auto conn = database.session();
  auto stmt = conn.prepare(
      "SELECT m.id, b.relative_key FROM message_artifacts m JOIN blobs b ON b.id = m.raw_blob_id"
      " WHERE m.parse_status = 'parsed' AND m.parser_version <> ? AND m.id > ? ORDER BY m.id LIMIT ?");
  stmt.bind_all(std::string(archive::PARSER_VERSION), last_id, limit);
  std::vector<ReparseCandidate> rows;
  for (const auto& row : stmt.rows()) rows.push_back({row.get<Id>(0), row.get<std::string>(1)});
  return rows;
}

std::vector<ReparseOutcome> JobManager::parse_blobs(const std::vector<ReparseCandidate>& rows) {
  // Parsing is the slow half: the items of a batch are parsed side by side.
  std::vector<std::future<ReparseOutcome>> pending;
  pending.reserve(rows.size());
  for (const auto& row : rows) {
    // The row is copied because the task runs on another thread; the runtime is shared by
    // reference.
    pending.push_back(tasks::WorkerPool::shared().submit([&runtime = runtime_, row] { return parse_blob(runtime, row); }));
  }
  std::vector<ReparseOutcome> outcomes;
  outcomes.reserve(rows.size());
  // Collected in the order of submission, so each outcome keeps the position of its row whichever
  // parse ends first.
  for (auto& p : pending) outcomes.push_back(p.get());
  return outcomes;
}

// Each round reads a batch and parses it without the lock, then takes write_lock for one short
// transaction, so other writers wait for the storing only.
void JobManager::reparse(ReparseJob& job, std::stop_token stop) {
  auto& database = runtime_.database();
  database.initialize();
  const std::string version(archive::PARSER_VERSION);
  {
    auto conn = database.session();
    const auto total = conn.scalar<std::int64_t>(
                              "SELECT COUNT(*) FROM message_artifacts WHERE parse_status = 'parsed'"
                              " AND parser_version <> ?",
                              version)
                           .value_or(0);
    // Counted once at the start; rows that others change during the run can make processed end at
    // a different number.
    job.update([&](ReparseJobState& s) { s.total = total; });
  }
  Id last_id = 0;
  bool changed = false;
  for (;;) {
    tasks::check_cancelled(stop);
    const auto rows = reparse_candidates(last_id, REPARSE_BATCH_SIZE);
    if (rows.empty()) break;
    last_id = rows.back().artifact_id;
    const auto outcomes = parse_blobs(rows);
    // Asked again after the slow half. A stop is not looked at inside the transaction, so a batch
    // is stored whole or not begun.
    tasks::check_cancelled(stop);

    std::int64_t processed = 0, updated = 0, failed = 0;
    {
      // Locals go in reverse order, so the transaction and the session end before the lock is
      // released.
      RankedGuard guard(runtime_.write_lock());
      storage::WriteLockHeld held(guard.unique_lock());
      auto conn = database.session();
      auto tx = conn.begin_write();
      for (const auto& outcome : outcomes) {
        ++processed;
        // Others may have removed or re-derived it since the batch was read.
        const auto artifact = storage::find_artifact(conn, outcome.artifact_id);
        if (!artifact || (artifact->parser_version == version && artifact->parse_status == "parsed")) continue;
        if (!outcome.parsed) {
          maintenance_logger()->warn("重派生 {} 失败: {}", outcome.artifact_id, outcome.error.value_or(""));
          // The stored row stays as it was, old version included, so the next job will offer it
          // again.
          ++failed;
          continue;
        }
        if (runtime_.archive().reparse_artifact(conn, *artifact, *outcome.parsed, held)) ++updated;
      }
      tx.commit();
    }
    // Updated after the commit, so progress never counts a batch that was rolled back.
    job.update([&](ReparseJobState& s) {
      s.processed += processed;
      s.updated += updated;
      s.failed += failed;
    });
    changed = changed || updated > 0;
    std::this_thread::yield();
  }
  if (changed) runtime_.reset_message_derived_indexes();
}

}  // namespace brevant::app
