#include "archive/internal/mime_repair.h"

#include "archive/header_repair.h"
#include "archive/internal/mime_address.h"
#include "archive/text_decoding.h"

namespace brevant::archive::internal {
namespace {

std::vector<AddressPair> to_pairs(const std::vector<ParsedAddress>& list) {
  std::vector<AddressPair> out;
  out.reserve(list.size());
  for (const auto& a : list) out.push_back(AddressPair{a.name, a.address});
  return out;
}

std::vector<ParsedAddress> from_pairs(std::vector<AddressPair> pairs) {
  std::vector<ParsedAddress> out;
  out.reserve(pairs.size());
  for (auto& p : pairs) out.push_back(ParsedAddress{std::move(p.name), std::move(p.address)});
  return out;
}

// Raw pairs of every raw value: unfolded (and entity-replaced when asked),
// split while still encoded.
std::vector<AddressPair> raw_pairs(const std::vector<std::string>& raws, bool replace_entities) {
  std::vector<AddressPair> out;
  for (const auto& raw : raws) {
    std::string text = unfold_header(raw);
    if (replace_entities) text = replace_address_entities(text);
    for (auto& box : split_address_list(text)) out.push_back(AddressPair{std::move(box.name), std::move(box.address)});
  }
  return out;
}

bool mentions_entity(std::string_view text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != '&') continue;
    char a = static_cast<char>(text[i + 1] | 0x20), b = static_cast<char>(text[i + 2] | 0x20);
    if ((a == 'l' || a == 'g') && b == 't') return true;
    if (a == 'q' && b == 'u') return true;
  }
  return false;
}

}  // namespace

std::vector<std::string_view> HeaderRepair::raw_headers(std::string_view name) {
  raw_view_used_ = true;
  std::vector<std::string_view> out = tree_.header_values(tree_.root(), name);
  // The raw text starts at the value: blanks after the colon are not part of it.
  for (auto& v : out) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  }
  return out;
}

std::optional<std::string> HeaderRepair::subject(std::optional<std::string> current) {
  if (!needs_repair(current)) return current;
  std::vector<std::string> raws;
  for (auto v : raw_headers("subject")) raws.emplace_back(v);
  return repair_subject(current, raws);
}

std::vector<ParsedAddress> HeaderRepair::addresses(std::vector<ParsedAddress> current, std::string_view header) {
  std::vector<AddressPair> pairs = to_pairs(current);
  if (!addresses_need_repair(pairs)) return current;
  std::vector<std::string> raws;
  for (auto v : raw_headers(header)) raws.emplace_back(v);
  return from_pairs(choose_repaired_addresses(pairs, raw_pairs(raws, false)));
}

std::vector<ParsedAddress> HeaderRepair::html_escaped_addresses(std::vector<ParsedAddress> current,
                                                                std::string_view header) {
  // Entities in the raw header survive decoding as literal text, so the
  // decoded list shows the evidence without looking at the raw view.
  bool hint = false;
  for (const auto& a : current) hint = hint || mentions_entity(a.name) || mentions_entity(a.address);
  if (!hint) return current;
  std::vector<std::string> raws;
  for (auto v : raw_headers(header)) raws.emplace_back(v);
  if (!raw_addresses_look_escaped(raws)) return current;
  std::vector<AddressPair> pairs = to_pairs(current);
  return from_pairs(choose_unescaped_addresses(pairs, raw_pairs(raws, true)));
}

void HeaderRepair::filenames(std::vector<ParsedPart>& parts) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].filename && needs_repair(std::string_view(*parts[i].filename))) positions.push_back(i);
  }
  if (positions.empty()) return;
  raw_view_used_ = true;
  const auto& nodes = tree_.nodes();
  // The tree is the one the parts were read from, so the walk lines up by
  // construction; the check keeps a mismatch from renaming the wrong part.
  if (nodes.size() != parts.size()) return;
  auto raw_of = [&](const MimeNode& node, std::string_view name) -> std::optional<std::string_view> {
    auto v = tree_.first_header(node, name);
    if (v) {
      while (!v->empty() && (v->front() == ' ' || v->front() == '\t')) v->remove_prefix(1);
    }
    return v;
  };
  for (std::size_t i : positions) {
    const MimeNode& node = nodes[i];
    if (node.path != parts[i].part_path) return;
    std::optional<std::string_view> own;
    if (parts[i].filename) own = *parts[i].filename;
    RawFilename raw =
        collect_raw_filename(raw_of(node, "content-disposition"), raw_of(node, "content-type"), own);
    parts[i].filename = choose_filename(*parts[i].filename, raw);
  }
}

}  // namespace brevant::archive::internal
