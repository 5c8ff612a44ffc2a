#pragma once
// The terminal table of every listing command: an optional title over a box
// drawn with line characters, each column as wide as its widest cell in
// terminal cells (wide CJK characters count 2), styles only when the output
// is a terminal.
#include <string>
#include <string_view>
#include <vector>

#include "cli/console.h"

namespace brevant::cli {

// Cells `text` takes on a terminal: wcwidth of each code point under a UTF-8
// character type (made the process's LC_CTYPE on first use when it is not
// one); control characters count 0, unprintable ones 1, a malformed byte 1.
std::size_t display_width(std::string_view text);

// Makes the process's LC_CTYPE a UTF-8 one when it is not ("C.UTF-8").
void ensure_utf8_ctype();

struct TableColumn {
  std::string header;
  Style style = Style::plain;  // of the cells, not the header
};

class Table {
 public:
  Table(std::string title, std::vector<TableColumn> columns);
  // Missing cells are blank, extra ones dropped; control characters in a
  // cell are shown as spaces so they cannot break the box.
  void add_row(std::vector<std::string> cells);
  // The lines of the table, each ending in "\n".
  std::string render(bool styled) const;

 private:
  std::string title_;
  std::vector<TableColumn> columns_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace brevant::cli
