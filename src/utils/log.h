#pragma once
// One named spdlog logger per module, all sharing the process's sinks.
// Passwords, tokens, API keys and LOGIN/AUTH lines never reach a log line.
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace brevant::log {

// The logger named `module` ("storage", "remote.imap", ...), created on first use.
std::shared_ptr<spdlog::logger> get(const std::string& module);

// Level name as in settings ("DEBUG", "info", ...); unknown names keep "info".
void set_level(const std::string& level);

// Sends every logger to `sink` instead of standard error. Call while no other
// thread logs (start-up, tests).
void set_sink(spdlog::sink_ptr sink);
// Back to standard error.
void reset_sink();

// Writes out whatever every logger holds (before the process ends at once).
void flush();

}  // namespace brevant::log
