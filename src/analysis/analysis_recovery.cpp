/*
 * Settles rows that AnalysisService::start_run left "running" with a single UPDATE, so they all
 * get the same message and completion time, and logs a warning only if at least one changed.
 */
#include "analysis/analysis_recovery.h"

#include "utils/log.h"

namespace brevant::analysis {

std::int64_t recover_interrupted_analysis_runs(storage::ArchiveDatabase& database, const Clock& clock) {
  database.initialize();
  auto conn = database.session();
  auto tx = conn.begin_write();
  conn.execute("UPDATE analysis_runs SET status = 'failed', error_message = ?, completed_at = ? WHERE status = 'running'",
               std::string(kAnalysisInterruptedMessage), format_db_time(clock.now()));
  // Read before any other write, since it counts the rows of the latest one.
  const std::int64_t changed = conn.changes();
  tx.commit();
  if (changed > 0) log::get("analysis")->warn("{} interrupted analysis runs marked failed", changed);
  return changed;
}

}  // namespace brevant::analysis
