// Signals on the record's grid of 128 samples a second, a stretch at a time.
#include "formats/grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "formats/stretch.h"

namespace formats {

namespace {

// A rate that is a fraction P / Q with Q a power of two (125, 360, 62.5, 1000.25, ...):
// then a whole number of its samples, Step of them, spans whole grid samples, and a block
// begun on such a sample is on the grid exactly.
struct RateSteps {
  bool Exact = false;
  uint64_t P = 0, Q = 0;
  uint64_t Step = 0;  // input samples from one grid-aligned sample to the next
};

// Beyond this a block is not moved to an aligned sample: its phase is given instead.
constexpr uint64_t kMostStep = uint64_t{1} << 20;

// The grid is resampled in pieces of this many grid samples (16 s), each from the input
// within the resampler's reach of the piece: a grid sample is made from the same input
// in the same way however much of the record is read at a time (libsoxr's Fourier
// stages round by what else is in the block they are given). A piece is made a whole
// number of grid steps of the rate when that step is longer.
constexpr int64_t kPieceSamples = 2048;

RateSteps StepsOf(double rate) {
  RateSteps r;
  for (uint64_t q = 1; q <= 1024; q *= 2) {
    const double p = rate * static_cast<double>(q);
    if (p == std::floor(p) && p >= 1 && p < 0x1p40) {
      r.Exact = true;
      r.P = static_cast<uint64_t>(p);
      r.Q = q;
      r.Step = r.P / std::gcd(r.P, 128 * q);
      return r;
    }
  }
  return r;
}

// The first grid sample at or after input sample `a`, and how far after it the grid
// sample lies, in grid periods.
void GridAfter(const RateSteps& steps, double rate, uint64_t a, int64_t& k, double& phase) {
  if (steps.Exact) {
    // a × 128 / rate = a × 128 Q / P, in whole numbers: a = wholes × P + rest, so that
    // the products stay within 64 bits (P < 2^40, Q <= 2^10).
    const uint64_t wholes = a / steps.P, rest = a % steps.P;
    const uint64_t num = rest * 128 * steps.Q;
    const uint64_t up = (num + steps.P - 1) / steps.P;
    k = static_cast<int64_t>(wholes * 128 * steps.Q + up);
    phase = static_cast<double>(up * steps.P - num) / static_cast<double>(steps.P);
    return;
  }
  const long double at = static_cast<long double>(a) * 128.0L / static_cast<long double>(rate);
  const long double up = std::ceil(at);
  k = static_cast<int64_t>(up);
  phase = static_cast<double>(up - at);
  if (phase >= 1.0) phase = 0;
}

// Input samples on either side of an output that the resampler makes it from.
uint64_t ReachSamples(double rate) {
  return static_cast<uint64_t>(std::ceil(ResamplerReach(rate) * rate)) + 1;
}

// Whether a block of the rate may begin on a sample that lies on the grid.
bool Aligned(const RateSteps& steps) {
  return steps.Exact && steps.Step <= kMostStep;
}

// Grid samples in a piece for a rate: kPieceSamples, or the grid samples from one
// grid-aligned input sample to the next where that is longer (a power of two as well).
int64_t PieceOf(const RateSteps& steps) {
  if (!Aligned(steps)) return kPieceSamples;
  const uint64_t grid = 128 * steps.Q / std::gcd(steps.P, 128 * steps.Q);
  return std::max<int64_t>(kPieceSamples, static_cast<int64_t>(grid));
}

int64_t PieceFloor(int64_t k, int64_t piece) {
  return (k >= 0 ? k : k - piece + 1) / piece * piece;
}

// The signal's input [a, b) for the grid samples [from, to), `margin` input samples
// beyond the reach either side, clipped to the signal; `a` put on a grid-aligned sample
// when the rate allows.
void InputFor(const Signal& s, const RateSteps& steps, int64_t from, int64_t to, uint64_t margin,
              uint64_t& a, uint64_t& b) {
  const double lo =
      std::floor(static_cast<double>(from) * s.Rate / kRate) - static_cast<double>(margin);
  const double hi =
      std::ceil(static_cast<double>(to - 1) * s.Rate / kRate) + static_cast<double>(margin) + 1;
  a = lo <= 0 ? 0 : static_cast<uint64_t>(lo);
  // A signal made in memory may give its samples alone.
  const uint64_t length = std::max<uint64_t>(s.Length, s.Samples.size());
  b = hi >= static_cast<double>(length) ? length : static_cast<uint64_t>(hi);
  if (Aligned(steps)) a = a / steps.Step * steps.Step;
  if (a > b) a = b;
}

// The resampler's input from `in` (input samples from `a`): a missing sample bridged by
// the nearest present sample within `reach` samples before it, else after it, else by the
// last bridged value. So each output the resampler makes of present samples is made of
// what lies within twice its reach, wherever the block began.
std::vector<double> Bridged(const std::vector<double>& in, uint64_t reach) {
  const size_t n = in.size();
  std::vector<double> out(n);
  double held = 0;
  for (size_t i = 0; i < n;) {
    if (std::isfinite(in[i])) {
      out[i] = held = in[i];
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && !std::isfinite(in[j])) ++j;
    const bool before = i > 0, after = j < n;
    for (size_t k = i; k < j; ++k) {
      if (before && k - (i - 1) <= reach)
        held = in[i - 1];
      else if (after && j - k <= reach)
        held = in[j];
      out[k] = held;
    }
    i = j;
  }
  return out;
}

// The grid samples [from, to) of signal `s` from its input `in` (samples [a, a + size)).
GridSignal GridOf(const Signal& s, const RateSteps& steps, const std::vector<double>& in,
                  uint64_t a, int64_t from, int64_t to, const Recording* record) {
  GridSignal g;
  g.Units = s.Units;
  g.Length = GridLength(s);
  g.First = from;
  if (to <= from) return g;
  g.Samples.assign(static_cast<size_t>(to - from), std::numeric_limits<float>::quiet_NaN());
  const bool any = std::any_of(in.begin(), in.end(), [](double v) { return std::isfinite(v); });
  if (any) {
    const uint64_t reach = ReachSamples(s.Rate);
    const int64_t piece = PieceOf(steps);
    for (int64_t p0 = PieceFloor(from, piece); p0 < to; p0 += piece) {
      // The piece's own input, which the caller has read (ReadGrid reads every piece
      // [from, to) touches whole).
      uint64_t pa = 0, pb = 0;
      InputFor(s, steps, std::max<int64_t>(p0, 0), p0 + piece, reach, pa, pb);
      pa = std::max(pa, a);
      pb = std::min<uint64_t>(pb, a + in.size());
      if (pa >= pb) continue;
      const std::vector<double> own(in.begin() + static_cast<std::ptrdiff_t>(pa - a),
                                    in.begin() + static_cast<std::ptrdiff_t>(pb - a));
      int64_t k0 = 0;
      double phase = 0;
      GridAfter(steps, s.Rate, pa, k0, phase);
      const int64_t end = std::min(p0 + piece, to);
      if (end <= k0) continue;
      const std::vector<float> out =
          ResampleBlock(Bridged(own, reach), s.Rate, phase, static_cast<size_t>(end - k0));
      for (int64_t k = std::max({from, k0, p0}); k < end && k - k0 < static_cast<int64_t>(out.size());
           ++k)
        g.Samples[static_cast<size_t>(k - from)] = out[static_cast<size_t>(k - k0)];
    }
  }
  for (int64_t k = std::max(from, g.Length); k < to; ++k)
    g.Samples[static_cast<size_t>(k - from)] = std::numeric_limits<float>::quiet_NaN();
  // Missing: within the reach of a missing input sample, or of the signal's ends.
  const double reach = BlankReach(s.Rate);
  auto blank = [&](double fromS, double toS) {
    const long long lo = static_cast<long long>(std::ceil(fromS * kRate));
    const long long hi = static_cast<long long>(std::floor(toS * kRate));
    for (long long k = std::max<long long>(lo, from); k <= hi && k < to; ++k)
      g.Samples[static_cast<size_t>(k - from)] = std::numeric_limits<float>::quiet_NaN();
  };
  const uint64_t n = std::max<uint64_t>(s.Length, s.Samples.size());
  blank(-1, reach);
  blank(static_cast<double>(n - 1) / s.Rate - reach, static_cast<double>(n - 1) / s.Rate + 1);
  for (size_t i = 0; i < in.size();) {
    if (std::isfinite(in[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < in.size() && !std::isfinite(in[j])) ++j;
    blank(static_cast<double>(a + i) / s.Rate - reach,
          static_cast<double>(a + j - 1) / s.Rate + reach);
    i = j;
  }
  // The grid samples that need an absent segment's input.
  auto span = std::lower_bound(s.Spans.begin(), s.Spans.end(), a,
                               [](const Span& sp, uint64_t at) { return sp.To <= at; });
  for (; span != s.Spans.end() && span->From < a + in.size(); ++span) {
    if (span->Is != Span::Absent) continue;
    const long long lo = static_cast<long long>(
        std::ceil((static_cast<double>(span->From) / s.Rate - reach) * kRate));
    const long long hi = static_cast<long long>(
        std::floor((static_cast<double>(span->To - 1) / s.Rate + reach) * kRate));
    GridRange r;
    r.From = std::max<long long>(lo, from);
    r.To = std::min<long long>(hi + 1, to);
    if (r.From >= r.To) continue;
    if (record && span->Part < record->Parts.size()) {
      const Part& p = record->Parts[span->Part];
      r.Why = p.Name + (p.Why.empty() ? "" : " (" + p.Why + ")");
    }
    g.Absent.push_back(std::move(r));
  }
  return g;
}

}  // namespace

bool GridAligns(double rate) {
  return Aligned(StepsOf(rate));
}

const GridRange* GridSignal::AbsentAt(int64_t k) const {
  for (const GridRange& r : Absent)
    if (k >= r.From && k < r.To) return &r;
  return nullptr;
}

int64_t GridLength(const Signal& s) {
  // A signal made in memory may give its samples alone.
  const uint64_t length = std::max<uint64_t>(s.Length, s.Samples.size());
  if (length == 0 || !(s.Rate > 0)) return 0;
  const double n = std::floor(static_cast<double>(length - 1) * (kRate / s.Rate)) + 1;
  return n >= 0x1p62 ? int64_t{1} << 62 : static_cast<int64_t>(n);
}

support::Result<std::vector<GridSignal>> ReadGrid(RecordReader& reader, const Recording& record,
                                                  const std::vector<size_t>& signals, int64_t from,
                                                  int64_t to) {
  std::vector<GridSignal> out(signals.size());
  std::vector<RateSteps> steps(signals.size());
  std::vector<std::vector<double>> input(signals.size());
  std::vector<uint64_t> starts(signals.size(), 0);
  std::vector<int64_t> froms(signals.size()), tos(signals.size());
  // Every piece of the grid that [from, to) touches, with the resampler's reach around
  // it: each is resampled from its own input.
  std::vector<SampleRequest> requests;
  for (size_t n = 0; n < signals.size(); ++n) {
    const Signal& s = record.Signals[signals[n]];
    steps[n] = StepsOf(s.Rate);
    froms[n] = std::max<int64_t>(from, 0);
    tos[n] = std::min<int64_t>(to, GridLength(s));
    if (froms[n] >= tos[n]) continue;
    const int64_t piece = PieceOf(steps[n]);
    const uint64_t reach = ReachSamples(s.Rate);
    uint64_t a = 0, b = 0;
    InputFor(s, steps[n], PieceFloor(froms[n], piece), PieceFloor(tos[n] - 1, piece) + piece,
             reach, a, b);
    starts[n] = a;
    input[n].assign(static_cast<size_t>(b - a), 0);
    requests.push_back({signals[n], a, input[n].size(), input[n].data()});
  }
  if (!requests.empty())
    if (support::Result<> read = reader.Read(requests); !read) return read.Refusal();
  for (size_t n = 0; n < signals.size(); ++n) {
    const Signal& s = record.Signals[signals[n]];
    if (froms[n] >= tos[n]) {
      out[n].Units = s.Units;
      out[n].Length = GridLength(s);
      out[n].First = std::max<int64_t>(from, 0);
      continue;
    }
    out[n] = GridOf(s, steps[n], input[n], starts[n], froms[n], tos[n], &record);
  }
  return out;
}

GridSignal ResampleSignal(const Signal& s) {
  const int64_t length = GridLength(s);
  if (length == 0 || (s.Length != 0 && s.Samples.size() != s.Length)) {
    GridSignal none;
    none.Units = s.Units;
    return none;
  }
  return GridOf(s, StepsOf(s.Rate), s.Samples, 0, 0, length, nullptr);
}

int64_t NextReachable(const Recording& rec, const std::vector<size_t>& signals, int64_t k,
                      bool absentToo) {
  for (bool moved = true; moved;) {
    moved = false;
    for (size_t i : signals) {
      const Signal& s = rec.Signals[i];
      const double at = std::floor(static_cast<double>(k) * s.Rate / kRate);
      const uint64_t input = at <= 0 ? 0 : static_cast<uint64_t>(at);
      auto span = std::lower_bound(s.Spans.begin(), s.Spans.end(), input,
                                   [](const Span& sp, uint64_t x) { return sp.To <= x; });
      while (span != s.Spans.end() &&
             !(span->Is == Span::Stored || (absentToo && span->Is == Span::Absent)))
        ++span;
      if (span == s.Spans.end()) return std::numeric_limits<int64_t>::max();
      // A grid sample within the resampler's reach of the span may take from it.
      const double from =
          (static_cast<double>(std::max(span->From, input)) / s.Rate - ResamplerReach(s.Rate)) *
          kRate;
      const int64_t next = from <= 0 ? 0 : static_cast<int64_t>(std::floor(from));
      if (next > k) {
        k = next;
        moved = true;
      }
    }
  }
  return k;
}

int64_t FirstPresent(const std::vector<const GridSignal*>& signals, int64_t from) {
  int64_t end = std::numeric_limits<int64_t>::max();
  for (const GridSignal* s : signals)
    if (s->Length > 0)
      end = std::min<int64_t>(
          end, std::min<int64_t>(s->Length, s->First + static_cast<int64_t>(s->Samples.size())));
  if (end == std::numeric_limits<int64_t>::max()) return -1;
  for (int64_t k = from; k < end; ++k) {
    bool all = true;
    for (const GridSignal* s : signals)
      if (s->Length > 0 && !(std::isfinite(s->At(k)) || s->AbsentAt(k))) all = false;
    if (all) return k;
  }
  return -1;
}

}  // namespace formats
