/*
 * Guards the C environment calls with one mutex, copying names and values into null-terminated
 * strings before locking and copying results out before unlocking. ScopedOverride builds on these
 * functions: it notes a variable's earlier value, writes the new one, and puts the old one back on
 * destruction.
 */
#include "utils/env.h"

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace brevant::env {
namespace {

// Built on first use, so a caller running during another file's static initialisation still finds
// a constructed mutex.
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  std::string key(name);
  std::lock_guard lock(env_mutex());
  const char* v = ::getenv(key.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

bool present(std::string_view name) { return get(name).has_value(); }

void set(std::string_view name, std::string_view value) {
  std::string key(name), val(value);
  std::lock_guard lock(env_mutex());
  ::setenv(key.c_str(), val.c_str(), 1);
}

bool set_default(std::string_view name, std::string_view value) {
  std::string key(name), val(value);
  std::lock_guard lock(env_mutex());
  // Test and write share one lock, so two callers cannot both find the name absent.
  if (::getenv(key.c_str())) return false;
  ::setenv(key.c_str(), val.c_str(), 1);
  return true;
}

void unset(std::string_view name) {
  std::string key(name);
  std::lock_guard lock(env_mutex());
  ::unsetenv(key.c_str());
}

std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> out;
  std::lock_guard lock(env_mutex());
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

ScopedOverride::~ScopedOverride() {
  for (auto& [name, value] : saved_) {
    if (value) {
      env::set(name, *value);
    } else {
      env::unset(name);
    }
  }
}

void ScopedOverride::remember(std::string_view name) {
  std::string key(name);
  // Only the first value is kept, so after two set calls the destructor restores what stood before
  // both; nullopt records a variable that was absent.
  if (!saved_.count(key)) saved_.emplace(key, env::get(key));
}

void ScopedOverride::set(std::string_view name, std::string_view value) {
  remember(name);
  env::set(name, value);
}

void ScopedOverride::unset(std::string_view name) {
  remember(name);
  env::unset(name);
}

}  // namespace brevant::env
