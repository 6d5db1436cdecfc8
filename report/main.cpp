// report [FILE]: appends a one-page PostScript report of "Patient" and "Visit" to FILE,
// or writes it to standard output.
#include "runtime/program_options.h"
#include "report/report.h"

int main(int argc, char** argv) {
  return runtime::ProgramMain(
      argc, argv,
      {"report", "report [FILE]",
       "Appends a one-page report (Encapsulated PostScript) of the record files \"Patient\"\n"
       "and \"Visit\" of the current folder to FILE, or writes it to standard output.\n",
       1, false},
      [](int count, char** words) -> int { report::RunReport(count, words); });
}
