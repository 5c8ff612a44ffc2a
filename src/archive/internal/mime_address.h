#pragma once
// RFC 5322 address lists split while still encoded: a comma inside an encoded
// display name or a quoted string never splits, groups are flattened into
// their members. Works on raw bytes; decoding the pieces is the caller's.
#include <string>
#include <string_view>
#include <vector>

namespace brevant::archive::internal {

struct RawMailbox {
  std::string name;     // display name: comments dropped, quotes removed, trimmed
  std::string address;  // addr-spec as written, comments dropped, trimmed
};

// `value` is one unfolded header value.
std::vector<RawMailbox> split_address_list(std::string_view value);

// The length of the RFC 2047 encoded word starting at `pos`, or 0.
std::size_t encoded_word_length(std::string_view text, std::size_t pos);

}  // namespace brevant::archive::internal
