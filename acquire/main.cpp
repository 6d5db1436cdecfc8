// acquire ChNumber DTGain: records the tonometer through the A/D board.
#include "acquire/run.h"
#include "runtime/program_options.h"

// Hands ProgramMain the command line, the usage texts and AcquireMain as the body to run; whatever
// ProgramMain returns becomes the exit status of the process.
int main(int argc, char** argv) {
  return runtime::ProgramMain(
      argc, argv,
      {"acquire", "acquire ChNumber DTGain",
       "Records the tonometer on A/D channel ChNumber (the trigger on ChNumber + 1) at gain\n"
       "code DTGain: F1 help, Alt-S calibrate, Alt-D sound, +/- trigger scale, F2 saves the\n"
       "last 8 s into \"Visit\" and ends, Esc ends without saving.\n",
       2, true},
      acquire::AcquireMain);
}
