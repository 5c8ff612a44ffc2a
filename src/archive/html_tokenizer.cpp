/*
 * Splits HTML into tags, text, comments and declarations in one forward pass, largely as a browser
 * would. next() clears the caller's token, then picks a scanner by mode_ and the character at
 * pos_; the scanner moves pos_ forward and fills the token. A start tag such as script switches
 * mode_ and stores its name in raw_element_, after which everything up to the matching end tag is
 * text. Pieces that yield nothing are skipped inside the loop, so token sources need not join up
 * to the whole input.
 */
#include "archive/html_tokenizer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>

#include "archive/html_entities.h"
#include "utils/unicode.h"

namespace brevant::archive {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// These helpers compare ASCII ranges only, whatever the locale, so bytes of multi-byte UTF-8
// characters match none of them and lower() leaves them alone.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// HTML white space; CR counts because the input is not newline-normalised first.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `word` must be lower case, since only `s` is folded. A start beyond the end gives false for a
// non-empty word, and the length check keeps s[at + i] in range.
bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
  if (s.size() - std::min(at, s.size()) < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(s[at + i]) != word[i]) return false;
  return true;
}

// Appends `s` with CR LF and lone CR read as LF; a NUL becomes U+FFFD, or is
// dropped when `drop_nul` (text in ordinary content, as a browser does).
void append_normalised(std::string& out, std::string_view s, bool drop_nul = false) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      out += '\n';
      // CR LF counts as one break: "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\0') {
      if (!drop_nul) out += kReplacement;
    } else {
      out += c;
    }
  }
}

// Numeric references to 0x80-0x9F mean what windows-1252 puts there.
constexpr std::array<char32_t, 32> kC1Replacements = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// `name` points into the scanned text and is valid only as long as that text; `text` holds its own
// copy of the decoded UTF-8.
struct RefMatch {
  std::size_t length = 0;  // bytes consumed from "&"; 0 when no reference
  std::string_view name;   // as written between "&" and ";"
  bool terminated = false;
  std::string text;
};

// A character reference starting at the "&" at `at`, as a browser reads it.
RefMatch match_reference(std::string_view s, std::size_t at, bool in_attribute) {
  RefMatch m;
  std::size_t i = at + 1;
  if (i < s.size() && s[i] == '#') {
    std::size_t j = i + 1;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    std::size_t digits_start = j;
    std::uint64_t value = 0;
    while (j < s.size() && (hex ? is_hex(s[j]) : is_digit(s[j]))) {
      int d = is_digit(s[j]) ? s[j] - '0' : lower(s[j]) - 'a' + 10;
      // Stops growing once past U+10FFFF, so a long run of digits cannot wrap round to a valid
      // code point, while the loop still consumes the remaining digits.
      if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
      ++j;
    }
    if (j == digits_start) return m;  // "&#" or "&#x" alone stays text
    m.name = s.substr(i, j - i);
    if (j < s.size() && s[j] == ';') {
      m.terminated = true;
      ++j;
    }
    m.length = j - at;
    char32_t cp;
    // Zero, surrogates and values beyond Unicode become U+FFFD. "&#128;" has the value 0x80, takes
    // entry 0 of the table and gives U+20AC.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
      cp = 0xFFFD;
    else if (value >= 0x80 && value <= 0x9F)
      cp = kC1Replacements[value - 0x80];
    else
      cp = static_cast<char32_t>(value);
    unicode::append_utf8(m.text, cp);
    return m;
  }
  // Named: the whole alphanumeric run with its ";" when the table has it, else
  // the longest legacy name (written without ";") that starts the run.
  std::size_t j = i;
  // Bounds the scan: a run longer than the longest name cannot match as a whole, so a huge run of
  // letters after "&" costs no more than a short one.
  std::size_t cap = html_entity_longest_name() + 1;
  while (j < s.size() && is_alnum(s[j]) && j - i < cap) ++j;
  if (j == i) return m;
  std::string_view run = s.substr(i, j - i);
  if (j < s.size() && s[j] == ';') {
    if (auto text = html_entity(s.substr(i, j - i + 1))) {
      m.name = run;
      m.terminated = true;
      m.length = j + 1 - at;
      m.text = std::string(*text);
      return m;
    }
  }
  // Tries the longest prefix first, down to two characters. In text, "&notit;" has no entry of its
  // own, so "not" matches, four bytes are consumed and "it;" stays as it is.
  for (std::size_t k = std::min(run.size(), html_entity_longest_legacy_name()); k >= 2; --k) {
    auto text = html_entity(run.substr(0, k));
    if (!text) continue;
    std::size_t after = i + k;
    // In an attribute a legacy name followed by "=" or an alphanumeric stays text, so the query
    // string "?a=1&copy=2" keeps its "&copy".
    if (in_attribute && after < s.size() && (s[after] == '=' || is_alnum(s[after]))) return m;
    m.name = run.substr(0, k);
    m.length = after - at;
    m.text = std::string(*text);
    return m;
  }
  return m;
}

// References stay as written in these elements and are decoded in the kEscapableRawText ones
// below. In both, tags other than the matching end tag are text.
constexpr std::array<std::string_view, 6> kRawText = {"script", "style",   "xmp",
                                                      "iframe", "noembed", "noframes"};
constexpr std::array<std::string_view, 2> kEscapableRawText = {"title", "textarea"};

}  // namespace

// Names are stored lower-cased, so `wanted` must be lower case. The pointer leads into this token
// and is stale once next() refills it.
const HtmlAttribute* HtmlToken::attribute(std::string_view wanted) const {
  for (const auto& a : attributes)
    if (a.name == wanted) return &a;
  return nullptr;
}

bool is_raw_text_element(std::string_view name) {
  return std::find(kRawText.begin(), kRawText.end(), name) != kRawText.end() ||
         std::find(kEscapableRawText.begin(), kEscapableRawText.end(), name) !=
             kEscapableRawText.end() ||
         name == "plaintext";
}

std::string decode_html_references(std::string_view text, bool in_attribute) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) amp = text.size();
    out.append(text.substr(i, amp - i));
    if (amp == text.size()) break;
    RefMatch m = match_reference(text, amp, in_attribute);
    if (m.length == 0) {
      out += '&';
      i = amp + 1;
    } else {
      // Decoded text is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
      out += m.text;
      i = amp + m.length;
    }
  }
  return out;
}

HtmlTokenizer::HtmlTokenizer(std::string_view html, HtmlTokenizerOptions options)
    : in_(html), options_(options) {}

// A true result also guarantees a character at pos_ + 1, and at pos_ + 2 after "</", which next()
// reads without a check. A "<" before a space or digit, or at the end of the input, stays text.
bool HtmlTokenizer::at_construct() const {
  // At a "<": does it open something other than text?
  std::size_t n = in_.size();
  if (pos_ + 1 >= n) return false;
  char c = in_[pos_ + 1];
  if (is_alpha(c) || c == '!' || c == '?') return true;
  return c == '/' && pos_ + 2 < n;
}

bool HtmlTokenizer::at_raw_end_tag() const {
  // "</" + the open element's name + white space, "/" or ">".
  if (in_.compare(pos_, 2, "</") != 0) return false;
  // The character after the name decides: "</scripts>" does not end a script, nor does "</script"
  // at the very end of the input.
  std::size_t after = pos_ + 2 + raw_element_.size();
  if (after >= in_.size() || !starts_with_ci(in_, pos_ + 2, raw_element_)) return false;
  char c = in_[after];
  return is_space(c) || c == '/' || c == '>';
}

void HtmlTokenizer::scan_text(HtmlToken& token) {
  token.kind = HtmlTokenKind::text;
  std::size_t start = pos_;
  std::size_t n = in_.size();
  bool references = mode_ == Mode::data || mode_ == Mode::rcdata;
  bool drop_nul = mode_ == Mode::data;
  // Start of the literal text not yet copied. For "a&amp;b" it is 0 until the reference adds "a"
  // and "&", then 6, and the "b" follows after the loop.
  std::size_t run = pos_;
  while (pos_ < n) {
    char c = in_[pos_];
    if (c == '<') {
      // A construct ends the text before it, and next() then starts on the "<" itself. The pos_ >
      // start test makes sure that a call consumes at least one character.
      if (mode_ == Mode::data && at_construct() && pos_ > start) break;
      if ((mode_ == Mode::rcdata || mode_ == Mode::rawtext) && at_raw_end_tag() && pos_ > start)
        break;
      ++pos_;
      continue;
    }
    if (c == '&' && references) {
      RefMatch m = match_reference(in_, pos_, false);
      if (m.length == 0) {
        ++pos_;
        continue;
      }
      if (!options_.decode_references) {
        if (pos_ > start) break;  // the reference comes as its own token next
        token.kind = HtmlTokenKind::char_ref;
        token.name = std::string(m.name);
        token.data = std::move(m.text);
        token.terminated = m.terminated;
        pos_ += m.length;
        token.source = in_.substr(start, pos_ - start);
        return;
      }
      append_normalised(token.data, in_.substr(run, pos_ - run), drop_nul);
      token.data += m.text;
      pos_ += m.length;
      run = pos_;
      continue;
    }
    ++pos_;
  }
  append_normalised(token.data, in_.substr(run, pos_ - run), drop_nul);
  token.source = in_.substr(start, pos_ - start);
}

bool HtmlTokenizer::next(HtmlToken& token) {
  while (pos_ < in_.size()) {
    token.kind = HtmlTokenKind::text;
    token.name.clear();
    token.data.clear();
    token.attributes.clear();
    token.self_closing = false;
    token.terminated = false;
    token.offset = pos_;
    std::size_t start = pos_;

    if (mode_ == Mode::plaintext) {
      token.kind = HtmlTokenKind::text;
      append_normalised(token.data, in_.substr(pos_));
      token.source = in_.substr(pos_);
      pos_ = in_.size();
      return true;
    }
    if (mode_ == Mode::rcdata || mode_ == Mode::rawtext) {
      if (at_raw_end_tag()) {
        pos_ += 2;
        if (parse_tag(token, true)) return true;
        continue;
      }
      scan_text(token);
      if (token.kind == HtmlTokenKind::text && token.data.empty()) continue;
      return true;
    }
    if (in_[pos_] == '<' && at_construct()) {
      char c = in_[pos_ + 1];
      bool produced;
      if (is_alpha(c)) {
        pos_ += 1;
        produced = parse_tag(token, false);
      } else if (c == '/') {
        char d = in_[pos_ + 2];
        if (is_alpha(d)) {
          pos_ += 2;
          produced = parse_tag(token, true);
        } else if (d == '>') {
          pos_ += 3;  // "</>" is dropped
          produced = false;
        } else {
          // With neither a letter nor ">" after "</", what follows up to the next ">" becomes a
          // comment: "</ x>" holds " x".
          produced = parse_bogus(token, HtmlTokenKind::comment, pos_ + 2);
        }
      } else if (c == '!') {
        produced = parse_markup_declaration(token);
      } else {
        produced = parse_bogus(token, HtmlTokenKind::processing_instruction, pos_ + 2);
      }
      if (produced) {
        token.offset = start;
        token.source = in_.substr(start, pos_ - start);
        return true;
      }
      continue;
    }
    scan_text(token);
    if (token.kind == HtmlTokenKind::text && token.data.empty()) continue;  // only NULs
    return true;
  }
  return false;
}

// At the first character of the tag name (after "<" or "</"). A tag cut off
// by the end of the input is dropped, as a browser drops it.
bool HtmlTokenizer::parse_tag(HtmlToken& token, bool end_tag) {
  std::size_t start = end_tag ? pos_ - 2 : pos_ - 1;
  std::size_t n = in_.size();
  token.kind = end_tag ? HtmlTokenKind::end_tag : HtmlTokenKind::start_tag;
  while (pos_ < n && !is_space(in_[pos_]) && in_[pos_] != '/' && in_[pos_] != '>') {
    if (in_[pos_] == '\0')
      token.name += kReplacement;
    else
      token.name += lower(in_[pos_]);
    ++pos_;
  }
  bool complete = false;
  std::unordered_set<std::string> seen;
  while (pos_ < n) {
    char c = in_[pos_];
    if (is_space(c)) {
      ++pos_;
      continue;
    }
    if (c == '>') {
      ++pos_;
      complete = true;
      break;
    }
    if (c == '/') {
      ++pos_;
      if (pos_ < n && in_[pos_] == '>') {
        ++pos_;
        token.self_closing = true;
        complete = true;
        break;
      }
      continue;
    }
    // Attribute name; a leading "=" belongs to it.
    HtmlAttribute attr;
    std::size_t name_start = pos_;
    while (pos_ < n) {
      char d = in_[pos_];
      if (is_space(d) || d == '/' || d == '>' || (d == '=' && pos_ > name_start)) break;
      if (d == '\0')
        attr.name += kReplacement;
      else
        attr.name += lower(d);
      ++pos_;
    }
    while (pos_ < n && is_space(in_[pos_])) ++pos_;
    if (pos_ < n && in_[pos_] == '=') {
      ++pos_;
      while (pos_ < n && is_space(in_[pos_])) ++pos_;
      attr.has_value = true;
      std::string_view raw;
      if (pos_ < n && (in_[pos_] == '"' || in_[pos_] == '\'')) {
        char quote = in_[pos_++];
        std::size_t close = in_.find(quote, pos_);
        if (close == std::string_view::npos) {
          // A quote that is not closed swallows the rest of the input, and the tag is dropped
          // below as incomplete.
          pos_ = n;
          break;
        }
        raw = in_.substr(pos_, close - pos_);
        pos_ = close + 1;
      } else {
        // A "/" belongs to an unquoted value: in "<a href=x/>" the value is "x/" and the tag is
        // not self-closing.
        std::size_t value_start = pos_;
        while (pos_ < n && !is_space(in_[pos_]) && in_[pos_] != '>') ++pos_;
        raw = in_.substr(value_start, pos_ - value_start);
      }
      append_normalised(attr.value, decode_html_references(raw, true));
    }
    // End tags keep no attributes, but these are still read so that a ">" inside a quoted value
    // does not end the tag early.
    if (end_tag) continue;
    // A long attribute list is checked through a set, so a hostile tag with
    // thousands of attributes stays linear.
    if (options_.keep_repeated_attributes) {
      // kept as they come
    } else if (token.attributes.size() < 16) {
      if (token.attribute(attr.name)) continue;
    } else {
      // The set is filled once, when 16 attributes are already held; from then on insert itself
      // reports a repeat. The first attribute of a name wins, as in the short case.
      if (seen.empty())
        for (const auto& a : token.attributes) seen.insert(a.name);
      if (!seen.insert(attr.name).second) continue;
    }
    token.attributes.push_back(std::move(attr));
  }
  if (!complete) {
    pos_ = n;
    return false;
  }
  token.offset = start;
  token.source = in_.substr(start, pos_ - start);
  if (end_tag) {
    token.self_closing = false;
    // In a raw mode an end tag gets here only after at_raw_end_tag matched, so it closes the open
    // element and ordinary content resumes.
    if (mode_ != Mode::data) {
      mode_ = Mode::data;
      raw_element_.clear();
    }
    return true;
  }
  if (!options_.browser_content_models) {
    // Under this option just script and style hold raw text, and a self-closing one opens none;
    // the browser rules below ignore the slash.
    if (!token.self_closing && (token.name == "script" || token.name == "style")) {
      mode_ = Mode::rawtext;
      raw_element_ = token.name;
    }
    return true;
  }
  if (std::find(kRawText.begin(), kRawText.end(), token.name) != kRawText.end()) {
    mode_ = Mode::rawtext;
    raw_element_ = token.name;
  } else if (std::find(kEscapableRawText.begin(), kEscapableRawText.end(), token.name) !=
             kEscapableRawText.end()) {
    mode_ = Mode::rcdata;
    raw_element_ = token.name;
  } else if (token.name == "plaintext") {
    mode_ = Mode::plaintext;
  }
  return true;
}

// At "<!".
bool HtmlTokenizer::parse_markup_declaration(HtmlToken& token) {
  std::size_t n = in_.size();
  std::size_t p = pos_ + 2;
  // compare accepts a position equal to the size, so "<!" at the very end of the input fails the
  // match instead of throwing.
  if (in_.compare(p, 2, "--") == 0) {
    token.kind = HtmlTokenKind::comment;
    std::size_t body = p + 2;
    // "<!-->" and "<!--->" are complete, empty comments.
    if (body < n && in_[body] == '>') {
      pos_ = body + 1;
      return true;
    }
    if (in_.compare(body, 2, "->") == 0) {
      pos_ = body + 2;
      return true;
    }
    std::size_t end = body;
    while (true) {
      std::size_t dashes = in_.find("--", end);
      if (dashes == std::string_view::npos) {
        append_normalised(token.data, in_.substr(body));
        pos_ = n;
        return true;
      }
      if (dashes + 2 < n && in_[dashes + 2] == '>') {
        append_normalised(token.data, in_.substr(body, dashes - body));
        pos_ = dashes + 3;
        return true;
      }
      if (in_.compare(dashes + 2, 2, "!>") == 0) {
        append_normalised(token.data, in_.substr(body, dashes - body));
        pos_ = dashes + 4;
        return true;
      }
      // Moves on by one dash, not two, so that overlapping pairs are seen: in "<!--a--->" the
      // second pair is followed by ">" and the comment's text is "a-".
      end = dashes + 1;
    }
  }
  if (starts_with_ci(in_, p, "doctype")) {
    if (!parse_bogus(token, HtmlTokenKind::doctype, p)) return false;
    // The content starts with the word "doctype", 7 characters long; the name is the word after
    // it, so "<!DOCTYPE html>" gives "html".
    std::size_t i = 7;
    const std::string& d = token.data;
    while (i < d.size() && is_space(d[i])) ++i;
    while (i < d.size() && !is_space(d[i])) token.name += lower(d[i++]);
    return true;
  }
  // Other declarations end at the first ">", so "<![CDATA[x]]>" gives "[CDATA[x]]".
  return parse_bogus(token, HtmlTokenKind::declaration, p);
}

// Content from `content_start` up to the next ">" (or the end of the input).
bool HtmlTokenizer::parse_bogus(HtmlToken& token, HtmlTokenKind kind, std::size_t content_start) {
  token.kind = kind;
  std::size_t close = in_.find('>', content_start);
  // Without a ">" the rest of the input becomes the content and a token is still produced, unlike
  // a tag cut off in the same way.
  if (close == std::string_view::npos) {
    append_normalised(token.data, in_.substr(content_start));
    pos_ = in_.size();
  } else {
    append_normalised(token.data, in_.substr(content_start, close - content_start));
    pos_ = close + 1;
  }
  return true;
}

}  // namespace brevant::archive
