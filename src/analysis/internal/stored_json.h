#pragma once
// A reader for the two JSON shapes the indexes read on every rebuild: a list
// of strings (references_json) and a list of {"name", "address"} objects
// (from_json, to_json, cc_json). The whole text is validated as JSON; any
// text the general JSON reader refuses is refused here too (nullopt), and for
// readable text the result is what the general reader would give: items of
// other kinds are skipped, and of repeated keys the last one counts.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"
#include "utils/time.h"

namespace brevant::analysis::internal {

// A stored time column read without copying its text; unreadable text
// raises the database layer's own error.
inline std::optional<UtcTime> stored_time(const storage::Row& row, int column) {
  if (row.is_null(column)) return std::nullopt;
  if (auto t = parse_db_time(row.get_text_view(column))) return t;
  return row.get<std::optional<UtcTime>>(column);
}

// The string items of a JSON array, in order; nullopt when the text is not
// readable JSON or not an array.
std::optional<std::vector<std::string>> json_string_list(std::string_view text);

struct NameAddress {
  std::optional<std::string> name;     // the "name" member when it is a string
  std::optional<std::string> address;  // the "address" member when it is a string
};

// The object items of a JSON array, in order; nullopt when the text is not
// readable JSON or not an array.
std::optional<std::vector<NameAddress>> json_name_address_list(std::string_view text);

// The same walks without building lists: `item` is called for each string
// item, or each object item with its "name" and "address" members when they
// are strings (null otherwise). False when the text is unreadable or not an
// array; items reported before the fault was found must then be discarded.
bool for_each_string(std::string_view text, const std::function<void(const std::string&)>& item);
bool for_each_name_address(std::string_view text,
                           const std::function<void(const std::string* name, const std::string* address)>& item);

}  // namespace brevant::analysis::internal
