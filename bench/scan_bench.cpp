// frontend scan timed from outside: whole runs of the real program on one record, at
// each number of jobs, all in one run of the bench.
//
//   scan_bench RECORD [--frontend PATH] [--jobs 1,2,4,8] [--repeat N] [--samples N]
//
// For each number of jobs, the best of --repeat runs (the one of least wall time, with its
// CPU time; the peak memory the largest of the runs): the stretches analysed a second, on
// the wall clock and per core (over the CPU time the program's threads took, which other
// work on a shared machine does not stretch as it does wall time), the speed-up over one
// job, and the peak resident memory. Then the record read, checked and resampled with a
// single stretch analysed, as a run of its own; and the time a stretch takes when it is
// imported and analysed by `frontend import --start` and `frontend analyse` as processes of
// their own, on --samples stretches spread over the record, with the speed-up of the scan
// over that way. Every figure is measured as it is printed: none is the difference of two.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/timed_run.h"

namespace fs = std::filesystem;

namespace {

using bench::Timing;
using bench::TimedRun;

// The best of `repeat` runs: the least wall time with its CPU time, the largest peak.
Timing Best(const std::vector<std::string>& args, const fs::path& dir, int repeat,
            const std::string& out = "/dev/null") {
  Timing best;
  for (int r = 0; r < repeat; ++r) {
    const Timing t = TimedRun(args, dir, out);
    if (t.Code != 0 && t.Code != 1) {
      std::fprintf(stderr, "%s failed (exit %d)\n", args[0].c_str(), t.Code);
      std::exit(1);
    }
    const long peak = std::max(best.PeakKiB, t.PeakKiB);
    if (r == 0 || t.Wall < best.Wall) best = t;
    best.PeakKiB = peak;
  }
  return best;
}

int Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<int> JobList(const std::string& text) {
  std::vector<int> jobs;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    const int j = std::atoi(part.c_str());
    if (j > 0) jobs.push_back(j);
  }
  return jobs;
}

void Usage() {
  std::fprintf(stderr,
               "usage: scan_bench RECORD [--frontend PATH] [--jobs 1,2,4,8] [--repeat N] "
               "[--samples N]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string record, frontend = (fs::path(argv[0]).parent_path() / "frontend").string();
  int samples = 10, repeat = 5;
  std::vector<int> jobs = {1, 2, 4, 8};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--frontend" && i + 1 < argc) {
      frontend = argv[++i];
    } else if (a == "--samples" && i + 1 < argc) {
      samples = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--jobs" && i + 1 < argc) {
      jobs = JobList(argv[++i]);
    } else if (record.empty() && a[0] != '-') {
      record = fs::absolute(a).string();
    } else {
      Usage();
      return 64;
    }
  }
  if (record.empty() || jobs.empty()) {
    Usage();
    return 64;
  }
  // The speed-ups are over one job: it is measured first whether asked for or not.
  jobs.erase(std::remove(jobs.begin(), jobs.end(), 1), jobs.end());
  jobs.insert(jobs.begin(), 1);
  frontend = fs::absolute(frontend).string();
  const fs::path dir = fs::temp_directory_path() / ("scan-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path table = dir / "table.csv";

  std::vector<Timing> runs;
  for (int j : jobs)
    runs.push_back(
        Best({frontend, "scan", record, "--jobs", std::to_string(j), "--out", table.string()}, dir,
             repeat));
  const std::vector<std::string> rows = Lines(table);
  const int stretches = static_cast<int>(rows.size()) - 1;
  int analysed = 0;
  std::vector<std::string> starts;
  for (size_t i = 1; i < rows.size(); ++i) {
    const size_t a = rows[i].find(','), b = rows[i].find(',', a + 1), c = rows[i].find(',', b + 1);
    const std::string status = rows[i].substr(c + 1, rows[i].find(',', c + 1) - c - 1);
    if (status == "ok") {
      ++analysed;
      starts.push_back(rows[i].substr(a + 1, b - a - 1));
    }
  }
  if (stretches <= 0 || starts.empty()) {
    std::fprintf(stderr, "the record gave no analysed stretch\n");
    return 1;
  }

  // The record read, checked and resampled, with a single stretch analysed: what every
  // record costs before its stretches, measured as a run of its own.
  const Timing prepare =
      Best({frontend, "scan", record, "--jobs", "1", "--every", "1000000"}, dir, repeat);

  // The way without scan: a Visit, then per stretch an import and an analysis.
  const fs::path visit = dir / "visit";
  fs::create_directories(visit);
  TimedRun({frontend, "new", "--force"}, visit);
  TimedRun({frontend, "set", "CalibrationZero=400", "CalibrationGain=20"}, visit);
  double perProcess = 0, perProcessCpu = 0;
  const int n = std::min<int>(samples, static_cast<int>(starts.size()));
  for (int k = 0; k < n; ++k) {
    const std::string& start = starts[static_cast<size_t>(k) * starts.size() / n];
    const Timing imp = TimedRun({frontend, "import", record, "--start", start}, visit);
    const Timing ana = TimedRun({frontend, "analyse"}, visit);
    if (imp.Code != 0 || ana.Code != 0) {
      std::fprintf(stderr, "import or analyse failed at %s s (exit %d, %d)\n", start.c_str(),
                   imp.Code, ana.Code);
      return 1;
    }
    perProcess += imp.Wall + ana.Wall;
    perProcessCpu += imp.Cpu + ana.Cpu;
  }
  perProcess /= n;
  perProcessCpu /= n;

  std::printf("record %s: %d stretches of 8 s, %d analysed; %d cores, best of %d runs\n",
              record.c_str(), stretches, analysed, Cores(), repeat);
  std::printf("%5s %9s %9s %13s %13s %9s %12s\n", "jobs", "wall s", "CPU s", "stretches/s",
              "per core", "speed-up", "peak memory");
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Timing& t = runs[i];
    std::printf("%5d %9.3f %9.3f %13.0f %13.0f %8.2fx %8.1f MiB\n", jobs[i], t.Wall, t.Cpu,
                stretches / t.Wall, stretches / t.Cpu, runs[0].Wall / t.Wall, t.PeakKiB / 1024.0);
  }
  std::printf(
      "the record read, checked and resampled, one stretch analysed: %.3f s wall, %.3f s "
      "CPU, %.1f MiB\n",
      prepare.Wall, prepare.Cpu, prepare.PeakKiB / 1024.0);
  std::printf("import + analyse as processes: %.1f ms wall, %.1f ms CPU a stretch (mean of %d)\n",
              perProcess * 1000, perProcessCpu * 1000, n);
  std::printf("speed-up of scan (1 job) over import + analyse: %.0fx wall, %.0fx CPU\n",
              perProcess * stretches / runs[0].Wall, perProcessCpu * stretches / runs[0].Cpu);
  fs::remove_all(dir);
  return 0;
}
