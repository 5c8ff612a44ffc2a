/*
 * Writes JSON values in four text forms through one recursive writer and parses text under a
 * nesting bound. The dump functions differ only in the Form they pass to write, which picks
 * separators, escaping and key order from it. Parsing drives the library's DOM builder through
 * BoundedSax, which can stop it early. After a stop for depth, the text is scanned again to find
 * the offset to report.
 */
#include "utils/json.h"

#include <algorithm>
#include <limits>
#include <vector>

// These match the extern template declarations in json.h: without them, a file that uses a member
// not inlined there would fail to link.
template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::serializer<brevant::json::Json>;

namespace brevant::json {
namespace {

enum class Form { Stored, CompactAscii, Canonical, CanonicalUtf8 };

void append_hex4(std::string& out, unsigned v) {
  static const char* digits = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(v >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes come back as U+FFFD (the
// library only ever holds valid UTF-8 after parsing, but values we build may not).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xE4 >> 4 is 0xE, so 3 bytes. A stray continuation
  // byte such as 0x80 fits no case and gives 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      // Steps over the lead byte only, so the byte that broke the sequence is looked at again and
      // an ASCII character there is kept.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

// Printable ASCII but the quote and the backslash: written as it is.
constexpr bool plain_ascii(unsigned char b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\'; }

void write_string_content(std::string& out, std::string_view s, bool ascii) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (plain_ascii(b)) {
      // A run of them in one append: most text is such runs.
      std::size_t end = i + 1;
      while (end < s.size() && plain_ascii(static_cast<unsigned char>(s[end]))) ++end;
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20) {
            append_hex4(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      continue;
    }
    std::size_t start = i;
    char32_t cp = next_code_point(s, i);
    if (!ascii) {
      // The width tells the two sources of U+FFFD apart: a real one in the text takes three bytes
      // and is copied like other characters, while one consumed byte means a broken sequence,
      // replaced so that the output holds no stray byte.
      if (cp == 0xFFFD && i - start == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s.substr(start, i - start));
      }
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      append_hex4(out, 0xD800 + (cp >> 10));
      append_hex4(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_hex4(out, cp);
    }
  }
}

void write_string(std::string& out, std::string_view s, bool ascii) {
  out += '"';
  write_string_content(out, s, ascii);
  out += '"';
}

// Recurses once per container level, with the same form all the way down, so nested objects are
// sorted too. parse's depth bound limits this for values that come from it.
void write(std::string& out, const Json& v, Form form) {
  const bool ascii = form == Form::CompactAscii || form == Form::Canonical;
  const char* item_sep = form == Form::Stored ? ", " : ",";
  const char* key_sep = form == Form::Stored ? ": " : ":";
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      // Sorting pointers leaves the const value in its own key order and copies no member.
      std::vector<const Json::object_t::value_type*> members;
      members.reserve(v.size());
      for (const auto& kv : v.get_ref<const Json::object_t&>()) members.push_back(&kv);
      if (form == Form::Canonical || form == Form::CanonicalUtf8) {
        // UTF-8 byte order equals code-point order.
        std::stable_sort(members.begin(), members.end(),
                         [](auto* a, auto* b) { return a->first < b->first; });
      }
      bool first = true;
      for (auto* kv : members) {
        if (!first) out += item_sep;
        first = false;
        write_string(out, kv->first, ascii);
        out += key_sep;
        write(out, kv->second, form);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += item_sep;
        first = false;
        write(out, item, form);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), ascii);
      break;
    default:
      // Numbers, booleans and null take neither separators nor escapes, so the library's text
      // serves every form.
      out += v.dump();
  }
}

}  // namespace

std::string dump_stored(const Json& value) {
  std::string out;
  write(out, value, Form::Stored);
  return out;
}

std::string dump_compact_ascii(const Json& value) {
  std::string out;
  write(out, value, Form::CompactAscii);
  return out;
}

std::string dump_canonical(const Json& value) {
  std::string out;
  write(out, value, Form::Canonical);
  return out;
}

void append_canonical_string(std::string& out, std::string_view text) { write_string_content(out, text, true); }

std::string dump_canonical_utf8(const Json& value) {
  std::string out;
  write(out, value, Form::CanonicalUtf8);
  return out;
}

namespace {

// The library's own DOM builder behind a depth count: the parse stops at the
// first container past the bound, before anything deeper is read.
class BoundedSax {
 public:
  // The builder keeps a reference to `result`, which must outlive this object.
  BoundedSax(Json& result, std::size_t max_depth) : dom_(result, /*allow_exceptions=*/false), max_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  // enter() comes first, so the builder never sees a refused container; the false return ends the
  // parse.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // The library counts the bytes read, the failing one included, so a failure at the third byte
  // becomes offset 2. A stop for depth doesn't come through here.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    syntax_offset = position > 0 ? position - 1 : 0;
    return false;
  }

  bool too_deep = false;
  std::size_t syntax_offset = 0;

 private:
  // With a bound of 2, "[[1]]" passes and a third open container is refused. A bound of 0 still
  // admits a bare number or string.
  bool enter() {
    if (++depth_ <= max_) return true;
    too_deep = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t max_;
  std::size_t depth_ = 0;
};

// Where the first container past `max_depth` opens. Only asked after the
// parser stopped there, so the text up to that point is well-formed JSON and
// brackets inside strings are the only ones to skip.
std::size_t deep_offset(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped byte, so that \" does not end the string and a bracket after it is not
      // counted.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Counts as BoundedSax::enter does, so both stop at the same bracket: "[[[" with a bound of
      // 2 returns 2.
      if (++depth > max_depth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

}  // namespace

// `failure` is written only when nullopt is returned; after a success it holds what it held
// before.
std::optional<Json> parse(std::string_view text, ParseFailure* failure, std::size_t max_depth) {
  // The parser takes a NUL byte for the end of the input, so a text with
  // garbage after one would pass. JSON has no place for a raw NUL at all.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    if (failure != nullptr) *failure = ParseFailure{ParseFailure::Kind::syntax, nul};
    return std::nullopt;
  }
  Json result;
  BoundedSax sax(result, max_depth);
  // Strict refuses text after the value, such as "{} x". A failed parse may leave `result` half
  // built, so it is returned only on success.
  const bool ok = Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  if (ok) return result;
  if (failure != nullptr) {
    *failure = sax.too_deep ? ParseFailure{ParseFailure::Kind::too_deep, deep_offset(text, max_depth)}
                            : ParseFailure{ParseFailure::Kind::syntax, sax.syntax_offset};
  }
  return std::nullopt;
}

std::optional<std::int64_t> strict_int64(const Json& value) {
  // Tested first because is_number_integer is also true for unsigned values: 9223372036854775808
  // would otherwise be converted to a negative number instead of refused.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace brevant::json
