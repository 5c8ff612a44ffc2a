#pragma once
// The IMAP wire protocol, as this adapter needs it: a response reader with
// binary-safe literals and bounded lines and literals, a command builder that
// sends literals, and a session that runs one tagged command at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "remote/types.h"
#include "utils/tls_stream.h"

namespace brevant::remote::imap {

// The server's bytes could not be read as IMAP: the stream is out of step, so
// this is a transport error (the connection is dropped).
BREVANT_ERROR_KIND(ImapProtocolError, ConnectionError);

struct Value {
  enum class Kind { atom, string, nil, list };
  Kind kind = Kind::atom;
  std::string text;  // atom text or string contents (quoted or literal)
  bool literal = false;
  std::vector<Value> items;

  bool is_list() const { return kind == Kind::list; }
  bool is_nil() const { return kind == Kind::nil; }
  // An atom equal to `upper` ignoring ASCII case.
  bool is_atom(std::string_view upper) const;
  // An atom of ASCII digits only.
  bool is_number() const;
  // A string (atom, quoted or literal); NIL and lists give nullopt.
  std::optional<std::string> as_string() const;
};

struct Response {
  enum class Kind { tagged, untagged, continuation };
  Kind kind = Kind::untagged;
  std::string tag;
  // Status responses (OK, NO, BAD, BYE, PREAUTH): upper-case status, the
  // response code without its brackets, and the human text.
  std::string status;
  std::string code;
  std::string text;
  // Data responses: every value after "*" ("LIST" (...) "/" name; "3" "FETCH" (...)).
  // A SEARCH answer keeps only its keyword here and its numbers below.
  std::vector<Value> data;
  std::vector<std::int64_t> numbers;
  // Bytes this response took on the wire (lines and literals).
  std::size_t wire_bytes = 0;

  bool is_status() const { return !status.empty(); }
  // The data keyword (upper case): "LIST", "SEARCH", "FETCH" (after the number)...
  std::string keyword() const;
};

// Where responses are read from: a stream, or a string in tests.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Without CR LF; LineTooLongError beyond `max_bytes`.
  virtual std::string read_line(std::size_t max_bytes) = 0;
  virtual std::string read_exact(std::size_t n) = 0;
};

class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(net::TlsStream& stream) : stream_(stream) {}
  std::string read_line(std::size_t max_bytes) override { return stream_.read_line(max_bytes); }
  std::string read_exact(std::size_t n) override { return stream_.read_exact(n); }

 private:
  net::TlsStream& stream_;
};

// What one response may take: everything the server sends is bounded before
// it is held in memory. Exceeding a bound is ImapProtocolError.
struct ReadLimits {
  static constexpr std::size_t kLine = 1u << 20;           // one line of any response
  static constexpr std::size_t kSearchLine = 32u << 20;    // one SEARCH line (a large mailbox's UIDs)
  static constexpr std::size_t kUntagged = 64u << 20;      // untagged data kept for one command
  // The largest literal accepted (a message's size limit plus a margin).
  std::size_t max_literal = (150u << 20) + (16u << 20);
};

// Reads one complete response (its line and every literal it carries).
Response read_response(ByteSource& source, const ReadLimits& limits = {});

// "UID 5" style numbers; nullopt unless all digits and in range.
std::optional<std::int64_t> parse_number(std::string_view text);
// A sequence set such as "4,7:9" into its numbers (ranges expanded, at most
// `cap` numbers); nullopt when malformed or "*" is used.
std::optional<std::vector<std::int64_t>> parse_uid_set(std::string_view text, std::size_t cap = 100000);

// One command: the verb and its arguments, literals sent as the protocol asks.
class Command {
 public:
  explicit Command(std::string verb);
  Command& atom(std::string_view text);           // as is, after a space
  Command& astring(std::string_view text);        // quoted, or a literal when it cannot be quoted
  Command& mailbox(std::string_view utf8_name);   // modified UTF-7, then astring
  Command& literal(std::string_view bytes);       // always a literal
  // The verb, for error texts: arguments (a password) never appear in one.
  const std::string& verb() const { return verb_; }

 private:
  friend class Session;
  std::string verb_;
  std::vector<std::string> texts_{std::string()};  // texts_[i] precedes literals_[i]
  std::vector<std::string> literals_;
};

struct CommandResult {
  std::string status;  // OK, NO or BAD
  std::string code;
  std::string text;
  std::vector<Response> untagged;
};

class Session {
 public:
  explicit Session(std::unique_ptr<net::TlsStream> stream);
  ~Session();

  net::TlsStream& stream() { return *stream_; }
  void set_limits(const ReadLimits& limits) { limits_ = limits; }
  const ReadLimits& limits() const { return limits_; }
  // Reads the greeting: OK or PREAUTH; BYE is ImapAbortError.
  void read_greeting();
  // STARTTLS, the TLS handshake, and fresh capabilities.
  void starttls(const net::TlsOptions& options);
  void login(const std::string& user, const std::string& password);
  void refresh_capabilities();
  bool has_capability(std::string_view upper) const;
  const std::set<std::string>& capabilities() const { return capabilities_; }

  // Gets each untagged response as it arrives; true when it took the
  // response (it is then not collected into the result).
  using UntaggedHandler = std::function<bool(Response&)>;

  // Runs one command and answers its tagged result with the untagged responses
  // that came before it. An untagged BYE is ImapAbortError unless `expect_bye`.
  // Collected responses may take ReadLimits::kUntagged bytes; those `take`
  // accepts count against that plus `taken_budget`. Beyond: ImapProtocolError.
  CommandResult run(const Command& command, bool expect_bye = false, const UntaggedHandler& take = {},
                    std::size_t taken_budget = 0);
  // As run(), but anything but OK is ImapError "IMAP {verb} 失败: {status} {text}".
  CommandResult run_ok(const Command& command);
  // LOGOUT, ignoring every error, then closes the stream.
  void logout() noexcept;

 private:
  std::string next_tag();
  Response read();
  void note_capabilities(const Response& r);

  std::unique_ptr<net::TlsStream> stream_;
  StreamSource source_;
  ReadLimits limits_;
  std::uint64_t counter_ = 0;
  std::set<std::string> capabilities_;
};

// "IMAP {verb} 失败: {status} [{code}] {text}".
std::string failure_text(const std::string& verb, const CommandResult& result);

}  // namespace brevant::remote::imap
