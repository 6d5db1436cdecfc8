// The signal model of the simulated board: a radial pressure pulse and the ECG of the
// trigger channel, from the TONO_SIM settings; also what the bundled sample recording is
// made of (tools/make_sample.cpp), so that a recording made with it is what the
// simulated board converts at the same times.
//
//   SimSettings      the TONO_SIM settings (model, ch, hr, sbp, dbp, zero, gain, noise,
//                    seed, fault); the model reads ch, hr, sbp, dbp, zero, gain, noise
//                    and seed
//   SimSignalReset   a fresh model with these settings (its beats and its noise)
//   SimConvert       one conversion of a channel at time t: counts of the pressure on
//                    channel ch (the calibrator's steady pressure while it is set), of the
//                    ECG on ch + 1, mid-scale noise on the others; 12 bits
//   SimPressure, SimEcg   the model signals without noise (mmHg, counts about mid-scale)
#pragma once

#include <cstdint>
#include <string>

namespace board {

enum class SimFault { None, Absent, Hang, HangAfter };

struct SimSettings {
  std::string Model = "DT2801-A";
  int Channel = 0;        // the tonometer's channel; the ECG is on Channel + 1
  double HeartRate = 72;  // beats a minute
  double Systolic = 120;  // mmHg
  double Diastolic = 80;  // mmHg
  double Zero = 400;      // counts at 0 mmHg
  double Gain = 20;       // counts per mmHg
  double Noise = 1.5;     // counts, RMS
  uint32_t Seed = 1;
  SimFault Fault = SimFault::None;
  long HangAfter = 0;  // conversions before a HangAfter fault
};

void SimSignalReset(const SimSettings& settings);

// Each conversion takes the next draw of the model's noise: conversions must come in the
// order the board makes them.
uint16_t SimConvert(int channel, double t);

// The model signals, without noise: the radial pressure in mmHg and the ECG in counts
// about mid-scale, at time t in seconds. Beats follow one another from t = 0, so calls
// must come in increasing time (an earlier time gives the current beat's value).
double SimPressure(double t);
double SimEcg(double t);

}  // namespace board
