// The end of a run ended with Diagnose: the ring buffers in time order, the beat
// marks, the saved window and both record files written back.
//
//   SaveRecording   NewRecording := 1, RotateLeft of trigger, pressure and derived
//                   buffers, DetectBeats, Waveform1/Waveform2 samples, SaveRecords
//   TakeRecording   all of it but SaveRecords: the recording in the Visit in memory
#pragma once

namespace acquisition {

void SaveRecording();
void TakeRecording();

}  // namespace acquisition
