// Beat detection on the saved 8 seconds.
//
// Each beat is found as a run of steep rise in the smoothed slope: the slope climbs
// above 60 % of the steepest rise of the middle third, and the run lasts while it stays
// above 60 % of the steepest fall. The mark is the steepest point of the run, moved
// seven samples earlier (the smoothing and the forward difference both lead the signal).
// The thresholds are relative, so neither the calibration nor the channel's gain moves
// the marks.
#include "recorder/beats.h"

#include <array>

#include "numerics/signal.h"
#include "support/rounding.h"

namespace recorder {

namespace {

constexpr int16_t kDelay = 8;

}  // namespace

BeatMarks DetectBeats(std::span<const int16_t> samples) {
  BeatMarks onsets{};

  // The slope work array, local to the operation: recordings marked at once each have
  // their own.
  std::array<float, kBeatSamples> slope{};
  std::span<float> x(slope);
  for (int i = 1; i <= kBeatSamples; ++i) x[i - 1] = static_cast<float>(samples[i - 1]);
  int16_t n = kBeatSamples;
  numerics::Smooth(x, n, 3);
  numerics::Differentiate(x, n, 1.0f);
  n = static_cast<int16_t>(n - 2);
  numerics::Smooth(x, n, 1);

  const int16_t m = static_cast<int16_t>(n / 3);
  std::span<const float> reference = std::span<const float>(x).subspan(m - 1, m);
  const float high = static_cast<float>(0.6L * numerics::MaxValue(reference, m));
  const float low = static_cast<float>(0.6L * numerics::MinValue(reference, m));

  // x[i] in the system's 1-based terms.
  auto at = [&](int i) { return x[i - 1]; };

  int count = 0;
  int i = 1;
  // A noisy input can give more runs than BeatOnsets holds: the marks stop at 127 so
  // that the last slot is always left for the prediction (or its 0).
  while (i < n && count < kMaxBeatMarks) {
    if (at(i) > high) {
      const int start = i;
      ++i;
      while (at(i) > low && i < n) ++i;
      // A run still rising at the end of the stretch is no beat: its steepest point
      // may lie beyond it.
      if (i < n) {
        ++count;
        const int16_t k = numerics::IndexOfMax(std::span<const float>(x).subspan(start - 1),
                                               static_cast<int16_t>(i - start));
        onsets[count - 1] = static_cast<int16_t>(k + start - kDelay);
      }
    }
    ++i;
  }

  if (count == 0) return onsets;
  const int period = support::Round(static_cast<long double>(kBeatSamples) / count);

  // A first mark before the start of the stretch belongs to a beat that began before
  // the recording; it is no mark. A first mark of exactly 0 stays.
  if (onsets[0] < 0) {
    for (int j = 2; j <= count; ++j) onsets[j - 2] = onsets[j - 1];
    onsets[count - 1] = 0;
    --count;
  }

  if (count >= 1) {
    const int next = onsets[count - 1] + period;
    onsets[count] = next < kBeatSamples ? static_cast<int16_t>(next) : 0;
  }
  return onsets;
}

}  // namespace recorder
