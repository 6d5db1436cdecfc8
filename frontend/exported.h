// The Visit's recording as frontend export writes it, and read back by frontend import.
//
//   kExportRecording   the EDF+ recording field's text that marks a file of ours
//   kBeatTableHeader, kNoteTableHeader   the CSV file's second and third tables
//   ExportNote         what the samples alone do not say: the recording's kind, its
//                      calibration, whether the beats were marked on the trigger
//   NoteText, NoteRow  the note as the EDF+ measured signal's transducer field, and as
//                      the CSV's third table's row
//   ExportedRecording  an exported file read back: both pressures, the beat marks, the note
//   ReadExported       the file read back when it is one of ours, nothing when it is not
//
// An export holds the saved 8 s alone, not the 10.25 s a recording is made from: import
// puts its samples and marks back into the Visit as they were, and plays nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "analysis/quality.h"
#include "formats/recording.h"
#include "formats/stretch.h"
#include "support/result.h"

namespace frontend {

inline constexpr const char* kExportRecording = "tonoscope recording";
inline constexpr const char* kBeatTableHeader =
    "beat,mark (s),foot (s),first peak (s),second peak (s),notch (s)";
inline constexpr const char* kNoteTableHeader =
    "recording,beats marked on,zero (counts),gain (counts per mmHg)";

struct ExportNote {
  analysis::RecordingKind Kind = analysis::RecordingKind::Tonometer;
  std::optional<formats::Calibration> Calibration;  // none: the pressures are in counts
  bool Trigger = false;                             // the beats were marked on the trigger
};

// "tonometer; counts = 400 + 20 x mmHg; beats on the trigger"
std::string NoteText(const ExportNote& note);
std::optional<ExportNote> ParseNote(const std::string& text);
// The row under kNoteTableHeader.
std::vector<std::string> NoteRow(const ExportNote& note);

struct ExportedRecording {
  std::string Measured, Derived;             // the signals' names: "RADIAL", "AORTIC derived"
  std::string Units;                         // "mmHg", or "counts"
  std::vector<double> Waveform1, Waveform2;  // 1024 samples each
  std::vector<double> Beats;                 // the beat marks, seconds from the first sample
  std::optional<ExportNote> Note;            // none in files exported before it was written
};

// `header` is the file at `path` as opened. Nothing when the file is no export of ours
// (any other recording, of 8 s too); refused when it is one but damaged.
support::Result<std::optional<ExportedRecording>> ReadExported(const std::string& path,
                                                               const formats::Recording& header);

}  // namespace frontend
