#pragma once
// Runs the built `brevant` program as a user would: its own process with a
// given HOME and settings environment, standard input from a text, both
// output streams captured (not terminals).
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
};

CliRun run_cli(const CliEnv& env, const std::vector<std::string>& args, const std::string& input = "");

}  // namespace brevant::test
