// The packaged program. Arguments run the command line.
#include "cli/cli.h"

int main(int argc, char** argv) { return brevant::cli::run(argc, argv); }
