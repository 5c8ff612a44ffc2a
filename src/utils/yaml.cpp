/*
 * Reads YAML text into a tree of typed values and writes such a tree back as text. For reading,
 * yaml-cpp's parser sends events to a builder, which keeps the open containers on a stack,
 * resolves plain scalars and hands each finished node to its parent. Writing walks the tree
 * recursively and asks the same scalar resolution whether a string needs quotes, so a change to
 * the plain forms affects both directions. Faults in the text become YamlError, with line and
 * column where they are known; asking a value for the wrong kind throws ValueError.
 */
#include "utils/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include "utils/files.h"
#include "utils/unicode.h"

namespace brevant::yaml {

// ---- Mapping --------------------------------------------------------------

Mapping::Mapping(std::initializer_list<Entry> entries) {
  // Goes through set, so a key listed twice keeps its first place and takes the last value.
  for (const auto& e : entries) set(e.first, e.second);
}

// A linear search, as the entries stand in insertion order. The pointer leads into entries_, so do
// not hold it across a set or an erase.
const Value* Mapping::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* Mapping::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

void Mapping::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

bool Mapping::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// Order counts: the same pairs in another order are not equal.
bool Mapping::operator==(const Mapping& other) const { return entries_ == other.entries_; }

// ---- Value ----------------------------------------------------------------

namespace {

[[noreturn]] void wrong_kind(Value::Kind want, Value::Kind have) {
  throw ValueError(std::string("YAML 值类型应为 ") + Value::kind_name(want) + "，实际为 " +
                   Value::kind_name(have));
}

}  // namespace

const char* Value::kind_name(Kind kind) {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return "bool";
    case Kind::integer: return "int";
    case Kind::real: return "float";
    case Kind::string: return "str";
    case Kind::list: return "list";
    case Kind::mapping: return "mapping";
  }
  return "?";
}

bool Value::as_bool() const {
  if (!is_bool()) wrong_kind(Kind::boolean, kind());
  return std::get<bool>(data_);
}

std::int64_t Value::as_int() const {
  if (!is_int()) wrong_kind(Kind::integer, kind());
  return std::get<std::int64_t>(data_);
}

double Value::as_real() const {
  // An integer passes as a real, so "3" serves where 3.0 is wanted; past 2^53 it may be rounded.
  // The reverse does not hold: as_int refuses 3.0.
  if (is_int()) return static_cast<double>(std::get<std::int64_t>(data_));
  if (!is_real()) wrong_kind(Kind::real, kind());
  return std::get<double>(data_);
}

const std::string& Value::as_string() const {
  if (!is_string()) wrong_kind(Kind::string, kind());
  return std::get<std::string>(data_);
}

const List& Value::as_list() const {
  if (!is_list()) wrong_kind(Kind::list, kind());
  return std::get<List>(data_);
}

List& Value::as_list() {
  if (!is_list()) wrong_kind(Kind::list, kind());
  return std::get<List>(data_);
}

const Mapping& Value::as_mapping() const {
  if (!is_mapping()) wrong_kind(Kind::mapping, kind());
  return std::get<Mapping>(data_);
}

Mapping& Value::as_mapping() {
  if (!is_mapping()) wrong_kind(Kind::mapping, kind());
  return std::get<Mapping>(data_);
}

const Value* Value::find(std::string_view key) const {
  // A value of another kind answers like a missing key, so callers can look up without testing the
  // kind first, but cannot tell the two cases apart.
  if (!is_mapping()) return nullptr;
  return std::get<Mapping>(data_).find(key);
}

// Empty here includes false and zero, not just null and empty text or containers. A caller that
// must tell 0 from an absent value has to look at the kind. NaN is not empty, as it equals
// nothing.
bool Value::is_empty() const {
  switch (kind()) {
    case Kind::null: return true;
    case Kind::boolean: return !std::get<bool>(data_);
    case Kind::integer: return std::get<std::int64_t>(data_) == 0;
    case Kind::real: return std::get<double>(data_) == 0.0;
    case Kind::string: return std::get<std::string>(data_).empty();
    case Kind::list: return std::get<List>(data_).empty();
    case Kind::mapping: return std::get<Mapping>(data_).empty();
  }
  return true;
}

// ---- Scalar resolution ----------------------------------------------------

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_oct(char c) { return c >= '0' && c <= '7'; }

template <class Pred>
bool all_of(std::string_view s, Pred p) {
  // Unlike std::all_of, an empty text fails. resolve_plain_as relies on this: for a lone "+" the
  // body is empty, and body[0] must not be read.
  if (s.empty()) return false;
  for (char c : s)
    if (!p(c)) return false;
  return true;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

std::int64_t parse_int(std::string_view text, bool negative, std::string_view digits, int base) {
  // Parse the magnitude as unsigned so that INT64_MIN is representable.
  std::uint64_t magnitude = 0;
  // The digits come without sign or prefix, since from_chars takes neither for an unsigned value.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 passes with a minus and is refused
  // without one.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || magnitude > max + (negative ? 1 : 0)) {
    throw YamlError("YAML 整数超出范围: " + std::string(text));
  }
  // The magnitude 2^63 has no positive int64 to negate, so it is answered directly.
  if (negative) return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? with a fraction or an exponent.
bool looks_real(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  bool dot = false, exp = false;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // A lone "." or "+." has no digits and is text.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    exp = true;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // "1e" and "1e+" are text, not numbers.
    if (exp_digits == 0) return false;
  }
  // Digits alone are not a real, which keeps "012", refused as an integer for its leading zero, as
  // text. "1.", ".5" and "1e3" pass.
  return i == s.size() && (dot || exp);
}

double parse_real(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  // from_chars accepts a minus but no plus, so the sign is taken off by hand for both.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // from_chars leaves v untouched and does not say which end of the range was passed. The
  // exponent's sign is used to tell: 1e-400 gives 0 and 1e400 infinity.
  if (ec == std::errc::result_out_of_range) {
    auto e = body.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    throw YamlError("YAML 数字无法解析: " + std::string(s));
  }
  return negative ? -v : v;
}

}  // namespace

namespace {

// An integer past the 64-bit range as the nearest real, for readers that
// report it against their own range instead of refusing the whole file.
Value oversized_integer(bool negative, std::string_view digits, int base) {
  double v = 0.0;
  // The digits have already been checked against the base. Setting bit 0x20 lower-cases a letter,
  // so "F" counts as 15 and "1F" in base 16 gives 1 * 16 + 15 = 31.
  for (char c : digits) v = v * base + (is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  return Value(negative ? -v : v);
}

Value resolve_plain_as(std::string_view s, bool oversized_as_real);

}  // namespace

// The strict form: an integer past 64 bits throws YamlError.
Value resolve_plain(std::string_view s) { return resolve_plain_as(s, false); }

namespace {

Value resolve_plain_as(std::string_view s, bool oversized_as_real) {
  // The empty text must be dealt with first, because body[0] is read below.
  if (s.empty() || one_of(s, {"~", "null", "Null", "NULL"})) return Value();
  if (one_of(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return Value(true);
  if (one_of(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) return Value(false);

  std::string_view body = s;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Catches the range error of parse_int, whose digits each caller below has already checked, and
  // turns it into a real if the caller asked for that.
  const auto integer = [&](std::string_view digits, int base) {
    try {
      return Value(parse_int(s, negative, digits, base));
    } catch (const YamlError&) {
      if (!oversized_as_real) throw;
      return oversized_integer(negative, digits, base);
    }
  };
  // A leading zero rules out a decimal integer, so "007" goes on and ends as text. "-0" has the
  // body "0" and gives the integer 0.
  if (body == "0" || (all_of(body, is_digit) && body[0] != '0')) return integer(body, 10);
  // The sign is already off, so "-0x10" is read as -16.
  if (body.size() > 2 && body[0] == '0' && body[1] == 'x' && all_of(body.substr(2), is_hex))
    return integer(body.substr(2), 16);
  if (body.size() > 2 && body[0] == '0' && body[1] == 'o' && all_of(body.substr(2), is_oct))
    return integer(body.substr(2), 8);
  if (one_of(body, {".inf", ".Inf", ".INF"}))
    return Value(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  // Compared with s, not body: NaN takes no sign, and "-.nan" stays text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
  if (looks_real(s)) return Value(parse_real(s));
  return Value(std::string(s));
}

}  // namespace

// ---- Parsing --------------------------------------------------------------

namespace {

// Alias expansion copies subtrees; this bounds a document of nested aliases
// that would otherwise expand without limit. Our files barely use aliases.
constexpr std::size_t kMaxAliasNodes = 100'000;

// yaml-cpp counts lines and columns from zero, people from one. A null mark has no place to name,
// so the message goes without.
std::string where(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return "（第 " + std::to_string(mark.line + 1) + " 行，第 " + std::to_string(mark.column + 1) + " 列）";
}

// Counts the value itself and everything below it, but not mapping keys: {a: [1, 2]} is 4.
std::size_t count_nodes(const Value& v) {
  std::size_t n = 1;
  if (v.is_list())
    for (const auto& item : v.as_list()) n += count_nodes(item);
  if (v.is_mapping())
    for (const auto& [k, item] : v.as_mapping()) n += count_nodes(item);
  return n;
}

// The text of a key that came from an alias (scalar keys keep their own text).
std::string key_text(const Value& key, const YAML::Mark& mark) {
  switch (key.kind()) {
    case Value::Kind::null: return "";
    case Value::Kind::boolean: return key.as_bool() ? "true" : "false";
    case Value::Kind::integer: return std::to_string(key.as_int());
    case Value::Kind::string: return key.as_string();
    default: throw YamlError("YAML 映射的键必须是标量" + where(mark));
  }
}

// Builds the tree from the parser's events. For {a: [1]} the mapping is pushed, "a" becomes its
// waiting key, the list is pushed and takes 1; the list's end pops it and stores it under "a", and
// the mapping's end makes it the root. One builder serves one document, as root, anchors and the
// alias count are never reset.
class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(ParseOptions options) : options_(options) {}
  std::optional<Value> root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  // The empty text given as raw makes a null key the key "".
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { add(Value(), mark, anchor, std::string()); }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // An anchor is recorded only when its node is complete, so an alias inside the very node it
    // names is not found and is refused here instead of recursing.
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw YamlError("YAML 别名引用了未完成的锚点" + where(mark));
    // Added up over the whole document and tested before the copy is made. With an anchored list
    // of 1000 scalars, 1001 nodes, 99 aliases come to 99,099 and pass; the 100th reaches 100,100
    // and throws.
    alias_nodes_ += it->second.second;
    if (alias_nodes_ > kMaxAliasNodes) throw YamlError("YAML 别名展开后过大" + where(mark));
    // No raw text goes along, so an alias used as a key gets its text from key_text.
    add(it->second.first, mark, YAML::NullAnchor, std::nullopt);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // "?" marks a plain scalar, "!" a quoted or block one; "!!str" forces text.
    // Other explicit tags resolve like plain scalars.
    bool plain = tag != "!" && tag != "tag:yaml.org,2002:str";
    Value v;
    try {
      v = plain ? resolve_plain_as(value, options_.oversized_integers_as_real) : Value(value);
    } catch (const YamlError& e) {
      // Scalar resolution does not know where the text stood, so the place is added here.
      throw YamlError(e.message() + where(mark));
    }
    // The original text goes along for use as a key: "yes: 1" has the key "yes", not "true".
    add(std::move(v), mark, anchor, value);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    // The start mark is kept in the frame, so that the finished list carries the line where it
    // begins, not where it ends.
    stack_.push_back(Frame{Value(List{}), anchor, mark, std::nullopt, 0});
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    stack_.push_back(Frame{Value(Mapping{}), anchor, mark, std::nullopt, 0});
  }
  void OnMapEnd() override { close(); }

 private:
  // A container still being filled. For a mapping, key tells the two roles apart: without one the
  // next node is a key, with one it is that key's value.
  struct Frame {
    Value container;
    YAML::anchor_t anchor;
    YAML::Mark mark;
    std::optional<std::string> key;  // a mapping waiting for its value
    std::int64_t key_line = 0;
  };

  void close() {
    // The frame is taken off before add runs, because add puts the value into the top of the
    // stack, which must now be the parent.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    add(std::move(frame.container), frame.mark, frame.anchor, std::nullopt);
  }

  // Places each finished node, scalar, alias or container: as the root, a list item, a key or a
  // key's value. raw is the scalar's own spelling; without it a key's text is made from the value.
  void add(Value v, const YAML::Mark& mark, YAML::anchor_t anchor, const std::optional<std::string>& raw) {
    if (!mark.is_null()) v.set_line(mark.line + 1);
    // The copy is taken before v is moved into the tree. Its size is stored with it, so an alias
    // need not count again.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = {v, count_nodes(v)};
    if (stack_.empty()) {
      if (!root) root = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (top.container.is_list()) {
      top.container.as_list().push_back(std::move(v));
    } else if (!top.key) {
      top.key = raw ? *raw : key_text(v, mark);
      top.key_line = v.line();
    } else {
      // An empty value is marked where the next token starts: it belongs
      // to its key's line.
      if (v.is_null() && top.key_line > 0) v.set_line(top.key_line);
      // A repeated key keeps its first position and takes the later value.
      top.container.as_mapping().set(std::move(*top.key), std::move(v));
      // Moving the text out does not empty the optional. Without the reset the next key would be
      // taken for a value.
      top.key.reset();
    }
  }

  ParseOptions options_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, std::pair<Value, std::size_t>> anchors_;
  std::size_t alias_nodes_ = 0;
};

}  // namespace

Value parse(std::string_view text, ParseOptions options) {
  if (!unicode::is_valid_utf8(text)) throw YamlError("YAML 文本不是有效的 UTF-8");
  std::istringstream in{std::string(text)};
  TreeBuilder builder(options);
  try {
    YAML::Parser parser(in);
    // Reads the first document only. Text without one leaves root unset, and the result is null.
    parser.HandleNextDocument(builder);
  } catch (const YAML::Exception& e) {
    throw YamlError("YAML 解析失败" + where(e.mark) + ": " + e.msg);
  }
  return builder.root ? std::move(*builder.root) : Value();
}

Value parse_file(const std::filesystem::path& path, ParseOptions options) {
  return parse(files::read_text(path), options);
}

// ---- Emitting -------------------------------------------------------------

namespace {

bool starts_with_digit_like(std::string_view s) {
  if (s.empty()) return false;
  if (is_digit(s[0])) return true;
  // Covers "+5", ".5" and "-.5"; a sign before a letter, as in "-a", is not digit-like.
  if ((s[0] == '+' || s[0] == '-' || s[0] == '.') && s.size() > 1 && (is_digit(s[1]) || s[1] == '.')) return true;
  return false;
}

bool needs_quotes(std::string_view s, const EmitOptions& options) {
  // Empty text would read back as null, and front() and back() below need at least one character.
  if (options.quote_all_strings || s.empty()) return true;
  // Text such as "true" or "12" would come back as another kind.
  if (!resolve_plain(s).is_string()) return true;
  // Spaces at the ends of a plain scalar are lost on reading.
  if (s.front() == ' ' || s.back() == ' ') return true;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return true;
  // ": " would begin a value and " #" a comment. Without the space, "a:b" and "a#b" can stay
  // plain.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos || s.back() == ':')
    return true;
  // Forms that other YAML readers (1.1 or 1.2) take for something else.
  if (starts_with_digit_like(s)) return true;
  // Lower-casing also catches spellings that resolve_plain keeps as text, such as "yEs".
  std::string lower = unicode::ascii_lower(s);
  if (one_of(lower, {"y", "n", "yes", "no", "on", "off", "true", "false", "null", "~", "=", "<<", ".inf", "-.inf",
                     "+.inf", ".nan"}))
    return true;
  if (s.rfind("\xEF\xBB\xBF", 0) == 0) return true;  // a byte-order mark would be dropped
  return false;
}

std::string format_real(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double:
  // 0.1 stays "0.1".
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string out(buf, ec == std::errc() ? ptr : buf);
  // "5" would read back as an integer.
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

void emit_string(YAML::Emitter& out, const std::string& s, const EmitOptions& options) {
  if (needs_quotes(s, options)) {
    out << YAML::DoubleQuoted << s;
  } else {
    out << s;
  }
}

void emit_value(YAML::Emitter& out, const Value& v, const EmitOptions& options) {
  switch (v.kind()) {
    // yaml-cpp would write "~" by default.
    case Value::Kind::null: out << YAML::LowerNull << YAML::Null; break;
    case Value::Kind::boolean: out << (v.as_bool() ? "true" : "false"); break;
    case Value::Kind::integer: out << std::to_string(v.as_int()); break;
    // Written as ready text, so the emitter's own precision setting cannot round it.
    case Value::Kind::real: out << format_real(v.as_real()); break;
    case Value::Kind::string: emit_string(out, v.as_string(), options); break;
    case Value::Kind::list:
      // Empty containers stay on their key's line: "key: []".
      if (v.as_list().empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& item : v.as_list()) emit_value(out, item, options);
      out << YAML::EndSeq;
      break;
    case Value::Kind::mapping:
      if (v.as_mapping().empty()) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& [key, item] : v.as_mapping()) {
        out << YAML::Key;
        // Keys take the default options, not the caller's, so a request to quote all strings
        // applies to values alone.
        emit_string(out, key, EmitOptions{});
        out << YAML::Value;
        emit_value(out, item, options);
      }
      out << YAML::EndMap;
      break;
  }
}

}  // namespace

std::string emit(const Value& document, EmitOptions options) {
  YAML::Emitter out;
  // Leaves Chinese and other non-ASCII text readable instead of escaping it.
  out.SetOutputCharset(YAML::EmitNonAscii);
  emit_value(out, document, options);
  // The emitter records an error rather than throwing, so one test at the end covers the whole
  // walk.
  if (!out.good()) throw ValueError("YAML 输出失败: " + out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

// Text for people, not for reading back: strings stand without quotes, so the string "1" and the
// integer 1 look alike, and 5.0 shows as "5".
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return v.as_bool() ? "true" : "false";
    case Value::Kind::integer: return std::to_string(v.as_int());
    case Value::Kind::real: {
      char buf[64];
      auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v.as_real());
      return std::string(buf, ec == std::errc() ? ptr : buf);
    }
    case Value::Kind::string: return v.as_string();
    case Value::Kind::list: {
      std::string out = "[";
      for (const auto& item : v.as_list()) {
        if (out.size() > 1) out += ", ";
        out += describe(item);
      }
      return out + "]";
    }
    case Value::Kind::mapping: {
      std::string out = "{";
      for (const auto& [key, item] : v.as_mapping()) {
        // An entry adds at least ": ", so a length above one means that another came before: {a:
        // 1, b: 2}.
        if (out.size() > 1) out += ", ";
        out += key + ": " + describe(item);
      }
      return out + "}";
    }
  }
  return {};
}


}  // namespace brevant::yaml
