#pragma once
// Runs the built `brevant` program as a user would: its own process with a
// given HOME and settings environment, standard input from a text, both
// output streams captured (not terminals).
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brevant::test {

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

struct CliEnv {
  std::filesystem::path home;
  int api_port = 0;
  std::vector<std::string> extra;  // NAME=value
  std::filesystem::path stdin_file;  // read in place of the input text when set (a FIFO)
};

CliRun run_cli(const CliEnv& env, const std::vector<std::string>& args, const std::string& input = "");
// The same on a terminal of its own (a pseudo-terminal): both output streams
// arrive together in `out`, as a user sees them, line ends as "\r\n".
CliRun run_cli_on_terminal(const CliEnv& env, const std::vector<std::string>& args);

// The same started in the background: its pid; its output grows in the
// files `out` and `err` of `home`/.cli-run until wait_cli reaps it.
pid_t spawn_cli(const CliEnv& env, const std::vector<std::string>& args, const std::string& input = "");
CliRun wait_cli(const CliEnv& env, pid_t pid);
std::string cli_output(const CliEnv& env);

}  // namespace brevant::test
