#pragma once
// The raw bytes of one RFC 822 message into the derived, rebuildable metadata
// the archive keeps beside them: addresses, subject, dates, identifiers, a
// plain-text body, the part tree and a semantic fingerprint. Stateless; safe on
// any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/mime_tree.h"
#include "utils/bytes.h"
#include "utils/time.h"

namespace brevant::archive {

// Stamped on every result; artifacts with another version are re-derived.
inline constexpr std::string_view PARSER_VERSION = "5";

struct ParsedAddress {
  std::string name;     // display name, trimmed; empty when there is none
  std::string address;  // trimmed, lower-cased, normalised

  friend bool operator==(const ParsedAddress&, const ParsedAddress&) = default;
};

struct ParsedPart {
  std::string part_path;                       // "0", "1", "1.1", ...
  std::optional<std::string> parent_part_path;  // absent for "0"
  std::string content_type;                    // lower-case "type/subtype"
  std::optional<std::string> charset;          // lower-cased
  std::optional<std::string> disposition;      // lower-cased disposition type
  std::optional<std::string> filename;
  std::optional<std::string> content_id;        // without "<" ">"
  std::optional<std::string> transfer_encoding;  // as written
  std::optional<std::int64_t> encoded_size;     // leaves only
  std::optional<std::int64_t> decoded_size;     // leaves only
  std::optional<std::string> decoded_sha256;    // present exactly with decoded_size
  bool is_attachment = false;

  friend bool operator==(const ParsedPart&, const ParsedPart&) = default;
};

struct ParsedMessage {
  std::optional<std::string> rfc_message_id;
  std::optional<std::string> subject;
  std::vector<ParsedAddress> from_addresses;
  std::vector<ParsedAddress> to_addresses;
  std::vector<ParsedAddress> cc_addresses;
  std::optional<std::string> reply_to;  // In-Reply-To parent id (not Reply-To)
  std::vector<ParsedAddress> reply_to_addresses;
  std::vector<std::string> references;  // tokens as written, brackets kept
  std::optional<UtcTime> sent_at;
  std::optional<std::string> body_text;
  std::string semantic_fingerprint;  // 64 lower-case hex characters
  std::vector<ParsedPart> parts;     // pre-order
  std::string parser_version{PARSER_VERSION};

  friend bool operator==(const ParsedMessage&, const ParsedMessage&) = default;
};

class MimeParser {
 public:
  virtual ~MimeParser() = default;
  // Bad structure degrades to absent values and leaves; a failure below
  // (out of memory) propagates and the caller stores it as a parse error.
  // Virtual so that a caller's failure path can be driven in tests.
  virtual ParsedMessage parse(const Bytes& raw) const;
};

// Pieces of the parse that other readers share. All take a tree built over the
// raw bytes they came from.

// The leaf's Content-Transfer-Encoding as written (unfolded), or "".
std::string content_transfer_encoding(const MimeTree& tree, const MimeNode& node);
// The transfer-decoded bytes of a leaf, by its Content-Transfer-Encoding.
Bytes decoded_body(const MimeTree& tree, const MimeNode& node);

// A header value in decoded mode: unfolded, RFC 2047 words decoded by their
// declared charset, raw 8-bit bytes read as UTF-8, the unreadable as U+FFFD.
std::string decode_header_strict(std::string_view raw_value);

// The part's file name in decoded mode: Content-Disposition's filename, else
// Content-Type's name, RFC 2231 sections joined and decoded, trimmed.
std::optional<std::string> part_filename(const MimeTree& tree, const MimeNode& node);

// The `_normalize_addr_spec` rule: rejoins a local part that a gateway folded,
// drops a "&gt;" left on the domain, leaves ordinary addresses alone.
std::string normalize_addr_spec(std::string_view address);

// The Date rule; nullopt when absent or no date.
std::optional<UtcTime> parse_date_header(std::optional<std::string_view> value);

// SHA-256 hex of the canonical JSON of the message's semantic content.
std::string semantic_fingerprint(const ParsedMessage& message);

}  // namespace brevant::archive
