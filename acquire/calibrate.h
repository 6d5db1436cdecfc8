// The two-point calibration of the tonometer (Alt-S): 128 ticks at 0 mmHg, 128 ticks at
// 100 mmHg, each after its prompt; CalibrationZero and CalibrationGain of the Visit
// record in memory, or pop-up 4 and no change when the two readings are equal.
#pragma once

namespace acquire {

void Calibrate();

}  // namespace acquire
