// The figures of the synthetic suite: how often the analysis finds each landmark and
// index of a physiological pulse within its tolerance, trigger on and off, and how well
// the two ways agree. `analysis_suite [RECORDINGS [SEED]] [-v]`; -v lists every miss.
#include <cerrno>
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
    // RECORDINGS 1..100000; SEED any 32-bit value (the default is one beyond 100000).
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(argv[i], &end, 10);
    const bool number = argv[i][0] >= '0' && argv[i][0] <= '9' && end && !*end && errno == 0;
    const unsigned long long most = positional == 0 ? 100000 : 0xFFFFFFFFull;
    if (!number || positional > 1 || (positional == 0 && v == 0) || v > most) {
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
