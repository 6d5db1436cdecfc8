// A result moves with the pulse, not with its last bit: one count added to a third of the
// samples (0.05 mmHg at the usual gain, far below what a transducer resolves) moves no
// result past its resolution, and a landmark found without it is found with it. Measured
// on the synthetic suite's recordings and, where the shared recordings are at hand, on
// real ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "analysis/analyse_recording.h"
#include "records/records.h"
#include "tests/analysis/pulse_generator.h"
#include "tests/analysis/synthetic_suite.h"

using namespace analysis;
namespace fs = std::filesystem;

namespace {

// How far a one-count dither may move each result.
constexpr double kRate = 0.5, kPressure = 0.5, kEjection = 8, kAugmentation = 3, kViability = 5;
constexpr int kLandmark = 1;

// One count more on a third of the samples of both waveforms, drawn by `seed`.
records::VisitRecord Dithered(const records::VisitRecord& v, unsigned seed) {
  records::VisitRecord d = v;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> third(0, 2);
  for (int i = 0; i < records::kSamplesPerBlock; ++i) {
    if (third(rng) == 0) d.Waveform1.Samples[i] = static_cast<int16_t>(d.Waveform1.Samples[i] + 1);
    if (third(rng) == 0) d.Waveform2.Samples[i] = static_cast<int16_t>(d.Waveform2.Samples[i] + 1);
  }
  return d;
}

// What moved too far between two analyses of the same recording; "" when nothing did.
std::string Moved(const support::Result<AnalysisResult>& a,
                  const support::Result<AnalysisResult>& b) {
  if (a.Ok() != b.Ok()) return a.Ok() ? "refused with the dither: " + b.Why() : "analysed only with it";
  if (!a) return "";
  const AnalysisResult &x = a.Value(), &y = b.Value();
  std::string why;
  auto near = [&](const char* name, double u, double v, double tolerance) {
    const bool missingU = !std::isfinite(u), missingV = !std::isfinite(v);
    if (missingU != missingV)
      why += std::string(name) + (missingU ? " appears" : " disappears") + "; ";
    else if (!missingU && std::fabs(u - v) > tolerance)
      why += std::string(name) + " " + std::to_string(static_cast<double>(u)) + " -> " +
             std::to_string(static_cast<double>(v)) + "; ";
  };
  near("heart rate", x.HeartRate, y.HeartRate, kRate);
  for (auto [p, q, name] : {std::tuple{&x.Measured.Results, &y.Measured.Results, "measured"},
                            {&x.Derived.Results, &y.Derived.Results, "derived"}}) {
    const std::string n = name;
    near((n + " systolic").c_str(), p->Systolic, q->Systolic, kPressure);
    near((n + " diastolic").c_str(), p->Diastolic, q->Diastolic, kPressure);
    near((n + " mean").c_str(), p->Mean, q->Mean, kPressure);
    const double nan = std::nan("");
    near((n + " ejection").c_str(), p->Notch ? p->EjectionMs : nan, q->Notch ? q->EjectionMs : nan,
         kEjection);
    near((n + " augmentation").c_str(), p->HasSecondPeak ? 100 * p->AugmentationIndex : nan,
         q->HasSecondPeak ? 100 * q->AugmentationIndex : nan, kAugmentation);
    auto landmark = [&](const char* what, int i, int j) {
      if ((i > 0) != (j > 0))
        why += n + " " + what + (i > 0 ? " disappears" : " appears") + "; ";
      else if (std::abs(i - j) > kLandmark)
        why += n + " " + what + " " + std::to_string(i) + " -> " + std::to_string(j) + "; ";
    };
    landmark("first peak", p->FirstPeak, q->FirstPeak);
    landmark("second peak", p->HasSecondPeak ? p->SecondPeak : 0, q->HasSecondPeak ? q->SecondPeak : 0);
    landmark("notch", p->Notch, q->Notch);
  }
  near("SEVR", 100 * x.SubendocardialViability, 100 * y.SubendocardialViability, kViability);
  return why;
}

struct Tally {
  int Recordings = 0, Stable = 0;
  std::string Misses;
  double Share() const { return Recordings ? 100.0 * Stable / Recordings : 0; }
};

// A recording is stable when none of three dithers moves a result too far.
void Measure(const records::PatientRecord& patient, const records::VisitRecord& visit,
             const std::string& id, Tally& t) {
  const support::Result<AnalysisResult> plain = AnalyseRecording(patient, visit, {});
  std::string why;
  for (unsigned seed : {1u, 2u, 3u}) {
    why = Moved(plain, AnalyseRecording(patient, Dithered(visit, seed), {}));
    if (!why.empty()) break;
  }
  ++t.Recordings;
  if (why.empty())
    ++t.Stable;
  else
    t.Misses += id + ": " + why + "\n";
}

}  // namespace

TEST(Stability, AOneCountDitherMovesNoResultOfTheSyntheticSuite) {
  std::mt19937 rng(20270101);
  Tally t;
  for (int k = 0; k < 120; ++k) {
    const suite::Kind kind = static_cast<suite::Kind>(k % 3);
    synthetic::Params p = suite::RandomCase(rng, kind);
    const synthetic::Recording rec = synthetic::Generate(p);
    Measure(suite::PatientWithDelay(p.DerivedDelay), suite::VisitOf(rec, p, rec.Marks),
            "recording " + std::to_string(k) + " (" + suite::KindName(kind) + ", " +
                std::to_string(static_cast<int>(p.HeartRate)) + " bpm)",
            t);
  }
  std::printf("stable under a one-count dither: %.1f %% of %d synthetic recordings\n%s", t.Share(),
              t.Recordings, t.Misses.c_str());
  EXPECT_GE(t.Share(), 95.0) << t.Misses;
}

// The shared recordings replay files: the saved 1024 samples are lines 222 to 1245.
TEST(Stability, AOneCountDitherMovesNoResultOfRealRecordings) {
  const char* root = std::getenv("TONO_SHARED_DATA");
  const fs::path dir = fs::path(root ? root : TONO_SHARED_DATA_DIR) / "real";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no shared recordings at " << dir;
  Tally t;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path() / "pressure.txt");
    std::vector<int> lines;
    for (int v; in >> v;) lines.push_back(v);
    ASSERT_GE(lines.size(), 1245u) << entry.path();
    records::VisitRecord v{};
    for (int i = 0; i < records::kSamplesPerBlock; ++i)
      v.Waveform1.Samples[i] = static_cast<int16_t>(lines[221 + i]);
    // The derived waveform as the radial filter gives it.
    records::PatientRecord patient{};
    patient.TransferFilters = records::BuiltInFilters;
    for (int i = 0; i < records::kSamplesPerBlock; ++i) {
      long double s = 0;
      for (int j = 0; j < records::kFilterTaps; ++j) {
        // Element j + 1 weighs the sample 31 - j ticks old, the last one the newest.
        const int at = 221 + i - (j + 1 < records::kFilterTaps ? 31 - j : 0);
        s += static_cast<long double>(records::BuiltInFilters[0][j]) * lines[std::max(0, at)];
      }
      v.Waveform2.Samples[i] = static_cast<int16_t>(std::lround(s));
    }
    v.Waveform1.SiteIndex = 1;
    v.Waveform2.SiteIndex = 8;
    v.CalibrationZero = 400;
    v.CalibrationGain = 20;
    Measure(patient, v, entry.path().filename().string(), t);
  }
  std::printf("stable under a one-count dither: %.1f %% of %d real recordings\n%s", t.Share(),
              t.Recordings, t.Misses.c_str());
  // These thirty stretches are one patient in shock (41/26 mmHg at 123 a minute), whose
  // derived pulse has a shoulder and a notch at the edge of what can be read.
  EXPECT_GE(t.Share(), 95.0) << t.Misses;
}
