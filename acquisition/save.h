// The end of a run ended with Diagnose: the run's recording taken (the ring buffers in
// time order, the beat marks, the saved window) and both record files written back.
//
//   SaveRecording   TakeRecording, then SaveRecords of kRecordedFields (recorder.h)
//   TakeRecording   LiveRecorder's recording into the Visit in memory
#pragma once

#include "support/result.h"

namespace acquisition {

// Refused as SaveRecords refuses, the recording kept in the Visit in memory.
support::Result<> SaveRecording();
void TakeRecording();

}  // namespace acquisition
