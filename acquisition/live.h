// The live trace of acquire and replay: what each tick does with its two samples, the
// run's one recording in the making, the sweeping trace and the live screen.
//
//   LiveRecorder      the run's transfer filter and ring buffers (recorder/recorder.h)
//   TraceX, TraceY, Old/New rows     the sweep
//   TriggerScale, PreviousTrigger, SoundOn, PixelsPerMmHg, Site   what the trace draws by
//   SetSampleSource   where ProcessTick takes the pressure and trigger samples from
//   InitLiveTrace     start values, the site's filter
//   DrawLiveScreen    graphics on, frame, live chart, key line, site name
//   ProcessTick       one tick: samples, tone, LiveRecorder.Feed, trace step
//   DrawTraceStep
//   RaiseTriggerScale, LowerTriggerScale   "+" and "-"
//   TraceZero, TraceGain   the calibration the trace draws with
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "recorder/recorder.h"
#include "records/records.h"
#include "support/result.h"

namespace acquisition {

inline constexpr int16_t kFirstTraceX = 60;
inline constexpr int16_t kLastTraceX = 572;

inline constexpr const char* kKeyLine =
    "F1->Help F2->Diagnose Alt_S->Calibrate  Alt_D->Sound  +/- ->Trigger  Esc->Quit";

// The trace scale while the Visit record holds no usable calibration (a gain of 0 or a
// value that is no number): the whole 12-bit range 0..4095 spans the chart from 50 to
// 170 mmHg, so any board value stays visible.
inline constexpr long double kDefaultTraceGain = 4096.0L / 120.0L;
inline constexpr long double kDefaultTraceZero = -50.0L * kDefaultTraceGain;

// "+" stops doubling where a full-scale 12-bit step (4095 counts) would take the
// trigger row out of 16 bits; "-" stops halving after ten halvings of the start value.
inline constexpr float kStartTriggerScale = 0.03f;
inline constexpr long double kMaxTriggerScale = (32767.0L - 50.0L) / 4095.0L;
inline constexpr long double kMinTriggerScale = 0.03L / 1024.0L;

extern recorder::Recorder LiveRecorder;

extern int16_t TraceX;
extern int16_t TraceY;
extern std::array<int16_t, kLastTraceX + 1> OldPressureY;
extern std::array<int16_t, kLastTraceX + 1> NewPressureY;
extern std::array<int16_t, kLastTraceX + 1> OldTriggerY;
extern std::array<int16_t, kLastTraceX + 1> NewTriggerY;
extern float TriggerScale;
extern int16_t PreviousTrigger;
extern bool SoundOn;
extern int16_t PixelsPerMmHg;
extern uint8_t Site;

// The samples of the tick being processed.
extern int16_t CurrentPressure;
extern int16_t CurrentTrigger;

using SampleSource = void (*)(int16_t& pressure, int16_t& trigger);
void SetSampleSource(SampleSource source);

// Refused (kind refusal::NoFilter, the one line the program shows as its Why) when
// Waveform1's site has no filter set (only sites 1..8 have one). Called right after the
// records are loaded.
support::Result<> CheckSite();

void InitLiveTrace();
void DrawLiveScreen();
void ProcessTick();
void DrawTraceStep();
void RaiseTriggerScale();
void LowerTriggerScale();

long double TraceZero();
long double TraceGain();

}  // namespace acquisition
