// CSV recordings.
#include "formats/csv.h"

#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "formats/input.h"
#include "formats/text.h"

namespace formats {

namespace {

// Splits on separators outside quotes. A quote character only switches the state and is dropped,
// so "a,b",c gives a,b and c when split at the comma. The state starts afresh with each line, so a
// quoted cell cannot run over a line end.
std::vector<std::string> Cells(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cell;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == sep && !quoted) {
      out.push_back(Trim(cell));
      cell.clear();
    } else {
      cell.push_back(c);
    }
  }
  // The last cell has no separator after it. An empty line therefore gives one empty cell, not
  // zero cells.
  out.push_back(Trim(cell));
  return out;
}

// "ABP (mmHg)" and "II [mV]" into name and units.
void NameAndUnits(const std::string& heading, std::string& name, std::string& units) {
  name = Trim(heading);
  units.clear();
  if (name.empty()) return;
  const char close = name.back();
  // The closing character picks the opening one to look for; 0 means the heading ends in neither
  // bracket and carries no units.
  const char open = close == ')' ? '(' : close == ']' ? '[' : 0;
  if (!open) return;
  const size_t at = name.rfind(open);
  // With the bracket at position 0 there would be no name left, so "(mmHg)" stays whole as the
  // name.
  if (at == std::string::npos || at == 0) return;
  // The length leaves out both brackets: in "ABP (mmHg)", 10 characters with the bracket at 4, it
  // takes 10 - 4 - 2 = 4 characters from 5. The units must be cut before the next line shortens
  // the name.
  units = Trim(name.substr(at + 1, name.size() - at - 2));
  name = Trim(name.substr(0, at));
}

// Compares without regard to case. OpenCsv passes the name after NameAndUnits has taken the units
// off, so a heading "Time (s)" arrives here as "Time".
bool IsTimeName(const std::string& name) {
  const std::string n = Lower(name);
  return n == "time" || n == "t" || n == "seconds" || n == "time (s)" || n == "sec" || n == "s";
}

// A cell's number: NaN for an empty cell or "nan", none when it holds anything else
// that is no number.
std::optional<double> Cell(std::string text, char sep) {
  // A missing value is a NaN inside the optional, and the callers treat it as valid; an empty
  // optional makes them refuse the table.
  if (text.empty() || Lower(text) == "nan") return std::nan("");
  // With a separator other than the comma, a decimal comma is read as a point.
  if (sep != ',')
    for (char& c : text)
      if (c == ',') c = '.';
  return ParseDouble(text);
}

// Rows of the table a byte offset is kept for: a read begins at most this many rows
// before the first it needs.
constexpr uint64_t kIndexRows = 4096;

// A CSV table read a stretch of rows at a time, from the row indexed before the first.
class CsvReader : public RecordReader {
 public:
  InputFile File;
  std::string Path;
  char Separator = ',';
  size_t Columns = 0;
  // Skips the time column, so signal and column numbers differ: with time in column 0, signal 0 is
  // column 1.
  std::vector<size_t> ColumnOf;  // per signal: its column
  uint64_t Rows = 0;
  // OpenCsv adds an entry at rows 0, 4096, 8192 and so on. Read depends on the same spacing when
  // it picks its block.
  std::vector<uint64_t> Index;  // the byte offset of row k * kIndexRows

  // Serves the requests in one pass over the rows from the earliest to the latest one needed.
  // Targets are filled with NaN first, so places past the table's end stay missing.
  support::Result<> Read(const std::vector<SampleRequest>& requests) override {
    uint64_t first = Rows, last = 0;
    for (const SampleRequest& r : requests) {
      std::fill(r.Into, r.Into + r.Count, std::nan(""));
      if (r.Count == 0 || r.From >= Rows) continue;
      first = std::min(first, r.From);
      last = std::max(last, std::min<uint64_t>(Rows, r.From + r.Count));
    }
    // True when the requests are all empty or begin past the end, as first and last then keep
    // their starting values.
    if (first >= last) return {};
    // A request from row 5000 gives block 1, so reading starts at row 4096 and passes over 904
    // rows.
    const uint64_t block = first / kIndexRows;
    LineReader in(File, kMostCsvLine, Index[block]);
    for (uint64_t row = block * kIndexRows; row < last; ++row) {
      support::Result<std::optional<std::string>> got = in.Next();
      if (!got)
        return support::Refused{Path + " " + got.Why() + ": no CSV recording has such lines"};
      // Opening counted this row, so running out of lines here means the file is no longer the one
      // that was indexed.
      if (!got.Value()) return Changed();
      if (row < first) continue;
      std::string& line = *got.Value();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::vector<std::string> cells = Cells(line, Separator);
      if (cells.size() != Columns) return Changed();
      for (const SampleRequest& r : requests) {
        // The first test must come first: row - r.From is unsigned and would wrap for a row before
        // the request.
        if (row < r.From || row - r.From >= r.Count) continue;
        const std::optional<double> v = Cell(cells[ColumnOf[r.Signal]], Separator);
        if (!v) return Changed();
        r.Into[row - r.From] = *v;
      }
    }
    return {};
  }

  // Counts the time column's cells too, though it is no signal. A product too large for 64 bits is
  // reported as the largest value, so it cannot wrap to a small one.
  uint64_t WholeSamples(const Recording&) const override {
    SampleCount cells(std::numeric_limits<uint64_t>::max());
    cells.Add(Rows, Columns);
    return cells.Over() ? std::numeric_limits<uint64_t>::max() : cells.Total();
  }

 private:
  support::Refused Changed() const { return support::Refused{Path + " changed while it was read"}; }
};

// A reader of its own over the same bytes: the memory itself, or the file opened again.
support::Result<InputFile> SameInput(const InputFile& file) {
  if (file.Fd < 0) return MemoryInput(file.Memory, static_cast<size_t>(file.Size), file.Where);
  InputFile again;
  // The duplicate descriptor refers to the same open file, so a file put under the same path
  // meanwhile is not picked up instead.
  again.Fd = ::fcntl(file.Fd, F_DUPFD_CLOEXEC, 0);
  if (again.Fd < 0)
    return support::Refused{"cannot read " + file.Where + " (" + std::strerror(errno) + ")"};
  again.Size = file.Size;
  again.Where = file.Where;
  return again;
}

}  // namespace

// Finds the separator from the header and first row, then makes one pass that checks and indexes
// the rows, and last derives the rate. The reader gets its layout only after the checks have
// passed.
support::Result<OpenedRecording> OpenCsv(InputFile file, const std::string& path, double rate) {
  auto reader = std::make_unique<CsvReader>();
  // The file moves into the reader before a LineReader is made on it, since the reader is what
  // keeps it for later reads.
  reader->File = std::move(file);
  reader->Path = path;
  OpenedRecording out;
  Recording& rec = out.Header;
  rec.Name = path;
  rec.Kind = "CSV";
  LineReader in(reader->File, kMostCsvLine);
  // The next line, a CR before its line end taken off; nothing at the end of the file.
  auto next = [&]() -> support::Result<std::optional<std::string>> {
    support::Result<std::optional<std::string>> got = in.Next();
    if (!got) return support::Refused{path + " " + got.Why() + ": no CSV recording has such lines"};
    std::optional<std::string>& line = got.Value();
    if (line && !line->empty() && line->back() == '\r') line->pop_back();
    return got;
  };
  support::Result<std::optional<std::string>> got = next();
  if (!got) return got.Refusal();
  // A NUL byte in the first line marks binary data, which is refused before its cells are looked
  // at.
  if (!got.Value() || got.Value()->find('\0') != std::string::npos)
    return support::Refused{path + " is no CSV recording (no header row)"};
  std::string header = std::move(*got.Value());
  // A UTF-8 byte order mark would otherwise become part of the first name, and "time" would not be
  // recognised.
  if (header.size() >= 3 && header.compare(0, 3, "\xEF\xBB\xBF") == 0) header.erase(0, 3);
  got = next();
  if (!got) return got.Refusal();
  if (!got.Value())
    return support::Refused{path + " is no CSV recording (no data row after the header)"};
  std::string line = std::move(*got.Value());
  char sep = 0;
  // The comma comes last because it may be a decimal sign. The header "a,x;b,y" over "0,5;1,5"
  // splits alike into two cells by semicolon and three by comma; the semicolon wins. A single
  // column matches no separator.
  for (char c : {'\t', ';', ','}) {
    const size_t cols = Cells(header, c).size();
    if (cols > 1 && Cells(line, c).size() == cols) {
      sep = c;
      break;
    }
  }
  if (!sep) {
    return support::Refused{
        path +
        " is no CSV recording (no tab, semicolon or comma splits its header and first row alike)"};
  }
  std::vector<std::string> headings = Cells(header, sep);
  if (headings.size() > kMostCsvColumns)
    return support::Refused{path + " has " + std::to_string(headings.size()) +
                            " columns, more than the " + std::to_string(kMostCsvColumns) +
                            " a recording may have"};
  int timeColumn = -1;
  std::vector<Signal> columns(headings.size());
  for (size_t i = 0; i < headings.size(); ++i) {
    NameAndUnits(headings[i], columns[i].Name, columns[i].Units);
    columns[i].Format = "CSV";
    // The first matching name wins; a later column with such a name stays an ordinary signal.
    if (timeColumn < 0 && IsTimeName(columns[i].Name)) timeColumn = static_cast<int>(i);
  }
  // A looser second try, for the first column alone, accepts a heading such as "Elapsed time".
  if (timeColumn < 0 && Lower(columns[0].Name).find("time") != std::string::npos) timeColumn = 0;
  // Every row checked and counted, and indexed; the time column's first and last value
  // and its smallest and largest step, so that its spacing is checked without holding it.
  double firstTime = 0, lastTime = 0, previous = 0;
  // Starting at opposite infinities lets the first step set both the smallest and the largest.
  double leastStep = std::numeric_limits<double>::infinity(), mostStep = -leastStep;
  bool timeMissing = false;
  long long row = 2;
  uint64_t rows = 0;
  for (;;) {
    if (Trim(line).empty()) break;  // the table ends at a blank line
    // Must run before next() is called again, because LastStart gives the offset of the line last
    // read.
    if (rows % kIndexRows == 0) reader->Index.push_back(in.LastStart());
    std::vector<std::string> c = Cells(line, sep);
    if (c.size() != headings.size()) {
      return support::Refused{path + " line " + std::to_string(row) + ": " +
                              std::to_string(c.size()) + " cells, the header has " +
                              std::to_string(headings.size())};
    }
    for (size_t i = 0; i < c.size(); ++i) {
      const std::optional<double> cell = Cell(c[i], sep);
      if (!cell) {
        return support::Refused{path + " line " + std::to_string(row) + ": \"" + Shown(c[i]) +
                                "\" in column " + Shown(columns[i].Name) + " is no number"};
      }
      const double v = *cell;
      // Cells of the other columns are parsed just to check them, and their values are dropped.
      if (static_cast<int>(i) != timeColumn) continue;
      if (!std::isfinite(v)) timeMissing = true;
      if (rows == 0) firstTime = v;
      if (rows > 0) {
        leastStep = std::min(leastStep, v - previous);
        mostStep = std::max(mostStep, v - previous);
      }
      previous = lastTime = v;
    }
    ++rows;
    ++row;
    got = next();
    if (!got) return got.Refusal();
    if (!got.Value()) break;
    line = std::move(*got.Value());
  }

  // The caller's rate counts only without a time column; otherwise the step found below replaces
  // it.
  double fs = rate;
  if (timeColumn >= 0) {
    if (timeMissing) return support::Refused{path + ": the time column has an empty cell"};
    if (rows < 2 || !(lastTime > firstTime)) {
      return support::Refused{path + ": the time column does not advance"};
    }
    // The mean step: 125 rows from 0 to 0.992 give 0.992 / 124 = 0.008 s.
    const double step = (lastTime - firstTime) / static_cast<double>(rows - 1);
    // One percent of the step, plus a little for rounding. If the smallest and largest steps lie
    // within it, so do those between, which is why two extremes are enough.
    const double slack = 0.01 * step + 1e-9;
    if (std::fabs(leastStep - step) > slack || std::fabs(mostStep - step) > slack) {
      // Read again for the first row that breaks the spacing, to say which.
      LineReader again(reader->File, kMostCsvLine, reader->Index[0]);
      double before = 0;
      for (uint64_t k = 0; k < rows; ++k) {
        const support::Result<std::optional<std::string>> a = again.Next();
        if (!a || !a.Value()) break;
        // A row short of the time column now was not so on the first reading.
        const std::vector<std::string> cells = Cells(*a.Value(), sep);
        if (static_cast<size_t>(timeColumn) >= cells.size()) break;
        const double t = Cell(cells[static_cast<size_t>(timeColumn)], sep).value_or(0);
        if (k > 0 && std::fabs(t - before - step) > slack)
          return support::Refused{path + " line " + std::to_string(k + 2) +
                                  ": the time column is not evenly spaced (" +
                                  FormatNumber(before) + " s to " + FormatNumber(t) + " s)"};
        before = t;
      }
      // Reached when the second reading does not find the uneven step the first one saw.
      return support::Refused{path + " changed while it was read"};
    }
    fs = 1.0 / step;
    // A rate written with the time's own digits: 1/0.008 is 125, not 124.99999.
    if (std::fabs(fs - std::round(fs)) < 1e-6 * fs) fs = std::round(fs);
  } else if (!(rate > 0)) {
    return support::Refused{
        path + " has no time column (time, t or seconds): give its sampling rate with --rate"};
  }
  reader->Separator = sep;
  reader->Columns = headings.size();
  reader->Rows = rows;
  // ColumnOf and Signals grow together, which keeps a signal's index valid in both.
  for (size_t i = 0; i < columns.size(); ++i) {
    if (static_cast<int>(i) == timeColumn) continue;
    columns[i].Rate = fs;
    columns[i].Length = rows;
    columns[i].Spans.push_back({0, rows, Span::Stored, 0});
    reader->ColumnOf.push_back(i);
    rec.Signals.push_back(std::move(columns[i]));
  }
  out.Reader = std::move(reader);
  return out;
}

support::Result<Recording> ReadCsv(const std::string& path, double rate) {
  support::Result<InputFile> file = OpenInput(path, path);
  if (!file) return file.Refusal();
  return ReadCsv(file.Value(), path, rate);
}

support::Result<Recording> ReadCsv(const InputFile& file, const std::string& path, double rate) {
  // OpenCsv takes over the file it is given, while this caller keeps its own, hence the second
  // InputFile.
  support::Result<InputFile> own = SameInput(file);
  if (!own) return own.Refusal();
  support::Result<OpenedRecording> opened = OpenCsv(std::move(own.Value()), path, rate);
  if (!opened) return opened.Refusal();
  if (support::Result<> read = ReadWhole(opened.Value()); !read) return read.Refusal();
  return std::move(opened.Value().Header);
}

support::Result<> WriteCsv(const std::string& path, const std::vector<Signal>& signals,
                           const std::vector<std::string>& extraHeader,
                           const std::vector<std::vector<std::string>>& extraRows) {
  // Without a header the extra rows are not written either.
  if (extraHeader.empty()) return WriteCsv(path, signals, std::vector<CsvTable>{});
  return WriteCsv(path, signals, std::vector<CsvTable>{{extraHeader, extraRows}});
}

support::Result<> WriteCsv(const std::string& path, const std::vector<Signal>& signals,
                           const std::vector<CsvTable>& tables) {
  if (signals.empty()) return support::Refused{"nothing to write"};
  const size_t n = signals[0].Samples.size();
  const double rate = signals[0].Rate;
  // Checked before the file is opened, since opening for writing empties a file already there.
  for (const Signal& s : signals)
    if (s.Rate != rate || s.Samples.size() != n)
      return support::Refused{"the signals differ in rate or length"};
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return support::Refused{"cannot write " + path};
  std::fputs("time (s)", f);
  for (const Signal& s : signals) std::fprintf(f, ",%s (%s)", s.Name.c_str(), s.Units.c_str());
  std::fputs("\n", f);
  for (size_t k = 0; k < n; ++k) {
    // Each time is worked out from the row number, not added up, so rounding errors do not grow:
    // row 3 at 125 Hz is 0.024.
    std::fputs(FormatNumber(static_cast<double>(k) / rate).c_str(), f);
    for (const Signal& s : signals) {
      // A missing sample becomes an empty cell, which Cell reads back as NaN.
      if (std::isfinite(s.Samples[k]))
        std::fprintf(f, ",%s", FormatNumber(s.Samples[k]).c_str());
      else
        std::fputs(",", f);
    }
    std::fputs("\n", f);
  }
  for (const CsvTable& t : tables) {
    // The blank line is where OpenCsv stops, so these tables are not taken for samples when the
    // file is read back.
    std::fputs("\n", f);
    for (size_t i = 0; i < t.Header.size(); ++i)
      std::fprintf(f, "%s%s", i ? "," : "", t.Header[i].c_str());
    std::fputs("\n", f);
    for (const auto& r : t.Rows) {
      for (size_t i = 0; i < r.size(); ++i) std::fprintf(f, "%s%s", i ? "," : "", r[i].c_str());
      std::fputs("\n", f);
    }
  }
  // Asked before fclose, after which the stream may not be used. fclose writes out what is still
  // buffered and can itself fail, for instance on a full disk.
  const bool failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || failed) return support::Refused{"cannot write " + path};
  return {};
}

}  // namespace formats
