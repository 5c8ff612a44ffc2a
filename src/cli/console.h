#pragma once
// The one styled terminal writer of every command: cyan for progress and
// headings, green for success ("✓ ..."), yellow for warnings, red for errors,
// dim for hints, bold for titles. Styles are dropped when the stream is not
// a terminal.
#include <iosfwd>
#include <string_view>

namespace brevant::cli {

enum class Style { plain, cyan, green, yellow, red, dim, bold };

class Console {
 public:
  Console(std::ostream& out, std::ostream& err, bool out_is_tty, bool err_is_tty);
  // Standard output and error of the process.
  static Console& standard();

  void line(std::string_view text, Style style = Style::plain);
  void error_line(std::string_view text, Style style = Style::plain);
  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }

 private:
  void write(std::ostream& stream, bool tty, std::string_view text, Style style);
  std::ostream& out_;
  std::ostream& err_;
  bool out_tty_;
  bool err_tty_;
};

}  // namespace brevant::cli
