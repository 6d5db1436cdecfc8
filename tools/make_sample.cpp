// Writes a recording of the simulated board's signal model as the two text files that
// `replay` plays: one pressure sample (A/D counts) a line, and the ECG of the trigger
// channel likewise, at 128 samples a second. The samples are the model's own
// conversions, noise included: what the simulated board gives at the same times.
//
//   make_sample DIR [SECONDS] [TONO_SIM settings]
//
// The bundled sample recording in data/sample was made with scripts/make-sample.
#include <cmath>
#include <cstdio>
#include <string>

#include "board/sim_board.h"
#include "board/sim_signal.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: make_sample DIR [SECONDS] [key=value,...]\n");
    return 64;
  }
  const std::string dir = argv[1];
  const double seconds = argc > 2 ? std::stod(argv[2]) : 12.0;
  board::SimSettings settings;
  if (argc > 3) {
    const support::Result<board::SimSettings> parsed = board::ParseSimSettings(argv[3]);
    if (!parsed) {
      std::fprintf(stderr, "make_sample: %s\n", parsed.Why().c_str());
      return 64;
    }
    settings = parsed.Value();
  }
  board::SimSignalReset(settings);

  const std::string pressureName = dir + "/pressure.txt", triggerName = dir + "/trigger.txt";
  std::FILE* pressure = std::fopen(pressureName.c_str(), "w");
  std::FILE* trigger = std::fopen(triggerName.c_str(), "w");
  if (pressure == nullptr || trigger == nullptr) {
    std::perror("make_sample");
    return 1;
  }
  const long samples = std::lround(seconds * 128.0);
  for (long i = 0; i < samples; ++i) {
    const double t = i / 128.0;
    // Both channels are converted within the same tick, pressure first, as the board
    // converts them.
    std::fprintf(pressure, "%u\n",
                 static_cast<unsigned>(board::SimConvert(settings.Channel, t)));
    std::fprintf(trigger, "%u\n",
                 static_cast<unsigned>(board::SimConvert(settings.Channel + 1, t)));
  }
  const bool ok = std::fclose(pressure) == 0 && std::fclose(trigger) == 0;
  if (!ok) {
    std::perror("make_sample");
    return 1;
  }
  std::printf("%ld samples (%.1f s) in %s and %s\n", samples, seconds, pressureName.c_str(),
              triggerName.c_str());
  return 0;
}
