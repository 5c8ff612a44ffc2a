// A second process for the writer-lock tests: builds an ArchiveRuntime on the
// root given and reports.
//   writer_lock_probe ROOT try          exit 0 built, 3 refused (message on stdout), 4 other error
//   writer_lock_probe ROOT hold [child] builds, optionally starts `sleep 300`
//                                       (fork + exec; prints "child PID"), prints
//                                       "held", then waits to be killed
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "app/archive_runtime.h"

using namespace brevant;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto settings = std::make_shared<config::Settings>();
  settings->archive.data_root = argv[1];
  std::unique_ptr<app::ArchiveRuntime> runtime;
  try {
    runtime = std::make_unique<app::ArchiveRuntime>(settings);
  } catch (const app::WriterLockedError& e) {
    std::printf("%s\n", e.what());
    return 3;
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    return 4;
  }
  if (std::strcmp(argv[2], "try") == 0) {
    std::printf("acquired\n");
    return 0;
  }
  if (argc > 3 && std::strcmp(argv[3], "child") == 0) {
    // Report the child only once it has exec'd: until then it still holds a
    // copy of every descriptor, the locked one included. The pipe's write end
    // is close-on-exec, so end-of-file on the read end means exec happened.
    int exec_pipe[2];
    if (pipe2(exec_pipe, O_CLOEXEC) != 0) return 4;
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(exec_pipe[1]);
    char ignored;
    while (::read(exec_pipe[0], &ignored, 1) > 0) {
    }
    ::close(exec_pipe[0]);
    std::printf("child %d\n", static_cast<int>(pid));
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) pause();
}
