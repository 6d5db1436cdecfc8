// The two options every program answers, read the same way everywhere:
//
//   --help     what the program does and how it is called, on stdout; exit 0
//   --version  the program's name and the system's version, on stdout; exit 0
//
// An argument that starts with "-" (more than the "-" alone) is an option, so that
// `report --help` never writes a page to a file of that name: a file whose name starts
// with "-" is given as ./-x. "--" ends the options. Only the first `parameters`
// arguments are looked at (those the program reads); where the program takes numbers, a
// "-" before a digit or a point is a sign, not an option.
//
//   ProgramMain   a program's main: when the arguments hold an option, the answer (or,
//                 for any other option, "<program>: unknown option X" and the usage
//                 line on stderr) and its exit code, 0 or 64; else `run`
#pragma once

#include <string>

namespace runtime {

struct ProgramHelp {
  const char* Name;      // "report"
  std::string Usage;     // "report [FILE]"
  std::string Text;      // the rest of the help, lines ending in "\n"
  int Parameters = 0;    // the arguments the program reads
  bool Numbers = false;  // they are numbers, which may be negative
};

int ProgramMain(int argc, char** argv, const ProgramHelp& help, int (*run)(int, char**));

}  // namespace runtime
