// The figures of the synthetic suite: how often the analysis finds each landmark and
// index of a physiological pulse within its tolerance, trigger on and off, and how well
// the two ways agree. `analysis_suite [RECORDINGS [SEED]] [-v]`; -v lists every miss.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/analysis/synthetic_suite.h"

int main(int argc, char** argv) {
  int recordings = 240;
  unsigned seed = 20261225;
  bool verbose = false;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0) {
      verbose = true;
      continue;
    }
    char* end = nullptr;
    const long v = std::strtol(argv[i], &end, 10);
    if (!end || *end || v <= 0 || v > 100000) {
      std::fprintf(stderr, "usage: analysis_suite [RECORDINGS [SEED]] [-v]\n");
      return 64;
    }
    if (positional++ == 0)
      recordings = static_cast<int>(v);
    else
      seed = static_cast<unsigned>(v);
  }
  const suite::Figures f = suite::Run(recordings, seed);
  suite::Print(f, stdout);
  if (verbose) std::fputs(f.Misses.c_str(), stdout);
  return 0;
}
