// A recording in the making, held in a value: the site's transfer filter, the three ring
// buffers and, when the recording is taken, its saved samples and beat marks. acquire and
// replay keep one for their run (acquisition/live.h); import and scan make one for each
// stretch they play, so that several stretches can be played at once.
//
//   kRingSize, kFilterHalf   1280 ticks in the rings; filter slots -16..16
//   Recorder         WorkingFilter (the site's 33 taps, slot k at [k + 16]), FilterHistory,
//                    PressureBuffer, DerivedBuffer, TriggerBuffer, WriteIndex; built from a
//                    filter set, everything else zero and WriteIndex 1
//   Recorder::Feed   one tick's pressure and trigger: the pressure into the history, one
//                    derived sample, the three samples into the rings; or many ticks in
//                    turn, the same samples made several at once
//   Recorder::ApplyTransferFilter   the derived sample of the history as it stands
//   Recorder::Take   the recording: the last 1024 ticks of both waveforms, oldest first, and
//                    the beat marks found on the trigger or on the pressure
//   TakenRecording   what Take gives
//   PutRecording     a taken recording into a Visit record, as a save stores it
//   kRecordedFields  the fields a recording saves whatever they held before
//
// Nothing here draws, sounds or reads a board: this library links neither the screen nor
// the platform.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "recorder/beats.h"
#include "records/records.h"

namespace recorder {

inline constexpr int kRingSize = 1280;
inline constexpr int kFilterHalf = 16;

struct TakenRecording {
  std::array<int16_t, records::kSamplesPerBlock> Pressure{};  // Waveform1.Samples
  std::array<int16_t, records::kSamplesPerBlock> Derived{};   // Waveform2.Samples
  BeatMarks BeatOnsets{};
};

struct Recorder {
  Recorder() = default;
  // Element j (1..33) of the stored set goes to slot j - 17.
  explicit Recorder(const records::TransferFilter& filter);

  void Feed(int16_t pressure, int16_t trigger);
  // Every tick of `pressure` in turn, with the trigger sample of the same tick (`trigger`
  // holds as many, or none: then zeros, as a recording without a trigger channel reads).
  // The recorder ends as the ticks fed one by one leave it, bit for bit.
  void Feed(std::span<const int16_t> pressure, std::span<const int16_t> trigger);
  int16_t ApplyTransferFilter() const;
  // The beats are marked on the trigger when `marksOnTrigger` (the Visit has a trigger
  // channel), else on the pressure. The rings stay as they are.
  TakenRecording Take(bool marksOnTrigger) const;

  std::array<float, 2 * kFilterHalf + 1> WorkingFilter{};
  std::array<int16_t, 2 * kFilterHalf + 1> FilterHistory{};
  std::array<int16_t, kRingSize> PressureBuffer{};
  std::array<int16_t, kRingSize> DerivedBuffer{};
  std::array<int16_t, kRingSize> TriggerBuffer{};
  // 1..1280: the slot the next tick writes; once the rings have filled, the oldest.
  int16_t WriteIndex = 1;
};

// NewRecording := 1, both blocks' Samples and BeatOnsets; nothing else of `visit`.
void PutRecording(const TakenRecording& taken, records::VisitRecord& visit);

// NewRecording, BeatOnsets and both blocks' Samples of the program's Visit: written by a
// recording's save even where they equal what the files hold, so that an edit made
// meanwhile cannot leave the new recording unmarked. Every other field is saved only
// when the program changed it.
extern const std::initializer_list<const void*> kRecordedFields;

}  // namespace recorder
