// replay: plays a recorded pressure file (and trigger file) through the live display.
#include "runtime/program_options.h"
#include "replay/replay.h"

int main(int argc, char** argv) {
  return runtime::ProgramMain(
      argc, argv,
      {"replay", "replay",
       "Plays a recorded pressure file (and a trigger file) through the live display, as\n"
       "acquire does with the board, and saves the last 8 s into \"Visit\" at the end of the\n"
       "file (F2 earlier, Esc ends without saving). The file names are asked for on\n"
       "standard input.\n",
       1 << 30, false},
      replay::ReplayMain);
}
