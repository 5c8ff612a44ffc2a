#pragma once
// Starts a program for a benchmark with exactly the environment given:
// standard input and output on /dev/null, standard error into `log`
// (truncated, 0600). Answers the child's pid; the caller stops and reaps it.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brevant::bench {

inline pid_t spawn_with_env(std::vector<std::string> args, std::vector<std::string> env,
                            const std::filesystem::path& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    std::vector<char*> argv_c, envp;
    for (auto& a : args) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    ::execve(argv_c[0], argv_c.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace brevant::bench
