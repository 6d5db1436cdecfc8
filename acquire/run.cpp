// The acquisition run.
#include "acquire/run.h"

#include <cstdio>

#include "acquire/board_driver.h"
#include "acquire/calibrate.h"
#include "acquisition/clock.h"
#include "acquisition/keys.h"
#include "acquisition/live.h"
#include "acquisition/save.h"
#include "board/board.h"
#include "chips/interrupts.h"
#include "chips/speaker.h"
#include "records/records.h"
#include "runtime/runtime.h"
#include "screen/graphics.h"
#include "screen/messages.h"
#include "support/rounding.h"
#include "support/text.h"

namespace acquire {

// Samples two neighbouring board channels on a timer tick until a key ends the run.
// StartAcquisition registers BoardSamples with the live trace, and ProcessTick calls it back for
// each tick the loop takes up. The interrupt only raises Tick, so conversions and drawing stay in
// RunAcquisition's loop. QuitRequested ends that loop; DiagnoseRequested then tells EndAcquisition
// whether to save.
int16_t ChNumber = 0;
int16_t DTGain = 0;

namespace {

void BoardSamples(int16_t& pressure, int16_t& trigger) {
  pressure = static_cast<int16_t>(ReadChannel(ChNumber));
  trigger = static_cast<int16_t>(ReadChannel(static_cast<int16_t>(ChNumber + 1)));
}

}  // namespace

int16_t ParameterValue(const std::string& text) {
  return static_cast<int16_t>(support::Round(support::TextToReal(text)));
}

void StartAcquisition(const std::string& channel, const std::string& gain) {
  screen::MessageGroup = 3;
  ChNumber = ParameterValue(channel);
  DTGain = ParameterValue(gain);
  if (support::Result<> loaded = records::LoadRecordsForRecording("acquire"); !loaded)
    runtime::RunError(loaded.Code(), loaded.Why());
  // Needs the loaded records, and comes before graphics start so that the refusal prints on the
  // text screen.
  if (support::Result<> site = acquisition::CheckSite(); !site) {
    std::printf("%s\n", site.Why().c_str());
    runtime::Halt(1);
  }
  acquisition::InitLiveTrace();
  acquisition::SetSampleSource(BoardSamples);
  acquisition::DrawLiveScreen();
  StartBoard(DTGain);
  // Last, because a tick's work needs the sample source, the screen and the board set up.
  acquisition::StartClock(acquisition::kSamplingRate);
}

void RunAcquisition() {
  acquisition::QuitRequested = false;
  while (!acquisition::QuitRequested) {
    const uint8_t k = acquisition::ReadKeyCode();
    // A handled key uses up the pass; a raised Tick waits for the next one.
    if (acquisition::HandleLiveKey(k)) continue;
    if (k == acquisition::kKeyAltS) {
      Calibrate();
      continue;
    }
    if (acquisition::Tick.load() != 0) {
      // Cleared before the work, so a tick arriving during ProcessTick is kept; several arriving
      // then count as one.
      acquisition::Tick.store(0);
      acquisition::ProcessTick();
    } else {
      chips::WaitForInterrupt();
    }
  }
}

void EndAcquisition() {
  if (acquisition::SoundOn) chips::NoSound();
  acquisition::StopClock();
  StopBoard();
  screen::CloseGraphics();
  // Esc: the record files stay as they are, calibration of this run included.
  if (!acquisition::DiagnoseRequested) return;
  if (support::Result<> saved = acquisition::SaveRecording(); !saved)
    runtime::RunError(saved.Code(), saved.Why());
}

int AcquireMain(int argc, char** argv) {
  runtime::StartRuntime();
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

}  // namespace acquire
