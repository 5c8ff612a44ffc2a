#pragma once
// Reuse of current thread analyses by wider tasks (the layered group
// summary, the group chat): which threads already have an analysis that
// matches their present state, and the compact text of one.
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "analysis/analysis_service.h"
#include "analysis/threading.h"
#include "storage/database.h"

namespace brevant::analysis {

// The trimmed summary, then "结论: " decisions, "待办: " open items and
// "下一步: " next action (list items trimmed, empty ones left out, joined by
// "；"; a labelled part left out when empty), joined by "\n", cut to 600
// characters. The labels are the same whatever the output language.
std::string thread_summary_text(const nlohmann::ordered_json& output);

// (account, thread id): a thread id is unique only inside one account.
using ThreadKey = std::pair<std::string, std::int64_t>;
inline ThreadKey thread_key(const ThreadInfo& thread) { return {std::string(thread.account()), thread.thread_id()}; }

struct FreshThreadSummary {
  std::string text;  // thread_summary_text of the run's output
  storage::Id run_id = 0;
};

// The threads whose current analysis exists: a succeeded "thread_summary" run
// anchored on the thread's newest member with the digest of its present
// window (any model and prompt version), newest run first. `known_hashes`
// saves reading raw hashes the caller already has. Runs without usable
// output or with an empty compact text serve nobody.
std::map<ThreadKey, FreshThreadSummary> _fresh_thread_summaries(
    storage::ArchiveDatabase& database, AnalysisService& analyses, const std::vector<ThreadInfo>& threads,
    const std::map<storage::Id, std::string>& known_hashes = {});

}  // namespace brevant::analysis
