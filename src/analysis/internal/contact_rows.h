#pragma once
// Contact input without a string or vector per message: text is a view
// (into the caller's records, or into the rows' own arena when read from the
// archive) and the address lists are ranges of one shared array.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/contacts.h"
#include "analysis/internal/flat_map.h"
#include "utils/time.h"

namespace brevant::storage {
class Connection;
}

namespace brevant::analysis {
class MessageScope;
}

namespace brevant::analysis::internal {

struct ContactRowAddress {
  std::optional<std::string_view> name;
  std::string_view address;
};

struct ContactRow {
  std::int64_t artifact_id = 0;
  std::optional<UtcTime> sent_at;
  std::optional<std::string_view> subject;
  std::uint32_t from_begin = 0, from_end = 0;  // ranges of ContactRows::addresses
  std::uint32_t to_begin = 0, to_end = 0;      // To, then Cc
};

struct ContactRows {
  std::vector<ContactRow> rows;
  std::vector<ContactRowAddress> addresses;
  TextArena text;

  std::span<const ContactRowAddress> list(std::uint32_t begin, std::uint32_t end) const {
    return std::span<const ContactRowAddress>(addresses).subspan(begin, end - begin);
  }
};

// contact_addresses_from_json appended to rows.addresses, the text kept in
// rows.text; a fault in the text discards only the items of this list.
void append_contact_addresses(std::string_view json_text, ContactRows& rows);

// build_contacts over rows (in ascending artifact id order).
ContactIndex build_contacts(const ContactRows& rows, const std::set<std::string>& own_addresses);

// What read_contact_records reads, as rows. `expected_rows` (the archive's
// message count, when known) sizes the arrays once instead of by doubling.
ContactRows read_contact_rows(storage::Connection& conn, const MessageScope& scope, const std::string& account_key,
                              std::size_t expected_rows = 0);

}  // namespace brevant::analysis::internal
