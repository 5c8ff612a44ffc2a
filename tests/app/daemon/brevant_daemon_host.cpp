// Stands in for the program's command line in the daemon tests: started as
// "<this> daemon start --foreground", it runs the daemon in the foreground.
#include <cstring>
#include <iostream>

#include "app/daemon/daemon_service.h"

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "daemon") != 0 || std::strcmp(argv[2], "start") != 0 ||
      std::strcmp(argv[3], "--foreground") != 0) {
    std::cerr << "usage: " << argv[0] << " daemon start --foreground\n";
    return 2;
  }
  try {
    brevant::daemon::run_daemon();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
