#pragma once
// The MIME structure of one message as byte offsets into its raw bytes. One
// tree serves every reader: the parser's decoded metadata, header repair (which
// needs the raw header text), and the part extractor (which finds a part again
// by its path and slices its body). Nothing here decodes text.
//
// The tree does not own the bytes: the Bytes it was built from must outlive it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/bytes.h"
#include "utils/error.h"

namespace brevant::archive {

// The message cannot be read as MIME. The stored type name of a parse that
// failed; today no bytes raise it (the tree degrades instead).
BREVANT_ERROR_KIND(MimeParseError, ValueError);

// A container at this depth is not split: it becomes a leaf holding its whole
// body, so hostile nesting costs neither the stack nor the message's metadata.
inline constexpr std::size_t kMaxMimeDepth = 64;

// One header field; offsets into the raw bytes.
struct MimeHeader {
  std::size_t name_begin = 0, name_end = 0;
  // From after the ":" to the end of its last physical line, folds kept, the
  // final line break excluded.
  std::size_t value_begin = 0, value_end = 0;
};

enum class MimeNodeKind {
  leaf,       // a body of its own (also a multipart whose body could not be split)
  multipart,  // children are the parts between its boundaries
  message,    // message/*: one child, the enclosed message; delivery-status: one
              // header-only child per header block
};

struct MimeParam {
  std::string name;   // as written, trimmed (case kept)
  std::string value;  // quotes removed and backslash escapes resolved; raw bytes
};

struct MimeNode {
  std::string path;                   // "0", "1", "1.2", ...
  std::optional<std::size_t> parent;  // index into MimeTree::nodes()
  std::vector<std::size_t> children;  // indices, in order
  std::size_t depth = 0;              // 0 for the message

  std::size_t begin = 0, end = 0;  // the whole entity: headers and body
  std::size_t body_begin = 0;      // body is [body_begin, end)
  std::vector<MimeHeader> headers;

  MimeNodeKind kind = MimeNodeKind::leaf;
  // Lower-case "type/subtype": the default when Content-Type is missing
  // ("message/rfc822" inside a digest, else "text/plain"), "text/plain" when it
  // is malformed.
  std::string content_type;
  // Parameters of the first Content-Type header, in order (raw bytes).
  std::vector<MimeParam> content_type_params;
  // A header-only block of a delivery-status report (no body of its own).
  bool header_block = false;

  bool is_container() const noexcept { return !children.empty(); }
  std::size_t body_size() const noexcept { return end - body_begin; }
};

class MimeTree {
 public:
  // Splits the whole message; never fails (nesting past kMaxMimeDepth ends in
  // a leaf).
  static MimeTree parse(const Bytes& raw);
  // The tree keeps views into the bytes: a temporary would leave them dangling.
  static MimeTree parse(Bytes&&) = delete;

  std::string_view raw() const noexcept { return raw_; }
  // Every part in pre-order; nodes()[0] is the message itself ("0").
  const std::vector<MimeNode>& nodes() const noexcept { return nodes_; }
  const MimeNode& root() const noexcept { return nodes_.front(); }

  std::string_view body(const MimeNode& node) const {
    return raw_.substr(node.body_begin, node.end - node.body_begin);
  }
  std::string_view entity(const MimeNode& node) const {
    return raw_.substr(node.begin, node.end - node.begin);
  }
  std::string_view header_name(const MimeHeader& h) const {
    return raw_.substr(h.name_begin, h.name_end - h.name_begin);
  }
  // Raw value: encoded words undecoded, 8-bit bytes as bytes, folds kept.
  std::string_view header_value(const MimeHeader& h) const {
    return raw_.substr(h.value_begin, h.value_end - h.value_begin);
  }
  // Raw values of every field with this name (ASCII case-insensitive), in order.
  std::vector<std::string_view> header_values(const MimeNode& node, std::string_view name) const;
  // The first one, if any.
  std::optional<std::string_view> first_header(const MimeNode& node, std::string_view name) const;

  enum class Lookup { found, invalid_path, no_such_part };
  struct FindResult {
    Lookup status = Lookup::no_such_part;
    const MimeNode* node = nullptr;
  };
  // "0" is the message; "2.1.3" takes the 2nd child, its 1st, then its 3rd,
  // counting children exactly as the part numbering does. A piece that is not
  // a decimal integer is invalid_path; a number outside the children is
  // no_such_part.
  FindResult find(std::string_view part_path) const;

 private:
  std::string_view raw_;
  std::vector<MimeNode> nodes_;
};

// Parameters of a structured header value after its first ";" (Content-Type,
// Content-Disposition). The part before the first ";" is returned as `head`,
// trimmed. Semicolons inside quoted strings do not split.
struct MimeParamList {
  std::string head;
  std::vector<MimeParam> params;
};
MimeParamList split_mime_params(std::string_view unfolded_value);

// One parameter by name (ASCII case-insensitive), RFC 2231 aware: the extended
// forms (`name*`, `name*0`, `name*0*`, `name*1`, ...) are reassembled in
// section order, percent-decoded where marked, and win over a plain `name=`.
// Every reader of a parameter goes through here.
struct MimeParamValue {
  std::string bytes;                   // not yet decoded to text
  std::optional<std::string> charset;  // declared by an extended value; none when empty
  bool extended = false;               // from the RFC 2231 forms
};
std::optional<MimeParamValue> find_mime_param(const std::vector<MimeParam>& params, std::string_view name);

// Removes the line folds of a raw header value (CR LF, LF or CR followed by a
// space or tab: the break goes, the blank stays).
std::string unfold_raw(std::string_view value);

}  // namespace brevant::archive
