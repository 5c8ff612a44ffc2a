/*
 * Turns the raw bytes of one message into a ParsedMessage with addresses, body text, parts, ids,
 * date and a content hash. parse() builds one MimeTree, and the later steps read headers and
 * bodies from it, so the tree has to outlive the PartInfo records that point into it. Headers are
 * decoded first and then offered to HeaderRepair, which may replace them. The end of parse()
 * depends on its order: file names are repaired, NULs dropped, attachments marked, and only then
 * is the fingerprint taken from the finished fields.
 */
#include "archive/mime_parser.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "archive/internal/mime_address.h"
#include "archive/internal/mime_charset.h"
#include "archive/internal/mime_date.h"
#include "archive/internal/mime_repair.h"
#include "archive/mime_transfer.h"
#include "archive/text_decoding.h"
#include "utils/crypto.h"
#include "utils/json.h"
#include "utils/unicode.h"

namespace brevant::archive {
namespace {

using internal::count_replacements;

// str.strip() of the parsed values: Unicode white space plus 0x1C-0x1F.
std::string py_strip(std::string_view text) {
  std::u32string cps = unicode::to_u32(text);
  std::size_t b = 0, e = cps.size();
  while (b < e && unicode::is_python_space(cps[b])) ++b;
  while (e > b && unicode::is_python_space(cps[e - 1])) --e;
  return unicode::from_u32(std::u32string_view(cps).substr(b, e - b));
}

// ASCII fast path: most values are plain.
std::string strip_value(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (!ascii) return py_strip(text);
  std::size_t b = 0, e = text.size();
  // This set has to agree with is_python_space below 0x80, or a value would be trimmed differently
  // as soon as one non-ASCII character sends it to py_strip.
  auto sp = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); };
  while (b < e && sp(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && sp(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "Q" payload: "_" is a space, "=XX" a byte, anything else as written.
std::optional<std::string> q_payload(std::string_view p) {
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    // A raw 8-bit byte makes the whole payload invalid, and decode_header_strict then keeps the
    // word as written.
    if (c >= 0x80) return std::nullopt;
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=' && i + 2 < p.size() && std::isxdigit(static_cast<unsigned char>(p[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(p[i + 2]))) {
      // Both digits were checked above, so stoi cannot throw. "caf=C3=A9_x" becomes the UTF-8
      // bytes of "café x", while a lone "=" stays as it is.
      out.push_back(static_cast<char>(std::stoi(std::string(p.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// "B" payload, strictly: the Base64 alphabet only, padding completed.
std::optional<std::string> b_payload(std::string_view p) {
  std::size_t data_end = p.size();
  while (data_end > 0 && p[data_end - 1] == '=') --data_end;
  // Only the trailing "=" signs were set aside, so one in the middle fails this check like any
  // other foreign character.
  for (std::size_t i = 0; i < data_end; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (!(std::isalnum(c) || c == '+' || c == '/')) return std::nullopt;
  }
  // Writers often leave the padding off: "SGk" is filled up to "SGk=" and decodes to "Hi".
  std::string padded(p);
  while (padded.size() % 4 != 0) padded.push_back('=');
  try {
    return crypto::base64_decode(padded);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Charset label of an encoded word or an RFC 2231 value: trimmed, lower-cased,
// without a language suffix ("utf-8*zh").
std::string word_charset(std::string_view label) {
  std::string cs = unicode::ascii_lower(unicode::ascii_trim(label));
  std::size_t star = cs.find('*');
  if (star != std::string::npos) cs.resize(star);
  return cs;
}

// The decoded-mode reading of bytes in a declared charset: exactly that set
// with replacement; a set the converter does not know reads as UTF-8.
std::string decode_declared(std::string_view bytes, std::string_view label) {
  std::string cs = word_charset(label);
  if (!cs.empty()) {
    // The result is text in any case: an empty or unknown label falls through to UTF-8 with
    // replacement.
    if (auto text = internal::decode_exact_replace(bytes, cs)) return std::move(*text);
  }
  return internal::decode_utf8_replace(bytes);
}

std::string lower_text(std::string_view text) {
  // One non-ASCII byte sends the whole text through Unicode lowering; plain ASCII takes the
  // cheaper way.
  for (unsigned char c : text) {
    if (c >= 0x80) return unicode::to_lower(text);
  }
  return unicode::ascii_lower(text);
}

// Keeps a missing header (nullopt) apart from one that is present but empty (an empty string).
std::optional<std::string> first_decoded(const MimeTree& tree, const MimeNode& node, std::string_view name) {
  auto raw = tree.first_header(node, name);
  if (!raw) return std::nullopt;
  return decode_header_strict(*raw);
}

// A parameter as text: an RFC 2231 value by its declared charset, a plain one
// as a header value.
std::optional<std::string> param_text(const std::vector<MimeParam>& params, std::string_view name) {
  auto v = find_mime_param(params, name);
  if (!v) return std::nullopt;
  // The extended form carries its own charset, and without one it reads as UTF-8. The plain form
  // may hold encoded words, so it goes through the header decoder.
  if (v->extended) return decode_declared(v->bytes, v->charset.value_or(""));
  return decode_header_strict(v->bytes);
}

// A parameter's bytes (RFC 2231 aware) read as UTF-8, lower-cased: charset
// and similar tokens.
std::optional<std::string> param_token(const std::vector<MimeParam>& params, std::string_view name) {
  auto v = find_mime_param(params, name);
  if (!v) return std::nullopt;
  return internal::decode_utf8_replace(unicode::ascii_lower(v->bytes));
}

std::vector<ParsedAddress> decoded_addresses(const MimeTree& tree, std::string_view header) {
  std::vector<ParsedAddress> out;
  for (std::string_view raw : tree.header_values(tree.root(), header)) {
    for (auto& box : internal::split_address_list(unfold_raw(raw))) {
      std::string address = lower_text(strip_value(decode_header_strict(box.address)));
      if (address.empty()) continue;
      out.push_back(ParsedAddress{strip_value(decode_header_strict(box.name)), std::move(address)});
    }
  }
  return out;
}

std::optional<std::string> strip_angles(std::string_view value) {
  std::size_t b = 0, e = value.size();
  while (b < e && (value[b] == '<' || value[b] == '>')) ++b;
  while (e > b && (value[e - 1] == '<' || value[e - 1] == '>')) --e;
  // Nothing but brackets, or nothing at all, counts as no value.
  if (b == e) return std::nullopt;
  return std::string(value.substr(b, e - b));
}

// White-space-separated tokens (Unicode white space).
std::vector<std::string> split_ws(std::string_view text) {
  std::vector<std::string> out;
  std::u32string cps = unicode::to_u32(text);
  std::u32string cur;
  for (char32_t c : cps) {
    if (unicode::is_python_space(c)) {
      if (!cur.empty()) out.push_back(unicode::from_u32(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(unicode::from_u32(cur));
  return out;
}

std::optional<std::string> message_id_of(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  return strip_angles(strip_value(*value));
}

// Takes the first complete "<...>" pair. A second "<" before the closing bracket restarts the
// search there, so "<a <b@c>" yields "b@c". Without any pair the first white-space-separated token
// is used, minus stray brackets at its ends.
std::optional<std::string> in_reply_to_of(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  std::string v = *value;
  for (char& c : v) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  for (std::size_t lt = v.find('<'); lt != std::string::npos; lt = v.find('<', lt + 1)) {
    std::size_t gt = v.find_first_of("<>", lt + 1);
    if (gt != std::string::npos && v[gt] == '>') {
      std::string inner = v.substr(lt + 1, gt - lt - 1);
      // An empty pair ends the search with no value; later ids are not tried.
      if (inner.empty()) return std::nullopt;
      return inner;
    }
  }
  std::vector<std::string> tokens = split_ws(v);
  if (tokens.empty()) return std::nullopt;
  return strip_angles(tokens.front());
}

// The transfer-decoded body of a leaf, without a copy where the encoding
// changes nothing (a large 8-bit body is then read in place).
class DecodedBody {
 public:
  DecodedBody(const MimeTree& tree, const MimeNode& node) {
    auto cte = tree.first_header(node, "content-transfer-encoding");
    std::string encoding = cte ? unfold_raw(*cte) : std::string();
    if (transfer_decode_is_identity(encoding)) {
      view_ = tree.body(node);
    } else {
      owned_ = transfer_decode(encoding, tree.body(node));
      // The view points into owned_, so the decoded bytes have to be stored first.
      view_ = owned_.view();
    }
  }
  // A copy's view would still point into the buffer of the object it was copied from.
  DecodedBody(const DecodedBody&) = delete;
  DecodedBody& operator=(const DecodedBody&) = delete;
  std::string_view view() const noexcept { return view_; }

 private:
  Bytes owned_;
  std::string_view view_;
};

// ---- body choice -----------------------------------------------------------

struct PartInfo {
  // Points into the tree's node array. The list of these records has one entry for each node in
  // the same order, which lets an index serve for both.
  const MimeNode* node;
  std::optional<std::string> charset;
  std::optional<std::string> disposition;
};

bool is_attachment_disposition(const PartInfo& p) { return p.disposition && *p.disposition == "attachment"; }

// Searches depth first for the text/plain part that the multipart structure presents as the body.
// An attached node is skipped with everything below it, and containers other than multiparts are
// not entered.
const MimeNode* find_plain_body(const MimeTree& tree, const std::vector<PartInfo>& info,
                                const MimeNode& node) {
  // The index comes from the node's address, so node must be an element of tree.nodes() and not a
  // copy.
  std::size_t index = static_cast<std::size_t>(&node - tree.nodes().data());
  const PartInfo& p = info[index];
  if (is_attachment_disposition(p)) return nullptr;
  const std::string& ct = node.content_type;
  if (ct == "text/plain") return &node;
  if (ct.compare(0, 5, "text/") == 0) return nullptr;
  if (node.kind != MimeNodeKind::multipart) return nullptr;
  if (ct == "multipart/related") {
    const MimeNode* start = nullptr;
    if (auto s = find_mime_param(node.content_type_params, "start")) {
      // Content-IDs are ASCII; the raw bytes compare as the decoded header does.
      auto want = strip_angles(strip_value(internal::decode_utf8_replace(s->bytes)));
      for (std::size_t child : node.children) {
        auto cid = first_decoded(tree, tree.nodes()[child], "content-id");
        // Both ids lose their angle brackets first, so a start of "<a@b>" matches a Content-ID
        // written either way.
        if (cid && want && strip_angles(strip_value(*cid)) == want) {
          start = &tree.nodes()[child];
          break;
        }
      }
    }
    // Without a matching start parameter the first child is the root of the related group. Only
    // that one child is searched; its siblings are not.
    if (!start) start = &tree.nodes()[node.children.front()];
    return find_plain_body(tree, info, *start);  // depth is capped by the tree
  }
  for (std::size_t child : node.children) {
    if (const MimeNode* found = find_plain_body(tree, info, tree.nodes()[child])) return found;
  }
  return nullptr;
}

// Tries three sources in turn: the part chosen by structure, then the first non-attached
// text/plain leaf in tree order, then the first non-attached HTML leaf that yields visible text.
// The second step is also reached when the chosen part declares a charset the converter does not
// know, and it then decodes by policy.
std::optional<std::string> plain_body(const MimeTree& tree, const std::vector<PartInfo>& info) {
  if (const MimeNode* body = find_plain_body(tree, info, tree.root())) {
    const PartInfo& p = info[static_cast<std::size_t>(body - tree.nodes().data())];
    DecodedBody bytes(tree, *body);
    // No charset: the bytes are read as undeclared (as US-ASCII they would
    // read as windows-1252, UTF-8 mail without its label included).
    if (!p.charset) return internal::decode_policy(bytes.view(), std::nullopt);
    const std::string& label = *p.charset;
    if (auto text = internal::decode_exact_replace(bytes.view(), label)) {
      std::size_t bad = count_replacements(*text);
      if (bad > 0) {
        std::optional<std::string_view> declared;
        if (p.charset) declared = *p.charset;
        std::string policy = internal::decode_policy(bytes.view(), declared);
        // The declared charset wins ties: the policy reading replaces it only with strictly fewer
        // U+FFFD. With 3 in the exact reading, a policy reading with 2 is taken and one with 3 is
        // not.
        if (count_replacements(policy) < bad) return policy;
      }
      return std::move(*text);
    }
  }
  for (const PartInfo& p : info) {
    if (p.node->content_type == "text/plain" && !is_attachment_disposition(p) && !p.node->is_container()) {
      DecodedBody bytes(tree, *p.node);
      return internal::decode_policy(bytes.view(), p.charset);
    }
  }
  for (const PartInfo& p : info) {
    if (p.node->content_type == "text/html" && !is_attachment_disposition(p) && !p.node->is_container()) {
      std::string html;
      {
        // The transfer-decoded bytes go before the text is drawn from the HTML.
        DecodedBody bytes(tree, *p.node);
        html = internal::decode_policy(bytes.view(), p.charset);
      }
      std::string text = internal::html_text(html);
      // An HTML part without visible text is passed over for the next one, unlike a plain part,
      // which is returned even when empty.
      if (!text.empty()) return text;
    }
  }
  return std::nullopt;
}

// ---- fingerprint -------------------------------------------------------------

// One code point of valid UTF-8 at `i` (a malformed byte reads as U+FFFD
// and is skipped); its byte length in `len`.
char32_t next_code_point(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. A continuation
  // byte or any other value gives 0 and is treated as malformed.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    // At least one byte is consumed even for bad input, so a loop that steps by len always moves
    // on.
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  len = n;
  return cp;
}

// Feeds the normalised text (NFKC, every run of white space as one space,
// trimmed) to the hash as the content of a canonical JSON string, in pieces:
// a large body is copied at most once (by NFKC, and only when that changes it).
void hash_normalised_text(crypto::Sha256& hash, const std::optional<std::string>& text) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string piece, escaped;
  // Pieces end between whole characters, never inside one, so each can be escaped on its own.
  auto flush = [&] {
    if (piece.empty()) return;
    escaped.clear();
    json::append_canonical_string(escaped, piece);
    hash.update(escaped);
    piece.clear();
  };
  // The quotes are written here, outside the pieces. A missing text, an empty one and one of white
  // space alone therefore all hash as "".
  hash.update("\"");
  if (text && !text->empty()) {
    std::string normalized;
    std::string_view view = *text;
    if (!unicode::is_nfkc(view)) {
      normalized = unicode::nfkc(view);
      view = normalized;
    }
    piece.reserve(std::min(view.size(), kPiece) + 8);
    bool pending_space = false, any = false;
    for (std::size_t i = 0, len = 0; i < view.size(); i += len) {
      if (const auto b = static_cast<unsigned char>(view[i]); b < 0x80 && !unicode::is_python_space_ascii(b)) {
        // A run of ASCII that is not white space goes over in one append.
        std::size_t end = i + 1;
        // The cap keeps a long run without spaces from filling the buffer at once. A run cut here
        // goes on in the next round without a space, because pending_space is already false.
        const std::size_t limit = std::min(view.size(), i + kPiece);
        while (end < limit && static_cast<unsigned char>(view[end]) < 0x80 &&
               !unicode::is_python_space_ascii(static_cast<unsigned char>(view[end]))) {
          ++end;
        }
        // The space is written only when something follows it and something came before, which
        // trims both ends: "  a \n b " becomes "a b".
        if (pending_space && any) piece += ' ';
        pending_space = false;
        any = true;
        len = end - i;
        piece.append(view.substr(i, len));
        if (piece.size() >= kPiece) flush();
        continue;
      }
      char32_t cp = next_code_point(view, i, len);
      if (unicode::is_python_space(cp)) {
        pending_space = true;
        continue;
      }
      if (pending_space && any) piece += ' ';
      pending_space = false;
      any = true;
      // Length 1 marks a malformed byte, which is written as a proper U+FFFD. A genuine one in the
      // text is three bytes long and is copied below.
      if (cp == 0xFFFD && len == 1) {
        piece += REPLACEMENT;
      } else {
        piece.append(view.substr(i, len));
      }
      if (piece.size() >= kPiece) flush();
    }
  }
  flush();
  hash.update("\"");
}

// Addresses only: a changed display name leaves the fingerprint alone.
json::Json address_list(const std::vector<ParsedAddress>& list) {
  json::Json arr = json::Json::array();
  for (const auto& a : list) arr.push_back(a.address);
  return arr;
}

// SQLite ends a text at U+0000 (full-text search would never see what
// follows), so derived text carries none; the raw bytes keep theirs.
void drop_nul(std::string& text) {
  if (text.find('\0') != std::string::npos) std::erase(text, '\0');
}
void drop_nul(std::optional<std::string>& text) {
  if (text) drop_nul(*text);
}

// An identifier left empty is no identifier.
void drop_nul_id(std::optional<std::string>& id) {
  drop_nul(id);
  if (id && id->empty()) id.reset();
}

void drop_nul(ParsedMessage& m) {
  drop_nul_id(m.rfc_message_id);
  drop_nul(m.subject);
  drop_nul_id(m.reply_to);
  drop_nul(m.body_text);
  for (auto* list : {&m.from_addresses, &m.to_addresses, &m.cc_addresses, &m.reply_to_addresses}) {
    for (auto& a : *list) {
      drop_nul(a.name);
      drop_nul(a.address);
    }
  }
  for (auto& r : m.references) drop_nul(r);
  // A reference made of NULs alone is empty by now and would be no identifier, so it goes.
  std::erase_if(m.references, [](const std::string& r) { return r.empty(); });
  for (auto& part : m.parts) {
    drop_nul(part.charset);
    drop_nul(part.disposition);
    drop_nul(part.filename);
    drop_nul_id(part.content_id);
    drop_nul(part.transfer_encoding);
  }
}

}  // namespace

// ---- shared pieces -------------------------------------------------------------

std::string decode_header_strict(std::string_view raw_value) {
  std::string value = unfold_raw(raw_value);
  std::string out;
  out.reserve(value.size());
  std::size_t pos = 0;
  bool last_was_word = false;
  std::size_t i = 0;
  // Adjacent words of one charset are converted as one byte run: a character
  // split across two words must not become two U+FFFD.
  std::string run_bytes;
  std::string run_charset;  // word_charset() of the open run; empty: none
  std::string_view run_label;
  auto flush = [&] {
    if (run_charset.empty()) return;
    out += decode_declared(run_bytes, run_label);
    run_bytes.clear();
    run_charset.clear();
  };
  // True for an empty stretch as well, so words that touch are also joined.
  auto blank_only = [](std::string_view lit) {
    return std::all_of(lit.begin(), lit.end(), [](char c) { return is_blank(c); });
  };
  // Blank text directly after an encoded word is dropped, since it only separates words. Other
  // text is kept with its blanks, and it ends the adjacency.
  auto literal = [&](std::size_t from, std::size_t to) {
    std::string_view lit = std::string_view(value).substr(from, to - from);
    if (lit.empty()) return;
    if (blank_only(lit) && last_was_word) return;  // between two encoded words
    out += internal::decode_utf8_replace(lit);
    last_was_word = false;
  };
  while (i < value.size()) {
    // A length of 0 means no encoded word starts here; the character stays in the pending literal
    // that begins at pos.
    std::size_t len = value[i] == '=' ? internal::encoded_word_length(value, i) : 0;
    if (len == 0) {
      ++i;
      continue;
    }
    std::string_view word = std::string_view(value).substr(i, len);
    std::size_t q1 = word.find('?', 2);
    std::string_view charset = word.substr(2, q1 - 2);
    char enc = word[q1 + 1];
    // The 5 stands for "?", the encoding letter and "?" before the payload and "?=" after it. In
    // "=?utf-8?Q?a_b?=" q1 is 7 and the size 15, which leaves 3 characters.
    std::string_view payload = word.substr(q1 + 3, word.size() - q1 - 5);
    std::optional<std::string> bytes = (enc == 'b' || enc == 'B') ? b_payload(payload) : q_payload(payload);
    std::string_view between = std::string_view(value).substr(pos, i - pos);
    std::string cs = word_charset(charset);
    // Labels are compared after word_charset, so "UTF-8" and "utf-8*en" share a run.
    // "=?utf-8?Q?=C3?= =?utf-8?Q?=A9?=" collects C3 A9 and reads as one "é".
    if (bytes && last_was_word && blank_only(between) && !run_charset.empty() && cs == run_charset) {
      run_bytes += *bytes;
    } else {
      // The open run stands before the literal in the header, so it has to be written out first.
      flush();
      literal(pos, i);
      if (bytes) {
        run_bytes = std::move(*bytes);
        // A label that lower-cases to nothing still opens a run of its own.
        run_charset = cs.empty() ? std::string(1, '\0') : cs;
        // A view into value, which must therefore stay unchanged until the run is flushed.
        run_label = charset;
        last_was_word = true;
      } else {
        // A word whose payload cannot be decoded stays visible as written, and the blanks after it
        // count as text again.
        out += internal::decode_utf8_replace(word);
        last_was_word = false;
      }
    }
    i += len;
    pos = i;
  }
  flush();
  literal(pos, value.size());
  return strip_value(out);
}

std::string content_transfer_encoding(const MimeTree& tree, const MimeNode& node) {
  auto cte = tree.first_header(node, "content-transfer-encoding");
  return cte ? unfold_raw(*cte) : std::string();
}

Bytes decoded_body(const MimeTree& tree, const MimeNode& node) {
  return transfer_decode(content_transfer_encoding(tree, node), tree.body(node));
}

std::optional<std::string> part_filename(const MimeTree& tree, const MimeNode& node) {
  std::optional<std::string> name;
  if (auto cd = tree.first_header(node, "content-disposition")) {
    name = param_text(split_mime_params(unfold_raw(*cd)).params, "filename");
  }
  // The Content-Type name is only a fallback for a missing filename parameter on
  // Content-Disposition.
  if (!name) name = param_text(node.content_type_params, "name");
  if (!name) return std::nullopt;
  return strip_value(*name);
}

std::string normalize_addr_spec(std::string_view address) {
  std::string trimmed = strip_value(address);
  // The last "@" separates the domain, as a quoted local part may contain one itself.
  std::size_t at = trimmed.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == trimmed.size()) return trimmed;
  std::string local = trimmed.substr(0, at);
  std::string domain = trimmed.substr(at + 1);
  std::string lower_domain = unicode::ascii_lower(domain);
  for (std::string_view suffix : {std::string_view("&gt;"), std::string_view("&gt"), std::string_view(">")}) {
    // The comparison uses the lowered copy, so "&GT;" matches too, while the cut is made in the
    // original, which has the same length. At most one suffix is removed.
    if (lower_domain.size() >= suffix.size() &&
        lower_domain.compare(lower_domain.size() - suffix.size(), suffix.size(), suffix) == 0) {
      domain.resize(domain.size() - suffix.size());
      break;
    }
  }
  if (domain.empty() || domain.find(' ') != std::string::npos) return trimmed;
  if (local.size() >= 2 && local.front() == '"' && local.back() == '"') local = local.substr(1, local.size() - 2);
  std::string joined;
  for (char c : local) {
    if (c != ' ' && c != '\t') joined.push_back(c);
  }
  static constexpr std::string_view kAtomSpecials = ".-!#$%&'*+/=?^_{|}~`";
  for (unsigned char c : joined) {
    bool ok = std::isalnum(c) != 0 || kAtomSpecials.find(static_cast<char>(c)) != std::string_view::npos;
    // Any character outside the unquoted set, a second "@" included, means the quotes were needed,
    // so the whole address is left alone.
    if (c >= 0x80 || !ok) return trimmed;
  }
  if (joined.empty()) return trimmed;
  return joined + "@" + domain;
}

std::optional<UtcTime> parse_date_header(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  return internal::parse_mail_date(*value);
}

// Hashes attachments, body, cc, from, date, subject and to. Message ids, references and reply-to
// do not count, so a change there keeps the value. is_attachment must be set before the call, or
// the attachment list comes out empty.
std::string semantic_fingerprint(const ParsedMessage& m) {
  json::Json attachments = json::Json::array();
  for (const auto& part : m.parts) {
    if (part.is_attachment && part.decoded_sha256) {
      attachments.push_back(json::Json::array({part.part_path, *part.decoded_sha256}));
    }
  }
  // The canonical JSON object, keys in sorted order, written straight into
  // the hash so that the body is never held as a JSON text.
  crypto::Sha256 hash;
  // The pieces are joined by hand, so keys, commas and braces must stay exactly as they are; any
  // change alters the fingerprint of the same message.
  hash.update("{\"attachments\":" + json::dump_canonical(attachments) + ",\"body\":");
  hash_normalised_text(hash, m.body_text);
  hash.update(",\"cc\":" + json::dump_canonical(address_list(m.cc_addresses)) +
              ",\"from\":" + json::dump_canonical(address_list(m.from_addresses)) + ",\"sent_at\":" +
              json::dump_canonical(m.sent_at ? json::Json(format_iso(*m.sent_at)) : json::Json(nullptr)) +
              ",\"subject\":");
  hash_normalised_text(hash, m.subject);
  hash.update(",\"to\":" + json::dump_canonical(address_list(m.to_addresses)) + "}");
  return hash.finish_hex();
}

ParsedMessage MimeParser::parse(const Bytes& raw) const {
  const MimeTree tree = MimeTree::parse(raw);
  internal::HeaderRepair repair(tree);
  const MimeNode& root = tree.root();
  ParsedMessage m;

  auto addresses = [&](std::string_view header) {
    std::vector<ParsedAddress> list = decoded_addresses(tree, header);
    list = repair.addresses(std::move(list), header);
    list = repair.html_escaped_addresses(std::move(list), header);
    // Normalising comes last because it cuts a trailing "&gt;", the very evidence
    // html_escaped_addresses looks for.
    for (auto& a : list) a.address = normalize_addr_spec(a.address);
    return list;
  };
  m.from_addresses = addresses("from");
  m.to_addresses = addresses("to");
  m.cc_addresses = addresses("cc");
  m.reply_to_addresses = addresses("reply-to");

  // Filled in node order, one record per node, before plain_body looks anything up by index.
  std::vector<PartInfo> info;
  info.reserve(tree.nodes().size());
  for (const MimeNode& node : tree.nodes()) {
    PartInfo p{&node, std::nullopt, std::nullopt};
    // Raw parameter bytes need not be UTF-8; everything the parser returns is.
    p.charset = param_token(node.content_type_params, "charset");
    if (auto cd = tree.first_header(node, "content-disposition")) {
      // Lowered here once, so later comparisons with "attachment" can be exact.
      p.disposition = internal::decode_utf8_replace(unicode::ascii_lower(split_mime_params(unfold_raw(*cd)).head));
    }
    info.push_back(std::move(p));
  }
  m.body_text = plain_body(tree, info);

  m.parts.reserve(tree.nodes().size());
  for (const PartInfo& p : info) {
    const MimeNode& node = *p.node;
    ParsedPart part;
    part.part_path = node.path;
    if (node.parent) part.parent_part_path = tree.nodes()[*node.parent].path;
    part.content_type = node.content_type;
    part.charset = p.charset;
    part.disposition = p.disposition;
    part.filename = part_filename(tree, node);
    if (auto cid = first_decoded(tree, node, "content-id")) part.content_id = strip_angles(*cid);
    part.transfer_encoding = first_decoded(tree, node, "content-transfer-encoding");
    // Containers have no sizes or hash of their own, so these fields keep their defaults and the
    // fingerprint skips them.
    if (!node.is_container()) {
      DecodedBody decoded(tree, node);
      part.encoded_size = static_cast<std::int64_t>(node.body_size());
      part.decoded_size = static_cast<std::int64_t>(decoded.view().size());
      part.decoded_sha256 = crypto::sha256_hex(decoded.view());
    }
    m.parts.push_back(std::move(part));
  }
  // Needs the complete list in node order, since it matches parts to nodes by position. It runs
  // before is_attachment is set, because a file name alone makes a part an attachment.
  repair.filenames(m.parts);

  if (auto date = tree.first_header(root, "date")) m.sent_at = parse_date_header(decode_header_strict(*date));
  // Every References header adds its tokens, and they keep their angle brackets, unlike the
  // message id and reply_to.
  for (std::string_view refs : tree.header_values(root, "references")) {
    for (auto& token : split_ws(decode_header_strict(refs))) m.references.push_back(std::move(token));
  }
  m.rfc_message_id = message_id_of(first_decoded(tree, root, "message-id"));
  m.reply_to = in_reply_to_of(first_decoded(tree, root, "in-reply-to"));
  m.subject = first_decoded(tree, root, "subject");
  m.subject = repair.subject(std::move(m.subject));
  // Must come before the attachment test and the fingerprint: a file name of NULs alone becomes
  // empty here and then no longer marks an attachment.
  drop_nul(m);
  for (auto& part : m.parts) {
    part.is_attachment = (part.disposition && *part.disposition == "attachment") ||
                         (part.filename && !part.filename->empty());
  }
  m.semantic_fingerprint = semantic_fingerprint(m);
  m.parser_version = std::string(PARSER_VERSION);
  return m;
}

}  // namespace brevant::archive
