#include "cli/console.h"

#include <unistd.h>

#include <iostream>

namespace brevant::cli {

namespace {

const char* code_of(Style style) {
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

}  // namespace

Console::Console(std::ostream& out, std::ostream& err, bool out_is_tty, bool err_is_tty)
    : out_(out), err_(err), out_tty_(out_is_tty), err_tty_(err_is_tty) {}

Console& Console::standard() {
  static Console console(std::cout, std::cerr, ::isatty(1) == 1, ::isatty(2) == 1);
  return console;
}

void Console::write(std::ostream& stream, bool tty, std::string_view text, Style style) {
  if (tty && style != Style::plain) {
    stream << code_of(style) << text << "\x1b[0m\n";
  } else {
    stream << text << '\n';
  }
  stream.flush();
}

void Console::line(std::string_view text, Style style) { write(out_, out_tty_, text, style); }
void Console::error_line(std::string_view text, Style style) { write(err_, err_tty_, text, style); }

}  // namespace brevant::cli
