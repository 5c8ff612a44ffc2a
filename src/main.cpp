// The packaged program. Arguments run the command line.
#include <CLI/CLI.hpp>

#include <iostream>

#include "utils/version.h"

int main(int argc, char** argv) {
  CLI::App app{"brevant: a private mail archive and sending system on your own machine", "brevant"};
  app.set_version_flag("--version", brevant::VERSION);
  app.require_subcommand(0);
  CLI11_PARSE(app, argc, argv);
  if (argc <= 1) {
    std::cout << app.help();
  }
  return 0;
}
