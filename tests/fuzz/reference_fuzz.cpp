// The reference table over any text: a table that is taken has rising ages, and the age
// of any index is within its ages or not a number.
#include <cmath>

#include "analysis/reference.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const support::Result<std::vector<analysis::ReferenceRow>> parsed =
      analysis::ParseReferenceTable(text);
  if (!parsed) {
    fuzz::Check(!parsed.Why().empty(), "a refused table says why");
    return 0;
  }
  const std::vector<analysis::ReferenceRow>& rows = parsed.Value();
  fuzz::Check(rows.size() >= 2 && rows.size() <= analysis::kMaxReferenceRows, "2 to 1000 rows");
  for (size_t i = 1; i < rows.size(); ++i) fuzz::Check(rows[i].Age > rows[i - 1].Age, "ages rise");
  for (double index : {-50.0, 0.0, 12.5, 30.0, 100.0, rows[0].Index, rows.back().Index}) {
    const double age = analysis::ReferenceAgeOf(rows, index);
    fuzz::Check(std::isnan(age) || (age >= rows.front().Age && age <= rows.back().Age),
                "the age lies within the table");
  }
  return 0;
}
