// The grades of a recording written into a Visit by hand, as an earlier front end kept
// them, for the tests of what reads them (the analysis's decoder, the report's page).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "records/records.h"

// The grades of a recording in the Visit's first unused stretch, byte by byte as the
// front end keeps them: tag "QI", version 1, 24 bytes to the check byte, five Singles
// (pulse height, height, diastolic and shape variation, operator index), beats averaged
// and marked, the flags, the calibration, and a check byte that makes bytes 0..28 sum to
// 0. The bytes after it are left as they are.
inline void PutQuality(records::VisitRecord& v, float operatorIndex, uint8_t flags) {
  std::array<uint8_t, 41>& b = v.Unused0;
  b[0] = 'Q';
  b[1] = 'I';
  b[2] = 1;
  b[3] = 24;
  const float singles[5] = {850.0f, 3.5f, 2.25f, 1.5f, operatorIndex};
  for (int i = 0; i < 5; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &singles[i], 4);
    for (int k = 0; k < 4; ++k) b[4 + 4 * i + k] = static_cast<uint8_t>(bits >> (8 * k));
  }
  b[24] = 9;
  b[25] = 10;
  b[26] = flags;
  b[27] = 1;
  uint8_t sum = 0;
  for (int i = 0; i < 28; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  b[28] = static_cast<uint8_t>(-sum);
}
