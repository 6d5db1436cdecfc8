// frontend import: a recording of the field's formats into the Visit, as if recorded.
//
//   AddImportCommand, RunImportCommand   the command and its run in the current folder
//   PlayIntoVisit   a stretch through the site's transfer filter, the ring buffers and
//                   the beat marking into Visit, in memory, exactly as replay would play
//                   the same counts from its text files; the samples are marked as an
//                   arterial line's (analysis/quality.h), to be graded as one
//   PlayStretch     the same into records of the caller's own; threads may play at once
//   DefaultStart    where import begins the saved 8 s when no --start is given, in
//                   signals held whole or (FindDefaultStart) in a prepared record
#pragma once

#include <CLI/CLI.hpp>

#include "formats/grid.h"
#include "formats/recording.h"
#include "formats/stretch.h"
#include "frontend/prepare.h"
#include "records/records.h"
#include "support/result.h"

namespace frontend {

CLI::App* AddImportCommand(CLI::App& app);
int RunImportCommand();

// Patient and Visit are loaded (the filter set comes from Patient) and
// Visit.Waveform1.SiteIndex is a site with a filter (1..8). Sets TriggerChannel to
// whether the stretch has a trigger; saves nothing. Every call starts a recording
// afresh.
void PlayIntoVisit(const formats::Stretch& stretch);

// PlayIntoVisit on these records rather than the program's: `visit` (with `patient`'s
// filter sets) comes back holding the recording. Each call plays through a recorder of
// its own (recorder/recorder.h), so threads may call it at once.
void PlayStretch(const formats::Stretch& stretch, const records::PatientRecord& patient,
                 records::VisitRecord& visit);

// The start import takes when none is given: the first stretch with both signals present
// and a pulsating pressure (formats::FindStart); refused, saying why, when there is none.
// `pressure` is the chosen pressure signal as read, `channels` the chosen signals resampled
// whole.
support::Result<double> DefaultStart(const formats::Channels& channels,
                                     const formats::Signal& pressure);
// Why there is no default start in a record whose pressure is `pressure`.
support::Refused NoDefaultStart(const formats::Signal& pressure);

// The default start of a prepared record, found a minute of the record at a time from
// its start, and the stretch's signals (a minute and its stretch of them).
struct FoundStart {
  double Start = 0;
  StretchSignals Signals;
};
support::Result<FoundStart> FindDefaultStart(PreparedRecording& prepared);

}  // namespace frontend
