#pragma once
// Header repair over one parse: re-reads headers from the raw text the tree
// keeps (encoded words still encoded, 8-bit bytes still bytes) with the
// archive's decoding ladders, only on evidence, and replaces a decoded value
// only with a strictly better one. The raw view is gathered on first need.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/mime_parser.h"
#include "archive/mime_tree.h"

namespace brevant::archive::internal {

class HeaderRepair {
 public:
  explicit HeaderRepair(const MimeTree& tree) : tree_(tree) {}

  std::optional<std::string> subject(std::optional<std::string> current);
  std::vector<ParsedAddress> addresses(std::vector<ParsedAddress> current, std::string_view header);
  std::vector<ParsedAddress> html_escaped_addresses(std::vector<ParsedAddress> current, std::string_view header);
  // Repairs file names in place; `parts` is the part list in tree order.
  void filenames(std::vector<ParsedPart>& parts);

  // Whether any repair needed the raw view (tests check that ordinary mail
  // never does).
  bool raw_view_used() const noexcept { return raw_view_used_; }

 private:
  std::vector<std::string_view> raw_headers(std::string_view name);

  const MimeTree& tree_;
  bool raw_view_used_ = false;
};

}  // namespace brevant::archive::internal
