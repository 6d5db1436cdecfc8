// The acquisition run.
#include "acquisition/run.h"

#include <cstdio>

#include "acquisition/board_driver.h"
#include "acquisition/calibrate.h"
#include "acquisition/clock.h"
#include "acquisition/keys.h"
#include "acquisition/live.h"
#include "acquisition/recording.h"
#include "board/board.h"
#include "platform/interrupts.h"
#include "runtime/runtime.h"
#include "platform/speaker.h"
#include "records/records.h"
#include "screen/graphics.h"
#include "screen/messages.h"
#include "support/rounding.h"
#include "support/text.h"

namespace acquisition {

// Set from the command line by StartAcquisition; BoardSamples reads it on every call, so it must
// hold the channel before sampling starts.
int16_t ChNumber = 0;
int16_t DTGain = 0;

namespace {

// The trigger is taken from the channel after the pressure's: with ChNumber 2, pressure comes from
// 2 and trigger from 3.
void BoardSamples(int16_t& pressure, int16_t& trigger) {
  pressure = static_cast<int16_t>(ReadChannel(ChNumber));
  trigger = static_cast<int16_t>(ReadChannel(static_cast<int16_t>(ChNumber + 1)));
}

}  // namespace

int16_t ParameterValue(const std::string& text) {
  return static_cast<int16_t>(Round(TextToReal(text)));
}

void StartAcquisition(const std::string& channel, const std::string& gain) {
  screen::MessageGroup = 3;
  ChNumber = ParameterValue(channel);
  DTGain = ParameterValue(gain);
  // Both checks come before the board and the clock start, so a refusal leaves neither running.
  if (Result<> loaded = LoadRecordsForRecording("acquire"); !loaded)
    runtime::RunError(loaded.Code(), loaded.Why());
  if (Result<> site = CheckSite(); !site) {
    std::printf("%s\n", site.Why().c_str());
    runtime::Halt(1);
  }
  InitLiveTrace();
  SetSampleSource(BoardSamples);
  DrawLiveScreen();
  StartBoard(DTGain);
  // Started last, once the sample source, screen and board are ready for the first tick.
  StartClock(kSamplingRate);
}

void RunAcquisition() {
  QuitRequested = false;
  while (!QuitRequested) {
    const uint8_t k = ReadKeyCode();
    // A key taken here skips the tick test for this pass; a pending Tick stays set for the next.
    if (HandleLiveKey(k)) continue;
    if (k == kKeyAltS) {
      Calibrate();
      continue;
    }
    if (Tick.load() != 0) {
      // Cleared before the work, so a tick arriving during ProcessTick is still seen on the next
      // pass.
      Tick.store(0);
      ProcessTick();
    } else {
      platform::WaitForInterrupt();
    }
  }
}

void EndAcquisition() {
  if (SoundOn) platform::NoSound();
  // The clock stops before the board it paces.
  StopClock();
  StopBoard();
  screen::CloseGraphics();
  // Esc: the record files stay as they are, calibration of this run included.
  if (!DiagnoseRequested) return;
  if (Result<> saved = SaveRecording(); !saved) runtime::RunError(saved.Code(), saved.Why());
}

int AcquireMain(int argc, char** argv) {
  runtime::StartRuntime();
  // The program name counts as one, so exactly two arguments pass.
  if (argc != 3) {
    std::printf("Usage is\n");
    std::printf("acquire ChNumber DTGain\n");
    runtime::Halt(0);
  }
  board::InstallBoard();
  StartAcquisition(argv[1], argv[2]);
  RunAcquisition();
  EndAcquisition();
  runtime::Halt(0);
}

}  // namespace acquisition
