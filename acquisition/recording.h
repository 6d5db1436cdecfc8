// The end of a run ended with Diagnose: the ring buffers in time order, the beat
// marks, the saved window and both record files written back.
//
//   SaveRecording   NewRecording := 1, RotateLeft of trigger, pressure and derived
//                   buffers, DetectBeats, Waveform1/Waveform2 samples, SaveRecords
//   TakeRecording   all of it but SaveRecords: the recording in the Visit in memory
//   kRecordedFields the fields a recording saves whatever they held before
#pragma once

#include <initializer_list>

#include "support/result.h"

namespace acquisition {

// NewRecording, BeatOnsets and both blocks' Samples: written by a recording's save even
// where they equal what the files hold, so that an edit made meanwhile cannot leave the
// new recording unmarked. Every other field is saved only when the program changed it.
extern const std::initializer_list<const void*> kRecordedFields;

// Refused as SaveRecords refuses, the recording kept in the Visit in memory.
Result<> SaveRecording();
void TakeRecording();

}  // namespace acquisition
