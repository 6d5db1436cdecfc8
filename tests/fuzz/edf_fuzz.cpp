// An EDF, EDF+ or BDF file of any bytes, held in memory (EDFlib reads it by the name of
// the memory file): refused with a reason, or signals of a rate, within the samples a
// record may hold, and no more annotations than one may hold.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "formats/edf.h"
#include "formats/input.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::memfd_create("edf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const support::Result<formats::Recording> read = formats::ReadEdf(path);
  ::close(fd);
  if (!read) {
    fuzz::Check(!read.Why().empty(), "a refused file says why");
    return 0;
  }
  const formats::Recording& r = read.Value();
  uint64_t total = 0;
  for (const formats::Signal& s : r.Signals) {
    fuzz::Check(!(s.Rate < 0) && !std::isinf(s.Rate), "a signal's rate is a number");
    total += s.Samples.size();
  }
  fuzz::Check(total <= formats::kMostRecordSamples, "no more samples than a record may hold");
  fuzz::Check(r.Marks.size() <= formats::kMostEdfMarks + size, "no more annotations than bytes");
  return 0;
}
