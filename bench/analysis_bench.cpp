// The time one saved stretch costs on its way through the system: the transfer filter of
// each of its ticks as it is recorded or imported, the search for samples that cannot be
// pressure, and the whole analysis (Google Benchmark).
//
// The stretches analysed are the shared real recordings (beside the checkout, or where
// TONO_SHARED_DATA names them) and recordings of the synthetic suite; each iteration
// analyses the next one of its set, so that the time is that of an average stretch.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "acquisition/live.h"
#include "analysis/analyse_recording.h"
#include "analysis/beats.h"
#include "recorder/recorder.h"
#include "records/records.h"
#include "tests/analysis/pulse_generator.h"
#include "tests/analysis/synthetic_suite.h"

namespace {

namespace fs = std::filesystem;

// The real type the analysis computes in, as its bad-sample search takes the samples.
template <typename F>
struct Argument;
template <typename T>
struct Argument<std::vector<bool> (*)(std::span<const T>)> {
  using Type = T;
};
using Real = Argument<decltype(&analysis::FindBadSamples)>::Type;

struct Case {
  records::PatientRecord Patient{};
  records::VisitRecord Visit{};
};

// The shared stretches as the stability test builds them: the saved 1024 samples are
// lines 222 to 1245 of the replay file; the derived waveform is the radial filter's.
std::vector<Case> RealCases() {
  const char* root = std::getenv("TONO_SHARED_DATA");
  const fs::path dir = fs::path(root ? root : TONO_SHARED_DATA_DIR) / "real";
  std::vector<Case> cases;
  if (!fs::is_directory(dir)) return cases;
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(dir)) folders.push_back(entry.path());
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) {
    std::ifstream in(folder / "pressure.txt");
    std::vector<int> lines;
    for (int v; in >> v;) lines.push_back(v);
    if (lines.size() < 1245) continue;
    Case c;
    c.Patient.TransferFilters = records::BuiltInFilters;
    for (int i = 0; i < records::kSamplesPerBlock; ++i) {
      c.Visit.Waveform1.Samples[i] = static_cast<int16_t>(lines[221 + i]);
      long double s = 0;
      for (int j = 0; j < records::kFilterTaps; ++j) {
        const int at = 221 + i - (j + 1 < records::kFilterTaps ? 31 - j : 0);
        s += static_cast<long double>(records::BuiltInFilters[0][j]) * lines[std::max(0, at)];
      }
      c.Visit.Waveform2.Samples[i] = static_cast<int16_t>(std::lround(s));
    }
    c.Visit.Waveform1.SiteIndex = 1;
    c.Visit.Waveform2.SiteIndex = 8;
    c.Visit.CalibrationZero = 400;
    c.Visit.CalibrationGain = 20;
    cases.push_back(c);
  }
  return cases;
}

// Thirty recordings of the synthetic suite, ten of each kind, on pressure alone.
std::vector<Case> SyntheticCases() {
  std::mt19937 rng(20270101);
  std::vector<Case> cases;
  for (int k = 0; k < 30; ++k) {
    const suite::Kind kind = static_cast<suite::Kind>(k % 3);
    const synthetic::Params p = suite::RandomCase(rng, kind);
    const synthetic::Recording rec = synthetic::Generate(p);
    cases.push_back({suite::PatientWithDelay(p.DerivedDelay), suite::VisitOf(rec, p, rec.Marks)});
  }
  return cases;
}

void Analyse(benchmark::State& state, const std::vector<Case>& cases) {
  if (cases.empty()) {
    state.SkipWithError("no shared recordings");
    return;
  }
  size_t k = 0, refused = 0;
  for (auto _ : state) {
    const Case& c = cases[k++ % cases.size()];
    const support::Result<analysis::AnalysisResult> r =
        analysis::AnalyseRecording(c.Patient, c.Visit, {});
    refused += !r.Ok();
    benchmark::DoNotOptimize(r);
  }
  state.counters["refused"] = static_cast<double>(refused) / static_cast<double>(state.iterations());
}

void BM_AnalyseRealStretch(benchmark::State& state) {
  static const std::vector<Case> cases = RealCases();
  Analyse(state, cases);
}
BENCHMARK(BM_AnalyseRealStretch)->Unit(benchmark::kMicrosecond);

void BM_AnalyseSyntheticStretch(benchmark::State& state) {
  static const std::vector<Case> cases = SyntheticCases();
  Analyse(state, cases);
}
BENCHMARK(BM_AnalyseSyntheticStretch)->Unit(benchmark::kMicrosecond);

// The bad-sample search over the 1024 measured samples of a synthetic stretch.
void BM_FindBadSamples(benchmark::State& state) {
  static const std::vector<Case> cases = SyntheticCases();
  std::vector<std::vector<Real>> signals;
  for (const Case& c : cases)
    signals.emplace_back(c.Visit.Waveform1.Samples.begin(), c.Visit.Waveform1.Samples.end());
  size_t k = 0;
  for (auto _ : state) {
    const std::vector<bool> bad = analysis::FindBadSamples(signals[k++ % signals.size()]);
    benchmark::DoNotOptimize(bad);
  }
}
BENCHMARK(BM_FindBadSamples)->Unit(benchmark::kMicrosecond);

// One tick of the transfer filter, over a history of pressure counts: the radial set
// (33 taps that all weigh) and an identity set (one tap that weighs).
void BM_ApplyTransferFilter(benchmark::State& state) {
  recorder::Recorder recorder(records::BuiltInFilters[state.range(0) == 0 ? 0 : 7]);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> counts(1000, 3000);
  std::vector<int16_t> pressure(4096 + records::kFilterTaps);
  for (auto& p : pressure) p = static_cast<int16_t>(counts(rng));
  size_t tick = 0;
  for (auto _ : state) {
    std::copy_n(pressure.begin() + static_cast<std::ptrdiff_t>(tick++ & 4095), records::kFilterTaps,
                recorder.FilterHistory.begin());
    benchmark::DoNotOptimize(recorder.ApplyTransferFilter());
  }
}
BENCHMARK(BM_ApplyTransferFilter)->Arg(0)->Arg(1)->ArgName("identity");

}  // namespace
