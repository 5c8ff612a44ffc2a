#pragma once
// The one styled terminal writer of every command: cyan for progress and
// headings, green for success ("✓ ..."), yellow for warnings, red for errors,
// dim for hints, bold for titles. Styles are dropped when the stream is not
// a terminal. Questions read standard input: hidden input through termios
// when it is a terminal, a plain line otherwise (so answers can be piped).
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace brevant::cli {

enum class Style { plain, cyan, green, yellow, red, dim, bold };

// The escape sequence that starts `style` ("" for plain).
const char* style_code(Style style);

class Table;

// End of input or an interrupted question: the command stops, nothing more
// is done ("Aborted!" on standard error, exit status 1).
class InputAborted : public std::exception {
 public:
  const char* what() const noexcept override { return "Aborted!"; }
};

class Console {
 public:
  Console(std::ostream& out, std::ostream& err, std::istream& in, bool out_is_tty, bool err_is_tty, bool in_is_tty);
  // Standard output, error and input of the process.
  static Console& standard();

  void line(std::string_view text, Style style = Style::plain);
  // Without the line end, for a label the next piece completes.
  void text(std::string_view text, Style style = Style::plain);
  void error_line(std::string_view text, Style style = Style::plain);
  // A status line that each call rewrites in place, in cyan; `end_progress`
  // clears it. Only on a terminal: elsewhere both do nothing, so piped output
  // holds the results alone.
  void progress(std::string_view text);
  void end_progress();
  void table(const Table& table);
  bool out_is_tty() const noexcept { return out_tty_; }
  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }

  // "question [default]: "; the trimmed answer or the default for an empty
  // one. InputAborted at end of input.
  std::string prompt(std::string_view question, const std::optional<std::string>& default_value = std::nullopt);
  // Asks again until the answer is a whole number.
  long long prompt_int(std::string_view question, long long default_value);
  // "question [y/N]: " (or [Y/n]); "y"/"yes" and "n"/"no" in any case, empty
  // for the default, anything else asked again.
  bool confirm(std::string_view question, bool default_yes);
  // Not echoed on a terminal; the answer as typed (not trimmed).
  std::string prompt_hidden(std::string_view question);

 private:
  void write(std::ostream& stream, bool tty, std::string_view text, Style style, bool newline);
  std::string read_answer_line(bool hidden);
  std::ostream& out_;
  std::ostream& err_;
  std::istream& in_;
  bool out_tty_;
  bool err_tty_;
  bool in_tty_;
  bool progress_shown_ = false;
};

}  // namespace brevant::cli
