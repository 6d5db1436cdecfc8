// Saving a recording.
#include "acquisition/recording.h"

#include <span>

#include "acquisition/beats.h"
#include "acquisition/live.h"
#include "numerics/signal.h"
#include "records/records.h"

namespace acquisition {

const std::initializer_list<const void*> kRecordedFields = {
    &Visit.NewRecording, &Visit.BeatOnsets, &Visit.Waveform1.Samples, &Visit.Waveform2.Samples};

Result<> SaveRecording() {
  TakeRecording();
  // Calibration is saved when it changed.
  return SaveRecords(kRecordedFields);
}

void TakeRecording() {
  Visit.NewRecording = 1;
  // All three turn by the same amount, so element j of each belongs to the same tick;
  // element 1280 then holds the oldest sample, which is not saved.
  RotateLeft(TriggerBuffer, kRingSize, WriteIndex);
  RotateLeft(PressureBuffer, kRingSize, WriteIndex);
  RotateLeft(DerivedBuffer, kRingSize, WriteIndex);
  DetectBeats(Visit.TriggerChannel != 0 ? std::span<const int16_t>(TriggerBuffer)
                                        : std::span<const int16_t>(PressureBuffer));
  for (int j = 1; j <= kSamplesPerBlock; ++j) {
    Visit.Waveform1.Samples[j - 1] = PressureBuffer[j - 1];
    Visit.Waveform2.Samples[j - 1] = DerivedBuffer[j - 1];
  }
}

}  // namespace acquisition
