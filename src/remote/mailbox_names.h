#pragma once
// IMAP mailbox names (modified UTF-7, RFC 3501 section 5.1.3) and the role a
// mailbox plays, from its special-use flags or its name.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::remote {

// UTF-8 text to modified UTF-7. Invalid UTF-8 is read with U+FFFD.
std::string encode_mailbox_name(std::string_view name);
// Modified UTF-7 to UTF-8; ValueError when the name is not valid modified UTF-7.
std::string decode_mailbox_name(std::string_view wire);

// A listed name's bytes read as text: modified UTF-7 decoded; a name that is
// not (raw UTF-8 from a server that speaks it, 8-bit bytes, a broken shift)
// read as UTF-8 or as undeclared 8-bit text.
std::string mailbox_text(std::string_view wire);
// The bytes of a listed name as text that tells one spelling from another:
// printable ASCII as it stands, every other byte (and the backslash) as \xHH.
std::string shown_mailbox_bytes(std::string_view wire);
// A display name for the folder listed as `wire` whose text another folder
// already holds: "{text} [{shown bytes}]", and where that too is taken (a
// folder may be called so), " (2)", " (3)" ... after it. Never one in `taken`.
std::string distinct_mailbox_name(std::string_view text, std::string_view wire, const std::set<std::string>& taken);

// The role a special-use flag gives (flags already lower-cased); empty when
// none of them names one.
std::string special_use_role(const std::vector<std::string>& lowered_flags);
// Role from the flags (already lower-cased) and the decoded name: special-use
// flags first, then INBOX, then the last name segment looked up in the table.
// A role in `flagged` (one another mailbox of the account carries as its
// special-use flag, RFC 6154) is not given by a name: "Old Mail/Trash" is no
// trash where the server flags its own.
// Where `by_name` is false (a folder below the top of the personal
// namespace: "INBOX.Clients.Sent" is a client's folder, not the account's
// Sent), no name gives a role: only flags and INBOX do.
std::string mailbox_role(const std::vector<std::string>& lowered_flags, std::string_view name,
                         const std::set<std::string>& flagged = {}, bool by_name = true);
// Whether the decoded `name` is at the top of the personal namespace: the
// part after `prefix` (the personal namespace's prefix the server gave, RFC
// 2342, when it gave one) and after an optional "INBOX" and delimiter holds
// no `delimiter`. A name outside a known prefix is not; without a delimiter
// every name is.
bool at_personal_top(std::string_view name, const std::optional<std::string>& delimiter,
                     const std::optional<std::string>& prefix);

}  // namespace brevant::remote
