// Round and Trunc, the two integer conversions of the system.
//
// Both work on the extended value and saturate at the 32-bit range: a result that would
// not fit comes out as the nearest end of the range, and a value that is not a number
// comes out as 0, so no caller ever sees the host's undefined conversion.
#include "support/rounding.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace support {

namespace {

constexpr long double kLowest = static_cast<long double>(std::numeric_limits<int32_t>::min());
constexpr long double kHighest = static_cast<long double>(std::numeric_limits<int32_t>::max());

int32_t Saturate(long double whole) {
  if (std::isnan(whole)) return 0;
  if (whole <= kLowest) return std::numeric_limits<int32_t>::min();
  if (whole >= kHighest) return std::numeric_limits<int32_t>::max();
  // `whole` is a whole number inside the range, so converting it in the current rounding
  // mode gives it exactly. A cast would truncate, which on the x87 unit means setting its
  // control word and back around the store, slower than all the rest of the rounding.
  return static_cast<int32_t>(std::lrintl(whole));
}

}  // namespace

// rintl rounds in the current mode, which the programs never change from the default: to
// nearest, halves to the even neighbour. (nearbyintl gives the same value but saves and
// restores the whole floating-point state on every call, which made it the greater part
// of the time to draw a page; the inexact flag rintl may raise is never looked at.)
int32_t Round(long double x) {
  return Saturate(std::rintl(x));
}

int32_t Trunc(long double x) {
  return Saturate(std::truncl(x));
}

}  // namespace support
