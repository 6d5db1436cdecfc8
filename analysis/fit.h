// Local polynomial fits over a sampled pulse: smoothed values and derivatives.
//
//   LocalFit    value or derivative 1..3 at every point, from a least-squares polynomial
//               over the 2h+1 points around it (the window slides inward at the ends)
//   CubicAt     the signal between samples, by cubic convolution (Catmull-Rom)
//
// Arrays here are plain 0-based vectors of doubles; position 0 is the first point.
// Derivatives are per sample; multiply by 128 for per second. A fit of whole A/D counts is
// exact up to one rounding (windows up to 33 points; wider ones are solved in floating
// point): equal fits are equal to the last bit and a fit that is 0 is 0.
#pragma once

#include <span>
#include <vector>

namespace analysis {

// Derivative `order` (0 = smoothed value) of a polynomial of `degree` fitted to the
// points within `half` of each point. A window longer than the signal is cut to it;
// `degree` is lowered when too few points remain.
std::vector<double> LocalFit(std::span<const double> x, int half, int degree, int order);

// x at the fractional position `t` (0-based), from the four samples around it; positions
// outside the signal take the nearest end sample.
double CubicAt(std::span<const double> x, double t);

}  // namespace analysis
