#pragma once
// The command line `brevant`: the root group and its command tree. Each
// command group registers itself in cli.cpp; a command that fails prints
// "Error: <message>" on standard error and exits 1, a bad option or argument
// prints the usage and the parser's error and exits 2, success exits 0.
namespace brevant::cli {

// Parses and runs; answers the process's exit status.
int run(int argc, char** argv);

}  // namespace brevant::cli
