// The resampler against an ideal one, on real and synthetic signals: in the band the
// pulse and the QRS live in (0 to 15 Hz) the resampled signal may differ from the ideal
// band-limited interpolation of the same samples by no more than the best sinc converter
// of libsamplerate (in single precision, as the import used it) differs from it.
//
// The ideal resampler is the discrete Fourier series of the samples, evaluated at the
// 128-per-second instants: the spectrum kept up to the lower of the two Nyquist
// frequencies and transformed back at the new length. A finite signal is periodic to it,
// so every signal here is faded in and out over a second and padded with silence: the
// three resamplers then see the same signal with quiet ends, and the comparison is made
// only where the product gives samples and well away from the fades.
#include <fftw3.h>
#include <gtest/gtest.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "formats/recording.h"
#include "formats/stretch.h"
#include "tests/analysis/pulse_generator.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kBandHz = 15.0;
// The fade at each end and the silence after it, seconds; the comparison starts this far
// past the fade.
constexpr double kFadeSeconds = 1.0;
constexpr double kPadSeconds = 2.0;
constexpr double kMarginSeconds = 1.0;

// The whole signal at 128 per second as the import resampled it before: libsamplerate's
// best sinc on single-precision samples, output sample k at k / 128 s.
std::vector<double> BestSincResample(const std::vector<double>& x, double rate) {
  const double ratio = formats::kRate / rate;
  const size_t outCount = static_cast<size_t>(std::floor((x.size() - 1) * ratio)) + 1;
  std::vector<float> in(x.begin(), x.end());
  std::vector<float> out(outCount + 64, 0.0f);
  SRC_DATA data{};
  data.data_in = in.data();
  data.input_frames = static_cast<long>(in.size());
  data.data_out = out.data();
  data.output_frames = static_cast<long>(out.size());
  data.end_of_input = 1;
  data.src_ratio = ratio;
  EXPECT_EQ(src_simple(&data, SRC_SINC_BEST_QUALITY, 1), 0);
  std::vector<double> result(outCount, std::nan(""));
  for (size_t k = 0; k < outCount && k < static_cast<size_t>(data.output_frames_gen); ++k)
    result[k] = out[k];
  return result;
}

// The ideal: x's Fourier series at k / 128 s. x's length must make a whole number of
// output samples (a multiple of the rate's denominator against 128).
std::vector<double> IdealResample(const std::vector<double>& x, double rate) {
  const size_t n = x.size();
  const double exactM = static_cast<double>(n) * formats::kRate / rate;
  const size_t m = static_cast<size_t>(std::llround(exactM));
  EXPECT_NEAR(exactM, static_cast<double>(m), 1e-9) << "a length that does not resample whole";
  std::vector<double> in(x);
  std::vector<fftw_complex> spectrum(n / 2 + 1);
  fftw_plan forward =
      fftw_plan_dft_r2c_1d(static_cast<int>(n), in.data(), spectrum.data(), FFTW_ESTIMATE);
  fftw_execute(forward);
  fftw_destroy_plan(forward);
  // Bins up to the lower Nyquist frequency, its own bin left out (its phase is lost at
  // the shorter length); scaled for the inverse of the other length.
  const size_t keep = std::min(n, m) / 2;
  std::vector<fftw_complex> kept(m / 2 + 1);
  for (size_t j = 0; j < kept.size(); ++j) {
    kept[j][0] = j < keep ? spectrum[j][0] / static_cast<double>(n) : 0.0;
    kept[j][1] = j < keep ? spectrum[j][1] / static_cast<double>(n) : 0.0;
  }
  std::vector<double> out(m);
  fftw_plan backward =
      fftw_plan_dft_c2r_1d(static_cast<int>(m), kept.data(), out.data(), FFTW_ESTIMATE);
  fftw_execute(backward);
  fftw_destroy_plan(backward);
  return out;
}

// The root mean square of the part of `e` below kBandHz (e at 128 per second). The
// resamplers differ from the ideal most near the Nyquist frequency, where their filters
// roll off and the ideal's does not; the error is weighted by a Kaiser window (beta 20,
// side lobes below -150 dB) before its spectrum is taken, so that this does not leak into
// the band through the edges of the stretch compared.
double BandRms(const std::vector<double>& e) {
  const size_t n = e.size();
  constexpr double kBeta = 20.0;
  std::vector<double> in(e);
  double weights = 0;
  for (size_t k = 0; k < n; ++k) {
    const double r = 2.0 * static_cast<double>(k) / static_cast<double>(n - 1) - 1.0;
    const double w = std::cyl_bessel_i(0.0, kBeta * std::sqrt(std::max(0.0, 1 - r * r))) /
                     std::cyl_bessel_i(0.0, kBeta);
    in[k] *= w;
    weights += w * w;
  }
  std::vector<fftw_complex> spectrum(n / 2 + 1);
  fftw_plan forward =
      fftw_plan_dft_r2c_1d(static_cast<int>(n), in.data(), spectrum.data(), FFTW_ESTIMATE);
  fftw_execute(forward);
  fftw_destroy_plan(forward);
  // Parseval: the weighted sum of squares is the sum over both halves of the spectrum
  // over n; its mean over the weights' own sum of squares.
  double sum = 0;
  for (size_t j = 0; j < spectrum.size(); ++j) {
    if (static_cast<double>(j) * formats::kRate / static_cast<double>(n) > kBandHz) break;
    const double power = spectrum[j][0] * spectrum[j][0] + spectrum[j][1] * spectrum[j][1];
    sum += j == 0 ? power : 2 * power;
  }
  return std::sqrt(sum / static_cast<double>(n) / weights);
}

// The signal faded in and out over kFadeSeconds (raised cosine) and followed by
// silence, long enough for whole output samples.
std::vector<double> Prepared(std::vector<double> x, double rate) {
  const size_t fade = static_cast<size_t>(kFadeSeconds * rate);
  for (size_t i = 0; i < fade && i < x.size(); ++i) {
    const double w = 0.5 - 0.5 * std::cos(kPi * static_cast<double>(i) / static_cast<double>(fade));
    x[i] *= w;
    x[x.size() - 1 - i] *= w;
  }
  // The rates here are whole numbers: a length that is a multiple of rate makes whole
  // seconds, and so a whole number of output samples.
  const size_t step = static_cast<size_t>(rate);
  size_t padded = x.size() + static_cast<size_t>(kPadSeconds * rate);
  padded = (padded + step - 1) / step * step;
  x.resize(padded, 0.0);
  return x;
}

struct Errors {
  double Product = 0;   // ResampleSignal against the ideal, 0..15 Hz RMS
  double BestSinc = 0;  // libsamplerate's best sinc against it
  double Signal = 0;    // the signal's own 0..15 Hz RMS, for scale
  size_t Compared = 0;  // samples compared
};

Errors CompareWithIdeal(const std::vector<double>& samples, double rate, const char* units) {
  const std::vector<double> x = Prepared(samples, rate);
  formats::Signal s;
  s.Rate = rate;
  s.Units = units;
  s.Samples = x;
  const std::vector<float> held = formats::ResampleSignal(s).Samples;
  const std::vector<double> product(held.begin(), held.end());
  const std::vector<double> sinc = BestSincResample(x, rate);
  const std::vector<double> ideal = IdealResample(x, rate);
  // From past the first fade to before the last, less a margin each side.
  const double first = kFadeSeconds + kMarginSeconds;
  const double last = static_cast<double>(samples.size()) / rate - kFadeSeconds - kMarginSeconds;
  const size_t from = static_cast<size_t>(std::ceil(first * formats::kRate));
  const size_t to = static_cast<size_t>(std::floor(last * formats::kRate));
  Errors e;
  if (to <= from || to > product.size() || to > sinc.size() || to > ideal.size()) {
    ADD_FAILURE() << "too short a signal to compare";
    return e;
  }
  std::vector<double> dProduct, dSinc, own;
  for (size_t k = from; k < to; ++k) {
    if (!std::isfinite(product[k])) {
      ADD_FAILURE() << "the product left sample " << k << " missing";
      return e;
    }
    dProduct.push_back(product[k] - ideal[k]);
    dSinc.push_back(sinc[k] - ideal[k]);
    own.push_back(ideal[k]);
  }
  const double mean =
      std::accumulate(own.begin(), own.end(), 0.0) / static_cast<double>(own.size());
  for (double& v : own) v -= mean;
  e.Product = BandRms(dProduct);
  e.BestSinc = BandRms(dSinc);
  e.Signal = BandRms(own);
  e.Compared = to - from;
  return e;
}

void Report(const std::string& what, const Errors& e) {
  std::printf(
      "%-34s 0-15 Hz RMS error against the ideal: product %.3g, best sinc %.3g "
      "(signal %.3g, %zu samples)\n",
      what.c_str(), e.Product, e.BestSinc, e.Signal, e.Compared);
}

// A pulse as a tonometer sees it: 72 a minute, 120/80 mmHg, a steep upstroke and a
// notch; not band-limited, so the converters' filters are all in play.
std::vector<double> Pulse(double rate, double seconds) {
  const synthetic::Shape shape;
  const double period = 60.0 / 72.0;
  const double top = synthetic::SystolicTop(shape, period);
  std::vector<double> x(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    x[i] = 80.0 + synthetic::Beat(shape, std::fmod(t + 0.3, period), period, 40.0, top);
  }
  return x;
}

// A sweep from 0.5 Hz to 40 Hz (or to 0.45 of the rate, below its Nyquist frequency)
// of 20 mmHg on 100: the whole band and beyond it, at every phase.
std::vector<double> Chirp(double rate, double seconds) {
  const double f0 = 0.5, f1 = std::min(40.0, 0.45 * rate);
  std::vector<double> x(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    x[i] = 100.0 + 20.0 * std::sin(2 * kPi * (f0 * t + (f1 - f0) * t * t / (2 * seconds)));
  }
  return x;
}

struct SyntheticCase {
  const char* Name;
  std::vector<double> (*Make)(double, double);
  double Rate;
};

class ResampleAgainstIdeal : public ::testing::TestWithParam<SyntheticCase> {};

TEST_P(ResampleAgainstIdeal, NoWorseThanTheBestSincInTheBand) {
  const SyntheticCase& c = GetParam();
  const Errors e = CompareWithIdeal(c.Make(c.Rate, 60.0), c.Rate, "mmHg");
  Report(std::string(c.Name) + " at " + std::to_string(static_cast<int>(c.Rate)) + " Hz", e);
  ASSERT_GT(e.Compared, 0u);
  EXPECT_LE(e.Product, e.BestSinc);
  // Far below what the counts resolve (a twentieth of a mmHg): the comparison is of two
  // resamplers that work, not of two that fail alike.
  EXPECT_LT(e.BestSinc, 1e-3 * e.Signal);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ResampleAgainstIdeal,
    ::testing::Values(SyntheticCase{"pulse", Pulse, 125}, SyntheticCase{"pulse", Pulse, 250},
                      SyntheticCase{"pulse", Pulse, 360}, SyntheticCase{"pulse", Pulse, 500},
                      SyntheticCase{"pulse", Pulse, 1000}, SyntheticCase{"chirp", Chirp, 125},
                      SyntheticCase{"chirp", Chirp, 250}, SyntheticCase{"chirp", Chirp, 360},
                      SyntheticCase{"chirp", Chirp, 500}, SyntheticCase{"chirp", Chirp, 1000}),
    [](const ::testing::TestParamInfo<SyntheticCase>& info) {
      return std::string(info.param.Name) + std::to_string(static_cast<int>(info.param.Rate));
    });

// The shared intensive care record: its arterial pressure at 125 Hz and its ECG at 500 Hz,
// all ten minutes.
TEST(ResampleSharedRecord, NoWorseThanTheBestSincOnTheRecordsPressureAndEcg) {
  const char* root = std::getenv("TONO_SHARED_DATA");
  const std::filesystem::path record =
      std::filesystem::path(root ? root : TONO_SHARED_DATA_DIR) / "wfdb" / "03700181";
  if (!std::filesystem::exists(record.string() + ".hea"))
    GTEST_SKIP() << "no shared record at " << record << " (the real signals are compared there)";
  const support::Result<formats::Recording> read = formats::ReadRecording(record.string());
  ASSERT_TRUE(read) << read.Why();
  for (const char* name : {"ABP", "MCL1"}) {
    SCOPED_TRACE(name);
    const formats::Signal* signal = nullptr;
    for (const formats::Signal& s : read.Value().Signals)
      if (s.Name == name) signal = &s;
    ASSERT_NE(signal, nullptr);
    for (double v : signal->Samples) ASSERT_TRUE(std::isfinite(v)) << "a gap in the record";
    const Errors e = CompareWithIdeal(signal->Samples, signal->Rate, signal->Units.c_str());
    Report(std::string("03700181 ") + name + " (" + signal->Units + ") at " +
               std::to_string(static_cast<int>(signal->Rate)) + " Hz",
           e);
    ASSERT_GT(e.Compared, 0u);
    EXPECT_LE(e.Product, e.BestSinc);
    EXPECT_LT(e.BestSinc, 1e-3 * e.Signal);
  }
}

}  // namespace
