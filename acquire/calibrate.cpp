// Calibration of the pressure channel.
#include "acquire/calibrate.h"

#include "acquire/board_driver.h"
#include "acquire/run.h"
#include "acquisition/clock.h"
#include "acquisition/keys.h"
#include "acquisition/live.h"
#include "chips/calibrator.h"
#include "graphics/graphics.h"
#include "records/records.h"
#include "screen/messages.h"

namespace acquire {

namespace {

constexpr int kCalibrationTicks = 128;

// The operator is asked to apply 0 mmHg (entry 2), then 100 mmHg (entry 3).
void Prompt(int16_t entry) {
  chips::CalibrationPromptShown(entry == 2 ? chips::CalibratorInput::Zero
                                           : chips::CalibratorInput::Hundred);
  graphics::MoveTo(entry, 1);
  screen::ShowMessage();
  acquisition::DropPendingKeys();
  graphics::MoveTo(acquisition::TraceX, acquisition::TraceY);
}

// The sum of 128 readings of the pressure channel, one a tick, taken as unsigned.
float Reading() {
  float sum = 0.0f;
  for (int i = 0; i < kCalibrationTicks; ++i) {
    acquisition::AwaitTick();
    sum = static_cast<float>(sum + static_cast<long double>(ReadChannel(ChNumber)));
  }
  return sum;
}

}  // namespace

void Calibrate() {
  Prompt(2);
  const float zero = static_cast<float>(Reading() / 128.0L);
  Prompt(3);
  const float high = Reading();
  chips::CalibrationPromptShown(chips::CalibratorInput::Off);
  const float gain = static_cast<float>((high / 128.0L - zero) / 100.0L);
  if (gain == 0.0f) {
    // Equal readings give no scale: the previous calibration stays.
    graphics::MoveTo(4, 1);
    screen::ShowMessage();
    return;
  }
  records::Visit.CalibrationZero = zero;
  records::Visit.CalibrationGain = gain;
}

}  // namespace acquire
