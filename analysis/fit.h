// Local polynomial fits over a sampled pulse: smoothed values and derivatives.
//
//   LocalFit    value or derivative 1..3 at every point, from a least-squares polynomial
//               over the 2h+1 points around it (the window slides inward at the ends)
//   CubicAt     the signal between samples, by cubic convolution (Catmull-Rom)
//
// Arrays here are plain 0-based vectors of extended values; position 0 is the first
// point. Derivatives are per sample; multiply by 128 for per second.
#pragma once

#include <span>
#include <vector>

namespace analysis {

// Derivative `order` (0 = smoothed value) of a polynomial of `degree` fitted to the
// points within `half` of each point. A window longer than the signal is cut to it;
// `degree` is lowered when too few points remain.
std::vector<long double> LocalFit(std::span<const long double> x, int half, int degree, int order);

// x at the fractional position `t` (0-based), from the four samples around it; positions
// outside the signal take the nearest end sample.
long double CubicAt(std::span<const long double> x, long double t);

}  // namespace analysis
