#pragma once
// Start-up settling of remote moves cut off by a crash. A move claimed
// "running" may or may not have reached the server, so it becomes "unknown"
// and is never replayed automatically.
#include <cstdint>

#include "storage/database.h"
#include "utils/time.h"

namespace brevant::management {

// Text stored in remote_mutations.error_message (keep byte for byte).
inline constexpr const char* kRemoteMoveInterruptedMessage = "进程在远程 IMAP 操作期间中断，结果未知";

// Initialises the database, then in one transaction every move "running"
// becomes "unknown" with that text and a completion time. Answers how many.
// Takes no lock: the runtime runs it before it is published.
std::int64_t recover_interrupted_remote_moves(storage::ArchiveDatabase& database,
                                              const Clock& clock = SystemClock::instance());

}  // namespace brevant::management
