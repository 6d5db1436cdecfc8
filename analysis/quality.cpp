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
//   theirs give 90; at least 0;
// - share of good beats: the beats averaged in % of the beats found whole within the
//   recording (a beat the window cuts off is no fault of the recording);
// - template correlation: each averaged beat's correlation coefficient with the average
//   over the beat, from the foot; their mean, times 100.
//
// Every index is rounded to one decimal as it is made, and the operator index is made of
// the rounded indices: the value stored is the value compared with its limit and the
// value every table prints, so that no reader can round it to the other side of its
// limit.
#include "analysis/quality.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "analysis/fit.h"
#include "support/rounding.h"

namespace analysis {

namespace {

double Sd(const std::vector<double>& v, double mean) {
  if (v.size() < 2) return 0.0;
  double s = 0.0;
  for (double a : v) s += (a - mean) * (a - mean);
  return std::sqrt(s / static_cast<double>(v.size() - 1));
}

void PutSingle(std::array<uint8_t, 41>& b, int at, double v) {
  float f = static_cast<float>(v);
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(bits >> (8 * i));
}

double GetSingle(const std::array<uint8_t, 41>& b, int at) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

constexpr int kPayload1 = 24, kPayload2 = 33;
constexpr uint8_t kVersion1Flags =
    kWeakSignal | kHeightVaries | kDiastolicVaries | kShapeVaries | kOperatorBelow;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Pearson's correlation of two beats over their points; 0 when either is flat.
double Correlation(const std::vector<double>& a, const std::vector<double>& b) {
  const size_t n = std::min(a.size(), b.size());
  if (n < 2) return 0.0;
  double ma = 0.0, mb = 0.0;
  for (size_t j = 0; j < n; ++j) ma += a[j], mb += b[j];
  ma /= n;
  mb /= n;
  double sab = 0.0, saa = 0.0, sbb = 0.0;
  for (size_t j = 0; j < n; ++j) {
    sab += (a[j] - ma) * (b[j] - mb);
    saa += (a[j] - ma) * (a[j] - ma);
    sbb += (b[j] - mb) * (b[j] - mb);
  }
  if (!(saa > 0.0) || !(sbb > 0.0)) return 0.0;
  return sab / std::sqrt(saa * sbb);
}

// The FNV-1a hash of the mark's version and kind and of the measured samples.
uint32_t SourceHash(const records::VisitRecord& v, uint8_t version, uint8_t kind) {
  uint32_t h = 2166136261u;
  auto put = [&h](uint8_t byte) {
    h ^= byte;
    h *= 16777619u;
  };
  put(version);
  put(kind);
  for (int16_t s : v.Waveform1.Samples) {
    const uint16_t u = static_cast<uint16_t>(s);
    put(static_cast<uint8_t>(u));
    put(static_cast<uint8_t>(u >> 8));
  }
  return h;
}

constexpr uint8_t kMarkVersion = 1;

}  // namespace

const char* RecordingKindText(RecordingKind kind) {
  return kind == RecordingKind::ArterialLine ? "arterial line" : "tonometer";
}

uint8_t GradingFlags(RecordingKind kind) {
  if (kind == RecordingKind::ArterialLine) return kFewGoodBeats | kLowCorrelation;
  return kVersion1Flags | kFewGoodBeats;
}

void MarkRecordingKind(records::VisitRecord& v, RecordingKind kind) {
  std::array<uint8_t, 41>& b = v.Unused164;
  if (kind == RecordingKind::Tonometer) {
    // Without a mark a recording is a tonometer's; the bytes of an old one would still
    // name the samples they were made for, which are gone.
    if (b[0] == 'S' && b[1] == 'R') b[0] = b[1] = 0;
    return;
  }
  const uint8_t k = static_cast<uint8_t>(kind);
  const uint32_t h = SourceHash(v, kMarkVersion, k);
  b[0] = 'S';
  b[1] = 'R';
  b[2] = kMarkVersion;
  b[3] = k;
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(h >> (8 * i));
}

RecordingKind RecordingKindOf(const records::VisitRecord& v) {
  const std::array<uint8_t, 41>& b = v.Unused164;
  if (b[0] != 'S' || b[1] != 'R' || b[2] != kMarkVersion ||
      b[3] != static_cast<uint8_t>(RecordingKind::ArterialLine))
    return RecordingKind::Tonometer;
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= static_cast<uint32_t>(b[4 + i]) << (8 * i);
  // A recording saved since (acquire and replay carry the stretch through untouched)
  // has other samples: the mark no longer speaks for them.
  return stored == SourceHash(v, b[2], b[3]) ? RecordingKind::ArterialLine
                                             : RecordingKind::Tonometer;
}

Quality MeasureQuality(const std::vector<std::vector<double>>& beats,
                       const std::vector<double>& average, int foot, int found) {
  Quality q;
  q.Beats = static_cast<int>(beats.size());
  q.Marked = std::max(found, q.Beats);
  const int whole = q.Marked;
  if (beats.empty() || average.empty()) {
    q.PulseHeight = q.HeightVariation = q.DiastolicVariation = q.ShapeVariation = kNaN;
    q.OperatorIndex = q.GoodBeats = q.Correlation = kNaN;
    q.Flags = QualityFlags(q);
    return q;
  }
  const int n = static_cast<int>(average.size());
  const int f = std::clamp(foot, 1, n) - 1;
  auto shape = [&](const std::vector<double>& v, double& base, double& height) {
    auto level = LocalFit(v, 2, 2, 0);
    base = level[f];
    double top = base;
    for (int j = f; j < n; ++j) top = std::max(top, level[j]);
    height = top - base;
  };
  double avgBase, avgHeight;
  shape(average, avgBase, avgHeight);
  const std::vector<double> fromFoot(average.begin() + f, average.end());
  std::vector<double> heights, bases;
  double shapeSum = 0.0, correlationSum = 0.0;
  for (const auto& b : beats) {
    double base, height;
    shape(b, base, height);
    heights.push_back(height);
    bases.push_back(base);
    double s = 0.0;
    if (height > 0.0 && avgHeight > 0.0)
      for (int j = 0; j < n; ++j) {
        double d = (b[j] - base) / height - (average[j] - avgBase) / avgHeight;
        s += d * d;
      }
    shapeSum += std::sqrt(s / n);
    const size_t from = std::min(static_cast<size_t>(f), b.size());
    correlationSum += Correlation(std::vector<double>(b.begin() + from, b.end()), fromFoot);
  }
  double meanHeight = 0.0, meanBase = 0.0;
  for (size_t i = 0; i < heights.size(); ++i) meanHeight += heights[i], meanBase += bases[i];
  meanHeight /= heights.size();
  meanBase /= bases.size();
  const double count = static_cast<double>(beats.size());
  q.PulseHeight = QualityIndex(meanHeight);
  if (meanHeight > 0.0) {
    q.HeightVariation = QualityIndex(100.0 * Sd(heights, meanHeight) / meanHeight);
    q.DiastolicVariation = QualityIndex(100.0 * Sd(bases, meanBase) / meanHeight);
  }
  q.ShapeVariation = QualityIndex(100.0 * shapeSum / count);
  q.Correlation = QualityIndex(100.0 * correlationSum / count);
  q.GoodBeats = QualityIndex(100.0 * count / whole);
  auto share = [](double v, double limit) { return (v / limit) * (v / limit); };
  double weak = q.PulseHeight > 0.0 ? share(kPulseHeightLimit, q.PulseHeight) : 5.0;
  double penalty = 20.0 * (weak + share(q.HeightVariation, kHeightVariationLimit) +
                           share(q.DiastolicVariation, kDiastolicVariationLimit) +
                           share(q.ShapeVariation, kShapeVariationLimit));
  q.OperatorIndex = QualityIndex(std::clamp(100.0 - penalty, 0.0, 100.0));
  q.Flags = QualityFlags(q);
  return q;
}

Quality GradeRecording(const Ensemble& e, RecordingKind kind, uint8_t calibration) {
  int found = 0;
  for (const Beat& b : e.Beats) found += b.Fate != BeatFate::Outside;
  Quality q = MeasureQuality(
      e.Aligned1, std::vector<double>(e.Full1.begin() + e.FullLead, e.Full1.end()), 1, found);
  q.Marked = static_cast<int>(e.Beats.size());
  q.Kind = kind;
  q.Calibration = calibration;
  return q;
}

uint8_t QualityFlags(const Quality& q) {
  uint8_t f = 0;
  if (!(q.PulseHeight >= kPulseHeightLimit)) f |= kWeakSignal;
  if (!(q.HeightVariation < kHeightVariationLimit)) f |= kHeightVaries;
  if (!(q.DiastolicVariation < kDiastolicVariationLimit)) f |= kDiastolicVaries;
  if (!(q.ShapeVariation < kShapeVariationLimit)) f |= kShapeVaries;
  if (!(q.OperatorIndex >= kOperatorIndexLimit)) f |= kOperatorBelow;
  if (!(q.GoodBeats >= kGoodBeatsLimit)) f |= kFewGoodBeats;
  if (!(q.Correlation >= kCorrelationLimit)) f |= kLowCorrelation;
  return f;
}

bool Acceptable(const Quality& q) {
  return (q.Flags & GradingFlags(q.Kind)) == 0;
}

std::string GradeText(const Quality& q) {
  std::string s = Acceptable(q) ? "acceptable" : "poor";
  if (q.Kind == RecordingKind::ArterialLine) s += " arterial line";
  return s;
}

std::string IndexText(double value) {
  if (!std::isfinite(value)) return "?";
  const int32_t tenths = support::Round(value * 10.0);
  const long magnitude = std::labs(static_cast<long>(tenths));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%ld.%ld", tenths < 0 ? "-" : "", magnitude / 10,
                magnitude % 10);
  return buf;
}

double QualityIndex(double measured) {
  // What is no number stays so: a NaN index is outside every limit, never a perfect 0.
  if (!std::isfinite(measured)) return measured;
  return static_cast<double>(support::Round(measured * 10.0)) / 10.0;
}

int WholePoints(double value) {
  return support::Trunc(value);
}

std::string QualityTable(const Quality& q) {
  const uint8_t graded = GradingFlags(q.Kind);
  const std::string notGraded =
      std::string("  not graded for ") +
      (q.Kind == RecordingKind::ArterialLine ? "an arterial line" : "a tonometer");
  std::string text = q.Kind == RecordingKind::ArterialLine
                         ? "Quality of the recording, graded as an arterial line (imported)\n"
                         : "Quality of the recording, graded as a tonometer recording\n";
  auto line = [&](const char* label, double value, const char* unit, uint8_t bit,
                  const char* limit) {
    const std::string verdict = (graded & bit) == 0 ? notGraded
                                : (q.Flags & bit)   ? std::string("  OUTSIDE")
                                                    : std::string("  ok");
    char buf[200];
    std::snprintf(buf, sizeof buf, "  %-26s %-10s %-14s  limit %s%s\n", label,
                  IndexText(value).c_str(), unit, limit, verdict.c_str());
    text += buf;
  };
  line("Average pulse height", q.PulseHeight, "counts", kWeakSignal, ">= 100 (weak signal below)");
  line("Pulse height variation", q.HeightVariation, "%", kHeightVaries, "< 5");
  line("Diastolic variation", q.DiastolicVariation, "%", kDiastolicVaries, "< 5");
  line("Shape variation", q.ShapeVariation, "%", kShapeVaries, "< 4");
  line("Operator index", q.OperatorIndex, "of 100", kOperatorBelow, ">= 80");
  line("Good beats", q.GoodBeats, "% of beats", kFewGoodBeats, ">= 75");
  line("Template correlation", q.Correlation, "100 x r", kLowCorrelation, ">= 86");
  char buf[120];
  std::snprintf(buf, sizeof buf, "  %-26s %s\n", "Grade", GradeText(q).c_str());
  return text + buf;
}

void EncodeQuality(const Quality& q, std::array<uint8_t, 41>& b) {
  b[0] = 'Q';
  b[1] = 'I';
  b[2] = 2;
  b[3] = kPayload2;
  PutSingle(b, 4, q.PulseHeight);
  PutSingle(b, 8, q.HeightVariation);
  PutSingle(b, 12, q.DiastolicVariation);
  PutSingle(b, 16, q.ShapeVariation);
  PutSingle(b, 20, q.OperatorIndex);
  b[24] = static_cast<uint8_t>(std::clamp(q.Beats, 0, 255));
  b[25] = static_cast<uint8_t>(std::clamp(q.Marked, 0, 255));
  b[26] = q.Flags;
  b[27] = q.Calibration;
  b[28] = static_cast<uint8_t>(q.Kind);
  PutSingle(b, 29, q.GoodBeats);
  PutSingle(b, 33, q.Correlation);
  const int check = 4 + kPayload2;
  uint8_t sum = 0;
  for (int i = 0; i < check; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  b[check] = static_cast<uint8_t>(-sum);
}

std::optional<Quality> DecodeQuality(const std::array<uint8_t, 41>& b) {
  if (b[0] != 'Q' || b[1] != 'I') return std::nullopt;
  const int version = b[2];
  if (!((version == 1 && b[3] == kPayload1) || (version == 2 && b[3] == kPayload2)))
    return std::nullopt;
  const int check = 4 + b[3];
  uint8_t sum = 0;
  for (int i = 0; i <= check; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  if (sum != 0) return std::nullopt;
  const uint8_t kind = version == 2 ? b[28] : static_cast<uint8_t>(RecordingKind::Tonometer);
  if (kind != static_cast<uint8_t>(RecordingKind::Tonometer) &&
      kind != static_cast<uint8_t>(RecordingKind::ArterialLine))
    return std::nullopt;
  // A version 2 block holds each index to one decimal: read back, the Single gives that
  // decimal again exactly. A version 1 block holds the indices as they were measured.
  auto index = [&](int at) {
    return version == 2 ? QualityIndex(GetSingle(b, at)) : GetSingle(b, at);
  };
  Quality q;
  q.Version = version;
  q.PulseHeight = index(4);
  q.HeightVariation = index(8);
  q.DiastolicVariation = index(12);
  q.ShapeVariation = index(16);
  q.OperatorIndex = index(20);
  q.Beats = b[24];
  q.Marked = b[25];
  // Version 1 knew flags 1..16 only: any other bit it holds means nothing.
  q.Flags = version == 2 ? b[26] : static_cast<uint8_t>(b[26] & kVersion1Flags);
  q.Calibration = b[27];
  q.Kind = static_cast<RecordingKind>(kind);
  q.GoodBeats = version == 2 ? index(29) : kNaN;
  q.Correlation = version == 2 ? index(33) : kNaN;
  return q;
}

}  // namespace analysis
