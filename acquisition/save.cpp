// Saving a recording.
#include "acquisition/save.h"

#include "acquisition/live.h"
#include "recorder/recorder.h"
#include "records/records.h"

namespace acquisition {

support::Result<> SaveRecording() {
  TakeRecording();
  // Calibration is saved when it changed.
  return SaveRecords(recorder::kRecordedFields);
}

void TakeRecording() {
  recorder::PutRecording(LiveRecorder.Take(Visit.TriggerChannel != 0), Visit);
}

}  // namespace acquisition
