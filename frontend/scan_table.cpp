// The scan's table: its rows as written, and the joining of tables.
#include "frontend/scan_table.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/quality.h"
#include "formats/input.h"
#include "records/output_file.h"
#include "records/records.h"

namespace frontend {

namespace {

// A row of the table is a few hundred bytes (a record's path and a reason at the most):
// a longer line is no row of ours, and no more of it is read.
constexpr size_t kMostTableLine = size_t{1} << 16;

// Writes the comma before it looks at the value, so a missing or non-finite result leaves an empty
// field and the later columns keep their places. With `scale` 100 and one decimal, 0.253 is
// written as ",25.3".
void Put(std::string& line, float v, int decimals, double scale = 1.0) {
  line += ',';
  if (v == records::MissingValue || !std::isfinite(v)) return;
  // Room for the widest float: 3.4e38 times 100 has 41 digits, and a sign, a point, one decimal
  // and the closing zero make 45.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v * scale);
  line += buf;
}

}  // namespace

// The status of a refused analysis, by the cause it gives.
ScanStatus AnalysisRefusalStatus(int kind) {
  // `kind` is a plain number: one that matches no case below falls through to Refused, as None
  // does, so a refusal never comes out as Ok.
  switch (static_cast<analysis::Cause>(kind)) {
    case analysis::Cause::Flat:
      return ScanStatus::Flat;
    case analysis::Cause::SquareWave:
      return ScanStatus::SquareWave;
    case analysis::Cause::Saturation:
      return ScanStatus::Saturation;
    case analysis::Cause::Ringing:
      return ScanStatus::Ringing;
    case analysis::Cause::Noise:
      return ScanStatus::Noise;
    case analysis::Cause::OutOfRange:
      return ScanStatus::OutOfRange;
    case analysis::Cause::Step:
      return ScanStatus::Step;
    case analysis::Cause::TooFewBeats:
      return ScanStatus::TooFewBeats;
    case analysis::Cause::None:
      break;
  }
  return ScanStatus::Refused;
}

// A line end must not survive even inside quotes, because AppendTable reads a table line by line
// and would see two broken rows. For example, a,"b becomes "a,""b", which SplitFields turns back
// into a,"b.
std::string QuotedField(const std::string& field) {
  if (field.find_first_of(",\"\n\r") == std::string::npos) return field;
  std::string q = "\"";
  for (char c : field) {
    if (c == '"') q += '"';
    q += c == '\n' || c == '\r' ? ' ' : c;
  }
  return q + "\"";
}

// Gives one field more than there are commas outside quotes: an empty line is one empty field, and
// a comma at the end adds an empty last one.
std::optional<std::vector<std::string>> SplitFields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // A doubled quote inside quotes stands for one; the test must come before that for a closing
      // quote, and the extra step skips the second of the pair.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      // Quotes may open anywhere in a field, not only at its start: ab"c,d" reads as the single
      // field abc,d.
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  if (quoted) return std::nullopt;
  return fields;
}

const char* ScanStatusText(ScanStatus status) {
  switch (status) {
    case ScanStatus::Ok:
      return "ok";
    case ScanStatus::Gap:
      return "gap";
    case ScanStatus::Missing:
      return "missing";
    case ScanStatus::Flat:
      return analysis::CauseWord(analysis::Cause::Flat);
    case ScanStatus::SquareWave:
      return analysis::CauseWord(analysis::Cause::SquareWave);
    case ScanStatus::Saturation:
      return analysis::CauseWord(analysis::Cause::Saturation);
    case ScanStatus::Ringing:
      return analysis::CauseWord(analysis::Cause::Ringing);
    case ScanStatus::Noise:
      return analysis::CauseWord(analysis::Cause::Noise);
    case ScanStatus::OutOfRange:
      return analysis::CauseWord(analysis::Cause::OutOfRange);
    case ScanStatus::Step:
      return analysis::CauseWord(analysis::Cause::Step);
    case ScanStatus::TooFewBeats:
      return analysis::CauseWord(analysis::Cause::TooFewBeats);
    case ScanStatus::Refused:
      return "refused";
    case ScanStatus::Unreadable:
      return "unreadable";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

std::string ClockAt(const formats::StartClock& c, double seconds) {
  using namespace std::chrono;
  // Whole milliseconds from the clock's midnight, so that the date turns over cleanly.
  const milliseconds ms{
      std::llround(((c.Hour * 60.0 + c.Minute) * 60.0 + c.Second + seconds) * 1000.0)};
  // floor, not a cast that cuts towards zero, keeps the time of day positive when the sum is
  // negative. A start at 23:59:50 and 15.5 s make 86405500 ms: day 1, 00:00:05.500.
  const days day = floor<days>(ms);
  const hh_mm_ss clock{ms - day};
  char time[32];
  std::snprintf(time, sizeof time, "%02lld:%02lld:%02lld.%03lld",
                static_cast<long long>(clock.hours().count()),
                static_cast<long long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()),
                static_cast<long long>(clock.subseconds().count()));
  // Without a year the day count is dropped and only the time of day is given. With one, the days
  // are added to the first of the month: 28 February 2023 and one day over make 1 + 27 + 1, which
  // is 1 March.
  if (c.Year <= 0) return time;
  // A day past the month's end (31 February) counts on into the next month.
  const year_month_day date{sys_days{year{c.Year} / c.Month / 1} + days{c.Day - 1} + day};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %s", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time);
  return buf;
}

// 25 columns, in the order ScanLine writes them; the two must change together. MergeTables
// compares this text whole, so a table written under any other header is refused.
std::string ScanHeader() {
  return "record,start_s,clock,status,hr_bpm,sys_mmHg,dia_mmHg,map_mmHg,central_sys_mmHg,central_"
         "dia_mmHg,"
         "central_map_mmHg,ai_pct,central_ai_pct,ejection_ms,dpdt_max_mmHg_s,sevr_pct,pulse_height_"
         "counts,"
         "height_variation_pct,diastolic_variation_pct,shape_variation_pct,operator_index,beats_"
         "averaged,"
         "beats_marked,grade,reason\n";
}

// `clock` goes in without quoting, so it must hold no comma, quote or line end.
std::string ScanLine(const ScanRow& row, const std::string& record, const std::string& clock) {
  std::string line = QuotedField(record);
  line += ',';
  // An unreadable record has no stretch, and a start of 0.0000 would look like one. Four decimals
  // keep neighbouring grid samples apart: 1/128 s is 0.0078 and 2/128 s is 0.0156.
  if (row.Status != ScanStatus::Unreadable) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.4f", row.Start);
    line += buf;
  }
  line += "," + clock + "," + ScanStatusText(row.Status);
  if (row.Status == ScanStatus::Ok) {
    Put(line, row.HeartRate, 1);
    for (float v : {row.Systolic, row.Diastolic, row.Mean, row.CentralSystolic,
                    row.CentralDiastolic, row.CentralMean})
      Put(line, v, 1);
    // Ratios in the row, percent in the table.
    Put(line, row.Augmentation, 1, 100.0);
    Put(line, row.CentralAugmentation, 1, 100.0);
    Put(line, row.EjectionMs, 1);
    Put(line, row.DpDtMax, 0);
    Put(line, row.Viability, 1, 100.0);
    // The quality indices as stored, to their one decimal, and the grade they give.
    for (float v : {row.PulseHeight, row.HeightVariation, row.DiastolicVariation,
                    row.ShapeVariation, row.OperatorIndex}) {
      line += ',';
      if (std::isfinite(v)) line += analysis::IndexText(v);
    }
    // to_string takes the 8-bit counts as integers; appended directly they would go in as
    // characters.
    line += "," + std::to_string(row.BeatsAveraged) + "," + std::to_string(row.BeatsMarked) + ",";
    // The row keeps only the flags and the kind, so the grade is made from these two, the rest of
    // `q` staying at its defaults.
    analysis::Quality q;
    q.Flags = row.QualityFlags;
    q.Kind = static_cast<analysis::RecordingKind>(row.QualityKind);
    line += analysis::GradeText(q);
    line += ",";
  } else {
    // Four fields are written so far; these 21 commas leave columns 5 to 24 empty and put the
    // reason in the 25th.
    line += std::string(20, ',') + "," + QuotedField(row.Reason);
  }
  return line + "\n";
}

std::string ScanLine(const ScanRow& row, const std::string& record,
                     const std::optional<formats::StartClock>& start) {
  return ScanLine(row, record,
                  start && row.Status != ScanStatus::Unreadable ? ClockAt(*start, row.Start) : "");
}

ScanRow UnreadableRow(int record, const std::string& why) {
  ScanRow row;
  row.Record = record;
  row.Status = ScanStatus::Unreadable;
  row.Reason = why;
  return row;
}

namespace {

// The rows of the table `in` (a line at a time) after those in `all`; refused, adding
// nothing, when it is not a whole table of ours.
support::Result<> AppendTable(const std::string& in, const std::string& header, size_t fields,
                              std::string& all, const std::function<void(int)>& wait) {
  support::Result<formats::InputFile> opened = formats::OpenStream(in, in, wait);
  if (!opened) return support::Refused{opened.Why()};
  formats::LineReader lines(opened.Value(), kMostTableLine, wait);
  // Gathered apart from `all`, so that a refusal at a late line leaves `all` as it was.
  std::string rows;
  for (;;) {
    const support::Result<std::optional<std::string>> got = lines.Next();
    if (!got) return support::Refused{in + " " + got.Why() + ": it is no table of frontend scan"};
    if (!got.Value()) break;
    const std::string& line = *got.Value();
    if (lines.Number() == 1 && line + "\n" != header)
      return support::Refused{in + " is no table of frontend scan (its header differs)"};
    // The field count alone would miss this: a row cut inside its reason, or just before its line
    // end, still has all 25 fields.
    if (!lines.LastEnded())
      return support::Refused{
          in + " ends in the middle of a row (the run that wrote it did not finish)"};
    if (lines.Number() == 1) continue;
    if (const auto split = SplitFields(line); !split || split->size() != fields)
      return support::Refused{in + " line " + std::to_string(lines.Number()) +
                              " is no whole row of the table"};
    // The line is copied as read, not rebuilt from its fields, so its quoting stays as it was.
    rows += line;
    rows += '\n';
  }
  // An empty file never reaches the header test in the loop. A table of a header alone passes and
  // adds no rows.
  if (lines.Number() == 0)
    return support::Refused{in + " is no table of frontend scan (its header differs)"};
  all += rows;
  return {};
}

}  // namespace

// Holds all the rows in memory and writes only after the last table has passed, so a refusal
// leaves OUT untouched. Rows are not compared: a table given twice has its rows in twice.
support::Result<> MergeTables(const std::string& out, const std::vector<std::string>& inputs,
                              const std::function<void(int)>& wait) {
  // The table written replaces OUT whole: were OUT one of the inputs (by another name,
  // or through a link), its rows would be read, doubled or lost. The files are told
  // apart by what they are, not by their names.
  struct stat target {};
  // stat follows links, and device and inode together name a file. An OUT that does not exist yet
  // cannot be an input.
  if (::stat(out.c_str(), &target) == 0)
    for (const std::string& in : inputs) {
      struct stat source {};
      // An input that stat cannot find is passed over here and left to AppendTable to open.
      if (::stat(in.c_str(), &source) == 0 && source.st_dev == target.st_dev &&
          source.st_ino == target.st_ino)
        return support::Refused{out + " is the table " + in +
                                " given to be joined; write the joined table to a file of its own"};
    }
  const std::string header = ScanHeader();
  // The count of fields each row must have comes from the header itself, less its line end.
  const size_t want = SplitFields(header.substr(0, header.size() - 1)).value().size();
  std::string all = header;
  for (const std::string& in : inputs)
    if (support::Result<> read = AppendTable(in, header, want, all, wait); !read) return read;
  return records::ReplaceFile(out, all);
}

}  // namespace frontend
