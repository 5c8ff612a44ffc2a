#pragma once
// Values bound to SQL parameters, and the only way SQL text enters a
// statement: string literals of our own (SqlText) and fragments composed from
// them. Outside input always travels as a bound SqlValue.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "utils/bytes.h"
#include "utils/time.h"

namespace brevant::storage {

// NULL, INTEGER, REAL, TEXT or BLOB. Times are TEXT in the stored form
// ("YYYY-MM-DD HH:MM:SS.ffffff"), booleans INTEGER 0 or 1.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, Bytes>;

// SQL text written in our source code. The constructor only accepts constant
// expressions (string literals and constexpr tables of them), so text that
// came from outside cannot become SQL by accident.
class SqlText {
 public:
  consteval SqlText(const char* text) : text_(text) {}
  consteval SqlText(std::string_view text) : text_(text) {}
  constexpr std::string_view view() const noexcept { return text_; }

 private:
  std::string_view text_;
};

// Conversion of the C++ types we store into SqlValue.
inline SqlValue to_sql_value(std::nullptr_t) { return nullptr; }
inline SqlValue to_sql_value(std::nullopt_t) { return nullptr; }
inline SqlValue to_sql_value(bool v) { return std::int64_t{v ? 1 : 0}; }
inline SqlValue to_sql_value(double v) { return v; }
inline SqlValue to_sql_value(std::string v) { return v; }
inline SqlValue to_sql_value(std::string_view v) { return std::string(v); }
inline SqlValue to_sql_value(const char* v) { return std::string(v); }
inline SqlValue to_sql_value(Bytes v) { return v; }
inline SqlValue to_sql_value(UtcTime v) { return format_db_time(v); }
inline SqlValue to_sql_value(SqlValue v) { return v; }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
SqlValue to_sql_value(T v) {
  return static_cast<std::int64_t>(v);
}
template <class T>
SqlValue to_sql_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  return to_sql_value(*v);
}
template <class T>
SqlValue to_sql_value(std::optional<T>&& v) {
  if (!v) return nullptr;
  return to_sql_value(std::move(*v));
}

}  // namespace brevant::storage
