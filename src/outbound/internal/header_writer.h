#pragma once
// RFC 5322 header lines for the outgoing message: folding at 78 columns with
// CRLF, RFC 2047 encoded words (UTF-8, Base64) that never split a UTF-8
// sequence, and addresses written back in canonical form.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::outbound::internal {

inline constexpr std::size_t kHeaderLineLength = 78;
// RFC 2047's limit on one encoded word.
inline constexpr std::size_t kMaxEncodedWord = 75;

// Builds one header field. Atoms are added with the white space that precedes
// them; a line break goes in front of that white space when the atom would
// pass the line length (a single atom longer than a line stays whole).
class HeaderLine {
 public:
  explicit HeaderLine(std::string_view name);
  // `separator` is white space (" " for the first atom after the colon).
  void add_atom(std::string_view separator, std::string_view atom);
  // `text` as encoded words, each at most 75 characters and fitted into the
  // room left on the current line; consecutive words are separated by " ".
  // `trailer` (for instance ",") is appended to the last word.
  void add_encoded(std::string_view separator, std::string_view text,
                   std::string_view trailer = {});
  // The field with its CRLF.
  std::string finish() const;

 private:
  void fold();
  std::string out_;
  std::size_t column_ = 0;
  bool has_atom_ = false;
};

// Length in bytes of the UTF-8 sequence starting at text[i]; 1 for a byte that
// does not start a complete, well-formed sequence.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// "=?utf-8?B?" + Base64 + "?=".
std::string encoded_word(std::string_view utf8);

// Unstructured text (Subject): plain atoms folded at white space when it is
// printable ASCII that folds cleanly, else encoded words.
std::string unstructured_header(std::string_view name, std::string_view value);

// Space-separated identifiers (Message-ID, In-Reply-To, References), folded
// between them.
std::string identifier_header(std::string_view name, std::string_view value);

// One address in canonical form, as the atoms of a header line. Throws
// ValueError(error_prefix + address) when it cannot be written so.
struct AddressParts {
  std::string display_name;  // decoded text; empty when none
  std::string addr_spec;     // canonical local@domain
};
AddressParts canonical_address(std::string_view address, std::string_view error_prefix);

// An address-list header (From, To, Cc), addresses separated by ", ". With
// `ascii_only` each address is written as a server without SMTPUTF8 takes it
// (ascii_address: a non-ASCII domain in its IDNA form).
std::string address_header(std::string_view name, const std::vector<std::string>& addresses,
                           std::string_view error_prefix, bool ascii_only = false);

}  // namespace brevant::outbound::internal
