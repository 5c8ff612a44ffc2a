/*
 * Turns raw message bytes into a flat list of nodes that hold offsets, never copies of the text.
 * MimeTree::parse takes pending ranges off a stack; for each it scans the header fields, settles
 * the content type, then splits the body into child ranges that go back on the stack. The
 * parameter functions below serve that step, since a multipart body can be split only once its
 * boundary is known. The lookups at the end read the finished list and return views or pointers
 * into it, so the raw bytes and the tree must outlive the results.
 */
#include "archive/mime_tree.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "utils/unicode.h"

namespace brevant::archive {
namespace {

// For "ab\r\ncd" read from 0, content_end is 2 and next is 4. The two are equal only when the
// range ends without a line break.
struct Line {
  std::size_t content_end;  // end of the line's text
  std::size_t next;         // start of the following line
};

// Lines end with CR LF, LF or a lone CR.
Line line_at(std::string_view raw, std::size_t pos, std::size_t end) {
  const char* base = raw.data();
  std::size_t i = pos;
  while (i < end) {
    char c = base[i];
    if (c == '\n') return {i, i + 1};
    if (c == '\r') {
      // The look-ahead stops at `end`, so a CR that is the last byte of a range counts as a lone
      // break even if an LF follows it outside the range.
      if (i + 1 < end && base[i + 1] == '\n') return {i, i + 2};
      return {i, i + 1};
    }
    ++i;
  }
  // An unterminated last line puts next at `end`, which is what stops the callers' loops.
  return {end, end};
}

// Printable ASCII except the colon. Blanks, control characters and 8-bit bytes all end a field
// name.
bool is_name_char(unsigned char c) { return c >= 0x21 && c <= 0x7E && c != ':'; }

struct HeaderScan {
  std::vector<MimeHeader> headers;
  std::size_t body_begin;
};

// Header fields up to the blank line (which is consumed) or up to the first
// line that is neither a field nor a continuation (which starts the body).
HeaderScan scan_headers(std::string_view raw, std::size_t begin, std::size_t end, bool skip_mbox_from) {
  HeaderScan out{{}, end};
  std::size_t pos = begin;
  // Without this skip the separator line would fail the field test below (a blank after "From",
  // then no colon) and the whole header block would be taken as body.
  if (skip_mbox_from && end - pos >= 5 && std::memcmp(raw.data() + pos, "From ", 5) == 0) {
    pos = line_at(raw, pos, end).next;
  }
  while (pos < end) {
    Line line = line_at(raw, pos, end);
    // Only a line with no characters at all ends the block. One made of blanks goes on to the
    // continuation case.
    if (line.content_end == pos) {  // blank line: end of the header block
      out.body_begin = line.next;
      return out;
    }
    unsigned char first = static_cast<unsigned char>(raw[pos]);
    // Moving value_end of the last field over this line keeps the fold inside its value;
    // unfold_raw takes the break out later.
    if (first == ' ' || first == '\t') {
      // A continuation before any field has nothing to continue; skip it.
      if (!out.headers.empty()) out.headers.back().value_end = line.content_end;
      pos = line.next;
      continue;
    }
    std::size_t i = pos;
    while (i < line.content_end && is_name_char(static_cast<unsigned char>(raw[i]))) ++i;
    // Taken before the blanks are passed, so "Subject : x" still gives the name "Subject".
    std::size_t name_end = i;
    while (i < line.content_end && (raw[i] == ' ' || raw[i] == '\t')) ++i;
    // Fails on an empty name, on a line that ends before a colon, and on any other character where
    // the colon belongs.
    if (name_end == pos || i >= line.content_end || raw[i] != ':') {
      // The body begins at this line rather than after it, so its text is not lost.
      out.body_begin = pos;  // not a header: the body starts here
      return out;
    }
    // For "To: a" at offset 0 this stores 0, 2, 3, 5: the name is [0, 2) and the value [3, 5), its
    // leading blank included.
    out.headers.push_back(MimeHeader{pos, name_end, i + 1, line.content_end});
    pos = line.next;
  }
  out.body_begin = end;
  return out;
}

std::string_view trim_ws(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

// A blank inside the token fails too, so "text/plain foo" is malformed as a whole rather than cut
// at the blank.
bool valid_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// "type/subtype" lower-cased, or empty when the value is malformed.
std::string content_type_of(std::string_view head) {
  std::string lower = unicode::ascii_lower(head);
  std::size_t slash = lower.find('/');
  // Exactly one slash is accepted: "text" and "a/b/c" both come back empty.
  if (slash == std::string::npos || lower.find('/', slash + 1) != std::string::npos) return {};
  // Both views point into `lower`, which must live until the result is built. Trimming each side
  // lets "Text / HTML" become "text/html".
  std::string_view type = trim_ws(std::string_view(lower).substr(0, slash));
  std::string_view sub = trim_ws(std::string_view(lower).substr(slash + 1));
  if (!valid_token(type) || !valid_token(sub)) return {};
  return std::string(type) + "/" + std::string(sub);
}

struct Range {
  std::size_t begin, end;
};

// The line break that ends just before `pos` (it belongs to the next delimiter).
std::size_t strip_break_before(std::string_view raw, std::size_t start, std::size_t pos) {
  // Removes one break at most, so a blank line ahead of the delimiter stays in the part. The
  // `start` bound leaves an empty part empty instead of reaching back into the delimiter line
  // above it.
  if (pos > start && raw[pos - 1] == '\n') {
    --pos;
    if (pos > start && raw[pos - 1] == '\r') --pos;
  } else if (pos > start && raw[pos - 1] == '\r') {
    --pos;
  }
  return pos;
}

// Is the line [pos, content_end) "--boundary" or "--boundary--", optionally
// followed by blanks? Returns 0 for no, 1 for a delimiter, 2 for the close.
int delimiter_kind(std::string_view raw, std::size_t pos, std::size_t content_end, std::string_view boundary) {
  std::size_t need = 2 + boundary.size();
  // Must come before the reads below: it guarantees that the dashes and the whole boundary lie
  // within the line.
  if (content_end - pos < need) return 0;
  const char* p = raw.data() + pos;
  if (p[0] != '-' || p[1] != '-' || std::memcmp(p + 2, boundary.data(), boundary.size()) != 0) return 0;
  std::size_t i = pos + need;
  int kind = 1;
  // With boundary "a", "--a" gives 1 and "--a--" gives 2, while "--ab" gives 0 because "b" is left
  // over at the final test. That last case keeps a boundary which is a prefix of another from
  // matching the longer one.
  if (content_end - i >= 2 && raw[i] == '-' && raw[i + 1] == '-') {
    kind = 2;
    i += 2;
  }
  while (i < content_end && (raw[i] == ' ' || raw[i] == '\t')) ++i;
  return i == content_end ? kind : 0;
}

// The parts between the boundaries; empty when no opening delimiter is found.
std::vector<Range> split_multipart(std::string_view raw, std::size_t begin, std::size_t end,
                                   std::string_view boundary) {
  std::vector<Range> parts;
  std::size_t pos = begin;
  std::size_t part_start = 0;
  bool open = false;
  while (pos < end) {
    Line line = line_at(raw, pos, end);
    int kind = (raw[pos] == '-') ? delimiter_kind(raw, pos, line.content_end, boundary) : 0;
    if (kind != 0) {
      // Before the first delimiter nothing is open, so the preamble is dropped here.
      if (open) parts.push_back({part_start, strip_break_before(raw, part_start, pos)});
      if (kind == 2) {
        if (!open) return {};  // a close before any part: nothing to split
        // Returning at the close leaves the epilogue unread, even if it holds more delimiter
        // lines.
        return parts;
      }
      open = true;
      part_start = line.next;
    }
    pos = line.next;
  }
  // The final line break stays in the part, as no delimiter follows to claim it. If the delimiter
  // was itself the last line, the part is empty.
  if (open) parts.push_back({part_start, end});  // no close delimiter: the last part runs to the end
  return parts;
}

// Header blocks of a delivery-status body, separated by blank lines.
std::vector<Range> split_header_blocks(std::string_view raw, std::size_t begin, std::size_t end) {
  std::vector<Range> blocks;
  std::size_t pos = begin;
  std::size_t block_start = 0;
  std::size_t block_end = 0;
  bool in_block = false;
  while (pos < end) {
    Line line = line_at(raw, pos, end);
    if (line.content_end == pos) {
      // Pushing only while a block is open means leading blank lines and runs of them yield no
      // empty blocks.
      if (in_block) blocks.push_back({block_start, block_end});
      in_block = false;
    } else {
      if (!in_block) block_start = pos;
      in_block = true;
      block_end = line.next;
    }
    pos = line.next;
  }
  if (in_block) blocks.push_back({block_start, block_end});
  // block_end was taken past the last line's break, so that one break is removed here.
  for (auto& b : blocks) b.end = strip_break_before(raw, b.begin, b.end);
  return blocks;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present: "%41" gives 4 * 16 + 1 = 65, the byte "A", while a trailing
    // "%4" is copied as it stands, as is "%" before anything that is not hex.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = unicode::ascii_hex_value(static_cast<unsigned char>(s[i + 1]));
      int lo = unicode::ascii_hex_value(static_cast<unsigned char>(s[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The RFC 2231 forms of `name` (lower-case) reassembled; nullopt when the
// list has none.
std::optional<MimeParamValue> extended_param(const std::vector<MimeParam>& params, std::string_view name) {
  // Collects the matching pieces, picks and orders them, then joins their bytes. The caller must
  // pass `name` in lower case, because only the parameter names are lowered here.
  struct Piece {
    long number;  // -1 for the unsectioned "name*"
    bool encoded;
    std::string value;
  };
  std::vector<Piece> pieces;
  for (const auto& p : params) {
    std::string lower = unicode::ascii_lower(p.name);
    // The star must come right after the name: for "boundary", "Boundary*0*" matches and leaves
    // "0*" as the rest.
    if (lower.size() <= name.size() || lower.compare(0, name.size(), name) != 0 || lower[name.size()] != '*') {
      continue;
    }
    std::string_view rest = std::string_view(lower).substr(name.size() + 1);
    if (rest.empty()) {
      pieces.push_back({-1, true, p.value});
      continue;
    }
    bool encoded = false;
    if (rest.back() == '*') {
      encoded = true;
      rest.remove_suffix(1);
    }
    // Six digits at most keep the number within 999999, so the sum below cannot overflow. An empty
    // rest comes from a name such as "boundary**".
    if (rest.empty() || rest.size() > 6) continue;
    long number = 0;
    bool digits = true;
    for (char c : rest) {
      if (c < '0' || c > '9') digits = false;
      number = number * 10 + (c - '0');
    }
    if (!digits) continue;
    bool replaced = false;
    for (auto& existing : pieces) {
      // A repeated section number replaces the earlier piece, so the last one wins and the numbers
      // stay unique for the sort.
      if (existing.number == number) {
        existing = {number, encoded, p.value};
        replaced = true;
      }
    }
    if (!replaced) pieces.push_back({number, encoded, p.value});
  }
  if (pieces.empty()) return std::nullopt;
  // These pointers refer to elements of `pieces`, which must not grow from here on.
  std::vector<const Piece*> ordered;
  for (const auto& piece : pieces) {
    // The unsectioned form wins over all numbered sections, and the first one wins if it is
    // repeated.
    if (piece.number == -1) {
      ordered = {&piece};
      break;
    }
  }
  if (ordered.empty()) {
    for (const auto& piece : pieces) ordered.push_back(&piece);
    std::sort(ordered.begin(), ordered.end(), [](const Piece* a, const Piece* b) { return a->number < b->number; });
  }
  std::string charset;
  std::string bytes;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    std::string_view value = ordered[i]->value;
    // Only the first piece can carry the charset'language' prefix: "utf-8''a%20b" has quotes at 5
    // and 6, giving charset "utf-8" and the bytes "a b". Without two quotes the whole value counts
    // as data.
    if (i == 0 && ordered[i]->encoded) {
      std::size_t q1 = value.find('\'');
      std::size_t q2 = q1 == std::string_view::npos ? q1 : value.find('\'', q1 + 1);
      if (q2 != std::string_view::npos) {
        charset = std::string(value.substr(0, q1));
        value = value.substr(q2 + 1);
      }
    }
    // Decided piece by piece, so a percent sign in an unmarked section stays literal.
    bytes += ordered[i]->encoded ? percent_decode(value) : std::string(value);
  }
  MimeParamValue out;
  out.bytes = std::move(bytes);
  if (!charset.empty()) out.charset = std::move(charset);
  out.extended = true;
  return out;
}

// A range still to be parsed. It names its parent by index because the node vector may reallocate
// as it grows.
struct Pending {
  std::size_t begin, end;
  std::optional<std::size_t> parent;
  std::size_t number;  // 1-based among its siblings; 0 for the message
  std::size_t depth;
  // Changes only the type assumed when the part has no Content-Type.
  bool digest_child;
  bool header_block;
};

}  // namespace

std::string unfold_raw(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\r' || c == '\n') {
      std::size_t j = i + 1;
      if (c == '\r' && j < value.size() && value[j] == '\n') ++j;
      if (j < value.size() && (value[j] == ' ' || value[j] == '\t')) {
        // The loop's own increment then lands on the blank at j. A break with no blank after it
        // falls through and is copied.
        i = j - 1;  // drop the break, keep the blank
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

MimeParamList split_mime_params(std::string_view value) {
  MimeParamList out;
  std::size_t i = 0;
  const std::size_t n = value.size();
  // The head ends at the first ";" outside quotes.
  bool quoted = false;
  for (; i < n; ++i) {
    char c = value[i];
    // The escaped character is skipped so that \" does not close the string. When the backslash is
    // the last character, i ends at n + 1, hence the std::min below.
    if (quoted && c == '\\') {
      ++i;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) break;
  }
  out.head = std::string(trim_ws(value.substr(0, std::min(i, n))));
  // Each round begins with i on a ";", and every path through the body leaves it on the next one
  // or at the end.
  while (i < n) {
    ++i;  // past ";"
    std::size_t name_begin = i;
    while (i < n && value[i] != '=' && value[i] != ';') ++i;
    std::string_view name = trim_ws(value.substr(name_begin, i - name_begin));
    if (i >= n || value[i] == ';') continue;  // no "=": not a parameter
    ++i;                                       // past "="
    while (i < n && (value[i] == ' ' || value[i] == '\t' || value[i] == '\r' || value[i] == '\n')) ++i;
    std::string val;
    if (i < n && value[i] == '"') {
      ++i;
      while (i < n && value[i] != '"') {
        // A backslash that ends the value has nothing to escape and is kept.
        if (value[i] == '\\' && i + 1 < n) ++i;
        val.push_back(value[i]);
        ++i;
      }
      if (i < n) ++i;                            // closing quote
      while (i < n && value[i] != ';') ++i;      // anything after it is dropped
    } else {
      std::size_t vb = i;
      while (i < n && value[i] != ';') ++i;
      val = std::string(trim_ws(value.substr(vb, i - vb)));
    }
    // A parameter with an empty value is kept; one with an empty name is dropped.
    if (!name.empty()) out.params.push_back(MimeParam{std::string(name), std::move(val)});
  }
  return out;
}

std::optional<MimeParamValue> find_mime_param(const std::vector<MimeParam>& params, std::string_view name) {
  std::string lower = unicode::ascii_lower(name);
  // Tried over the whole list first, so an extended form wins even when a plain one comes before
  // it.
  if (auto v = extended_param(params, lower)) return v;
  for (const auto& p : params) {
    if (unicode::ascii_iequals(p.name, lower)) return MimeParamValue{p.value, std::nullopt, false};
  }
  return std::nullopt;
}

MimeTree MimeTree::parse(const Bytes& bytes) {
  MimeTree tree;
  tree.raw_ = bytes.view();
  const std::string_view raw = tree.raw_;
  std::vector<Pending> stack;
  stack.push_back(Pending{0, raw.size(), std::nullopt, 0, 0, false, false});
  // Depth-first with an explicit stack, children pushed in reverse, so nodes
  // are appended in pre-order and hostile nesting never grows the call stack.
  while (!stack.empty()) {
    Pending item = stack.back();
    stack.pop_back();
    const std::size_t index = tree.nodes_.size();
    tree.nodes_.emplace_back();
    // This reference holds for the rest of the round only because no node is added until the next
    // one.
    MimeNode& node = tree.nodes_.back();
    node.begin = item.begin;
    node.end = item.end;
    node.parent = item.parent;
    node.depth = item.depth;
    node.header_block = item.header_block;
    if (item.parent) {
      MimeNode& parent = tree.nodes_[*item.parent];
      // Children are linked when they are taken off the stack, not when found, so indices arrive
      // in sibling order.
      parent.children.push_back(index);
      // The root's "0" is not used as a prefix: its second child is "2", and that child's first is
      // "2.1".
      node.path = (*item.parent == 0) ? std::to_string(item.number)
                                      : tree.nodes_[*item.parent].path + "." + std::to_string(item.number);
    } else {
      node.path = "0";
    }
    // Only the message itself may start with an mbox separator line; in a nested part such a line
    // is ordinary text.
    HeaderScan scan = scan_headers(raw, item.begin, item.end, !item.parent.has_value());
    node.headers = std::move(scan.headers);
    node.body_begin = scan.body_begin;

    std::optional<std::string_view> ctype = tree.first_header(node, "content-type");
    if (!ctype) {
      node.content_type = item.digest_child ? "message/rfc822" : "text/plain";
    } else {
      MimeParamList list = split_mime_params(unfold_raw(*ctype));
      node.content_type = content_type_of(list.head);
      // A malformed type falls back to text/plain even inside a digest, where a missing one means
      // message/rfc822.
      if (node.content_type.empty()) node.content_type = "text/plain";
      node.content_type_params = std::move(list.params);
    }
    if (item.header_block) continue;  // a delivery-status block never nests

    std::vector<Pending> kids;
    const std::string& ct = node.content_type;
    if (ct.compare(0, 10, "multipart/") == 0) {
      std::string boundary;
      if (auto b = find_mime_param(node.content_type_params, "boundary")) boundary = std::move(b->bytes);
      // An empty boundary would make every bare "--" line a delimiter, so such a part stays a
      // leaf.
      if (!boundary.empty()) {
        bool digest = ct == "multipart/digest";
        for (const Range& r : split_multipart(raw, node.body_begin, node.end, boundary)) {
          kids.push_back(Pending{r.begin, r.end, index, kids.size() + 1, item.depth + 1, digest, false});
        }
        if (!kids.empty()) node.kind = MimeNodeKind::multipart;
      }
    } else if (ct.compare(0, 8, "message/") == 0) {
      if (ct == "message/delivery-status") {
        for (const Range& r : split_header_blocks(raw, node.body_begin, node.end)) {
          kids.push_back(Pending{r.begin, r.end, index, kids.size() + 1, item.depth + 1, false, true});
        }
      } else {
        // The child is made even for an empty body, so these types always have one child unless
        // the depth cap below applies.
        kids.push_back(Pending{node.body_begin, node.end, index, 1, item.depth + 1, false, false});
      }
      if (!kids.empty()) node.kind = MimeNodeKind::message;
    }
    // With the cap at 64, a container at depth 64 would have children at 65 and is not split, so
    // 64 is the deepest level a node can have.
    if (!kids.empty() && item.depth + 1 > kMaxMimeDepth) {
      // Hostile nesting ends here: the part keeps its bytes as one leaf, and
      // the message keeps its headers and whatever body lies above the cap.
      kids.clear();
      node.kind = MimeNodeKind::leaf;
    }
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return tree;
}

std::vector<std::string_view> MimeTree::header_values(const MimeNode& node, std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : node.headers) {
    if (unicode::ascii_iequals(header_name(h), name)) out.push_back(header_value(h));
  }
  return out;
}

std::optional<std::string_view> MimeTree::first_header(const MimeNode& node, std::string_view name) const {
  for (const auto& h : node.headers) {
    if (unicode::ascii_iequals(header_name(h), name)) return header_value(h);
  }
  return std::nullopt;
}

// Needs a tree built by parse, which has at least the root; a default-constructed one has no node
// to return.
MimeTree::FindResult MimeTree::find(std::string_view part_path) const {
  if (part_path == "0") return {Lookup::found, &nodes_.front()};
  std::vector<std::size_t> numbers;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = part_path.find('.', start);
    std::string_view piece = part_path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches an empty path, "1..2" and a trailing dot as in "1.".
    if (piece.empty()) return {Lookup::invalid_path, nullptr};
    std::size_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return {Lookup::invalid_path, nullptr};
      // Past 100000000 the value is pinned at 100000001, so a digit string of any length neither
      // overflows nor wraps round to a real child number.
      value = (value > 100000000) ? 100000001 : value * 10 + static_cast<std::size_t>(c - '0');
    }
    numbers.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The walk starts only after the whole path has been checked, so "9.x" is invalid_path even when
  // there is no ninth part.
  const MimeNode* node = &nodes_.front();
  for (std::size_t n : numbers) {
    // Zero is refused here, before n - 1 could wrap, so "0.1" gives no_such_part.
    if (n < 1 || n > node->children.size()) return {Lookup::no_such_part, nullptr};
    node = &nodes_[node->children[n - 1]];
  }
  return {Lookup::found, node};
}

}  // namespace brevant::archive
