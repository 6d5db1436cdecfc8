// A CSV recording of any bytes, from memory, with a rate given or not (the last byte
// says): refused with a reason that quotes little of the file, or columns of one rate
// and one length, no longer than the lines the bytes hold.
#include <cmath>
#include <string>

#include "formats/csv.h"
#include "formats/input.h"
#include "formats/text.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const double rate = size > 0 && (data[size - 1] & 1) ? 250 : 0;
  const formats::InputFile file = formats::MemoryInput(data, size, "fuzz.csv");
  const support::Result<formats::Recording> read = formats::ReadCsv(file, "fuzz.csv", rate);
  if (!read) {
    fuzz::Check(!read.Why().empty(), "a refused file says why");
    // The path, two texts of the file cut to kMostShown, and the words around them.
    fuzz::Check(read.Why().size() <= 2 * formats::kMostShown + 200,
                "a refusal quotes little of the file");
    return 0;
  }
  const formats::Recording& r = read.Value();
  fuzz::Check(!r.Signals.empty(), "a table read has a signal");
  for (const formats::Signal& s : r.Signals) {
    fuzz::Check(s.Rate > 0 && std::isfinite(s.Rate), "a column's rate is a positive number");
    fuzz::Check(s.Rate == r.Signals[0].Rate, "all columns have one rate");
    fuzz::Check(s.Samples.size() == r.Signals[0].Samples.size(), "all columns have one length");
    fuzz::Check(s.Samples.size() <= size, "no more rows than lines");
    for (double v : s.Samples) fuzz::Check(!std::isinf(v), "a cell is a number or missing");
  }
  return 0;
}
