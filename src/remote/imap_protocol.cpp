/*
 * Speaks the IMAP wire format: turns the bytes a server sends into Response values, and builds
 * commands and runs them one at a time over a TLS stream. Session::run writes a Command, then
 * calls read_response through Session::read until the line with its own tag arrives, sorting the
 * untagged responses on the way. Size limits apply while bytes are still arriving, because lengths
 * and counts are claimed by the server. StreamSource moves the stream's deadline along with the
 * bytes transferred. A session expects read_greeting first, then optionally starttls, then login,
 * and each response read refreshes the known capabilities.
 */
#include "remote/imap_protocol.h"

#include <algorithm>
#include <charconv>

#include "utils/unicode.h"

namespace brevant::remote::imap {
namespace {

// value() calls itself for each open parenthesis, so this bounds the stack a server can make it
// use. The outermost value has depth 0; depth 65 is refused.
constexpr int kMaxNesting = 64;

// Quotes server data in an error message: at most 120 bytes, with control characters blanked so
// that the message stays on one line.
std::string preview(std::string_view line) {
  std::string cut(line.substr(0, 120));
  for (char& c : cut)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return cut;
}

[[noreturn]] void malformed(std::string_view line) {
  throw ImapProtocolError("无法解析 IMAP 响应: " + preview(line));
}

// A line of any response but SEARCH; too long is a protocol error.
std::string read_line_checked(ByteSource& source, std::string_view head = {}) {
  try {
    // When `head` is given, those bytes have already left the source, so this reads only the
    // remainder of the line.
    std::string rest = source.read_line(ReadLimits::kLine);
    if (head.empty()) return rest;
    std::string line(head);
    line += rest;
    // read_line limited only the remainder, so the joined length is checked again. The throw lands
    // in the handler below and becomes the same protocol error.
    if (line.size() > ReadLimits::kLine) throw net::LineTooLongError("");
    return line;
  } catch (const net::LineTooLongError&) {
    throw ImapProtocolError("IMAP 响应行过长（超过 " + std::to_string(ReadLimits::kLine) + " 字节）");
  }
}

// Has its own exception type because the code here does not know the command; Session::run catches
// it and throws an error that names the verb.
[[noreturn]] void over_cap() { throw UntaggedCapError("IMAP 未标记响应超过上限"); }

// Recursive-descent reader over one response. `line_` holds only the current line: a literal ends
// it, and the line after the literal takes its place, so a position or view into `line_` does not
// survive a call to value(). The source and the limits are held by reference and must outlive the
// parser.
class Parser {
 public:
  Parser(ByteSource& source, std::string first, const ReadLimits& limits)
      : source_(source), line_(std::move(first)), limits_(limits), line_bytes_(line_.size() + 2) {
    // The 2 added to the line size stands for the CRLF that the source strips. Charging here can
    // already throw when earlier responses have used up the command's budget.
    charge(sizeof(Response) + line_bytes_);
  }

  std::size_t wire_bytes() const { return line_bytes_ + literal_bytes_; }
  std::size_t literal_bytes() const { return literal_bytes_; }
  std::size_t structure_cost() const { return cost_; }

  // Appends a value, charging what the list's storage grew by.
  void push(std::vector<Value>& list, Value&& v) {
    // Charges by capacity, not by element: growing from 4 to 8 slots charges four Values, and a
    // push into spare room costs nothing. Text taken from lines was charged with the line, while
    // literal text is counted in literal_bytes_.
    const std::size_t before = list.capacity();
    list.push_back(std::move(v));
    charge((list.capacity() - before) * sizeof(Value));
  }

  bool at_end() const { return p_ >= line_.size(); }
  // Gives NUL at the end, which a NUL byte in the line would give too; loops therefore test
  // at_end() instead of this value.
  char peek() const { return at_end() ? '\0' : line_[p_]; }
  void skip_spaces() {
    while (!at_end() && line_[p_] == ' ') ++p_;
  }
  std::string rest() {
    std::string r = line_.substr(std::min(p_, line_.size()));
    p_ = line_.size();
    return r;
  }

  // Reads up to a space, parenthesis, quote, brace or control character. A bracketed section is
  // swallowed whole and scanning goes on after it, so "BODY[]<0>" is one atom. An empty atom is an
  // error, which guarantees that callers looping over values make progress.
  std::string atom() {
    std::size_t start = p_;
    while (!at_end()) {
      char c = line_[p_];
      if (c == '[') {
        // Sections such as BODY[HEADER.FIELDS (FROM)] belong to the atom.
        int depth = 0;
        while (!at_end()) {
          if (line_[p_] == '[') ++depth;
          if (line_[p_] == ']' && --depth == 0) break;
          ++p_;
        }
        if (at_end()) malformed(line_);
        ++p_;
        continue;
      }
      if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{' ||
          static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        break;
      ++p_;
    }
    if (p_ == start) malformed(line_);
    return line_.substr(start, p_ - start);
  }

  Value value(int depth = 0) {
    if (depth > kMaxNesting) malformed(line_);
    skip_spaces();
    if (at_end()) malformed(line_);
    Value v;
    char c = peek();
    if (c == '(') {
      ++p_;
      v.kind = Value::Kind::list;
      for (;;) {
        skip_spaces();
        if (at_end()) malformed(line_);
        if (peek() == ')') {
          ++p_;
          break;
        }
        // The nested value may contain a literal and so replace `line_`; the loop then simply
        // carries on looking for the closing parenthesis on the new line.
        push(v.items, value(depth + 1));
      }
    } else if (c == '"') {
      ++p_;
      v.kind = Value::Kind::string;
      for (;;) {
        if (at_end()) malformed(line_);
        char d = line_[p_++];
        if (d == '"') break;
        if (d == '\\') {
          if (at_end()) malformed(line_);
          // A backslash makes the next character literal text, whatever it is, so an escaped quote
          // does not end the string.
          d = line_[p_++];
        }
        v.text.push_back(d);
      }
    } else if (c == '{') {
      auto close = line_.find('}', p_);
      // A literal's announcement must be the last thing on its line, since the announced bytes
      // follow straight after the CRLF.
      if (close == std::string::npos || close + 1 != line_.size()) malformed(line_);
      std::string_view digits(line_.data() + p_ + 1, close - p_ - 1);
      if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
      auto n = parse_number(digits);
      if (!n) malformed(line_);
      // The claim comes from the server: refused before any byte is held.
      if (static_cast<std::uint64_t>(*n) > limits_.max_literal - std::min(literal_bytes_, limits_.max_literal))
        throw ImapProtocolError("IMAP 响应中的字面量过大（" + std::to_string(*n) + " 字节，上限 " +
                                std::to_string(limits_.max_literal) + "）");
      v.kind = Value::Kind::string;
      v.literal = true;
      v.text = source_.read_exact(static_cast<std::size_t>(*n));
      // Feeds the size check above, so the literals of one response share max_literal: with a
      // limit of 100 and 30 bytes read, a claim of 70 passes and 71 is refused.
      literal_bytes_ += v.text.size();
      // The response goes on after the literal's bytes, without a new tag. This line may be empty,
      // or hold further values or closing parentheses.
      line_ = read_line_checked(source_);
      line_bytes_ += line_.size() + 2;
      charge(line_.size() + 2);
      p_ = 0;
    } else {
      v.text = atom();
      // Only the bare word is nil; a quoted "NIL" took the string branch and stays a string.
      if (unicode::ascii_iequals(v.text, "NIL")) {
        v.kind = Value::Kind::nil;
        v.text.clear();
      }
    }
    return v;
  }

  const std::string& line() const { return line_; }

 private:
  // Throws as soon as the running total passes the limit, so one response cannot build an
  // oversized structure before being noticed.
  void charge(std::size_t bytes) {
    cost_ += bytes;
    if (cost_ > limits_.max_structure) over_cap();
  }

  ByteSource& source_;
  std::string line_;
  const ReadLimits& limits_;
  std::size_t line_bytes_ = 0;
  std::size_t literal_bytes_ = 0;
  std::size_t cost_ = 0;
  std::size_t p_ = 0;
};

// "* SEARCH 2 3 5" read as it streams: the all-digit tokens become numbers
// without the line being held (a large mailbox answers millions of UIDs).
class SearchReader {
 public:
  SearchReader(Response& r, const ReadLimits& limits, const SearchSink& sink) : r_(r), limits_(limits), sink_(sink) {}

  // Token state lives in the members, so a number cut between two parts is still whole: "12"
  // followed by "34 " gives 1234.
  void feed(std::string_view part) {
    for (char c : part) {
      if (c == ' ' || c == '\r') {
        end_token();
      } else if (c >= '0' && c <= '9' && digits_ < 18 && !bad_) {
        // At most 18 digits are accepted, which cannot overflow 64 bits; a 19th marks the token
        // bad.
        value_ = value_ * 10 + (c - '0');
        ++digits_;
      } else {
        bad_ = true;
      }
    }
  }

  // Drops a token holding anything but digits: in "7 (MODSEQ 917)" only 7 is kept. Repeated spaces
  // end empty tokens, which do nothing.
  void end_token() {
    if (digits_ > 0 && !bad_) {
      if (sink_) {
        sink_(value_);
      } else {
        // Charged by capacity growth, as in Parser::push. Numbers handed to the sink are not
        // stored and cost nothing here; the line's length limit still covers them.
        const std::size_t before = r_.numbers.capacity();
        r_.numbers.push_back(value_);
        r_.structure_cost += (r_.numbers.capacity() - before) * sizeof(std::int64_t);
        if (r_.structure_cost > limits_.max_structure) over_cap();
      }
    }
    value_ = 0;
    digits_ = 0;
    bad_ = false;
  }

 private:
  Response& r_;
  const ReadLimits& limits_;
  const SearchSink& sink_;
  std::int64_t value_ = 0;
  int digits_ = 0;
  bool bad_ = false;
};

// Expects the first nine bytes, so that "* SEARCH" is told apart from a longer word by the space
// after it, or by the line ending there.
bool is_search_head(std::string_view head, bool ended) {
  if (head.size() < 8 || !unicode::ascii_iequals(head.substr(0, 8), "* SEARCH")) return false;
  return head.size() == 8 ? ended : head[8] == ' ';
}

// Up to `max_bytes` of the current line, one byte at a time through `next`; a
// CR is only dropped with the LF after it.
template <class Next>
std::string line_part(std::size_t max_bytes, bool& ended, Next&& next) {
  // A line of exactly `max_bytes` returns with `ended` false, and the next call then returns an
  // empty part with `ended` true.
  std::string out;
  ended = false;
  while (out.size() < max_bytes) {
    char c = next();
    if (c == '\n') {
      ended = true;
      break;
    }
    if (c == '\r') {
      char d = next();
      if (d == '\n') {
        ended = true;
        break;
      }
      // A lone CR is kept together with the byte after it, so a part can be one byte longer than
      // `max_bytes`.
      out += c;
      c = d;
    }
    out += c;
  }
  return out;
}

bool is_status_word(const std::string& up) {
  return up == "OK" || up == "NO" || up == "BAD" || up == "BYE" || up == "PREAUTH";
}

}  // namespace

std::string ByteSource::read_line_part(std::size_t max_bytes, bool& ended) {
  return line_part(max_bytes, ended, [this] { return read_exact(1)[0]; });
}

// Restarts the clock and the byte count, so each command gets the full base time however long the
// connection has been open.
void StreamSource::begin_command() {
  started_ = std::chrono::steady_clock::now();
  moved_ = 0;
  allow(0);
}

// Sets the deadline to the command's start plus the base plus the time for the bytes moved and
// about to move. With a base of 60 s and 32 KiB per second, 256 KiB moved and 256 KiB ahead give
// 76 s. Without a pace the stream's deadline is left alone, which logout() relies on.
void StreamSource::allow(std::size_t ahead) {
  if (!pace_) return;
  // Capped far beyond any real transfer, and far from overflowing the clock.
  const double bytes = static_cast<double>(moved_) + static_cast<double>(ahead);
  const double seconds = std::min(1e9, bytes / static_cast<double>(std::max<std::size_t>(1, pace_->min_rate)));
  stream_.set_deadline(started_ + pace_->base +
                       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)));
}

std::string StreamSource::read_line(std::size_t max_bytes) {
  // A line's length is unknown beforehand, so only bytes already moved earn time.
  allow(0);
  std::string line = stream_.read_line(max_bytes);
  moved_ += line.size() + 2;
  return line;
}

std::string StreamSource::read_exact(std::size_t n) {
  // A literal is read in pieces, each allowed the time its own bytes take: a
  // server claiming a large literal gains nothing by trickling it.
  constexpr std::size_t kPiece = 256u << 10;
  if (n <= kPiece) {
    allow(n);
    std::string out = stream_.read_exact(n);
    moved_ += n;
    return out;
  }
  std::string out;
  // For 600 KiB the pieces are 256, 256 and 88 KiB, and the deadline is extended before each.
  while (out.size() < n) {
    const std::size_t piece = std::min(kPiece, n - out.size());
    allow(piece);
    std::string part = stream_.read_exact(piece);
    moved_ += part.size();
    // Grown with the bytes received, never ahead of them by more than double.
    if (out.capacity() < out.size() + part.size()) out.reserve(std::min(n, std::max(out.size() * 2, out.size() + part.size())));
    out += part;
  }
  return out;
}

std::string StreamSource::read_line_part(std::size_t max_bytes, bool& ended) {
  constexpr std::size_t kStep = 64u << 10;
  std::size_t until = 0;
  return line_part(max_bytes, ended, [&] {
    // Renews the allowance once per 64 KiB, not for every byte, since bytes are fetched singly
    // here.
    if (until == 0) {
      allow(kStep);
      until = kStep;
    }
    --until;
    char c = stream_.read_exact(1)[0];
    ++moved_;
    return c;
  });
}

bool Value::is_atom(std::string_view upper) const {
  return kind == Kind::atom && unicode::ascii_iequals(text, upper);
}

bool Value::is_number() const { return kind == Kind::atom && parse_number(text).has_value(); }

std::optional<std::string> Value::as_string() const {
  if (kind == Kind::atom || kind == Kind::string) return text;
  return std::nullopt;
}

// Skips leading numbers, so "* 12 FETCH (...)" yields "FETCH". Empty when there is no such atom,
// as for status responses, whose word is kept in `status`.
std::string Response::keyword() const {
  for (const auto& v : data)
    if (v.kind == Value::Kind::atom && !v.is_number()) return unicode::ascii_upper(v.text);
  return {};
}

// Accepts digits only, without a sign. The limit of 18 characters rules out overflow, which is why
// the result of from_chars is not checked.
std::optional<std::int64_t> parse_number(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// Expands "4:6,9" to 4, 5, 6, 9. Order and duplicates are kept as sent, and "6:4" reads like
// "4:6". One unreadable part rejects the whole set.
std::optional<std::vector<std::int64_t>> parse_uid_set(std::string_view text, std::size_t cap) {
  std::vector<std::int64_t> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    auto colon = part.find(':');
    auto a = parse_number(part.substr(0, colon));
    auto b = colon == std::string_view::npos ? a : parse_number(part.substr(colon + 1));
    if (!a || !b) return std::nullopt;
    auto lo = std::min(*a, *b), hi = std::max(*a, *b);
    // Tested before expanding, so a huge range costs nothing. The range adds hi - lo + 1 entries:
    // with a cap of 5 and two held, 4:6 fits and 4:7 is refused.
    if (static_cast<std::size_t>(hi - lo) + out.size() >= cap) return std::nullopt;
    for (auto v = lo; v <= hi; ++v) out.push_back(v);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Response read_response(ByteSource& source, const ReadLimits& limits, const SearchSink& search) {
  // The first bytes tell a SEARCH answer, which is read as it streams.
  bool ended = false;
  std::string head = source.read_line_part(9, ended);
  Response r;
  if (is_search_head(head, ended)) {
    r.kind = Response::Kind::untagged;
    Value kw;
    kw.text = head.substr(2, 6);
    r.data.push_back(std::move(kw));
    r.structure_cost = sizeof(Response) + sizeof(Value);
    SearchReader reader(r, limits, search);
    std::size_t total = head.size();
    reader.feed(std::string_view(head).substr(8));
    while (!ended) {
      std::string part = source.read_line_part(64u << 10, ended);
      total += part.size();
      if (total > ReadLimits::kSearchLine)
        throw ImapProtocolError("IMAP SEARCH 响应过长（超过 " + std::to_string(ReadLimits::kSearchLine) + " 字节）");
      reader.feed(part);
    }
    // The line end was stripped, so no separator follows the last number; without this call it
    // would be lost.
    reader.end_token();
    r.wire_bytes = total + 2;
    return r;
  }
  std::string line = ended ? std::move(head) : read_line_checked(source, head);
  r.wire_bytes = line.size() + 2;
  if (!line.empty() && line[0] == '+') {
    r.kind = Response::Kind::continuation;
    r.text = line.substr(line.size() > 1 && line[1] == ' ' ? 2 : 1);
    return r;
  }
  Parser p(source, std::move(line), limits);
  // Set now because status responses return before the final update below.
  r.structure_cost = p.structure_cost();
  std::string tag = p.atom();
  r.kind = tag == "*" ? Response::Kind::untagged : Response::Kind::tagged;
  if (r.kind == Response::Kind::tagged) r.tag = tag;
  p.skip_spaces();
  if (p.at_end()) malformed(p.line());
  if (p.peek() == '(' || p.peek() == '"' || p.peek() == '{') malformed(p.line());
  std::string word = p.atom();
  std::string up = unicode::ascii_upper(word);
  if (is_status_word(up)) {
    r.status = up;
    p.skip_spaces();
    if (p.peek() == '[') {
      // Status text is free prose and is taken raw: a stray quote or parenthesis in it must not
      // fail the parse. "[UIDNEXT 42] Predicted" gives the code "UIDNEXT 42" and the text
      // "Predicted".
      std::string rest = p.rest();
      auto close = rest.find(']');
      if (close == std::string::npos) malformed(rest);
      r.code = rest.substr(1, close - 1);
      std::string_view text(rest);
      text.remove_prefix(close + 1);
      while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
      r.text = std::string(text);
    } else {
      r.text = p.rest();
    }
    // BYE and PREAUTH exist only as untagged responses; a tagged line must be a command's
    // completion.
    if (r.kind == Response::Kind::tagged && up != "OK" && up != "NO" && up != "BAD") malformed(r.text);
    return r;
  }
  if (r.kind == Response::Kind::tagged) malformed(p.line());
  Value first;
  first.text = std::move(word);
  p.push(r.data, std::move(first));
  for (;;) {
    p.skip_spaces();
    // A literal swaps in the line after it, so this is the end of the whole response, not just of
    // its first line.
    if (p.at_end()) break;
    p.push(r.data, p.value());
  }
  r.wire_bytes = p.wire_bytes();
  r.literal_bytes = p.literal_bytes();
  r.structure_cost = p.structure_cost();
  return r;
}

// Keeps one more text than literals: texts_[i] is sent before literals_[i], and the last text ends
// the command. Session::run depends on this.
Command::Command(std::string verb) : verb_(std::move(verb)) { texts_.front() = verb_; }

// Appended as is, without quoting or checks, so the caller must pass text that is valid on the
// wire.
Command& Command::atom(std::string_view text) {
  texts_.back() += ' ';
  texts_.back() += text;
  return *this;
}

// Quotes the text, escaping quotes and backslashes. NUL, CR, LF and bytes from 0x80 up cannot go
// into a quoted string here, so such text is sent as a literal. Empty text becomes a pair of
// quotes.
Command& Command::astring(std::string_view text) {
  bool quotable = true;
  for (unsigned char c : text)
    if (c == 0 || c == '\r' || c == '\n' || c >= 0x80) quotable = false;
  if (!quotable) return literal(text);
  std::string q = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  q += '"';
  return atom(q);
}

Command& Command::literal(std::string_view bytes) {
  texts_.back() += ' ';
  literals_.emplace_back(bytes);
  // Opens an empty text, so that whatever is appended next goes after the literal's bytes.
  texts_.emplace_back();
  return *this;
}

Command& Command::utf8_literal(std::string_view bytes) {
  // The "~" goes before the literal's "{n}".
  texts_.back() += " UTF8 (~";
  literals_.emplace_back(bytes);
  texts_.emplace_back(")");
  return *this;
}

std::string failure_text(const std::string& verb, const CommandResult& result) {
  std::string text = "IMAP " + verb + " 失败: " + result.status;
  if (!result.code.empty()) text += " [" + result.code + "]";
  if (!result.text.empty()) text += " " + result.text;
  return text;
}

// `source_` is bound to the stream through the member, as the parameter has been moved from;
// `stream_` must therefore be declared before `source_`.
Session::Session(std::unique_ptr<net::TlsStream> stream) : stream_(std::move(stream)), source_(*stream_) {}

Session::~Session() = default;

// Tags count up for the life of the session. Four digits is a minimum width: A9999 is followed by
// A10000.
std::string Session::next_tag() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "A%04llu", static_cast<unsigned long long>(++counter_));
  return buf;
}

// The single way in for responses, so capabilities are noticed whichever command they arrive with.
// The caller sets `read_limits_` first.
Response Session::read(const SearchSink& search) {
  Response r = read_response(source_, read_limits_, search);
  note_capabilities(r);
  return r;
}

// Takes both forms, a status code "[CAPABILITY ...]" and an untagged CAPABILITY response. Either
// replaces the whole set, so a capability no longer announced disappears.
void Session::note_capabilities(const Response& r) {
  auto set_from = [&](const std::vector<std::string>& words) {
    capabilities_.clear();
    for (const auto& w : words) capabilities_.insert(unicode::ascii_upper(w));
  };
  if (r.is_status() && r.code.size() > 11 && unicode::ascii_iequals(r.code.substr(0, 11), "CAPABILITY ")) {
    std::vector<std::string> words;
    std::string_view rest(r.code);
    rest.remove_prefix(11);
    while (!rest.empty()) {
      auto sp = rest.find(' ');
      // A position of 0 means a doubled space, which would otherwise add an empty word.
      if (sp != 0) words.emplace_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    set_from(words);
  } else if (!r.is_status() && r.kind == Response::Kind::untagged && !r.data.empty() &&
             r.data.front().is_atom("CAPABILITY")) {
    std::vector<std::string> words;
    for (std::size_t i = 1; i < r.data.size(); ++i)
      if (auto s = r.data[i].as_string()) words.push_back(*s);
    set_from(words);
  }
}

// The stored names are upper case and compared exactly, so the argument must be upper case too.
bool Session::has_capability(std::string_view upper) const { return capabilities_.count(std::string(upper)) > 0; }

void Session::read_greeting() {
  // The greeting is read outside run(), which otherwise sets these limits for every response.
  read_limits_ = limits_;
  Response r = read();
  if (r.kind == Response::Kind::untagged && r.status == "BYE")
    throw ImapAbortError("IMAP 服务器拒绝连接: " + r.text);
  if (r.kind != Response::Kind::untagged || (r.status != "OK" && r.status != "PREAUTH"))
    throw ImapProtocolError("IMAP 服务器问候无效");
  if (capabilities_.empty()) refresh_capabilities();
}

void Session::refresh_capabilities() { run_ok(Command("CAPABILITY")); }

void Session::starttls(const net::TlsOptions& options) {
  if (!has_capability("STARTTLS")) throw ImapError("IMAP 服务器不支持 STARTTLS");
  // The server's OK has to be read before the handshake starts on the same stream.
  run_ok(Command("STARTTLS"));
  stream_->start_tls(options);
  // Capabilities seen before TLS cannot be trusted.
  capabilities_.clear();
  refresh_capabilities();
}

void Session::login(const std::string& user, const std::string& password) {
  if (has_capability("LOGINDISABLED")) throw ImapError("IMAP 服务器在此连接上禁止 LOGIN");
  Command cmd("LOGIN");
  cmd.astring(user).astring(password);
  std::set<std::string> before = capabilities_;
  // Emptied so that the check after login can tell whether the answer brought a new list. A
  // refused login puts the old set back.
  capabilities_.clear();
  CommandResult result = run(cmd);
  if (result.status != "OK") {
    capabilities_ = before;
    throw ImapError(failure_text("LOGIN", result));
  }
  // Servers announce more after login; ask when the answer carried none.
  if (capabilities_.empty()) refresh_capabilities();
}

// Sends one command and reads until its tagged completion. NO and BAD are returned in the result
// for the caller to judge; broken protocol, an unexpected BYE and exceeded limits throw.
CommandResult Session::run(const Command& command, const RunOptions& options) {
  std::string tag = next_tag();
  ++sent_[command.verb()];
  CommandResult result;
  source_.begin_command();
  // Every response's structure and every collected response's literals share
  // the cap; literals of taken responses count against their own budget.
  std::size_t used = 0;
  std::size_t taken_literals = 0;
  const auto over = [&]() -> ImapProtocolError {
    return ImapProtocolError("IMAP " + command.verb() + " 的未标记响应超过上限");
  };
  auto next = [&]() {
    read_limits_ = limits_;
    // Each response may use only what earlier ones left of the cap; the min keeps the unsigned
    // subtraction from wrapping.
    read_limits_.max_structure = ReadLimits::kUntagged - std::min(used, ReadLimits::kUntagged);
    try {
      return read(options.search);
    } catch (const UntaggedCapError&) {
      throw over();
    }
  };
  auto handle_untagged = [&](Response&& r) {
    if (r.status == "BYE" && !options.expect_bye) throw ImapAbortError("IMAP 服务器断开连接: " + r.text);
    used += r.structure_cost;
    // A response the callback takes is not collected, so its literals count against `taken_budget`
    // instead. Its structure still counts against the shared cap.
    if (options.take && options.take(r)) {
      taken_literals += r.literal_bytes;
      if (taken_literals > options.taken_budget) throw over();
    } else {
      used += r.literal_bytes;
      result.untagged.push_back(std::move(r));
    }
    if (used > ReadLimits::kUntagged) throw over();
  };
  auto finish = [&](Response&& r) {
    result.status = r.status;
    result.code = std::move(r.code);
    result.text = std::move(r.text);
  };
  auto write = [&](std::string_view bytes) {
    source_.before_write(bytes.size());
    stream_->write(bytes);
  };
  for (std::size_t i = 0; i < command.literals_.size(); ++i) {
    // Only the first piece carries the tag; the later ones continue the same command. A literal's
    // size is announced, and its bytes wait for the server's continuation.
    std::string head = (i == 0 ? tag + " " : std::string()) + command.texts_[i] + "{" +
                       std::to_string(command.literals_[i].size()) + "}\r\n";
    write(head);
    for (;;) {
      Response r = next();
      if (r.kind == Response::Kind::continuation) break;
      if (r.kind == Response::Kind::tagged) {
        if (r.tag != tag) throw ImapProtocolError("IMAP 响应标签不符: " + r.tag);
        finish(std::move(r));
        // The literal's bytes were not sent, so the stream is still at a command boundary and the
        // next command can follow.
        return result;  // the server refused the literal
      }
      handle_untagged(std::move(r));
    }
    write(command.literals_[i]);
  }
  std::string tail = (command.literals_.empty() ? tag + " " : std::string()) + command.texts_.back() + "\r\n";
  write(tail);
  for (;;) {
    Response r = next();
    // Everything has been sent by now, so there is nothing left to answer a request for more input
    // with.
    if (r.kind == Response::Kind::continuation)
      throw ImapProtocolError("IMAP 服务器意外要求继续输入（" + command.verb() + "）");
    if (r.kind == Response::Kind::tagged) {
      if (r.tag != tag) throw ImapProtocolError("IMAP 响应标签不符: " + r.tag);
      finish(std::move(r));
      return result;
    }
    handle_untagged(std::move(r));
  }
}

// For commands where anything but OK is a failure; the error carries the server's code and text.
CommandResult Session::run_ok(const Command& command, const RunOptions& options) {
  CommandResult result = run(command, options);
  if (result.status != "OK") throw ImapError(failure_text(command.verb(), result));
  return result;
}

void Session::logout() noexcept {
  try {
    // Nothing depends on the answer: a trickling server must not hold the
    // account while it says goodbye.
    source_.set_pace(std::nullopt);
    // Works only after the pace is cleared: otherwise begin_command() inside run() would replace
    // this deadline with its own.
    stream_->set_deadline(std::chrono::steady_clock::now() + logout_budget_);
    // The server says BYE before the tagged OK; without the option run() would treat that as a
    // lost connection.
    run(Command("LOGOUT"), {.expect_bye = true});
  } catch (...) {
  }
  // Outside the try block, so the stream is closed even when LOGOUT failed or timed out.
  stream_->close();
}

}  // namespace brevant::remote::imap
