// The replay run.
#include "replay/replay.h"

#include <cstdio>

#include "acquisition/clock.h"
#include "acquisition/keys.h"
#include "acquisition/live.h"
#include "acquisition/save.h"
#include "chips/interrupts.h"
#include "chips/speaker.h"
#include "records/records.h"
#include "replay/recorded.h"
#include "runtime/runtime.h"
#include "screen/graphics.h"
#include "screen/messages.h"

namespace replay {

using namespace acquisition;

void StartReplay() {
  screen::MessageGroup = 3;
  if (support::Result<> loaded = records::LoadRecordsForRecording("replay"); !loaded)
    runtime::RunError(loaded.Code(), loaded.Why());
  if (support::Result<> site = CheckSite(); !site) {
    std::printf("%s\n", site.Why().c_str());
    runtime::Halt(1);
  }
  InitLiveTrace();
  SetSampleSource(RecordedSamples);
  if (support::Result<> opened = OpenRecordedInput(); !opened)
    runtime::RunError(opened.Code(), opened.Why());
  // The clock runs from before the screen: Tick simply stays set until the loop looks.
  StartClock(kSamplingRate);
  DrawLiveScreen();
}

void RunReplay() {
  QuitRequested = false;
  DiagnoseRequested = true;
  while (!QuitRequested) {
    const uint8_t k = ReadKeyCode();
    // Alt-S is a key without a meaning here: there is no calibration in a replay.
    if (!HandleLiveKey(k)) {
      if (Tick.load() != 0) {
        Tick.store(0);
        ProcessTick();
      } else if (!PressureAtEnd()) {
        chips::WaitForInterrupt();
      }
    }
    // The end of the pressure file acts as F2; an Esc of the same pass still ends the
    // replay without saving, as the operator asked.
    if (!QuitRequested && PressureAtEnd()) {
      QuitRequested = true;
      DiagnoseRequested = true;
    }
  }
}

void EndReplay() {
  if (SoundOn) chips::NoSound();
  StopClock();
  if (support::Result<> closed = CloseRecordedInput(); !closed)
    runtime::RunError(closed.Code(), closed.Why());
  screen::CloseGraphics();
  if (!DiagnoseRequested) return;
  // Without a single sample the recording would be zeros over a good one.
  if (PressureFile.Lines == 0) {
    std::printf("Nothing saved: the pressure file %s holds no sample line.\n",
                PressureFile.Name.c_str());
    runtime::Halt(1);
  }
  if (support::Result<> saved = SaveRecording(); !saved)
    runtime::RunError(saved.Code(), saved.Why());
}

int ReplayMain(int, char**) {
  runtime::StartRuntime();
  StartReplay();
  RunReplay();
  EndReplay();
  runtime::Halt(0);
}

}  // namespace replay
