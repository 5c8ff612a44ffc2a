#pragma once
// Start-up settling of AI analysis runs cut off by a crash: a run still
// "running" can never finish, so it becomes "failed".
#include <cstdint>

#include "storage/database.h"
#include "utils/time.h"

namespace brevant::analysis {

// Text stored in analysis_runs.error_message (keep byte for byte).
inline constexpr const char* kAnalysisInterruptedMessage = "进程在 AI 分析期间中断";

// Initialises the database, then in one transaction every run "running"
// becomes "failed" with that text and a completion time. Answers how many.
// Takes no lock: the runtime runs it before it is published.
std::int64_t recover_interrupted_analysis_runs(storage::ArchiveDatabase& database,
                                               const Clock& clock = SystemClock::instance());

}  // namespace brevant::analysis
