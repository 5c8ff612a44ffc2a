#include "remote/imap_protocol.h"

#include <algorithm>
#include <charconv>

#include "remote/mailbox_names.h"
#include "utils/unicode.h"

namespace brevant::remote::imap {
namespace {

constexpr int kMaxNesting = 64;

std::string preview(std::string_view line) {
  std::string cut(line.substr(0, 120));
  for (char& c : cut)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return cut;
}

[[noreturn]] void malformed(std::string_view line) {
  throw ImapProtocolError("无法解析 IMAP 响应: " + preview(line));
}

class Parser {
 public:
  Parser(ByteSource& source, std::string first, const ReadLimits& limits)
      : source_(source), line_(std::move(first)), limits_(limits), line_bytes_(line_.size() + 2) {}

  std::size_t wire_bytes() const { return line_bytes_ + literal_bytes_; }

  bool at_end() const { return p_ >= line_.size(); }
  char peek() const { return at_end() ? '\0' : line_[p_]; }
  void skip_spaces() {
    while (!at_end() && line_[p_] == ' ') ++p_;
  }
  std::string rest() {
    std::string r = line_.substr(std::min(p_, line_.size()));
    p_ = line_.size();
    return r;
  }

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
        v.items.push_back(value(depth + 1));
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
          d = line_[p_++];
        }
        v.text.push_back(d);
      }
    } else if (c == '{') {
      auto close = line_.find('}', p_);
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
      literal_bytes_ += v.text.size();
      line_ = source_.read_line(ReadLimits::kLine);
      line_bytes_ += line_.size() + 2;
      if (line_bytes_ > ReadLimits::kSearchLine) throw ImapProtocolError("IMAP 响应过长");
      p_ = 0;
    } else {
      v.text = atom();
      if (unicode::ascii_iequals(v.text, "NIL")) {
        v.kind = Value::Kind::nil;
        v.text.clear();
      }
    }
    return v;
  }

  const std::string& line() const { return line_; }

 private:
  ByteSource& source_;
  std::string line_;
  const ReadLimits& limits_;
  std::size_t line_bytes_ = 0;
  std::size_t literal_bytes_ = 0;
  std::size_t p_ = 0;
};

// "* SEARCH 2 3 5": the all-digit tokens as numbers, read without building a
// value per token (a large mailbox answers millions).
bool read_search(std::string_view line, Response& r) {
  if (line.size() < 8 || !unicode::ascii_iequals(line.substr(0, 8), "* SEARCH")) return false;
  if (line.size() > 8 && line[8] != ' ') return false;
  Value kw;
  kw.text = std::string(line.substr(2, 6));
  r.data.push_back(std::move(kw));
  std::string_view rest = line.substr(8);
  while (!rest.empty()) {
    auto sp = rest.find(' ');
    std::string_view token = rest.substr(0, sp);
    if (auto n = parse_number(token)) r.numbers.push_back(*n);
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  return true;
}

bool is_status_word(const std::string& up) {
  return up == "OK" || up == "NO" || up == "BAD" || up == "BYE" || up == "PREAUTH";
}

}  // namespace

bool Value::is_atom(std::string_view upper) const {
  return kind == Kind::atom && unicode::ascii_iequals(text, upper);
}

bool Value::is_number() const { return kind == Kind::atom && parse_number(text).has_value(); }

std::optional<std::string> Value::as_string() const {
  if (kind == Kind::atom || kind == Kind::string) return text;
  return std::nullopt;
}

std::string Response::keyword() const {
  for (const auto& v : data)
    if (v.kind == Value::Kind::atom && !v.is_number()) return unicode::ascii_upper(v.text);
  return {};
}

std::optional<std::int64_t> parse_number(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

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
    if (static_cast<std::size_t>(hi - lo) + out.size() >= cap) return std::nullopt;
    for (auto v = lo; v <= hi; ++v) out.push_back(v);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Response read_response(ByteSource& source, const ReadLimits& limits) {
  std::string line = source.read_line(ReadLimits::kSearchLine);
  Response r;
  r.wire_bytes = line.size() + 2;
  if (read_search(line, r)) {
    r.kind = Response::Kind::untagged;
    return r;
  }
  if (line.size() > ReadLimits::kLine)
    throw ImapProtocolError("IMAP 响应行过长（" + std::to_string(line.size()) + " 字节）");
  if (!line.empty() && line[0] == '+') {
    r.kind = Response::Kind::continuation;
    r.text = line.substr(line.size() > 1 && line[1] == ' ' ? 2 : 1);
    return r;
  }
  Parser p(source, std::move(line), limits);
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
    if (r.kind == Response::Kind::tagged && up != "OK" && up != "NO" && up != "BAD") malformed(r.text);
    return r;
  }
  if (r.kind == Response::Kind::tagged) malformed(p.line());
  Value first;
  first.text = std::move(word);
  r.data.push_back(std::move(first));
  for (;;) {
    p.skip_spaces();
    if (p.at_end()) break;
    r.data.push_back(p.value());
  }
  r.wire_bytes = p.wire_bytes();
  return r;
}

Command::Command(std::string verb) : verb_(std::move(verb)) { texts_.front() = verb_; }

Command& Command::atom(std::string_view text) {
  texts_.back() += ' ';
  texts_.back() += text;
  return *this;
}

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

Command& Command::mailbox(std::string_view utf8_name) { return astring(encode_mailbox_name(utf8_name)); }

Command& Command::literal(std::string_view bytes) {
  texts_.back() += ' ';
  literals_.emplace_back(bytes);
  texts_.emplace_back();
  return *this;
}

std::string failure_text(const std::string& verb, const CommandResult& result) {
  std::string text = "IMAP " + verb + " 失败: " + result.status;
  if (!result.code.empty()) text += " [" + result.code + "]";
  if (!result.text.empty()) text += " " + result.text;
  return text;
}

Session::Session(std::unique_ptr<net::TlsStream> stream) : stream_(std::move(stream)), source_(*stream_) {}

Session::~Session() = default;

std::string Session::next_tag() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "A%04llu", static_cast<unsigned long long>(++counter_));
  return buf;
}

Response Session::read() {
  Response r = read_response(source_, limits_);
  note_capabilities(r);
  return r;
}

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

bool Session::has_capability(std::string_view upper) const { return capabilities_.count(std::string(upper)) > 0; }

void Session::read_greeting() {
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
  capabilities_.clear();
  CommandResult result = run(cmd);
  if (result.status != "OK") {
    capabilities_ = before;
    throw ImapError(failure_text("LOGIN", result));
  }
  // Servers announce more after login; ask when the answer carried none.
  if (capabilities_.empty()) refresh_capabilities();
}

CommandResult Session::run(const Command& command, bool expect_bye, const UntaggedHandler& take,
                           std::size_t taken_budget) {
  std::string tag = next_tag();
  CommandResult result;
  std::size_t collected = 0;
  std::size_t taken = 0;
  auto handle_untagged = [&](Response&& r) {
    if (r.status == "BYE" && !expect_bye) throw ImapAbortError("IMAP 服务器断开连接: " + r.text);
    // Each kept response costs its bytes plus the objects that hold it.
    const std::size_t cost = r.wire_bytes + sizeof(Response) + r.data.size() * sizeof(Value) +
                             r.numbers.size() * sizeof(std::int64_t);
    if (take && take(r)) {
      taken += cost;
      if (taken > ReadLimits::kUntagged + taken_budget)
        throw ImapProtocolError("IMAP " + command.verb() + " 的未标记响应超过上限");
      return;
    }
    collected += cost;
    if (collected > ReadLimits::kUntagged) throw ImapProtocolError("IMAP " + command.verb() + " 的未标记响应超过上限");
    result.untagged.push_back(std::move(r));
  };
  auto finish = [&](Response&& r) {
    result.status = r.status;
    result.code = std::move(r.code);
    result.text = std::move(r.text);
  };
  for (std::size_t i = 0; i < command.literals_.size(); ++i) {
    std::string head = (i == 0 ? tag + " " : std::string()) + command.texts_[i] + "{" +
                       std::to_string(command.literals_[i].size()) + "}\r\n";
    stream_->write(head);
    for (;;) {
      Response r = read();
      if (r.kind == Response::Kind::continuation) break;
      if (r.kind == Response::Kind::tagged) {
        if (r.tag != tag) throw ImapProtocolError("IMAP 响应标签不符: " + r.tag);
        finish(std::move(r));
        return result;  // the server refused the literal
      }
      handle_untagged(std::move(r));
    }
    stream_->write(command.literals_[i]);
  }
  std::string tail = (command.literals_.empty() ? tag + " " : std::string()) + command.texts_.back() + "\r\n";
  stream_->write(tail);
  for (;;) {
    Response r = read();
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

CommandResult Session::run_ok(const Command& command) {
  CommandResult result = run(command);
  if (result.status != "OK") throw ImapError(failure_text(command.verb(), result));
  return result;
}

void Session::logout() noexcept {
  try {
    stream_->set_io_timeout(std::chrono::milliseconds(2000));
    run(Command("LOGOUT"), true);
  } catch (...) {
  }
  stream_->close();
}

}  // namespace brevant::remote::imap
