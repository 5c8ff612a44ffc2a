#pragma once
// Handing finished message bytes to an SMTP server. Our own client over
// net::TlsStream, because delivery needs every recipient's own reply code.
//
//   AccountSmtpTransport smtp({.username = "me@example.org", .password = pw,
//                              .hostname = "smtp.example.org", .port = 587});
//   auto result = smtp.send(raw, "me@example.org", {"a@x.test", "b@y.test"});
//   // std::string: the final reply text; PartialSmtpDelivery: some refused
//
// Delivery opens the conversation first, to write the message as the server
// takes it (SMTPUTF8, 8BITMIME, its size limit), then hands it over:
//
//   auto session = smtp.open(stop);
//   const SmtpOffer& offer = session->offer();
//   ... build the message for `offer` ...
//   auto result = session->send(raw, sender, recipients);
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "utils/bytes.h"
#include "utils/error.h"
#include "utils/tls_stream.h"

namespace brevant::outbound {

struct SmtpRefusal {
  int code = 0;
  std::string message;
  friend bool operator==(const SmtpRefusal&, const SmtpRefusal&) = default;
};

// Any SMTP failure: no connection, TLS, authentication, a refused sender, all
// recipients refused, refused data. `code` is the server's reply code when the
// failure is one of its replies (552 marks a definite size refusal), else 0.
class SmtpError : public ConnectionError {
 public:
  SmtpError(std::string message, int code = 0) : ConnectionError(std::move(message)), code_(code) {}
  const char* type_name() const noexcept override { return "SmtpError"; }
  int code() const noexcept { return code_; }
  // The server refused every recipient, so no message data was sent: the
  // message was definitely not delivered. `refusals` holds each one's reply.
  bool all_recipients_refused() const noexcept { return all_refused_; }
  const std::vector<std::pair<std::string, SmtpRefusal>>& refusals() const noexcept { return refusals_; }
  // The failure came before any byte of the message was sent (connecting,
  // TLS, EHLO, AUTH, MAIL FROM, RCPT, the DATA command): nothing can have
  // been delivered.
  bool before_data() const noexcept { return before_data_; }
  // The server answered the end of the message with a refusal: a definite
  // answer, the message was not taken. A 4xx may be sent again later.
  bool message_refused() const noexcept { return message_refused_; }
  static SmtpError recipients_refused(std::string message, int code,
                                      std::vector<std::pair<std::string, SmtpRefusal>> refusals = {}) {
    SmtpError error(std::move(message), code);
    error.all_refused_ = true;
    error.before_data_ = true;
    error.refusals_ = std::move(refusals);
    return error;
  }
  static SmtpError failed_before_data(std::string message, int code) {
    SmtpError error(std::move(message), code);
    error.before_data_ = true;
    return error;
  }
  static SmtpError refused_message(std::string message, int code) {
    SmtpError error(std::move(message), code);
    error.message_refused_ = true;
    return error;
  }

 private:
  int code_;
  bool all_refused_ = false;
  bool before_data_ = false;
  bool message_refused_ = false;
  std::vector<std::pair<std::string, SmtpRefusal>> refusals_;
};

// The server accepted the message but refused some recipients.
class PartialSmtpDelivery {
 public:
  // `refused` in RCPT order, one entry per address.
  PartialSmtpDelivery(std::string response, std::vector<std::pair<std::string, SmtpRefusal>> refused)
      : response_(std::move(response)), refused_(std::move(refused)) {}
  const std::string& response() const noexcept { return response_; }
  const std::vector<std::pair<std::string, SmtpRefusal>>& refused() const noexcept { return refused_; }
  // {"response": ..., "refused_recipients": {addr: {"code": n, "message": ...}}},
  // non-ASCII kept; what delivery stores in send_attempts.smtp_response.
  std::string serialize() const;

 private:
  std::string response_;
  std::vector<std::pair<std::string, SmtpRefusal>> refused_;
};

// The final reply text, or a partial delivery.
using SmtpSendResult = std::variant<std::string, PartialSmtpDelivery>;

// The refused addresses of a stored response, in stored order; none for a plain
// reply text, anything that is not JSON, or JSON without the object.
std::vector<std::string> refused_recipients(const std::optional<std::string>& stored_response);

// Whether a reply code is a temporary refusal (4xx): the same recipient or
// message may be taken later.
constexpr bool is_temporary_reply(int code) { return code >= 400 && code < 500; }

// One refused recipient of a stored response, in stored order.
struct RecipientRefusal {
  std::string address;
  int code = 0;
  std::string message;
  // Refused for now (4xx), and not sent again since: the message may go to
  // this recipient alone once more.
  bool temporary = false;
};
std::vector<RecipientRefusal> recipient_refusals(const std::optional<std::string>& stored_response);

// The server's final reply to the latest transaction of the message: that
// of its last send to refused recipients (kept under "resends" as
// {"recipients": [...], "response": ...}), else the partial delivery's
// "response", else the stored text as it is.
std::optional<std::string> latest_reply(const std::optional<std::string>& stored_response);

// What a server offers for a message, read from its EHLO answer.
struct SmtpOffer {
  bool smtputf8 = false;        // UTF-8 addresses and headers (SMTPUTF8)
  bool eight_bit_mime = false;  // 8-bit message data (8BITMIME)
  bool size = false;            // SIZE: the message's size is declared on MAIL
  // The largest message it takes, when it announced a fixed limit.
  std::optional<std::uint64_t> size_limit;
};

// The refusal of a message of `size` bytes that is over the announced limit:
// SmtpError 552 "邮件大小 {size} 字节超过 SMTP 服务器声明的上限 {limit} 字节",
// raised before MAIL, so nothing is uploaded. None when it fits.
std::optional<SmtpError> size_refusal(const SmtpOffer& offer, std::size_t size);

// One conversation, opened (connected, secured, authenticated) before the
// message is built: what the server offers decides how the message is written.
class SmtpSession {
 public:
  virtual ~SmtpSession() = default;
  virtual const SmtpOffer& offer() const = 0;
  // Hands over one message: MAIL FROM (declaring SIZE=, BODY=8BITMIME and
  // SMTPUTF8 where offered and needed), RCPT TO for each recipient, DATA, then
  // QUIT. Once per session. Errors as SmtpTransport::send; a message that
  // needs SMTPUTF8, or is over the size limit, is refused before MAIL.
  virtual SmtpSendResult send(const Bytes& raw, const std::string& sender,
                              const std::vector<std::string>& recipients) = 0;
  // Ends the conversation without a message (QUIT). Never throws.
  virtual void quit() noexcept = 0;
};

class SmtpTransport {
 public:
  virtual ~SmtpTransport() = default;
  // Blocks; run it on a worker thread. A stop request cuts the conversation
  // short and throws CancelledError (whether the server took the message is
  // then unknown).
  virtual SmtpSendResult send(const Bytes& raw, const std::string& sender, const std::vector<std::string>& recipients,
                              std::stop_token stop = {}) = 0;
  // Opens a conversation; `stop` cuts it short for the session's whole life.
  // Failures are SmtpError with before_data(). The transport must outlive the
  // session. The default serves a transport that only hands over whole
  // messages: it offers every extension, announces no limit, and its send()
  // is this transport's send().
  virtual std::unique_ptr<SmtpSession> open(std::stop_token stop = {});
};

// Configuration of one account's transport; build it with designated names.
struct AccountSmtpOptions {
  std::string username;
  std::string password;
  std::string hostname;
  int port = 0;
  // "auto" (TLS on 465, else STARTTLS), "tls", "starttls" or "plain";
  // case-sensitive.
  std::string security = "auto";
  // Extra trust anchors (PEM) besides the system store; tests use it.
  std::string ca_file;
  net::StreamTimeouts timeouts{};
  // Each reply must arrive whole within `reply_budget`: a server trickling a
  // byte now and then is cut there, not only a silent one. Sending the message
  // data, and the reply to it, may each take that plus the data's size at
  // `min_transfer_rate` bytes per second.
  std::chrono::milliseconds reply_budget{30'000};
  std::size_t min_transfer_rate = 32u << 10;
};

// The transport of one registered account: one connection per send, nothing
// kept between calls.
class AccountSmtpTransport final : public SmtpTransport {
 public:
  // ValueError "不支持的 SMTP 安全模式: <mode>" for a mode no connection can
  // use: refused as the transport is made, before any send is attempted.
  explicit AccountSmtpTransport(AccountSmtpOptions options);
  SmtpSendResult send(const Bytes& raw, const std::string& sender, const std::vector<std::string>& recipients,
                      std::stop_token stop = {}) override;
  // ValueError "不支持的 SMTP 安全模式: {security}" before any connection.
  std::unique_ptr<SmtpSession> open(std::stop_token stop = {}) override;
  const AccountSmtpOptions& options() const noexcept { return options_; }

 private:
  AccountSmtpOptions options_;
};

// The data phase of `raw`: every line starting with "." gets one more, and
// the terminating "." line follows (after a CR LF when `raw` lacks a final one).
std::string smtp_dot_stuff(std::string_view raw);

}  // namespace brevant::outbound
