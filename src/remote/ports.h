#pragma once
// The ports through which synchronisation, remote moves and outbound delivery
// reach an IMAP account. ImapArchiveClient implements all three; tests use
// fakes. A mailbox is named as the listing gave it (mailbox_address: its
// listed bytes); a client also takes a display name its last listing gave,
// and a name never listed in modified UTF-7. Every call blocks (run it on a
// worker thread) and may be cut short through `stop`: it then throws
// CancelledError.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "remote/types.h"

namespace brevant::remote {

// Told of each message as the server delivers it, on the thread that fetches,
// before fetch_after returns: a long fetch can show how far it is.
using MessageDelivered = std::function<void()>;

class RemoteArchiveClient {
 public:
  virtual ~RemoteArchiveClient() = default;
  virtual const std::string& account_email() const = 0;
  // Every mailbox in the server's LIST order.
  virtual std::vector<RemoteMailboxInfo> discover_mailboxes(std::stop_token stop = {}) = 0;
  // What the archive keeps of its mailboxes' ids (listed name -> id), told
  // before a listing: a folder renamed while this client was not watching
  // (before a restart) is followed all the same (renamed_from). What the
  // client learnt from the server itself wins. A client that cannot follow
  // renames ignores it.
  virtual void recall_mailbox_ids(const std::map<std::string, KnownMailboxId>& /*known*/) {}
  // Read afresh. The fetch_after and list_uids calls after it may answer
  // from the same look at the mailbox, as long as the server tells of no
  // change.
  virtual RemoteMailboxState mailbox_state(const std::string& mailbox, std::stop_token stop = {}) = 0;
  // The lowest `limit` messages with a UID above `after_uid` (internal date on
  // or after `since` when given, day granularity on the server).
  // ValueError "after_uid 不能为负数" / "limit 必须为正整数" before any traffic.
  virtual FetchResult fetch_after(const std::string& mailbox, std::int64_t after_uid, std::int64_t limit,
                                  std::optional<std::chrono::year_month_day> since = std::nullopt,
                                  std::stop_token stop = {}, const MessageDelivered& delivered = {}) = 0;
  // Every UID now in the mailbox.
  virtual std::set<std::int64_t> list_uids(const std::string& mailbox, std::stop_token stop = {}) = 0;
};

class RemoteMutationClient {
 public:
  virtual ~RemoteMutationClient() = default;
  virtual const std::string& account_email() const = 0;
  virtual std::vector<RemoteMailboxInfo> discover_mailboxes(std::stop_token stop = {}) = 0;
  // Moves one message; returns only once the server confirmed it. Throws
  // RemotePreconditionError when nothing was moved because the mailbox no
  // longer matches (UIDVALIDITY changed, the UID is absent) or the server
  // cannot move safely; any other error leaves the outcome unknown.
  virtual void move_message(const std::string& source_mailbox, const std::string& uid_validity, std::int64_t uid,
                            const std::string& destination_mailbox, std::stop_token stop = {}) = 0;
};

class SentAppender {
 public:
  virtual ~SentAppender() = default;
  // APPEND of `raw` unchanged with the flag \Seen and `message_date` as the
  // internal date. Never replayed: an interrupted append stays uncertain.
  // A refusal (NO, BAD) is ImapRefusedError: nothing was appended. A name
  // the server does not list goes inside its personal namespace. A message
  // with UTF-8 headers goes in the UTF8 form after ENABLE UTF8=ACCEPT where
  // the server offers it (RFC 6855), else as it is.
  virtual void append_sent(const std::string& mailbox, const Bytes& raw, UtcTime message_date,
                           std::stop_token stop = {}) = 0;
  // CREATE of a Sent mailbox the server said to create (TRYCREATE). A refusal
  // is ImapRefusedError (an existing mailbox: code "ALREADYEXISTS"). The
  // default, for appenders that cannot create, refuses.
  virtual void create_mailbox(const std::string& mailbox, std::stop_token stop = {});
};

}  // namespace brevant::remote
