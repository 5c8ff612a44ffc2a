#pragma once
// The three JSON text forms of the system, in one place. nlohmann-json is a
// heavy header: include this only from .cpp files.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brevant::json {

using Json = nlohmann::ordered_json;

// Stored `_json` columns: ", " and ": ", non-ASCII as is, control characters
// without a short escape as lower-case \u00xx. Keys in the order given.
std::string dump_stored(const Json& value);

// Cursors and digests: "," and ":", non-ASCII as lower-case \uXXXX (surrogate
// pairs past the BMP). Keys in the order given.
std::string dump_compact_ascii(const Json& value);

// Fingerprints and digests over structures: compact ASCII with object keys
// sorted by code point at every level.
std::string dump_canonical(const Json& value);

// Signed documents: "," and ":", keys sorted by code point at every level,
// non-ASCII as is; only '"', '\' and characters below U+0020 escaped (short
// escapes, else lower-case \u00xx).
std::string dump_canonical_utf8(const Json& value);

// Parses untrusted text; nullopt when it is not JSON.
std::optional<Json> parse(std::string_view text);

// A true JSON integer within int64: no float (5.0), no bool, no string, nothing
// past 2^63-1.
std::optional<std::int64_t> strict_int64(const Json& value);

}  // namespace brevant::json
