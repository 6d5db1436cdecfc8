// Saving a recording.
#include "acquisition/save.h"

#include "acquisition/live.h"
#include "recorder/recorder.h"
#include "records/records.h"

namespace acquisition {

support::Result<> SaveRecording() {
  TakeRecording();
  // Calibration is saved when it changed.
  return records::SaveRecords(recorder::kRecordedFields);
}

void TakeRecording() {
  recorder::PutRecording(LiveRecorder.Take(records::Visit.TriggerChannel != 0), records::Visit);
}

}  // namespace acquisition
