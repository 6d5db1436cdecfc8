// A WFDB record from memory: the header `r.hea`, then any files it names, each after a
// line "%%%% NAME" (signal files, FLAC streams, segment headers NAME.hea). A record read
// has signals that agree with each other and no more samples than a record may hold, and
// any stretch of it read alone holds what the whole read does; a refusal says why.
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
  const support::Result<formats::Recording> read = formats::ReadWfdbFromMemory("r", files);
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
  // A stretch of each signal read alone, from where the input's bytes say, is what the
  // whole read holds there; so is the next stretch, and one before it: read afresh, and
  // read again by the reader that read the record whole. (A FLAC stream is read afresh
  // only so: a sample far ahead of what was read in order is sought by libFLAC, which a
  // stream of conflicting frames can lead elsewhere than reading it in order does.)
  support::Result<formats::OpenedRecording> whole = formats::OpenWfdbFromMemory("r", files);
  support::Result<formats::OpenedRecording> fresh = formats::OpenWfdbFromMemory("r", files);
  fuzz::Check(whole.Ok() && fresh.Ok(), "a record read whole opens");
  if (!whole || !fresh) return 0;
  fuzz::Check(formats::ReadWhole(whole.Value()).Ok(), "a record read whole reads whole again");
  uint64_t seed = size;
  for (size_t k = 0; k < size && k < 64; ++k) seed = seed * 131 + data[k];
  for (size_t i = 0; i < r.Signals.size(); ++i) {
    const std::vector<double>& all = r.Signals[i].Samples;
    if (all.empty()) continue;
    const bool flac = r.Signals[i].Format.rfind("5", 0) == 0;
    for (formats::OpenedRecording* reader : {&whole.Value(), &fresh.Value()}) {
      if (flac && reader == &fresh.Value()) continue;
      for (int step = 0; step < 3; ++step) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        const uint64_t from = (seed >> 20) % all.size();
        const size_t count = static_cast<size_t>(1 + (seed >> 40) % 3000);
        std::vector<double> got(count);
        const support::Result<> read = reader->Reader->Read({{i, from, count, got.data()}});
        fuzz::Check(read.Ok(), "a record read whole reads a stretch at a time");
        if (!read) return 0;
        for (size_t k = 0; k < count; ++k) {
          const double want = from + k < all.size() ? all[from + k] : std::nan("");
          fuzz::Check((std::isnan(want) && std::isnan(got[k])) || want == got[k],
                      "a stretch read alone is the whole read's");
        }
      }
    }
  }
  return 0;
}
