// The calibrator input of the simulated board: the pressure channel reads a steady 0 or
// 100 mmHg while it is set. Set by the key script (cal:0, cal:100, cal:off), read by the
// simulated board.
#pragma once

namespace platform {

enum class CalibratorInput { Off, Zero, Hundred };

void SetCalibratorInput(CalibratorInput input);
CalibratorInput GetCalibratorInput();

}  // namespace platform
