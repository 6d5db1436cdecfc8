// The rounding of the system. Nothing else rounds.
//
//   Round     nearest integer, halves to the even neighbour (the FPU's default mode)
//   Trunc     drops the fraction
//   Round16   Round kept in 16 bits (the screen's and the page's coordinates), wrapping
//   (the report's half-away-from-zero text rounding is FixedText, in support/text.h)
//
// Round and Trunc saturate at the 32-bit range instead of overflowing; callers that keep
// a result in 16 bits write the wrap out themselves, as Round16 does.
#pragma once

#include <cstdint>

namespace support {

int32_t Round(long double x);
int32_t Trunc(long double x);
inline int16_t Round16(long double x) {
  return static_cast<int16_t>(Round(x));
}

}  // namespace support
