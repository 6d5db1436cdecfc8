#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "numerics/signal.h"

namespace {

using Samples = std::vector<float>;

// Every array below is a vector of exactly the size the case needs, so that in the
// sanitizer build a single element read or written past the end stops the test.

struct SearchCase {
  Samples p;
  int16_t n;
  int16_t max;
  int16_t min;
};

TEST(Search, FirstExtremeWithinTheLength) {
  const SearchCase cases[] = {
      {{3, 7, 7, 1}, 4, 2, 4}, {{5, 2, 9, 2}, 4, 3, 2},
      {{4, 4, 4}, 3, 1, 1},    {{1, 5, 9}, 2, 2, 1},    // the third element is not in use
      {{8, -1, 3}, 0, 1, 1},                            // empty: the first element
      {{8, -1, 3}, -5, 1, 1},  {{2, 6, 0}, 300, 2, 3},  // a length past the array stops at its end
  };
  for (const auto& c : cases) {
    Samples p = c.p;
    EXPECT_EQ(numerics::IndexOfMax(p, c.n), c.max) << "n=" << c.n;
    EXPECT_EQ(numerics::IndexOfMin(p, c.n), c.min) << "n=" << c.n;
    EXPECT_EQ(numerics::MaxValue(p, c.n), p[static_cast<size_t>(c.max - 1)]);
    EXPECT_EQ(numerics::MinValue(p, c.n), p[static_cast<size_t>(c.min - 1)]);
  }
}

TEST(Search, AnEmptyArrayIsNeverRead) {
  std::span<const float> none;
  EXPECT_EQ(numerics::IndexOfMax(none, 5), 1);
  EXPECT_EQ(numerics::IndexOfMin(none, 5), 1);
  EXPECT_EQ(numerics::MaxValue(none, 5), 0.0f);
  EXPECT_EQ(numerics::MinValue(none, 0), 0.0f);
}

struct DifferentiateCase {
  Samples in;
  int16_t n;
  float dt;
  Samples out;
};

TEST(Differentiate, ForwardDifferenceLeavesTheLastTwo) {
  const DifferentiateCase cases[] = {
      {{0, 1, 4, 9, 16}, 5, 1.0f, {0, 2, 4, 9, 16}},
      {{0, 1, 4, 9, 16}, 5, 0.5f, {0, 4, 8, 9, 16}},
      {{1, 2, 4, 8, 16}, 5, 1.0f, {0.5f, 1, 2, 8, 16}},
      {{1, 2, 4, 8, 16}, 4, 1.0f, {0.5f, 1, 4, 8, 16}},
      {{1, 2, 4, 8, 16}, 3, 1.0f, {0.5f, 2, 4, 8, 16}},
      {{1, 2, 4}, 2, 1.0f, {1, 2, 4}},
      {{1, 2, 4}, 0, 1.0f, {1, 2, 4}},
      {{1, 2, 4}, -3, 1.0f, {1, 2, 4}},
      {{1, 2, 4, 8, 16}, 1000, 1.0f, {0.5f, 1, 2, 8, 16}},  // held to the array
      // Extended intermediates: 5 + 4 * 2^24 + 15 is exact before the one rounding at the
      // store; rounded to Single after each step it would end at 33554444.
      {{-5, 16777216.0f, -5}, 3, 1.0f, {33554440.0f, 16777216.0f, -5}},
  };
  for (const auto& c : cases) {
    Samples p = c.in;
    numerics::Differentiate(p, c.n, c.dt);
    EXPECT_EQ(p, c.out) << "n=" << c.n << " dt=" << c.dt;
  }
}

// The moving average written out section by section, as a second reading of the method.
Samples SmoothBySections(Samples p, int n, int h) {
  Samples out(p.size());
  auto at = [&](int k) { return static_cast<long double>(p[static_cast<size_t>(k - 1)]); };
  auto window = [&](int i, int reach) {
    float sum = 0.0f;
    for (int j = -reach; j <= reach; ++j) sum = static_cast<float>(sum + at(i + j) * 1.0L);
    return static_cast<float>(sum / (2 * reach + 1));
  };
  out[0] = static_cast<float>((at(1) + at(2)) / 2.0L);
  for (int i = 2; i <= h; ++i) out[static_cast<size_t>(i - 1)] = window(i, i - 1);
  for (int i = h + 1; i <= n - h; ++i) out[static_cast<size_t>(i - 1)] = window(i, h);
  for (int i = n - h + 1; i <= n; ++i) out[static_cast<size_t>(i - 1)] = window(i, n - i);
  std::copy(out.begin(), out.begin() + n, p.begin());
  return p;
}

struct SmoothCase {
  Samples in;
  int16_t n;
  int16_t h;
  Samples out;
};

TEST(Smooth, WorkedCasesAndShrinkingEnds) {
  const SmoothCase cases[] = {
      {{1, 2, 3, 4, 5}, 5, 1, {1.5f, 2, 3, 4, 5}},
      {{0, 0, 9, 0, 0}, 5, 2, {0, 3, 1.8f, 3, 0}},
      {{4, 8, 6, 2, 1, 9, 3}, 7, 3, {6, 6, 4.2f, 33.0f / 7, 4.2f, 13.0f / 3, 3}},
      // The running sum is a Single: 2^24 + 1 is lost, so the middle mean is
      // Single(2^24 / 3); summed in extended precision it would be 5592406 exactly.
      {{0, 16777216.0f, 1, 1, 0}, 5, 1, {8388608.0f, 5592405.5f, 5592405.5f, 0.6666667f, 0}},
  };
  for (const auto& c : cases) {
    Samples p = c.in;
    numerics::Smooth(p, c.n, c.h);
    ASSERT_EQ(p.size(), c.out.size());
    for (size_t i = 0; i < p.size(); ++i) EXPECT_FLOAT_EQ(p[i], c.out[i]) << "element " << i + 1;
    EXPECT_EQ(p, SmoothBySections(c.in, c.n, c.h)) << "exact Single results";
  }
}

TEST(Smooth, MatchesTheSectionsForEveryHalfWidthInRange) {
  std::mt19937 rng(2026);
  std::uniform_real_distribution<float> value(-500.0f, 3000.0f);
  for (int h : {1, 2, 3, 7, 50, 100}) {
    for (int n : {2 * h + 1, 2 * h + 2, 1024, 4096}) {
      Samples in(static_cast<size_t>(n));
      for (auto& v : in) v = value(rng);
      Samples p = in;
      numerics::Smooth(p, static_cast<int16_t>(n), static_cast<int16_t>(h));
      ASSERT_EQ(p, SmoothBySections(in, n, h)) << "h=" << h << " n=" << n;
    }
  }
}

TEST(Smooth, OutsideTheLimitsStaysInTheArray) {
  const Samples spike = {0, 0, 9, 0, 0};
  struct Case {
    int16_t n;
    int16_t h;
    Samples out;
  };
  const Case cases[] = {
      {5, 0, spike},  // a window of one sample: nothing changes
      {5, -4, spike},
      {5, 3, {0, 3, 1.8f, 3, 0}},  // wider than the array: limited by both ends
      {5, 30000, {0, 3, 1.8f, 3, 0}},
      {200, 2, {0, 3, 1.8f, 3, 0}},  // a length past the array stops at its end
      {1, 2, spike},
      {2, 1, {0, 0, 9, 0, 0}},
      {0, 1, spike},
  };
  for (const auto& c : cases) {
    Samples p = spike;
    numerics::Smooth(p, c.n, c.h);
    for (size_t i = 0; i < p.size(); ++i)
      EXPECT_FLOAT_EQ(p[i], c.out[i]) << "n=" << c.n << " h=" << c.h << " element " << i + 1;
  }
}

TEST(Smooth, BeyondTheScratchBlockTheRestIsLeftAlone) {
  Samples p(5000);
  std::iota(p.begin(), p.end(), 1.0f);
  numerics::Smooth(p, 5000, 1);
  EXPECT_FLOAT_EQ(p[0], 1.5f);
  EXPECT_FLOAT_EQ(p[1], 2.0f);
  EXPECT_FLOAT_EQ(p[4095], 4096.0f);
  for (size_t i = 4096; i < p.size(); ++i) ASSERT_EQ(p[i], static_cast<float>(i + 1)) << i;
}

TEST(OffsetScaleClamp, ElementwiseWithinTheLength) {
  Samples p = {1, 2, 3};
  numerics::AddOffset(p, 2, 0.5f);
  EXPECT_EQ(p, (Samples{1.5f, 2.5f, 3}));
  numerics::AddOffset(p, 99, -1.0f);
  EXPECT_EQ(p, (Samples{0.5f, 1.5f, 2}));

  p = {1, -2, 3};
  numerics::ScaleBy(p, 3, 2.5f);
  EXPECT_EQ(p, (Samples{2.5f, -5, 7.5f}));
  numerics::ScaleBy(p, 1, -2.0f);
  EXPECT_EQ(p, (Samples{-5, -5, 7.5f}));
  numerics::ScaleBy(p, 3, 0.0f);
  for (float v : p) EXPECT_EQ(v, 0.0f);
  numerics::ScaleBy(p, -1, 3.0f);
  for (float v : p) EXPECT_EQ(v, 0.0f);

  p = {-5, 50, 120};
  numerics::Clamp(p, 3, 0, 100);
  EXPECT_EQ(p, (Samples{0, 50, 100}));
  p = {-5, 50, 120};
  numerics::Clamp(p, 1, 0, 100);
  EXPECT_EQ(p, (Samples{0, 50, 120}));
  p = {-5, 50, 120};
  numerics::Clamp(p, 12000, 0, 100);
  EXPECT_EQ(p, (Samples{0, 50, 100}));
}

TEST(OffsetScaleClamp, ScaleByOneTouchesNothing) {
  // A multiplication by one would quieten a signalling NaN; the shortcut leaves its bits.
  Samples p = {std::numeric_limits<float>::signaling_NaN(), 1.0f, -0.0f};
  uint32_t before[3];
  std::memcpy(before, p.data(), sizeof before);
  ASSERT_EQ(before[0] & 0x00400000u, 0u) << "the NaN must still be a signalling one";
  numerics::ScaleBy(p, 3, 1.0f);
  uint32_t after[3];
  std::memcpy(after, p.data(), sizeof after);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(after[2], before[2]);
}

struct StretchCase {
  Samples in;  // the array with room for the result
  int16_t n;
  float a;
  Samples out;
};

TEST(Stretch, WorkedCases) {
  const StretchCase cases[] = {
      // By 2: the last of the six points falls off towards zero.
      {{2, 4, 8, 0, 0, 0}, 3, 2.0f, {2, 3, 4, 6, 8, 4}},
      // By one half: positions 1, 1.5, 2, 2.5 round to 1, 2, 2, 2; the tail is kept.
      {{1, 2, 3, 4}, 4, 0.5f, {1, 4, 3, 4}},
      // By 1.5 with four points the last placed position is the sixth: nothing falls off.
      {{10, 20, 30, 40, 0, 0}, 4, 1.5f, {10, 20, 26.666666f, 30, 36.666668f, 40}},
      {{5, 6, 7}, 3, 1.0f, {5, 6, 7}},
      {{5, 6, 7}, 0, 2.0f, {5, 6, 7}},
      {{5, 6, 7}, 2, 0.0f, {5, 6, 7}},  // no output points
      {{5, 6, 7, 9}, 4, 0.25f, {6, 6, 7, 9}},
  };
  for (const auto& c : cases) {
    Samples p = c.in;
    numerics::Stretch(p, c.n, c.a);
    EXPECT_EQ(p, c.out) << "n=" << c.n << " a=" << c.a;
  }
}

TEST(Stretch, PositionsComeFromASingleCounter) {
  // Stepping by 0.3 in Single, the sixth position is 2.4999998 and rounds to 2; counted
  // exactly it would be 2.5000001 and the sixth input would land on position 3.
  Samples shrunk = {1, 2, 3, 4, 5, 6};
  numerics::Stretch(shrunk, 6, 0.3f);
  EXPECT_EQ(shrunk, (Samples{2, 6, 3, 4, 5, 6}));

  // Stepping by 1.3 the positions are 1, 2.3, 3.6, 4.9, 6.2 and 7.5 in Single (7.4999998
  // before the sum is stored), so the last input lands on the eighth point. The line from
  // the fifth input runs to it: the seventh point lies between them and is no hole.
  Samples stretched = {0, 13, 26, 39, 52, 65, 0, 0};
  numerics::Stretch(stretched, 6, 1.3f);
  const Samples expected = {0, 13, 23, 26, 39, 52, 62, 65};
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_FLOAT_EQ(stretched[i], expected[i]) << "point " << i + 1;

  // Stepping by 1.9 the sixth position is 10.5 in Single (10.5000004 before it is stored):
  // the sixth input sits on point 10 and the line from point 9 must not run over it.
  Samples seven(13, 0.0f);
  for (int i = 0; i < 7; ++i) seven[static_cast<size_t>(i)] = 19.0f * (i + 1);
  numerics::Stretch(seven, 7, 1.9f);
  const Samples thirteen = {19, 29, 38, 48, 57, 67, 76, 86, 95, 114, 124, 133, 63};
  for (size_t i = 0; i < thirteen.size(); ++i)
    EXPECT_FLOAT_EQ(seven[i], thirteen[i]) << "point " << i + 1;
}

TEST(Stretch, FillsTheWholeScratchBlock) {
  // 2048 points by 2 give 4096: the fall-off segment runs to the element after the block,
  // which counts as never written (zero), exactly as for shorter arrays.
  Samples p(4096, -1.0f);
  for (int i = 0; i < 2048; ++i) p[static_cast<size_t>(i)] = static_cast<float>(10 * (i + 1));
  numerics::Stretch(p, 2048, 2.0f);
  // Input i lands on 2i - 1 and the points between are the means: one straight line.
  for (int k = 1; k <= 4095; ++k) ASSERT_EQ(p[static_cast<size_t>(k - 1)], 5.0f * (k + 1)) << k;
  EXPECT_EQ(p[4095], 10.0f * 2048 / 2);
}

TEST(Stretch, OutsideTheLimitsStaysInTheArray) {
  {
    // The result does not fit the array: only what fits is copied.
    Samples p = {2, 4, 8};
    numerics::Stretch(p, 3, 2.0f);
    EXPECT_EQ(p, (Samples{2, 3, 4}));
  }
  {
    // A length past the array reads only the array.
    Samples p = {2, 4, 8};
    numerics::Stretch(p, 500, 0.5f);
    EXPECT_EQ(p[0], 2.0f);
  }
  {
    // Far more points than the scratch block holds: the block's worth is copied, the rest
    // of the array is left as it was.
    Samples p(32767);
    std::iota(p.begin(), p.end(), 1.0f);
    numerics::Stretch(p, 32767, 0.2f);
    EXPECT_EQ(p[0], 3.0f);  // positions 1, 1.2, 1.4 round to 1
    EXPECT_EQ(p[1], 8.0f);  // 1.6 .. 2.4: inputs 4 to 8
    for (size_t i = 4096; i < p.size(); ++i) ASSERT_EQ(p[i], static_cast<float>(i + 1)) << i;
  }
  for (float a : {-1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    Samples p = {2, 4, 8};
    numerics::Stretch(p, 3, a);
    EXPECT_EQ(p, (Samples{2, 4, 8})) << a;
  }
  for (float a : {1e30f, std::numeric_limits<float>::infinity()}) {
    Samples p = {2, 4, 8, 16};
    numerics::Stretch(p, 2, a);
    EXPECT_EQ(p[0], 2.0f) << a;  // the first input always stays at the first position
    for (float v : p) EXPECT_FALSE(std::isnan(v)) << a;
  }
  {
    // Stretching into an array of exactly the block's size by more than it holds.
    Samples p(4096);
    std::iota(p.begin(), p.end(), 1.0f);
    numerics::Stretch(p, 4096, 3.0f);
    EXPECT_EQ(p[0], 1.0f);
    EXPECT_FLOAT_EQ(p[1], 1.0f + 1.0f / 3);
    EXPECT_EQ(p[3], 2.0f);
  }
}

struct RotateCase {
  std::vector<int16_t> in;
  int16_t n;
  int16_t k;
  std::vector<int16_t> out;
};

TEST(RotateLeft, RingIntoTimeOrder) {
  const RotateCase cases[] = {
      {{1, 2, 3, 4, 5}, 5, 2, {3, 4, 5, 1, 2}},
      {{1, 2, 3, 4, 5}, 5, 0, {1, 2, 3, 4, 5}},
      {{1, 2, 3, 4, 5}, 5, 1, {2, 3, 4, 5, 1}},
      {{1, 2, 3, 4, 5}, 5, 5, {1, 2, 3, 4, 5}},
      {{1, 2, 3, 4, 5}, 3, 1, {2, 3, 1, 4, 5}},
      // Outside the limits: nothing moves, or only the elements that exist.
      {{1, 2, 3, 4, 5}, 5, -1, {1, 2, 3, 4, 5}},
      {{1, 2, 3, 4, 5}, 5, 6, {1, 2, 3, 4, 5}},
      {{1, 2, 3, 4, 5}, 0, 0, {1, 2, 3, 4, 5}},
      {{1, 2, 3, 4, 5}, -2, -1, {1, 2, 3, 4, 5}},
      {{1, 2, 3, 4, 5}, 9, 2, {3, 4, 5, 1, 2}},
      {{1, 2, 3, 4, 5}, 9, 7, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    std::vector<int16_t> p = c.in;
    numerics::RotateLeft(p, c.n, c.k);
    EXPECT_EQ(p, c.out) << "n=" << c.n << " k=" << c.k;
  }
}

TEST(RotateLeft, LongArraysMatchARotation) {
  struct Case {
    int n;
    int k;
  };
  for (const Case& c : {Case{1280, 417}, Case{1280, 1279}, Case{4096, 0}, Case{4097, 1},
                        Case{5000, 100}, Case{32767, 32000}}) {
    std::vector<int16_t> p(static_cast<size_t>(c.n));
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<int16_t>(i * 7 - 3000);
    std::vector<int16_t> expected = p;
    std::rotate(expected.begin(), expected.begin() + c.k, expected.end());
    numerics::RotateLeft(p, static_cast<int16_t>(c.n), static_cast<int16_t>(c.k));
    ASSERT_EQ(p, expected) << "n=" << c.n << " k=" << c.k;
  }
}

}  // namespace
