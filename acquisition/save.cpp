// Saving a recording.
#include "acquisition/save.h"

#include "acquisition/live.h"
#include "acquisition/recorder.h"
#include "records/records.h"

namespace acquisition {

Result<> SaveRecording() {
  TakeRecording();
  // Calibration is saved when it changed.
  return SaveRecords(kRecordedFields);
}

void TakeRecording() { PutRecording(LiveRecorder.Take(Visit.TriggerChannel != 0), Visit); }

}  // namespace acquisition
