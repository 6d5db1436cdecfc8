// A recording in the making: the transfer filter, the ring buffers and the taking of
// the recording.
#include "acquisition/recorder.h"

#include <span>

#include "numerics/signal.h"
#include "support/rounding.h"

namespace acquisition {

const std::initializer_list<const void*> kRecordedFields = {
    &Visit.NewRecording, &Visit.BeatOnsets, &Visit.Waveform1.Samples, &Visit.Waveform2.Samples};

Recorder::Recorder(const TransferFilter& set) {
  for (int j = 1; j <= kFilterTaps; ++j) WorkingFilter[j - 1] = set[j - 1];
}

int16_t Recorder::ApplyTransferFilter() const {
  float a = 0.0f;
  for (int k = -kFilterHalf; k <= kFilterHalf; ++k)
    a = static_cast<float>(a + static_cast<long double>(FilterHistory[k + kFilterHalf]) *
                                   WorkingFilter[k + kFilterHalf]);
  return static_cast<int16_t>(Round(a));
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

TakenRecording Recorder::Take(bool marksOnTrigger) const {
  // All three turn by the same amount, so element j of each belongs to the same tick;
  // element 1280 then holds the oldest sample, which is not saved.
  std::array<int16_t, kRingSize> trigger = TriggerBuffer, pressure = PressureBuffer,
                                 derived = DerivedBuffer;
  RotateLeft(trigger, kRingSize, WriteIndex);
  RotateLeft(pressure, kRingSize, WriteIndex);
  RotateLeft(derived, kRingSize, WriteIndex);
  TakenRecording taken;
  taken.BeatOnsets = DetectBeats(marksOnTrigger ? std::span<const int16_t>(trigger)
                                                : std::span<const int16_t>(pressure));
  for (int j = 1; j <= kSamplesPerBlock; ++j) {
    taken.Pressure[j - 1] = pressure[j - 1];
    taken.Derived[j - 1] = derived[j - 1];
  }
  return taken;
}

void PutRecording(const TakenRecording& taken, VisitRecord& visit) {
  visit.NewRecording = 1;
  visit.BeatOnsets = taken.BeatOnsets;
  visit.Waveform1.Samples = taken.Pressure;
  visit.Waveform2.Samples = taken.Derived;
}

}  // namespace acquisition
