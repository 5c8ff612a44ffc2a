/*
 * Turns stored thread analyses into short texts and finds which of the given threads can reuse
 * one. Each thread is reduced to its newest member's id plus a digest of its window's ids and raw
 * hashes. Succeeded runs fetched for those ids are then matched on both values, and the output of
 * a match is condensed by the same function that callers can use directly.
 */
#include "analysis/thread_summaries.h"

#include "analysis/analysis_tasks.h"
#include "analysis/internal/orchestrator_support.h"
#include "utils/json.h"
#include "utils/unicode.h"

namespace brevant::analysis {

using json::Json;
using storage::Id;

namespace {

std::string joined_list(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return "";
  std::string out;
  for (const auto& item : *it) {
    // A null item becomes empty and is skipped, while other non-strings are kept as their JSON
    // text: ["a ", null, 5] gives "a；5".
    std::string text = unicode::trim(item.is_string() ? item.get<std::string>() : (item.is_null() ? "" : item.dump()));
    if (text.empty()) continue;
    if (!out.empty()) out += "；";
    out += text;
  }
  return out;
}

std::string trimmed_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return unicode::trim(it->get<std::string>());
}

}  // namespace

std::string thread_summary_text(const Json& output) {
  if (!output.is_object()) return "";
  std::vector<std::string> parts;
  if (auto s = trimmed_text(output, "summary"); !s.empty()) parts.push_back(s);
  if (auto d = joined_list(output, "decisions"); !d.empty()) parts.push_back("结论: " + d);
  if (auto o = joined_list(output, "open_items"); !o.empty()) parts.push_back("待办: " + o);
  if (auto n = trimmed_text(output, "next_action"); !n.empty()) parts.push_back("下一步: " + n);
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "\n";
    out += p;
  }
  return unicode::truncate(out, 600);
}

std::map<ThreadKey, FreshThreadSummary> _fresh_thread_summaries(storage::ArchiveDatabase& database,
                                                                AnalysisService& analyses,
                                                                const std::vector<ThreadInfo>& threads,
                                                                const std::map<Id, std::string>& known_hashes) {
  std::map<ThreadKey, FreshThreadSummary> out;
  if (threads.empty()) return out;
  std::vector<Id> missing;
  for (const auto& t : threads)
    for (Id id : internal::analysis_window(t))
      if (!known_hashes.contains(id)) missing.push_back(id);
  const auto read = internal::raw_hashes(database, missing);
  // The caller's hash wins over one read here. The pointer refers into one of the two maps, so
  // neither may change while it is in use.
  auto hash_of = [&](Id id) -> const std::string* {
    if (auto it = known_hashes.find(id); it != known_hashes.end()) return &it->second;
    if (auto it = read.find(id); it != read.end()) return &it->second;
    return nullptr;
  };
  // The key under which summarize_thread stores the current analysis.
  std::map<std::pair<Id, std::string>, std::vector<ThreadKey>> wanted;
  std::vector<Id> anchors;
  for (const auto& t : threads) {
    std::vector<MemberPair> pairs;
    for (Id id : internal::analysis_window(t))
      if (const std::string* h = hash_of(id)) pairs.emplace_back(id, *h);
    // Threads of different accounts can share a key: if two both hold just messages 7 and 9 with
    // equal hashes, one run anchored on 9 serves both, hence a list.
    wanted[{t.last_id(), thread_input_digest(pairs)}].push_back(thread_key(t));
    anchors.push_back(t.last_id());
  }
  for (const auto& run : analyses.succeeded_runs(anchors, std::string(task_value(AnalysisTask::THREAD_SUMMARY)))) {
    // The anchor alone is not enough, since a run on the same newest message may have covered a
    // different window.
    auto it = wanted.find({run.artifact_id, run.input_sha256});
    if (it == wanted.end()) continue;
    const auto output = internal::parse_object(run.output_json);
    if (!output) continue;
    std::string text = thread_summary_text(*output);
    if (text.empty()) continue;
    // The first usable run in the returned order wins. Unusable ones were skipped above, so a
    // later run can still fill the key.
    for (const auto& key : it->second)
      if (!out.contains(key)) out.emplace(key, FreshThreadSummary{text, run.id});
  }
  return out;
}

}  // namespace brevant::analysis
