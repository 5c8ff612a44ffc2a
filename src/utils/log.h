#pragma once
// One named spdlog logger per module, all sharing the process's sinks.
// Passwords, tokens, API keys and LOGIN/AUTH lines never reach a log line.
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

// fmt 9 compiles its whole formatting engine (vformat_to and the float and
// integer writers under it) into every file that logs, though the shared
// library already holds it: declaring the instance as made elsewhere keeps
// each such file seconds cheaper to compile. fmt 10 declares it itself. The
// Debian library is built with GCC, and clang spells this instance's name
// differently: under clang the one instance is log.cpp's own.
#if FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
#define BREVANT_FMT_ENGINE_EXTERN 1
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                              basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>,
                                              locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif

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
