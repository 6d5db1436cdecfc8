// The heart rate a record's own QRS annotations give, for holding the analysis to them.
//
//   QrsReference          the beats of each annotation file of a record
//   LoadQrsReference      reads them (each file at its own time resolution)
//   ReferenceHeartRate    beats a minute over a stretch, from the detector that found the
//                         most beats in it, between normal beats only
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "formats/wfdb.h"

namespace testing_qrs {

struct Detector {
  std::vector<formats::Annotation> Beats;
  double Resolution = 0;  // annotation samples a second
};

struct QrsReference {
  std::vector<Detector> Detectors;
};

// `files` are annotation files of one record whose frame rate is `frameRate`; the first
// that cannot be read is the refusal.
inline support::Result<QrsReference> LoadQrsReference(const std::vector<std::string>& files,
                                                      double frameRate) {
  QrsReference q;
  for (const std::string& f : files) {
    Detector d;
    auto read = formats::ReadAnnotations(f);
    if (!read.Ok()) return support::Refused{f + ": " + read.Why()};
    d.Resolution = read.Value().Resolution > 0 ? read.Value().Resolution : frameRate;
    d.Beats = read.Value().Labels;
    q.Detectors.push_back(std::move(d));
  }
  return q;
}

// Each detector misses beats here and there (and one begins late): the one that found the
// most beats in [start, start + seconds) is taken, and of its intervals only those within
// 20 % of their median (an interval further off is a missed beat or an early one). NaN
// with fewer than three intervals.
inline double ReferenceHeartRate(const QrsReference& q, double start, double seconds) {
  std::vector<double> best;
  for (const Detector& d : q.Detectors) {
    std::vector<double> times;
    for (const formats::Annotation& a : d.Beats) {
      const double t = a.Sample / d.Resolution;
      if (formats::IsBeatCode(a.Code) && t >= start && t < start + seconds) times.push_back(t);
    }
    if (times.size() > best.size()) best = times;
  }
  std::vector<double> intervals;
  for (size_t k = 1; k < best.size(); ++k) intervals.push_back(best[k] - best[k - 1]);
  if (intervals.size() < 3) return NAN;
  std::vector<double> sorted = intervals;
  std::sort(sorted.begin(), sorted.end());
  const double typical = sorted[sorted.size() / 2];
  double sum = 0;
  int count = 0;
  for (double v : intervals)
    if (std::fabs(v - typical) <= 0.2 * typical) sum += v, ++count;
  return count ? 60.0 * count / sum : NAN;
}

}  // namespace testing_qrs
