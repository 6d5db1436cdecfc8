// The live trace: the transfer filter and ring buffers, the sweep's rows and columns,
// the trigger scale, the tone, and the trace scale of an uncalibrated record.
#include "acquisition/live.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "chips/speaker.h"
#include "graphics/graphics.h"
#include "records/records.h"
#include "screen/graphics.h"
#include "support/rounding.h"

namespace {

using namespace acquisition;

std::vector<int16_t> pressures, triggers;
size_t nextSample = 0;

void ScriptedSamples(int16_t& p, int16_t& t) {
  p = nextSample < pressures.size() ? pressures[nextSample] : 0;
  t = nextSample < triggers.size() ? triggers[nextSample] : 0;
  ++nextSample;
}

class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TONO_VIDEO", "headless", 1);
    ::setenv("TONO_SOUND", "off", 1);
    ::unsetenv("TONO_ADAPTER");
    records::Patient = records::PatientRecord{};
    records::Visit = records::VisitRecord{};
    records::Patient.TransferFilters = records::BuiltInFilters;
    records::Visit.Waveform1.SiteIndex = 8;  // the identity set: 1.0 at slot 0
    records::Visit.CalibrationZero = 400.0f;
    records::Visit.CalibrationGain = 20.0f;
    pressures.clear();
    triggers.clear();
    nextSample = 0;
    InitLiveTrace();
    SetSampleSource(ScriptedSamples);
    DrawLiveScreen();
  }
  void TearDown() override { screen::CloseGraphics(); }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) ProcessTick();
  }
};

TEST_F(LiveTest, LiveChartScale) {
  EXPECT_EQ(screen::ScreenMaxX, 639);
  EXPECT_EQ(screen::ScreenMaxY, 479);
  EXPECT_EQ(PixelsPerMmHg, 3);
  EXPECT_EQ(TraceX, 60);
}

TEST_F(LiveTest, IdentityFilterDelaysFifteenTicks) {
  for (int i = 0; i < 1400; ++i) pressures.push_back(static_cast<int16_t>(1000 + (i * 37) % 2000));
  Ticks(1400);
  // Slot (i - 1) of the ring holds tick i for the first 1280 ticks, then it wraps.
  EXPECT_EQ(LiveRecorder.WriteIndex, 1400 - 1280 + 1);
  for (int tick = 1; tick <= 1400; ++tick) {
    const int slot = (tick - 1) % 1280;
    if (tick <= 120) continue;  // overwritten by ticks 1281..1400
    EXPECT_EQ(LiveRecorder.PressureBuffer[slot], pressures[tick - 1]);
    const int16_t delayed = tick > 15 ? pressures[tick - 16] : 0;
    EXPECT_EQ(LiveRecorder.DerivedBuffer[slot], delayed) << "tick " << tick;
  }
}

TEST_F(LiveTest, RadialFilterIsTheWeightedSumOfTheHistory) {
  // Site 1: a step from 0 to 1000 gives the running sum of the coefficients, newest
  // weighing slot 16 and slot 15 both.
  records::Visit.Waveform1.SiteIndex = 1;
  InitLiveTrace();
  pressures.assign(40, 1000);
  Ticks(40);
  const records::TransferFilter& w = records::BuiltInFilters[0];
  for (int n = 1; n <= 40; ++n) {
    // After n ticks slots 15-n+1..15 and 16 hold 1000.
    float a = 0.0f;
    for (int k = -16; k <= 16; ++k) {
      const bool filled = k == 16 || k > 15 - n;
      a = static_cast<float>(a + static_cast<long double>(filled ? 1000 : 0) * w[k + 16]);
    }
    EXPECT_EQ(LiveRecorder.DerivedBuffer[n - 1], static_cast<int16_t>(std::nearbyint(a))) << n;
  }
  EXPECT_NEAR(LiveRecorder.DerivedBuffer[39], 1000, 1);  // every set sums to 1
}

TEST_F(LiveTest, PressureRowsOnTheChartsScale) {
  struct Case {
    int16_t Counts;
    int16_t Row;
  };
  // 400 counts at 0 mmHg, 20 counts a mmHg: 50, 170, 100, 40 and 200 mmHg.
  const Case cases[] = {{1400, 429}, {3800, 69}, {2400, 279}, {1200, 428}, {4400, 11}};
  for (const Case& c : cases) pressures.push_back(c.Counts);
  Ticks(5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(NewPressureY[60 + i], cases[i].Row) << cases[i].Counts;
}

TEST_F(LiveTest, UncalibratedRecordUsesTheWholeRangeOfTheBoard) {
  records::Visit.CalibrationGain = 0.0f;
  records::Visit.CalibrationZero = 0.0f;
  pressures = {0, 4096, 2048};
  Ticks(3);
  EXPECT_EQ(NewPressureY[60], 429);  // count 0 at 50 mmHg, the bottom of the chart
  EXPECT_EQ(NewPressureY[61], 69);   // 4096 at 170 mmHg, its top
  EXPECT_EQ(NewPressureY[62], 249);  // mid-scale at 110 mmHg
  EXPECT_EQ(records::Visit.CalibrationGain, 0.0f);  // the record is not changed
}

TEST_F(LiveTest, SweepColumnsAndErasing) {
  // 55 to 104.5 mmHg, rows clear of the chart's ticks.
  for (int i = 0; i < 1100; ++i) pressures.push_back(static_cast<int16_t>(1500 + 10 * (i % 100)));
  Ticks(1);
  EXPECT_EQ(TraceX, 61);
  EXPECT_EQ(NewPressureY[60], 414);
  // The first column records its rows and draws nothing.
  EXPECT_EQ(graphics::GetPixel(60, 414), 0);
  Ticks(512);  // the 513th tick draws at column 572
  EXPECT_EQ(TraceX, 60);
  EXPECT_EQ(graphics::GetPixel(572, NewPressureY[572]), 15);
  EXPECT_EQ(OldPressureY, NewPressureY);  // the whole first sweep
  Ticks(1);  // the 514th is again at column 60: 1630 counts, 184.5 rows rounded to 184
  EXPECT_EQ(TraceX, 61);
  EXPECT_EQ(NewPressureY[60], 479 - (184 - 100));
  Ticks(200);
  // Ahead of the new trace the first sweep is still on the screen.
  for (int x = 300; x < 400; ++x) EXPECT_EQ(graphics::GetPixel(x, OldPressureY[x]), 15) << x;
  // Behind it the first sweep's points are gone wherever the new one does not pass.
  int erased = 0;
  for (int x = 100; x < 250; ++x) {
    const int16_t oldRow = OldPressureY[x];
    const int16_t lo = std::min(NewPressureY[x - 1], NewPressureY[x]);
    const int16_t hi = std::max(NewPressureY[x - 1], NewPressureY[x]);
    const int16_t lo2 = std::min(NewPressureY[x], NewPressureY[x + 1]);
    const int16_t hi2 = std::max(NewPressureY[x], NewPressureY[x + 1]);
    if ((oldRow >= lo && oldRow <= hi) || (oldRow >= lo2 && oldRow <= hi2)) continue;
    EXPECT_EQ(graphics::GetPixel(x, oldRow), 0) << x;
    ++erased;
  }
  EXPECT_GT(erased, 50);
}

TEST_F(LiveTest, TriggerScaleAndItsBounds) {
  for (int i = 0; i < 8; ++i) RaiseTriggerScale();
  EXPECT_FLOAT_EQ(TriggerScale, 7.68f);
  records::Visit.TriggerChannel = 1;
  triggers = {100, 110, 110, -32768, 32767};
  pressures.assign(5, 2000);
  Ticks(5);
  EXPECT_EQ(NewTriggerY[60], static_cast<int16_t>(50 + 768));  // 100 counts from 0
  EXPECT_EQ(NewTriggerY[61], 50 + 77);  // a step of +10 counts: 76.8 rounds to 77
  EXPECT_EQ(NewTriggerY[62], 50);       // a steady signal runs along row 50
  // -32768 - 110 wraps to +32658 on 16 bits; the row is held at the 16-bit edge.
  EXPECT_EQ(NewTriggerY[63], 32767);
  EXPECT_EQ(NewTriggerY[64], 50 - 8);  // 32767 - (-32768) is -1 on 16 bits
  EXPECT_EQ(TraceY, NewTriggerY[64]);
  // A ninth doubling would let a full-scale step leave the 16-bit row: refused.
  RaiseTriggerScale();
  EXPECT_FLOAT_EQ(TriggerScale, 7.68f);
  for (int i = 0; i < 40; ++i) LowerTriggerScale();
  EXPECT_GE(TriggerScale, 0.03f / 1024.0f);
  EXPECT_GT(TriggerScale, 0.0f);
}

TEST_F(LiveTest, ToneFollowsThePressure) {
  SoundOn = true;
  pressures = {2047, 1760, 1000};
  Ticks(1);
  EXPECT_EQ(chips::SpeakerDivisor(), 1193180u / 300u);
  Ticks(1);  // 13 Hz: the previous tone goes on
  EXPECT_EQ(chips::SpeakerDivisor(), 1193180u / 300u);
  Ticks(1);  // 1000 - 1747 on 16 bits: 64789 Hz
  EXPECT_EQ(chips::SpeakerDivisor(), 1193180u / 64789u);
  chips::NoSound();
}

}  // namespace

// Only sites 1 to 8 have a filter set; any other site is refused with its own kind and the
// line the programs show, and the caller goes on.
TEST_F(LiveTest, ASiteWithoutAFilterSetIsRefused) {
  for (int site : {0, 9, 42, 255}) {
    records::Visit.Waveform1.SiteIndex = static_cast<uint8_t>(site);
    const support::Result<> checked = CheckSite();
    ASSERT_FALSE(checked) << site;
    EXPECT_EQ(checked.Kind(), support::refusal::NoFilter) << site;
    EXPECT_EQ(checked.Why(),
              "The Visit record has no measuring site with a transfer filter: Waveform1 site "
              "index " +
                  std::to_string(site) + " (sites 1 to 8 have one)");
  }
  for (int site = 1; site <= records::kFilterSets; ++site) {
    records::Visit.Waveform1.SiteIndex = static_cast<uint8_t>(site);
    EXPECT_TRUE(CheckSite()) << site;
  }
}
