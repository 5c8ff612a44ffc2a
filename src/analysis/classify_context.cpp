/*
 * Gathers earlier decisions from the database as context for a model classification: categories of
 * older messages in the same thread, and examples taken from the user's own corrections. Both
 * parts read succeeded classification runs and take the category out of their stored JSON. The
 * entry point builds the parts that are enabled and returns nothing when they turn out empty.
 */
#include "analysis/classify_context.h"

#include <algorithm>
#include <map>
#include <set>

#include "analysis/classification_rules.h"
#include "utils/json.h"

namespace brevant::analysis {

namespace {

// The category of a stored classification run, or "".
std::string category_of(const std::optional<std::string>& output_json) {
  if (!output_json) return {};
  auto parsed = json::parse(*output_json);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("category");
  if (it == parsed->end() || it->is_null()) return {};
  // A category that is not a string is kept as its JSON text, so a stored 5 reads as "5".
  return it->is_string() ? it->get<std::string>() : json::dump_stored(*it);
}

std::vector<llm::ThreadPrior> thread_prior(storage::ArchiveDatabase& database, const ThreadIndex& threads,
                                           std::int64_t artifact_id, const std::optional<std::string>& account) {
  if (!account) {
    // Without an account the message may belong to different threads in different accounts.
    // Identical member lists collapse in the set; if two distinct ones remain, the thread is
    // ambiguous and no prior is given.
    std::set<std::vector<std::int64_t>> lists;
    for (std::size_t k = 0; k < threads.size(); ++k) {
      const auto& t = threads.at(k);
      if (t.account().empty()) continue;
      if (std::find(t.member_ids().begin(), t.member_ids().end(), artifact_id) != t.member_ids().end())
        lists.emplace(t.member_ids().begin(), t.member_ids().end());
    }
    if (lists.size() > 1) return {};
  }
  const ThreadInfo* thread = account ? threads.thread_of(artifact_id, std::string_view(*account))
                                     : threads.thread_of(artifact_id);
  if (!thread || thread->count() < 2) return {};
  std::vector<std::int64_t> candidates;
  for (std::int64_t id : thread->member_ids())
    if (id < artifact_id) candidates.push_back(id);
  // Drops from the front, keeping the last MAX_PRIOR_MEMBERS candidates in the thread's member
  // order.
  if (candidates.size() > MAX_PRIOR_MEMBERS)
    candidates.erase(candidates.begin(), candidates.end() - static_cast<std::ptrdiff_t>(MAX_PRIOR_MEMBERS));
  if (candidates.empty()) return {};

  // The ids travel as one JSON array that json_each expands, so the SQL text stays the same for
  // any number of candidates.
  const std::string ids = json::dump_compact_ascii(json::Json(candidates));
  auto session = database.session();
  std::map<std::int64_t, std::string> categories;
  {
    auto stmt = session.prepare(
        "SELECT artifact_id, output_json FROM analysis_runs WHERE task_type = 'classification' "
        "AND status = 'succeeded' AND artifact_id IN (SELECT value FROM json_each(?)) ORDER BY id");
    stmt.bind_all(ids);
    for (const auto& r : stmt.rows()) {
      std::string c = category_of(r.get<std::optional<std::string>>(1));
      // Rows come in ascending run id, so a later run overwrites an earlier one. A run without a
      // readable category leaves the earlier value in place.
      if (!c.empty()) categories[r.get<std::int64_t>(0)] = std::move(c);
    }
  }
  std::map<std::int64_t, std::string> subjects;
  {
    auto stmt = session.prepare("SELECT id, subject FROM message_artifacts WHERE id IN (SELECT value FROM json_each(?))");
    stmt.bind_all(ids);
    for (const auto& r : stmt.rows())
      subjects[r.get<std::int64_t>(0)] = r.get<std::optional<std::string>>(1).value_or("");
  }
  std::vector<llm::ThreadPrior> out;
  // Walks the candidates, not the map, to keep the thread's order; members without a category are
  // left out.
  for (std::int64_t id : candidates) {
    auto c = categories.find(id);
    if (c == categories.end()) continue;
    out.push_back({subjects[id], c->second});
  }
  return out;
}

// Reads the newest corrections first, from a pool of limited size, and keeps at most one example
// per category and per message. This stops one frequently corrected category from filling the
// whole sample.
std::vector<llm::FewShotExample> few_shot(storage::ArchiveDatabase& database) {
  auto session = database.session();
  auto stmt = session.prepare(
      "SELECT r.output_json, r.artifact_id, m.from_json, m.subject FROM analysis_runs r "
      "JOIN message_artifacts m ON m.id = r.artifact_id WHERE r.task_type = 'classification' "
      "AND r.provider = 'user' AND r.status = 'succeeded' ORDER BY r.id DESC LIMIT ?");
  stmt.bind_all(FEW_SHOT_POOL_SIZE);
  std::vector<llm::FewShotExample> out;
  std::set<std::int64_t> messages;
  std::set<std::string> seen_categories;
  for (const auto& r : stmt.rows()) {
    std::string category = category_of(r.get<std::optional<std::string>>(0));
    const std::int64_t id = r.get<std::int64_t>(1);
    if (category.empty() || messages.count(id) || seen_categories.count(category)) continue;
    out.push_back({sender_address(r.get<std::string>(2)).first, r.get<std::optional<std::string>>(3).value_or(""),
                   category});
    messages.insert(id);
    seen_categories.insert(category);
    if (out.size() >= MAX_FEW_SHOT_SAMPLES) break;
  }
  return out;
}

}  // namespace

std::optional<llm::ClassifyContext> build_classify_context(storage::ArchiveDatabase& database,
                                                          const ThreadIndex& threads, std::int64_t artifact_id,
                                                          const std::optional<std::string>& account,
                                                          bool thread_context_enabled, bool few_shot_enabled) {
  // With both switches off the database is not touched at all.
  if (!thread_context_enabled && !few_shot_enabled) return std::nullopt;
  database.initialize();
  llm::ClassifyContext context;
  if (thread_context_enabled) context.thread_prior = thread_prior(database, threads, artifact_id, account);
  if (few_shot_enabled) context.few_shot = few_shot(database);
  // An empty context is reported as none, so the caller sees one form for "nothing to add".
  if (context.thread_prior.empty() && context.few_shot.empty()) return std::nullopt;
  return context;
}

}  // namespace brevant::analysis
