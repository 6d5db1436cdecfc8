// What waking 128 times a second costs this machine, with nothing else done: a loop that
// sleeps to absolute deadlines 1/128 s apart, the way a live run waits for its ticks
// (ppoll with a timeout, a timer slack of a microsecond). Prints its share of a core, the
// floor under any live run's.
//
//   tick_floor [SECONDS]   default 20
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

long long Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: tick_floor [SECONDS]\n");
    return 2;
  }
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  const long long period = 1000000000LL / 128, start = Now();
  for (long long k = 1; k <= 128LL * seconds; ++k) {
    const long long wait = start + k * period - Now();
    if (wait <= 0) continue;
    const timespec limit{static_cast<time_t>(wait / 1000000000LL),
                         static_cast<long>(wait % 1000000000LL)};
    ::ppoll(nullptr, 0, &limit, nullptr);
  }
  rusage used{};
  getrusage(RUSAGE_SELF, &used);
  const double cpu = Seconds(used.ru_utime) + Seconds(used.ru_stime);
  const double wall = static_cast<double>(Now() - start) / 1e9;
  std::printf("%.2f %.3f %.1f\n", 100.0 * cpu / wall, cpu, wall);
  return 0;
}
