// The acquisition run: command line, start-up, the keyboard loop and the end.
//
//   ChNumber, DTGain     the pressure channel (the trigger is ChNumber + 1) and the gain
//   AcquireMain          the program: usage lines, or start, run and end
//   StartAcquisition     records, site filter, live screen, board, clock, in that order
//   RunAcquisition       the loop until F2 or Esc
//   EndAcquisition       speaker, clock, board, screen; after F2 beats and save
#pragma once

#include <cstdint>
#include <string>

namespace acquire {

extern int16_t ChNumber;
extern int16_t DTGain;

int AcquireMain(int argc, char** argv);
void StartAcquisition(const std::string& channel, const std::string& gain);
void RunAcquisition();
void EndAcquisition();

// A command-line number: TextToReal, rounded halves to even, kept in 16 bits.
int16_t ParameterValue(const std::string& text);

}  // namespace acquire
