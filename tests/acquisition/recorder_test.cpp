// The recording in the making as a value: what Take gives after any number of ticks,
// the derived samples of a filter set, the beat marks on the channel asked for, and two
// recorders fed at once keeping to themselves.
#include "recorder/recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "recorder/beats.h"
#include "records/records.h"

namespace {

using recorder::Recorder;
using recorder::TakenRecording;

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

records::TransferFilter Identity() {
  records::TransferFilter f{};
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
  for (int j = 0; j < records::kSamplesPerBlock; ++j) {
    const int tick = n - 1279 + j;  // 0-based tick of element j + 1
    SCOPED_TRACE(j);
    ASSERT_EQ(taken.Pressure[j], tick >= 0 ? PressureAt(tick) : 0);
    ASSERT_EQ(taken.Derived[j], tick >= 15 ? PressureAt(tick - 15) : 0);
  }
  std::vector<int16_t> window(taken.Pressure.begin(), taken.Pressure.end());
  EXPECT_EQ(taken.BeatOnsets, recorder::DetectBeats(window));
}

INSTANTIATE_TEST_SUITE_P(Ticks, TakeAfterTicks,
                         ::testing::Values(TakeCase{"Short", 700}, TakeCase{"Full", 1280},
                                           TakeCase{"Import", 1312}, TakeCase{"Wrapped", 5000}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The derived sample of the radial set: the history weighted in slot order, each step
// rounded to Single, the newest sample weighed by slots 15 and 16.
TEST(Recorder, DerivedSampleIsTheWeightedHistory) {
  const records::TransferFilter& radial = records::BuiltInFilters[0];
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
  for (int t = 1312 - 1279; t < 1312 - 1279 + records::kSamplesPerBlock; ++t)
    trigger.push_back(TriggerAt(t));
  EXPECT_EQ(onTrigger.BeatOnsets, recorder::DetectBeats(trigger));
  EXPECT_NE(onTrigger.BeatOnsets, onPressure.BeatOnsets);
  EXPECT_EQ(onTrigger.Pressure, onPressure.Pressure);
  EXPECT_EQ(r.PressureBuffer, before.PressureBuffer);
  EXPECT_EQ(r.WriteIndex, before.WriteIndex);
  EXPECT_EQ(r.Take(true).BeatOnsets, onTrigger.BeatOnsets);
}

// Two recorders of different sites fed tick by tick in turn give what each gives fed
// alone.
TEST(Recorder, TwoRecordersFedInTurnKeepToThemselves) {
  Recorder a(records::BuiltInFilters[0]), b(records::BuiltInFilters[3]),
      aloneA(records::BuiltInFilters[0]), aloneB(records::BuiltInFilters[3]);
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

// Ticks fed many at once leave the recorder as the same ticks fed one by one, bit for
// bit: the derived samples, the rings, WriteIndex and the history, whatever the
// coefficients (the sites' sets, coefficients far apart in size, too small for a Single's
// normal range, beyond it, no numbers) and the samples (the whole 16-bit range), with
// ticks fed one by one before and between.
TEST(Recorder, TicksFedAtOnceAreTheTicksFedOneByOne) {
  std::mt19937 rng(2024);
  std::vector<records::TransferFilter> sets(records::BuiltInFilters.begin(),
                                            records::BuiltInFilters.end());
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-140, 30);
  for (int n = 0; n < 40; ++n) {
    records::TransferFilter f{};
    for (float& c : f) c = std::ldexp(unit(rng), n % 2 == 0 ? exponent(rng) : exponent(rng) / 8);
    sets.push_back(f);
  }
  records::TransferFilter odd = records::BuiltInFilters[0];
  odd[3] = std::numeric_limits<float>::quiet_NaN();
  sets.push_back(odd);
  odd = records::BuiltInFilters[0];
  odd[20] = std::numeric_limits<float>::infinity();
  sets.push_back(odd);
  odd = records::BuiltInFilters[0];
  odd[0] = 3.0e34f;  // sums beyond a Single's range
  odd[1] = -3.0e34f;
  odd[2] = std::numeric_limits<float>::denorm_min();
  odd[32] = -0.0f;
  sets.push_back(odd);

  std::uniform_int_distribution<int> any(-32768, 32767), board(0, 4095);
  for (size_t s = 0; s < sets.size(); ++s) {
    SCOPED_TRACE(s);
    std::vector<int16_t> p(1500), t(1500);
    for (size_t i = 0; i < p.size(); ++i) {
      p[i] = static_cast<int16_t>(s % 3 == 0 ? any(rng) : board(rng));
      t[i] = static_cast<int16_t>(board(rng));
    }
    Recorder one(sets[s]), many(sets[s]);
    for (size_t i = 0; i < p.size(); ++i) one.Feed(p[i], t[i]);
    // 5 by one, 1310 at once, 2 by one, 183 at once (none of them a multiple of four).
    const std::span<const int16_t> ps(p), ts(t);
    for (size_t i = 0; i < 5; ++i) many.Feed(p[i], t[i]);
    many.Feed(ps.subspan(5, 1310), ts.subspan(5, 1310));
    for (size_t i = 1315; i < 1317; ++i) many.Feed(p[i], t[i]);
    many.Feed(ps.subspan(1317), ts.subspan(1317));
    ASSERT_EQ(many.DerivedBuffer, one.DerivedBuffer);
    ASSERT_EQ(many.PressureBuffer, one.PressureBuffer);
    ASSERT_EQ(many.TriggerBuffer, one.TriggerBuffer);
    ASSERT_EQ(many.WriteIndex, one.WriteIndex);
    ASSERT_EQ(many.FilterHistory, one.FilterHistory);
  }
  // A sum that double rounds in double but not in extended: 0.5 from the oldest sample,
  // then 4097 x 16773121 x 2^-61 = 2^-25 (1 + 2^-36) from the newest, just above the
  // Single half-way point 0.5 + 2^-25. In extended the sum rounds up to 0.5 + 2^-24,
  // which rounds to 1; made in double it would fall on the half-way point, round to 0.5
  // and then to 0.
  records::TransferFilter close{};
  close[0] = 0.5f;
  close[32] = std::ldexp(16773121.0f, -61);
  std::vector<int16_t> q(64, 0);
  q[0] = 1;
  q[31] = 4097;
  Recorder ticks(close), batch(close);
  for (int16_t v : q) ticks.Feed(v, 0);
  batch.Feed(q, {});
  EXPECT_EQ(ticks.DerivedBuffer[31], 1);
  EXPECT_EQ(batch.DerivedBuffer, ticks.DerivedBuffer);

  // The same on coefficients that are whole multiples of 2^-35, whose sums are whole
  // numbers below 2^62 of that unit: 16384 x 512 + 2 x 1 = 2^23 + 2, then 4765 x
  // 3605429 x 2^-35 = 0.5 + 2^-35, just above the half-way point between the Singles
  // 2^23 + 2 and 2^23 + 3. The sum rounds up to 2^23 + 3 (3 in 16 bits); rounded twice,
  // through double, it would fall on the half-way point and go to 2^23 + 2.
  records::TransferFilter wide{};
  wide[0] = 512.0f;
  wide[1] = 1.0f;
  wide[32] = std::ldexp(3605429.0f, -35);
  std::vector<int16_t> r(64, 0);
  r[0] = 16384;
  r[1] = 2;
  r[31] = 4765;
  Recorder wideTicks(wide), wideBatch(wide);
  for (int16_t v : r) wideTicks.Feed(v, 0);
  wideBatch.Feed(r, {});
  EXPECT_EQ(wideTicks.DerivedBuffer[31], 3);
  EXPECT_EQ(wideBatch.DerivedBuffer, wideTicks.DerivedBuffer);

  // Without a trigger the trigger ring reads zeros.
  Recorder none(records::BuiltInFilters[0]);
  const std::vector<int16_t> p(40, 1234);
  none.Feed(p, {});
  EXPECT_EQ(none.TriggerBuffer[39], 0);
  EXPECT_EQ(none.PressureBuffer[39], 1234);
}

// PutRecording writes the recording's fields and nothing else of the Visit.
TEST(Recorder, PutRecordingWritesOnlyTheRecordingsFields) {
  Recorder r(Identity());
  for (int t = 0; t < 1312; ++t) r.Feed(PressureAt(t), TriggerAt(t));
  const TakenRecording taken = r.Take(false);
  records::VisitRecord v;
  v.CalibrationZero = 400.0f;
  v.Waveform1.SiteIndex = 3;
  v.TriggerChannel = 1;
  records::VisitRecord expected = v;
  recorder::PutRecording(taken, v);
  expected.NewRecording = 1;
  expected.BeatOnsets = taken.BeatOnsets;
  expected.Waveform1.Samples = taken.Pressure;
  expected.Waveform2.Samples = taken.Derived;
  // Compared as the file stores them, field by field.
  std::vector<uint8_t> got(records::kVisitRecordSize), want(records::kVisitRecordSize);
  records::EncodeVisit(v, got.data());
  records::EncodeVisit(expected, want.data());
  EXPECT_EQ(got, want);
  EXPECT_EQ(v.Waveform1.Samples, taken.Pressure);
}

}  // namespace
