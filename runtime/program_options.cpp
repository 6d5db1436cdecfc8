/*
 * Scans the leading arguments for an option and answers the first one found; the program's own
 * function runs only when the scan finds none.
 */
#include "runtime/program_options.h"

#include <cstdio>
#include <cstring>

#ifndef TONO_VERSION
#define TONO_VERSION "unknown"
#endif

namespace runtime {

namespace {

bool IsOption(const char* arg, bool numbers) {
  if (arg[0] != '-' || arg[1] == '\0') return false;
  // With Numbers set, -5 and -.5 pass as values, while -x still counts as an option.
  if (numbers && ((arg[1] >= '0' && arg[1] <= '9') || arg[1] == '.')) return false;
  return true;
}

// -1 when the arguments hold no option, else the exit code after the answer.
int AnswerProgramOptions(int argc, char** argv, const ProgramHelp& help) {
  // argc counts the program's name too: `report a --help` with Parameters 1 gives last = 1, so
  // --help is not looked at.
  const int last = help.Parameters < argc - 1 ? help.Parameters : argc - 1;
  for (int i = 1; i <= last; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--") == 0) return -1;
    if (!IsOption(arg, help.Numbers)) continue;
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::printf("usage: %s\n%s", help.Usage.c_str(), help.Text.c_str());
      std::fflush(stdout);
      return 0;
    }
    if (std::strcmp(arg, "--version") == 0) {
      std::printf("%s (tonoscope) %s\n", help.Name, TONO_VERSION);
      std::fflush(stdout);
      return 0;
    }
    std::fprintf(stderr, "%s: unknown option %s\nusage: %s\n", help.Name, arg, help.Usage.c_str());
    return 64;
  }
  return -1;
}

}  // namespace

int ProgramMain(int argc, char** argv, const ProgramHelp& help, int (*run)(int, char**)) {
  const int answered = AnswerProgramOptions(argc, argv, help);
  // Exit code 0 is an answer as well, so after --help `run` is not called.
  return answered >= 0 ? answered : run(argc, argv);
}

}  // namespace runtime
