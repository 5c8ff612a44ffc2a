/*
 * Runs the program under test as a child process, with its three standard streams either on files
 * in a folder of the test's home or on a pseudo-terminal, and turns its end into an exit status
 * and captured text. spawn_cli writes the input and forks, wait_cli reaps the child and then reads
 * the files, and run_cli chains the two. The file names are fixed per home, so runs that share a
 * home must be waited for one after the other.
 */
#include "cli/run_cli.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "support/child_process.h"

namespace brevant::test {

namespace {

// A file that is missing or empty gives an empty string, not an error.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> environment_of(const CliEnv& env) {
  std::vector<std::string> vars = {
      "HOME=" + env.home.string(),
      "PATH=/usr/bin:/bin",
      "LANG=C.UTF-8",
      "BREVANT_API_HOST=127.0.0.1",
      "BREVANT_API_PORT=" + std::to_string(env.api_port),
      "BREVANT_ARCHIVE_DATA_ROOT=" + (env.home / "archive").string(),
      "ASAN_OPTIONS=detect_leaks=0",
  };
  vars.insert(vars.end(), env.extra.begin(), env.extra.end());
  return vars;
}

// The program with `args` and the environment of `env`, to exec in a child.
PreparedExec cli_exec(const CliEnv& env, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BREVANT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return PreparedExec(std::move(argv), environment_of(env));
}

}  // namespace

pid_t spawn_cli(const CliEnv& env, const std::vector<std::string>& args, const std::string& input) {
  const std::filesystem::path dir = env.home / ".cli-run";
  std::filesystem::create_directories(dir);
  const std::string in_path = (dir / "in").string(), out_path = (dir / "out").string(),
                    err_path = (dir / "err").string();
  { std::ofstream(in_path, std::ios::binary) << input; }
  const std::string stdin_path = env.stdin_file.empty() ? in_path : env.stdin_file.string();
  // Built before the fork, so the child has no strings to allocate between fork and exec; another
  // thread of the test process could hold the heap lock at that moment.
  const PreparedExec program = cli_exec(env, args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int i = ::open(stdin_path.c_str(), O_RDONLY);
    const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    program.exec();
  }
  return pid;
}

CliRun run_cli_on_terminal(const CliEnv& env, const std::vector<std::string>& args) {
  int master = -1;
  const PreparedExec program = cli_exec(env, args);
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) program.exec();
  CliRun run;
  // With no child there is nothing to read or reap, and the status stays at its default of -1.
  if (pid < 0) return run;
  char chunk[4096];
  // The terminal is drained before waitpid: a program with more output than the terminal buffers
  // would block in its write and never exit.
  for (;;) {
    const ssize_t n = ::read(master, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the program has closed the terminal
    run.out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit gives its own code and a death by signal gives 128 plus the signal number, so
  // SIGKILL (9) reads as 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string cli_output(const CliEnv& env) { return slurp(env.home / ".cli-run" / "out"); }

CliRun wait_cli(const CliEnv& env, pid_t pid) {
  const std::filesystem::path dir = env.home / ".cli-run";
  int status = 0;
  ::waitpid(pid, &status, 0);
  CliRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Read only after the child has been reaped, when it can write no more.
  run.out = slurp(dir / "out");
  run.err = slurp(dir / "err");
  return run;
}

CliRun run_cli(const CliEnv& env, const std::vector<std::string>& args, const std::string& input) {
  return wait_cli(env, spawn_cli(env, args, input));
}

}  // namespace brevant::test
