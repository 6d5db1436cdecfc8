// The next-event scheduler of the stand-in PC: the time channel 0 of the timer counts
// in, and its next event (the end of the current period), which requests IRQ 0. Events
// fall at the last reload + n periods exactly, so the long-run rate is the timer's own;
// events that went by unserved merge into one request, as the controller's one request
// bit merges them. Two drivers make the time pass:
//
//   fast  virtual time in timer input counts: nothing happens while the program is busy;
//         whenever it waits, time jumps to the next event, which is delivered at once.
//         Runs are deterministic.
//   real  the host's monotonic clock. A program that waits sleeps until the next event,
//         one system call with the descriptors of the host registered with the waits
//         (SetWaitHost), and takes the interrupt itself. While it is busy, a timer
//         thread takes the events that fall due, asynchronously: it sleeps on a host
//         timer that the waits keep ahead of the program, set at most kWatchPeriods
//         periods on, again only when it would go off before the next event and a
//         quarter period (so once every kWatchPeriods - 1 ticks, not every tick); a
//         program that waits for its ticks never lets it go off.
//         Once it has gone off on a busy program, the thread takes each further event a
//         quarter period after it falls, until the program waits again. (A periodic host
//         timer cannot serve the waits instead: it is set again for its next period only
//         when it is read, a second system call a tick.)
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "chips/interrupts.h"
#include "chips/ports.h"
#include "chips/private/motherboard.h"
#include "runtime/runtime.h"
#include "runtime/settings.h"

namespace chips {

MachineMutex MachineLock;

namespace {

constexpr int64_t kNsPerSecond = 1000000000LL;

bool ModeChosen = false;
ClockMode Mode = ClockMode::Real;
std::atomic<bool> Started{false};

// The time, in timer input counts since the start.
int64_t VirtualNow = 0;    // fast
int64_t StartNs = 0;       // real: the monotonic time of time 0
int64_t ReloadAt = 0;      // the last load of channel 0
int64_t EventsRaised = 0;  // events since then; the next is number EventsRaised + 1
bool FirstReprogrammed = false;

std::atomic<uint32_t> SamplingCount{0};
std::atomic<int64_t> DeliveryDeadline{0};

// Real clock.
std::thread TimerThread;
bool StopThread = false;
bool MainWaiting = false;  // the program sleeps in WaitForInterrupt
int TimerFd = -1;          // the thread's host timer
int64_t TimerAtNs = 0;     // where it is set (0: not set)
// How far ahead of the next event the waits set the thread's timer, in periods.
constexpr int64_t kWatchPeriods = 16;
int StopFd = -1;
// The waiting program is woken (an interrupt it should see, a request it can take) by a
// signal of its own, blocked except while it sleeps (the sleep's mask unblocks it), so
// that one sent just before the sleep still ends it, and a sleep with no key source to
// watch watches no descriptor at all.
pthread_t MainFlow{};
int WakeSignal = 0;
sigset_t SleepMask;  // the program's mask with WakeSignal unblocked

// The host above the machine that the waits pump and watch for (none: they only sleep).
WaitHost Host;

int64_t CountsToNs(int64_t counts) {
  return counts / kTimerInputHz * kNsPerSecond +
         (counts % kTimerInputHz) * kNsPerSecond / kTimerInputHz;
}

// The first nanosecond at or after `counts`: a sleep to there never ends before the event.
int64_t CountsToNsUp(int64_t counts) {
  return counts / kTimerInputHz * kNsPerSecond +
         ((counts % kTimerInputHz) * kNsPerSecond + kTimerInputHz - 1) / kTimerInputHz;
}

int64_t NsToCounts(int64_t ns) {
  return ns / kNsPerSecond * kTimerInputHz + (ns % kNsPerSecond) * kTimerInputHz / kNsPerSecond;
}

int64_t NowCounts() {
  return Mode == ClockMode::Fast ? VirtualNow : NsToCounts(MonotonicNs() - StartNs);
}

int64_t NextEventAt() {
  return ReloadAt + (EventsRaised + 1) * Channel0Counts();
}

int64_t DeadlineNs(int64_t counts) {
  return StartNs + CountsToNs(counts);
}

// How long after an event the thread takes it when the program has not waited for it.
int64_t ThreadLateNs() {
  return CountsToNs(Channel0Counts()) / 4;
}

// Requests IRQ 0 when an event has fallen due by `now`.
void RaiseDueEvents(int64_t now) {
  if (now < NextEventAt()) return;
  const int64_t period = Channel0Counts();
  EventsRaised = (now - ReloadAt) / period;
  RequestIrq0();
  DeliveryDeadline.store(DeadlineNs(ReloadAt + EventsRaised * period));
}

// Takes the request into service and runs the handler with the lock released; the
// handler's end of interrupt takes the lock itself.
void Deliver(std::unique_lock<MachineMutex>& held) {
  TakeIrq0IntoService();
  const InterruptHandler handler = Vector(8);
  const bool sampling = FirstReprogrammed;
  held.unlock();
  if (handler != nullptr) {
    handler();
  } else {
    PortOut(0x20, 0x20);  // an empty vector: nothing to run, nothing in service
  }
  if (sampling) SamplingCount.fetch_add(1);
  held.lock();
}

void NoteWake(int) {}  // the sleep's end is all it is for

// Blocks WakeSignal on the program's flow, which calls this, and sets its handler.
void SetUpWakeSignal() {
  MainFlow = pthread_self();
  WakeSignal = SIGRTMIN + 4;
  struct sigaction sa {};
  sa.sa_handler = NoteWake;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(WakeSignal, &sa, nullptr);
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, WakeSignal);
  pthread_sigmask(SIG_BLOCK, &wake, &SleepMask);
  sigdelset(&SleepMask, WakeSignal);
}

void SignalWake() {
  if (WakeSignal != 0) pthread_kill(MainFlow, WakeSignal);
}

// The thread's timer at the absolute monotonic time `ns`; 0 disarms it.
void ArmTimer(int64_t ns) {
  TimerAtNs = ns;
  if (TimerFd < 0) return;
  itimerspec when{};
  if (ns > 0)
    when.it_value =
        timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
  ::timerfd_settime(TimerFd, TFD_TIMER_ABSTIME, &when, nullptr);
}

// The waits' watch: the thread's timer stays set beyond the next event and a quarter
// period; when it no longer is, it goes kWatchPeriods periods on.
void KeepWatch() {
  const int64_t next = DeadlineNs(NextEventAt());
  if (TimerAtNs >= next + ThreadLateNs()) return;
  ArmTimer(next + (kWatchPeriods - 1) * CountsToNs(Channel0Counts()) + ThreadLateNs());
}

void TimerThreadBody() {
  // Signals belong to the main flow, which halts on them.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);  // wake within a microsecond of a deadline
  for (;;) {
    pollfd fds[2] = {{TimerFd, POLLIN, 0}, {StopFd, POLLIN, 0}};
    ::poll(fds, 2, -1);
    uint64_t expirations = 0;
    ssize_t got = ::read(TimerFd, &expirations, sizeof expirations);
    (void)got;
    std::unique_lock<MachineMutex> held(MachineLock);
    if (StopThread) return;
    if (MainWaiting) continue;  // the waiting program takes its interrupt itself
    RaiseDueEvents(NowCounts());
    if (Irq0Deliverable()) Deliver(held);
    SignalWake();  // an event for a wait to come: time has moved on
    // The program is busy: the next event a quarter period after it falls, unless the
    // program waits for it (its wait then keeps the watch again).
    if (!MainWaiting) ArmTimer(DeadlineNs(NextEventAt()) + ThreadLateNs());
  }
}

void StopMachine() {
  if (TimerThread.joinable()) {
    {
      std::lock_guard<MachineMutex> g(MachineLock);
      StopThread = true;
    }
    const uint64_t one = 1;
    ssize_t written = ::write(StopFd, &one, sizeof one);
    (void)written;
    TimerThread.join();
    // The program's flow is the only one again.
    MachineLock.Share(false);
    ShareBus(false);
  }
  for (int* fd : {&TimerFd, &StopFd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// Called with MachineLock free: a value that cannot be used ends the program here,
// through the exit-handler chain, whose handlers give the timer back through its ports
// and so take the lock themselves. For them the clock is the fast one, which needs no
// thread: the program ends at once, however far the machine had come up.
void ChooseMode() {
  if (ModeChosen) return;
  ModeChosen = true;
  Mode = ClockMode::Fast;
  Mode = runtime::SettingChoice("TONO_CLOCK", {"real", "fast"}, 0) == 0 ? ClockMode::Real
                                                                        : ClockMode::Fast;
}

void WaitFast() {
  std::unique_lock<MachineMutex> held(MachineLock);
  if (!Irq0Deliverable()) {
    // Nothing waiting: time jumps to the next timer event.
    VirtualNow = NextEventAt();
    RaiseDueEvents(VirtualNow);
  }
  if (Irq0Deliverable()) Deliver(held);
}

// A signal that has come ends the program; then the host's pass.
bool PumpHostSide() {
  runtime::PollSignals();
  return Host.Pump != nullptr && Host.Pump();
}

struct SleepEnd {
  bool Signal = false;  // a signal ended it (the machine's wake-up among them)
  bool Host = false;    // the host has something to take
};

// The real clock's sleep, one ppoll: until `untilNs`, a signal (the wake-up signal
// unblocked by the sleep's mask), or what the host watches, whichever comes first.
SleepEnd Sleep(int64_t untilNs) {
  WaitWatch watch;
  if (Host.Watch != nullptr) watch = Host.Watch(untilNs);
  const bool hostFirst = watch.UntilNs > 0 && watch.UntilNs < untilNs;
  const int64_t end = hostFirst ? watch.UntilNs : untilNs;
  pollfd fds[kWaitWatchFds];
  int at[kWaitWatchFds];
  nfds_t count = 0;
  for (int i = 0; i < kWaitWatchFds; ++i) {
    at[i] = -1;
    if (watch.Fds[i] < 0) continue;
    at[i] = static_cast<int>(count);
    fds[count++] = pollfd{watch.Fds[i], POLLIN, 0};
  }
  const int64_t timeout = std::max<int64_t>(end - MonotonicNs(), 0);
  const timespec limit{static_cast<time_t>(timeout / kNsPerSecond),
                       static_cast<long>(timeout % kNsPerSecond)};
  const int n = ::ppoll(count > 0 ? fds : nullptr, count, &limit, &SleepMask);
  SleepEnd ended;
  ended.Signal = n < 0;
  if (Host.Woke != nullptr) {
    WaitWoke woke;
    woke.Signal = ended.Signal;
    woke.Deadline = n == 0 && hostFirst;
    for (int i = 0; i < kWaitWatchFds; ++i)
      woke.Ready[i] = n > 0 && at[i] >= 0 && fds[at[i]].revents != 0;
    ended.Host = Host.Woke(woke);
  }
  return ended;
}

void WaitReal() {
  // The host first: a frame due is presented, keys the window already holds are pushed.
  // A key pushed is input: the wait ends without sleeping.
  const bool input = PumpHostSide();
  std::unique_lock<MachineMutex> held(MachineLock);
  MainWaiting = true;
  RaiseDueEvents(NowCounts());
  SleepEnd ended;
  if (!Irq0Deliverable() && !input) {
    // Sleep until the next event, input, a signal or the thread has delivered; never
    // longer than one period. The thread's timer, set beyond the next event, stays set.
    const int64_t now = MonotonicNs();
    const int64_t wait = StartNs + CountsToNsUp(NextEventAt()) - now;
    const int64_t period = CountsToNs(Channel0Counts());
    held.unlock();
    ended = Sleep(now + std::clamp<int64_t>(wait, 0, period));
    held.lock();
    RaiseDueEvents(NowCounts());
  }
  if (Irq0Deliverable()) Deliver(held);
  MainWaiting = false;
  KeepWatch();
  held.unlock();
  // What woke the sleep for the host: the window's or the terminal's keys pushed now, so
  // that the look after this wait finds them; a signal that ends the program, now.
  if (ended.Host) {
    PumpHostSide();
  } else if (ended.Signal) {
    runtime::PollSignals();
  }
}

}  // namespace

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

void StartMachine() {
  if (Started.load()) return;
  ChooseMode();
  // The real clock's thread shares the chips and the bus from its start on.
  if (Mode == ClockMode::Real) {
    MachineLock.Share(true);
    ShareBus(true);
  }
  std::lock_guard<MachineMutex> g(MachineLock);
  if (Started.load()) return;
  ResetVectors();
  ReloadAt = 0;
  EventsRaised = 0;
  if (Mode == ClockMode::Real) {
    StartNs = MonotonicNs();
    SetUpWakeSignal();
    StopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    TimerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    StopThread = false;
    MainWaiting = false;
    // The program's own sleeps end on time too: it takes its interrupts while waiting.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    // A program that returns from main rather than halting stops the thread first.
    static const bool stopAtExit = std::atexit(StopMachine) == 0;
    (void)stopAtExit;
    TimerThread = std::thread(TimerThreadBody);
    TimerAtNs = 0;
    KeepWatch();
  } else {
    VirtualNow = 0;
  }
  Started.store(true);
}

// --- What the chips ask of the scheduler (MachineLock held) --------------------------

void Channel0Reloaded() {
  FirstReprogrammed = true;
  ReloadAt = NowCounts();
  EventsRaised = 0;
  // The watch at the new period: a busy program gets its events as soon as before.
  if (Mode == ClockMode::Real) {
    TimerAtNs = 0;
    KeepWatch();
  }
}

int64_t CountsSinceReload() {
  return NowCounts() - ReloadAt;
}

void Irq0MayBeDelivered() {
  if (Mode == ClockMode::Fast) return;  // at the next wait
  if (MainWaiting) {
    SignalWake();
  } else {
    ArmTimer(MonotonicNs());  // the thread delivers it now
  }
}

// --- The waits -----------------------------------------------------------------------

void WaitForInterrupt() {
  StartMachine();
  if (Mode == ClockMode::Fast) {
    PumpHostSide();
    WaitFast();
  } else {
    WaitReal();
  }
}

void SetWaitHost(const WaitHost& host) {
  Host = host;
}

void SetClockMode(ClockMode mode) {
  if (Started.load() && mode != Mode) {
    StopMachine();
    Started.store(false);
  }
  ModeChosen = true;
  Mode = mode;
}

ClockMode CurrentClockMode() {
  ChooseMode();
  return Mode;
}

double EmulatedSeconds() {
  StartMachine();
  if (Mode == ClockMode::Fast) {
    std::lock_guard<MachineMutex> g(MachineLock);
    return static_cast<double>(VirtualNow) / kTimerInputHz;
  }
  return static_cast<double>(MonotonicNs() - StartNs) / 1e9;
}

uint32_t SamplingTicks() {
  return SamplingCount.load();
}

int64_t CurrentDeadlineNs() {
  return DeliveryDeadline.load();
}

void ResetInterrupts() {
  StopMachine();
  std::lock_guard<MachineMutex> g(MachineLock);
  Started.store(false);
  ResetPic();
  ResetPit();
  ResetSpeakerGate();
  ResetBiosTicks();
  FirstReprogrammed = false;
  SamplingCount.store(0);
  DeliveryDeadline.store(0);
  VirtualNow = ReloadAt = EventsRaised = 0;
}

}  // namespace chips
