/*
 * Keeps the calibrator input and a set-by-hand flag in atomics; once SetCalibratorInput has run,
 * CalibrationPromptShown changes nothing until ResetCalibrator clears the flag.
 */
#include "chips/calibrator.h"

#include <atomic>

namespace chips {

namespace {
std::atomic<CalibratorInput> Input{CalibratorInput::Off};
std::atomic<bool> SetByHand{false};
}  // namespace

void SetCalibratorInput(CalibratorInput input) {
  // Raised before the input is stored, so a prompt that starts later cannot replace it.
  SetByHand.store(true);
  Input.store(input);
}

CalibratorInput GetCalibratorInput() {
  return Input.load();
}

void CalibrationPromptShown(CalibratorInput asked) {
  if (!SetByHand.load()) Input.store(asked);
}

void ResetCalibrator() {
  SetByHand.store(false);
  Input.store(CalibratorInput::Off);
}

}  // namespace chips
