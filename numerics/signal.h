// In-place routines on sampled waveforms.
//
// Arrays are 1-based in the system's terms: element k of p is p[k - 1]. The span is the
// caller's whole array (its capacity); n is the length in use. No routine reads or writes
// outside the span or its own 4096-element scratch block, whatever n, h or k it is given.
//
//   IndexOfMax, IndexOfMin, MaxValue, MinValue   search
//   Differentiate   three-point forward difference
//   Smooth          moving average of width 2h+1, shrinking at both ends
//   AddOffset, ScaleBy, Clamp
//   Stretch         resampling for display to Round(n * a) points
//   RotateLeft      ring buffer into time order (16-bit samples)
//
// Arithmetic is extended (long double); every value stored back is rounded to Single at
// the moment it is stored.
//
// Outside the callers' limits the loops are held to what exists: a length past the span
// stops at its end; Smooth takes h below 1 as no smoothing and above 100 as 100, and
// smooths at most the first 4096 elements; Stretch places and copies only positions
// 1..4096 and the span's room, a position past the block reading as never written (0);
// RotateLeft leaves the array alone for k outside 0..n and rotates in place when n - k
// exceeds the scratch block; MaxValue and MinValue of an empty span give 0.
#pragma once

#include <cstdint>
#include <span>

namespace numerics {

inline constexpr int kScratchElements = 4096;

int16_t IndexOfMax(std::span<const float> p, int16_t n);
int16_t IndexOfMin(std::span<const float> p, int16_t n);
float MaxValue(std::span<const float> p, int16_t n);
float MinValue(std::span<const float> p, int16_t n);
void Differentiate(std::span<float> p, int16_t n, float dt);
void Smooth(std::span<float> p, int16_t n, int16_t h);
void AddOffset(std::span<float> p, int16_t n, float x);
void ScaleBy(std::span<float> p, int16_t n, float x);
void Clamp(std::span<float> p, int16_t n, float low, float high);
void Stretch(std::span<float> p, int16_t n, float a);
void RotateLeft(std::span<int16_t> p, int16_t n, int16_t k);

}  // namespace numerics
