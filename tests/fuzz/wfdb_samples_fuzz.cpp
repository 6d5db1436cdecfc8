// The sample formats over any bytes. The first bytes choose a format, the samples a frame
// of two signals in one file and a skew; the rest are the file. Each decoded sample lies
// within its format's range, the count of samples the bytes hold and the bytes they take
// agree, and the record read from the file holds what the decoder gives for its bytes.
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "formats/wfdb.h"
#include "tests/fuzz/fuzz.h"

namespace {

constexpr int kFormats[] = {8, 16, 61, 80, 160, 212, 310, 311, 24, 32};

// The range of a format's stored values (format 8: differences of a byte).
void Range(int format, long long& lo, long long& hi) {
  switch (format) {
    case 8:
    case 80:
      lo = -128, hi = 127;
      break;
    case 212:
      lo = -2048, hi = 2047;
      break;
    case 310:
    case 311:
      lo = -512, hi = 511;
      break;
    case 24:
      lo = -8388608, hi = 8388607;
      break;
    case 32:
      lo = -2147483648LL, hi = 2147483647LL;
      break;
    default:
      lo = -32768, hi = 32767;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto choice = fuzz::Take(data, size, 0, 3);
  const int format = kFormats[choice[0] % 10];
  const int spf = 1 + choice[1] % 4;
  const int skew = choice[2] % 4;
  const std::vector<uint8_t> bytes(data + std::min<size_t>(size, 3), data + size);

  const uint64_t held = formats::SamplesInBytes(format, bytes.size());
  fuzz::Check(formats::BytesForSamples(format, held) <= bytes.size(),
              "the samples the bytes hold fit in them");
  fuzz::Check(formats::BytesForSamples(format, held + 1) > bytes.size(),
              "one sample more does not fit");
  const std::vector<int32_t> all = formats::DecodeSamples(format, bytes, held);
  fuzz::Check(all.size() == held, "as many samples as asked for");
  long long lo = 0, hi = 0;
  Range(format, lo, hi);
  for (int32_t v : all) fuzz::Check(v >= lo && v <= hi, "a sample lies within its format");

  // Two signals in the file, the first `spf` samples a frame and skewed.
  const std::string f = std::to_string(format);
  std::string header = "r 2 100\nr.dat " + f + "x" + std::to_string(spf) + ":" +
                       std::to_string(skew) + " 1 16 0 0\nr.dat " + f + " 1 16 0 0\n";
  std::map<std::string, std::vector<uint8_t>> files = {
      {"r.hea", std::vector<uint8_t>(header.begin(), header.end())}, {"r.dat", bytes}};
  const support::Result<formats::Recording> read = formats::ReadWfdbFromMemory("r", files);
  fuzz::Check(read.Ok(), "a file of any bytes reads");
  if (!read) return 0;
  const formats::Recording& r = read.Value();
  const size_t perFrame = static_cast<size_t>(spf) + 1;
  const size_t frames = all.size() / perFrame;
  fuzz::Check(r.Signals.size() == 2, "both signals");
  fuzz::Check(r.Signals[0].Samples.size() == frames * spf && r.Signals[1].Samples.size() == frames,
              "every whole frame the file holds");
  // Format 8 adds its differences up; the others give the stored value itself.
  const std::optional<int32_t> invalid = format == 8 ? std::nullopt : formats::InvalidValue(format);
  long long sum[2] = {0, 0};
  for (size_t t = 0; t < frames; ++t)
    for (size_t j = 0; j < perFrame; ++j) {
      const size_t signal = j < static_cast<size_t>(spf) ? 0 : 1;
      const int32_t stored = all[t * perFrame + j];
      sum[signal] += stored;
      const int32_t value = format == 8 ? static_cast<int32_t>(sum[signal]) : stored;
      // The first signal's sample of frame t is the one stored skew frames later.
      if (signal == 0 && t < static_cast<size_t>(skew)) continue;
      const size_t k = signal == 0 ? (t - skew) * spf + j : t;
      const double got = r.Signals[signal].Samples[k];
      if (invalid && value == *invalid)
        fuzz::Check(std::isnan(got), "the invalid value is missing");
      else
        fuzz::Check(got == static_cast<double>(value), "the sample the decoder gives");
    }
  return 0;
}
