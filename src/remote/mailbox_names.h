#pragma once
// IMAP mailbox names (modified UTF-7, RFC 3501 section 5.1.3) and the role a
// mailbox plays, from its special-use flags or its name.
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::remote {

// UTF-8 text to modified UTF-7. Invalid UTF-8 is read with U+FFFD.
std::string encode_mailbox_name(std::string_view name);
// Modified UTF-7 to UTF-8; ValueError when the name is not valid modified UTF-7.
std::string decode_mailbox_name(std::string_view wire);

// The role a special-use flag gives (flags already lower-cased); empty when
// none of them names one.
std::string special_use_role(const std::vector<std::string>& lowered_flags);
// Role from the flags (already lower-cased) and the decoded name: special-use
// flags first, then INBOX, then the last name segment looked up in the table.
// A role in `flagged` (one another mailbox of the account carries as its
// special-use flag, RFC 6154) is not given by a name: "Old Mail/Trash" is no
// trash where the server flags its own.
std::string mailbox_role(const std::vector<std::string>& lowered_flags, std::string_view name,
                         const std::set<std::string>& flagged = {});

}  // namespace brevant::remote
