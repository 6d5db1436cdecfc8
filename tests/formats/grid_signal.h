// Signals at 128 a second for the tests of the stretch: a whole signal from its samples.
#pragma once

#include <string>
#include <vector>

#include "formats/grid.h"

namespace gridtest {

// The samples as a whole signal on the grid (NaN missing); none for an empty vector.
inline formats::GridSignal Grid(const std::vector<double>& samples, const std::string& units = "") {
  formats::GridSignal g;
  g.Units = units;
  g.Length = static_cast<int64_t>(samples.size());
  g.Samples.assign(samples.begin(), samples.end());
  return g;
}

}  // namespace gridtest
