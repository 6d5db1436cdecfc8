// What waking 128 times a second costs this machine, with nothing else done: a loop that
// sleeps to absolute deadlines 1/128 s apart, the way a live run waits for its ticks
// (ppoll with a timeout, a timer slack of a microsecond). Prints its share of a core, the
// floor under any live run's.
//
// With EVERY, the loop also writes a frame's worth of requests (80 bytes) to a process of
// its own through a local socket every EVERY ticks, as a window's presents go to the X
// server: the reader sleeps in poll until they come, so each one wakes it, as each present
// wakes the server. That is the least a window that presents so often costs beyond the
// ticks, whatever it draws.
//
//   tick_floor [SECONDS [EVERY]]   default 20, no writes
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The reader: takes what comes until the writer closes its end.
[[noreturn]] void Read(int fd) {
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) continue;
    if (::read(fd, buffer, sizeof buffer) <= 0) ::_exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int every = argc > 2 ? std::atoi(argv[2]) : 0;
  if (seconds <= 0 || every < 0) {
    std::fprintf(stderr, "usage: tick_floor [SECONDS [EVERY]]\n");
    return 2;
  }
  int pair[2] = {-1, -1};
  pid_t reader = -1;
  if (every > 0) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
      std::perror("tick_floor: socketpair");
      return 1;
    }
    reader = ::fork();
    if (reader < 0) {
      std::perror("tick_floor: fork");
      return 1;
    }
    if (reader == 0) {
      ::close(pair[0]);
      Read(pair[1]);
    }
    ::close(pair[1]);
  }
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  const char frame[80] = {};
  const long long period = 1000000000LL / 128, start = Now();
  for (long long k = 1; k <= 128LL * seconds; ++k) {
    if (every > 0 && k % every == 0 && ::write(pair[0], frame, sizeof frame) < 0) {
      std::perror("tick_floor: write");
      return 1;
    }
    const long long wait = start + k * period - Now();
    if (wait <= 0) continue;
    const timespec limit{static_cast<time_t>(wait / 1000000000LL),
                         static_cast<long>(wait % 1000000000LL)};
    ::ppoll(nullptr, 0, &limit, nullptr);
  }
  // This process's own share: the reader's is the server's side, not counted here.
  rusage used{};
  getrusage(RUSAGE_SELF, &used);
  const double cpu = Seconds(used.ru_utime) + Seconds(used.ru_stime);
  const double wall = static_cast<double>(Now() - start) / 1e9;
  if (reader > 0) {
    ::close(pair[0]);
    ::waitpid(reader, nullptr, 0);
  }
  std::printf("%.2f %.3f %.1f\n", 100.0 * cpu / wall, cpu, wall);
  return 0;
}
