// The grades:
//
// - average pulse height: the mean of each beat's maximum above its foot, in A/D counts;
// - pulse height variation: the standard deviation of those heights, in % of their mean;
// - diastolic variation: the standard deviation of the beats' foot levels, in % of the
//   mean height (a baseline that wanders with breathing or with the hold-down force);
// - shape variation: the mean RMS difference between each beat and the average, both
//   taken from their foot and divided by their height, in %;
// - operator index: 100 less 20 points for each index in proportion to the square of its
//   share of its limit (the height's share taken the other way round, limit over
//   height), so that any one index at its limit alone gives 80, and two halfway to
//   theirs give 90; at least 0.
#include "analysis/quality.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "analysis/fit.h"

namespace analysis {

namespace {

long double Sd(const std::vector<long double>& v, long double mean) {
  if (v.size() < 2) return 0.0L;
  long double s = 0.0L;
  for (long double a : v) s += (a - mean) * (a - mean);
  return std::sqrt(s / static_cast<long double>(v.size() - 1));
}

void PutSingle(std::array<uint8_t, 41>& b, int at, long double v) {
  float f = static_cast<float>(v);
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(bits >> (8 * i));
}

long double GetSingle(const std::array<uint8_t, 41>& b, int at) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

constexpr int kPayload = 24;
constexpr int kCheckAt = 4 + kPayload;

}  // namespace

Quality MeasureQuality(const std::vector<std::vector<long double>>& beats,
                       const std::vector<long double>& average, int foot) {
  Quality q;
  q.Beats = static_cast<int>(beats.size());
  if (beats.empty() || average.empty()) return q;
  const int n = static_cast<int>(average.size());
  const int f = std::clamp(foot, 1, n) - 1;
  auto shape = [&](const std::vector<long double>& v, long double& base, long double& height) {
    auto level = LocalFit(v, 2, 2, 0);
    base = level[f];
    long double top = base;
    for (int j = f; j < n; ++j) top = std::max(top, level[j]);
    height = top - base;
  };
  long double avgBase, avgHeight;
  shape(average, avgBase, avgHeight);
  std::vector<long double> heights, bases;
  long double shapeSum = 0.0L;
  for (const auto& b : beats) {
    long double base, height;
    shape(b, base, height);
    heights.push_back(height);
    bases.push_back(base);
    long double s = 0.0L;
    if (height > 0.0L && avgHeight > 0.0L)
      for (int j = 0; j < n; ++j) {
        long double d = (b[j] - base) / height - (average[j] - avgBase) / avgHeight;
        s += d * d;
      }
    shapeSum += std::sqrt(s / n);
  }
  long double meanHeight = 0.0L, meanBase = 0.0L;
  for (size_t i = 0; i < heights.size(); ++i) meanHeight += heights[i], meanBase += bases[i];
  meanHeight /= heights.size();
  meanBase /= bases.size();
  q.PulseHeight = meanHeight;
  if (meanHeight > 0.0L) {
    q.HeightVariation = 100.0L * Sd(heights, meanHeight) / meanHeight;
    q.DiastolicVariation = 100.0L * Sd(bases, meanBase) / meanHeight;
  }
  q.ShapeVariation = 100.0L * shapeSum / static_cast<long double>(beats.size());
  auto share = [](long double v, long double limit) { return (v / limit) * (v / limit); };
  long double weak = meanHeight > 0.0L ? share(kPulseHeightLimit, meanHeight) : 5.0L;
  long double penalty = 20.0L * (weak + share(q.HeightVariation, kHeightVariationLimit) +
                                 share(q.DiastolicVariation, kDiastolicVariationLimit) +
                                 share(q.ShapeVariation, kShapeVariationLimit));
  q.OperatorIndex = std::clamp(100.0L - penalty, 0.0L, 100.0L);
  q.Flags = QualityFlags(q);
  return q;
}

uint8_t QualityFlags(const Quality& q) {
  uint8_t f = 0;
  if (!(q.PulseHeight >= kPulseHeightLimit)) f |= kWeakSignal;
  if (!(q.HeightVariation < kHeightVariationLimit)) f |= kHeightVaries;
  if (!(q.DiastolicVariation < kDiastolicVariationLimit)) f |= kDiastolicVaries;
  if (!(q.ShapeVariation < kShapeVariationLimit)) f |= kShapeVaries;
  if (!(q.OperatorIndex >= kOperatorIndexLimit)) f |= kOperatorBelow;
  return f;
}

void EncodeQuality(const Quality& q, std::array<uint8_t, 41>& b) {
  b[0] = 'Q';
  b[1] = 'I';
  b[2] = 1;
  b[3] = kPayload;
  PutSingle(b, 4, q.PulseHeight);
  PutSingle(b, 8, q.HeightVariation);
  PutSingle(b, 12, q.DiastolicVariation);
  PutSingle(b, 16, q.ShapeVariation);
  PutSingle(b, 20, q.OperatorIndex);
  b[24] = static_cast<uint8_t>(std::clamp(q.Beats, 0, 255));
  b[25] = static_cast<uint8_t>(std::clamp(q.Marked, 0, 255));
  b[26] = q.Flags;
  b[27] = q.Calibration;
  uint8_t sum = 0;
  for (int i = 0; i < kCheckAt; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  b[kCheckAt] = static_cast<uint8_t>(-sum);
}

bool DecodeQuality(const std::array<uint8_t, 41>& b, Quality& q) {
  if (b[0] != 'Q' || b[1] != 'I' || b[2] != 1 || b[3] != kPayload) return false;
  uint8_t sum = 0;
  for (int i = 0; i <= kCheckAt; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  if (sum != 0) return false;
  q.PulseHeight = GetSingle(b, 4);
  q.HeightVariation = GetSingle(b, 8);
  q.DiastolicVariation = GetSingle(b, 12);
  q.ShapeVariation = GetSingle(b, 16);
  q.OperatorIndex = GetSingle(b, 20);
  q.Beats = b[24];
  q.Marked = b[25];
  q.Flags = b[26];
  q.Calibration = b[27];
  return true;
}

}  // namespace analysis
