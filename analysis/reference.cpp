/*
 * Turns the text of an age and index table into checked rows, then reads that table backwards,
 * from an index to an age. Parsing stops at the first bad line and returns a refusal instead of
 * partial rows. The lookup relies on what parsing has ensured: finite numbers, strictly rising
 * ages and at least two rows. Neither step keeps state between calls.
 */
#include "analysis/reference.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace analysis {

namespace {

// The whole word must be a number, so "12x" fails, and so do "inf" and "nan", which from_chars
// itself accepts. On failure v keeps its old value.
bool Number(const std::string& word, double& v) {
  double d = 0;
  const char* end = word.data() + word.size();
  auto [p, ec] = std::from_chars(word.data(), end, d);
  if (ec != std::errc() || p != end || !std::isfinite(d)) return false;
  v = d;
  return true;
}

}  // namespace

support::Result<std::vector<ReferenceRow>> ParseReferenceTable(const std::string& text) {
  std::vector<ReferenceRow> rows;
  size_t pos = 0;
  int line = 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string s = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++line;
    // The comment is cut off before commas are counted, so commas inside it do no harm.
    if (size_t hash = s.find('#'); hash != std::string::npos) s.resize(hash);
    for (char& c : s)
      if (c == '\t' || c == '\r') c = ' ';
    // One comma becomes a blank, so "30,12", "30 , 12" and "30 12" give the same two words; a
    // second comma refuses the line.
    if (size_t comma = s.find(','); comma != std::string::npos) {
      s[comma] = ' ';
      if (s.find(',') != std::string::npos) {
        return support::Refused{"line " + std::to_string(line) + ": more than one comma"};
      }
    }
    std::vector<std::string> words;
    for (size_t i = 0; i < s.size();) {
      while (i < s.size() && s[i] == ' ') ++i;
      size_t j = i;
      while (j < s.size() && s[j] != ' ') ++j;
      if (j > i) words.push_back(s.substr(i, j - i));
      i = j;
    }
    if (words.empty()) {
      if (eol == text.size()) break;
      continue;
    }
    ReferenceRow row;
    if (words.size() != 2 || !Number(words[0], row.Age) || !Number(words[1], row.Index)) {
      return support::Refused{"line " + std::to_string(line) +
                              ": expected an age and an augmentation index in %"};
    }
    if (row.Age < 0.0 || row.Age > 150.0) {
      return support::Refused{"line " + std::to_string(line) + ": age " + words[0] +
                              " lies outside 0..150"};
    }
    if (row.Index < -100.0 || row.Index > 200.0) {
      return support::Refused{"line " + std::to_string(line) + ": augmentation index " + words[1] +
                              " % lies outside -100..200"};
    }
    // Equal ages are refused too, which keeps every segment's age span above zero.
    if (!rows.empty() && !(row.Age > rows.back().Age)) {
      return support::Refused{"line " + std::to_string(line) +
                              ": the ages must rise from row to row"};
    }
    // Tested before the row is added, so a table of exactly kMaxReferenceRows passes and the next
    // row is refused.
    if (static_cast<int>(rows.size()) == kMaxReferenceRows) {
      return support::Refused{"more than " + std::to_string(kMaxReferenceRows) + " rows"};
    }
    rows.push_back(row);
    if (eol == text.size()) break;
  }
  if (rows.size() < 2) {
    return support::Refused{"a table needs at least 2 rows, this one has " +
                            std::to_string(rows.size())};
  }
  return rows;
}

double ReferenceAgeOf(const std::vector<ReferenceRow>& rows, double index) {
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    const ReferenceRow& a = rows[i];
    const ReferenceRow& b = rows[i + 1];
    // The index may fall as age rises, so the segment's ends are put in order first.
    double lo = std::fmin(a.Index, b.Index), hi = std::fmax(a.Index, b.Index);
    if (index < lo || index > hi) continue;
    // A flat segment gives its younger age; the interpolation below would divide by zero.
    // Otherwise, with rows (40, 30) and (50, 20), index 25 gives 40 + (-5) * 10 / (-10) = 45.
    if (a.Index == b.Index || index == a.Index) return a.Age;
    if (index == b.Index) return b.Age;
    // Between the two rows' ages, though the rounding of the line may step past one.
    const double age = a.Age + (index - a.Index) * (b.Age - a.Age) / (b.Index - a.Index);
    return std::clamp(age, std::fmin(a.Age, b.Age), std::fmax(a.Age, b.Age));
  }
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace analysis
