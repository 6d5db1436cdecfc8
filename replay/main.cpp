// replay: plays a recorded pressure file (and trigger file) through the live display.
#include "replay/replay.h"

int main(int argc, char** argv) { return replay::ReplayMain(argc, argv); }
