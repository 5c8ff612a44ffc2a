#pragma once
// The three JSON text forms of the system, in one place. nlohmann-json is a
// heavy header: include this only from .cpp files.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brevant::json {

using Json = nlohmann::ordered_json;

}  // namespace brevant::json

// The JSON type's members and its writer are compiled once, in json.cpp,
// instead of in every file that touches a value: that was seconds of compile
// time per test file. Inline members still inline where optimizing.
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<brevant::json::Json>;

namespace brevant::json {

// Stored `_json` columns: ", " and ": ", non-ASCII as is, control characters
// without a short escape as lower-case \u00xx. Keys in the order given.
std::string dump_stored(const Json& value);

// Cursors and digests: "," and ":", non-ASCII as lower-case \uXXXX (surrogate
// pairs past the BMP). Keys in the order given.
std::string dump_compact_ascii(const Json& value);

// Fingerprints and digests over structures: compact ASCII with object keys
// sorted by code point at every level.
std::string dump_canonical(const Json& value);
// The canonical text of one string without its quotes, appended to `out`:
// what a digest fed in pieces hashes (a piece of text ending at a character's
// end gives the same bytes as dump_canonical of it, less the quotes).
void append_canonical_string(std::string& out, std::string_view text);

// Signed documents: "," and ":", keys sorted by code point at every level,
// non-ASCII as is; only '"', '\' and characters below U+0020 escaped (short
// escapes, else lower-case \u00xx).
std::string dump_canonical_utf8(const Json& value);

// Containers nested deeper than this are refused while parsing: nothing
// recursive (copy, dump, comparison) ever runs over an unbounded depth.
inline constexpr std::size_t MAX_DEPTH = 64;

// Why a text did not parse, and at which byte (0-based) it stopped.
struct ParseFailure {
  enum class Kind { syntax, too_deep } kind = Kind::syntax;
  std::size_t offset = 0;
};

// Parses untrusted text with the nesting bound; nullopt when it is not JSON
// or nests deeper than `max_depth` (then `failure`, when given, says which
// and where). Every reader of JSON from outside goes through this.
std::optional<Json> parse(std::string_view text, ParseFailure* failure = nullptr,
                          std::size_t max_depth = MAX_DEPTH);

// A true JSON integer within int64: no float (5.0), no bool, no string, nothing
// past 2^63-1.
std::optional<std::int64_t> strict_int64(const Json& value);

}  // namespace brevant::json
