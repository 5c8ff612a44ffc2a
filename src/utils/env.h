#pragma once
// The process environment behind one lock: glibc's setenv is not safe against
// a concurrent getenv, and settings writes happen while workers read passwords.
// Everything in this codebase reads and writes variables through here.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brevant::env {

std::optional<std::string> get(std::string_view name);
// Present, even with an empty value.
bool present(std::string_view name);
void set(std::string_view name, std::string_view value);
// Sets only when absent; returns whether it set the value.
bool set_default(std::string_view name, std::string_view value);
void unset(std::string_view name);
// A copy of the whole environment.
std::map<std::string, std::string> snapshot();

// Restores the variables it touched when it goes out of scope (tests).
class ScopedOverride {
 public:
  ScopedOverride() = default;
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;
  ~ScopedOverride();
  void set(std::string_view name, std::string_view value);
  void unset(std::string_view name);

 private:
  void remember(std::string_view name);
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace brevant::env
