// Two-peaked pulses of every kind: a second systolic peak lower than the first (the
// young, elastic artery: a negative augmentation index), as high, and higher (the stiff
// one), at 45 to 150 a minute. The second peak is found and its index is right, and the
// dip between the peaks is never taken for the notch when the dicrotic wave follows a
// later one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "analysis/analyse_recording.h"
#include "tests/analysis/pulse_generator.h"
#include "tests/analysis/synthetic_suite.h"

using namespace analysis;

TEST(TwoPeaks, LowerEqualAndHigherSecondPeaksAreReadAndTheDipIsNoNotch) {
  std::mt19937 rng(20270102);
  int pulses = 0, augmentation = 0, notch = 0, dipTaken = 0;
  int lower = 0, equal = 0, higher = 0;
  std::string misses;
  for (double rate = 45; rate <= 150; rate += 15) {
    for (double a2 : {0.45, 0.6, 0.75, 0.9, 1.05, 1.2}) {
      synthetic::Params p = suite::RandomCase(rng, suite::Kind::TwoPeaks, rate);
      p.Measured.A2 = p.Derived.A2 = a2;
      p.Ectopics = p.Pauses = 0;
      const synthetic::Recording rec = synthetic::Generate(p);
      const support::Result<AnalysisResult> r =
          AnalyseRecording(suite::PatientWithDelay(p.DerivedDelay), suite::VisitOf(rec, p, {}), {});
      const std::string id = std::to_string(static_cast<int>(rate)) + " bpm, A2 " +
                             std::to_string(a2).substr(0, 4);
      ASSERT_TRUE(r) << id << ": " << r.Why();
      for (int block = 0; block < 2; ++block) {
        const bool derived = block == 1;
        const synthetic::Shape& s = derived ? p.Derived : p.Measured;
        const PulseResults& m = derived ? r.Value().Derived.Results : r.Value().Measured.Results;
        const suite::Truth t = suite::TruthOf(s, 60.0 / p.HeartRate);
        if (t.P2 < 0) continue;  // the drawn waves merged into one peak
        ++pulses;
        const double ai = 100 * t.Augmentation;
        (ai < -3 ? lower : ai > 3 ? higher : equal) += 1;
        auto at = [&](double after) {
          return suite::TrueIndex(rec, r.Value().Beats, after, derived, p.DerivedDelay);
        };
        const std::string where = id + (derived ? " derived" : " measured");
        if (m.HasSecondPeak && std::fabs(100 * m.AugmentationIndex - ai) <= 4)
          ++augmentation;
        else
          misses += where + ": augmentation " +
                    (m.HasSecondPeak ? std::to_string(100 * static_cast<double>(m.AugmentationIndex))
                                     : std::string("missing")) +
                    " for " + std::to_string(ai) + "\n";
        if (m.Notch > 0 && std::fabs(m.Notch - at(t.Notch)) <= 2)
          ++notch;
        else
          misses += where + ": notch " + std::to_string(m.Notch) + " for " +
                    std::to_string(at(t.Notch)) + "\n";
        // The dip between the peaks lies before the second peak.
        if (m.Notch > 0 && m.Notch < at(t.P2)) {
          ++dipTaken;
          misses += where + ": the dip between the peaks taken for the notch\n";
        }
      }
    }
  }
  std::printf("two-peaked pulses: %d (%d with the second peak lower, %d as high, %d higher); "
              "augmentation index within 4 points %.1f %%, notch within 2 samples %.1f %%, "
              "dip taken for the notch %d\n%s",
              pulses, lower, equal, higher, 100.0 * augmentation / pulses, 100.0 * notch / pulses,
              dipTaken, misses.c_str());
  EXPECT_GE(lower, 10);
  EXPECT_GE(higher, 10);
  EXPECT_GE(100.0 * augmentation / pulses, 95.0) << misses;
  // The notch of these is harder to read than the suite's (a central wave whose dicrotic
  // wave is weak, at 150 a minute): 90 % at least.
  EXPECT_GE(100.0 * notch / pulses, 90.0) << misses;
  EXPECT_EQ(dipTaken, 0) << misses;
}
