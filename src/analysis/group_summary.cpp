// The layered mail-group summary: planning, batch runs, the merge run and the
// read with its staleness reasons.
#include <algorithm>
#include <set>

#include "analysis/analysis_tasks.h"
#include "analysis/excerpt.h"
#include "analysis/internal/orchestrator_support.h"
#include "analysis/orchestrator.h"
#include "core/llm/client.h"
#include "storage/group_conditions.h"
#include "storage/mail_list.h"
#include "utils/json.h"
#include "utils/unicode.h"

namespace brevant::analysis {

using json::Json;
using storage::Condition;
using storage::Id;
using storage::Sql;

namespace {

constexpr const char* kNoMailsMessage = "该邮件组暂无符合条件的邮件，无法生成总结";
// Most mails one summary can take in: the batch limit times the batch size. It is also the row
// limit of the member query.
constexpr std::int64_t kGroupCapacity = GROUP_SUMMARY_MAX_BATCHES * GROUP_SUMMARY_MAX_MESSAGES;
// How many earlier "group_summary" runs a stale read looks through.
constexpr std::int64_t kStaleCandidates = 64;

// Excludes mails whose local state is hidden. In SQLite the unary plus in "+m.id" keeps this term
// from being used to pick an index, leaving that choice to the group's own conditions and the
// sort.
Condition not_hidden_set() {
  return !Condition::in_select("+m.id", "SELECT st.artifact_id FROM local_message_states st",
                               Condition::sql("st.is_hidden"));
}

std::string date_text(const UtcTime& at) { return format_db_time(at).substr(0, 10); }

std::string pair_text(const GroupMemberRef& ref) { return std::to_string(ref.artifact_id) + ":" + ref.raw_sha256; }

// Turns a unit into the text that goes into its batch digest, for example
// "thread:acc:42:summary:7:12:ab,9:cd" or "mail:12:ab:briefs". Mail ids, content hashes and the
// reused run id are all part of it, so a change in one of them gives a new digest and the batch is
// computed again. Changing the format makes stored digests stop matching. For a conversation,
// reuse_summary must be set before the call.
std::string unit_descriptor(const GroupUnitPlan& unit, const GroupLayerPlan& plan) {
  if (unit.conversation()) {
    std::string out = "thread:" + std::string(unit.thread->account()) + ":" + std::to_string(unit.thread->thread_id()) + ":";
    auto reused = plan.thread_summaries.find(thread_key(*unit.thread));
    out += unit.reuse_summary && reused != plan.thread_summaries.end()
               ? "summary:" + std::to_string(reused->second.run_id)
               : std::string("briefs");
    out += ":";
    for (std::size_t i = 0; i < unit.members.size(); ++i) {
      if (i) out += ",";
      out += pair_text(unit.members[i]);
    }
    return out;
  }
  const GroupMemberRef& mail = unit.members.front();
  auto reused = plan.message_summaries.find(mail.artifact_id);
  return "mail:" + pair_text(mail) + ":" +
         (reused != plan.message_summaries.end() ? "summary:" + std::to_string(reused->second.run_id)
                                                 : std::string("briefs"));
}

// "YYYY-MM-DD", "oldest ~ newest", or "时间未知" when no mail has a date.
std::string time_label(const std::vector<GroupMemberRef>& members) {
  std::optional<UtcTime> oldest, newest;
  for (const auto& m : members) {
    if (!m.sent_at) continue;
    if (!oldest || *m.sent_at < *oldest) oldest = m.sent_at;
    if (!newest || *m.sent_at > *newest) newest = m.sent_at;
  }
  if (!oldest) return "时间未知";
  const std::string first = date_text(*oldest), last = date_text(*newest);
  return first == last ? first : first + " ~ " + last;
}

// The unit's names over its mails in order, each once; past the limit the
// rest are counted ("等2个").
std::vector<std::string> unit_attachments(const GroupUnitPlan& unit,
                                          const std::map<Id, std::vector<std::string>>& names) {
  std::vector<std::string> all;
  std::set<std::string> seen;
  for (const auto& m : unit.members) {
    auto it = names.find(m.artifact_id);
    if (it == names.end()) continue;
    for (const auto& name : it->second)
      if (seen.insert(name).second) all.push_back(name);
  }
  const auto limit = static_cast<std::size_t>(GROUP_SUMMARY_MAX_ATTACHMENT_NAMES);
  if (all.size() <= limit) return all;
  const std::size_t left = all.size() - limit;
  all.resize(limit);
  all.push_back("等" + std::to_string(left) + "个");
  return all;
}

// The body is cleaned before it is cut, so the character limit is spent on text that survives the
// cleaning.
llm::GroupMessageBrief brief_of(const storage::MessageArtifact& mail, const std::string& language) {
  llm::GroupMessageBrief b;
  b.sender = internal::sender_text(mail.from_json, language).text;
  b.sent_at = internal::minutes_text(mail.sent_at);
  b.subject = mail.subject.value_or("");
  b.excerpt = unicode::truncate(clean_body_excerpt(mail.body_text), GROUP_SUMMARY_EXCERPT_CHARS);
  return b;
}

std::optional<std::int64_t> int_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return json::strict_int64(*it);
}

// The stored list when every item is an integer, else nothing.
std::optional<std::set<Id>> id_set(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return std::nullopt;
  std::set<Id> out;
  for (const auto& item : *it) {
    auto id = json::strict_int64(item);
    if (!id) return std::nullopt;
    out.insert(*id);
  }
  return out;
}

// Digests the definition alone, with no descriptors, so it stays the same when mails come and go
// and changes with the group's id, name, match or rules. It is stored with the summary to tell an
// edited group from one with new mail.
std::string group_signature(const storage::MailGroup& group) {
  return group_summary_input_digest(group.group_id, group.name, group.match, group.rules, {});
}

}  // namespace

// Returns up to limit mails, newest first, together with the number of all matching mails.
// Planning relies on this order: undated mails sort last and so count as the oldest, and the id
// breaks ties so that equal times give a stable sequence.
GroupMemberRefs AIOrchestrator::_mail_group_member_refs(const storage::MailGroup& group, std::int64_t limit) {
  GroupMemberRefs out;
  if (limit <= 0) return out;
  auto& database = deps_.database;
  database.initialize();
  const auto condition = storage::group_conditions(group, {.fts_ready = storage::fts_ready(database)});
  if (!condition) return out;
  const Condition where = *condition && not_hidden_set() && storage::not_transient_only_set();
  auto session = database.session();
  // One snapshot, so the total counts the same mails the rows came from.
  auto snapshot = session.begin_read();
  Sql sql("SELECT m.id, m.raw_sha256, m.sent_at FROM message_artifacts m WHERE ");
  sql << where << " ORDER BY (m.sent_at IS NULL), m.sent_at DESC, m.id DESC LIMIT ";
  sql.bind(limit);
  auto stmt = session.prepare(sql);
  for (const auto& r : stmt.rows())
    out.refs.push_back({r.get<Id>(0), r.get<std::string>(1), r.get<std::optional<UtcTime>>(2)});
  // Fewer rows than the limit means all matches were read, so their number is the total. A full
  // page may hide more, and only then is the COUNT query worth running.
  if (static_cast<std::int64_t>(out.refs.size()) < limit) {
    out.total = static_cast<std::int64_t>(out.refs.size());
  } else {
    Sql count("SELECT COUNT(*) FROM message_artifacts m WHERE ");
    count << where;
    out.total = session.scalar<std::int64_t>(count).value_or(0);
  }
  return out;
}

// Takes named attachments without a Content-ID, which leaves out parts a mail body can refer to
// inline, such as embedded images. Mails with no such attachment have no entry in the map, and
// names keep the order of the parts.
std::map<Id, std::vector<std::string>> AIOrchestrator::_group_attachment_names(const std::vector<Id>& mail_ids) {
  std::map<Id, std::vector<std::string>> out;
  if (mail_ids.empty()) return out;
  deps_.database.initialize();
  auto session = deps_.database.session();
  Sql sql(
      "SELECT p.artifact_id, p.filename FROM mime_parts p WHERE p.is_attachment = 1 AND p.content_id IS NULL "
      "AND p.filename IS NOT NULL AND p.filename <> '' AND ");
  sql << Condition::in_list("p.artifact_id", mail_ids) << " ORDER BY p.artifact_id, p.id";
  auto stmt = session.prepare(sql);
  for (const auto& r : stmt.rows()) out[r.get<Id>(0)].push_back(r.get<std::string>(1));
  return out;
}

// Decides what a summary is made of without calling the model: it splits the mails into batches,
// groups each batch into units, finds earlier results to reuse and derives the digests. Generating
// and reading both start from this plan, so the same mails and reusable results lead both to the
// same final_digest. Returns nothing when the group has no mail.
std::optional<GroupLayerPlan> AIOrchestrator::_plan_mail_group_layers(const storage::MailGroup& group) {
  auto [refs, total] = _mail_group_member_refs(group, kGroupCapacity);
  if (total > kGroupCapacity) {
    // Drop the oldest mail in whole batches, so the oldest kept mail starts a
    // batch exactly where it would if nothing were dropped. The newest
    // (total - dropped) mails are a prefix of what was read.
    const std::int64_t needed = (total + GROUP_SUMMARY_MAX_MESSAGES - 1) / GROUP_SUMMARY_MAX_MESSAGES;
    const std::int64_t dropped = (needed - GROUP_SUMMARY_MAX_BATCHES) * GROUP_SUMMARY_MAX_MESSAGES;
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(total - dropped, 1));
    if (refs.size() > keep) refs.resize(keep);
  }
  if (refs.empty()) return std::nullopt;

  GroupLayerPlan plan;
  plan.total = total;
  // Runs are stored under a mail, and the newest one stands for the group. A newer mail therefore
  // moves the anchor, which is why get_mail_group_summary searches the other members for older
  // runs.
  plan.anchor_id = refs.front().artifact_id;

  // Chunks counted from the oldest mail; only the newest can be short.
  const std::size_t n = refs.size();
  const auto size = static_cast<std::size_t>(GROUP_SUMMARY_MAX_MESSAGES);
  // With 27 mails and a size of 10 the newest batch takes 7 and the loop ends at 7, 17 and 27. One
  // more mail makes that 8, 18 and 28, so the older batches keep their members and can keep their
  // digests. An exact multiple gives a full newest batch, not an empty one.
  const std::size_t newest_size = n % size == 0 ? size : n % size;
  std::size_t begin = 0;
  for (std::size_t end = newest_size; begin < n; end = std::min(n, end + size)) {
    GroupBatchPlan batch;
    batch.members.assign(refs.begin() + static_cast<std::ptrdiff_t>(begin),
                         refs.begin() + static_cast<std::ptrdiff_t>(end));
    batch.anchor_id = batch.members.front().artifact_id;
    plan.batches.push_back(std::move(batch));
    begin = end;
  }

  // Units: a mail joins the unit its thread opened in this batch.
  const auto index = deps_.thread_index();
  plan.thread_index = index;
  std::map<ThreadKey, ThreadInfo> unit_threads;
  for (auto& batch : plan.batches) {
    // Starts empty for each batch, so a thread that crosses a batch border becomes a separate unit
    // on either side. The value is an index into units, which stays valid while that vector grows.
    std::map<ThreadKey, std::size_t> open;
    std::vector<GroupUnitPlan> units;
    for (const auto& ref : batch.members) {
      // Without an index, or for a mail the index doesn't know, the mail becomes a unit of its
      // own.
      const ThreadInfo* info = index ? index->thread_of(ref.artifact_id) : nullptr;
      if (info) {
        const ThreadKey key = thread_key(*info);
        if (auto it = open.find(key); it != open.end()) {
          units[it->second].members.push_back(ref);
          continue;
        }
        open.emplace(key, units.size());
      }
      GroupUnitPlan unit;
      unit.members.push_back(ref);
      if (info) unit.thread = *info;
      units.push_back(std::move(unit));
    }
    // Units stand in the order of their newest mail, so the ones cut off are those whose latest
    // mail is oldest. Their mails stay in batch.members but are left out of covered, which is how
    // total can exceed covered_count even when no mail was dropped above.
    if (units.size() > static_cast<std::size_t>(GROUP_SUMMARY_MAX_UNITS))
      units.resize(static_cast<std::size_t>(GROUP_SUMMARY_MAX_UNITS));
    batch.units = std::move(units);
    for (const auto& unit : batch.units) {
      batch.covered += static_cast<std::int64_t>(unit.members.size());
      if (unit.conversation()) {
        ++batch.thread_count;
        // emplace keeps one entry for a thread with units in several batches, so its summary is
        // looked up once.
        unit_threads.emplace(thread_key(*unit.thread), *unit.thread);
      }
    }
    plan.covered_count += batch.covered;
    plan.thread_count += batch.thread_count;
  }

  // Earlier results the batches can reuse instead of briefs.
  std::map<Id, std::string> known;
  // Maps each mail to its current content hash, against which earlier results are checked before
  // they are reused.
  for (const auto& ref : refs) known.emplace(ref.artifact_id, ref.raw_sha256);
  std::vector<ThreadInfo> threads;
  threads.reserve(unit_threads.size());
  for (auto& [key, info] : unit_threads) threads.push_back(std::move(info));
  plan.thread_summaries = _fresh_thread_summaries(deps_.database, deps_.analyses, threads, known);

  std::vector<Id> singles;
  for (const auto& batch : plan.batches)
    for (const auto& unit : batch.units)
      if (!unit.conversation()) singles.push_back(unit.members.front().artifact_id);
  if (!singles.empty()) {
    for (const auto& run : deps_.analyses.succeeded_runs(singles, std::string(task_value(AnalysisTask::SUMMARY)))) {
      // The first usable run of a mail wins. Runs made from other content, with unreadable output
      // or with a blank summary are passed over, so a later run in the list can still supply the
      // text.
      if (plan.message_summaries.contains(run.artifact_id)) continue;
      auto hash = known.find(run.artifact_id);
      if (hash == known.end() || run.input_sha256 != hash->second) continue;
      const auto output = internal::parse_object(run.output_json);
      if (!output) continue;
      auto summary = output->find("summary");
      if (summary == output->end() || !summary->is_string()) continue;
      std::string text = unicode::trim(summary->get<std::string>());
      if (text.empty()) continue;
      plan.message_summaries.emplace(run.artifact_id, ReusedSummary{std::move(text), run.id});
    }
  }

  std::vector<std::string> batch_texts;
  for (auto& batch : plan.batches) {
    std::vector<std::string> descriptors;
    for (auto& unit : batch.units) {
      // Set before unit_descriptor runs, since the descriptor reads the flag, and read again when
      // the batch prompt is built. Digest and prompt thus agree on whether the thread goes in as a
      // summary or as briefs.
      unit.reuse_summary =
          unit.conversation() && plan.thread_summaries.contains(thread_key(*unit.thread));
      descriptors.push_back(unit_descriptor(unit, plan));
    }
    batch.digest = group_summary_input_digest(group.group_id, group.name, group.match, group.rules, descriptors);
    batch_texts.push_back("batch:" + batch.digest);
  }
  // Digests the batch digests in order, so a change in one batch also changes the final digest
  // while the other batches still match their stored runs.
  plan.final_digest = group_summary_input_digest(group.group_id, group.name, group.match, group.rules, batch_texts);
  return plan;
}

// Produces one batch as its own run, keyed by the batch digest. The callback adds counts, labels
// and ids to the model's answer before it is stored, so a cached batch brings them back without
// loading any mail.
Json AIOrchestrator::_generate_group_batch(const storage::MailGroup& group, const GroupBatchPlan& batch,
                                           const std::map<ThreadKey, ReusedSummary>& thread_summaries,
                                           const std::map<Id, ReusedSummary>& message_summaries,
                                           llm::LMStudioClient& client, const std::string& language, bool force) {
  const auto run = _run_llm_task(
      batch.anchor_id, AnalysisTask::GROUP_BATCH, _versioned_prompt(GROUP_BATCH_PROMPT_VERSION, language),
      [&](const storage::MessageArtifact&) {
        // Bodies are read only when the batch is computed, never for a hit.
        std::vector<Id> ids;
        for (const auto& m : batch.members) ids.push_back(m.artifact_id);
        const auto mails = internal::load_artifacts(deps_.database, ids);
        const auto names = _group_attachment_names(ids);
        auto loaded = [&](Id id) -> const storage::MessageArtifact* {
          auto it = mails.find(id);
          return it == mails.end() ? nullptr : &it->second;
        };

        std::vector<llm::GroupSummaryUnit> units;
        Json member_ids = Json::array(), unit_counts = Json::array();
        for (const auto& unit : batch.units) {
          llm::GroupSummaryUnit u;
          const GroupMemberRef& newest = unit.members.front();
          u.sent_at = internal::minutes_text(newest.sent_at);
          u.message_count = static_cast<std::int64_t>(unit.members.size());
          u.attachments = unit_attachments(unit, names);
          if (unit.conversation()) {
            // Members run newest first, so back() is the oldest mail in the unit, whose subject is
            // less likely to carry reply prefixes. If that mail is missing or its subject is
            // blank, the thread's normalized subject is used.
            const auto* oldest = loaded(unit.members.back().artifact_id);
            u.subject = oldest && oldest->subject && !unicode::trim(*oldest->subject).empty()
                            ? *oldest->subject
                            : unit.thread->normalized_subject();
            auto reused = thread_summaries.find(thread_key(*unit.thread));
            if (unit.reuse_summary && reused != thread_summaries.end()) {
              u.thread_summary = reused->second.text;
            } else {
              // Takes the newest mails of the thread up to the limit. A mail that can't be loaded
              // is skipped here, whereas a missing single mail throws below because its unit would
              // have nothing to show.
              const auto take = std::min(unit.members.size(), static_cast<std::size_t>(GROUP_SUMMARY_BRIEFS_PER_THREAD));
              for (std::size_t i = 0; i < take; ++i)
                if (const auto* mail = loaded(unit.members[i].artifact_id)) u.briefs.push_back(brief_of(*mail, language));
            }
          } else {
            const auto* mail = loaded(newest.artifact_id);
            if (!mail) throw ValueError("邮件档案不存在: " + std::to_string(newest.artifact_id));
            u.subject = mail->subject.value_or("");
            // A single mail keeps its brief even when a summary is reused; a conversation sends
            // one or the other.
            if (auto reused = message_summaries.find(newest.artifact_id); reused != message_summaries.end())
              u.message_summary = reused->second.text;
            u.briefs.push_back(brief_of(*mail, language));
          }
          units.push_back(std::move(u));
          // member_ids and unit_counts run parallel to units: entry i holds the newest mail and
          // the mail count of unit i. A three-mail thread followed by a single mail gives
          // unit_counts [3, 1].
          member_ids.push_back(newest.artifact_id);
          unit_counts.push_back(unit.members.size());
        }

        Json result = client.summarize_group(group.name, units, language);
        result["time_label"] = time_label(batch.members);
        result["member_ids"] = std::move(member_ids);
        result["unit_counts"] = std::move(unit_counts);
        result["covered_count"] = batch.covered;
        result["thread_count"] = batch.thread_count;
        return result;
      },
      force, batch.digest);
  if (!run.output_json) throw AnalysisRunError(run.id, "分批总结输出无法解析", nullptr);
  auto parsed = json::parse(*run.output_json);
  if (!parsed) throw AnalysisRunError(run.id, "分批总结输出无法解析", nullptr);
  if (!parsed->is_object()) throw AnalysisRunError(run.id, "分批总结输出结构异常", nullptr);
  return std::move(*parsed);
}

// Runs the batches inside the callback of the outer run, so a stored result for final_digest
// answers without touching them. When the outer run is computed, batches with a matching digest
// can still come from their own stored runs; force is passed down to them as well.
AnalysisRun AIOrchestrator::summarize_mail_group(const storage::MailGroup& group, bool force) {
  const auto plan = _plan_mail_group_layers(group);
  if (!plan) throw ValueError(kNoMailsMessage);
  auto client = deps_.prompt_client();
  const std::string language = output_language();
  const std::string signature = group_signature(group);
  // Lists all batch members, including mails whose unit was cut by the unit limit.
  // _group_stale_meta compares the same full member lists, so those mails aren't reported as new
  // later.
  Json covered_ids = Json::array();
  for (const auto& batch : plan->batches)
    for (const auto& m : batch.members) covered_ids.push_back(m.artifact_id);

  return _run_llm_task(
      plan->anchor_id, AnalysisTask::GROUP_SUMMARY, _versioned_prompt(GROUP_SUMMARY_PROMPT_VERSION, language),
      [&](const storage::MessageArtifact&) {
        // One after another: each batch is its own run, so a later failure
        // keeps the earlier ones cached for the next attempt.
        Json batches = Json::array();
        for (const auto& batch : plan->batches)
          batches.push_back(_generate_group_batch(group, batch, plan->thread_summaries, plan->message_summaries,
                                                  *client, language, force));
        std::string overview;
        // With a single batch its overview already describes the whole group, so the merge call is
        // skipped.
        if (batches.size() == 1) {
          auto it = batches[0].find("overview");
          if (it != batches[0].end() && it->is_string()) overview = it->get<std::string>();
        } else {
          // The merge sees the time range, counts and overview of each batch, not the mails.
          // Batches keep the plan's order, newest first.
          std::vector<llm::GroupBatchDigest> digests;
          for (const auto& b : batches) {
            llm::GroupBatchDigest d;
            auto label = b.find("time_label");
            if (label != b.end() && label->is_string()) d.time_range = label->get<std::string>();
            d.message_count = int_field(b, "covered_count").value_or(0);
            d.thread_count = int_field(b, "thread_count").value_or(0);
            auto text = b.find("overview");
            if (text != b.end() && text->is_string()) d.overview = text->get<std::string>();
            digests.push_back(std::move(d));
          }
          const Json merged = client->merge_group_summaries(group.name, digests, language);
          overview = merged.at("overview").get<std::string>();
        }
        Json out = Json::object();
        out["overview"] = overview;
        out["group_id"] = group.group_id;
        out["group_signature"] = signature;
        out["covered_member_ids"] = covered_ids;
        out["batches"] = std::move(batches);
        out["covered_count"] = plan->covered_count;
        out["thread_count"] = plan->thread_count;
        out["member_count"] = plan->total;
        out["truncated"] = plan->total > plan->covered_count;
        return out;
      },
      force, plan->final_digest);
}

// Explains why a stored summary no longer matches the plan. The reasons are tested in a fixed
// order and the first that fits is reported: a renamed group with 3 new mails gives
// "definition_changed", with new_mail_count still 3.
AIOrchestrator::GroupStaleMeta AIOrchestrator::_group_stale_meta(const storage::MailGroup& group,
                                                                const GroupLayerPlan& plan, const AnalysisRun& run,
                                                                const Json& stored) {
  GroupStaleMeta meta;
  if (auto covered = id_set(stored, "covered_member_ids")) {
    std::int64_t fresh = 0;
    for (const auto& batch : plan.batches)
      for (const auto& m : batch.members)
        if (!covered->contains(m.artifact_id)) ++fresh;
    meta.new_mail_count = fresh;
  } else if (auto count = int_field(stored, "member_count")) {
    // Used when the stored result has no valid id list. The difference of totals can't tell
    // arrivals from departures, and a group that shrank from 40 to 38 gives 0, not -2. Without
    // either field the count stays unset.
    meta.new_mail_count = std::max<std::int64_t>(0, plan.total - *count);
  }

  auto signature = stored.find("group_signature");
  if (signature != stored.end() && signature->is_string() && signature->get<std::string>() != group_signature(group)) {
    meta.reason = "definition_changed";
  } else if (run.model_name != settings()->llm.model ||
             run.prompt_version != _versioned_prompt(GROUP_SUMMARY_PROMPT_VERSION)) {
    meta.reason = "model_changed";
  } else if (meta.new_mail_count && *meta.new_mail_count > 0) {
    meta.reason = "new_mail";
  } else {
    // A reused thread analysis or single summary appeared, changed or went,
    // or mails left the group.
    meta.reason = "dependency_changed";
  }
  return meta;
}

// Reads without calling the model. A run that matches the anchor and final digest is returned as
// fresh; otherwise an earlier summary of the group is returned as stale, with a reason. Nothing is
// returned when the group has no mail or no usable summary.
std::optional<Json> AIOrchestrator::get_mail_group_summary(const storage::MailGroup& group) {
  const auto plan = _plan_mail_group_layers(group);
  if (!plan) return std::nullopt;
  const std::string task(task_value(AnalysisTask::GROUP_SUMMARY));

  bool fresh = true;
  std::optional<AnalysisRun> run = deps_.analyses.latest(plan->anchor_id, task, "succeeded", plan->final_digest);
  std::optional<Json> stored;
  if (run) {
    stored = internal::parse_object(run->output_json);
  } else {
    fresh = false;
    std::vector<Id> ids;
    for (const auto& batch : plan->batches)
      for (const auto& m : batch.members) ids.push_back(m.artifact_id);
    // An older run sits under the mail that was newest at the time, so all current members are
    // searched. A mail can belong to several groups, hence the group_id check; the first run that
    // parses and belongs to this group is taken.
    for (auto& candidate : deps_.analyses.succeeded_runs(ids, task, kStaleCandidates)) {
      auto output = internal::parse_object(candidate.output_json);
      if (!output) continue;
      auto id = output->find("group_id");
      if (id == output->end() || !id->is_string() || id->get<std::string>() != group.group_id) continue;
      run = std::move(candidate);
      stored = std::move(output);
      break;
    }
  }
  // A matching run with unreadable output ends here, since older candidates are searched only when
  // no run matched.
  if (!run || !stored) return std::nullopt;
  auto batches = stored->find("batches");
  if (batches == stored->end() || !batches->is_array()) return std::nullopt;

  auto text_or = [&](const char* key, const std::string& fallback) {
    auto it = stored->find(key);
    return it != stored->end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  Json out = Json::object();
  out["overview"] = text_or("overview", "");
  out["batches"] = *batches;
  out["group_id"] = text_or("group_id", group.group_id);
  // The counts describe the stored summary, not today's group; the plan's numbers fill in only
  // where a stored field is missing or not an integer.
  out["covered_count"] = int_field(*stored, "covered_count").value_or(plan->covered_count);
  out["thread_count"] = int_field(*stored, "thread_count").value_or(plan->thread_count);
  out["member_count"] = int_field(*stored, "member_count").value_or(plan->total);
  auto truncated = stored->find("truncated");
  out["truncated"] = truncated != stored->end() && truncated->is_boolean() && truncated->get<bool>();
  out["model_name"] = run->model_name;
  out["prompt_version"] = run->prompt_version;
  out["created_at"] = internal::created_at_value(*run);
  if (fresh) {
    out["stale"] = false;
    out["new_mail_count"] = 0;
    out["stale_reason"] = nullptr;
  } else {
    const auto meta = _group_stale_meta(group, *plan, *run, *stored);
    out["stale"] = true;
    // Null means the number of new mails can't be worked out from the stored result, as opposed to
    // 0 for none.
    out["new_mail_count"] = meta.new_mail_count ? Json(*meta.new_mail_count) : Json(nullptr);
    out["stale_reason"] = meta.reason;
  }
  return out;
}

}  // namespace brevant::analysis
