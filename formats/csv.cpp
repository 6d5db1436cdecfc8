// CSV recordings.
#include "formats/csv.h"

#include <cmath>
#include <cstdio>

#include "formats/input.h"
#include "formats/text.h"

namespace formats {

namespace {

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
  out.push_back(Trim(cell));
  return out;
}

// "ABP (mmHg)" and "II [mV]" into name and units.
void NameAndUnits(const std::string& heading, std::string& name, std::string& units) {
  name = Trim(heading);
  units.clear();
  if (name.empty()) return;
  const char close = name.back();
  const char open = close == ')' ? '(' : close == ']' ? '[' : 0;
  if (!open) return;
  const size_t at = name.rfind(open);
  if (at == std::string::npos || at == 0) return;
  units = Trim(name.substr(at + 1, name.size() - at - 2));
  name = Trim(name.substr(0, at));
}

bool IsTimeName(const std::string& name) {
  const std::string n = Lower(name);
  return n == "time" || n == "t" || n == "seconds" || n == "time (s)" || n == "sec" || n == "s";
}

bool Cell(std::string text, char sep, double& out) {
  if (text.empty() || Lower(text) == "nan") {
    out = std::nan("");
    return true;
  }
  // With a separator other than the comma, a decimal comma is read as a point.
  if (sep != ',')
    for (char& c : text)
      if (c == ',') c = '.';
  return ParseDouble(text, out);
}

}  // namespace

Result<Recording> ReadCsv(const std::string& path, double rate) {
  Result<InputFile> file = OpenInput(path, path);
  if (!file) return Refused{file.Why()};
  return ReadCsv(file.Value(), path, rate);
}

Result<Recording> ReadCsv(const InputFile& file, const std::string& path, double rate) {
  Recording rec;
  rec.Name = path;
  rec.Kind = "CSV";
  LineReader in(file, kMostCsvLine);
  std::string header, firstRow;
  std::string failed;  // why a line could not be read
  auto next = [&](std::string& line) {
    Result<bool> got = in.Next(line);
    if (!got) {
      failed = path + " " + got.Why() + ": no CSV recording has such lines";
      return false;
    }
    if (!got.Value()) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  };
  if (!next(header) || header.find('\0') != std::string::npos) {
    if (!failed.empty()) return Refused{failed};
    return Refused{path + " is no CSV recording (no header row)"};
  }
  if (header.size() >= 3 && header.compare(0, 3, "\xEF\xBB\xBF") == 0) header.erase(0, 3);
  if (!next(firstRow)) {
    if (!failed.empty()) return Refused{failed};
    return Refused{path + " is no CSV recording (no data row after the header)"};
  }
  char sep = 0;
  for (char c : {'\t', ';', ','}) {
    const size_t cols = Cells(header, c).size();
    if (cols > 1 && Cells(firstRow, c).size() == cols) {
      sep = c;
      break;
    }
  }
  if (!sep) {
    return Refused{
        path +
        " is no CSV recording (no tab, semicolon or comma splits its header and first row alike)"};
  }
  std::vector<std::string> headings = Cells(header, sep);
  if (headings.size() > kMostCsvColumns)
    return Refused{path + " has " + std::to_string(headings.size()) + " columns, more than the " +
                   std::to_string(kMostCsvColumns) + " a recording may have"};
  int timeColumn = -1;
  std::vector<Signal> columns(headings.size());
  for (size_t i = 0; i < headings.size(); ++i) {
    NameAndUnits(headings[i], columns[i].Name, columns[i].Units);
    columns[i].Format = "CSV";
    if (timeColumn < 0 && IsTimeName(columns[i].Name)) timeColumn = static_cast<int>(i);
  }
  if (timeColumn < 0 && Lower(columns[0].Name).find("time") != std::string::npos) timeColumn = 0;
  std::vector<double> times;
  // Room for the rows the file can hold (a row takes a byte a cell at the least) and a
  // record may hold, so that no column grows by copying itself.
  const uint64_t rows =
      std::min<uint64_t>(file.Size / headings.size() + 1, kMostRecordSamples / headings.size());
  for (size_t i = 0; i < columns.size(); ++i)
    (static_cast<int>(i) == timeColumn ? times : columns[i].Samples).reserve(rows);
  std::string line = firstRow;
  long long row = 2;
  SampleCount cells;
  do {
    if (Trim(line).empty()) break;  // the table ends at a blank line
    std::vector<std::string> c = Cells(line, sep);
    if (c.size() != headings.size()) {
      return Refused{path + " line " + std::to_string(row) + ": " + std::to_string(c.size()) +
                     " cells, the header has " + std::to_string(headings.size())};
    }
    if (!cells.Add(c.size())) return TooLarge(path);
    for (size_t i = 0; i < c.size(); ++i) {
      double v = 0;
      if (!Cell(c[i], sep, v)) {
        return Refused{path + " line " + std::to_string(row) + ": \"" + Shown(c[i]) +
                       "\" in column " + Shown(columns[i].Name) + " is no number"};
      }
      if (static_cast<int>(i) == timeColumn)
        times.push_back(v);
      else
        columns[i].Samples.push_back(v);
    }
    ++row;
  } while (next(line));
  if (!failed.empty()) return Refused{failed};

  double fs = rate;
  if (timeColumn >= 0) {
    const size_t n = times.size();
    for (double t : times)
      if (!std::isfinite(t)) {
        return Refused{path + ": the time column has an empty cell"};
      }
    if (n < 2 || !(times[n - 1] > times[0])) {
      return Refused{path + ": the time column does not advance"};
    }
    const double step = (times[n - 1] - times[0]) / static_cast<double>(n - 1);
    for (size_t k = 1; k < n; ++k)
      if (std::fabs(times[k] - times[k - 1] - step) > 0.01 * step + 1e-9) {
        return Refused{path + " line " + std::to_string(k + 2) +
                       ": the time column is not evenly spaced (" + FormatNumber(times[k - 1]) +
                       " s to " + FormatNumber(times[k]) + " s)"};
      }
    fs = 1.0 / step;
    // A rate written with the time's own digits: 1/0.008 is 125, not 124.99999.
    if (std::fabs(fs - std::round(fs)) < 1e-6 * fs) fs = std::round(fs);
  } else if (!(rate > 0)) {
    return Refused{path +
                   " has no time column (time, t or seconds): give its sampling rate with --rate"};
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    if (static_cast<int>(i) == timeColumn) continue;
    columns[i].Rate = fs;
    rec.Signals.push_back(std::move(columns[i]));
  }
  return rec;
}

Result<> WriteCsv(const std::string& path, const std::vector<Signal>& signals,
                  const std::vector<std::string>& extraHeader,
                  const std::vector<std::vector<std::string>>& extraRows) {
  if (signals.empty()) return Refused{"nothing to write"};
  const size_t n = signals[0].Samples.size();
  const double rate = signals[0].Rate;
  for (const Signal& s : signals)
    if (s.Rate != rate || s.Samples.size() != n)
      return Refused{"the signals differ in rate or length"};
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return Refused{"cannot write " + path};
  std::fputs("time (s)", f);
  for (const Signal& s : signals) std::fprintf(f, ",%s (%s)", s.Name.c_str(), s.Units.c_str());
  std::fputs("\n", f);
  for (size_t k = 0; k < n; ++k) {
    std::fputs(FormatNumber(static_cast<double>(k) / rate).c_str(), f);
    for (const Signal& s : signals) {
      if (std::isfinite(s.Samples[k]))
        std::fprintf(f, ",%s", FormatNumber(s.Samples[k]).c_str());
      else
        std::fputs(",", f);
    }
    std::fputs("\n", f);
  }
  if (!extraHeader.empty()) {
    std::fputs("\n", f);
    for (size_t i = 0; i < extraHeader.size(); ++i)
      std::fprintf(f, "%s%s", i ? "," : "", extraHeader[i].c_str());
    std::fputs("\n", f);
    for (const auto& r : extraRows) {
      for (size_t i = 0; i < r.size(); ++i) std::fprintf(f, "%s%s", i ? "," : "", r[i].c_str());
      std::fputs("\n", f);
    }
  }
  const bool failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || failed) return Refused{"cannot write " + path};
  return {};
}

}  // namespace formats
