// The work of one tick of acquire, and of a saved recording: ProcessTick with its two
// conversions through the simulated board, the 33-tap filter and the trace drawing on
// the headless screen; one conversion; the beat marks of 1024 samples; the stretch import
// and scan play, fed a tick at a time and all at once, and taken.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "acquire/board_driver.h"
#include "acquisition/live.h"
#include "board/board.h"
#include "board/sim_board.h"
#include "recorder/beats.h"
#include "recorder/recorder.h"
#include "records/records.h"
#include "screen/graphics.h"

namespace {

void BoardSamples(int16_t& p, int16_t& t) {
  p = static_cast<int16_t>(acquire::ReadChannel(0));
  t = static_cast<int16_t>(acquire::ReadChannel(1));
}

double benchTime = 0;
double BenchClock() { return benchTime; }

void SetUpLive(bool trigger) {
  ::setenv("TONO_VIDEO", "headless", 1);
  ::setenv("TONO_BOARD", "sim", 1);
  ::setenv("TONO_SOUND", "off", 1);
  records::Patient.TransferFilters = records::BuiltInFilters;
  records::Visit.Waveform1.SiteIndex = 1;
  records::Visit.TriggerChannel = trigger ? 1 : 0;
  records::Visit.CalibrationZero = 400;
  records::Visit.CalibrationGain = 20;
  board::InstallBoard();
  board::SimSetTimeSource(BenchClock);
  acquire::StartBoard(1);
  acquisition::InitLiveTrace();
  acquisition::SetSampleSource(BoardSamples);
  acquisition::DrawLiveScreen();
}

void BM_ProcessTick(benchmark::State& state) {
  SetUpLive(state.range(0) != 0);
  for (auto _ : state) {
    benchTime += 1.0 / 128;
    acquisition::ProcessTick();
  }
  screen::CloseGraphics();
}
BENCHMARK(BM_ProcessTick)->Arg(0)->Arg(1)->ArgName("trigger");

void BM_ReadChannel(benchmark::State& state) {
  SetUpLive(false);
  for (auto _ : state) {
    benchTime += 1.0 / 256;
    benchmark::DoNotOptimize(acquire::ReadChannel(0));
  }
  screen::CloseGraphics();
}
BENCHMARK(BM_ReadChannel);

void BM_DetectBeats(benchmark::State& state) {
  std::vector<int16_t> s(1024);
  board::SimSettings settings;
  board::SimReset(settings);
  for (int i = 0; i < 1024; ++i) s[i] = static_cast<int16_t>(400 + 20 * board::SimPressure(i / 128.0));
  for (auto _ : state) benchmark::DoNotOptimize(recorder::DetectBeats(s));
}
BENCHMARK(BM_DetectBeats);

// The 1312 ticks of an imported stretch through the radial filter (a simulated pressure
// and a trigger), fed one by one (range 0) or all at once (1), and the recording taken.
void BM_PlayStretch(benchmark::State& state) {
  std::vector<int16_t> p(1312), t(1312);
  board::SimSettings settings;
  board::SimReset(settings);
  for (size_t i = 0; i < p.size(); ++i) {
    p[i] = static_cast<int16_t>(400 + 20 * board::SimPressure(i / 128.0));
    t[i] = static_cast<int16_t>(2048 + (i % 128 < 4 ? 400 : 0));
  }
  const bool atOnce = state.range(0) != 0;
  for (auto _ : state) {
    recorder::Recorder r(records::BuiltInFilters[0]);
    if (atOnce)
      r.Feed(p, t);
    else
      for (size_t i = 0; i < p.size(); ++i) r.Feed(p[i], t[i]);
    benchmark::DoNotOptimize(r.Take(true));
  }
}
BENCHMARK(BM_PlayStretch)->Arg(0)->Arg(1)->ArgName("at_once");

}  // namespace
