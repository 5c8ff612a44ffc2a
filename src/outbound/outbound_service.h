#pragma once
// Delivery of frozen draft versions over SMTP, recorded step by step so that a
// crash, a cancellation or an ambiguous server answer never sends a message
// twice.
//
// One send_attempts row per version fixes the idempotency key, Message-ID,
// date and envelope recipients when it is created, so every later build of
// the message gives the same bytes. The SMTP conversation is opened before
// the message is built: what the server offers (SMTPUTF8, 8BITMIME, a size
// limit) decides how it is written, and a message it cannot take is refused
// before anything is archived or uploaded. The message is then archived as a
// local artifact and the attempt committed as "sending" before the first byte
// goes to SMTP; from then on any outcome that is not a definite success or a
// definite refusal (of the size, of every recipient, any reply to the end of
// the data) is "unknown" and is never retried automatically. The Sent copy
// and a later send to recipients refused for now repeat the archived bytes.
//
// Locks: delivery_lock is held for a whole send (and for retry_sent_copy and
// resend_refused), always taken before write_lock. write_lock is held for the
// preparation (claim, freeze, attempt) and for publishing the message (built,
// stored and parsed before it), each as one section, then only for each short
// state write; building, the SMTP exchange and the IMAP APPEND run without it.
//
// Every operation blocks; run it on a worker thread. A stop request during the
// SMTP exchange or the APPEND leaves a durable "unknown" mark, then throws
// CancelledError.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_service.h"
#include "archive/blob_store.h"
#include "outbound/draft_service.h"
#include "outbound/mime_builder.h"
#include "outbound/signature_images.h"
#include "outbound/smtp_transport.h"
#include "remote/ports.h"
#include "storage/database.h"
#include "storage/records.h"
#include "utils/time.h"

namespace brevant::outbound {

// Attempt statuses.
inline constexpr const char* SEND_PREPARING = "preparing";
inline constexpr const char* SEND_PREPARED = "prepared";
inline constexpr const char* SEND_SENDING = "sending";
inline constexpr const char* SEND_ACCEPTED = "accepted";
inline constexpr const char* SEND_COMPLETE = "complete";
inline constexpr const char* SEND_FAILED = "failed";
inline constexpr const char* SEND_UNKNOWN = "unknown";

// Sent-copy statuses.
inline constexpr const char* COPY_PENDING = "pending";
inline constexpr const char* COPY_APPENDING = "appending";
inline constexpr const char* COPY_LOCAL_ONLY = "local_only";
inline constexpr const char* COPY_PROVIDER = "provider";
inline constexpr const char* COPY_APPENDED = "appended";
inline constexpr const char* COPY_FAILED = "failed";
inline constexpr const char* COPY_UNKNOWN = "unknown";

// A stored error that starts with this prefix is a definite size refusal.
inline constexpr std::string_view SMTP_TOO_LARGE_PREFIX = "smtp-too-large:";
inline constexpr const char* SMTP_TOO_LARGE_CODE = "attachment.smtpTooLarge";

// Texts written into send_attempts.error_message (keep byte for byte).
inline constexpr const char* kSmtpCancelledMessage = "CancelledError: SMTP 发送被取消，投递结果未知";
inline constexpr const char* kAppendCancelledMessage = "CancelledError: Sent APPEND 被取消，结果未知";
inline constexpr const char* kSmtpInterruptedMessage = "进程在 SMTP 发送期间中断，投递结果未知";
inline constexpr const char* kAppendInterruptedMessage = "进程在远程 Sent APPEND 期间中断，结果未知";
// A retry of a copy whose outcome is unknown, asked without force: it may be
// on the server already, and appending again could leave it there twice.
// A resend asked of a send whose delivery is unknown: the message may have
// reached every recipient already.
inline constexpr const char* kResendOfUnknownMessage =
    "邮件的投递结果未知（可能已经送达），不能只发给暂时拒收的收件人";
inline constexpr const char* kUnknownCopyNeedsForce = "Sent 副本的结果未知（可能已在服务器上），需 force 才能再次 APPEND";

// What a send answers: the attempt as it stands afterwards.
struct SendOutcome {
  storage::Id attempt_id = 0;
  std::string status;
  std::optional<storage::Id> artifact_id;
  std::string message_id;  // the client_message_id, without angle brackets
  std::optional<std::string> smtp_response;
  std::optional<std::string> error;
  std::string sent_copy_status = COPY_PENDING;
  // Addresses the server refused while accepting the message.
  std::vector<std::string> refused_recipients;
  // The same refusals with their replies; the temporary ones may be sent
  // again (resend_refused).
  std::vector<RecipientRefusal> refusals;
  // SMTP_TOO_LARGE_CODE for a definite size refusal (`error` then lacks the prefix).
  std::optional<std::string> error_code;
};

// Everything one send reads, from one attempt joined with its version, draft
// and account.
struct SendEnvelope {
  storage::Id attempt_id = 0;
  std::string status;
  std::string sent_copy_status;
  std::optional<storage::Id> artifact_id;
  storage::Id account_id = 0;
  std::string account_email;
  std::string sent_copy_policy;
  std::optional<std::string> sent_mailbox_name;
  storage::Id draft_id = 0;
  storage::DraftVersion version;
  storage::SendAttempt attempt;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::vector<AttachmentSnapshot> attachments;  // by ascending position
};

// The values fixed when an attempt is created.
// sha256 hex of "brevant:send:" + the 32 hex digits of `uuid4_hex`.
std::string idempotency_key_for(std::string_view uuid4_hex);
// A new random key.
std::string new_idempotency_key();
// "brevant-" + the hex of the name-based (SHA-1) UUID of `key` in the URL
// namespace + "@" + the text after the address's first "@" ("localhost"
// when it has none).
std::string client_message_id_for(std::string_view key, std::string_view account_email);
// To, Cc, then Bcc, exact duplicates dropped keeping the first.
std::vector<std::string> envelope_recipients(const std::vector<std::string>& to, const std::vector<std::string>& cc,
                                             const std::vector<std::string>& bcc);

// A definite size refusal: reply code 552, or a size phrase in the error text
// (any letter case).
bool is_size_refusal(int smtp_code, std::string_view error_text);

// The send_attempts row, or none.
std::optional<storage::SendAttempt> find_send_attempt(storage::Connection& conn, storage::Id attempt_id);

// The attempt of each draft's current version, for those of `draft_ids` that
// have one, in one query. A draft frozen again after a refusal (no
// recipient) or a schedule has no attempt of its current version yet.
std::map<storage::Id, storage::SendAttempt> current_send_attempts(storage::Connection& conn,
                                                                   std::span<const storage::Id> draft_ids);

// The error a send answers for a stored error text: a definite size refusal
// gives SMTP_TOO_LARGE_CODE and loses its prefix; other texts stand as stored.
struct AttemptError {
  std::optional<std::string> error;
  std::optional<std::string> error_code;
};
AttemptError attempt_error(const std::optional<std::string>& stored);

using SmtpResolver = std::function<std::shared_ptr<SmtpTransport>(const std::string& account_email)>;
// Null when the account has no usable IMAP access.
using AppenderResolver = std::function<std::shared_ptr<remote::SentAppender>(const std::string& account_email)>;

struct OutboundServiceOptions {
  // Required. Throws (a RuntimeError in the runtime) when the account cannot send.
  SmtpResolver smtp_for;
  // Empty: remote Sent APPEND is not available.
  AppenderResolver appender_for;
  std::optional<std::filesystem::path> signature_image_root;
  // The runtime's locks; a fresh lock each when null. They must outlive the service.
  std::mutex* write_lock = nullptr;
  std::mutex* delivery_lock = nullptr;
  // Called after a message was archived (the derived indexes are stale).
  std::function<void()> derived_indexes_changed;
  // The footer text frozen into a new version, or none.
  std::function<std::optional<std::string>()> brand_footer_provider;
  const Clock* clock = nullptr;  // the system clock when null
};

class OutboundService {
 public:
  // ValueError without smtp_for. Every reference must outlive the service.
  OutboundService(storage::ArchiveDatabase& database, const archive::BlobStore& blob_store,
                  archive::ArchiveService& archive, DraftService& drafts, OutboundServiceOptions options);
  ~OutboundService();
  OutboundService(const OutboundService&) = delete;
  OutboundService& operator=(const OutboundService&) = delete;

  // Clears any schedule, freezes the draft (a frozen one keeps its version;
  // `signature` is then ignored), and sends its version once. Errors before an
  // attempt exists propagate (ValueError "草稿不存在: {id}", the resolver's
  // error, "至少需要一个收件人", freeze refusals); later failures are the
  // outcome's status.
  SendOutcome send_draft(storage::Id draft_id, const std::optional<RichSignature>& signature = std::nullopt,
                         std::stop_token stop = {});
  // The same for a scheduled draft, claimed at `now`; none when the claim fails
  // (nothing changes then).
  std::optional<SendOutcome> send_scheduled_draft(storage::Id draft_id, UtcTime now, std::stop_token stop = {});
  // The Sent copy of an accepted attempt again; an attempt in another status
  // answers its outcome. A copy "unknown" is only appended with force_unknown.
  // ValueError "发送尝试不存在: {id}"; an archived message that cannot be read
  // back propagates.
  SendOutcome retry_sent_copy(storage::Id attempt_id, bool force_unknown = false, std::stop_token stop = {});
  // The accepted message once more, to the recipients the server refused for
  // now (4xx) and to them alone. Each is marked before SMTP so that a crash
  // leaves it "unknown" rather than sent twice; one taken now leaves the
  // refusals, one refused again keeps the new reply. ValueError for an attempt
  // that does not exist, was not delivered, or has no such recipient; a
  // failure before anything reached the server propagates (SmtpError).
  SendOutcome resend_refused(storage::Id attempt_id, std::stop_token stop = {});

  // Start-up recovery: "sending" becomes "unknown", a copy "appending" becomes
  // "unknown", a send to refused recipients that was under way becomes
  // "unknown" for them, in one transaction; answers the number of rows
  // changed. Takes no lock (the runtime runs it before serving).
  static std::int64_t recover_interrupted_database(storage::ArchiveDatabase& database);
  std::int64_t recover_interrupted();

  // The outcome of an attempt as stored. RuntimeError "发送尝试不存在".
  SendOutcome outcome(storage::Id attempt_id);

 private:
  struct Prepared;
  std::optional<SendOutcome> send(storage::Id draft_id, const std::optional<RichSignature>& signature,
                                  std::optional<UtcTime> claim_at, std::stop_token stop);
  Prepared prepare(storage::Id draft_id, const std::optional<RichSignature>& signature,
                   std::optional<UtcTime> claim_at, const storage::WriteLockHeld& held);
  // Publishes the built message (`prepared` from its bytes) and marks the
  // attempt "sending"; false when it went no further ("failed").
  bool archive_message(SendEnvelope& envelope, const Bytes& raw, archive::PreparedRaw prepared,
                       const storage::WriteLockHeld& held);
  SendOutcome deliver(SendEnvelope envelope, std::stop_token stop);
  SendOutcome sent_copy(const SendEnvelope& envelope, const Bytes& raw, bool force_unknown, std::stop_token stop);
  // The copy's mailbox: the configured name where the account has it, else
  // the account's mailbox with the role "sent", else the configured name.
  std::string sent_mailbox_for(const SendEnvelope& envelope);
  Bytes build(const SendEnvelope& envelope, const MessageForm& form) const;
  // The message as archived before it went to SMTP, verified.
  Bytes archived_bytes(const SendEnvelope& envelope) const;
  // "failed" with `error` while nothing of the attempt reached the server.
  void mark_not_sent(storage::Id attempt_id, const std::string& error);
  storage::Id ensure_attempt(storage::Id version_id, const storage::WriteLockHeld& held);
  std::optional<SendEnvelope> load_envelope(storage::Id attempt_id);

  storage::ArchiveDatabase& db_;
  const archive::BlobStore& blobs_;
  archive::ArchiveService& archive_;
  DraftService& drafts_;
  OutboundServiceOptions options_;
  std::unique_ptr<std::mutex> own_write_lock_;
  std::unique_ptr<std::mutex> own_delivery_lock_;
  std::mutex& write_lock_;
  std::mutex& delivery_lock_;
  const Clock& clock_;
  OutboundMimeBuilder builder_;
};

}  // namespace brevant::outbound
