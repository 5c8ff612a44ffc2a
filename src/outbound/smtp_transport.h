#pragma once
// Handing finished message bytes to an SMTP server. Our own client over
// net::TlsStream, because delivery needs every recipient's own reply code.
//
//   AccountSmtpTransport smtp({.username = "me@example.org", .password = pw,
//                              .hostname = "smtp.example.org", .port = 587});
//   auto result = smtp.send(raw, "me@example.org", {"a@x.test", "b@y.test"});
//   // std::string: the final reply text; PartialSmtpDelivery: some refused
#include <chrono>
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

// Any SMTP failure: no connection, TLS, authentication, a refused sender, all
// recipients refused, refused data. `code` is the server's reply code when the
// failure is one of its replies (552 marks a definite size refusal), else 0.
class SmtpError : public ConnectionError {
 public:
  SmtpError(std::string message, int code = 0) : ConnectionError(std::move(message)), code_(code) {}
  const char* type_name() const noexcept override { return "SmtpError"; }
  int code() const noexcept { return code_; }
  // The server refused every recipient, so no message data was sent: the
  // message was definitely not delivered.
  bool all_recipients_refused() const noexcept { return all_refused_; }
  // The failure came before the DATA command was sent (connecting, TLS,
  // EHLO, AUTH, MAIL FROM, RCPT): nothing can have been delivered.
  bool before_data() const noexcept { return before_data_; }
  static SmtpError recipients_refused(std::string message, int code) {
    SmtpError error(std::move(message), code);
    error.all_refused_ = true;
    error.before_data_ = true;
    return error;
  }
  static SmtpError failed_before_data(std::string message, int code) {
    SmtpError error(std::move(message), code);
    error.before_data_ = true;
    return error;
  }

 private:
  int code_;
  bool all_refused_ = false;
  bool before_data_ = false;
};

struct SmtpRefusal {
  int code = 0;
  std::string message;
  friend bool operator==(const SmtpRefusal&, const SmtpRefusal&) = default;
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

class SmtpTransport {
 public:
  virtual ~SmtpTransport() = default;
  // Blocks; run it on a worker thread. A stop request cuts the conversation
  // short and throws CancelledError (whether the server took the message is
  // then unknown).
  virtual SmtpSendResult send(const Bytes& raw, const std::string& sender, const std::vector<std::string>& recipients,
                              std::stop_token stop = {}) = 0;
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
  const AccountSmtpOptions& options() const noexcept { return options_; }

 private:
  AccountSmtpOptions options_;
};

// The data phase of `raw`: every line starting with "." gets one more, and
// the terminating "." line follows (after a CR LF when `raw` lacks a final one).
std::string smtp_dot_stuff(std::string_view raw);

}  // namespace brevant::outbound
