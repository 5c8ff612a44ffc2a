#include "outbound/outbound_service.h"

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <variant>

#include "outbound/address_form.h"
#include "outbound/message_input.h"
#include "remote/types.h"
#include "storage/condition.h"
#include "storage/writers.h"
#include "utils/crypto.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/tasks.h"
#include "utils/unicode.h"

namespace brevant::outbound {

using storage::Connection;
using storage::Id;
using storage::Row;
using storage::SendAttempt;

namespace {

constexpr const char* kNoTransportMessage = "发件账户的 SMTP 未配置";
// A send that did not go out (or is not known to have) makes no Sent copy:
// the copy is "failed", with the send's error as the attempt's. A later
// send of the same attempt that is accepted claims it as any failed copy.
#define COPY_NOT_MADE "CASE WHEN sent_copy_status = 'pending' THEN 'failed' ELSE sent_copy_status END"
constexpr std::array<std::string_view, 3> kTerminalWithoutRetry = {SEND_SENDING, SEND_UNKNOWN, SEND_COMPLETE};
constexpr std::array<std::string_view, 6> kSizePhrases = {"message size", "too large",     "size limit",
                                                          "maximum size", "exceeds fixed", "exceeded storage"};
// The standard URL namespace of name-based UUIDs (6ba7b811-9dad-11d1-80b4-00c04fd430c8).
constexpr std::array<unsigned char, 16> kUrlNamespace = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                                         0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

#define ATTEMPT_COLUMNS                                                                                  \
  "sa.id, sa.draft_version_id, sa.artifact_id, sa.idempotency_key, sa.client_message_id, sa.message_date, " \
  "sa.envelope_recipients_json, sa.status, sa.sent_copy_status, sa.smtp_response, sa.error_message, "      \
  "sa.started_at, sa.accepted_at, sa.completed_at, sa.created_at"

SendAttempt read_attempt(const Row& r) {
  SendAttempt a;
  a.id = r.get<Id>(0);
  a.draft_version_id = r.get<Id>(1);
  a.artifact_id = r.get<std::optional<Id>>(2);
  a.idempotency_key = r.get<std::string>(3);
  a.client_message_id = r.get<std::string>(4);
  a.message_date = r.get<UtcTime>(5);
  a.envelope_recipients_json = r.get<std::string>(6);
  a.status = r.get<std::string>(7);
  a.sent_copy_status = r.get<std::string>(8);
  a.smtp_response = r.get<storage::OptText>(9);
  a.error_message = r.get<storage::OptText>(10);
  a.started_at = r.get<storage::OptTime>(11);
  a.accepted_at = r.get<storage::OptTime>(12);
  a.completed_at = r.get<storage::OptTime>(13);
  a.created_at = r.get<storage::OptTime>(14);
  return a;
}


bool contains(std::span<const std::string_view> set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// The stored form of a caught error: its kind, ": ", its message.
std::string error_text(std::exception_ptr error) { return describe_exception(error); }

struct SmtpFailure {
  int code = 0;
  bool all_recipients_refused = false;
  bool before_data = false;
  bool message_refused = false;
};

SmtpFailure smtp_failure_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SmtpError& e) {
    return {e.code(), e.all_recipients_refused(), e.before_data(), e.message_refused()};
  } catch (...) {
    return {};
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string set_version(std::string bytes, unsigned char version) {
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | (version << 4));
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  return bytes;
}

// Runs the "unknown" mark of a cancelled exchange. Should the mark itself
// fail, the row stays "sending"/"appending" (start-up recovery turns it into
// "unknown") and the cancellation still reaches the caller.
template <class F>
void mark_after_cancel(Id attempt_id, F&& mark) {
  try {
    mark();
  } catch (const std::exception& e) {
    log::get("outbound")->error("send attempt {}: could not record the cancellation: {}", attempt_id, e.what());
  }
}

}  // namespace

// --- fixed values ------------------------------------------------------------

std::string idempotency_key_for(std::string_view uuid4_hex) {
  return crypto::sha256_hex("brevant:send:" + std::string(uuid4_hex));
}

std::string new_idempotency_key() {
  return idempotency_key_for(crypto::to_hex(set_version(crypto::random_bytes(16), 4)));
}

std::string client_message_id_for(std::string_view key, std::string_view account_email) {
  std::string input(reinterpret_cast<const char*>(kUrlNamespace.data()), kUrlNamespace.size());
  input.append(key);
  const std::string digest_hex = crypto::sha1_hex(input);
  std::string digest;
  for (std::size_t i = 0; i + 1 < digest_hex.size() && digest.size() < 16; i += 2) {
    digest.push_back(static_cast<char>(hex_digit(digest_hex[i]) * 16 + hex_digit(digest_hex[i + 1])));
  }
  const auto at = account_email.find('@');
  const std::string domain = at == std::string_view::npos ? "localhost" : std::string(account_email.substr(at + 1));
  return "brevant-" + crypto::to_hex(set_version(std::move(digest), 5)) + "@" + domain;
}

std::optional<SendAttempt> find_send_attempt(Connection& conn, Id attempt_id) {
  auto stmt = conn.prepare("SELECT " ATTEMPT_COLUMNS " FROM send_attempts sa WHERE sa.id = ?");
  stmt.bind_all(attempt_id);
  if (!stmt.step()) return std::nullopt;
  return read_attempt(stmt.row());
}

std::map<Id, SendAttempt> current_send_attempts(Connection& conn, std::span<const Id> draft_ids) {
  std::map<Id, SendAttempt> out;
  if (draft_ids.empty()) return out;
  auto stmt = conn.prepare(
      "SELECT " ATTEMPT_COLUMNS ", d.id FROM drafts d"
      " JOIN draft_versions v ON v.draft_id = d.id AND v.version = d.current_version"
      " JOIN send_attempts sa ON sa.draft_version_id = v.id"
      " WHERE d.id IN (SELECT value FROM json_each(?))");
  stmt.bind_all(storage::json_array_of(draft_ids));
  while (stmt.step()) {
    const Row& row = stmt.row();
    out.emplace(row.get<Id>(15), read_attempt(row));
  }
  return out;
}

AttemptError attempt_error(const std::optional<std::string>& stored) {
  AttemptError out;
  if (stored && stored->starts_with(SMTP_TOO_LARGE_PREFIX)) {
    out.error_code = SMTP_TOO_LARGE_CODE;
    std::string rest = unicode::python_trim(std::string_view(*stored).substr(SMTP_TOO_LARGE_PREFIX.size()));
    if (!rest.empty()) out.error = std::move(rest);
  } else {
    out.error = stored;
  }
  return out;
}

std::vector<std::string> envelope_recipients(const std::vector<std::string>& to, const std::vector<std::string>& cc,
                                             const std::vector<std::string>& bcc) {
  std::vector<std::string> out;
  for (const auto* list : {&to, &cc, &bcc}) {
    for (const auto& address : *list) {
      if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
  }
  return out;
}

bool is_size_refusal(int smtp_code, std::string_view error_text) {
  if (smtp_code == 552) return true;
  const std::string lower = unicode::to_lower(error_text);
  return std::any_of(kSizePhrases.begin(), kSizePhrases.end(),
                     [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
}

// --- the service ---------------------------------------------------------------

struct OutboundService::Prepared {
  bool claimed = true;
  std::optional<SendOutcome> answer;  // nothing more to do
  SendEnvelope envelope;
  bool copy_only = false;  // accepted earlier: only the Sent copy
};

OutboundService::OutboundService(storage::ArchiveDatabase& database, const archive::BlobStore& blob_store,
                                 archive::ArchiveService& archive, DraftService& drafts,
                                 OutboundServiceOptions options)
    : db_(database),
      blobs_(blob_store),
      archive_(archive),
      drafts_(drafts),
      options_(std::move(options)),
      own_write_lock_(options_.write_lock ? nullptr : std::make_unique<std::mutex>()),
      own_delivery_lock_(options_.delivery_lock ? nullptr : std::make_unique<std::mutex>()),
      write_lock_(options_.write_lock ? *options_.write_lock : *own_write_lock_),
      delivery_lock_(options_.delivery_lock ? *options_.delivery_lock : *own_delivery_lock_),
      clock_(options_.clock ? *options_.clock : SystemClock::instance()),
      builder_(blob_store) {
  if (!options_.smtp_for) throw ValueError("smtp_for 未配置");
}

OutboundService::~OutboundService() = default;

SendOutcome OutboundService::send_draft(Id draft_id, const std::optional<RichSignature>& signature,
                                        std::stop_token stop) {
  return *send(draft_id, signature, std::nullopt, stop);
}

std::optional<SendOutcome> OutboundService::send_scheduled_draft(Id draft_id, UtcTime now, std::stop_token stop) {
  return send(draft_id, std::nullopt, now, stop);
}

std::optional<SendOutcome> OutboundService::send(Id draft_id, const std::optional<RichSignature>& signature,
                                                 std::optional<UtcTime> claim_at, std::stop_token stop) {
  std::lock_guard delivery(delivery_lock_);
  tasks::check_cancelled(stop);
  Prepared prepared;
  {
    std::unique_lock lock(write_lock_);
    const storage::WriteLockHeld held(lock);
    prepared = prepare(draft_id, signature, claim_at, held);
  }
  if (!prepared.claimed) return std::nullopt;
  if (prepared.answer) return std::move(prepared.answer);
  // A read error of the archived message propagates: the SMTP result stands.
  if (prepared.copy_only) return sent_copy(prepared.envelope, archived_bytes(prepared.envelope), false, stop);
  return deliver(std::move(prepared.envelope), stop);
}

OutboundService::Prepared OutboundService::prepare(Id draft_id, const std::optional<RichSignature>& signature,
                                                   std::optional<UtcTime> claim_at,
                                                   const storage::WriteLockHeld& held) {
  Prepared out;
  if (claim_at) {
    if (!drafts_.claim_scheduled(held, draft_id, *claim_at)) {
      out.claimed = false;
      return out;
    }
  } else {
    drafts_.clear_scheduled(held, draft_id);
  }

  const auto draft = drafts_.get(draft_id);
  std::optional<std::string> address;
  if (draft) {
    db_.initialize();
    auto conn = db_.session();
    address = conn.scalar<std::string>("SELECT email_address FROM accounts WHERE id = ?", draft->account_id);
  }
  if (!address) throw ValueError("草稿不存在: " + std::to_string(draft_id));
  // Only the check that the account can send; the transport is resolved again
  // for the exchange itself.
  if (!options_.smtp_for(*address)) throw RuntimeError(kNoTransportMessage);
  // Refused while nothing is frozen yet: such a draft can never be built.
  check_reply_identifiers(draft->in_reply_to, draft->references_json);
  check_recipient_headers(read_address_list(draft->to_json), read_address_list(draft->cc_json));

  FreezeInput input;
  if (signature) {
    input.signature_html = signature->html;
    input.signature_plain = signature->plain_text;
  }
  input.signature_images_json = signature_snapshot_json(signature);
  if (options_.signature_image_root && draft->body_html) {
    input.body_images_json = body_images_snapshot_json(*options_.signature_image_root, draft->body_html);
  }
  if (options_.brand_footer_provider) input.brand_footer = options_.brand_footer_provider();
  const DraftSnapshot snapshot = drafts_.freeze(held, draft_id, input);

  const Id attempt_id = ensure_attempt(snapshot.version_id, held);
  auto envelope = load_envelope(attempt_id);
  if (!envelope) throw RuntimeError("发送尝试不存在");
  const std::string& status = envelope->status;

  if (contains(kTerminalWithoutRetry, status)) {
    out.answer = outcome(attempt_id);
    return out;
  }
  if (status == SEND_ACCEPTED) {
    if (envelope->sent_copy_status == COPY_UNKNOWN || envelope->sent_copy_status == COPY_APPENDING) {
      out.answer = outcome(attempt_id);
      return out;
    }
    out.envelope = std::move(*envelope);
    out.copy_only = true;
    return out;
  }
  if (status != SEND_PREPARING && status != SEND_PREPARED && status != SEND_FAILED) {
    // A status this code never writes: leave it alone.
    out.answer = outcome(attempt_id);
    return out;
  }
  out.envelope = std::move(*envelope);
  return out;
}

bool OutboundService::archive_message(SendEnvelope& envelope, const Bytes& raw, archive::PreparedRaw prepared,
                                      const storage::WriteLockHeld& held) {
  const Id attempt_id = envelope.attempt_id;
  Id artifact_id = 0;
  try {
    const archive::IngestResult ingested = archive_.publish(raw, std::move(prepared), std::nullopt, held);
    if (envelope.artifact_id && *envelope.artifact_id != ingested.artifact_id) {
      throw RuntimeError("重建的 MIME 与已准备档案不一致");
    }
    artifact_id = ingested.artifact_id;
    auto conn = db_.session();
    auto tx = conn.begin_write();
    conn.execute(
        "UPDATE send_attempts SET status = 'prepared', artifact_id = ?, error_message = NULL"
        " WHERE id = ? AND status IN ('preparing', 'prepared', 'failed')",
        artifact_id, attempt_id);
    if (conn.changes() != 1) throw RuntimeError("发送状态记录不存在");
    // The user's own mail is read: it is listed in Sent and in its
    // conversation without counting as new. A state the user set stays.
    conn.execute(
        "INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden, updated_at)"
        " SELECT ?, 1, 0, 0, ? WHERE NOT EXISTS (SELECT 1 FROM local_message_states WHERE artifact_id = ?)",
        artifact_id, clock_.now(), artifact_id);
    tx.commit();
    if (options_.derived_indexes_changed) options_.derived_indexes_changed();
  } catch (...) {
    const std::string text = error_text(std::current_exception());
    log::get("outbound")->warn("send attempt {} could not be prepared: {}", attempt_id, text);
    mark_not_sent(attempt_id, text);
    return false;
  }

  // Once this commit is durable, an interruption counts as "delivery unknown".
  // It is synced before SMTP starts: a power loss must not take the mark back
  // and let the same message go out twice.
  {
    auto conn = db_.session();
    auto tx = conn.begin_write(storage::CommitSync::full);
    conn.execute(
        "UPDATE send_attempts SET status = 'sending', started_at = ?, error_message = NULL"
        " WHERE id = ? AND status = 'prepared'",
        clock_.now(), attempt_id);
    if (conn.changes() != 1) throw RuntimeError("发送状态记录不存在");
    tx.commit();
  }
  envelope.status = SEND_SENDING;
  envelope.artifact_id = artifact_id;
  return true;
}

void OutboundService::mark_not_sent(Id attempt_id, const std::string& error) {
  auto conn = db_.session();
  conn.execute(
      "UPDATE send_attempts SET status = 'failed', error_message = ?, sent_copy_status = " COPY_NOT_MADE
      " WHERE id = ? AND status IN ('preparing', 'prepared', 'failed')",
      error, attempt_id);
}

Id OutboundService::ensure_attempt(Id version_id, const storage::WriteLockHeld&) {
  db_.initialize();
  auto conn = db_.session();
  auto tx = conn.begin_write();
  auto stmt = conn.prepare(
      "SELECT v.to_json, v.cc_json, v.bcc_json, a.email_address FROM draft_versions v"
      " JOIN drafts d ON d.id = v.draft_id JOIN accounts a ON a.id = d.account_id WHERE v.id = ?");
  stmt.bind_all(version_id);
  if (!stmt.step()) throw ValueError("草稿版本不存在: " + std::to_string(version_id));
  const std::vector<std::string> to = read_address_list(stmt.row().get<std::string>(0));
  const std::vector<std::string> cc = read_address_list(stmt.row().get<std::string>(1));
  const std::vector<std::string> bcc = read_address_list(stmt.row().get<std::string>(2));
  const std::string address = stmt.row().get<std::string>(3);

  if (auto existing = conn.scalar<Id>("SELECT id FROM send_attempts WHERE draft_version_id = ?", version_id)) {
    tx.commit();
    return *existing;
  }
  const std::vector<std::string> recipients = envelope_recipients(to, cc, bcc);
  if (recipients.empty()) throw ValueError("至少需要一个收件人");
  json::Json list = json::Json::array();
  for (const auto& r : recipients) list.push_back(r);

  const std::string key = new_idempotency_key();
  const Id id = storage::Insert("send_attempts")
                    .set("draft_version_id", version_id)
                    .set("idempotency_key", key)
                    .set("client_message_id", client_message_id_for(key, address))
                    .set("message_date", format_db_time(clock_.now()))
                    .set("envelope_recipients_json", json::dump_stored(list))
                    .set("status", std::string(SEND_PREPARING))
                    .set("sent_copy_status", std::string(COPY_PENDING))
                    .run(conn);
  tx.commit();
  return id;
}

std::optional<SendEnvelope> OutboundService::load_envelope(Id attempt_id) {
  db_.initialize();
  auto conn = db_.session();
  auto tx = conn.begin_read();
  auto stmt = conn.prepare("SELECT " ATTEMPT_COLUMNS
                           ", d.id, a.email_address, a.sent_copy_policy, a.sent_mailbox_name, a.id"
                           " FROM send_attempts sa JOIN draft_versions v ON v.id = sa.draft_version_id"
                           " JOIN drafts d ON d.id = v.draft_id JOIN accounts a ON a.id = d.account_id"
                           " WHERE sa.id = ?");
  stmt.bind_all(attempt_id);
  if (!stmt.step()) return std::nullopt;
  SendEnvelope env;
  env.attempt = read_attempt(stmt.row());
  env.draft_id = stmt.row().get<Id>(15);
  env.account_email = stmt.row().get<std::string>(16);
  env.sent_copy_policy = stmt.row().get<std::string>(17);
  env.sent_mailbox_name = stmt.row().get<storage::OptText>(18);
  env.account_id = stmt.row().get<Id>(19);
  env.attempt_id = env.attempt.id;
  env.status = env.attempt.status;
  env.sent_copy_status = env.attempt.sent_copy_status;
  env.artifact_id = env.attempt.artifact_id;

  auto version = drafts_.get_version(env.attempt.draft_version_id);
  if (!version) return std::nullopt;
  env.version = std::move(*version);
  env.to = read_address_list(env.version.to_json);
  env.cc = read_address_list(env.version.cc_json);
  env.bcc = read_address_list(env.version.bcc_json);

  auto parts = conn.prepare(
      "SELECT p.filename, p.mime_type, b.relative_key, b.sha256, b.size FROM draft_version_parts p"
      " JOIN blobs b ON b.id = p.blob_id WHERE p.version_id = ? ORDER BY p.position");
  parts.bind_all(env.version.id);
  for (const Row& r : parts.rows()) {
    env.attachments.push_back(AttachmentSnapshot{r.get<std::string>(0), r.get<std::string>(1),
                                                 r.get<std::string>(2), r.get<std::string>(3),
                                                 r.get<std::int64_t>(4)});
  }
  return env;
}

Bytes OutboundService::build(const SendEnvelope& envelope, const MessageForm& form) const {
  auto signature_images =
      load_image_snapshot(options_.signature_image_root, envelope.version.signature_images_json, "签名");
  auto body_images = load_image_snapshot(options_.signature_image_root, envelope.version.body_images_json, "正文");
  MessageInput input = message_input(envelope.version, envelope.attempt, envelope.account_email,
                                     envelope.attachments, std::move(signature_images), std::move(body_images));
  input.form = form;
  return builder_.build(input);
}

Bytes OutboundService::archived_bytes(const SendEnvelope& envelope) const {
  if (!envelope.artifact_id) throw RuntimeError("发送尝试没有已归档的邮件");
  std::optional<std::string> key, sha256;
  {
    auto conn = db_.session();
    auto stmt = conn.prepare(
        "SELECT b.relative_key, b.sha256 FROM message_artifacts a JOIN blobs b ON b.id = a.raw_blob_id WHERE a.id = ?");
    stmt.bind_all(*envelope.artifact_id);
    if (stmt.step()) {
      key = stmt.row().get<std::string>(0);
      sha256 = stmt.row().get<std::string>(1);
    }
  }
  const auto refused = [&] { return ValueError("已归档邮件 Blob 校验失败: " + std::to_string(*envelope.artifact_id)); };
  if (!key) throw refused();
  Bytes raw;
  try {
    raw = blobs_.read_bytes(*key);
  } catch (const NotFoundError&) {
    throw refused();
  }
  if (crypto::sha256_hex(raw.view()) != *sha256) throw refused();
  return raw;
}

namespace {

// The envelope as a server takes it: without SMTPUTF8, every address in its
// ASCII form (ValueError naming one that has none).
struct SmtpEnvelope {
  std::string sender;
  std::vector<std::string> recipients;
};
SmtpEnvelope smtp_envelope(const SmtpOffer& offer, const std::string& sender, std::vector<std::string> recipients) {
  SmtpEnvelope out{sender, std::move(recipients)};
  if (offer.smtputf8) return out;
  out.sender = ascii_address(out.sender);
  for (auto& address : out.recipients) address = ascii_address(address);
  return out;
}

// One conversation opened for a message: the transport (which must outlive
// the session), the session, and the envelope as that server takes it. An
// envelope the server cannot take ends the session before it is refused.
struct SmtpConversation {
  std::shared_ptr<SmtpTransport> transport;
  std::unique_ptr<SmtpSession> session;
  SmtpEnvelope envelope;
};
SmtpConversation open_conversation(const SmtpResolver& smtp_for, const std::string& account_email,
                                   std::vector<std::string> recipients, std::stop_token stop) {
  SmtpConversation out;
  out.transport = smtp_for(account_email);
  if (!out.transport) throw RuntimeError(kNoTransportMessage);
  out.session = out.transport->open(std::move(stop));
  try {
    out.envelope = smtp_envelope(out.session->offer(), account_email, std::move(recipients));
  } catch (...) {
    out.session->quit();
    throw;
  }
  return out;
}

// Whether an SMTP failure leaves the message definitely not delivered: a
// size refusal, every recipient refused, nothing sent yet, or any reply to
// the end of the data.
bool definitely_not_delivered(const SmtpFailure& failure, bool too_large) {
  return too_large || failure.all_recipients_refused || failure.before_data || failure.message_refused;
}

}  // namespace

SendOutcome OutboundService::deliver(SendEnvelope envelope, std::stop_token stop) {
  const Id attempt_id = envelope.attempt_id;
  // The conversation comes first: what the server offers decides how the
  // message is written. Until the attempt is "sending", a failure is
  // definite: nothing has reached the server.
  SmtpConversation smtp;
  try {
    smtp = open_conversation(options_.smtp_for, envelope.account_email,
                             envelope_recipients(envelope.to, envelope.cc, envelope.bcc), stop);
  } catch (const CancelledError&) {
    throw;  // nothing was sent; the attempt stays as it was
  } catch (...) {
    const std::string text = error_text(std::current_exception());
    log::get("outbound")->warn("send attempt {} not sent: {}", attempt_id, text);
    {
      std::lock_guard lock(write_lock_);
      mark_not_sent(attempt_id, text);
    }
    return outcome(attempt_id);
  }

  // Built, stored and parsed before write_lock: only publishing it holds
  // the lock. A message the server said it would not take is neither
  // archived nor uploaded.
  Bytes raw;
  std::optional<archive::PreparedRaw> prepared;
  std::optional<std::string> not_built;
  try {
    const SmtpOffer& offer = smtp.session->offer();
    raw = build(envelope, MessageForm{.utf8_addresses = offer.smtputf8, .eight_bit = offer.eight_bit_mime});
    if (auto refused = size_refusal(offer, raw.size())) {
      not_built = std::string(SMTP_TOO_LARGE_PREFIX) + " " + refused->describe();
    } else {
      prepared = archive_.prepare_raw(raw);
    }
  } catch (...) {
    not_built = error_text(std::current_exception());
    log::get("outbound")->warn("send attempt {} could not be prepared: {}", attempt_id, *not_built);
  }
  bool sending = false;
  {
    std::unique_lock lock(write_lock_);
    const storage::WriteLockHeld held(lock);
    if (not_built) {
      mark_not_sent(attempt_id, *not_built);
    } else {
      sending = archive_message(envelope, raw, std::move(*prepared), held);
    }
  }
  if (!sending) {
    smtp.session->quit();
    return outcome(attempt_id);
  }

  // Only while still "sending": a mark never overwrites a later state.
  auto mark_unknown = [&](const std::string& text) {
    std::lock_guard lock(write_lock_);
    auto conn = db_.session();
    conn.execute(
        "UPDATE send_attempts SET status = 'unknown', error_message = ?, sent_copy_status = " COPY_NOT_MADE
        " WHERE id = ? AND status = 'sending'",
        text, attempt_id);
  };
  try {
    const SmtpSendResult result = smtp.session->send(raw, smtp.envelope.sender, smtp.envelope.recipients);
    const std::string response = std::holds_alternative<std::string>(result)
                                     ? std::get<std::string>(result)
                                     : std::get<PartialSmtpDelivery>(result).serialize();
    std::lock_guard lock(write_lock_);
    auto conn = db_.session();
    auto tx = conn.begin_write();
    conn.execute(
        "UPDATE send_attempts SET status = 'accepted', smtp_response = ?, accepted_at = ?, error_message = NULL"
        " WHERE id = ?",
        response, clock_.now(), attempt_id);
    if (conn.changes() != 1) throw RuntimeError("发送状态记录不存在");
    const std::int64_t drafts_changed = storage::update_drafts()
                                            .set("status", std::string(DRAFT_SENT))
                                            .where(storage::Condition::eq("id", envelope.draft_id))
                                            .run(conn, clock_.now());
    if (drafts_changed != 1) throw RuntimeError("发送状态记录不存在");
    tx.commit();
  } catch (const CancelledError&) {
    // Whether the server took the message is unknown; the mark is written in
    // full before the cancellation goes on (it does not look at the token).
    mark_after_cancel(attempt_id, [&] { mark_unknown(kSmtpCancelledMessage); });
    throw;
  } catch (...) {
    const auto error = std::current_exception();
    const std::string text = error_text(error);
    const SmtpFailure failure = smtp_failure_of(error);
    const bool too_large = is_size_refusal(failure.code, text);
    if (definitely_not_delivered(failure, too_large)) {
      // Definitely not delivered, so it may be sent again.
      std::lock_guard lock(write_lock_);
      auto conn = db_.session();
      conn.execute(
          "UPDATE send_attempts SET status = 'failed', error_message = ?, sent_copy_status = " COPY_NOT_MADE
          " WHERE id = ? AND status = 'sending'",
          too_large ? std::string(SMTP_TOO_LARGE_PREFIX) + " " + text : text, attempt_id);
    } else {
      log::get("outbound")->warn("send attempt {}: delivery outcome unknown: {}", attempt_id, text);
      mark_unknown(text);
    }
    return outcome(attempt_id);
  }
  envelope.status = SEND_ACCEPTED;
  return sent_copy(envelope, raw, false, stop);
}

std::string OutboundService::sent_mailbox_for(const SendEnvelope& envelope) {
  const std::string& configured = *envelope.sent_mailbox_name;
  // The mailboxes the last listing gave (a mailbox a sync never reached yet
  // counts; one whose every epoch has ended is gone), in listing order.
  auto conn = db_.session();
  auto stmt = conn.prepare(
      "SELECT mb.remote_name, mb.role, COALESCE(mb.remote_wire, mb.remote_name) FROM mailboxes mb"
      " WHERE mb.account_id = ? AND mb.selectable = 1 AND mb.remote_wire IS NOT ''"
      " AND (EXISTS (SELECT 1 FROM mailbox_epochs ep WHERE ep.mailbox_id = mb.id AND ep.status = 'active')"
      " OR NOT EXISTS (SELECT 1 FROM mailbox_epochs ep WHERE ep.mailbox_id = mb.id))"
      " ORDER BY mb.id");
  stmt.bind_all(envelope.account_id);
  std::optional<std::string> by_role;
  for (const Row& r : stmt.rows()) {
    // Named to the server as listed.
    const std::string name = r.get<std::string>(0);
    if (name == configured) return r.get<std::string>(2);
    if (!by_role && r.get<std::string>(1) == remote::kRoleSent) by_role = r.get<std::string>(2);
  }
  return by_role.value_or(configured);
}

namespace {

// The APPEND, and where the server answers that the mailbox does not exist
// (TRYCREATE), its CREATE and one APPEND more.
void append_creating(remote::SentAppender& appender, const std::string& mailbox, const Bytes& raw, UtcTime date,
                     std::stop_token stop) {
  try {
    appender.append_sent(mailbox, raw, date, stop);
    return;
  } catch (const remote::ImapRefusedError& e) {
    if (!e.code_is("TRYCREATE")) throw;
    log::get("outbound")->info("Sent mailbox {} does not exist: creating it", mailbox);
  }
  try {
    appender.create_mailbox(mailbox, stop);
  } catch (const remote::ImapRefusedError& e) {
    // Made meanwhile: the APPEND below tells.
    if (!e.code_is("ALREADYEXISTS")) throw;
  }
  appender.append_sent(mailbox, raw, date, stop);
}

// Whether an APPEND failure is the server's definite answer (nothing was
// appended): a refusal, or an account that could not be reached at all.
bool append_definitely_failed(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const remote::ImapRefusedError&) {
    return true;
  } catch (const std::exception& e) {
    return remote::is_account_unreachable(e);
  } catch (...) {
    return false;
  }
}

}  // namespace

SendOutcome OutboundService::sent_copy(const SendEnvelope& envelope, const Bytes& raw, bool force_unknown,
                                       std::stop_token stop) {
  const Id attempt_id = envelope.attempt_id;
  // Every write of this step: its own transaction under write_lock, and only
  // while the attempt is accepted with a copy that may still change.
  auto finish = [&](const std::string& copy_status, const std::optional<std::string>& error) {
    std::lock_guard lock(write_lock_);
    auto conn = db_.session();
    if (error) {
      conn.execute(
          "UPDATE send_attempts SET sent_copy_status = ?, error_message = ?"
          " WHERE id = ? AND status = 'accepted'"
          " AND (sent_copy_status IN ('pending', 'failed') OR (? AND sent_copy_status = 'unknown'))",
          copy_status, *error, attempt_id, force_unknown);
    } else {
      conn.execute(
          "UPDATE send_attempts SET status = 'complete', sent_copy_status = ?, completed_at = ?, error_message = NULL"
          " WHERE id = ? AND status = 'accepted'"
          " AND (sent_copy_status IN ('pending', 'failed') OR (? AND sent_copy_status = 'unknown'))",
          copy_status, clock_.now(), attempt_id, force_unknown);
    }
  };

  const std::string& policy = envelope.sent_copy_policy;
  if (policy == COPY_LOCAL_ONLY || policy == COPY_PROVIDER) {
    finish(policy, std::nullopt);
    return outcome(attempt_id);
  }
  if (policy != "append") {
    finish(COPY_FAILED, "未知 Sent 策略: " + policy);
    return outcome(attempt_id);
  }
  if (!options_.appender_for || !envelope.sent_mailbox_name || envelope.sent_mailbox_name->empty()) {
    finish(COPY_FAILED, std::string("未配置远程 Sent APPEND"));
    return outcome(attempt_id);
  }
  std::shared_ptr<remote::SentAppender> appender;
  try {
    appender = options_.appender_for(envelope.account_email);
  } catch (const Error& e) {
    // The message has been delivered: a resolver failure only fails the copy.
    finish(COPY_FAILED, e.describe());
    return outcome(attempt_id);
  }
  if (!appender) {
    finish(COPY_FAILED, std::string("发件账户的 IMAP 未配置"));
    return outcome(attempt_id);
  }
  // A stop before the claim leaves the copy claimable: nothing reached IMAP.
  tasks::check_cancelled(stop);
  const std::string mailbox = sent_mailbox_for(envelope);

  {
    std::lock_guard lock(write_lock_);
    auto conn = db_.session();
    auto tx = conn.begin_write();
    const auto attempt = find_send_attempt(conn, attempt_id);
    if (!attempt) throw RuntimeError("发送尝试不存在");
    const bool claimable = attempt->status == SEND_ACCEPTED &&
                           (attempt->sent_copy_status == COPY_PENDING || attempt->sent_copy_status == COPY_FAILED ||
                            (force_unknown && attempt->sent_copy_status == COPY_UNKNOWN));
    if (!claimable) return outcome(attempt_id);
    conn.execute("UPDATE send_attempts SET sent_copy_status = 'appending', error_message = NULL WHERE id = ?",
                 attempt_id);
    tx.commit();
  }

  auto mark_copy = [&](const char* copy_status, const std::string& text) {
    std::lock_guard lock(write_lock_);
    auto conn = db_.session();
    conn.execute(
        "UPDATE send_attempts SET sent_copy_status = ?, error_message = ?"
        " WHERE id = ? AND status = 'accepted' AND sent_copy_status = 'appending'",
        std::string(copy_status), text, attempt_id);
  };
  try {
    append_creating(*appender, mailbox, raw, envelope.attempt.message_date, stop);
  } catch (const CancelledError&) {
    mark_after_cancel(attempt_id, [&] { mark_copy(COPY_UNKNOWN, kAppendCancelledMessage); });
    throw;
  } catch (...) {
    const auto error = std::current_exception();
    const std::string text = error_text(error);
    // A refusal is known: the copy failed, and the user may try it again.
    const bool refused = append_definitely_failed(error);
    log::get("outbound")->warn("send attempt {}: Sent copy {}: {}", attempt_id, refused ? "refused" : "outcome unknown",
                               text);
    mark_copy(refused ? COPY_FAILED : COPY_UNKNOWN, text);
    return outcome(attempt_id);
  }
  {
    std::lock_guard lock(write_lock_);
    auto conn = db_.session();
    conn.execute(
        "UPDATE send_attempts SET status = 'complete', sent_copy_status = 'appended', completed_at = ?,"
        " error_message = NULL WHERE id = ? AND status = 'accepted' AND sent_copy_status = 'appending'",
        clock_.now(), attempt_id);
  }
  return outcome(attempt_id);
}

SendOutcome OutboundService::retry_sent_copy(Id attempt_id, bool force_unknown, std::stop_token stop) {
  std::lock_guard delivery(delivery_lock_);
  tasks::check_cancelled(stop);
  auto envelope = load_envelope(attempt_id);
  if (!envelope) throw ValueError("发送尝试不存在: " + std::to_string(attempt_id));
  if (envelope->status != SEND_ACCEPTED) return outcome(attempt_id);
  // Said, not silently answered: nothing would happen.
  if (envelope->sent_copy_status == COPY_UNKNOWN && !force_unknown) throw RuntimeError(kUnknownCopyNeedsForce);
  return sent_copy(*envelope, archived_bytes(*envelope), force_unknown, stop);
}

namespace {

// The marks a send to refused recipients leaves on their entries of the
// stored response: "sending" while it runs, "unknown" once its outcome is.
constexpr const char* kResendKey = "resend";
constexpr const char* kResendSending = "sending";
constexpr const char* kResendUnknown = "unknown";
constexpr const char* kResendInterruptedMessage = "进程在再次发送期间中断，结果未知";

// The stored response with each entry of `addresses` among its refused
// recipients passed to `edit`, which answers false to drop the entry (the
// recipient took the message). Other entries and members stay as they are.
template <class Edit>
std::string edit_refusals(const std::string& stored, const std::vector<std::string>& addresses, Edit&& edit) {
  std::optional<json::Json> parsed;
  try {
    parsed = json::parse(stored);
  } catch (const std::exception&) {
  }
  if (!parsed || !parsed->is_object() || !parsed->contains("refused_recipients") ||
      !(*parsed)["refused_recipients"].is_object())
    return stored;
  json::Json& doc = *parsed;
  json::Json& refused = doc["refused_recipients"];
  json::Json kept = json::Json::object();
  for (auto item = refused.begin(); item != refused.end(); ++item) {
    const bool named = std::find(addresses.begin(), addresses.end(), item.key()) != addresses.end();
    if (!named || edit(item.key(), item.value())) kept[item.key()] = item.value();
  }
  refused = std::move(kept);
  return json::dump_stored(doc);
}

// The stored response with the server's reply to a send to `recipients`
// added after the replies of earlier ones.
std::string with_resend_reply(const std::string& stored, const std::vector<std::string>& recipients,
                              const std::string& reply) {
  std::optional<json::Json> parsed;
  try {
    parsed = json::parse(stored);
  } catch (const std::exception&) {
  }
  if (!parsed || !parsed->is_object()) return stored;
  json::Json& resends = (*parsed)["resends"];
  if (!resends.is_array()) resends = json::Json::array();
  json::Json entry = json::Json::object();
  entry["recipients"] = recipients;
  entry["response"] = reply;
  resends.push_back(std::move(entry));
  return json::dump_stored(*parsed);
}

void mark_resend_unknown(json::Json& entry, const std::string& why) {
  entry[kResendKey] = kResendUnknown;
  entry["message"] = "再次发送的结果未知: " + why;
}

}  // namespace

SendOutcome OutboundService::resend_refused(Id attempt_id, std::stop_token stop) {
  std::lock_guard delivery(delivery_lock_);
  tasks::check_cancelled(stop);
  auto envelope = load_envelope(attempt_id);
  if (!envelope) throw ValueError("发送尝试不存在: " + std::to_string(attempt_id));
  if (envelope->status == SEND_UNKNOWN) throw ValueError(kResendOfUnknownMessage);
  if (envelope->status != SEND_ACCEPTED && envelope->status != SEND_COMPLETE) {
    throw ValueError("邮件尚未投递，不能只发给暂时拒收的收件人");
  }
  std::vector<std::string> targets;
  for (const auto& refusal : recipient_refusals(envelope->attempt.smtp_response))
    if (refusal.temporary) targets.push_back(refusal.address);
  if (targets.empty()) throw ValueError("没有暂时拒收、可以再次发送的收件人");
  const Bytes raw = archived_bytes(*envelope);

  // Nothing is marked until the server is ready for the message; a failure
  // up to here leaves the refusals as they were.
  const SmtpConversation smtp = open_conversation(options_.smtp_for, envelope->account_email, targets, stop);
  // The envelope may carry a stored address in its ASCII form.
  auto wire_of = [&](const std::string& address) {
    return smtp.envelope.recipients[std::find(targets.begin(), targets.end(), address) - targets.begin()];
  };

  // Rewrites the stored refusals under write_lock; `sync` for the mark that
  // must survive a power loss before SMTP starts.
  // `reply`, the server's to a message it took, is kept beside them.
  auto rewrite = [&](storage::CommitSync sync, auto&& edit, const std::optional<std::string>& reply = std::nullopt) {
    std::lock_guard lock(write_lock_);
    auto conn = db_.session();
    auto tx = conn.begin_write(sync);
    const auto attempt = find_send_attempt(conn, attempt_id);
    if (!attempt || !attempt->smtp_response) throw RuntimeError("发送尝试不存在");
    std::string stored = edit_refusals(*attempt->smtp_response, targets, edit);
    if (reply) stored = with_resend_reply(stored, targets, *reply);
    conn.execute("UPDATE send_attempts SET smtp_response = ? WHERE id = ?", stored, attempt_id);
    tx.commit();
  };
  // The outcome decided: each entry loses its mark and keeps the server's
  // new reply where it gave one; without one, `unanswered_took_it` drops the
  // entry (the recipient took the message) or else keeps it as it was.
  using Replies = std::vector<std::pair<std::string, SmtpRefusal>>;
  auto record_replies = [&](const Replies& replies, bool unanswered_took_it,
                            const std::optional<std::string>& reply = std::nullopt) {
    rewrite(
        storage::CommitSync::normal,
        [&](const std::string& address, json::Json& entry) {
          entry.erase(kResendKey);
          const std::string& wire = wire_of(address);
          const auto it = std::find_if(replies.begin(), replies.end(), [&](const auto& r) { return r.first == wire; });
          if (it == replies.end()) return !unanswered_took_it;
          entry["code"] = it->second.code;
          entry["message"] = it->second.message;
          return true;
        },
        reply);
  };
  // The outcome unknown: never sent to again by itself.
  auto record_unknown = [&](const std::string& why) {
    rewrite(storage::CommitSync::normal, [&](const std::string&, json::Json& entry) {
      mark_resend_unknown(entry, why);
      return true;
    });
  };
  rewrite(storage::CommitSync::full, [](const std::string&, json::Json& entry) {
    entry[kResendKey] = kResendSending;
    return true;
  });
  try {
    const SmtpSendResult result = smtp.session->send(raw, smtp.envelope.sender, smtp.envelope.recipients);
    const auto* partial = std::get_if<PartialSmtpDelivery>(&result);
    record_replies(partial ? partial->refused() : Replies{}, true,
                   partial ? partial->response() : std::get<std::string>(result));
  } catch (const CancelledError&) {
    mark_after_cancel(attempt_id, [&] { record_unknown(kSmtpCancelledMessage); });
    throw;
  } catch (const Error& e) {
    const SmtpFailure failure = smtp_failure_of(std::current_exception());
    if (!definitely_not_delivered(failure, is_size_refusal(failure.code, e.describe()))) {
      log::get("outbound")->warn("send attempt {}: outcome of the send to refused recipients unknown: {}", attempt_id,
                                 e.describe());
      record_unknown(e.describe());
      return outcome(attempt_id);
    }
    // Not taken: the refusals stay open, each with its new reply when the
    // server gave one, and the caller hears why.
    const auto* smtp_error = dynamic_cast<const SmtpError*>(&e);
    record_replies(smtp_error ? smtp_error->refusals() : Replies{}, false);
    throw;
  }
  // The answer is this send's: the server's reply to it, not the first one's.
  SendOutcome out = outcome(attempt_id);
  out.smtp_response = latest_reply(out.smtp_response);
  return out;
}

SendOutcome OutboundService::outcome(Id attempt_id) {
  db_.initialize();
  auto conn = db_.session();
  const auto attempt = find_send_attempt(conn, attempt_id);
  if (!attempt) throw RuntimeError("发送尝试不存在");
  SendOutcome out;
  out.attempt_id = attempt->id;
  out.status = attempt->status;
  out.artifact_id = attempt->artifact_id;
  out.message_id = attempt->client_message_id;
  out.smtp_response = attempt->smtp_response;
  out.sent_copy_status = attempt->sent_copy_status;
  out.refused_recipients = refused_recipients(attempt->smtp_response);
  out.refusals = recipient_refusals(attempt->smtp_response);
  auto error = attempt_error(attempt->error_message);
  out.error = std::move(error.error);
  out.error_code = std::move(error.error_code);
  return out;
}

std::int64_t OutboundService::recover_interrupted_database(storage::ArchiveDatabase& database) {
  database.initialize();
  auto conn = database.session();
  auto tx = conn.begin_write();
  conn.execute("UPDATE send_attempts SET status = 'unknown', error_message = ?, sent_copy_status = " COPY_NOT_MADE
               " WHERE status = 'sending'",
               std::string(kSmtpInterruptedMessage));
  std::int64_t changed = conn.changes();
  conn.execute(
      "UPDATE send_attempts SET sent_copy_status = 'unknown', error_message = ? WHERE sent_copy_status = 'appending'",
      std::string(kAppendInterruptedMessage));
  changed += conn.changes();
  // A send to refused recipients cut off: whether they got it is unknown.
  // The text is ours (its mark written as the stored form spells it), so a
  // LIKE finds the candidates; each is then read as JSON.
  std::vector<std::pair<Id, std::string>> resends;
  {
    auto stmt = conn.prepare("SELECT id, smtp_response FROM send_attempts WHERE smtp_response LIKE ?");
    stmt.bind_all(std::string("%\"") + kResendKey + "\": \"" + kResendSending + "\"%");
    for (const Row& r : stmt.rows()) resends.emplace_back(r.get<Id>(0), r.get<std::string>(1));
  }
  for (const auto& [id, stored] : resends) {
    std::vector<std::string> cut;
    for (const auto& refusal : recipient_refusals(stored)) cut.push_back(refusal.address);
    const std::string recovered = edit_refusals(stored, cut, [](const std::string&, json::Json& entry) {
      if (entry.is_object() && entry.value(kResendKey, "") == kResendSending)
        mark_resend_unknown(entry, kResendInterruptedMessage);
      return true;
    });
    if (recovered == stored) continue;
    conn.execute("UPDATE send_attempts SET smtp_response = ? WHERE id = ?", recovered, id);
    ++changed;
  }
  tx.commit();
  if (changed > 0) log::get("outbound")->warn("{} interrupted send attempts marked unknown", changed);
  return changed;
}

std::int64_t OutboundService::recover_interrupted() { return recover_interrupted_database(db_); }

}  // namespace brevant::outbound
