// The host seam. The window is asked for its events at most every few milliseconds: a
// live run looks at the keyboard several times a tick, and each question to the display
// is a round of system calls. A pass that presents the screen asks it as well, so that a
// live run, whose screen changes every tick, talks to the display once a frame and no
// more. Events already in the window system's queue (pushed there by a test, or read with
// an earlier question) are taken at every look.
#include "platform/host.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/calibrator.h"
#include "platform/devices.h"
#include "platform/graphics.h"
#include "platform/interrupts.h"
#include "runtime/runtime.h"
#include "runtime/settings.h"
#include "platform/terminal.h"

namespace platform {

namespace {

constexpr int64_t kFrameNs = 1000000000LL / 60;
constexpr int64_t kAskDisplayNs = 20000000;
// A wait with a window shown ends this often so that its events are looked at: as often
// as they are asked for, no more.
constexpr int64_t kWindowLookNs = kAskDisplayNs;
// Where the waits watch the display's socket, the display is asked when it has sent
// something, and this often besides, for what may have come by another way.
constexpr int64_t kAskQuietDisplayNs = 250000000;

int64_t LastPresentNs = 0;
int64_t LastAskedNs = 0;
// The waits watch the display's socket (last time one did), and it has spoken since the
// display was last asked.
int64_t LastWatchedNs = -kAskDisplayNs;
bool DisplaySpoke = false;
std::vector<KeyStroke> Strokes;

// The script.
bool ScriptLoaded = false;
std::vector<ScriptStep> Script;
size_t ScriptNext = 0;

void PushAll() {
  for (const KeyStroke& s : Strokes) PushKey(s);
  Strokes.clear();
}

void LoadScript() {
  if (ScriptLoaded) return;
  ScriptLoaded = true;
  const std::string text = runtime::SettingText("TONO_KEYS");
  Result<std::vector<ScriptStep>> steps = ParseKeyScript(text);
  if (!steps) runtime::RefuseSetting("TONO_KEYS", "a key script", text, steps.Why());
  Script = std::move(steps.Value());
}

// Steps of the script, while the buffer is empty, until one key is in or a wait holds.
void StepScript() {
  LoadScript();
  while (ScriptNext < Script.size() && KeyBufferEmpty()) {
    const ScriptStep& step = Script[ScriptNext];
    switch (step.Op) {
      case ScriptOp::Wait:
        if (SamplingTicks() < step.Ticks) return;
        ++ScriptNext;
        break;
      case ScriptOp::Key:
        ++ScriptNext;
        PushKey(step.Key);
        return;
      case ScriptOp::Shot: {
        ++ScriptNext;
        if (Result<> saved = SaveScreenshot(step.File); !saved) {
          std::fprintf(stderr, "shot:%s: %s\n", step.File.c_str(), saved.Why().c_str());
        }
        break;
      }
      case ScriptOp::Calibrator:
        ++ScriptNext;
        SetCalibratorInput(step.Calibrator == 0     ? CalibratorInput::Zero
                           : step.Calibrator == 100 ? CalibratorInput::Hundred
                                                    : CalibratorInput::Off);
        break;
      case ScriptOp::Close:
        ++ScriptNext;
        runtime::Halt(0);
    }
  }
}

bool ScriptExhausted() {
  return ScriptNext >= Script.size();
}

}  // namespace

void ServiceHost() {
  runtime::PollSignals();
  if (!WindowOpen()) return;
  const int64_t now = MonotonicNs();
  const bool present = WindowShown() && ScreenChanged() && now - LastPresentNs >= kFrameNs;
  // A live run's waits watch the display's socket: it is asked when it has sent something,
  // not on every frame and every few milliseconds (each question is a round of system
  // calls that mostly finds nothing).
  const bool watched = WindowDisplayFd() >= 0 && now - LastWatchedNs < kAskDisplayNs;
  const bool ask =
      watched ? DisplaySpoke || WindowEventsQueued() || now - LastAskedNs >= kAskQuietDisplayNs
              : present || now - LastAskedNs >= kAskDisplayNs;
  if (ask) {
    LastAskedNs = now;
    DisplaySpoke = false;
  }
  const bool closed = PumpWindowEvents(ask, Strokes);
  PushAll();
  if (closed) runtime::Halt(0);  // the close button: the program ends, nothing saved
  if (present && PresentScreen()) LastPresentNs = MonotonicNs();
}

void LookAtKeyboard() {
  ServiceHost();
  if (WindowShown()) {
    RestoreTerminal();  // the window has the keys now
  } else {
    ReadTerminalKeys(Strokes);
    PushAll();
  }
  if (KeyBufferEmpty()) StepScript();
}

void AwaitKey() {
  // A batch run whose script has ended, with no window and no terminal, would wait for a
  // key for ever: it ends here as the window's close button would. A key test only
  // answers "no key": a replay then plays its file to the end, and a live run goes on
  // until a signal ends it.
  if (ScriptExhausted() && !WindowShown() && !TerminalUsable()) {
    std::fprintf(stderr,
                 "no key source left (key script ended, no window, no terminal): "
                 "closing\n");
    runtime::Halt(0);
  }
  if (CurrentClockMode() == ClockMode::Fast && ScriptExhausted()) {
    // Only a person can answer now; virtual time need not race meanwhile.
    ::usleep(10000);
  }
  WaitForInterrupt();
}

bool IdleHost(int wakeFd, int64_t limitNs) {
  // A window drawn straight to the X server is waited on with the rest; another cannot
  // be, so it is looked at every few milliseconds.
  const int display = WindowShown() ? WindowDisplayFd() : -1;
  if (WindowShown() && display < 0 && limitNs > kWindowLookNs) limitNs = kWindowLookNs;
  if (display >= 0 && limitNs > kAskQuietDisplayNs) limitNs = kAskQuietDisplayNs;
  pollfd fds[3];
  nfds_t count = 0;
  if (wakeFd >= 0) fds[count++] = pollfd{wakeFd, POLLIN, 0};
  const int terminal = TerminalKeyFd();
  if (terminal >= 0) fds[count++] = pollfd{terminal, POLLIN, 0};
  const nfds_t displayAt = count;
  if (display >= 0) {
    fds[count++] = pollfd{display, POLLIN, 0};
    LastWatchedNs = MonotonicNs();
  }
  timespec limit{static_cast<time_t>(limitNs / 1000000000LL),
                 static_cast<long>(limitNs % 1000000000LL)};
  // The pass over the host comes with the caller's next look or wait, after the
  // interrupt this sleep was for: a frame presented then shows what its handler drew.
  const bool woke = ::ppoll(fds, count, &limit, nullptr) > 0;
  if (woke && display >= 0 && fds[displayAt].revents != 0) DisplaySpoke = true;
  return woke && wakeFd >= 0 && (fds[0].revents & POLLIN) != 0;
}

void SetKeyScript(const std::vector<ScriptStep>& steps) {
  ScriptLoaded = true;
  Script = steps;
  ScriptNext = 0;
}

size_t ScriptStepsLeft() {
  LoadScript();
  return Script.size() - ScriptNext;
}

void ResetHost() {
  ResetKeyboard();
  ScriptLoaded = false;
  Script.clear();
  ScriptNext = 0;
  Strokes.clear();
  ResetTerminal();
  LastPresentNs = 0;
  LastAskedNs = 0;
  LastWatchedNs = -kAskDisplayNs;
  DisplaySpoke = false;
}

}  // namespace platform
