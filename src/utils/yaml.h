#pragma once
// The one YAML layer: a small value tree of our own, a parser that resolves
// plain scalars once for every file we read, and the emitter for the files we
// write. yaml-cpp stays inside yaml.cpp.
//
// Plain scalars resolve like this (quoted and block scalars are always text):
//   null      ~  null  Null  NULL  and the empty scalar
//   bool      true/false/yes/no/on/off, each lower case, Capitalised or UPPER
//   integer   decimal without leading zeros ("-12", "0"), 0x.. hex, 0o.. octal
//   real      digits with a fraction and/or exponent ("1.5", ".5", "1e3"),
//             .inf / -.inf / .nan
//   text      everything else ("007", "1_000", "y", "1.2.3")
// Mapping keys are kept as the text they are written with.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "utils/error.h"

namespace brevant::yaml {

// Syntax errors, invalid UTF-8, integers out of range.
BREVANT_ERROR_KIND(YamlError, ValueError);

class Value;

// A mapping that keeps its keys in insertion order.
class Mapping {
 public:
  using Entry = std::pair<std::string, Value>;

  Mapping() = default;
  Mapping(std::initializer_list<Entry> entries);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the value in place when the key exists, else appends.
  void set(std::string key, Value value);
  bool erase(std::string_view key);

  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = std::vector<Entry>::iterator;
  // Defined after Value: clang needs Value complete to instantiate them.
  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  bool operator==(const Mapping& other) const;

 private:
  std::vector<Entry> entries_;
};

using List = std::vector<Value>;

class Value {
 public:
  enum class Kind { null, boolean, integer, real, string, list, mapping };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  // Any integer type (bool has its own constructor above).
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T i) : data_(static_cast<std::int64_t>(i)) {}
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(List l) : data_(std::move(l)) {}
  Value(Mapping m) : data_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_int() const { return kind() == Kind::integer; }
  bool is_real() const { return kind() == Kind::real; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_list() const { return kind() == Kind::list; }
  bool is_mapping() const { return kind() == Kind::mapping; }

  // Typed access; a value of another kind throws ValueError.
  bool as_bool() const;
  std::int64_t as_int() const;
  double as_real() const;  // integers are accepted too
  const std::string& as_string() const;
  const List& as_list() const;
  List& as_list();
  const Mapping& as_mapping() const;
  Mapping& as_mapping();

  // Mapping lookup; nullptr when absent or when this is not a mapping.
  const Value* find(std::string_view key) const;

  // Python-like truthiness: null, false, 0, 0.0, "", [] and {} are empty.
  bool is_empty() const;

  // The 1-based line of the file where a parsed value starts (for messages);
  // 0 for a value built in code. Not part of equality.
  std::int64_t line() const noexcept { return line_; }
  void set_line(std::int64_t line) noexcept { line_ = line; }

  // "null", "bool", "int", "float", "str", "list", "mapping".
  static const char* kind_name(Kind kind);

  bool operator==(const Value& other) const { return data_ == other.data_; }

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Mapping> data_;
  std::int64_t line_ = 0;
};

inline std::size_t Mapping::size() const { return entries_.size(); }
inline bool Mapping::empty() const { return entries_.empty(); }
inline Mapping::const_iterator Mapping::begin() const { return entries_.begin(); }
inline Mapping::const_iterator Mapping::end() const { return entries_.end(); }
inline Mapping::iterator Mapping::begin() { return entries_.begin(); }
inline Mapping::iterator Mapping::end() { return entries_.end(); }

struct ParseOptions {
  // A plain integer past the 64-bit range reads as the nearest real instead
  // of failing the whole document: a reader that checks each value's range
  // reports it on that value alone.
  bool oversized_integers_as_real = false;
};

// Parses one document. An empty document is null. Throws YamlError.
Value parse(std::string_view text, ParseOptions options = {});
// Reads the file (OSError when unreadable) and parses it.
Value parse_file(const std::filesystem::path& path, ParseOptions options = {});

// The typed value a plain scalar resolves to (also what an unquoted emitted
// text would read back as).
Value resolve_plain(std::string_view scalar);

// A loaded value as the user wrote it, for messages ("2", "true", "[1, 2]").
std::string describe(const Value& value);

struct EmitOptions {
  // Quote every text value, not only those that would read back otherwise
  // (mapping keys are still quoted only where needed).
  bool quote_all_strings = false;
};

// Block style, keys in order, non-ASCII as is, ending with a line break.
// Texts that would read back as another type, or that need quoting, are
// double-quoted.
std::string emit(const Value& document, EmitOptions options = {});

}  // namespace brevant::yaml
