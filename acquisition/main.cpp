// acquire ChNumber DTGain: records the tonometer through the A/D board.
#include "acquisition/run.h"

int main(int argc, char** argv) { return acquisition::AcquireMain(argc, argv); }
