// A whole run of a program, timed from outside: the benches that measure frontend as a
// user runs it.
//
//   Timing     wall and CPU seconds, the largest resident set, the exit code
//   TimedRun   runs the program in a folder, standard output to a file (or nowhere), and
//              waits for it; the CPU time and the resident set are those of the program
//              and of every worker it waited for
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

struct Timing {
  double Wall = 0;   // seconds
  double Cpu = 0;    // user and system seconds of the program and its workers
  long PeakKiB = 0;  // the largest resident set of the program or any of its workers
  int Code = -1;
};

inline Timing TimedRun(const std::vector<std::string>& args, const std::filesystem::path& dir,
                       const std::string& out = "/dev/null") {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  Timing t;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return t;
  int status = 0;
  rusage use{};
  ::wait4(pid, &status, 0, &use);
  t.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.Cpu = use.ru_utime.tv_sec + use.ru_utime.tv_usec * 1e-6 + use.ru_stime.tv_sec +
          use.ru_stime.tv_usec * 1e-6;
  t.PeakKiB = use.ru_maxrss;
  t.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return t;
}

}  // namespace bench
