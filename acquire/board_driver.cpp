// The A/D board driver: command exchanges with the board through its two ports.
#include "acquire/board_driver.h"

#include <cstdio>

#include "chips/ports.h"
#include "runtime/runtime.h"
#include "support/rounding.h"

namespace acquire {

const std::array<std::string, 5> FatalTexts = {
    "DT Acquisition Board not Found", "Board Error", "DT not Responding", "Test Failed",
    "Inappropriate clock frequency",
};

const std::array<std::string, 16> ErrorTexts = {
    "Reserved",       "Command Overwrite",   "Clock set",
    "Digital board select", "Digital port set", "DAC select",
    "DAC clock",      "DAC #conversions",    "A/D Channel",
    "A/D Gain",       "A/D Clock ",          "A/D Multiplexer",
    "A/D #conversion", "Data where command expected", "Reserved",
    "Reserved",
};

board::BoardModel CurrentBoard;
uint8_t ModelNumber = 0;
bool BoardIdentified = false;
uint8_t GainCode = 0;

namespace {

uint8_t Status() {
  return chips::PortIn(CommandPort);
}

// Stop whatever runs, drop the stale byte it leaves, and wait until the board can take
// the next command.
void StopAndAwaitReady() {
  chips::PortOut(CommandPort, kCommandStop);
  (void)chips::PortIn(DataPort);
  WaitStatus(2);
  WaitStatus(4);
}

}  // namespace


void FatalBoardError(int n) {
  const uint8_t status = Status();
  std::printf("Fatal Error:%s %u\n", FatalTexts[n - 1].c_str(), static_cast<unsigned>(status));
  runtime::Halt(1);
}

void ReportBoardError(int16_t n) {
  if (n >= 1 && n <= 16)
    std::printf("Error in %s\n", ErrorTexts[n - 1].c_str());
  else if (n != 0)
    std::printf("Unknown error %d\n", n);
  std::fflush(stdout);
}

void WaitStatus(uint8_t mode) {
  // No time base: the limit is a count of polls, as on the bus the board sits on.
  int32_t counter = kPollLimit;
  uint8_t status = Status();
  if (mode == 2) {
    while ((status & kStatusWriteBusy) != 0 && counter > 0) {
      --counter;
      status = Status();
    }
  } else {
    while ((status & mode) == 0 && counter > 0) {
      --counter;
      status = Status();
    }
  }
  if (counter == 0) FatalBoardError(3);
}

int16_t ReadErrorRegister() {
  StopAndAwaitReady();
  chips::PortOut(CommandPort, kCommandReadErrors);
  const uint16_t w = ReadDataWord();
  if ((Status() & kStatusError) == 0) return 0;
  // Only the highest recorded error is reported: one query, one message.
  for (int bit = 15; bit >= 0; --bit)
    if ((w >> bit) & 1) return static_cast<int16_t>(bit + 1);
  return 0;
}

uint16_t ReadDataWord() {
  WaitStatus(5);
  const uint8_t low = chips::PortIn(DataPort);
  WaitStatus(5);
  const uint8_t high = chips::PortIn(DataPort);
  return static_cast<uint16_t>(high * 256 + low);
}

void StopBoard() {
  StopAndAwaitReady();
  chips::PortOut(CommandPort, kCommandReset);
  WaitStatus(5);
  (void)chips::PortIn(DataPort);  // the identification code
}

void InitBoard() {
  BoardIdentified = false;
  if ((Status() & kStatusNoBoard) != 0) FatalBoardError(1);
  // The stop goes to the data port here, as the board's start-up sequence has it.
  chips::PortOut(DataPort, kCommandStop);
  (void)chips::PortIn(DataPort);
  WaitStatus(4);
  chips::PortOut(CommandPort, kCommandReset);
  WaitStatus(5);
  const uint8_t code = chips::PortIn(DataPort);
  WaitStatus(4);
  if ((Status() & kStatusError) != 0) {
    // The model stays unidentified; setting the clock then refuses the board.
    ReportBoardError(ReadErrorRegister());
    return;
  }
  const int model = board::ModelOfCode(code);
  if (model < 0) return;  // no known model: the clock cannot be set for it
  ModelNumber = static_cast<uint8_t>(model);
  CurrentBoard = board::BoardModels[model];
  BoardIdentified = true;
  StopBoard();
}

void SetBoardClock(uint16_t frequency) {
  // An unidentified board has no highest rate to check against.
  if (!BoardIdentified || frequency == 0) FatalBoardError(5);
  if (frequency > CurrentBoard.MaxADRate) FatalBoardError(5);
  const long double base = ModelNumber == 3 ? 800000.0L : 400000.0L;
  const float x = static_cast<float>(base / frequency);
  if (x < 2.0f || x > 65535.0f) FatalBoardError(5);
  const uint16_t period = static_cast<uint16_t>(support::Round(x));
  WaitStatus(4);
  chips::PortOut(CommandPort, kCommandSetClock);
  WaitStatus(2);
  chips::PortOut(DataPort, static_cast<uint8_t>(period & 0xFF));
  WaitStatus(2);
  chips::PortOut(DataPort, static_cast<uint8_t>(period >> 8));
  ReportBoardError(ReadErrorRegister());
}

void StartBoard(int16_t gain) {
  InitBoard();
  GainCode = static_cast<uint8_t>(gain & 0xFF);
  SetBoardClock(CurrentBoard.MaxADRate);
}

uint16_t ReadChannel(int16_t channel) {
  WaitStatus(2);
  WaitStatus(4);
  chips::PortOut(CommandPort, kCommandConvert);
  WaitStatus(2);
  chips::PortOut(DataPort, GainCode);
  WaitStatus(2);
  chips::PortOut(DataPort, static_cast<uint8_t>(channel & 0xFF));
  WaitStatus(2);
  const uint16_t result = ReadDataWord();
  WaitStatus(2);
  WaitStatus(4);
  // The value is delivered also after an error report: the run goes on with it.
  if ((Status() & kStatusError) != 0) ReportBoardError(ReadErrorRegister());
  return result;
}

}  // namespace acquire
