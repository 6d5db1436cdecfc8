// The recording in the making as a value: what Take gives after any number of ticks,
// the derived samples of a filter set, the beat marks on the channel asked for, and two
// recorders fed at once keeping to themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "acquisition/beats.h"
#include "acquisition/recorder.h"
#include "records/records.h"

namespace {

using acquisition::Recorder;
using acquisition::TakenRecording;

// A pulse of 128 ticks a beat with a steep rise, and a trigger whose beats lie elsewhere:
// marks made on one are not those of the other.
int16_t PressureAt(int tick) {
  const int phase = tick % 128;
  return static_cast<int16_t>(phase < 8 ? 2000 + 150 * phase : 3200 - 10 * (phase - 8));
}
int16_t TriggerAt(int tick) {
  const int phase = (tick + 50) % 100;
  return static_cast<int16_t>(phase < 4 ? 2048 + 300 * phase : 2048);
}

TransferFilter Identity() {
  TransferFilter f{};
  f[16] = 1.0f;  // slot 0
  return f;
}

struct TakeCase {
  const char* Name;
  int Ticks;
};

class TakeAfterTicks : public ::testing::TestWithParam<TakeCase> {};

// After n ticks the saved samples are ticks n - 1279 .. n - 256 (the oldest tick of the
// ring is not saved), zeros for ticks never fed; the identity filter's derived samples
// are the pressure 15 ticks late.
TEST_P(TakeAfterTicks, SavesTheTicksBeforeTheNewest) {
  const int n = GetParam().Ticks;
  Recorder r(Identity());
  for (int t = 0; t < n; ++t) r.Feed(PressureAt(t), TriggerAt(t));
  const TakenRecording taken = r.Take(false);
  for (int j = 0; j < kSamplesPerBlock; ++j) {
    const int tick = n - 1279 + j;  // 0-based tick of element j + 1
    SCOPED_TRACE(j);
    ASSERT_EQ(taken.Pressure[j], tick >= 0 ? PressureAt(tick) : 0);
    ASSERT_EQ(taken.Derived[j], tick >= 15 ? PressureAt(tick - 15) : 0);
  }
  std::vector<int16_t> window(taken.Pressure.begin(), taken.Pressure.end());
  EXPECT_EQ(taken.BeatOnsets, acquisition::DetectBeats(window));
}

INSTANTIATE_TEST_SUITE_P(Ticks, TakeAfterTicks,
                         ::testing::Values(TakeCase{"Short", 700}, TakeCase{"Full", 1280},
                                           TakeCase{"Import", 1312}, TakeCase{"Wrapped", 5000}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The derived sample of the radial set: the history weighted in slot order, each step
// rounded to Single, the newest sample weighed by slots 15 and 16.
TEST(Recorder, DerivedSampleIsTheWeightedHistory) {
  const TransferFilter& radial = BuiltInFilters[0];
  Recorder r(radial);
  std::vector<int16_t> fed;
  for (int t = 0; t < 300; ++t) {
    fed.push_back(PressureAt(t * 7));
    r.Feed(fed.back(), 0);
    float a = 0.0f;
    for (int k = -16; k <= 16; ++k) {
      const int back = k == 16 ? 0 : 15 - k;  // ticks before the newest
      const int16_t v = t - back >= 0 ? fed[t - back] : 0;
      a = static_cast<float>(a + static_cast<long double>(v) * radial[k + 16]);
    }
    ASSERT_EQ(r.DerivedBuffer[t], static_cast<int16_t>(std::nearbyint(a))) << t;
  }
}

// Marks on the trigger when asked, else on the pressure; taking leaves the rings as
// they were, so a second take gives the same.
TEST(Recorder, TakeMarksTheChannelAskedForAndChangesNothing) {
  Recorder r(Identity());
  for (int t = 0; t < 1312; ++t) r.Feed(PressureAt(t), TriggerAt(t));
  const Recorder before = r;
  const TakenRecording onPressure = r.Take(false), onTrigger = r.Take(true);
  std::vector<int16_t> trigger;
  for (int t = 1312 - 1279; t < 1312 - 1279 + kSamplesPerBlock; ++t)
    trigger.push_back(TriggerAt(t));
  EXPECT_EQ(onTrigger.BeatOnsets, acquisition::DetectBeats(trigger));
  EXPECT_NE(onTrigger.BeatOnsets, onPressure.BeatOnsets);
  EXPECT_EQ(onTrigger.Pressure, onPressure.Pressure);
  EXPECT_EQ(r.PressureBuffer, before.PressureBuffer);
  EXPECT_EQ(r.WriteIndex, before.WriteIndex);
  EXPECT_EQ(r.Take(true).BeatOnsets, onTrigger.BeatOnsets);
}

// Two recorders of different sites fed tick by tick in turn give what each gives fed
// alone.
TEST(Recorder, TwoRecordersFedInTurnKeepToThemselves) {
  Recorder a(BuiltInFilters[0]), b(BuiltInFilters[3]), aloneA(BuiltInFilters[0]),
      aloneB(BuiltInFilters[3]);
  for (int t = 0; t < 1500; ++t) {
    a.Feed(PressureAt(t), TriggerAt(t));
    b.Feed(PressureAt(t + 31), TriggerAt(t + 17));
  }
  for (int t = 0; t < 1500; ++t) aloneA.Feed(PressureAt(t), TriggerAt(t));
  for (int t = 0; t < 1500; ++t) aloneB.Feed(PressureAt(t + 31), TriggerAt(t + 17));
  for (const auto& [mixed, alone] : {std::pair{&a, &aloneA}, std::pair{&b, &aloneB}}) {
    const TakenRecording m = mixed->Take(true), s = alone->Take(true);
    EXPECT_EQ(m.Pressure, s.Pressure);
    EXPECT_EQ(m.Derived, s.Derived);
    EXPECT_EQ(m.BeatOnsets, s.BeatOnsets);
  }
}

// PutRecording writes the recording's fields and nothing else of the Visit.
TEST(Recorder, PutRecordingWritesOnlyTheRecordingsFields) {
  Recorder r(Identity());
  for (int t = 0; t < 1312; ++t) r.Feed(PressureAt(t), TriggerAt(t));
  const TakenRecording taken = r.Take(false);
  VisitRecord v;
  v.CalibrationZero = 400.0f;
  v.Waveform1.SiteIndex = 3;
  v.TriggerChannel = 1;
  VisitRecord expected = v;
  acquisition::PutRecording(taken, v);
  expected.NewRecording = 1;
  expected.BeatOnsets = taken.BeatOnsets;
  expected.Waveform1.Samples = taken.Pressure;
  expected.Waveform2.Samples = taken.Derived;
  // Compared as the file stores them, field by field.
  std::vector<uint8_t> got(kVisitRecordSize), want(kVisitRecordSize);
  EncodeVisit(v, got.data());
  EncodeVisit(expected, want.data());
  EXPECT_EQ(got, want);
  EXPECT_EQ(v.Waveform1.Samples, taken.Pressure);
}

}  // namespace
