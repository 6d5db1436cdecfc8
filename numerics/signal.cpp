// In-place routines on sampled waveforms.
//
// The arithmetic is done on extended values and every value is rounded to Single at the
// moment it is stored, in an array element or in a running total: the smoothed beats and
// the stretched chart curves depend on those roundings.
//
// The callers keep within the documented limits (half-width 1..100, at most 4096 elements
// in a scratch block, 0 <= k <= n). Outside them every loop is held to the elements that
// exist, so a wrong argument gives a wrong curve, never a write outside the array.
#include "numerics/signal.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "support/rounding.h"

namespace numerics {

namespace {

constexpr int kMaxHalfWidth = 100;

// The number of elements a loop over 1..n may touch: n, but never past the array.
int Usable(size_t capacity, int16_t n) {
  if (n <= 0) return 0;
  return static_cast<int>(std::min(capacity, static_cast<size_t>(n)));
}

// A scratch block of 4096 elements for one call, zeroed where it is made. It lives in the
// call's own frame (16 KiB at most) rather than on the heap, so that no routine here has a
// way to fail: the recording's end and the charts never stop for want of one.
template <typename T>
using Scratch = std::array<T, kScratchElements>;

}  // namespace

int16_t IndexOfMax(std::span<const float> p, int16_t n) {
  const int count = Usable(p.size(), n);
  int best = 1;
  for (int i = 1; i <= count; ++i) {
    if (p[i - 1] > p[best - 1]) best = i;
  }
  return static_cast<int16_t>(best);
}

int16_t IndexOfMin(std::span<const float> p, int16_t n) {
  const int count = Usable(p.size(), n);
  int best = 1;
  for (int i = 1; i <= count; ++i) {
    if (p[i - 1] < p[best - 1]) best = i;
  }
  return static_cast<int16_t>(best);
}

// With no array at all there is no first element to return; 0 stands for it.
float MaxValue(std::span<const float> p, int16_t n) {
  return p.empty() ? 0.0f : p[static_cast<size_t>(IndexOfMax(p, n) - 1)];
}

float MinValue(std::span<const float> p, int16_t n) {
  return p.empty() ? 0.0f : p[static_cast<size_t>(IndexOfMin(p, n) - 1)];
}

// Three-point forward difference. i runs upwards, so p[i+1] and p[i+2] still hold the
// input when p[i] is replaced; the last two elements keep their input values.
void Differentiate(std::span<float> p, int16_t n, float dt) {
  const int count = Usable(p.size(), n);
  for (int i = 1; i <= count - 2; ++i) {
    long double next2 = p[i + 1];
    long double next1 = p[i];
    long double here = p[i - 1];
    p[i - 1] = static_cast<float>((-next2 + 4.0L * next1 - 3.0L * here) / (2.0L * dt));
  }
}

// Moving average of width 2h + 1. The window shrinks symmetrically where it would run off
// either end: at i it reaches min(i - 1, n - i, h) samples to each side, which is exactly
// the h, i - 1 or n - i of the beginning, middle and end sections. The first sample
// alone is the mean of samples 1 and 2; the last stays as it is.
void Smooth(std::span<float> p, int16_t n, int16_t h) {
  const int count = std::min(Usable(p.size(), n), kScratchElements);
  const int half = std::clamp(static_cast<int>(h), 0, kMaxHalfWidth);
  if (count <= 0 || half == 0) return;  // a window of one sample changes nothing

  Scratch<float> out{};
  out[0] = count >= 2 ? static_cast<float>((static_cast<long double>(p[0]) + p[1]) / 2.0L) : p[0];
  for (int i = 2; i <= count; ++i) {
    const int reach = std::min({i - 1, count - i, half});
    float sum = 0.0f;
    for (int j = -reach; j <= reach; ++j) {
      sum = static_cast<float>(sum + static_cast<long double>(p[i + j - 1]));
    }
    out[i - 1] = static_cast<float>(sum / static_cast<long double>(2 * reach + 1));
  }
  std::copy(out.begin(), out.begin() + count, p.begin());
}

void AddOffset(std::span<float> p, int16_t n, float x) {
  const int count = Usable(p.size(), n);
  for (int i = 1; i <= count; ++i) {
    p[i - 1] = static_cast<float>(static_cast<long double>(p[i - 1]) + x);
  }
}

void ScaleBy(std::span<float> p, int16_t n, float x) {
  if (x == 1.0f) return;
  const int count = Usable(p.size(), n);
  for (int i = 1; i <= count; ++i) {
    p[i - 1] = static_cast<float>(static_cast<long double>(p[i - 1]) * x);
  }
}

void Clamp(std::span<float> p, int16_t n, float low, float high) {
  const int count = Usable(p.size(), n);
  for (int i = 1; i <= count; ++i) {
    if (p[i - 1] < low) {
      p[i - 1] = low;
    } else if (p[i - 1] > high) {
      p[i - 1] = high;
    }
  }
}

// Resampling by a for display. The inputs are placed at the rounded positions of a Single
// counter stepping by a; when stretching, the gaps are filled by straight lines, the last
// one running towards the never-written (zero) element after the last placed input.
//
// Each line runs from one placed input to the next, both taken from the same Single
// counter. The end of a line must not be rounded from the unrounded sum pos + a: where
// that sum and its Single differ across a half (pos 6.2 + a 1.3 is 7.4999998, stored as
// 7.5), the line would stop one point short of the next input and leave a zero hole in
// the curve, or run one point past it and overwrite that input.
void Stretch(std::span<float> p, int16_t n, float a) {
  if (a == 1.0f) return;
  const int count = Usable(p.size(), n);
  Scratch<float> b{};  // b[k] is b.at(k - 1), k = 1..4096
  auto inBlock = [](int32_t k) { return k >= 1 && k <= kScratchElements; };
  // A position past the block was never written: it holds 0, like the one after the end.
  auto read = [&](int32_t k) { return inBlock(k) ? b[static_cast<size_t>(k - 1)] : 0.0f; };

  const int32_t length = support::Round(static_cast<long double>(count) * a);

  float pos = 1.0f;
  int32_t last = 0;  // the position of the last placed input
  for (int i = 1; i <= count; ++i) {
    last = support::Round(pos);
    if (inBlock(last)) b[static_cast<size_t>(last - 1)] = p[i - 1];
    pos = static_cast<float>(static_cast<long double>(pos) + a);
  }

  if (a > 1.0f) {
    pos = 1.0f;
    int32_t i = 0;
    do {
      i = support::Round(pos);
      const float next = static_cast<float>(static_cast<long double>(pos) + a);
      const int32_t e = support::Round(next);
      const float step = static_cast<float>((static_cast<long double>(read(e)) - read(i)) / a);
      float v = read(i);
      do {
        if (inBlock(i)) b[static_cast<size_t>(i - 1)] = v;
        ++i;
        v = static_cast<float>(static_cast<long double>(v) + step);
      } while (i < e && i <= kScratchElements);
      pos = next;
    } while (i <= last && i <= kScratchElements);
  }

  const int copied = static_cast<int>(std::clamp<int32_t>(
      length, 0, static_cast<int32_t>(std::min<size_t>(p.size(), kScratchElements))));
  std::copy(b.begin(), b.begin() + copied, p.begin());
}

// The ring buffer into time order: old p[k+1..n] followed by old p[1..k].
void RotateLeft(std::span<int16_t> p, int16_t n, int16_t k) {
  const int count = Usable(p.size(), n);
  if (k < 0 || k > count) return;
  const int tail = count - k;  // elements k+1..n
  if (tail > kScratchElements) {
    // More than the scratch block holds: the same rotation, done in place.
    std::rotate(p.begin(), p.begin() + k, p.begin() + count);
    return;
  }
  Scratch<int16_t> scratch{};
  std::copy(p.begin() + k, p.begin() + count, scratch.begin());
  std::copy_backward(p.begin(), p.begin() + k, p.begin() + count);
  std::copy(scratch.begin(), scratch.begin() + tail, p.begin());
}

}  // namespace numerics
