// frontend scan against the way without it: whole runs of the real program, timed from
// outside.
//
//   scan_bench RECORD [--frontend PATH] [--samples N] [--repeat N]
//
// The best of --repeat runs (wall and CPU time each). Prints the stretches analysed a second on one
// process, per core when every core works (wall time, and CPU time), and the time a stretch takes
// when each is imported and analysed by `frontend import --start` and `frontend analyse` as
// processes of their own, on N stretches spread over the record; then the speed-up of the scan over
// that way.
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

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Timing {
  double Wall = 0;  // seconds
  double Cpu = 0;   // user and system seconds of the program and its workers
  int Code = -1;
};

// Runs the program in `dir` with standard output to `out` (or nowhere).
Timing Run(const std::vector<std::string>& args, const fs::path& dir,
           const std::string& out = "/dev/null") {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  Timing t;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return t;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage use{};
  ::wait4(pid, &status, 0, &use);
  t.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The workers' times reach the program's own children figures as they are reaped.
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  static double before = 0;
  const double all = children.ru_utime.tv_sec + children.ru_utime.tv_usec * 1e-6 +
                     children.ru_stime.tv_sec + children.ru_stime.tv_usec * 1e-6;
  t.Cpu = all - before;
  before = all;
  t.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return t;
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

}  // namespace

int main(int argc, char** argv) {
  std::string record, frontend = (fs::path(argv[0]).parent_path() / "frontend").string();
  int samples = 10, repeat = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--frontend" && i + 1 < argc)
      frontend = argv[++i];
    else if (a == "--samples" && i + 1 < argc)
      samples = std::max(1, std::atoi(argv[++i]));
    else if (a == "--repeat" && i + 1 < argc)
      repeat = std::max(1, std::atoi(argv[++i]));
    else if (record.empty() && a[0] != '-')
      record = fs::absolute(a).string();
    else {
      std::fprintf(stderr,
                   "usage: scan_bench RECORD [--frontend PATH] [--samples N] [--repeat N]\n");
      return 64;
    }
  }
  if (record.empty()) {
    std::fprintf(stderr, "usage: scan_bench RECORD [--frontend PATH] [--samples N] [--repeat N]\n");
    return 64;
  }
  frontend = fs::absolute(frontend).string();
  const fs::path dir = fs::temp_directory_path() / ("scan-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path table = dir / "table.csv";

  // One process, then every core; the best of a few runs each.
  auto best = [&](const std::string& jobs) {
    Timing b;
    for (int r = 0; r < repeat; ++r) {
      const Timing t = Run({frontend, "scan", record, "--jobs", jobs}, dir, table.string());
      if (t.Code != 0 && t.Code != 1) {
        std::fprintf(stderr, "frontend scan failed (exit %d)\n", t.Code);
        std::exit(1);
      }
      if (r == 0 || t.Wall < b.Wall) b.Wall = t.Wall;
      if (r == 0 || t.Cpu < b.Cpu) b.Cpu = t.Cpu;
    }
    return b;
  };
  const Timing one = best("1");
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
  const int cores = Cores();
  const Timing all = best(std::to_string(cores));
  // A database: the record as many times as there are cores, every core at work.
  std::string list;
  for (int c = 0; c < cores; ++c) list += record + "\n";
  std::ofstream(dir / "list.txt") << list;
  Timing many;
  for (int r = 0; r < repeat; ++r) {
    const Timing t = Run({frontend, "scan", "--list", (dir / "list.txt").string()}, dir);
    if (r == 0 || t.Wall < many.Wall) many.Wall = t.Wall;
    if (r == 0 || t.Cpu < many.Cpu) many.Cpu = t.Cpu;
  }
  // The record read and resampled with a single stretch analysed: what every record
  // costs before its stretches.
  Timing prepare;
  for (int r = 0; r < repeat; ++r) {
    const Timing t = Run({frontend, "scan", record, "--jobs", "1", "--every", "1000000"}, dir);
    if (r == 0 || t.Wall < prepare.Wall) prepare.Wall = t.Wall;
    if (r == 0 || t.Cpu < prepare.Cpu) prepare.Cpu = t.Cpu;
  }

  // The way without scan: a Visit, then per stretch an import and an analysis.
  const fs::path visit = dir / "visit";
  fs::create_directories(visit);
  Run({frontend, "new", "--force"}, visit);
  Run({frontend, "set", "CalibrationZero=400", "CalibrationGain=20"}, visit);
  double perProcess = 0, perProcessCpu = 0;
  const int n = std::min<int>(samples, static_cast<int>(starts.size()));
  for (int k = 0; k < n; ++k) {
    const std::string& start = starts[static_cast<size_t>(k) * starts.size() / n];
    const Timing imp = Run({frontend, "import", record, "--start", start}, visit);
    const Timing ana = Run({frontend, "analyse"}, visit);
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

  // Per core: the stretches over the CPU time the program and its workers took, which
  // other work on a shared machine does not stretch the way it stretches wall time.
  std::printf("record %s: %d stretches of 8 s, %d analysed\n", record.c_str(), stretches, analysed);
  std::printf("scan, 1 process: %.3f s wall, %.3f s CPU: %.0f stretches/s per core\n", one.Wall,
              one.Cpu, stretches / one.Cpu);
  std::printf("scan, %d processes: %.3f s wall: %.0f stretches/s\n", cores, all.Wall,
              stretches / all.Wall);
  std::printf(
      "scan, %d copies of the record on %d processes: %.3f s wall, %.3f s CPU: %.0f stretches/s, "
      "%.0f per "
      "core\n",
      cores, cores, many.Wall, many.Cpu, stretches * cores / many.Wall,
      stretches * cores / many.Cpu);
  std::printf(
      "  of which reading and resampling the record: %.3f s CPU; then %.2f ms CPU a stretch (%.0f "
      "stretches/s "
      "per core)\n",
      prepare.Cpu, (one.Cpu - prepare.Cpu) / std::max(1, stretches - 1) * 1000,
      std::max(1, stretches - 1) / (one.Cpu - prepare.Cpu));
  std::printf("import + analyse as processes: %.1f ms wall, %.1f ms CPU a stretch (mean of %d)\n",
              perProcess * 1000, perProcessCpu * 1000, n);
  std::printf("speed-up of scan (1 process) over import + analyse: %.0fx wall, %.0fx CPU\n",
              perProcess * stretches / one.Wall, perProcessCpu * stretches / one.Cpu);
  fs::remove_all(dir);
  return 0;
}
