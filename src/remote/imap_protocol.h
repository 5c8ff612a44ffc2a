#pragma once
// The IMAP wire protocol, as this adapter needs it: a response reader with
// binary-safe literals and bounded lines and literals, a command builder that
// sends literals, and a session that runs one tagged command at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
  // What its parsed structure costs in memory, literals excluded, and the
  // bytes of its literals.
  std::size_t structure_cost = 0;
  std::size_t literal_bytes = 0;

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
  // Up to `max_bytes` more of the current line, for lines too long to hold
  // whole; `ended` tells whether its CR LF was reached (and consumed, not
  // returned).
  virtual std::string read_line_part(std::size_t max_bytes, bool& ended);
};

// How long one command may take in all: `base`, plus the time the bytes it
// moves take at `min_rate` bytes per second. A server that trickles a byte
// now and then is cut there, not only one that falls silent.
struct CommandPace {
  std::chrono::milliseconds base{60'000};
  std::size_t min_rate = 32u << 10;
};

// Reads from the stream, moving its deadline as the command's bytes arrive:
// each read may take what the pace allows for the bytes moved so far plus the
// ones it asks for. Without a pace (while connecting) the deadline is left to
// the caller.
class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(net::TlsStream& stream) : stream_(stream) {}
  std::string read_line(std::size_t max_bytes) override;
  std::string read_exact(std::size_t n) override;
  std::string read_line_part(std::size_t max_bytes, bool& ended) override;

  void set_pace(std::optional<CommandPace> pace) { pace_ = pace; }
  // A new command starts now: its time begins, nothing moved yet.
  void begin_command();
  // `n` bytes are about to be written.
  void before_write(std::size_t n) { allow(n); }

 private:
  void allow(std::size_t ahead);

  net::TlsStream& stream_;
  std::optional<CommandPace> pace_;
  std::chrono::steady_clock::time_point started_{};
  std::size_t moved_ = 0;
};

// What one response may take: everything the server sends is bounded before
// it is held in memory. Exceeding a bound is ImapProtocolError.
struct ReadLimits {
  static constexpr std::size_t kLine = 1u << 20;           // one line of any response
  static constexpr std::size_t kSearchLine = 256u << 20;   // one SEARCH line (read as it streams)
  static constexpr std::size_t kUntagged = 64u << 20;      // untagged data kept for one command
  // The largest literal accepted (a message's size limit plus a margin).
  std::size_t max_literal = (150u << 20) + (16u << 20);
  // What the parsed structure of one response may cost (its line, every value
  // object, every SEARCH number kept): counted as it grows, so a response made
  // of empty lists is refused long before its values outgrow the bytes read.
  std::size_t max_structure = kUntagged;
};

// Gets each number of a SEARCH answer as it is read; the response then keeps
// none of them.
using SearchSink = std::function<void(std::int64_t)>;

// Reads one complete response (its line and every literal it carries).
// Beyond `limits.max_structure`: UntaggedCapError.
Response read_response(ByteSource& source, const ReadLimits& limits = {}, const SearchSink& search = {});

// The parsed structure of one response, or the untagged data of a command,
// outgrew its cap.
BREVANT_ERROR_KIND(UntaggedCapError, ImapProtocolError);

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
  Command& literal(std::string_view bytes);       // always a literal
  // RFC 6855's APPEND data: "UTF8 (" and the bytes as a literal8 ("~{n}"), then ")".
  Command& utf8_literal(std::string_view bytes);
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

// Gets each untagged response of a command as it arrives; true when it took
// the response (it is then not collected into the result).
using UntaggedHandler = std::function<bool(Response&)>;

struct RunOptions {
  // An untagged BYE is ImapAbortError unless expected (LOGOUT).
  bool expect_bye = false;
  UntaggedHandler take;
  // Literal bytes the responses `take` accepts may hold beyond the cap.
  std::size_t taken_budget = 0;
  // Where the numbers of a SEARCH answer go as they are read.
  SearchSink search;
};

class Session {
 public:
  explicit Session(std::unique_ptr<net::TlsStream> stream);
  ~Session();

  net::TlsStream& stream() { return *stream_; }
  void set_limits(const ReadLimits& limits) { limits_ = limits; }
  // From now on every command keeps to `pace` (none while connecting, where
  // the caller's deadline holds).
  void set_pace(std::optional<CommandPace> pace) { source_.set_pace(pace); }
  // How long LOGOUT may take in all.
  void set_logout_budget(std::chrono::milliseconds budget) { logout_budget_ = budget; }
  const ReadLimits& limits() const { return limits_; }
  // Reads the greeting: OK or PREAUTH; BYE is ImapAbortError.
  void read_greeting();
  // STARTTLS, the TLS handshake, and fresh capabilities.
  void starttls(const net::TlsOptions& options);
  void login(const std::string& user, const std::string& password);
  void refresh_capabilities();
  bool has_capability(std::string_view upper) const;
  const std::set<std::string>& capabilities() const { return capabilities_; }
  // Commands sent on this connection so far by verb, LOGIN and CAPABILITY included.
  const std::map<std::string, std::uint64_t>& commands_sent() const { return sent_; }

  // Runs one command and answers its tagged result with the untagged responses
  // that came before it. The structure of every response and the collected
  // responses share ReadLimits::kUntagged; literals of taken responses count
  // against `taken_budget` instead. Beyond: UntaggedCapError "IMAP {verb}
  // 的未标记响应超过上限". The whole command keeps to the pace, if one is set.
  CommandResult run(const Command& command, const RunOptions& options = {});
  // As run(), but anything but OK is ImapError "IMAP {verb} 失败: {status} {text}".
  CommandResult run_ok(const Command& command, const RunOptions& options = {});
  // LOGOUT, ignoring every error, then closes the stream.
  void logout() noexcept;

 private:
  std::string next_tag();
  Response read(const SearchSink& search = {});
  void note_capabilities(const Response& r);

  std::unique_ptr<net::TlsStream> stream_;
  StreamSource source_;
  ReadLimits limits_;
  ReadLimits read_limits_;  // limits_ narrowed to what the running command has left
  std::uint64_t counter_ = 0;
  std::map<std::string, std::uint64_t> sent_;
  std::set<std::string> capabilities_;
  std::chrono::milliseconds logout_budget_{3000};
};

// "IMAP {verb} 失败: {status} [{code}] {text}".
std::string failure_text(const std::string& verb, const CommandResult& result);

}  // namespace brevant::remote::imap
