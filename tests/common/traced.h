// The real programs under strace: a kill or a failed call injected at a chosen system
// call, and the calls of one save listed in their order.
//
//   StraceWorks, NEED_STRACE   whether strace can trace here; the skip when it cannot
//   Traced                     a program with its arguments under one strace expression
//   CallsOfASave               the system calls of a save, from its first lock on
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/program.h"
#include "tests/common/tempdir.h"

inline bool StraceWorks() {
  static const bool works = [] {
    TempDir dir;
    ProgramRun r =
        RunProgram(dir.Path, "/usr/bin/strace",
                   {"-f", "-o", "/dev/null", "-e", "inject=getpid:error=EPERM", "/bin/true"});
    return r.ExitCode == 0;
  }();
  return works;
}

#define NEED_STRACE() \
  if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace here (scripts/setup installs it)"

// `program` with `args` under strace, with the strace expression `expr` and any further
// strace words (`-P PATH`) before it.
inline ProgramRun Traced(const std::filesystem::path& dir, const std::string& expr,
                         const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = "", const std::string& log = "/dev/null",
                         const std::vector<std::string>& more = {}) {
  std::vector<std::string> words = {"-f", "-o", log};
  words.insert(words.end(), more.begin(), more.end());
  words.insert(words.end(), {"-e", expr, ProgramPath(program).string()});
  words.insert(words.end(), args.begin(), args.end());
  ProgramOptions o;
  o.Input = input;
  o.TimeoutSeconds = 60;
  // The leak checker cannot work under a tracer (it ends the program with an error of its
  // own); the untraced runs of the sanitizer build still check for leaks.
  o.Env = {{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}};
  return RunProgram(dir, "/usr/bin/strace", words, o);
}

// The system calls of one save in their order, from a traced run: name and the
// how-many-th of its name it is since the program started. With `changesOnly`, only the
// calls that may change what is on disk: a kill at a close, or at an open for reading,
// leaves the files as a kill at the next call does.
inline std::vector<std::pair<std::string, int>> CallsOfASave(
    const std::filesystem::path& dir, const std::vector<std::string>& args,
    const std::string& program = "frontend", bool changesOnly = false) {
  TempDir logs;
  const std::string log = (logs / "log").string();
  Traced(dir, "trace=flock,openat,write,pwrite64,fsync,fchmod,link,rename,unlink,close", program,
         args, "", log);
  std::ifstream in(log);
  std::map<std::string, int> seen;
  std::vector<std::pair<std::string, int>> calls;
  bool saving = false;
  for (std::string line; std::getline(in, line);) {
    auto paren = line.find('(');
    if (paren == std::string::npos) continue;
    auto space = line.rfind(' ', paren);
    std::string name = line.substr(space == std::string::npos ? 0 : space + 1, paren - space - 1);
    const int n = ++seen[name];
    if (name == "flock") saving = true;  // the save begins with its lock
    const bool reads =
        name == "close" ||
        (name == "openat" && line.find("O_WRONLY") == std::string::npos &&
         line.find("O_RDWR") == std::string::npos && line.find("O_CREAT") == std::string::npos);
    if (saving && !(changesOnly && reads)) calls.emplace_back(name, n);
  }
  return calls;
}
