#pragma once
// Records the IMAP adapter hands to the synchroniser, remote moves and
// outbound delivery, and the errors they may see from it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/bytes.h"
#include "utils/error.h"
#include "utils/time.h"

namespace brevant::remote {

// The remote mailbox no longer matches the snapshot a queued operation was made
// from (UIDVALIDITY changed, the UID is gone), or the server cannot carry the
// operation out safely: nothing was changed on the server.
BREVANT_ERROR_KIND(RemotePreconditionError, RuntimeError);
// A move that failed before its MOVE (or COPY) command was written: connect,
// login, SELECT or SEARCH went wrong, so the server certainly changed nothing.
// The message is the original error's "type: message".
BREVANT_ERROR_KIND(RemoteNotSentError, RuntimeError);
// The server answered NO or BAD (or something unusable) to a command.
BREVANT_ERROR_KIND(ImapError, RuntimeError);
// The server answered NO or BAD to a command that changes something (APPEND,
// CREATE): its definite answer, nothing was done. `code` is the response
// code it gave, without brackets ("TRYCREATE" for a mailbox that does not
// exist), empty when none. Keeps the type name "ImapError" in stored texts.
class ImapRefusedError final : public ImapError {
 public:
  ImapRefusedError(std::string message, std::string code) : ImapError(std::move(message)), code_(std::move(code)) {}
  const std::string& code() const noexcept { return code_; }
  // Whether the code's first word is `word` (any letter case).
  bool code_is(std::string_view word) const;

 private:
  std::string code_;
};
// The server closed the connection or sent BYE: a transport error.
BREVANT_ERROR_KIND(ImapAbortError, ConnectionError);

// Transport errors (reconnect, and replay where allowed) are every OSError:
// ConnectionError, TimeoutError, TLS and stream errors, ImapAbortError.
inline bool is_transport_error(const std::exception& e) {
  return dynamic_cast<const OSError*>(&e) != nullptr;
}

// Marks an error raised while connecting or logging in (every attempt spent,
// or the login refused): the account cannot be reached now, so every later
// operation would fail the same way. A pass over the account's mailboxes ends
// at it instead of trying (and logging in again for) each mailbox.
class AccountUnreachable {
 public:
  virtual ~AccountUnreachable() = default;
};
inline bool is_account_unreachable(const std::exception& e) {
  return dynamic_cast<const AccountUnreachable*>(&e) != nullptr;
}
// The two forms it takes; each keeps the type name of the error it stands
// for ("ConnectionError", "ImapError"), so stored texts stay as they were.
class ImapConnectFailedError final : public ConnectionError, public AccountUnreachable {
 public:
  using ConnectionError::ConnectionError;
};
class ImapLoginRefusedError final : public ImapError, public AccountUnreachable {
 public:
  using ImapError::ImapError;
};

// Mailbox roles.
inline constexpr const char* kRoleInbox = "inbox";
inline constexpr const char* kRoleSent = "sent";
inline constexpr const char* kRoleArchive = "archive";
inline constexpr const char* kRoleAll = "all";
inline constexpr const char* kRoleTrash = "trash";
inline constexpr const char* kRoleDrafts = "drafts";
inline constexpr const char* kRoleJunk = "junk";
inline constexpr const char* kRoleOther = "other";

struct RemoteMailboxInfo {
  // The display name: decoded from modified UTF-7. A name the server listed
  // in another form (raw UTF-8 or 8-bit bytes, modified UTF-7 it should not
  // have written) is read as text as well as it can be. Two listed names
  // that read as the same text are two mailboxes: the one in the most
  // regular form keeps the text, the other is named by it and its listed
  // bytes ("Café [Caf\xC3\xA9]"); names in one listing are distinct. The
  // archive keeps the name a folder was first stored under.
  std::string name;
  std::string role;
  std::optional<std::string> delimiter;
  // False for \Noselect and \NonExistent (which implies it).
  bool selectable = true;
  // Names the same mailbox was known by before (the server gives it the
  // same MAILBOXID, RFC 8474, and the same UIDVALIDITY) that are not listed
  // now: it was renamed.
  std::vector<std::string> renamed_from;
  // The name exactly as listed: what the mailbox is, and how every command
  // names it. Empty from a client that keeps no such form (then `name`
  // stands for it).
  std::string wire;
  // The MAILBOXID (RFC 8474) the listing asked the folder for, where it did
  // (when a name known before is gone): bytes known as one folder may be
  // another's now.
  std::optional<std::string> mailbox_id;
  friend bool operator==(const RemoteMailboxInfo&, const RemoteMailboxInfo&) = default;
};

// How the ports are told which mailbox to work on: its listed bytes.
inline const std::string& mailbox_address(const RemoteMailboxInfo& mailbox) {
  return mailbox.wire.empty() ? mailbox.name : mailbox.wire;
}

struct RemoteMailboxState {
  std::string uid_validity;  // decimal text, always positive
  std::int64_t uid_next = 1;
  // The MAILBOXID (RFC 8474) the selection's answer gave, if any.
  std::optional<std::string> mailbox_id;
  friend bool operator==(const RemoteMailboxState&, const RemoteMailboxState&) = default;
};

// A mailbox as an earlier look at it found it (a selection, or what the
// archive kept of an earlier sync): the MAILBOXID the server gave it and its
// UIDVALIDITY. A name listed now with both is the same mailbox.
struct KnownMailboxId {
  std::string mailbox_id;
  std::string uid_validity;
  friend bool operator==(const KnownMailboxId&, const KnownMailboxId&) = default;
};

// An IMAP INTERNALDATE: the instant plus the UTC offset the server wrote
// (none for "-0000", which later stages read as UTC).
struct RemoteInternalDate {
  UtcTime utc;
  std::optional<int> offset_minutes;
  // The calendar date in the server's offset (UTC when none).
  std::chrono::year_month_day local_date() const;
  friend bool operator==(const RemoteInternalDate&, const RemoteInternalDate&) = default;
};

struct RemoteRawMessage {
  std::int64_t uid = 0;
  Bytes raw;  // BODY[] exactly as received
  std::vector<std::string> flags;  // as the server spelled them
  std::optional<RemoteInternalDate> internal_date;
  std::optional<std::int64_t> size;  // RFC822.SIZE; none when absent or 0
};

// What fetch_after answers: the state of the selected mailbox, the messages in
// ascending UID order, and every UID it asked the server for (ascending). A UID
// in `requested_uids` but missing from `messages` was expunged meanwhile, could
// not be read, or does not exist at all (a server may list UIDs it never
// assigned): a caller must not move its cursor past one on the listing alone.
struct FetchResult {
  RemoteMailboxState state;
  std::vector<RemoteRawMessage> messages;
  std::vector<std::int64_t> requested_uids;
  // The message count the server gave (SELECT's EXISTS, or a later EXISTS
  // that came during the search): the mailbox holds no more UIDs than that.
  std::optional<std::int64_t> exists;
};

}  // namespace brevant::remote
