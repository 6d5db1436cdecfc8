// A WFDB record from memory: the header `r.hea`, then any files it names, each after a
// line "%%%% NAME" (signal files, FLAC streams, segment headers NAME.hea). A record read
// has signals that agree with each other and no more samples than a record may hold; a
// refusal says why.
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "formats/input.h"
#include "formats/wfdb.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string mark = "\n%%%% ";
  std::map<std::string, std::vector<uint8_t>> files;
  size_t at = text.find(mark);
  const std::string header = text.substr(0, at);
  files["r.hea"].assign(header.begin(), header.end());
  while (at != std::string::npos) {
    const size_t nameAt = at + mark.size();
    const size_t nameEnd = text.find('\n', nameAt);
    if (nameEnd == std::string::npos) break;
    const size_t next = text.find(mark, nameEnd);
    const std::string body =
        text.substr(nameEnd + 1, next == std::string::npos ? next : next - nameEnd - 1);
    files[text.substr(nameAt, nameEnd - nameAt)].assign(body.begin(), body.end());
    at = next;
  }
  const Result<formats::Recording> read = formats::ReadWfdbFromMemory("r", files);
  if (!read) {
    fuzz::Check(!read.Why().empty(), "a refused record says why");
    return 0;
  }
  const formats::Recording& r = read.Value();
  uint64_t total = 0;
  double duration = -1;
  for (const formats::Signal& s : r.Signals) {
    fuzz::Check(s.Rate > 0 && std::isfinite(s.Rate), "a signal's rate is a positive number");
    total += s.Samples.size();
    const double d = static_cast<double>(s.Samples.size()) / s.Rate;
    fuzz::Check(duration < 0 || std::fabs(d - duration) <= 1e-9 * std::max(1.0, d),
                "every signal lasts as long as the record");
    duration = d;
    for (double v : s.Samples) fuzz::Check(!std::isinf(v), "a sample is a number or missing");
  }
  fuzz::Check(total <= formats::kMostRecordSamples, "no more samples than a record may hold");
  fuzz::Check(!r.Files.empty() && r.Files[0].Name == "r.hea", "the header is the first file read");
  return 0;
}
