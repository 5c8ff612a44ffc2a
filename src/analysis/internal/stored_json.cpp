/*
 * Checks stored JSON text in one forward pass and hands out the strings, or the name and address
 * pairs, of its top-level array. Each walk puts a Reader over the text; read_array steps through
 * the elements, and a callback per element either decodes what is wanted or skips the value while
 * still checking its syntax. Decoded text lands in scratch strings reused from element to element,
 * so a receiver must copy what it keeps. The first fault ends the walk, and the list builders then
 * drop what they had collected.
 */
#include "analysis/internal/stored_json.h"

#include <array>
#include <cstdint>

#include "utils/unicode.h"

namespace brevant::analysis::internal {

namespace {

// ASCII bytes that stand for themselves inside a string.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  // Bytes below 0x20 stay false because JSON allows no raw control characters in a string; bytes
  // from 0x80 stay false so that string() sends them through the UTF-8 check.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// A cursor over text it does not own, so the text must outlive it. A parsing method that fails
// leaves the cursor wherever it stopped; the caller has to give up, not try another reading.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {
    // A UTF-8 byte order mark is accepted at the very start only.
    if (s_.size() >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
  }

  bool failed() const { return failed_; }
  bool fail() {
    failed_ = true;
    return false;
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Moves past whitespace even when the answer is no. A no is not a fault: neither at() nor eat()
  // sets failed_, so callers can use them to choose between cases.
  bool at(char c) {
    skip_ws();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool eat(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  bool at_end() {
    skip_ws();
    return i_ == s_.size();
  }

  // A string at the cursor (after whitespace); decoded into `out` when given.
  bool string(std::string* out) {
    if (!eat('"')) return fail();
    if (out) out->clear();
    while (true) {
      // Plain run: no quote, no backslash, no control character.
      std::size_t start = i_;
      // Multi-byte sequences are checked but stay part of the run, so the text between two escapes
      // is appended in one piece.
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (kPlain[c]) {
          ++i_;
        } else if (c >= 0x80) {
          if (!utf8_sequence()) return fail();
        } else {
          break;
        }
      }
      if (out) out->append(s_.substr(start, i_ - start));
      // The text ended before the closing quote.
      if (i_ >= s_.size()) return fail();
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') return fail();  // a raw control character
      if (!escape(out)) return fail();
    }
  }

  // Any value, validated and skipped; nesting is walked without recursion.
  bool skip_value() {
    // Holds the containers still open, so deep nesting uses heap bytes, not call stack. For
    // {"a":[1]} it grows to '{', '['; after the 1, ']' and '}' each pop one, and the empty stack
    // ends the walk.
    std::vector<char> open;  // '[' or '{'
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return fail();
      const char c = s_[i_];
      bool done_scalar = true;
      if (c == '[' || c == '{') {
        ++i_;
        if (eat(c == '[' ? ']' : '}')) {
          // empty container: a finished value
        } else {
          open.push_back(c);
          // The top of the loop expects a value, so an object's key and colon must be consumed
          // before going round again.
          if (c == '{' && !member_key()) return false;
          done_scalar = false;
        }
      } else if (c == '"') {
        if (!string(nullptr)) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number()) return false;
      } else {
        return fail();
      }
      if (!done_scalar) continue;
      // A value ended: close containers or move to the next item.
      while (true) {
        if (open.empty()) return true;
        // A comma commits to another item: in [1,] the loop then meets ']' where a value must
        // start and fails, and in an object member_key() refuses the '}'.
        if (eat(',')) {
          if (open.back() == '{' && !member_key()) return false;
          break;
        }
        if (!eat(open.back() == '[' ? ']' : '}')) return fail();
        open.pop_back();
      }
    }
  }

  // `"key" :` of an object member, the key decoded into `out` when given.
  bool member_key(std::string* out = nullptr) {
    if (!at('"')) return fail();
    if (!string(out)) return false;
    if (!eat(':')) return fail();
    return true;
  }

 private:
  bool literal(std::string_view word) {
    // Near the end of the text substr comes out shorter than the word, so a cut-off literal
    // compares unequal without reading past the end.
    if (s_.substr(i_, word.size()) != word) return fail();
    i_ += word.size();
    return true;
  }

  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return fail();
    // A leading zero stands alone. In [01] the cursor stops at the 1, and the caller refuses it
    // because it finds neither a comma nor a bracket.
    if (s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return fail();
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return fail();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return fail();
    }
    return true;
  }

  // One well-formed multi-byte UTF-8 sequence at the cursor.
  bool utf8_sequence() {
    auto byte = [&](std::size_t k) -> unsigned {
      // Past the end this gives 0, which is no continuation byte, so a truncated sequence is
      // refused.
      return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : 0u;
    };
    const unsigned b0 = byte(0);
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
      const unsigned b = byte(k);
      return b >= lo && b <= hi;
    };
    std::size_t len;
    // The narrowed second-byte ranges below refuse overlong forms (after E0 and F0), surrogates
    // (after ED) and values above U+10FFFF (after F4); C0 and C1 could start only overlong forms
    // and match no branch.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = cont(1) ? 2 : 0;
    } else if (b0 == 0xE0) {
      len = cont(1, 0xA0) && cont(2) ? 3 : 0;
    } else if (b0 == 0xED) {
      len = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    } else if (b0 >= 0xE1 && b0 <= 0xEF) {
      len = cont(1) && cont(2) ? 3 : 0;
    } else if (b0 == 0xF0) {
      len = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
      len = cont(1) && cont(2) && cont(3) ? 4 : 0;
    } else if (b0 == 0xF4) {
      len = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    } else {
      len = 0;
    }
    if (len == 0) return false;
    i_ += len;
    return true;
  }

  int hex4() {
    // The cursor never passes the end, so this subtraction cannot wrap.
    if (s_.size() - i_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_ + k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    i_ += 4;
    return v;
  }

  // The escape at the cursor (a backslash).
  bool escape(std::string* out) {
    // Failures here return false without setting failed_; string() records them.
    ++i_;
    if (i_ >= s_.size()) return false;
    const char c = s_[i_++];
    char plain;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        int unit = hex4();
        if (unit < 0) return false;
        char32_t cp = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          // A high surrogate needs its low half as the next escape.
          if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
          i_ += 2;
          int low = hex4();
          // Also catches the -1 that hex4() gives for bad digits.
          if (low < 0xDC00 || low > 0xDFFF) return false;
          // For D83D DE00: 0x3D shifted by 10 is 0xF400, plus 0x10000 is 0x1F400, plus 0x200 gives
          // U+1F600.
          cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          return false;
        }
        if (out) unicode::append_utf8(*out, cp);
        return true;
      }
      default:
        return false;
    }
    if (out) out->push_back(plain);
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool failed_ = false;
};

// Walks a top-level array; `item` reads one element (and must consume it).
template <typename Item>
bool read_array(Reader& r, Item&& item) {
  // Text that is no array returns false without setting failed_, so the return value has to be
  // checked as well.
  if (!r.eat('[')) return false;
  if (!r.eat(']')) {
    do {
      if (!item()) return false;
    } while (r.eat(','));
    if (!r.eat(']')) return false;
  }
  // Anything but whitespace after the closing bracket makes the whole text refused.
  return r.at_end();
}

}  // namespace

bool for_each_string(std::string_view text, const std::function<void(const std::string&)>& item) {
  Reader r(text);
  std::string value;
  bool ok = read_array(r, [&] {
    // Other kinds are still parsed in full, so ["a",1,"b"] reports a and b, while a malformed
    // number between them fails the text.
    if (!r.at('"')) return r.skip_value();
    if (!r.string(&value)) return false;
    item(value);
    return true;
  });
  return ok && !r.failed();
}

bool for_each_name_address(std::string_view text,
                           const std::function<void(const std::string* name, const std::string* address)>& item) {
  Reader r(text);
  std::string key, value, name, address;
  bool ok = read_array(r, [&] {
    if (!r.at('{')) return r.skip_value();
    r.eat('{');
    // Reset for each object, since name and address still hold the previous object's text; the
    // flags alone tell whether a member was present.
    bool has_name = false, has_address = false;
    if (!r.eat('}')) {
      do {
        if (!r.member_key(&key)) return false;
        // Compared after decoding, so a key written with escapes matches too. Other keys give a
        // null slot and their values are skipped.
        std::string* slot = key == "name" ? &name : key == "address" ? &address : nullptr;
        bool* present = slot == &name ? &has_name : slot == &address ? &has_address : nullptr;
        if (slot && r.at('"')) {
          if (!r.string(&value)) return false;
          // Swapping trades buffers without copying; the old text left in value is cleared by the
          // next string().
          slot->swap(value);
          *present = true;
        } else {
          if (!r.skip_value()) return false;
          // A repeated key whose last value is no string.
          if (present) *present = false;
        }
      } while (r.eat(','));
      if (!r.eat('}')) return false;
    }
    // An empty object is reported too, with two nulls.
    item(has_name ? &name : nullptr, has_address ? &address : nullptr);
    return true;
  });
  return ok && !r.failed();
}

std::optional<std::vector<std::string>> json_string_list(std::string_view text) {
  std::vector<std::string> out;
  if (!for_each_string(text, [&](const std::string& value) { out.push_back(value); })) return std::nullopt;
  return out;
}

std::optional<std::vector<NameAddress>> json_name_address_list(std::string_view text) {
  std::vector<NameAddress> out;
  bool ok = for_each_name_address(text, [&](const std::string* name, const std::string* address) {
    NameAddress item;
    // Copied, because the pointer leads to a scratch string that the next object overwrites.
    if (name) item.name = *name;
    if (address) item.address = *address;
    out.push_back(std::move(item));
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace brevant::analysis::internal
