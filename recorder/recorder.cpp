// A recording in the making: the transfer filter, the ring buffers and the taking of
// the recording.
#include "recorder/recorder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "numerics/signal.h"
#include "support/rounding.h"

namespace recorder {

namespace {

// One step of the filter's sum, a := a + h × w, with the product and the sum in extended
// precision and a rounded to Single, as ApplyTransferFilter takes it.
inline float ExtendedStep(float a, int16_t h, float w) {
  return static_cast<float>(a + static_cast<long double>(h) * w);
}

// The filter's coefficients as whole multiples of one power of two, 2^Scale, where that
// makes every sum of the filter a whole number below 2^62 in those units: then each sum
// is exact in extended precision (64 bits), and the sum rounded to Single is the whole
// number rounded to 24 bits and scaled back, which 64-bit integer arithmetic gives
// exactly and fast. Every Single sum so made lies in the normal range of Singles (its
// units are at least 2^-126), so the scaling back is exact too.
struct WholeTaps {
  bool Usable = false;
  float Unit = 1.0f;  // 2^Scale
  int Scale = 0;
  std::array<int64_t, 2 * kFilterHalf + 1> Taps{};
};

WholeTaps WholeTapsOf(const std::array<float, 2 * kFilterHalf + 1>& filter) {
  WholeTaps w;
  int scale = std::numeric_limits<int>::max();
  for (float c : filter) {
    if (!std::isfinite(c)) return w;
    if (c == 0.0f) continue;
    int e = 0;
    const float m = std::frexp(c, &e);  // c = m × 2^e, 0.5 <= |m| < 1
    int64_t whole = static_cast<int64_t>(std::ldexp(m, 24));
    int low = e - 24;
    while (whole % 2 == 0) {
      whole /= 2;
      ++low;
    }
    scale = std::min(scale, low);
  }
  if (scale == std::numeric_limits<int>::max()) scale = 0;
  if (scale < -126 || scale > 64) return w;
  // The largest sum of 16-bit samples, with room for each step's rounding.
  long double most = 0;
  for (float c : filter) most += 32768.0L * std::fabs(static_cast<long double>(c));
  if (std::ldexp(most, -scale) * 1.001L >= 0x1p62L) return w;
  for (size_t t = 0; t < filter.size(); ++t)
    w.Taps[t] = static_cast<int64_t>(std::ldexp(static_cast<long double>(filter[t]), -scale));
  w.Scale = scale;
  w.Unit = std::ldexp(1.0f, scale);
  w.Usable = true;
  return w;
}

// A whole sum rounded to 24 significant bits, nearest with halves to even: the 64-bit
// integer's conversion to Single rounds it once (through double it could round twice).
inline int64_t ToSingle(int64_t whole) {
  return static_cast<int64_t>(static_cast<float>(whole));
}

// Ticks whose sums are made side by side: they do not depend on one another, so the
// processor works on them at once.
constexpr size_t kSideBySide = 8;

}  // namespace

const std::initializer_list<const void*> kRecordedFields = {
    &records::Visit.NewRecording, &records::Visit.BeatOnsets, &records::Visit.Waveform1.Samples,
    &records::Visit.Waveform2.Samples};

Recorder::Recorder(const records::TransferFilter& set) {
  for (int j = 1; j <= records::kFilterTaps; ++j) WorkingFilter[j - 1] = set[j - 1];
}

int16_t Recorder::ApplyTransferFilter() const {
  float a = 0.0f;
  for (int k = -kFilterHalf; k <= kFilterHalf; ++k)
    a = static_cast<float>(a + static_cast<long double>(FilterHistory[k + kFilterHalf]) *
                                   WorkingFilter[k + kFilterHalf]);
  return static_cast<int16_t>(support::Round(a));
}

void Recorder::Feed(int16_t p, int16_t t) {
  // Slot 16 takes the new sample, then every slot the one above it: slots -16..15 hold
  // the last 32 samples in time order and slot 16 the newest once more.
  FilterHistory[2 * kFilterHalf] = p;
  for (int k = -kFilterHalf; k <= kFilterHalf - 1; ++k)
    FilterHistory[k + kFilterHalf] = FilterHistory[k + kFilterHalf + 1];
  const int16_t d = ApplyTransferFilter();

  PressureBuffer[WriteIndex - 1] = p;
  DerivedBuffer[WriteIndex - 1] = d;
  TriggerBuffer[WriteIndex - 1] = t;
  WriteIndex = static_cast<int16_t>(WriteIndex + 1);
  if (WriteIndex > kRingSize) WriteIndex = 1;
}

void Recorder::Feed(std::span<const int16_t> pressure, std::span<const int16_t> trigger) {
  const size_t n = pressure.size();
  if (n == 0) return;
  // The samples the filter works on in time order: the 31 before the first fed (slots
  // -15..15 of the history), then those fed. Tick j's sum weighs x[j + 16 + k] by slot k
  // for k = -16..15 and the newest, x[j + 31], by slot 16 once more.
  constexpr size_t kBefore = 2 * kFilterHalf - 1;
  std::vector<int16_t> x(kBefore + n);
  for (size_t i = 0; i < kBefore; ++i) x[i] = FilterHistory[i + 1];
  for (size_t j = 0; j < n; ++j) x[kBefore + j] = pressure[j];
  std::vector<int16_t> derived(n);
  auto at = [](int t) { return t < 2 * kFilterHalf ? static_cast<size_t>(t) : kBefore; };
  const WholeTaps whole = WholeTapsOf(WorkingFilter);
  size_t j = 0;
  if (whole.Usable) {
    for (; j + kSideBySide <= n; j += kSideBySide) {
      int64_t a[kSideBySide] = {};
      for (int t = 0; t <= 2 * kFilterHalf; ++t) {
        const int64_t tap = whole.Taps[static_cast<size_t>(t)];
        const int16_t* h = &x[j + at(t)];
#pragma GCC unroll 8
        for (size_t c = 0; c < kSideBySide; ++c) a[c] = ToSingle(a[c] + h[c] * tap);
      }
      for (size_t c = 0; c < kSideBySide; ++c)
        derived[j + c] =
            static_cast<int16_t>(support::Round(static_cast<float>(a[c]) * whole.Unit));
    }
  }
  // The rest, and every tick of a filter whose sums are not whole numbers of one unit
  // (coefficients far apart in size, or no numbers), as ApplyTransferFilter makes them.
  for (; j < n; ++j) {
    float a = 0.0f;
    for (int t = 0; t <= 2 * kFilterHalf; ++t) a = ExtendedStep(a, x[j + at(t)], WorkingFilter[t]);
    derived[j] = static_cast<int16_t>(support::Round(a));
  }

  for (size_t i = 0; i < n; ++i) {
    PressureBuffer[WriteIndex - 1] = pressure[i];
    DerivedBuffer[WriteIndex - 1] = derived[i];
    TriggerBuffer[WriteIndex - 1] = trigger.empty() ? 0 : trigger[i];
    WriteIndex = static_cast<int16_t>(WriteIndex + 1);
    if (WriteIndex > kRingSize) WriteIndex = 1;
  }
  // The history as the last tick left it: slots -16..15 the last 32 samples, slot 16 the
  // newest once more.
  for (int k = -kFilterHalf; k <= kFilterHalf - 1; ++k)
    FilterHistory[k + kFilterHalf] = x[n - 1 + static_cast<size_t>(k + kFilterHalf)];
  FilterHistory[2 * kFilterHalf] = x[kBefore + n - 1];
}

TakenRecording Recorder::Take(bool marksOnTrigger) const {
  // All three turn by the same amount, so element j of each belongs to the same tick;
  // element 1280 then holds the oldest sample, which is not saved.
  std::array<int16_t, kRingSize> trigger = TriggerBuffer, pressure = PressureBuffer,
                                 derived = DerivedBuffer;
  numerics::RotateLeft(trigger, kRingSize, WriteIndex);
  numerics::RotateLeft(pressure, kRingSize, WriteIndex);
  numerics::RotateLeft(derived, kRingSize, WriteIndex);
  TakenRecording taken;
  taken.BeatOnsets = DetectBeats(marksOnTrigger ? std::span<const int16_t>(trigger)
                                                : std::span<const int16_t>(pressure));
  for (int j = 1; j <= records::kSamplesPerBlock; ++j) {
    taken.Pressure[j - 1] = pressure[j - 1];
    taken.Derived[j - 1] = derived[j - 1];
  }
  return taken;
}

void PutRecording(const TakenRecording& taken, records::VisitRecord& visit) {
  visit.NewRecording = 1;
  visit.BeatOnsets = taken.BeatOnsets;
  visit.Waveform1.Samples = taken.Pressure;
  visit.Waveform2.Samples = taken.Derived;
}

}  // namespace recorder
