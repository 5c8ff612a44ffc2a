// Any bytes through the MIME parser: it either parses or raises its parse
// error, never crashes, reads out of bounds or loops. Every text it returns is
// UTF-8, and every part path leads back to the same part of the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "archive/mime_parser.h"
#include "archive/mime_tree.h"
#include "utils/unicode.h"

using namespace brevant;
using namespace brevant::archive;

namespace {

void check_utf8(const std::string& text) {
  if (!unicode::is_valid_utf8(text)) std::abort();
}
void check_utf8(const std::optional<std::string>& text) {
  if (text) check_utf8(*text);
}
void check_addresses(const std::vector<ParsedAddress>& list) {
  for (const auto& a : list) {
    check_utf8(a.name);
    check_utf8(a.address);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes raw(reinterpret_cast<const char*>(data), size);
  ParsedMessage m;
  try {
    m = MimeParser().parse(raw);
  } catch (const MimeParseError&) {
    return 0;
  }
  check_utf8(m.subject);
  check_utf8(m.body_text);
  check_utf8(m.rfc_message_id);
  check_utf8(m.reply_to);
  for (const auto& r : m.references) check_utf8(r);
  check_addresses(m.from_addresses);
  check_addresses(m.to_addresses);
  check_addresses(m.cc_addresses);
  check_addresses(m.reply_to_addresses);
  if (m.semantic_fingerprint.size() != 64) std::abort();

  MimeTree tree = MimeTree::parse(raw);
  if (tree.nodes().size() != m.parts.size()) std::abort();
  for (std::size_t i = 0; i < m.parts.size(); ++i) {
    const ParsedPart& p = m.parts[i];
    for (const auto* text : {&p.charset, &p.disposition, &p.filename, &p.content_id, &p.transfer_encoding}) {
      check_utf8(*text);
    }
    auto found = tree.find(p.part_path);
    if (found.status != MimeTree::Lookup::found || found.node != &tree.nodes()[i]) std::abort();
    if (p.decoded_size.has_value() != p.decoded_sha256.has_value()) std::abort();
    const MimeNode& node = tree.nodes()[i];
    if (node.begin > node.body_begin || node.body_begin > node.end || node.end > size) std::abort();
  }
  return 0;
}
