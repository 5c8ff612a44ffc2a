#pragma once
// UTC timestamps with microsecond precision, their stored and ISO 8601 forms,
// and the injectable clock every service reads instead of system_clock.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brevant {

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// "YYYY-MM-DD HH:MM:SS.ffffff", always six fraction digits: bound parameters use
// exactly this form so equal times compare equal as text.
std::string format_db_time(UtcTime t);

// Reads the stored form with or without a fraction (1 to 6 digits), a "T" or a
// blank between date and time, and an optional zone ("Z", "+hh:mm", "+hhmm",
// "+hh"); a missing zone means UTC. Returns nullopt for anything else.
std::optional<UtcTime> parse_db_time(std::string_view text);

// ISO 8601 with "+00:00"; the fraction only when it is not zero.
std::string format_iso(UtcTime t);

// The basic ISO 8601 form in whole seconds: "YYYYMMDDTHHMMSSZ".
std::string format_basic_utc(UtcTime t);

// ISO 8601 from outside (payloads, settings): date "T" time, optional fraction,
// zone required when `require_zone`. nullopt when malformed.
std::optional<UtcTime> parse_iso(std::string_view text, bool require_zone = false);

// Whole seconds since the epoch to UtcTime and back.
UtcTime from_unix_seconds(std::int64_t seconds);
std::int64_t to_unix_seconds(UtcTime t);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime now() const = 0;
};

class SystemClock final : public Clock {
 public:
  UtcTime now() const override;
  // The process-wide system clock.
  static const SystemClock& instance();
};

// A clock for tests: stands still until advanced.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(UtcTime start) : now_(start.time_since_epoch().count()) {}
  UtcTime now() const override {
    return UtcTime(std::chrono::microseconds(now_.load()));
  }
  void set(UtcTime t) { now_.store(t.time_since_epoch().count()); }
  void advance(std::chrono::microseconds d) { now_.fetch_add(d.count()); }

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace brevant
