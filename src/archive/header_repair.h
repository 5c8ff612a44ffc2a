#pragma once
// The pure pieces of header repair: re-reading mislabelled or escaped headers
// from their raw text (encoded words still encoded, 8-bit bytes still bytes,
// folds kept) with the decoding ladders, and the rules that decide whether a
// re-read value replaces the decoded one. A repair acts only on evidence
// (U+FFFD in the decoded value, or entities in a raw address header) and a
// candidate wins only when it is strictly better; otherwise the decoded value
// stays. The MIME parser owns the raw-mode parse and the address-list split.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/bytes.h"

namespace brevant::archive {

struct AddressPair {
  std::string name;
  std::string address;
  friend bool operator==(const AddressPair&, const AddressPair&) = default;
};

// --- Evidence and comparison ---

// Exactly one "@", text on both sides of it, and no space.
bool is_plausible_address(std::string_view address);
std::size_t plausible_address_count(const std::vector<AddressPair>& pairs);
// U+FFFD over every name and address.
std::size_t replacement_count(const std::vector<AddressPair>& pairs);
// Any name or address holds U+FFFD.
bool addresses_need_repair(const std::vector<AddressPair>& pairs);

// Strictly fewer U+FFFD than `current`.
bool fewer_replacements(std::string_view candidate, std::string_view current);
// Non-empty and strictly fewer U+FFFD in total.
bool better_by_replacements(const std::vector<AddressPair>& candidate,
                            const std::vector<AddressPair>& current);
// Non-empty and strictly more plausible addresses.
bool better_by_plausible_addresses(const std::vector<AddressPair>& candidate,
                                   const std::vector<AddressPair>& current);
// Non-empty and strictly fewer U+FFFD.
bool better_filename(std::string_view candidate, std::string_view current);

// --- Subject ---

// `current` unless it needs repair and the raw Subject texts (every
// occurrence, in order, joined without separator) decode with strictly fewer
// U+FFFD.
std::optional<std::string> repair_subject(const std::optional<std::string>& current,
                                          const std::vector<std::string>& raw_subjects);

// --- Addresses ---

// Decodes (display name, address) pairs split from raw, unfolded header text:
// pairs whose trimmed address is empty are dropped; names are decoded and
// trimmed; addresses decoded, trimmed and lower-cased.
std::vector<AddressPair> decode_address_pairs(const std::vector<AddressPair>& raw_pairs);

// The decoded `raw_pairs` when they beat `current` by U+FFFD count, else `current`.
std::vector<AddressPair> choose_repaired_addresses(const std::vector<AddressPair>& current,
                                                   const std::vector<AddressPair>& raw_pairs);

// Evidence for the entity repair: at least one raw value, none containing "<",
// and one containing "&lt", "&gt" or "&quot" (any case).
bool raw_addresses_look_escaped(const std::vector<std::string>& raw_values);

// Replaces "&lt", "&gt", "&quot" (";" optional), "&amp;" and numeric
// references ("&#65;", "&#x41;") in raw address text; a numeric reference
// outside 1..U+10FFFF or naming a surrogate stays as written. Other bytes are
// kept as they are.
std::string replace_address_entities(std::string_view raw);

// The decoded `raw_pairs` (split from the unfolded, entity-replaced text) when
// they beat `current` by plausible addresses, else `current`.
std::vector<AddressPair> choose_unescaped_addresses(const std::vector<AddressPair>& current,
                                                    const std::vector<AddressPair>& raw_pairs);

// --- File names ---

struct Rfc2231Filename {
  Bytes bytes;                         // percent-decoded
  std::optional<std::string> charset;  // nullopt: undeclared
  friend bool operator==(const Rfc2231Filename&, const Rfc2231Filename&) = default;
};

// The filename*, filename*0*, filename*1* ... parameters of one raw header
// text, reassembled; nullopt when it has none or they give no bytes.
std::optional<Rfc2231Filename> rfc2231_filename_in(std::string_view raw_header);
// Content-Disposition first, then Content-Type (raw texts; nullopt when absent).
std::optional<Rfc2231Filename> raw_rfc2231_filename(std::optional<std::string_view> content_disposition,
                                                    std::optional<std::string_view> content_type);

// The plain filename= (else name=) parameter of one raw header text, one pair
// of surrounding quotes stripped; nullopt when absent or empty. Starred
// (RFC 2231) forms never match.
std::optional<std::string> plain_filename_in(std::string_view raw_header);
std::optional<std::string> raw_plain_filename(std::optional<std::string_view> content_disposition,
                                              std::optional<std::string_view> content_type);

// What the raw-mode walk collects for one part.
struct RawFilename {
  std::optional<Rfc2231Filename> rfc2231;
  std::optional<std::string> raw_name;  // plain raw name, else the raw mode's own
};

// RFC 2231 bytes, else the plain raw name, else `raw_mode_filename`.
RawFilename collect_raw_filename(std::optional<std::string_view> content_disposition,
                                 std::optional<std::string_view> content_type,
                                 std::optional<std::string_view> raw_mode_filename);

// decode_bytes of the RFC 2231 bytes, else decode_header_value of the raw
// name, else nullopt.
std::optional<std::string> filename_candidate(const RawFilename& raw);

// The repaired name for one part: the candidate when it is better, else `current`.
std::string choose_filename(std::string_view current, const RawFilename& raw);

}  // namespace brevant::archive
