// The host seam: the pump and what the real clock's sleep watches for the host.
//
// The sleep is the machine's one ppoll (scheduler.cpp): it watches for the host the
// terminal and the window's display connection while they are key sources (nothing
// else: every descriptor watched costs each tick's sleep), to the machine's own limit
// (the next event) or the host's next deadline, whichever comes first, or until a signal
// (the machine's wake-up among them). The display is asked for its events (a round of
// system calls) only when its socket has spoken, when the X library already holds events
// it read while sending, or every quarter second besides; a window whose display cannot
// be waited on is asked every few milliseconds.
//
// Frames: the screen is presented when it changed and a frame's time has gone by since
// the last present, at a pump: the display's own frame, or as many of them as keep the
// presents at 60 a second or fewer (1/60 s where the display does not say its rate). A
// sleep that the machine's next event ends within half a frame of the frame's time is
// left to it; otherwise the sleep ends for the frame. A live run thus presents at its
// ticks, never wakes for a frame alone.
#include "platform/host.h"

#include <cstdio>
#include <vector>

#include "chips/interrupts.h"
#include "graphics/graphics.h"
#include "platform/private/window.h"
#include "platform/terminal.h"
#include "runtime/runtime.h"

namespace platform {

namespace {

// A display that the waits do not watch (the fast clock, or no socket) is asked this
// often; one they watch, this often besides its socket's word.
constexpr int64_t kAskUnwatchedNs = 20000000;
constexpr int64_t kAskWatchedNs = 250000000;

int64_t LastPresentNs = 0;
int64_t LastAskedNs = 0;
bool DisplaySpoke = false;  // the last sleep saw the display's socket readable
// A frame was sent since the display was last asked: sending may read what the display
// has sent meanwhile into the X library's queue, where the socket no longer shows it.
bool DisplayTalked = false;
bool TerminalSpoke = false;  // ... the terminal

// The display's socket and the terminal were in the last sleep: their words are taken
// when it saw them readable (the display also when it is due a look anyway).
int WatchedDisplay = -1;
uint64_t WatchedWindow = 0;  // WindowOpens() of the display watched
bool WatchedTerminal = false;

bool DisplayWatched() {
  return WatchedDisplay >= 0 && WatchedDisplay == WindowDisplayFd() &&
         WatchedWindow == WindowOpens() && chips::CurrentClockMode() == chips::ClockMode::Real;
}

bool TerminalWatched() {
  return WatchedTerminal && TerminalKeyFd() >= 0 &&
         chips::CurrentClockMode() == chips::ClockMode::Real;
}

// The terminal's keys into the buffer: at its first use (which starts raw mode), when
// the sleep saw it readable, when a lone Esc has had its pause, or at every pass where
// no sleep watches it.
int PumpTerminal(int64_t now) {
  if (!TerminalUsable()) return 0;
  const int64_t esc = TerminalEscDueNs();
  if (TerminalKeyFd() >= 0 && TerminalWatched() && !TerminalSpoke && (esc < 0 || now < esc)) {
    return 0;
  }
  TerminalSpoke = false;
  std::vector<chips::KeyStroke> strokes;
  ReadTerminalKeys(strokes);
  for (const chips::KeyStroke& s : strokes)
    chips::PushKey(s);  // a full buffer drops it, as the BIOS does
  return static_cast<int>(strokes.size());
}

}  // namespace

bool PumpHost() {
  runtime::PollSignals();
  int pushed = 0;
  const int64_t now = chips::MonotonicNs();
  if (WindowOpen()) {
    const bool present = graphics::WindowShown() && graphics::ScreenChanged() &&
                         now - LastPresentNs >= WindowFrameNs();
    // Where the sleeps watch the display's socket, it is asked when it has spoken, and
    // SDL's own queue is looked at then: nothing else fills it. Elsewhere a present talks
    // to the display anyway, and what it has sent is fetched then too.
    const bool watched = DisplayWatched();
    const bool ask = watched ? DisplaySpoke || (DisplayTalked && WindowEventsQueued()) ||
                                   now - LastAskedNs >= kAskWatchedNs
                             : present || now - LastAskedNs >= kAskUnwatchedNs;
    if (ask) {
      LastAskedNs = now;
      DisplaySpoke = DisplayTalked = false;
    }
    if (ask || !watched) {
      const WindowPump pump = PumpWindowEvents(ask);
      pushed += pump.Strokes;
      if (pump.Closed) runtime::Halt(0);  // the close button: the program ends, nothing saved
    }
    if (present) {
      graphics::PresentScreen();
      LastPresentNs = chips::MonotonicNs();  // the frame's turn is used, shown or not
      DisplayTalked = true;
    }
  }
  if (graphics::WindowShown()) {
    RestoreTerminal();  // the window has the keys now
  } else {
    pushed += PumpTerminal(now);
  }
  return pushed > 0;
}

namespace {

// The sleep's descriptors: where the watch puts the terminal and the display.
constexpr int kTerminalAt = 0;
constexpr int kDisplayAt = 1;

// What the machine's sleep, which is to end at `untilNs`, watches for the host.
chips::WaitWatch Watch(int64_t untilNs) {
  const int64_t now = chips::MonotonicNs();
  int64_t until = untilNs;
  const auto soonest = [&until](int64_t at) {
    if (at < until) until = at;
  };
  if (graphics::WindowShown() && graphics::ScreenChanged()) {
    // A frame's time, unless the machine's next event comes within half a frame of it.
    const int64_t frame = LastPresentNs + WindowFrameNs();
    if (frame + WindowFrameNs() / 2 < until) soonest(frame);
  }
  if (DisplayTalked) {
    if (graphics::WindowShown() && WindowEventsQueued()) {
      soonest(now);  // read while a frame was sent: the pump after the sleep takes them
    } else {
      DisplayTalked = false;
    }
  }
  const int display = graphics::WindowShown() ? WindowDisplayFd() : -1;
  if (WindowOpen()) {
    // A display whose socket the sleep watches is asked at the pump after a wake that
    // comes anyway (the next event is never further than a period): a sleep of its own
    // for it only when the machine's would overrun the look by a whole interval.
    const int64_t ask = display >= 0 ? kAskWatchedNs : kAskUnwatchedNs;
    const int64_t at = LastAskedNs + ask;
    if (display < 0 || at + ask < until) soonest(at);
  }
  const int terminal = graphics::WindowShown() ? -1 : TerminalKeyFd();
  if (const int64_t esc = TerminalEscDueNs(); esc >= 0 && terminal >= 0) soonest(esc);
  WatchedDisplay = display;
  WatchedWindow = WindowOpens();
  WatchedTerminal = terminal >= 0;
  chips::WaitWatch watch;
  watch.Fds[kTerminalAt] = terminal;
  watch.Fds[kDisplayAt] = display;
  if (until < untilNs) watch.UntilNs = until;
  return watch;
}

// What ended the sleep, for the host: its deadline (whether or not the machine's came
// with it), a signal (the pump halts on one that ends the program), the terminal's
// bytes, the display's events.
bool Woke(const chips::WaitWoke& woke) {
  bool host = woke.Signal || woke.Deadline;
  if (woke.Ready[kTerminalAt]) host = TerminalSpoke = true;
  if (woke.Ready[kDisplayAt]) host = DisplaySpoke = true;
  return host;
}

}  // namespace

void StartHost() {
  static const chips::WaitHost host{PumpHost, Watch, Woke};
  chips::SetWaitHost(host);
}

void StartKeySources() {
  StartHost();
  if (!graphics::WindowShown()) StartTerminalKeys();
}

bool KeySourcesLeft() {
  return !keyscript::KeyScriptEnded() || graphics::WindowShown() || TerminalUsable();
}

void ResetHost() {
  // Registered again when the host next has something to serve.
  chips::SetWaitHost(chips::WaitHost{});
  chips::ResetKeyboard();
  keyscript::ResetKeyScript();
  ResetTerminal();
  WatchedDisplay = -1;
  WatchedTerminal = false;
  LastPresentNs = 0;
  LastAskedNs = 0;
  DisplaySpoke = false;
  DisplayTalked = false;
  TerminalSpoke = false;
}

}  // namespace platform
