// Beat marks of a saved recording.
#include "recorder/beats.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "records/records.h"

namespace {

using recorder::BeatMarks;
using recorder::DetectBeats;

// The pulse train of the detection's worked cases: a steep rise over eight samples,
// then a slow fall, `period` samples a beat, shifted by `shift`.
std::vector<int16_t> PulseTrain(int period, int shift) {
  std::vector<int16_t> s(1024);
  for (int i = 1; i <= 1024; ++i) {
    const int phase = (i - 1 + shift) % period;
    s[i - 1] = static_cast<int16_t>(phase < 8 ? 2000 + 150 * phase : 3200 - 10 * (phase - 8));
  }
  return s;
}

std::array<int16_t, 128> Onsets(std::initializer_list<int> values) {
  std::array<int16_t, 128> a{};
  int k = 0;
  for (int v : values) a[k++] = static_cast<int16_t>(v);
  return a;
}

std::array<int16_t, 128> Ramp(int first, int step, int count, int last) {
  std::array<int16_t, 128> a{};
  for (int k = 0; k < count; ++k) a[k] = static_cast<int16_t>(first + k * step);
  a[count] = static_cast<int16_t>(last);
  return a;
}

struct TrainCase {
  const char* Name;
  int Period;
  int Shift;
  std::array<int16_t, 128> Expected;
};

class PulseTrainTest : public ::testing::TestWithParam<TrainCase> {};

TEST_P(PulseTrainTest, MarksAndPrediction) {
  const TrainCase& c = GetParam();
  EXPECT_EQ(DetectBeats(PulseTrain(c.Period, c.Shift)), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Trains, PulseTrainTest,
    ::testing::Values(
        // Eight rises; the first mark lies before the stretch and is dropped; the
        // prediction 894 + 128 still lies inside.
        TrainCase{"s0", 128, 0, Ramp(126, 128, 7, 1022)},
        // The prediction 902 + 128 lies outside: 0.
        TrainCase{"s120", 128, 120, Ramp(6, 128, 8, 0)},
        // A first mark of exactly 0 stays.
        TrainCase{"s126", 128, 126, Ramp(0, 128, 8, 0)},
        TrainCase{"s127", 128, 127, Ramp(127, 128, 7, 1023)},
        // Period 100: the run still rising at the end of the stretch is no beat, so ten
        // runs give the period 102; the first mark is dropped.
        TrainCase{"period100", 100, 0, Ramp(98, 100, 9, 1000)}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(DetectBeats, FlatInputGivesNoMarks) {
  EXPECT_EQ(DetectBeats(std::vector<int16_t>(1024, 2048)), Onsets({}));
}

// A steep rise over the first six samples and then a steady fall: the rise is the only
// run, and its mark lies before the start of the stretch. Dropping it leaves no mark at
// all, and no negative position may stay behind in the first entry.
TEST(DetectBeats, OnlyMarkNegativeLeavesAllZero) {
  std::vector<int16_t> s(1024);
  for (int i = 1; i <= 1024; ++i) s[i - 1] = static_cast<int16_t>(i <= 6 ? 2000 + 100 * i : 2600 - (i - 6));
  EXPECT_EQ(DetectBeats(s), Onsets({}));
}

// The thresholds are relative: the gain and offset of the channel do not move marks.
TEST(DetectBeats, MarksIndependentOfScaleAndOffset) {
  const auto base = PulseTrain(128, 40);
  const auto expected = DetectBeats(base);
  std::vector<int16_t> scaled(1024);
  for (int i = 0; i < 1024; ++i) scaled[i] = static_cast<int16_t>((base[i] - 2000) / 2 - 700);
  EXPECT_EQ(DetectBeats(scaled), expected);
  EXPECT_NE(expected[0], 0);
}

// A fast sawtooth gives more runs than the array can hold: the marks stop at 127 and the
// last entry is the prediction or 0 (the marks are written into an array of the 128
// entries, bounds-checked in the library, so a mark past them stops the test).
TEST(DetectBeats, TooManyRunsStayInsideTheArray) {
  std::vector<int16_t> s(1024);
  for (int i = 1; i <= 1024; ++i) s[i - 1] = static_cast<int16_t>(2000 + 300 * ((i - 1) % 6));
  const BeatMarks b = DetectBeats(s);
  // At least 127 marks were found, so every entry but the last is a mark.
  int marks = 0;
  while (marks < 128 && b[marks] != 0) ++marks;
  EXPECT_GE(marks, 126);
  for (int k = 1; k < 127; ++k) EXPECT_LT(b[k - 1], b[k]) << "entry " << k;
  if (b[127] != 0) {
    EXPECT_LT(b[127], 1024);
    EXPECT_GT(b[127], b[126]);
  }
}

}  // namespace
