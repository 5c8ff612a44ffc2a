/*
 * Draws a box table as UTF-8 text, with escape-code styling on request. Rows are cleaned and
 * fitted to the column count as they are added, so render can index them by column. It first
 * measures the widest cell of each column, then writes title, rules and lines to those widths.
 * Measuring decodes the text one code point at a time and asks wcwidth, whose answers depend on
 * the process's LC_CTYPE, so display_width settles that before it measures.
 */
#include "cli/table.h"

#include <langinfo.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <mutex>

namespace brevant::cli {

namespace {

// One code point from `text` at `i` (advanced); U+FFFD for a malformed byte.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  int extra = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text uses up one byte, not the rest, so decoding resumes
  // at the very next byte.
  if (i + extra >= text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 94 80 starts as 0x02, becomes 0x94, then 0x2500,
    // the "─" of the rules.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += extra + 1;
  return cp;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

// Works on single bytes; those from 0x80 up pass unchanged, so multibyte UTF-8 sequences stay
// whole.
std::string sanitize(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t k = 0; k < n; ++k) out += piece;
  return out;
}

std::string styled_text(const std::string& text, Style style, bool styled) {
  if (!styled || style == Style::plain) return text;
  return std::string(style_code(style)) + text + "\x1b[0m";
}

}  // namespace

void ensure_utf8_ctype() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* codeset = nl_langinfo(CODESET);
    if (codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0) return;
    // The user's own locale is tried before the fixed fallback, so it is kept when it is already
    // UTF-8.
    if (std::setlocale(LC_CTYPE, "") != nullptr) {
      codeset = nl_langinfo(CODESET);
      if (codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0) return;
    }
    std::setlocale(LC_CTYPE, "C.UTF-8");
  });
}

std::size_t display_width(std::string_view text) {
  ensure_utf8_ctype();
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = next_code_point(text, i);
    if (is_control(cp)) continue;
    const int w = ::wcwidth(static_cast<wchar_t>(cp));
    width += w < 0 ? 1 : static_cast<std::size_t>(w);
  }
  return width;
}

Table::Table(std::string title, std::vector<TableColumn> columns)
    : title_(std::move(title)), columns_(std::move(columns)) {}

void Table::add_row(std::vector<std::string> cells) {
  cells.resize(columns_.size());
  for (auto& cell : cells) cell = sanitize(cell);
  rows_.push_back(std::move(cells));
}

std::string Table::render(bool styled) const {
  const std::size_t n = columns_.size();
  std::vector<std::size_t> widths(n);
  for (std::size_t c = 0; c < n; ++c) {
    widths[c] = display_width(columns_[c].header);
    for (const auto& row : rows_) widths[c] = std::max(widths[c], display_width(row[c]));
  }
  const auto rule = [&](std::string_view left, std::string_view mid, std::string_view right) {
    std::string line(left);
    for (std::size_t c = 0; c < n; ++c) {
      line += repeat("─", widths[c] + 2);
      line += c + 1 < n ? mid : right;
    }
    return line + "\n";
  };
  const auto row_line = [&](const std::vector<std::string>& cells, bool header) {
    std::string line = "│";
    for (std::size_t c = 0; c < n; ++c) {
      // Padding is measured on the bare cell, because the escape codes styled_text adds take no
      // room on the screen.
      const std::string& cell = cells[c];
      const Style style = header ? Style::bold : columns_[c].style;
      line += " " + styled_text(cell, style, styled) + std::string(widths[c] - display_width(cell), ' ') + " │";
    }
    return line + "\n";
  };
  // One left border, then per column its width, two spaces and a border: widths 4 and 6 give 1 + 7
  // + 9 = 17, so a title 5 wide is indented by 6.
  std::size_t total = 1;
  for (std::size_t w : widths) total += w + 3;
  std::string out;
  if (!title_.empty()) {
    const std::size_t title_width = display_width(title_);
    const std::size_t pad = total > title_width ? (total - title_width) / 2 : 0;
    out += std::string(pad, ' ') + styled_text(title_, Style::bold, styled) + "\n";
  }
  std::vector<std::string> headers;
  for (const auto& column : columns_) headers.push_back(sanitize(column.header));
  out += rule("┌", "┬", "┐");
  out += row_line(headers, true);
  out += rule("├", "┼", "┤");
  for (const auto& row : rows_) out += row_line(row, false);
  out += rule("└", "┴", "┘");
  return out;
}

}  // namespace brevant::cli
