#pragma once
// One account's IMAP adapter: a single shared, lazily opened connection guarded
// by one lock, serving the synchroniser, remote moves and the Sent copy.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

#include "remote/ports.h"
#include "utils/tls_stream.h"

namespace brevant::remote {

namespace imap {
class Session;
}

enum class ImapSecurity {
  tls,       // TLS from the first byte (the default, port 993)
  starttls,  // plain connection upgraded before LOGIN
  plain,     // no TLS: refused unless the server is a loopback address (tests)
};

struct ImapClientOptions {
  ImapSecurity security = ImapSecurity::tls;
  // Certificates and host names are always verified; `tls.ca_file` adds a
  // trust anchor (tests, self-hosted servers).
  net::TlsOptions tls;
  // `io` is the longest silence tolerated; a server silent that long is
  // stalled, and the operation fails without a replay.
  net::StreamTimeouts timeouts{.connect = std::chrono::seconds(20), .io = std::chrono::seconds(30)};
  // Connecting (every attempt and back-off of one operation) ends by then.
  std::chrono::milliseconds connect_budget{60'000};
  // The archive's message size limit: a literal larger than this plus
  // 16 MiB is refused as a protocol error before it is read.
  std::int64_t max_message_bytes = std::int64_t{150} << 20;
  // The login back-off pause; the default waits on the steady clock and wakes
  // early when `stop` is requested. Tests inject a recorder.
  std::function<void(std::chrono::milliseconds, std::stop_token)> sleep;
  // How long close() waits for a running operation before cutting its
  // connection (a stalled server must not hold close()).
  std::chrono::milliseconds close_grace{5000};
  // Every command after login ends within `command_budget` plus the time its
  // bytes take at `min_transfer_rate` (bytes per second): a server trickling
  // a byte now and then fails the operation there, without a replay.
  std::chrono::milliseconds command_budget{60'000};
  std::size_t min_transfer_rate = 32u << 10;
  // LOGOUT (also when an operation failed, and in close()) ends by then.
  std::chrono::milliseconds logout_budget{3000};
};

class ImapArchiveClient final : public RemoteArchiveClient, public RemoteMutationClient, public SentAppender {
 public:
  static constexpr int LOGIN_ATTEMPTS = 4;
  static constexpr double LOGIN_BACKOFF_SECONDS = 2.0;
  static constexpr std::size_t FETCH_UID_CHUNK = 100;

  // `account_email` is trimmed and lower-cased; it is also the login name.
  ImapArchiveClient(std::string account_email, std::string password, std::string imap_server,
                    int imap_port = 993, ImapClientOptions options = {});
  ~ImapArchiveClient() override;
  ImapArchiveClient(const ImapArchiveClient&) = delete;
  ImapArchiveClient& operator=(const ImapArchiveClient&) = delete;

  const std::string& account_email() const override { return account_email_; }
  const std::string& imap_server() const { return imap_server_; }
  int imap_port() const { return imap_port_; }

  std::vector<RemoteMailboxInfo> discover_mailboxes(std::stop_token stop = {}) override;
  void recall_mailbox_ids(const std::map<std::string, KnownMailboxId>& known) override;
  RemoteMailboxState mailbox_state(const std::string& mailbox, std::stop_token stop = {}) override;
  FetchResult fetch_after(const std::string& mailbox, std::int64_t after_uid, std::int64_t limit,
                          std::optional<std::chrono::year_month_day> since = std::nullopt, std::stop_token stop = {},
                          const MessageDelivered& delivered = {}) override;
  std::set<std::int64_t> list_uids(const std::string& mailbox, std::stop_token stop = {}) override;
  void move_message(const std::string& source_mailbox, const std::string& uid_validity, std::int64_t uid,
                    const std::string& destination_mailbox, std::stop_token stop = {}) override;
  void append_sent(const std::string& mailbox, const Bytes& raw, UtcTime message_date,
                   std::stop_token stop = {}) override;
  void create_mailbox(const std::string& mailbox, std::stop_token stop = {}) override;

  // LOGOUT (errors ignored) and drop the connection; a later operation
  // connects again. Waits at most `close_grace` for a running operation,
  // then cuts its connection.
  void close();
  bool connected() const;
  // Commands sent to the server since construction, over every connection.
  std::map<std::string, std::uint64_t> commands_sent();

 private:
  // The mailbox selected on the connection and what is known of it.
  struct Selection;
  template <class F>
  auto run_operation(const char* name, bool replayable, std::stop_token stop, F&& op);
  // `mailbox` selected for an operation: EXAMINE (SELECT when `writable`),
  // or, unless `fresh`, the selection the connection already has of it.
  Selection& select(imap::Session& s, const std::string& mailbox, bool writable, bool fresh);
  // Every UID of the selected mailbox, searched once per selection while the
  // server tells of no change.
  const std::vector<std::int64_t>& all_uids(imap::Session& s, Selection& selection);
  // When a name known before is missing from the listing: the MAILBOXID
  // (RFC 8474) and UIDVALIDITY of every listed name; then the renames: a
  // listed name with the id and the UIDVALIDITY a name had that is missing
  // or that another folder holds now.
  void follow_renames(imap::Session& s, std::vector<RemoteMailboxInfo>& listed);
  // Ends the connection's selection without an expunge (UNSELECT, RFC 3691;
  // CLOSE of an examined mailbox); false, and the selection kept, for one
  // selected read-write on a server without UNSELECT.
  bool leave_selection(imap::Session& s);
  imap::Session& connection(std::stop_token stop, std::stop_token interrupt);
  std::unique_ptr<imap::Session> open_session();
  // LIST, remembering each name the server spells otherwise than our
  // encoding of its text would. Inside the lock.
  std::vector<RemoteMailboxInfo> list_mailboxes(imap::Session& s);
  // How a mailbox is named on the wire: a name as the last listing gave it
  // exactly so; a display name of that listing as its folder's listed bytes
  // (listing first when nothing was listed yet); else in modified UTF-7.
  std::string wire_name(imap::Session& s, const std::string& name);
  // The personal namespace's prefix (RFC 2342) as the server writes it,
  // asked once per connection where offered; none where not.
  const std::optional<std::string>& personal_prefix(imap::Session& s);
  // Where a Sent copy goes: a listed mailbox as wire_name names it; a name
  // not listed inside the personal namespace.
  std::string placed_name(imap::Session& s, const std::string& mailbox);
  // A listing read on this client (one LIST when none was yet).
  void ensure_listed(imap::Session& s);
  void drop_connection() noexcept;
  void abort_stream() noexcept;

  std::string account_email_;
  std::string password_;
  std::string imap_server_;
  int imap_port_;
  ImapClientOptions options_;

  std::timed_mutex mutex_;  // the account's one IMAP lock
  std::unique_ptr<imap::Session> session_;
  // Guarded by mutex_: the last listing's names that do not round-trip
  // (text -> the bytes listed), and whether a listing was read at all.
  std::map<std::string, std::string> listed_wire_;
  std::set<std::string> listed_wires_;  // every name of the last listing, as listed
  bool namespace_asked_ = false;  // on this connection
  // On this connection: a mailbox was selected (ENABLE comes before any,
  // RFC 5161), and UTF8=ACCEPT was enabled (RFC 6855; the connection is
  // then closed before the next operation).
  bool selected_on_connection_ = false;
  bool utf8_enabled_ = false;
  std::optional<std::string> personal_prefix_;
  bool listed_ = false;
  // Guarded by mutex_: the mailbox selected on the connection (none after a
  // reconnect or a failed SELECT), the MAILBOXID and UIDVALIDITY last seen
  // of each listed name (or recalled from the archive), and the commands of
  // connections already closed.
  std::unique_ptr<Selection> selection_;
  std::map<std::string, KnownMailboxId> object_ids_;
  std::map<std::string, std::uint64_t> commands_before_;
  mutable std::mutex stream_mutex_;  // guards active_stream_ for other threads
  net::TlsStream* active_stream_ = nullptr;
  std::chrono::steady_clock::time_point connect_deadline_ = std::chrono::steady_clock::time_point::max();
  std::stop_source* interrupt_ = nullptr;
  std::atomic<bool> closing_{false};
};

// "05-Mar-2024": the SEARCH SINCE form of a calendar date.
std::string imap_search_date(std::chrono::year_month_day date);
// "05-Mar-2024 14:03:09 +0000": the APPEND form of a UTC time.
std::string imap_date_time(UtcTime time);
// An INTERNALDATE value ("17-Jul-1996 02:44:25 -0700"); nullopt when unreadable.
std::optional<RemoteInternalDate> parse_internal_date(std::string_view text);

}  // namespace brevant::remote
