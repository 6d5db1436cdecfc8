// Whole live runs on the real clock, measured from inside:
//
//   live_run_bench acquire [seconds]   acquire on the simulated board for `seconds`
//                                      (default 60): ticks delivered, taken and merged,
//                                      the CPU time of the process, and the time of one
//                                      ProcessTick with its drawing (median, 99th
//                                      percentile, largest)
//   live_run_bench replay [lines]      replay of a pressure file of `lines` lines
//                                      (default 1280): the time the lines took against
//                                      the 128-a-second rate, and the CPU time
//
// The screen is headless unless TONO_VIDEO says otherwise (a window under Xvfb, say).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "acquire/run.h"
#include "acquisition/clock.h"
#include "acquisition/keys.h"
#include "acquisition/live.h"
#include "board/board.h"
#include "chips/interrupts.h"
#include "records/records.h"
#include "replay/recorded.h"
#include "replay/replay.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void WriteRecords() {
  records::Patient = records::PatientRecord{};
  records::Visit = records::VisitRecord{};
  records::Patient.TransferFilters = records::BuiltInFilters;
  records::Visit.Waveform1.SiteIndex = 1;
  records::Visit.CalibrationZero = 400;
  records::Visit.CalibrationGain = 20;
  if (support::Result<> saved = records::SaveRecords(); !saved)
    runtime::RunError(saved.Code(), saved.Why());
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * (v.size() - 1))];
}

int BenchAcquire(int seconds) {
  const uint32_t ticks = static_cast<uint32_t>(seconds) * 128;
  const std::string keys = "@" + std::to_string(ticks) + " F2";
  ::setenv("TONO_KEYS", keys.c_str(), 1);
  ::setenv("TONO_BOARD", "sim", 1);
  board::InstallBoard();
  acquire::StartAcquisition("0", "1");

  // The loop of the run, with a stopwatch around each tick's work.
  std::vector<double> tickNs;
  tickNs.reserve(ticks + 16);
  const double cpu0 = CpuSeconds();
  const auto wall0 = Clock::now();
  using namespace acquisition;
  QuitRequested = false;
  while (!QuitRequested) {
    const uint8_t k = ReadKeyCode();
    if (HandleLiveKey(k)) continue;
    if (Tick.load() != 0) {
      Tick.store(0);
      const auto t0 = Clock::now();
      ProcessTick();
      tickNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    } else {
      chips::WaitForInterrupt();
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  const double cpu = CpuSeconds() - cpu0;
  const uint32_t delivered = chips::SamplingTicks();
  double busy = 0;
  for (double t : tickNs) busy += t / 1e9;
  std::printf("acquire, %d s on the real clock (%s screen)\n", seconds,
              std::getenv("TONO_VIDEO") ? std::getenv("TONO_VIDEO") : "default");
  std::printf("  wall time              %.3f s\n", wall);
  std::printf("  ticks delivered        %u (F2 at tick %u)\n", delivered, ticks);
  std::printf("  ticks taken            %zu\n", tickNs.size());
  std::printf("  ticks merged           %lld\n",
              static_cast<long long>(delivered) - 1 - static_cast<long long>(tickNs.size()));
  std::printf("  CPU time               %.3f s = %.2f %% of one core\n", cpu, 100.0 * cpu / wall);
  std::printf("  CPU outside the ticks  %.2f %% of one core\n", 100.0 * (cpu - busy) / wall);
  std::printf("  ProcessTick            median %.1f us, 99th percentile %.1f us, largest %.1f us\n",
              Percentile(tickNs, 0.5) / 1e3, Percentile(tickNs, 0.99) / 1e3,
              Percentile(tickNs, 1.0) / 1e3);
  acquire::EndAcquisition();
  return 0;
}

std::vector<Clock::time_point> lineTimes;
void TimedRecordedSamples(int16_t& p, int16_t& t) {
  lineTimes.push_back(Clock::now());
  replay::RecordedSamples(p, t);
}

int BenchReplay(int lines) {
  {
    std::ofstream f("pressure.txt");
    for (int i = 0; i < lines; ++i) f << 2000 + (i % 128) * 5 << "\r\n";
  }
  {
    std::ofstream f("names.txt");
    f << "pressure.txt\n";
  }
  if (!std::freopen("names.txt", "r", stdin)) return 1;
  // The script waits past the end, so that the pressure file's end ends the run.
  ::setenv("TONO_KEYS", "@100000000", 1);
  lineTimes.reserve(static_cast<size_t>(lines) + 16);
  const double cpu0 = CpuSeconds();
  replay::StartReplay();
  acquisition::SetSampleSource(TimedRecordedSamples);
  replay::RunReplay();
  const double cpu = CpuSeconds() - cpu0;
  const double period = chips::TimerPeriodSeconds();
  replay::EndReplay();
  if (lineTimes.size() < 2) return 1;
  const double span = std::chrono::duration<double>(lineTimes.back() - lineTimes.front()).count();
  // The first line is read at the first tick, the last at the last: n lines span n - 1
  // periods; n of them take n periods.
  const double measured = span * static_cast<double>(lineTimes.size()) / (lineTimes.size() - 1);
  const double nominal = static_cast<double>(lineTimes.size()) / 128.0;
  std::printf("\nreplay, %d lines on the real clock\n", lines);
  std::printf("  lines read             %zu\n", lineTimes.size());
  std::printf("  time of the lines      %.4f s (at 128 a second: %.4f s; the timer's own\n"
              "                         period %.9f s gives %.4f s)\n",
              measured, nominal, period, period * static_cast<double>(lineTimes.size()));
  std::printf("  against 128 a second   %+.3f %%\n", 100.0 * (measured - nominal) / nominal);
  std::printf("  CPU time               %.3f s = %.2f %% of one core\n", cpu, 100.0 * cpu / measured);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "acquire";
  const int amount = argc > 2 ? std::atoi(argv[2]) : 0;
  ::setenv("TONO_CLOCK", "real", 1);
  if (!std::getenv("TONO_VIDEO")) ::setenv("TONO_VIDEO", "headless", 1);
  if (!std::getenv("TONO_SOUND")) ::setenv("TONO_SOUND", "off", 1);
  runtime::StartRuntime();
  const fs::path dir = fs::temp_directory_path() / ("tono-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);
  WriteRecords();
  int rc = 1;
  if (mode == "acquire") rc = BenchAcquire(amount > 0 ? amount : 60);
  else if (mode == "replay") rc = BenchReplay(amount > 0 ? amount : 1280);
  else std::fprintf(stderr, "usage: live_run_bench acquire [seconds] | replay [lines]\n");
  std::fflush(stdout);
  fs::current_path(fs::temp_directory_path());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
