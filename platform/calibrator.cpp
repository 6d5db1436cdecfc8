/*
 * Keeps the calibrator setting in one atomic, so setter and getter may run on different threads.
 */
#include "platform/calibrator.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<CalibratorInput> Input{CalibratorInput::Off};
}

void SetCalibratorInput(CalibratorInput input) { Input.store(input); }
CalibratorInput GetCalibratorInput() { return Input.load(); }

}  // namespace platform
