// The real clock at the sampling divisor: how exactly the timer thread keeps the rate,
// how late its interrupts come, and what a program that only waits for ticks costs.
//
// One run of at least 10 s (TONO_CLOCK_BENCH_SECONDS to change it). Counters:
//   rate_hz        delivered interrupts a second, from the handler's own entry times
//   rate_error_ppm against 1193182 / 9322 = 127.99636... a second
//   late_median_us, late_p99_us, late_max_us   handler entry after its deadline
//   cpu_percent    process CPU time (main flow and timer thread) over wall time
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "chips/interrupts.h"
#include "chips/ports.h"

namespace {

using namespace chips;

constexpr uint16_t kDivisor = 9322;
constexpr size_t kMaxSamples = 1 << 20;

std::atomic<uint8_t> Tick{0};
std::vector<int64_t> EntryNs(kMaxSamples);
std::vector<int64_t> DeadlineNs(kMaxSamples);
std::atomic<size_t> Count{0};

int64_t Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The sampling clock's handler, with two stores more: when it ran and when it was due.
void TickHandler() {
  const size_t i = Count.load(std::memory_order_relaxed);
  if (i < kMaxSamples) {
    EntryNs[i] = Now();
    DeadlineNs[i] = CurrentDeadlineNs();
    Count.store(i + 1, std::memory_order_release);
  }
  Tick.store(1);
  PortOut(0x20, 0x20);
}

void BM_RealClockAtTheSamplingDivisor(benchmark::State& state) {
  const char* text = std::getenv("TONO_CLOCK_BENCH_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 10.0;
  for (auto _ : state) {
    ResetInterrupts();
    SetClockMode(ClockMode::Real);
    Count = 0;
    const uint8_t mask = PortIn(0x21);
    PortOut(0x21, 0xFF);
    PortOut(0x43, 0x36);
    PortOut(0x40, kDivisor & 0xFF);
    PortOut(0x40, kDivisor >> 8);
    SetIntVec(8, TickHandler);
    PortOut(0x21, static_cast<uint8_t>(mask & 0xFE));

    const double cpuStart = CpuSeconds();
    const int64_t wallStart = Now();
    const int64_t wallEnd = wallStart + static_cast<int64_t>(seconds * 1e9);
    // The main loop of a program that only waits for ticks.
    while (Now() < wallEnd) {
      while (Tick.load() == 0) WaitForInterrupt();
      Tick.store(0);
    }
    const double cpu = CpuSeconds() - cpuStart;
    const double wall = (Now() - wallStart) / 1e9;
    ResetInterrupts();

    const size_t n = std::min(Count.load(), kMaxSamples);
    if (n < 3) {
      state.SkipWithError("no interrupts delivered");
      return;
    }
    const double rate = (n - 2) / ((EntryNs[n - 1] - EntryNs[1]) / 1e9);
    const double nominal = 1193182.0 / kDivisor;
    std::vector<double> late;
    for (size_t i = 1; i < n; ++i) late.push_back((EntryNs[i] - DeadlineNs[i]) / 1e3);
    std::sort(late.begin(), late.end());
    state.counters["interrupts"] = static_cast<double>(n);
    state.counters["rate_hz"] = rate;
    state.counters["rate_error_ppm"] = (rate / nominal - 1.0) * 1e6;
    state.counters["late_median_us"] = late[late.size() / 2];
    state.counters["late_p99_us"] = late[late.size() * 99 / 100];
    state.counters["late_max_us"] = late.back();
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
  }
}

BENCHMARK(BM_RealClockAtTheSamplingDivisor)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
