// The calibrator input of the simulated board: the pressure channel reads a steady 0 or
// 100 mmHg while it is set. Set by the key script (cal:0, cal:100, cal:off), read by the
// simulated board.
//
//   SetCalibratorInput      sets it; from then on it no longer follows the prompts
//   CalibrationPromptShown  the calibration asks the operator for `asked` (Zero, then
//                           Hundred, Off when it has its readings): the calibrator follows,
//                           as an operator at the bench would, unless it has been set
//   ResetCalibrator         off, following the prompts again; for tests
#pragma once

namespace chips {

enum class CalibratorInput { Off, Zero, Hundred };

void SetCalibratorInput(CalibratorInput input);
CalibratorInput GetCalibratorInput();
void CalibrationPromptShown(CalibratorInput asked);
void ResetCalibrator();

}  // namespace chips
