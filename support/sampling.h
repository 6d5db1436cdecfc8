// The sampling of every recording: 128 samples a second, so one sample is 7.8125 ms.
#pragma once

namespace support {

inline constexpr long double kMsPerSample = 7.8125L;

}  // namespace support
