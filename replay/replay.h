// replay: the acquisition program with recorded files in place of the board.
//
//   ReplayMain   records, prompts, clock, live screen, loop, end; exit code 0
//   RunReplay    the loop: keys as in acquire (Alt-S does nothing), one line of each file
//                a tick, the end of the pressure file acting as F2
//   EndReplay    speaker, clock, files, screen; the save unless Esc
#pragma once

namespace replay {

int ReplayMain(int argc, char** argv);
void StartReplay();
void RunReplay();
void EndReplay();

}  // namespace replay
