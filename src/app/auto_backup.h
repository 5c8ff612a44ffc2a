#pragma once
// The service's hourly backup check: with archive.auto_backup_enabled, a
// runtime that is already built gets a new backup once the newest one (a
// manual backup counts the same) is a day old. The check never builds the
// runtime itself.
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace brevant::app {

class ArchiveRuntime;

inline constexpr std::chrono::seconds AUTO_BACKUP_CHECK_INTERVAL_SECONDS{3600};
inline constexpr std::chrono::seconds AUTO_BACKUP_MAX_AGE_SECONDS{86400};

// One check. Returns the id of the backup it created, or nothing. Failures of
// listing or creation propagate; the caller logs them and checks again later.
// The caller holds none of the runtime's locks.
std::optional<std::string> auto_backup_once(const std::shared_ptr<ArchiveRuntime>& runtime, bool enabled,
                                            std::stop_token stop = {});

}  // namespace brevant::app
