// The memory and time of long records: a day of the shared intensive care record, made
// by repeating its ten minutes, scanned whole, and 8 s imported from its end. Whole runs
// of the real program, measured from outside.
//
//   stream_bench RECORD [--frontend PATH] [--copies N] [--jobs N]
//
// RECORD is a WFDB record with one signal file (the shared 03700181); the bench writes
// a record of N copies of it (144: a day of the 10-minute record) into a temporary
// folder, its checksums those of the copies, and prints for each run its peak memory
// (the largest process's resident set, its workers' included), its CPU time and wall
// time, beside the figure it is held to.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/timed_run.h"

namespace fs = std::filesystem;

namespace {

using bench::Timing;
using bench::TimedRun;

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

int Checksum16(long long sum) {
  const int v = static_cast<int>(static_cast<unsigned long long>(sum) & 0xFFFF);
  return v >= 32768 ? v - 65536 : v;
}

// NAME.hea and NAME.dat in `dir`: `copies` of the record one after the other. Refused
// (an empty string back) for a record of more than one signal file or without a length.
std::string WriteCopies(const std::string& record, int copies, const fs::path& dir) {
  std::ifstream in(record + ".hea");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  if (lines.size() < 2) return "";
  std::vector<std::string> head = Words(lines[0]);
  if (head.size() < 4 || head[0].find('/') != std::string::npos) return "";
  const long long frames = std::atoll(head[3].c_str());
  std::string file;
  std::ostringstream out;
  out << "day " << head[1] << " " << head[2] << " " << frames * copies;
  for (size_t i = 4; i < head.size(); ++i) out << " " << head[i];
  out << "\n";
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> w = Words(lines[i]);
    if (w.size() < 7 || (!file.empty() && w[0] != file)) return "";
    file = w[0];
    // The checksum of the copies: each copy's stored samples added up again.
    out << "day.dat " << w[1] << " " << w[2] << " " << w[3] << " " << w[4] << " " << w[5] << " "
        << Checksum16(std::atoll(w[6].c_str()) * copies);
    for (size_t k = 7; k < w.size(); ++k) out << " " << w[k];
    out << "\n";
  }
  const fs::path source = fs::path(record).parent_path() / file;
  std::ifstream data(source, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(data)), {});
  if (bytes.empty()) return "";
  std::ofstream(dir / "day.hea") << out.str();
  std::ofstream dat(dir / "day.dat", std::ios::binary);
  for (int c = 0; c < copies; ++c)
    dat.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return (dir / "day").string();
}

void Print(const char* what, const Timing& t, double mostMiB, double mostCpu) {
  std::printf("%-40s %7.1f MiB peak", what, t.PeakKiB / 1024.0);
  if (mostMiB > 0) std::printf(" (target %g MiB)", mostMiB);
  std::printf(", %7.3f s CPU", t.Cpu);
  if (mostCpu > 0) std::printf(" (target %g s)", mostCpu);
  std::printf(", %7.3f s wall%s\n", t.Wall, t.Code == 0 ? "" : "  FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  std::string record, frontend = (fs::path(argv[0]).parent_path() / "frontend").string();
  int copies = 144, jobs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--frontend" && i + 1 < argc)
      frontend = argv[++i];
    else if (a == "--copies" && i + 1 < argc)
      copies = std::max(1, std::atoi(argv[++i]));
    else if (a == "--jobs" && i + 1 < argc)
      jobs = std::max(0, std::atoi(argv[++i]));
    else if (record.empty() && a[0] != '-')
      record = fs::absolute(a).string();
    else
      record.clear(), i = argc;
  }
  if (record.empty()) {
    std::fprintf(stderr, "usage: stream_bench RECORD [--frontend PATH] [--copies N] [--jobs N]\n");
    return 64;
  }
  frontend = fs::absolute(frontend).string();
  const fs::path dir = fs::temp_directory_path() / ("stream-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "visit");
  const std::string day = WriteCopies(record, copies, dir);
  if (day.empty()) {
    std::fprintf(stderr, "stream_bench: %s is no WFDB record of one signal file with a length\n",
                 record.c_str());
    fs::remove_all(dir);
    return 1;
  }
  std::printf("record: %d copies of %s, %.1f MiB of signal file\n", copies, record.c_str(),
              fs::file_size(dir / "day.dat") / 1048576.0);
  const Timing list = TimedRun({frontend, "import", day, "--list"}, dir);
  Print("import --list (every checksum)", list, 0, 0);
  TimedRun({frontend, "new", "--force"}, dir / "visit");
  // Eight seconds from 12 s before the end: the stretch and its lead-in.
  std::ifstream hea(dir / "day.hea");
  std::string first;
  std::getline(hea, first);
  const std::vector<std::string> w = Words(first);
  const double seconds = std::atof(w[3].c_str()) / std::atof(w[2].c_str());
  const std::string start = std::to_string(static_cast<long long>(seconds - 12));
  const Timing imported = TimedRun(
      {frontend, "import", day, "--zero", "400", "--gain", "20", "--start", start}, dir / "visit");
  Print(("import of 8 s from " + start + " s").c_str(), imported, 32, 0.1);
  const Timing one = TimedRun({frontend, "scan", day, "--jobs", "1", "--out", "one.csv"}, dir);
  Print("scan, 1 process", one, 64, 0);
  if (jobs != 1) {
    const std::string n = std::to_string(jobs);
    const Timing all = TimedRun({frontend, "scan", day, "--jobs", n, "--out", "all.csv"}, dir);
    Print(("scan, --jobs " + n + " (0: every core)").c_str(), all, 64, 0);
  }
  fs::remove_all(dir);
  return 0;
}
