/*
 * Hands out one logger per module name from a process-wide registry and keeps them on a common
 * sink and level. The registry remembers both settings, so a logger created after a change starts
 * out like the older ones. One mutex guards the list and the settings.
 */
#include "utils/log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#if defined(BREVANT_FMT_ENGINE_EXTERN) && defined(__clang__)
// The instance log.h declares, made once for every file clang compiles.
FMT_BEGIN_NAMESPACE
namespace detail {
template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                       basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif

namespace brevant::log {
namespace {

struct State {
  std::mutex mutex;
  spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  spdlog::level::level_enum level = spdlog::level::info;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
};

// Built on first use, so a logger requested during another file's static initialisation finds it
// ready.
State& state() {
  static State s;
  return s;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& module) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  for (auto& l : s.loggers)
    if (l->name() == module) return l;
  auto l = std::make_shared<spdlog::logger>(module, s.sink);
  l->set_level(s.level);
  s.loggers.push_back(l);
  return l;
}

void set_level(const std::string& level) {
  std::string lower(level);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "warning") lower = "warn";
  if (lower == "critical") lower = "critical";
  auto parsed = spdlog::level::from_str(lower);
  // from_str answers off for names it does not know, so off counts only when asked for: "verbose"
  // becomes info, "OFF" stays off.
  if (parsed == spdlog::level::off && lower != "off") parsed = spdlog::level::info;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.level = parsed;
  for (auto& l : s.loggers) l->set_level(parsed);
}

void set_sink(spdlog::sink_ptr sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.sink = std::move(sink);
  for (auto& l : s.loggers) {
    // The mutex does not cover this list against logging calls, which read it without taking the
    // mutex.
    l->sinks().clear();
    l->sinks().push_back(s.sink);
  }
}

void flush() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  for (auto& l : s.loggers) l->flush();
}

void reset_sink() { set_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }

}  // namespace brevant::log
