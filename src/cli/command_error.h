#pragma once
// How a command's failure ends the process: "Error: <message>" on standard
// error and exit status 1.
#include <functional>
#include <stdexcept>
#include <string>

namespace brevant::cli {

// Raised to end the program with a status once the command has reported.
class CommandExit : public std::exception {
 public:
  explicit CommandExit(int status) : status_(status) {}
  int status() const noexcept { return status_; }
  const char* what() const noexcept override { return "command exit"; }

 private:
  int status_;
};

// Runs a command body; an error it raises is printed as "Error: <message>"
// and becomes CommandExit(1).
void run_command(const std::function<void()>& body);

}  // namespace brevant::cli
