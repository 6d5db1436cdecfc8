// The reference table of a normal population: augmentation index by age.
//
//   ParseReferenceTable   the rows of a table text
//   ReferenceAgeOf        the age at which the table reaches a given index
//
// Text form: one row a line, the age in years and the central augmentation index in %,
// separated by blanks, tabs or one comma; "#" starts a comment; blank lines are skipped.
// Ages rise strictly from row to row; at least 2 rows, at most kMaxReferenceRows.
#pragma once

#include <string>
#include <vector>

#include "support/result.h"

namespace analysis {

inline constexpr int kMaxReferenceRows = 1000;

struct ReferenceRow {
  double Age = 0;    // years
  double Index = 0;  // %
};

// The rows of the table; refused, naming the line, for a text that is no such table.
support::Result<std::vector<ReferenceRow>> ParseReferenceTable(const std::string& text);

// The first age, between rows by straight lines, at which the table's index equals
// `index` (%); NaN when the table never reaches it.
double ReferenceAgeOf(const std::vector<ReferenceRow>& rows, double index);

}  // namespace analysis
