// Runs a real program of the build as a user runs it: in a folder, with arguments, an
// optional standard input and settings, and gives back its exit code and what it wrote.
//
//   ProgramPath   a program of TONO_BIN by name (a name with a '/' is a path already)
//   RunProgram    runs it in a forked child; standard output and error go to files
//                 (no pipe can fill up), read back when it has ended
//
// The child always starts from the test settings: no display, no key script, no simulated
// patient, adapter or screenshot of the caller's environment; the headless screen, the
// fast clock and no sound. `Env` adds to or overrides them; a value of "-" removes one.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/tempdir.h"

struct ProgramOptions {
  std::map<std::string, std::string> Env;
  std::string Input;               // standard input (empty: an empty file)
  std::string StdoutPath;          // when given, standard output is appended to this file
  bool ErrorIntoOutput = false;    // standard error joins standard output
  std::function<void()> InChild;   // runs in the child just before the program starts
  unsigned TimeoutSeconds = 300;   // a program that hangs is ended by SIGALRM
};

struct ProgramRun {
  int ExitCode = -1;  // -1 when it did not exit by itself
  int Signal = 0;     // the signal that ended it, if one did
  std::string Out;    // standard output (empty when it went to StdoutPath)
  std::string Err;    // standard error
};

inline std::filesystem::path ProgramPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* bin = std::getenv("TONO_BIN");
  return std::filesystem::path(bin != nullptr ? bin : ".") / name;
}

inline std::string ReadWholeFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline ProgramRun RunProgram(const std::filesystem::path& dir, const std::string& program,
                             const std::vector<std::string>& args,
                             const ProgramOptions& options = {}) {
  TempDir io;
  const std::string in = (io / "in").string(), out = (io / "out").string(),
                    err = (io / "err").string();
  WriteBytes(io / "in", std::vector<uint8_t>(options.Input.begin(), options.Input.end()));
  std::map<std::string, std::string> env = {{"TONO_VIDEO", "headless"},
                                            {"TONO_CLOCK", "fast"},
                                            {"TONO_SOUND", "off"}};
  for (const auto& [k, v] : options.Env) env[k] = v;
  const std::string path = ProgramPath(program).string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) std::_Exit(120);
    const int fi = ::open(in.c_str(), O_RDONLY);
    const int fo = options.StdoutPath.empty()
                       ? ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                       : ::open(options.StdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fi < 0 || fo < 0 || fe < 0) std::_Exit(121);
    ::dup2(fi, STDIN_FILENO);
    ::dup2(fo, STDOUT_FILENO);
    ::dup2(options.ErrorIntoOutput ? fo : fe, STDERR_FILENO);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "TONO_KEYS", "TONO_SIM", "TONO_BOARD",
                             "TONO_ADAPTER", "TONO_SCREENSHOT"})
      ::unsetenv(name);
    for (const auto& [k, v] : env) {
      if (v == "-")
        ::unsetenv(k.c_str());
      else
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    if (options.InChild) options.InChild();
    std::vector<std::string> words = {path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::alarm(options.TimeoutSeconds);
    ::execv(path.c_str(), argv.data());
    std::_Exit(127);
  }
  ProgramRun run;
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return run;
  if (WIFEXITED(status)) run.ExitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.Signal = WTERMSIG(status);
  if (options.StdoutPath.empty()) run.Out = ReadWholeFile(out);
  run.Err = ReadWholeFile(err);
  return run;
}
