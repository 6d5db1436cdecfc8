// Runs a piece of a program in a forked child, as the program would run it, and gives
// back its exit code and what it wrote on standard output. For code that ends the
// program through Halt.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

struct ChildResult {
  int ExitCode = -1;  // -1 when the child did not exit normally
  std::string Output;
};

inline ChildResult RunInChild(const std::function<void()>& body) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) std::abort();
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    ::dup2(pipefd[1], STDOUT_FILENO);
    ::close(pipefd[1]);
    body();
    std::fflush(stdout);
    std::_Exit(0);
  }
  ::close(pipefd[1]);
  ChildResult result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) result.Output.append(buf, n);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  return result;
}
