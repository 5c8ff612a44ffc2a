#include "cli/console.h"

#include <fcntl.h>
#include <termios.h>
#include <csignal>
#include <unistd.h>

#include <charconv>
#include <iostream>

#include "cli/table.h"
#include "utils/unicode.h"

namespace brevant::cli {

const char* style_code(Style style) {
  switch (style) {
    case Style::cyan: return "\x1b[36m";
    case Style::green: return "\x1b[32m";
    case Style::yellow: return "\x1b[33m";
    case Style::red: return "\x1b[31m";
    case Style::dim: return "\x1b[2m";
    case Style::bold: return "\x1b[1m";
    case Style::plain: break;
  }
  return "";
}

Console::Console(std::ostream& out, std::ostream& err, std::istream& in, bool out_is_tty, bool err_is_tty,
                 bool in_is_tty)
    : out_(out), err_(err), in_(in), out_tty_(out_is_tty), err_tty_(err_is_tty), in_tty_(in_is_tty) {}

Console& Console::standard() {
  static Console console(std::cout, std::cerr, std::cin, ::isatty(1) == 1, ::isatty(2) == 1, ::isatty(0) == 1);
  return console;
}

void Console::write(std::ostream& stream, bool tty, std::string_view text, Style style, bool newline) {
  if (tty && style != Style::plain) {
    stream << style_code(style) << text << "\x1b[0m";
  } else {
    stream << text;
  }
  if (newline) stream << '\n';
  stream.flush();
}

void Console::line(std::string_view text, Style style) { write(out_, out_tty_, text, style, true); }
void Console::text(std::string_view text, Style style) { write(out_, out_tty_, text, style, false); }
void Console::error_line(std::string_view text, Style style) { write(err_, err_tty_, text, style, true); }

void Console::progress(std::string_view text) {
  if (!out_tty_) return;
  // Back to the line's start and clear it, so a shorter text leaves nothing behind.
  out_ << "\r\x1b[K";
  write(out_, true, text, Style::cyan, false);
  progress_shown_ = true;
}

void Console::end_progress() {
  if (!out_tty_ || !progress_shown_) return;
  out_ << "\r\x1b[K";
  out_.flush();
  progress_shown_ = false;
}
void Console::table(const Table& table) {
  out_ << table.render(out_tty_);
  out_.flush();
}

namespace {

// Standard input becomes /dev/null: a read in progress ends with EINTR, one
// about to start sees end of input (async-signal-safe calls only).
extern "C" void on_question_interrupt(int) {
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::close(null_fd);
  }
}

// From before a question is shown until its answer is read, Ctrl+C ends the
// read as end of input instead of killing the process, so the terminal's
// echo is restored and the command ends as a declined question.
class InterruptibleQuestion {
 public:
  InterruptibleQuestion() {
    struct sigaction action {};
    action.sa_handler = on_question_interrupt;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGINT, &action, &old_);
  }
  ~InterruptibleQuestion() { ::sigaction(SIGINT, &old_, nullptr); }
  InterruptibleQuestion(const InterruptibleQuestion&) = delete;
  InterruptibleQuestion& operator=(const InterruptibleQuestion&) = delete;

 private:
  struct sigaction old_ {};
};

}  // namespace

std::string Console::read_answer_line(bool hidden) {
  std::string answer;
  bool got = false;
  if (hidden && in_tty_ && &in_ == &std::cin) {
    // The terminal itself, kept even if an interrupt swaps standard input.
    const int tty = ::dup(0);
    termios old_mode{};
    const bool have_mode = tty >= 0 && ::tcgetattr(tty, &old_mode) == 0;
    if (have_mode) {
      termios quiet = old_mode;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    got = static_cast<bool>(std::getline(in_, answer));
    if (have_mode) ::tcsetattr(tty, TCSAFLUSH, &old_mode);
    if (tty >= 0) ::close(tty);
    out_ << '\n';
  } else {
    got = static_cast<bool>(std::getline(in_, answer));
    // Piped answers are not echoed by a terminal: end the question's line.
    if (!in_tty_) out_ << '\n';
  }
  out_.flush();
  if (!got) throw InputAborted();
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  return answer;
}

std::string Console::prompt(std::string_view question, const std::optional<std::string>& default_value) {
  const InterruptibleQuestion interruptible;
  std::string label(question);
  if (default_value && !default_value->empty()) label += " [" + *default_value + "]";
  label += ": ";
  text(label);
  std::string answer{unicode::trim(read_answer_line(false))};
  if (answer.empty() && default_value) return *default_value;
  return answer;
}

long long Console::prompt_int(std::string_view question, long long default_value) {
  for (;;) {
    const std::string answer = prompt(question, std::to_string(default_value));
    long long value = 0;
    auto [ptr, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), value);
    if (ec == std::errc() && ptr == answer.data() + answer.size() && !answer.empty()) return value;
    error_line("Error: '" + answer + "' is not a valid integer.");
  }
}

bool Console::confirm(std::string_view question, bool default_yes) {
  const InterruptibleQuestion interruptible;
  for (;;) {
    text(std::string(question) + (default_yes ? " [Y/n]: " : " [y/N]: "));
    std::string answer = unicode::ascii_lower(unicode::trim(read_answer_line(false)));
    if (answer.empty()) return default_yes;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    error_line("Error: invalid input");
  }
}

std::string Console::prompt_hidden(std::string_view question) {
  const InterruptibleQuestion interruptible;
  text(std::string(question) + ": ");
  return read_answer_line(true);
}

}  // namespace brevant::cli
