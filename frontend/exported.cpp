// The Visit's recording in the files frontend export writes, read back.
#include "frontend/exported.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include "formats/csv.h"
#include "formats/input.h"
#include "formats/text.h"
#include "records/records.h"

namespace frontend {

namespace {

// Reads an exported recording back and holds the note's two written forms, so that writer and
// reader agree on them. ReadExported is the entry: it judges the header, reads the whole file,
// then takes beats and note from the annotations of an EDF+ file or, through CsvTables, from the
// tables of a CSV file. An empty optional means the file is not one of our exports, while a
// refusal means it could not be read or its beats or note are damaged. NoteText pairs with
// ParseNote, and NoteRow with the last part of CsvTables: change either side of a pair only with
// the other.
constexpr double kExportRate = 128;
// An export of ours is some 60 KB; a larger file is not read for its tables.
constexpr uint64_t kMostExportBytes = uint64_t{4} << 20;

const char* KindWord(analysis::RecordingKind kind) {
  return analysis::RecordingKindText(kind);
}

// Compares with the very words KindWord writes, so the two directions cannot drift apart. A kind
// missing from this list can be written but not read back.
std::optional<analysis::RecordingKind> KindOf(const std::string& word) {
  for (analysis::RecordingKind k :
       {analysis::RecordingKind::Tonometer, analysis::RecordingKind::ArterialLine})
    if (word == KindWord(k)) return k;
  return std::nullopt;
}

// Both signals at 128 Hz, the Visit's 1024 samples each, in mmHg or counts alike.
bool LooksExported(const formats::Recording& r) {
  // Callers index Signals[0] and Signals[1] after this test. The units must agree because
  // ExportedRecording carries a single Units for both signals.
  if (r.Signals.size() != 2) return false;
  for (const formats::Signal& s : r.Signals)
    if (s.Rate != kExportRate || s.Length != static_cast<uint64_t>(records::kSamplesPerBlock) ||
        (s.Units != "mmHg" && s.Units != "counts") || s.Units != r.Signals[0].Units)
      return false;
  return true;
}

// Trimmed so that spaces beside a comma upset neither the word comparisons nor the tests for empty
// cells.
std::vector<std::string> CsvCells(const std::string& line) {
  std::vector<std::string> cells = formats::Split(line, ',');
  for (std::string& c : cells) c = formats::Trim(c);
  return cells;
}

// The CSV file's tables after the samples: the beats, and the note when there is one.
// Nothing when the beat table is not ours.
support::Result<std::optional<ExportedRecording>> CsvTables(const std::string& path,
                                                            ExportedRecording out) {
  // A second pass over the file: the samples are already in `out`, and this one is for the lines
  // after them.
  support::Result<formats::InputFile> opened = formats::OpenInput(path, path);
  if (!opened) return opened.Refusal();
  if (opened.Value().Size > kMostExportBytes) return std::optional<ExportedRecording>{};
  formats::LineReader in(opened.Value(), formats::kMostCsvLine);
  // The next line, a CR before its line end taken off; nothing at the end of the file.
  auto next = [&]() -> support::Result<std::optional<std::string>> {
    support::Result<std::optional<std::string>> got = in.Next();
    // The emptiness test must come before back(), which is undefined on an empty string.
    if (got && got.Value() && !got.Value()->empty() && got.Value()->back() == '\r')
      got.Value()->pop_back();
    return got;
  };
  support::Result<std::optional<std::string>> got = next();
  // Past the samples' table, to the first line after its end.
  for (;; got = next()) {
    if (!got) return got.Refusal();
    if (!got.Value()) return std::optional<ExportedRecording>{};
    if (formats::Trim(*got.Value()).empty()) break;
  }
  got = next();
  if (!got) return got.Refusal();
  // Compared untrimmed, so a header with extra spaces counts as another program's table.
  if (!got.Value() || *got.Value() != kBeatTableHeader) return std::optional<ExportedRecording>{};
  const std::string table = path + ": the table of beats";
  for (;;) {
    got = next();
    if (!got) return got.Refusal();
    if (!got.Value() || formats::Trim(*got.Value()).empty()) break;
    const std::string& line = *got.Value();
    const std::vector<std::string> cells = CsvCells(line);
    // Column 1 is the beat's mark; the row number before it and the landmarks after it are only
    // counted, not read.
    const std::optional<double> mark =
        cells.size() == 6 ? formats::ParseDouble(cells[1]) : std::nullopt;
    // The header has already shown the table to be ours, so a bad row is refused instead of
    // passing as a foreign file.
    if (!mark) return support::Refused{table + " has a row that is none: " + formats::Shown(line)};
    out.Beats.push_back(*mark);
  }
  // A value here means a blank line ended the beats; without one the file ended, and the recording
  // is returned without a note.
  if (got.Value()) {
    got = next();
    if (!got) return got.Refusal();
    if (got.Value() && *got.Value() == kNoteTableHeader) {
      got = next();
      if (!got) return got.Refusal();
      std::optional<ExportNote> note;
      if (got.Value()) {
        const std::vector<std::string> cells = CsvCells(*got.Value());
        ExportNote n;
        const std::optional<analysis::RecordingKind> kind =
            cells.size() == 4 ? KindOf(cells[0]) : std::nullopt;
        // Both cells empty means no calibration. With only one filled this is false, and the row
        // then needs two numbers to be accepted.
        const bool counts = cells.size() == 4 && cells[2].empty() && cells[3].empty();
        std::optional<formats::Calibration> calibration;
        if (kind && !counts) {
          const std::optional<double> zero = formats::ParseDouble(cells[2]),
                                      gain = formats::ParseDouble(cells[3]);
          if (zero && gain) calibration = formats::Calibration{*zero, *gain};
        }
        if (kind && (cells[1] == "trigger" || cells[1] == "pressure") && (counts || calibration)) {
          n.Kind = *kind;
          n.Trigger = cells[1] == "trigger";
          n.Calibration = calibration;
          note = n;
        }
      }
      // Also reached when the note's header is the last line of the file.
      if (!note) return support::Refused{path + ": its note of the recording is none of ours"};
      out.Note = note;
    }
  }
  return std::optional<ExportedRecording>{std::move(out)};
}

}  // namespace

// The formula turns mmHg back into counts, the inverse of the export's (count - zero) / gain: with
// Zero 100 and Gain 5, a pressure of 120 mmHg was a count of 700.
std::string NoteText(const ExportNote& note) {
  std::string text = KindWord(note.Kind);
  text += "; counts";
  if (note.Calibration)
    text += " = " + formats::FormatNumber(note.Calibration->Zero) + " + " +
            formats::FormatNumber(note.Calibration->Gain) + " x mmHg";
  text += note.Trigger ? "; beats on the trigger" : "; beats on the pressure";
  return text;
}

std::optional<ExportNote> ParseNote(const std::string& text) {
  const std::vector<std::string> parts = formats::Split(text, ';');
  if (parts.size() != 3) return std::nullopt;
  ExportNote n;
  const std::optional<analysis::RecordingKind> kind = KindOf(formats::Trim(parts[0]));
  if (!kind) return std::nullopt;
  n.Kind = *kind;
  const std::string counts = formats::Trim(parts[1]);
  if (counts != "counts") {
    // Room for the 63 characters %63s may store and the terminating zero.
    char z[64] = {}, g[64] = {};
    if (std::sscanf(counts.c_str(), "counts = %63s + %63s x mmHg", z, g) != 2) return std::nullopt;
    const std::optional<double> zero = formats::ParseDouble(z), gain = formats::ParseDouble(g);
    // sscanf returns 2 even when the text after the second number differs, and its blanks match
    // any run of white space. Rebuilding the phrase from the two pieces makes the match exact.
    if (!zero || !gain ||
        counts != "counts = " + std::string(z) + " + " + std::string(g) + " x mmHg")
      return std::nullopt;
    n.Calibration = formats::Calibration{*zero, *gain};
  }
  const std::string beats = formats::Trim(parts[2]);
  if (beats != "beats on the trigger" && beats != "beats on the pressure") return std::nullopt;
  n.Trigger = beats == "beats on the trigger";
  return n;
}

// CsvTables reads these cells by position: kind, beats, zero, gain.
std::vector<std::string> NoteRow(const ExportNote& note) {
  return {KindWord(note.Kind), note.Trigger ? "trigger" : "pressure",
          note.Calibration ? formats::FormatNumber(note.Calibration->Zero) : "",
          note.Calibration ? formats::FormatNumber(note.Calibration->Gain) : ""};
}

support::Result<std::optional<ExportedRecording>> ReadExported(const std::string& path,
                                                               const formats::Recording& header) {
  // An EDF+ file must carry our recording text; a CSV header has no such sign, so there the beat
  // table's header decides later.
  const bool edf = header.Kind == "EDF+" && header.Information == kExportRecording;
  if (!(edf || header.Kind == "CSV") || !LooksExported(header))
    return std::optional<ExportedRecording>{};
  // Small: read whole, with its annotations.
  support::Result<formats::Recording> read = formats::ReadRecording(path);
  if (!read) return read.Refusal();
  const formats::Recording& r = read.Value();
  // Tested again on the full read, since the indexing below relies on it and not on the caller's
  // header.
  if (!LooksExported(r)) return std::optional<ExportedRecording>{};
  ExportedRecording out;
  out.Measured = r.Signals[0].Name;
  out.Derived = r.Signals[1].Name;
  out.Units = r.Signals[0].Units;
  out.Waveform1 = r.Signals[0].Samples;
  out.Waveform2 = r.Signals[1].Samples;
  if (!edf) {
    // Our CSV has its time column as its first ("time (s)"), then the two pressures.
    return CsvTables(path, std::move(out));
  }
  // The foot, peak and notch annotations are passed over.
  for (const formats::Mark& m : r.Marks)
    if (m.Text == "beat") out.Beats.push_back(m.Seconds);
  // An empty field leaves Note unset; a filled one that does not parse is refused.
  if (!r.Signals[0].Transducer.empty()) {
    out.Note = ParseNote(r.Signals[0].Transducer);
    if (!out.Note)
      return support::Refused{path + ": its note of the recording (" +
                              formats::Shown(r.Signals[0].Transducer) + ") is none of ours"};
  }
  return std::optional<ExportedRecording>{std::move(out)};
}

}  // namespace frontend
