// The rounding of the system. Nothing else rounds.
//
//   Round     nearest integer, halves to the even neighbour (the FPU's default mode)
//   Trunc     drops the fraction
//   (the report's half-away-from-zero text rounding is FixedText, in support/text.h)
//
// Both saturate at the 32-bit range instead of overflowing; callers that keep a result
// in 16 bits write the wrap out themselves.
#pragma once

#include <cstdint>

int32_t Round(long double x);
int32_t Trunc(long double x);
