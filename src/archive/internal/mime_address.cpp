/*
 * Splits an address list into raw name and address pairs, leaving encoded words undecoded.
 * split_address_list walks the value once to find segment bounds and hands each segment to
 * mailbox_of, which separates the angle address from the name and runs both through clean and
 * trimmed. Separators inside comments, quoted strings and encoded words do not split the list, so
 * the walk jumps over these with the skip helpers and encoded_word_length. Malformed input raises
 * no error: an unclosed comment, quoted string or angle address runs to the end of its input.
 */
#include "archive/internal/mime_address.h"

namespace brevant::archive::internal {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Skips a comment starting at `pos` ("("), nested and with escapes; returns
// the position after it (or the end).
std::size_t skip_comment(std::string_view s, std::size_t pos) {
  int depth = 0;
  for (std::size_t i = pos; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      // Steps over the escaped character, so "\)" does not close the comment. A trailing backslash
      // pushes i past the end, hence the return of s.size() and not i.
      ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // The "(" at pos makes depth 1, so in "(a(b)c)" the first ")" lowers it from 2 to 1 and the
      // last one returns.
      if (--depth == 0) return i + 1;
    }
  }
  return s.size();
}

// Skips a quoted string starting at `pos` ("\""); returns the position after it.
std::size_t skip_quoted(std::string_view s, std::size_t pos) {
  for (std::size_t i = pos + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Comments dropped; quoted strings kept with their quotes (unquote=false) or
// replaced by their contents with escapes resolved (unquote=true).
std::string clean(std::string_view s, bool unquote) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '(') {
      i = skip_comment(s, i);
      continue;
    }
    if (c == '"') {
      std::size_t end = skip_quoted(s, i);
      if (!unquote) {
        out.append(s.substr(i, end - i));
      } else {
        for (std::size_t j = i + 1; j < end; ++j) {
          if (s[j] == '\\' && j + 1 < end) {
            out.push_back(s[++j]);
          } else if (s[j] == '"' && j + 1 == end) {
            break;
          } else {
            out.push_back(s[j]);
          }
        }
      }
      i = end;
      continue;
    }
    // An encoded word is copied whole, so a "(" or a quote in its payload is not taken for syntax,
    // as in "=?utf-8?Q?a(b?=".
    std::size_t ew = (c == '=') ? encoded_word_length(s, i) : 0;
    if (ew > 0) {
      out.append(s.substr(i, ew));
      i += ew;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

RawMailbox mailbox_of(std::string_view seg) {
  // The first "<" outside quotes and comments opens the angle address.
  std::size_t i = 0;
  std::size_t lt = std::string_view::npos;
  while (i < seg.size()) {
    char c = seg[i];
    if (c == '(') {
      i = skip_comment(seg, i);
    } else if (c == '"') {
      i = skip_quoted(seg, i);
    } else if (c == '=' && encoded_word_length(seg, i) > 0) {
      i += encoded_word_length(seg, i);
    } else if (c == '<') {
      lt = i;
      break;
    } else {
      ++i;
    }
  }
  RawMailbox box;
  // Without "<" the whole segment is the address and the name stays empty. Quotes are kept because
  // they are part of an address such as "a b"@host.
  if (lt == std::string_view::npos) {
    box.address = trimmed(clean(seg, false));
    return box;
  }
  box.name = trimmed(clean(seg.substr(0, lt), true));
  std::size_t j = lt + 1;
  while (j < seg.size() && seg[j] != '>') {
    if (seg[j] == '"') {
      j = skip_quoted(seg, j);
    } else if (seg[j] == '(') {
      j = skip_comment(seg, j);
    } else {
      ++j;
    }
  }
  std::string addr = trimmed(clean(seg.substr(lt + 1, std::min(j, seg.size()) - lt - 1), false));
  // An obsolete source route ("@a,@b:user@host") is not part of the address.
  if (!addr.empty() && addr[0] == '@') {
    std::size_t colon = addr.find(':');
    // trimmed builds a new string before addr is overwritten, so the view into addr stays valid
    // while it is read.
    if (colon != std::string::npos) addr = trimmed(std::string_view(addr).substr(colon + 1));
  }
  box.address = std::move(addr);
  return box;
}

}  // namespace

std::size_t encoded_word_length(std::string_view s, std::size_t pos) {
  // "=?" charset "?" B|Q "?" payload "?="; no blanks and no "?" inside.
  if (pos + 1 >= s.size() || s[pos] != '=' || s[pos + 1] != '?') return 0;
  std::size_t i = pos + 2;
  std::size_t cs = i;
  while (i < s.size() && s[i] != '?' && !is_blank(s[i])) ++i;
  if (i == cs || i + 2 >= s.size() || s[i] != '?') return 0;
  char enc = s[i + 1];
  if (!(enc == 'b' || enc == 'B' || enc == 'q' || enc == 'Q') || s[i + 2] != '?') return 0;
  i += 3;
  while (i < s.size() && s[i] != '?' && !is_blank(s[i])) ++i;
  if (i + 1 >= s.size() || s[i] != '?' || s[i + 1] != '=') return 0;
  // The length covers both delimiters: "=?u?Q?a?=" at pos 0 ends with i at 7 and gives 9. Zero
  // means no encoded word starts here.
  return i + 2 - pos;
}

std::vector<RawMailbox> split_address_list(std::string_view value) {
  std::vector<RawMailbox> out;
  std::size_t seg_start = 0;
  bool in_group = false;
  bool in_angle = false;
  std::size_t i = 0;
  auto flush = [&](std::size_t end) {
    std::string_view seg = value.substr(seg_start, end - seg_start);
    RawMailbox box = mailbox_of(seg);
    if (!box.name.empty() || !box.address.empty()) out.push_back(std::move(box));
  };
  while (i < value.size()) {
    char c = value[i];
    if (c == '(') {
      i = skip_comment(value, i);
      continue;
    }
    if (c == '"') {
      i = skip_quoted(value, i);
      continue;
    }
    if (c == '=') {
      std::size_t ew = encoded_word_length(value, i);
      if (ew > 0) {
        i += ew;
        continue;
      }
    }
    // Inside "<...>" commas, colons and semicolons are plain characters, which keeps a source
    // route such as "<@a,@b:user@host>" in one segment.
    if (in_angle) {
      if (c == '>') in_angle = false;
      ++i;
      continue;
    }
    if (c == '<') {
      in_angle = true;
    } else if (c == ',') {
      flush(i);
      seg_start = i + 1;
    } else if (c == ':' && !in_group) {
      // "Team: a@x, b@y; c@z" yields three mailboxes, and "Team:;" yields none because flush drops
      // empty segments.
      in_group = true;  // the group's name is not an address
      seg_start = i + 1;
    } else if (c == ';' && in_group) {
      flush(i);
      in_group = false;
      seg_start = i + 1;
    }
    ++i;
  }
  flush(value.size());
  return out;
}

}  // namespace brevant::archive::internal
